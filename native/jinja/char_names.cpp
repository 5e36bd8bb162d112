#include "jinja/char_names.hpp"

#include <unicode/uchar.h>
#include <unicode/uversion.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

namespace zelk::jinja::text {
namespace {

struct NameAlias {
    std::string_view name;
    char32_t code_point;
};

constexpr NameAlias kNameAliases[] = {
#include "jinja/name_aliases.inc"
};

constexpr std::string_view kHangulPrefix = "HANGUL SYLLABLE ";
constexpr std::string_view kIdeographPrefix = "CJK UNIFIED IDEOGRAPH-";
// Named by ICU from a rule, but not by Python 3.11's name table.
constexpr std::string_view kTangutPrefix = "TANGUT IDEOGRAPH-";

// The unified ideograph ranges of Unicode 14.0, as Python 3.11 names them.
bool is_unified_ideograph(char32_t cp) {
    constexpr std::array<std::pair<char32_t, char32_t>, 8> kRanges = {{{0x3400, 0x4DBF},
                                                                       {0x4E00, 0x9FFF},
                                                                       {0x20000, 0x2A6DF},
                                                                       {0x2A700, 0x2B738},
                                                                       {0x2B740, 0x2B81D},
                                                                       {0x2B820, 0x2CEA1},
                                                                       {0x2CEB0, 0x2EBE0},
                                                                       {0x30000, 0x3134A}}};
    return std::any_of(kRanges.begin(), kRanges.end(),
                       [cp](const auto& range) { return cp >= range.first && cp <= range.second; });
}

std::optional<char32_t> ideograph_named(std::string_view hex) {
    if (hex.size() != 4 && hex.size() != 5) {
        return std::nullopt;
    }
    char32_t cp = 0;
    for (const char c : hex) {
        if (c >= '0' && c <= '9') {
            cp = cp * 16 + static_cast<char32_t>(c - '0');
        } else if (c >= 'A' && c <= 'F') {
            cp = cp * 16 + static_cast<char32_t>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
    }
    return is_unified_ideograph(cp) ? std::optional(cp) : std::nullopt;
}

// A character assigned after Unicode 14.0 has no name in Python 3.11.
bool known_to_python(UChar32 cp) {
    UVersionInfo age;
    u_charAge(cp, age);
    return age[0] < 14 || (age[0] == 14 && age[1] == 0);
}

std::optional<char32_t> icu_named(const std::string& name) {
    UErrorCode status = U_ZERO_ERROR;
    const UChar32 cp = u_charFromName(U_UNICODE_CHAR_NAME, name.c_str(), &status);
    if (U_FAILURE(status) || !known_to_python(cp)) {
        return std::nullopt;
    }
    return static_cast<char32_t>(cp);
}

}  // namespace

std::optional<char32_t> code_point_named(std::string_view name) {
    // Every name is printable ASCII; anything else (a NUL above all) must not reach ICU.
    if (name.empty() ||
        !std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c < 0x7F; })) {
        return std::nullopt;
    }
    if (name.starts_with(kIdeographPrefix)) {
        return ideograph_named(name.substr(kIdeographPrefix.size()));
    }
    if (name.starts_with(kHangulPrefix)) {
        // The syllable's jamo are written in upper case; ICU would take any case.
        const std::string_view syllable = name.substr(kHangulPrefix.size());
        if (!std::all_of(syllable.begin(), syllable.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
            return std::nullopt;
        }
        const auto cp = icu_named(std::string(name));
        return cp && *cp >= 0xAC00 && *cp <= 0xD7A3 ? cp : std::nullopt;
    }
    std::string upper(name);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    const auto alias = std::lower_bound(std::begin(kNameAliases), std::end(kNameAliases), upper,
                                        [](const NameAlias& a, const std::string& n) { return a.name < n; });
    if (alias != std::end(kNameAliases) && alias->name == upper) {
        return alias->code_point;
    }
    // Rule-named characters are only found above, written exactly; Python has no rule for Tangut.
    if (upper.starts_with(kIdeographPrefix) || upper.starts_with(kHangulPrefix) ||
        upper.starts_with(kTangutPrefix)) {
        return std::nullopt;
    }
    return icu_named(upper);
}

}  // namespace zelk::jinja::text
