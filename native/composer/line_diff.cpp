#include "composer/line_diff.hpp"

#include <cstddef>
#include <limits>
#include <unordered_map>
#include <utility>

namespace zelk::composer {

namespace {

using Index = std::ptrdiff_t;

// A pair of equal lines of a longest common subsequence, by position on each side.
struct Match {
    Index old_index;
    Index new_index;
};

// A longest common subsequence of two sequences of line numbers, by Myers' divide and conquer:
// each step finds the middle snake of a shortest edit path, searching from both ends at once in
// linear space, then solves the parts before and after it. Each part needs about half the edits of
// the whole, so the recursion is only as deep as the logarithm of the edit distance.
class CommonSubsequence {
  public:
    CommonSubsequence(std::span<const std::size_t> old_ids, std::span<const std::size_t> new_ids)
        : old_(old_ids),
          new_(new_ids),
          // Diagonals run from -|new| to |old|, plus one guard entry on each side.
          forward_(old_ids.size() + new_ids.size() + 3),
          backward_(old_ids.size() + new_ids.size() + 3),
          diagonal_offset_(static_cast<Index>(new_ids.size()) + 1) {}

    /// The matched pairs in increasing order of both positions.
    std::vector<Match> matches() {
        std::vector<Match> found;
        solve(0, static_cast<Index>(old_.size()), 0, static_cast<Index>(new_.size()), found);
        return found;
    }

  private:
    bool same(Index old_index, Index new_index) const { return old_[old_index] == new_[new_index]; }

    // Furthest x reached on diagonal x - y, searching forward from the top left.
    Index& forward(Index diagonal) { return forward_[diagonal + diagonal_offset_]; }
    // Smallest x reached on diagonal x - y, searching backward from the bottom right.
    Index& backward(Index diagonal) { return backward_[diagonal + diagonal_offset_]; }

    void solve(Index old_lo, Index old_hi, Index new_lo, Index new_hi, std::vector<Match>& found) {
        while (old_lo < old_hi && new_lo < new_hi && same(old_lo, new_lo)) {
            found.push_back({old_lo++, new_lo++});
        }
        Index common_suffix = 0;
        while (old_lo < old_hi && new_lo < new_hi && same(old_hi - 1, new_hi - 1)) {
            --old_hi;
            --new_hi;
            ++common_suffix;
        }
        // With a common prefix and suffix gone, both sides non-empty means at least two edits, so
        // the split point lies strictly inside and both parts are smaller.
        if (old_lo < old_hi && new_lo < new_hi) {
            const auto [old_mid, new_mid] = middle_snake(old_lo, old_hi, new_lo, new_hi);
            solve(old_lo, old_mid, new_lo, new_mid, found);
            solve(old_mid, old_hi, new_mid, new_hi, found);
        }
        for (Index i = 0; i < common_suffix; ++i) {
            found.push_back({old_hi + i, new_hi + i});
        }
    }

    // A point on a shortest edit path of the box, at an end of its middle snake. The two searches
    // advance one edit at a time on every diagonal of the box until their furthest points meet on a
    // diagonal; the parity of the box's diagonal difference says which search can meet the other.
    // The box's first and last lines differ on the two sides, so neither search starts on a snake.
    std::pair<Index, Index> middle_snake(Index old_lo, Index old_hi, Index new_lo, Index new_hi) {
        const Index lowest = old_lo - new_hi;
        const Index highest = old_hi - new_lo;
        const Index forward_start = old_lo - new_lo;
        const Index backward_start = old_hi - new_hi;
        const bool odd = ((forward_start - backward_start) & 1) != 0;
        Index forward_min = forward_start;
        Index forward_max = forward_start;
        Index backward_min = backward_start;
        Index backward_max = backward_start;
        forward(forward_start) = old_lo;
        backward(backward_start) = old_hi;
        for (;;) {
            // Widen the forward front by one diagonal on each side while the box allows, marking
            // the diagonal beyond as unreached.
            if (forward_min > lowest) {
                forward(--forward_min - 1) = -1;
            } else {
                ++forward_min;
            }
            if (forward_max < highest) {
                forward(++forward_max + 1) = -1;
            } else {
                --forward_max;
            }
            for (Index diagonal = forward_max; diagonal >= forward_min; diagonal -= 2) {
                const Index from_below = forward(diagonal - 1);
                const Index from_above = forward(diagonal + 1);
                Index x = from_below < from_above ? from_above : from_below + 1;
                Index y = x - diagonal;
                while (x < old_hi && y < new_hi && same(x, y)) {
                    ++x;
                    ++y;
                }
                forward(diagonal) = x;
                if (odd && backward_min <= diagonal && diagonal <= backward_max && backward(diagonal) <= x) {
                    return {x, y};
                }
            }
            if (backward_min > lowest) {
                backward(--backward_min - 1) = std::numeric_limits<Index>::max();
            } else {
                ++backward_min;
            }
            if (backward_max < highest) {
                backward(++backward_max + 1) = std::numeric_limits<Index>::max();
            } else {
                --backward_max;
            }
            for (Index diagonal = backward_max; diagonal >= backward_min; diagonal -= 2) {
                const Index from_below = backward(diagonal - 1);
                const Index from_above = backward(diagonal + 1);
                Index x = from_below < from_above ? from_below : from_above - 1;
                Index y = x - diagonal;
                while (x > old_lo && y > new_lo && same(x - 1, y - 1)) {
                    --x;
                    --y;
                }
                backward(diagonal) = x;
                if (!odd && forward_min <= diagonal && diagonal <= forward_max && x <= forward(diagonal)) {
                    return {x, y};
                }
            }
        }
    }

    std::span<const std::size_t> old_;
    std::span<const std::size_t> new_;
    std::vector<Index> forward_;
    std::vector<Index> backward_;
    Index diagonal_offset_;
};

// The lines of one side that also occur on the other, as line numbers, with their positions.
struct SharedLines {
    std::vector<std::size_t> ids;
    std::vector<std::size_t> positions;
};

}  // namespace

std::vector<LineEdit> diff_lines(std::span<const std::string_view> old_lines,
                                 std::span<const std::string_view> new_lines) {
    // A line found on one side only can never pair up, so the search runs on the shared lines
    // alone: the script stays minimal, and replacing a file wholesale costs linear time.
    std::unordered_map<std::string_view, std::size_t> line_ids;
    line_ids.reserve(old_lines.size());
    std::vector<std::size_t> old_ids;
    old_ids.reserve(old_lines.size());
    for (const std::string_view line : old_lines) {
        old_ids.push_back(line_ids.try_emplace(line, line_ids.size()).first->second);
    }
    std::vector<bool> on_new_side(line_ids.size(), false);
    SharedLines new_shared;
    for (std::size_t i = 0; i < new_lines.size(); ++i) {
        const auto found = line_ids.find(new_lines[i]);
        if (found != line_ids.end()) {
            on_new_side[found->second] = true;
            new_shared.ids.push_back(found->second);
            new_shared.positions.push_back(i);
        }
    }
    SharedLines old_shared;
    for (std::size_t i = 0; i < old_lines.size(); ++i) {
        if (on_new_side[old_ids[i]]) {
            old_shared.ids.push_back(old_ids[i]);
            old_shared.positions.push_back(i);
        }
    }

    std::vector<LineEdit> script;
    std::size_t next_old = 0;
    std::size_t next_new = 0;
    const auto change_until = [&](std::size_t old_end, std::size_t new_end) {
        for (; next_old < old_end; ++next_old) {
            script.push_back({LineEditKind::Removed, old_lines[next_old]});
        }
        for (; next_new < new_end; ++next_new) {
            script.push_back({LineEditKind::Added, new_lines[next_new]});
        }
    };
    for (const Match& match : CommonSubsequence(old_shared.ids, new_shared.ids).matches()) {
        change_until(old_shared.positions[static_cast<std::size_t>(match.old_index)],
                     new_shared.positions[static_cast<std::size_t>(match.new_index)]);
        script.push_back({LineEditKind::Equal, old_lines[next_old]});
        ++next_old;
        ++next_new;
    }
    change_until(old_lines.size(), new_lines.size());
    return script;
}

}  // namespace zelk::composer
