// Fuzzes the line diff and the unified layout of verification. The input is split at its first
// NUL byte into a deployed and a rendered text. The edit script must rebuild both sides and, on
// inputs small enough for a quadratic check, change exactly as many lines as a shortest script.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "composer/line_diff.hpp"
#include "composer/verify.hpp"

namespace {

using zelk::composer::LineEdit;
using zelk::composer::LineEditKind;

// One line per line feed, the feed kept; a final line without one counts.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size() - 1) + 1;
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end);
    }
    return lines;
}

std::size_t longest_common_subsequence(const std::vector<std::string_view>& a,
                                       const std::vector<std::string_view>& b) {
    std::vector<std::size_t> row(b.size() + 1, 0);
    for (const auto& line : a) {
        std::size_t diagonal = 0;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = line == b[j - 1] ? diagonal + 1 : std::max(row[j], row[j - 1]);
            diagonal = above;
        }
    }
    return row[b.size()];
}

void check_script(const std::vector<std::string_view>& old_lines,
                  const std::vector<std::string_view>& new_lines) {
    const std::vector<LineEdit> script = zelk::composer::diff_lines(old_lines, new_lines);
    std::vector<std::string_view> rebuilt_old;
    std::vector<std::string_view> rebuilt_new;
    std::size_t changed = 0;
    for (const LineEdit& edit : script) {
        if (edit.kind != LineEditKind::Added) {
            rebuilt_old.push_back(edit.line);
        }
        if (edit.kind != LineEditKind::Removed) {
            rebuilt_new.push_back(edit.line);
        }
        changed += edit.kind == LineEditKind::Equal ? 0 : 1;
    }
    if (rebuilt_old != old_lines || rebuilt_new != new_lines) {
        std::abort();
    }
    constexpr std::size_t kQuadraticCheckLimit = 300;
    if (old_lines.size() <= kQuadraticCheckLimit && new_lines.size() <= kQuadraticCheckLimit &&
        changed !=
            old_lines.size() + new_lines.size() - 2 * longest_common_subsequence(old_lines, new_lines)) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = std::min(input.find('\0'), input.size());
    const std::string_view deployed = input.substr(0, split);
    const std::string_view rendered = input.substr(std::min(split + 1, input.size()));
    check_script(lines_of(deployed), lines_of(rendered));
    const auto diff = zelk::composer::render_diff("deployed.md", "agent.md.j2", deployed, rendered);
    if (diff.has_value() == (zelk::composer::normalize_text_for_compare(deployed) ==
                             zelk::composer::normalize_text_for_compare(rendered))) {
        std::abort();
    }
    return 0;
}
