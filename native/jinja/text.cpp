/*
 * Python-style str helpers over UTF-8 text. next_code_point is the shared decoder: most functions
 * walk a text with it, turning each malformed byte into U+FFFD and moving on one byte, and
 * append_utf8 encodes code points back. Character classes come from fixed tables for ASCII, line
 * breaks and white space, and from ICU properties and categories for the rest. Non-ASCII case
 * mapping uses ICU's root locale, while title and capitalize map one code point at a time and
 * settle the capital sigma through is_final_sigma. write_string_repr and write_float_repr produce
 * Python-style reprs.
 */
#include "jinja/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace zelk::jinja::text {

// Decodes the code point at `pos`, which must be below s.size(), and moves `pos` past it. Example:
// bytes C3 A9 give (0x03 << 6) | 0x29 = 0xE9, and pos advances by 2.
char32_t next_code_point(std::string_view s, std::size_t& pos) noexcept {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    int extra = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        extra = 1;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        extra = 2;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        extra = 3;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        // A stray continuation byte or a lead byte above F7 does not start a sequence.
        ++pos;
        return 0xFFFD;
    }
    // The last continuation byte is at pos + extra, so that index must be below s.size().
    if (pos + extra >= s.size()) {
        ++pos;
        return 0xFFFD;
    }
    for (int i = 1; i <= extra; ++i) {
        const auto b = static_cast<unsigned char>(s[pos + i]);
        if ((b & 0xC0) != 0x80) {
            ++pos;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms such as C0 80 for zero, values past U+10FFFF and surrogates are rejected;
    // every failure advances one byte only, so the following bytes are decoded afresh.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++pos;
        return 0xFFFD;
    }
    pos += extra + 1;
    return cp;
}

// Writes one to four bytes by the size of cp, with no range check: 0xE9 gives C3 A9.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::vector<char32_t> code_points(std::string_view s) {
    std::vector<char32_t> cps;
    // A code point takes at least one byte, so the byte count bounds the result.
    cps.reserve(s.size());
    for (std::size_t pos = 0; pos < s.size();) {
        cps.push_back(next_code_point(s, pos));
    }
    return cps;
}

// Counts bytes that are not continuation bytes (10xxxxxx), which for valid UTF-8 is the number of
// code points, without decoding.
std::size_t length(std::string_view s) noexcept {
    std::size_t n = 0;
    for (char c : s) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++n;
        }
    }
    return n;
}

// A fixed table: ASCII controls 0x09–0x0D and 0x1C–0x1F, space, NEL, no-break space and the
// Unicode space, line and paragraph separators, plus U+2000–U+200A below.
bool is_space(char32_t cp) noexcept {
    switch (cp) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x1C:
        case 0x1D:
        case 0x1E:
        case 0x1F:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

// ASCII is decided without ICU; above it, the control, format, surrogate, private use, unassigned
// and separator categories are not printable, so U+0020 is the only printable separator.
bool is_printable(char32_t cp) noexcept {
    if (cp == ' ') {
        return true;
    }
    if (cp < 0x20 || cp == 0x7F) {
        return false;
    }
    if (cp < 0x7F) {
        return true;
    }
    switch (u_charType(static_cast<UChar32>(cp))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR:
            return false;
        default:
            return true;
    }
}

std::string_view strip(std::string_view s, bool left, bool right) noexcept {
    std::size_t begin = 0;
    std::size_t end = s.size();
    // ASCII white space is what text mostly ends with; other characters are decoded.
    auto ascii_space = [](unsigned char c) {
        return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
    };
    if (left) {
        while (begin < end) {
            const auto c = static_cast<unsigned char>(s[begin]);
            if (c < 0x80) {
                if (!ascii_space(c)) {
                    break;
                }
                ++begin;
                continue;
            }
            std::size_t p = begin;
            // A non-ASCII lead byte is decoded so that spaces such as U+3000 are stripped too; `p`
            // lands past the whole code point.
            if (!is_space(next_code_point(s, p))) {
                break;
            }
            begin = p;
        }
    }
    if (right) {
        while (end > begin) {
            const auto c = static_cast<unsigned char>(s[end - 1]);
            if (c < 0x80) {
                if (!ascii_space(c)) {
                    break;
                }
                --end;
                continue;
            }
            // Walks back over continuation bytes to the lead byte, never below `begin`. Example:
            // for 'a' then U+3000 (E3 80 80), start moves back to the E3, the code point decodes
            // as a space and end drops to 1.
            std::size_t start = end - 1;
            while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
                --start;
            }
            std::size_t p = start;
            if (!is_space(next_code_point(s, p))) {
                break;
            }
            end = start;
        }
    }
    return s.substr(begin, end - begin);
}

// Works on decoded code points, so each character of `chars` is matched whole; an empty `chars`
// removes nothing. The result is re-encoded, so malformed bytes come back as U+FFFD.
std::string strip_chars(std::string_view s, std::string_view chars, bool left, bool right) {
    const auto set = code_points(chars);
    auto cps = code_points(s);
    auto in_set = [&](char32_t c) {
        for (char32_t x : set) {
            if (x == c) {
                return true;
            }
        }
        return false;
    };
    std::size_t begin = 0;
    std::size_t end = cps.size();
    while (left && begin < end && in_set(cps[begin])) {
        ++begin;
    }
    while (right && end > begin && in_set(cps[end - 1])) {
        --end;
    }
    std::string out;
    for (std::size_t i = begin; i < end; ++i) {
        append_utf8(out, cps[i]);
    }
    return out;
}

// nan, inf and -inf are written by name; other values get the shortest digits that read back to
// the same double.
void write_float_repr(std::string& out, double f) {
    if (std::isnan(f)) {
        out += "nan";
        return;
    }
    if (std::isinf(f)) {
        out += f < 0 ? "-inf" : "inf";
        return;
    }
    // Shortest round-trip digits, then laid out the way Python's repr does.
    char buf[64];
    // to_chars without a precision gives the shortest round-trip form, for example 1.235e+02 for
    // 123.5.
    auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    bool negative = false;
    if (!sci.empty() && sci[0] == '-') {
        negative = true;
        sci.remove_prefix(1);
    }
    const auto epos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, epos)) {
        if (c != '.') {
            digits.push_back(c);
        }
    }
    int exp = 0;
    // The exponent's '+' is skipped before from_chars, which accepts only a minus sign.
    std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
    // Keeps at least one digit, so zero stays "0".
    while (digits.size() > 1 && digits.back() == '0') {
        digits.pop_back();
    }
    if (negative) {
        out.push_back('-');
    }
    const int n = static_cast<int>(digits.size());
    // Exponent form below 1e-4 and from 1e16 up, as Python does: 1e-05 and 1e+16, with at least
    // two exponent digits.
    if (exp < -4 || exp >= 16) {
        out.push_back(digits[0]);
        if (n > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        out.push_back(exp < 0 ? '-' : '+');
        const int a = exp < 0 ? -exp : exp;
        if (a < 10) {
            out.push_back('0');
        }
        out += std::to_string(a);
    } else if (exp < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exp - 1), '0');
        out += digits;
    } else if (exp + 1 >= n) {
        out += digits;
        out.append(static_cast<std::size_t>(exp + 1 - n), '0');
        out += ".0";
    } else {
        out.append(digits, 0, static_cast<std::size_t>(exp + 1));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(exp + 1));
    }
}

// Double quotes are used only when the text holds a single quote and no double quote, so it's
// gives "it's", while a text with both keeps single quotes and escapes the singles.
void write_string_repr(std::string& out, std::string_view s) {
    const bool has_single = s.find('\'') != std::string_view::npos;
    const bool has_double = s.find('"') != std::string_view::npos;
    const char quote = has_single && !has_double ? '"' : '\'';
    out.push_back(quote);
    for (std::size_t pos = 0; pos < s.size();) {
        const char32_t cp = next_code_point(s, pos);
        // Only the chosen quote and the backslash are escaped; the other quote stays as it is.
        if (cp == static_cast<char32_t>(quote) || cp == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(cp));
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (is_printable(cp)) {
            append_utf8(out, cp);
        } else {
            char buf[16];
            if (cp < 0x100) {
                std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
            } else if (cp < 0x10000) {
                std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
            } else {
                std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
            }
            out += buf;
        }
    }
    out.push_back(quote);
}

namespace {

std::string from_unicode(const icu::UnicodeString& u) {
    std::string out;
    u.toUTF8String(out);
    return out;
}

icu::UnicodeString to_unicode(std::string_view s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

bool is_ascii_letter(char32_t cp) noexcept {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
}

// Python's full title case mapping of one code point ("ß" to "Ss", "ﬁ" to "Fi", "ŉ" to "ʼN").
void append_title(std::string& out, char32_t cp) {
    // ASCII is upper-cased directly, without ICU.
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp >= 'a' && cp <= 'z' ? cp - 32 : cp));
        return;
    }
    icu::UnicodeString u(static_cast<UChar32>(cp));
    // One code point is one whole title: no break iterator, no lower-casing after it.
    u.toTitle(nullptr, icu::Locale::getRoot(),
              U_TITLECASE_WHOLE_STRING | U_TITLECASE_NO_LOWERCASE | U_TITLECASE_NO_BREAK_ADJUSTMENT);
    out += from_unicode(u);
}

// Whether the capital sigma taking `s[start, end)` lower-cases to the final form "ς", as in
// Python: after a cased character and not before one, case-ignorable characters skipped, the
// whole text being the context.
bool is_final_sigma(std::string_view s, std::size_t start, std::size_t end) {
    const auto ignorable = [](char32_t cp) {
        return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_CASE_IGNORABLE);
    };
    bool cased_before = false;
    // Scans backward one code point at a time: back over continuation bytes to the lead byte,
    // decode, and stop at the first character that is not case-ignorable.
    for (std::size_t pos = start; pos > 0;) {
        std::size_t begin = pos - 1;
        while (begin > 0 && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) {
            --begin;
        }
        std::size_t at = begin;
        const char32_t cp = next_code_point(s, at);
        pos = begin;
        if (!ignorable(cp)) {
            cased_before = is_cased_cp(cp);
            break;
        }
    }
    if (!cased_before) {
        return false;
    }
    // Forward, the first character that is not case-ignorable must be uncased, and reaching the
    // end counts as final: ΑΣ gives ας, while Σ, ΣΑ and ΑΣΑ keep σ.
    for (std::size_t pos = end; pos < s.size();) {
        const char32_t cp = next_code_point(s, pos);
        if (!ignorable(cp)) {
            return !is_cased_cp(cp);
        }
    }
    return true;
}

// Python's full lower case mapping of the code point taking `s[start, end)`.
void append_lower(std::string& out, std::string_view s, std::size_t start, std::size_t end, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
        return;
    }
    // Lower-casing one code point alone through ICU would lose the surrounding text, so the
    // capital sigma is decided here.
    if (cp == 0x3A3) {
        append_utf8(out, is_final_sigma(s, start, end) ? 0x3C2 : 0x3C3);
        return;
    }
    icu::UnicodeString u(static_cast<UChar32>(cp));
    u.toLower(icu::Locale::getRoot());
    out += from_unicode(u);
}

}  // namespace

namespace {

enum class Case { Upper, Lower };

// Python's full case mapping of a whole text; ASCII text, the usual case, never reaches ICU.
std::string change_case(std::string_view s, Case to) {
    // For ASCII text, XOR 0x20 flips only letters in the source range: 'a' (0x61) becomes 'A'
    // (0x41).
    const bool ascii = std::ranges::all_of(s, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        const char from_first = to == Case::Upper ? 'a' : 'A';
        std::string out(s);
        for (char& c : out) {
            if (c >= from_first && c <= from_first + 25) {
                c = static_cast<char>(c ^ 0x20);
            }
        }
        return out;
    }
    // Non-ASCII text goes to ICU whole, in the root locale, so one character may map to several,
    // as ß to SS.
    auto u = to_unicode(s);
    if (to == Case::Upper) {
        u.toUpper(icu::Locale::getRoot());
    } else {
        u.toLower(icu::Locale::getRoot());
    }
    return from_unicode(u);
}

}  // namespace

std::string upper(std::string_view s) {
    return change_case(s, Case::Upper);
}

std::string lower(std::string_view s) {
    return change_case(s, Case::Lower);
}

bool is_cased_cp(char32_t cp) noexcept {
    return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_CASED);
}
bool is_titlecase_cp(char32_t cp) noexcept {
    return u_istitle(static_cast<UChar32>(cp));
}
bool is_upper_cp(char32_t cp) noexcept {
    return u_isUUppercase(static_cast<UChar32>(cp));
}
bool is_lower_cp(char32_t cp) noexcept {
    return u_isULowercase(static_cast<UChar32>(cp));
}
bool is_alpha_cp(char32_t cp) noexcept {
    const auto t = u_charType(static_cast<UChar32>(cp));
    return t == U_UPPERCASE_LETTER || t == U_LOWERCASE_LETTER || t == U_TITLECASE_LETTER ||
           t == U_MODIFIER_LETTER || t == U_OTHER_LETTER;
}
bool is_line_break(char32_t cp) noexcept {
    // The boundaries Python's str.splitlines uses; split_lines joins \r\n into one.
    return cp == '\n' || cp == '\r' || cp == 0x0B || cp == 0x0C || cp == 0x1C || cp == 0x1D || cp == 0x1E ||
           cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}
// Text after the last break becomes a line only when not empty: with keep_ends, 'a\r\nb' gives
// 'a\r\n' and 'b', 'a\n' gives just 'a\n', and an empty text gives no lines.
std::vector<std::string_view> split_lines(std::string_view s, bool keep_ends) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    std::size_t pos = 0;
    while (pos < s.size()) {
        const std::size_t at = pos;
        const char32_t cp = next_code_point(s, pos);
        if (!is_line_break(cp)) {
            continue;
        }
        // \r followed by \n is one break, so no empty line appears between them.
        if (cp == '\r' && pos < s.size() && s[pos] == '\n') {
            ++pos;
        }
        lines.push_back(s.substr(start, (keep_ends ? pos : at) - start));
        start = pos;
    }
    if (start < s.size()) {
        lines.push_back(s.substr(start));
    }
    return lines;
}
bool is_decimal_cp(char32_t cp) noexcept {
    return u_charType(static_cast<UChar32>(cp)) == U_DECIMAL_DIGIT_NUMBER;
}
// Numeric types decimal and digit, so superscript digits count while fractions do not.
bool is_digit_cp(char32_t cp) noexcept {
    const auto t = u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_NUMERIC_TYPE);
    return t == U_NT_DECIMAL || t == U_NT_DIGIT;
}
bool is_numeric_cp(char32_t cp) noexcept {
    return u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}
// Gives one ASCII byte per decoded code point: ASCII is kept, non-ASCII decimal digits become
// their ASCII digit, non-ASCII white space becomes a space, and anything else, malformed bytes
// included, becomes '?'.
std::string ascii_number_text(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t pos = 0; pos < s.size();) {
        const char32_t cp = next_code_point(s, pos);
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (is_decimal_cp(cp)) {
            out.push_back(static_cast<char>('0' + u_charDigitValue(static_cast<UChar32>(cp))));
        } else {
            out.push_back(is_space(cp) ? ' ' : '?');
        }
    }
    return out;
}
// A character of the opposite case, or any titlecase character, fails at once; otherwise at least
// one character of the asked case is needed, so '123' and the empty text give false, while 'ABC1'
// with upper gives true.
bool is_all_cased(std::string_view s, bool upper) noexcept {
    bool cased = false;
    for (std::size_t pos = 0; pos < s.size();) {
        const char32_t cp = next_code_point(s, pos);
        if ((upper ? is_lower_cp(cp) : is_upper_cp(cp)) || is_titlecase_cp(cp)) {
            return false;
        }
        cased = cased || (upper ? is_upper_cp(cp) : is_lower_cp(cp));
    }
    return cased;
}
bool is_word_cp(char32_t cp) noexcept {
    return cp == '_' || is_alpha_cp(cp) || is_numeric_cp(cp);
}
bool is_identifier_start(char32_t cp) noexcept {
    // '_' is allowed explicitly because it lacks XID_Start.
    return cp == '_' || u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_XID_START);
}
bool is_identifier_char(char32_t cp) noexcept {
    return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_XID_CONTINUE);
}

std::string title(std::string_view s) {
    // Python: a cased character after an uncased one starts a word.
    std::string out;
    out.reserve(s.size());
    // Starts false, so the first character is title-cased.
    bool prev_cased = false;
    for (std::size_t pos = 0; pos < s.size();) {
        const std::size_t start = pos;
        const char32_t cp = next_code_point(s, pos);
        if (prev_cased) {
            append_lower(out, s, start, pos, cp);
        } else {
            append_title(out, cp);
        }
        // Example: they're gives They'Re, since the apostrophe is uncased and the r after it
        // starts a word.
        prev_cased = cp < 0x80 ? is_ascii_letter(cp) : is_cased_cp(cp);
    }
    return out;
}

// Title-cases the first code point and lower-cases the rest with sigma context: hELLO gives Hello,
// and an empty text gives an empty result.
std::string capitalize(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t pos = 0; pos < s.size();) {
        const std::size_t start = pos;
        const char32_t cp = next_code_point(s, pos);
        if (start == 0) {
            append_title(out, cp);
        } else {
            append_lower(out, s, start, pos, cp);
        }
    }
    return out;
}

}  // namespace zelk::jinja::text
