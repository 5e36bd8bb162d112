// Text helpers of the engine: UTF-8 walking, Python's notion of white space and printability,
// and Python's float repr.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::jinja::text {

// Whether two texts are equal. Names and map keys are short: they compare in a few loads,
// without a call.
[[gnu::always_inline]] inline bool equal(std::string_view a, std::string_view b) noexcept {
    const std::size_t n = a.size();
    if (n != b.size()) {
        return false;
    }
    const char* p = a.data();
    const char* q = b.data();
    if (p == q || n == 0) {
        return true;
    }
    if (n > 16) {
        return std::memcmp(p, q, n) == 0;
    }
    // Two loads from each end cover every byte, overlapping in the middle.
    if (n >= 8) {
        std::uint64_t x1, x2, y1, y2;
        std::memcpy(&x1, p, 8);
        std::memcpy(&y1, q, 8);
        std::memcpy(&x2, p + n - 8, 8);
        std::memcpy(&y2, q + n - 8, 8);
        return ((x1 ^ y1) | (x2 ^ y2)) == 0;
    }
    if (n >= 4) {
        std::uint32_t x1, x2, y1, y2;
        std::memcpy(&x1, p, 4);
        std::memcpy(&y1, q, 4);
        std::memcpy(&x2, p + n - 4, 4);
        std::memcpy(&y2, q + n - 4, 4);
        return ((x1 ^ y1) | (x2 ^ y2)) == 0;
    }
    return p[0] == q[0] && p[n / 2] == q[n / 2] && p[n - 1] == q[n - 1];
}

// Decodes the code point at `pos` and advances it; invalid bytes decode as U+FFFD, one byte each.
char32_t next_code_point(std::string_view s, std::size_t& pos) noexcept;
void append_utf8(std::string& out, char32_t cp);
// Code points of a UTF-8 text.
std::vector<char32_t> code_points(std::string_view s);
// Number of code points.
std::size_t length(std::string_view s) noexcept;

// Python `str.splitlines` line breaks: \n \r \v \f \x1c \x1d \x1e \x85 U+2028 U+2029.
bool is_line_break(char32_t cp) noexcept;
// Python `str.splitlines`: the lines of a text, views of it, each with its line break when
// `keep_ends` ("\r\n" is one break); a final line break starts no empty line.
std::vector<std::string_view> split_lines(std::string_view s, bool keep_ends = false);

// Python `str.isspace` for one code point.
bool is_space(char32_t cp) noexcept;
// Python `str.isprintable` for one code point (used by repr).
bool is_printable(char32_t cp) noexcept;

// Python `str.strip()` family with default (white space) or explicit characters.
std::string_view strip(std::string_view s, bool left, bool right) noexcept;
std::string strip_chars(std::string_view s, std::string_view chars, bool left, bool right);

// Python `repr(float)`: "1.0", "1e+20", "0.30000000000000004", "inf", "nan".
void write_float_repr(std::string& out, double f);
// Python `repr(str)` with its quote choice and escapes.
void write_string_repr(std::string& out, std::string_view s);

// Unicode case mapping through ICU.
std::string upper(std::string_view s);
std::string lower(std::string_view s);
// Python `str.title()` / `str.capitalize()` / `str.swapcase`-free subset.
std::string title(std::string_view s);
std::string capitalize(std::string_view s);
// Python character predicates over the whole text (false for empty text).
bool is_alpha_cp(char32_t cp) noexcept;
bool is_digit_cp(char32_t cp) noexcept;
bool is_decimal_cp(char32_t cp) noexcept;
bool is_numeric_cp(char32_t cp) noexcept;
bool is_upper_cp(char32_t cp) noexcept;
bool is_lower_cp(char32_t cp) noexcept;
bool is_cased_cp(char32_t cp) noexcept;
bool is_titlecase_cp(char32_t cp) noexcept;
// What Python's int() and float() read of a text: Unicode decimal digits as ASCII digits, white
// space as a space, other non-ASCII characters as '?' (which no number contains).
std::string ascii_number_text(std::string_view s);
// Python `str.isupper` (`upper`) or `str.islower`: some character of that case, and none of the
// other case or title case.
bool is_all_cased(std::string_view s, bool upper) noexcept;
// A character of a regular expression's `\w` in Python: letters, numbers and `_`.
bool is_word_cp(char32_t cp) noexcept;
// Python `str.isidentifier`: XID_Start or `_` first, XID_Continue after it; no normalisation.
bool is_identifier_start(char32_t cp) noexcept;
bool is_identifier_char(char32_t cp) noexcept;

}  // namespace zelk::jinja::text
