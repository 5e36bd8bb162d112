// The line diff: exact scripts where the shortest one is unique, and for any input a script that
// rebuilds both sides, lists removals before additions and is exactly as short as the LCS allows.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "composer/line_diff.hpp"

using namespace zelk::composer;

namespace {

// Each character of `text` is one line.
std::vector<std::string_view> char_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::size_t i = 0; i < text.size(); ++i) {
        lines.push_back(text.substr(i, 1));
    }
    return lines;
}

// The script as tags and lines: " a" kept, "-b" removed, "+c" added.
std::string script_text(const std::vector<LineEdit>& script) {
    std::string text;
    for (const LineEdit& edit : script) {
        text += edit.kind == LineEditKind::Equal ? ' ' : (edit.kind == LineEditKind::Removed ? '-' : '+');
        text += edit.line;
    }
    return text;
}

std::size_t lcs_length(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
    std::vector<std::size_t> previous(b.size() + 1, 0);
    std::vector<std::size_t> current(b.size() + 1, 0);
    for (const std::string_view line : a) {
        for (std::size_t j = 0; j < b.size(); ++j) {
            current[j + 1] = line == b[j] ? previous[j] + 1 : std::max(previous[j + 1], current[j]);
        }
        std::swap(previous, current);
    }
    return previous[b.size()];
}

// Checks everything a script must satisfy and returns its number of changed lines.
std::size_t expect_shortest_script(const std::vector<std::string_view>& old_lines,
                                   const std::vector<std::string_view>& new_lines) {
    const std::vector<LineEdit> script = diff_lines(old_lines, new_lines);
    std::vector<std::string_view> rebuilt_old;
    std::vector<std::string_view> rebuilt_new;
    std::size_t changes = 0;
    for (std::size_t i = 0; i < script.size(); ++i) {
        const LineEdit& edit = script[i];
        if (edit.kind != LineEditKind::Added) {
            rebuilt_old.push_back(edit.line);
        }
        if (edit.kind != LineEditKind::Removed) {
            rebuilt_new.push_back(edit.line);
        }
        changes += edit.kind != LineEditKind::Equal ? 1 : 0;
        if (i > 0 && script[i - 1].kind == LineEditKind::Added) {
            EXPECT_NE(edit.kind, LineEditKind::Removed) << "a removal follows an addition at " << i;
        }
    }
    EXPECT_EQ(rebuilt_old, old_lines);
    EXPECT_EQ(rebuilt_new, new_lines);
    EXPECT_EQ(changes, old_lines.size() + new_lines.size() - 2 * lcs_length(old_lines, new_lines));
    return changes;
}

TEST(DiffLines, UniqueShortestScripts) {
    const struct {
        std::string_view old_text;
        std::string_view new_text;
        std::string_view script;
    } cases[] = {
        {"", "", ""},
        {"", "ab", "+a+b"},
        {"ab", "", "-a-b"},
        {"abc", "abc", " a b c"},
        {"abc", "axc", " a-b+x c"},
        {"abc", "xyz", "-a-b-c+x+y+z"},
        {"xaby", "xy", " x-a-b y"},
        {"xy", "xaby", " x+a+b y"},
        {"axbyc", "apbqc", " a-x+p b-y+q c"},
        // Lines found on one side only sit between the shared ones.
        {"axbcd", "abycd", " a-x b+y c d"},
        {"axbcd", "abyczd", " a-x b+y c+z d"},
        // A long common run beats many short ones.
        {"abcdefgh", "hgabcdef", "+h+g a b c d e f-g-h"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(script_text(diff_lines(char_lines(c.old_text), char_lines(c.new_text))), c.script)
            << c.old_text << " -> " << c.new_text;
    }
}

TEST(DiffLines, ScriptsAreShortestWhereSeveralExist) {
    // Repeated lines leave several shortest scripts; any of them will do.
    const struct {
        std::string_view old_text;
        std::string_view new_text;
        std::size_t changes;
    } cases[] = {
        {"abcabba", "cbabac", 5},  // the classic example: LCS "baba" or "caba" and the like
        {"aab", "ab", 1},         {"abab", "baba", 2}, {"aaaa", "aa", 2}, {"abcd", "dcba", 6},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(expect_shortest_script(char_lines(c.old_text), char_lines(c.new_text)), c.changes)
            << c.old_text << " -> " << c.new_text;
    }
    // Small random texts over a few distinct lines, lopsided lengths included.
    std::mt19937 random(7);
    for (int round = 0; round < 3000; ++round) {
        std::string old_text(random() % 14, ' ');
        std::string new_text(random() % 14, ' ');
        const unsigned distinct = 1 + random() % 4;
        for (char& c : old_text) {
            c = static_cast<char>('a' + random() % distinct);
        }
        for (char& c : new_text) {
            c = static_cast<char>('a' + random() % distinct);
        }
        SCOPED_TRACE(old_text + " -> " + new_text);
        expect_shortest_script(char_lines(old_text), char_lines(new_text));
    }
}

TEST(DiffLines, ShuffledThousandsOfLinesStayMinimal) {
    // Distinct lines in shuffled order force an edit distance near twice the length: a search that
    // gives up after a budget of steps and finishes greedily comes out a few lines longer.
    std::vector<std::string> texts;
    for (int i = 0; i < 1500; ++i) {
        texts.push_back("line " + std::to_string(i) + "\n");
    }
    const std::vector<std::string_view> ordered(texts.begin(), texts.end());
    for (const unsigned seed : {1U, 2U, 3U}) {
        std::vector<std::string_view> shuffled = ordered;
        std::mt19937 random(seed);
        for (std::size_t i = shuffled.size() - 1; i > 0; --i) {
            std::swap(shuffled[i], shuffled[random() % (i + 1)]);
        }
        SCOPED_TRACE(seed);
        expect_shortest_script(ordered, shuffled);
    }
}

}  // namespace
