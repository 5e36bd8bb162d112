// Fuzzes the YAML reader and the conversions of its values (metadata serialisation and input
// values). Any input must end in a value or an error, never a crash, hang or memory blow-up.
// Whatever the simple frontmatter reader accepts, libyaml must read as the same one document.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "composer/yaml/metadata.hpp"
#include "composer/yaml/reader.hpp"
#include "composer/yaml/simple_block.hpp"

namespace {

void check_simple_reading(std::string_view text) {
    using namespace zelk::composer::yaml;
    const ReadLimits limits;
    const auto simple = read_simple_block_document(text, limits.max_depth);
    if (!simple) {
        return;
    }
    DocumentReader reader(text, limits);
    const auto first = reader.next_document();
    if (!first || !*first || **first != *simple) {
        std::abort();
    }
    const auto second = reader.next_document();
    if (!second || *second) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_simple_reading(text);
    auto value = zelk::composer::yaml::parse_metadata_value(text);
    if (!value) {
        (void)value.error().display();
        return 0;
    }
    (void)value->to_json_value();
    if (auto converted = zelk::composer::input_value_from_yaml(*value)) {
        (void)zelk::composer::validate_input_value(*converted);
    }
    return 0;
}
