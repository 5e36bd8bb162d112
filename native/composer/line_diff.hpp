#pragma once
// A minimal line diff: Myers' O((N+M)·D) algorithm with the linear-space middle snake, run to the
// end without any cut-off, so the edit script is always a shortest one.

#include <span>
#include <string_view>
#include <vector>

namespace zelk::composer {

/// Whether a line of an edit script is on both sides, only on the old side or only on the new one.
enum class LineEditKind { Equal, Removed, Added };

/// One line of an edit script.
struct LineEdit {
    LineEditKind kind;
    std::string_view line;

    bool operator==(const LineEdit&) const = default;
};

/// A shortest edit script from `old_lines` to `new_lines`: every line of both sides exactly once, in
/// order, lines being equal only when their bytes are. Within each stretch of changes all removed
/// lines come before all added lines. The views refer to the caller's lines.
std::vector<LineEdit> diff_lines(std::span<const std::string_view> old_lines,
                                 std::span<const std::string_view> new_lines);

}  // namespace zelk::composer
