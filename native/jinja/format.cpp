// Python string formatting: printf-style `%` and `str.format` with its format-spec language.
#include <fmt/format.h>

#include <cmath>
#include <cstdio>

#include "jinja/text.hpp"
#include "jinja/vm.hpp"

namespace zelk::jinja::detail {
namespace {

// Every parse and type error in this file is reported as InvalidOperation through this helper. It
// returns the unexpected value itself, so any Result-returning function can return it directly.
std::unexpected<Error> invalid(std::string msg) {
    return fail(ErrorKind::InvalidOperation, std::move(msg));
}

// Caps every width and precision read from a format, including values taken through '*'. A larger
// value fails with LimitExceeded rather than being clamped.
constexpr int kMaxWidth = 100000;

// A Bool is accepted wherever an int is, so it can supply a '*' width or precision.
bool is_intlike(const Value& v) {
    return v.kind() == Value::Kind::Int || v.kind() == Value::Kind::Bool;
}

// Builds a printf spec from the flags and hands finite values to snprintf. For example, alt false,
// sign '+', precision 2 and type 'f' give "%+.2f", which turns 3.14159 into "+3.14". A sign other
// than '+' or ' ' (such as the '-' default of Spec) adds nothing.
std::string c_format_float(double f, char type, int precision, bool alt, char sign) {
    std::string spec = "%";
    if (alt) {
        spec += '#';
    }
    if (sign == '+') {
        spec += '+';
    } else if (sign == ' ') {
        spec += ' ';
    }
    spec += '.';
    spec += std::to_string(precision);
    spec += type;
    // Non-finite values are spelled by hand as inf or nan, and as INF or NAN for uppercase types.
    // Negative infinity keeps its '-', while NaN never gets one and takes only the requested sign
    // flag.
    if (std::isinf(f) || std::isnan(f)) {
        std::string s = std::isnan(f) ? "nan" : "inf";
        if (type >= 'A' && type <= 'Z') {
            s = std::isnan(f) ? "NAN" : "INF";
        }
        if (std::signbit(f) && !std::isnan(f)) {
            return "-" + s;
        }
        return (sign == '+' ? "+" : sign == ' ' ? " " : "") + s;
    }
    // snprintf returns the length it needed. When the text does not fit in 512 bytes (large 'f'
    // precisions can exceed it), the value is formatted again into a buffer of n + 1 bytes, and
    // the byte left for the terminator is then cut off.
    char buf[512];
    const int n = std::snprintf(buf, sizeof buf, spec.c_str(), f);
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof buf) {
        return std::string(buf, static_cast<std::size_t>(n));
    }
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), spec.c_str(), f);
    big.resize(static_cast<std::size_t>(n));
    return big;
}

// The digits of the magnitude of `v`, an integer of either 64-bit kind.
std::string int_digits(WideInt v, int base, bool upper) {
    // Zero is special-cased because the loop below would produce an empty string for it.
    if (v == 0) {
        return "0";
    }
    WideInt u = v < 0 ? -v : v;
    std::string out;
    // Digits come out least significant first and are reversed at the end. For example, 255 in
    // base 16 with upper set collects "FF".
    while (u) {
        const int d = static_cast<int>(u % base);
        out.push_back(static_cast<char>(d < 10 ? '0' + d : (upper ? 'A' : 'a') + d - 10));
        u /= base;
    }
    return std::string(out.rbegin(), out.rend());
}

// Pads the output of percent_format up to width. Length is counted in code points via
// text::length, so a multi-byte UTF-8 character counts once. Any align other than '<', '^' or '='
// right-aligns, and sign_len keeps that many leading bytes ahead of the fill for '='.
void pad(std::string& out, const std::string& body, int width, char align, char fill, std::size_t sign_len) {
    const auto len = static_cast<int>(text::length(body));
    if (width <= len) {
        out += body;
        return;
    }
    const auto n = static_cast<std::size_t>(width - len);
    std::string fills;
    for (std::size_t i = 0; i < n; ++i) {
        text::append_utf8(fills,
                          static_cast<unsigned char>(fill) < 0x80 ? static_cast<char32_t>(fill) : U' ');
    }
    switch (align) {
        case '<':
            out += body + fills;
            break;
        case '^': {
            // Centring puts the smaller half on the left: n = 5 gives 2 fill characters before the
            // body and 3 after.
            const std::size_t left = n / 2;
            out += std::string(left, fill) + body + std::string(n - left, fill);
            break;
        }
        case '=':
            out += body.substr(0, sign_len) + fills + body.substr(sign_len);
            break;
        default:
            out += fills + body;
    }
}

}  // namespace

// Implements printf-style `%` formatting. A tuple supplies its items as positionals; a map serves
// `%(key)` lookups and also stands as the single positional; any other value is the single
// positional. Each conversion is parsed as: optional key, flags, width, precision, length
// modifiers, type. When markup is set, arguments are escaped and the result carries the markup
// flag.
Result<Value> percent_format(std::string_view f, const Value& args, bool markup) {
    ValueList positional;
    const ValueMap* named = nullptr;
    if (args.kind() == Value::Kind::Tuple) {
        positional = args.items();
    } else if (args.kind() == Value::Kind::Map) {
        named = &args.map_entries();
        positional.push_back(args);
    } else {
        positional.push_back(args);
    }
    std::size_t next = 0;
    bool used_named = false;
    std::string out;
    for (std::size_t i = 0; i < f.size(); ++i) {
        if (f[i] != '%') {
            out.push_back(f[i]);
            continue;
        }
        // A '%' at the very end of the format has no type and fails.
        if (++i >= f.size()) {
            return invalid("incomplete format");
        }
        const Value* arg = nullptr;
        // Parentheses nest inside a key, so "%(a(b))s" looks up "a(b)". The loop leaves j one past
        // the closing ')', which is why the key length is j - i - 2 and why i = j puts i on the
        // first flag character.
        if (f[i] == '(') {
            if (!named) {
                return invalid("format requires a mapping");
            }
            int depth = 1;
            std::size_t j = i + 1;
            for (; j < f.size() && depth; ++j) {
                depth += f[j] == '(' ? 1 : (f[j] == ')' ? -1 : 0);
            }
            if (depth) {
                return invalid("incomplete format key");
            }
            const std::string_view key = f.substr(i + 1, j - i - 2);
            arg = named->find(key);
            if (!arg) {
                return fail(ErrorKind::InvalidOperation, fmt::format("format key '{}' not found", key));
            }
            used_named = true;
            i = j;
        }
        bool left = false;
        bool zero = false;
        bool alt = false;
        char sign = 0;
        // Flags may repeat in any order. A '+' always wins over ' ', whichever of the two comes
        // first.
        for (; i < f.size(); ++i) {
            const char c = f[i];
            if (c == '-') {
                left = true;
            } else if (c == '0') {
                zero = true;
            } else if (c == '#') {
                alt = true;
            } else if (c == '+') {
                sign = '+';
            } else if (c == ' ') {
                if (sign != '+') {
                    sign = ' ';
                }
            } else {
                break;
            }
        }
        // Consumes the next argument. When a mapping was given, only the mapping itself can be
        // taken, and only once; next counts everything consumed, including '*' values.
        auto take = [&]() -> const Value* {
            if (named) {
                return next++ == 0 ? &positional[0] : nullptr;
            }
            return next < positional.size() ? &positional[next++] : nullptr;
        };
        // A '*' takes the width or precision from the next argument, before the value being
        // converted, so "%*d" % (5, 42) gives "   42". Literal digits accumulate with a limit
        // check on each step; with no digits, target becomes -1, meaning absent.
        auto read_num = [&](int& target) -> Result<void> {
            if (i < f.size() && f[i] == '*') {
                const Value* w = take();
                if (!w || !is_intlike(*w)) {
                    return invalid("* wants int");
                }
                // Out of range fails as a written width does; clamping would print a different text.
                if (w->as_int() > kMaxWidth || w->as_int() < -kMaxWidth) {
                    return fail(ErrorKind::LimitExceeded, "width too big");
                }
                target = static_cast<int>(w->as_int());
                ++i;
                return {};
            }
            std::int64_t n = -1;
            while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
                n = (n < 0 ? 0 : n) * 10 + (f[i] - '0');
                if (n > kMaxWidth) {
                    return fail(ErrorKind::LimitExceeded, "width too big");
                }
                ++i;
            }
            target = static_cast<int>(n);
            return {};
        };
        int width = -1;
        int precision = -1;
        if (auto r = read_num(width); !r) {
            return std::unexpected(r.error());
        }
        // A negative width taken through '*' means left alignment: -6 becomes width 6 with '<'.
        if (width < -1) {
            left = true;
            width = -width;
        }
        // A '.' with no digits means precision 0, and a negative '*' precision is also treated as
        // 0.
        if (i < f.size() && f[i] == '.') {
            ++i;
            precision = 0;
            if (auto r = read_num(precision); !r) {
                return std::unexpected(r.error());
            }
            if (precision < 0) {
                precision = 0;
            }
        }
        // C length modifiers are accepted and skipped; they change nothing.
        while (i < f.size() && (f[i] == 'h' || f[i] == 'l' || f[i] == 'L')) {
            ++i;
        }
        if (i >= f.size()) {
            return invalid("incomplete format");
        }
        const char type = f[i];
        // "%%" emits one '%' and consumes no argument. Any flags or width written between the two
        // are parsed and ignored.
        if (type == '%') {
            out.push_back('%');
            continue;
        }
        // An argument found by key is used as is; otherwise the next positional is consumed.
        if (!arg) {
            arg = take();
            if (!arg) {
                return invalid("not enough arguments for format string");
            }
        }
        std::string body;
        bool numeric = false;
        switch (type) {
            case 's':
            case 'r':
            case 'a':
                if (type == 's') {
                    body = arg->to_string();
                } else {
                    arg->write_repr(body);
                }
                // Safe text formats escaped arguments, and the cut applies to the escaped text.
                if (markup && (type != 's' || !arg->is_safe())) {
                    std::string escaped;
                    html_escape(body, escaped);
                    body = std::move(escaped);
                }
                // Precision cuts by code points, so no multi-byte character is split. Because the
                // cut follows escaping, "%.3s" of "<b>" under markup yields "&lt".
                if (precision >= 0) {
                    auto cps = text::code_points(body);
                    if (cps.size() > static_cast<std::size_t>(precision)) {
                        std::string cut;
                        for (int k = 0; k < precision; ++k) {
                            text::append_utf8(cut, cps[static_cast<std::size_t>(k)]);
                        }
                        body = std::move(cut);
                    }
                }
                break;
            case 'd':
            case 'i':
            case 'u':
            case 'o':
            case 'x':
            case 'X': {
                WideInt v = 0;
                // Integers are used directly. Floats are truncated toward zero, but only for d, i
                // and u, so "%x" % 1.5 fails. Non-finite or too-large floats fail before the cast
                // to std::int64_t.
                if (arg->is_integer()) {
                    v = wide_int(*arg);
                } else if (arg->kind() == Value::Kind::Float && (type == 'd' || type == 'i' || type == 'u')) {
                    const double d = arg->as_float();
                    if (!std::isfinite(d) || std::fabs(d) >= 9.2233720368547758e18) {
                        return invalid("cannot convert float to integer");
                    }
                    v = static_cast<std::int64_t>(d);
                } else {
                    return invalid(
                        fmt::format("%{} format: a real number is required, not {}", type, arg->type_name()));
                }
                numeric = true;
                const int base = type == 'o' ? 8 : (type == 'x' || type == 'X') ? 16 : 10;
                std::string digits = int_digits(v, base, type == 'X');
                // Precision is a minimum digit count: "%.3d" % 7 gives "007".
                if (precision >= 0 && static_cast<int>(digits.size()) < precision) {
                    digits.insert(0, static_cast<std::size_t>(precision) - digits.size(), '0');
                }
                // Negatives take '-' and others take the sign flag, if any. The '#' prefix is
                // added only for octal and hex.
                std::string prefix = v < 0 ? "-" : (sign ? std::string(1, sign) : "");
                if (alt && base != 10) {
                    prefix += type == 'o' ? "0o" : (type == 'x' ? "0x" : "0X");
                }
                // The zero flag fills between prefix and digits up to the width, and left
                // alignment turns it off. For "%#08x" % 255, prefix "0x" and digits "ff" total 4,
                // so 4 zeros are inserted, giving "0x0000ff", which pad then leaves unchanged.
                if (zero && !left && width > 0) {
                    const int total = static_cast<int>(prefix.size() + digits.size());
                    if (total < width) {
                        digits.insert(0, static_cast<std::size_t>(width - total), '0');
                    }
                }
                body = prefix + digits;
                break;
            }
            case 'e':
            case 'E':
            case 'f':
            case 'F':
            case 'g':
            case 'G': {
                // Any number is accepted and read through as_float; the default precision is 6.
                if (!arg->is_number()) {
                    return invalid(fmt::format("must be real number, not {}", arg->type_name()));
                }
                numeric = true;
                body = c_format_float(arg->as_float(), type, precision < 0 ? 6 : precision, alt, sign);
                // Zeros go after a leading sign character. For "%08.2f" % -3.5, "-3.50" has 5
                // bytes, so 3 zeros are inserted at offset 1, giving "-0003.50". Non-finite values
                // keep space padding, so "%05f" % inf is "  inf".
                if (zero && !left && width > 0 && std::isfinite(arg->as_float())) {
                    const std::size_t sign_len = (body[0] == '-' || body[0] == '+' || body[0] == ' ') ? 1 : 0;
                    if (static_cast<int>(body.size()) < width) {
                        body.insert(sign_len, static_cast<std::size_t>(width) - body.size(), '0');
                    }
                }
                break;
            }
            case 'c':
                // An int is taken as a code point within the Unicode range; a string must be
                // exactly one code point long.
                if (arg->is_integer()) {
                    const WideInt cp = wide_int(*arg);
                    if (cp < 0 || cp > 0x10FFFF) {
                        return invalid("%c arg not in range(0x110000)");
                    }
                    text::append_utf8(body, static_cast<char32_t>(cp));
                } else if (arg->is_string() && text::length(arg->str()) == 1) {
                    body = arg->str();
                } else {
                    return invalid("%c requires int or char");
                }
                break;
            default: {
                // Named as Python does: the whole code point, shown only when printable ASCII.
                std::size_t end = i;
                // Decoding from i reports the whole UTF-8 sequence as one code point. The index is
                // counted in code points, not bytes.
                const char32_t cp = text::next_code_point(f, end);
                return invalid(fmt::format("unsupported format character '{}' (0x{:x}) at index {}",
                                           cp >= 0x20 && cp < 0x7f ? type : '?',
                                           static_cast<std::uint32_t>(cp),
                                           text::length(std::string_view(f).substr(0, i))));
            }
        }
        (void)numeric;
        // Every conversion is padded with spaces here. Numeric zero padding was already placed
        // inside body, so at this point it is already at least width long.
        pad(out, body, width, left ? '<' : '>', ' ', 0);
        // The size limit is checked after each conversion, so a long format fails partway through
        // instead of growing without bound.
        if (out.size() > kMaxSize) {
            return fail(ErrorKind::LimitExceeded, "string too long");
        }
    }
    // Python checks that every argument was used only when they are not a mapping, and to it a
    // list or an undefined value is one (either can be subscripted).
    if (!named && args.kind() != Value::Kind::Seq && !args.is_undefined() && next < positional.size()) {
        return invalid("not all arguments converted during string formatting");
    }
    (void)used_named;
    // The markup flag is carried onto the result string.
    return Value::from_string(out, markup);
}

namespace {

// Holds one parsed format spec. A sign of '-' (the default) means only negatives show a sign;
// width and precision of -1 mean absent; a type of 0 means none was given. fill_given separates an
// explicit fill from the default space, so the zero flag takes over only in the latter case.
struct Spec {
    char32_t fill = ' ';
    bool fill_given = false;
    char align = 0;
    char sign = '-';
    bool alt = false;
    bool zero = false;
    int width = -1;
    char grouping = 0;
    int precision = -1;
    char type = 0;
};

// Parses, in order: [[fill]align][sign][#][0][width][grouping][.precision][type], and anything
// left after the type fails. The fill may be any code point, so the first code point is decoded
// and the byte after it is checked for an align character. For example, "*^10" gives fill '*',
// align '^', width 10, and "<<" gives fill '<' with align '<'.
Result<Spec> parse_spec(std::string_view s) {
    Spec sp;
    std::size_t i = 0;
    auto is_align = [](char c) { return c == '<' || c == '>' || c == '^' || c == '='; };
    {
        std::size_t p = 0;
        const char32_t first = s.empty() ? 0 : text::next_code_point(s, p);
        if (!s.empty() && p < s.size() && is_align(s[p])) {
            sp.fill = first;
            sp.fill_given = true;
            sp.align = s[p];
            i = p + 1;
        } else if (!s.empty() && is_align(s[0])) {
            sp.align = s[0];
            i = 1;
        }
    }
    if (i < s.size() && (s[i] == '+' || s[i] == '-' || s[i] == ' ')) {
        sp.sign = s[i++];
    }
    if (i < s.size() && s[i] == '#') {
        sp.alt = true;
        ++i;
    }
    if (i < s.size() && s[i] == '0') {
        sp.zero = true;
        ++i;
    }
    // Leaves target at -1 when no digits follow. For precision this makes a bare '.' an error.
    auto num = [&](int& target) -> Result<void> {
        std::int64_t n = -1;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            n = (n < 0 ? 0 : n) * 10 + (s[i] - '0');
            if (n > kMaxWidth) {
                return fail(ErrorKind::LimitExceeded, "width too big");
            }
            ++i;
        }
        target = static_cast<int>(n);
        return {};
    };
    if (auto r = num(sp.width); !r) {
        return std::unexpected(r.error());
    }
    if (i < s.size() && (s[i] == ',' || s[i] == '_')) {
        sp.grouping = s[i++];
    }
    if (i < s.size() && s[i] == '.') {
        ++i;
        if (auto r = num(sp.precision); !r) {
            return std::unexpected(r.error());
        }
        if (sp.precision < 0) {
            return invalid("format specifier missing precision");
        }
    }
    // The type is a single character, so "10dd" fails the end check below.
    if (i < s.size()) {
        sp.type = s[i++];
    }
    if (i != s.size()) {
        return invalid("invalid format specifier");
    }
    return sp;
}

// Puts sep before every position where the count of remaining digits is a multiple of every.
// "1234567" with 3 gives "1,234,567"; "ffff1" with 4 gives "f_fff1".
std::string group_digits(const std::string& digits, char sep, int every) {
    std::string out;
    const int n = static_cast<int>(digits.size());
    for (int k = 0; k < n; ++k) {
        if (k && (n - k) % every == 0) {
            out.push_back(sep);
        }
        out.push_back(digits[static_cast<std::size_t>(k)]);
    }
    return out;
}

// Pads one formatted value. default_align is '<' for strings and '>' for numbers. Width is counted
// in code points and may use any fill code point.
void apply_padding(std::string& out, std::string body, const Spec& sp, char default_align,
                   std::size_t sign_len) {
    char align = sp.align ? sp.align : default_align;
    char32_t fill = sp.fill;
    // A leading zero pads with zeros unless a fill is given, after the sign when no alignment is.
    if (sp.zero && !sp.fill_given) {
        fill = '0';
        if (!sp.align && default_align == '>') {
            align = '=';
        }
    }
    const auto len = static_cast<int>(text::length(body));
    if (sp.width <= len) {
        out += body;
        return;
    }
    const auto n = static_cast<std::size_t>(sp.width - len);
    auto fills = [&](std::size_t k) {
        std::string f;
        for (std::size_t j = 0; j < k; ++j) {
            text::append_utf8(f, fill);
        }
        return f;
    };
    switch (align) {
        case '<':
            out += body + fills(n);
            break;
        case '^':
            // Centring gives the extra fill character to the right side.
            out += fills(n / 2) + body + fills(n - n / 2);
            break;
        case '=':
            out += body.substr(0, sign_len) + fills(n) + body.substr(sign_len);
            break;
        default:
            out += fills(n) + body;
    }
}

// Appends v formatted by a str.format spec to out. An empty spec writes the plain string form.
// Strings and undefined values take the string path, and other non-numbers fail. Integers with no
// type or an integer type take the integer path; every other number, integers with float types
// included, is read as a double.
Result<void> format_value(std::string& out, const Value& v, std::string_view spec_text) {
    if (spec_text.empty()) {
        v.write_string(out);
        return {};
    }
    auto spr = parse_spec(spec_text);
    if (!spr) {
        return std::unexpected(spr.error());
    }
    Spec sp = *spr;
    if (v.is_string() || (!v.is_number())) {
        if (!v.is_string() && !v.is_undefined()) {
            return invalid(fmt::format("unsupported format string passed to {}.__format__", v.type_name()));
        }
        // Strings accept only 's' or no type.
        if (sp.type && sp.type != 's') {
            return invalid(fmt::format("Unknown format code '{}' for object of type 'str'", sp.type));
        }
        std::string body = v.to_string();
        // As with '%s', precision truncates by code points before padding.
        if (sp.precision >= 0) {
            auto cps = text::code_points(body);
            if (cps.size() > static_cast<std::size_t>(sp.precision)) {
                body.clear();
                for (int k = 0; k < sp.precision; ++k) {
                    text::append_utf8(body, cps[static_cast<std::size_t>(k)]);
                }
            }
        }
        apply_padding(out, std::move(body), sp, '<', 0);
        return {};
    }
    // 'n' is formatted as plain decimal here, with no locale-specific separators.
    const bool as_int = v.is_integer() &&
                        (sp.type == 0 || std::string_view("bcdoxXn").find(sp.type) != std::string_view::npos);
    if (as_int) {
        const WideInt x = wide_int(v);
        std::string digits;
        std::string prefix;
        switch (sp.type) {
            case 'b':
                digits = int_digits(x, 2, false);
                prefix = sp.alt ? "0b" : "";
                break;
            case 'o':
                digits = int_digits(x, 8, false);
                prefix = sp.alt ? "0o" : "";
                break;
            case 'x':
                digits = int_digits(x, 16, false);
                prefix = sp.alt ? "0x" : "";
                break;
            case 'X':
                digits = int_digits(x, 16, true);
                prefix = sp.alt ? "0X" : "";
                break;
            // The character from 'c' pads with default left alignment; sign, '#' and grouping do
            // not apply to it.
            case 'c':
                if (x < 0 || x > 0x10FFFF) {
                    return invalid("%c arg not in range(0x110000)");
                }
                text::append_utf8(digits, static_cast<char32_t>(x));
                apply_padding(out, digits, sp, '<', 0);
                return {};
            default:
                digits = int_digits(x, 10, false);
        }
        // Groups of 3 are used for decimal and of 4 for other bases. Grouping applies to the
        // digits alone, so the prefix stays whole: "{:#_x}" of 65535 gives "0xffff".
        if (sp.grouping) {
            digits =
                group_digits(digits, sp.grouping, sp.type == 0 || sp.type == 'd' || sp.type == 'n' ? 3 : 4);
        }
        const std::string sign = x < 0 ? "-" : (sp.sign == '+' ? "+" : sp.sign == ' ' ? " " : "");
        // sign_len covers both sign and prefix, so '=' padding falls after "0x": "{:#08x}" of 255
        // gives "0x0000ff".
        apply_padding(out, sign + prefix + digits, sp, '>', sign.size() + prefix.size());
        return {};
    }
    // Only these float types are allowed; 'n' is later treated as 'g'.
    if (sp.type && std::string_view("eEfFgGn%").find(sp.type) == std::string_view::npos) {
        return invalid(
            fmt::format("Unknown format code '{}' for object of type '{}'", sp.type, v.type_name()));
    }
    double f = v.as_float();
    std::string body;
    // With neither type nor precision, the shortest repr is used. A '+' or ' ' sign is added only
    // for non-negative values; NaN fails f >= 0 and negative zero fails the signbit test, so
    // neither gets one.
    if (sp.type == 0 && sp.precision < 0) {
        text::write_float_repr(body, f);
        if (f >= 0 && !std::signbit(f)) {
            body = (sp.sign == '+' ? "+" : sp.sign == ' ' ? " " : "") + body;
        }
    } else if (sp.type == '%') {
        // '%' scales by 100 and uses fixed notation: 0.25 gives "25.000000%".
        body = c_format_float(f * 100, 'f', sp.precision < 0 ? 6 : sp.precision, sp.alt, sp.sign) + "%";
    } else if (sp.type == 0) {
        // With a precision but no type, 'g' is used, with precision 0 treated as 1. Output that
        // has neither a point nor an exponent gets ".0": "{:.3}" of 2.0 gives "2" from 'g', then
        // "2.0".
        body = c_format_float(f, 'g', sp.precision == 0 ? 1 : sp.precision, sp.alt, sp.sign);
        // Python keeps one digit after the point where 'g' would drop it.
        if (std::isfinite(f) && body.find_first_of(".e") == std::string::npos) {
            body += ".0";
        }
    } else {
        const char t = sp.type == 'n' ? 'g' : sp.type;
        body = c_format_float(f, t, sp.precision < 0 ? 6 : sp.precision, sp.alt, sp.sign);
    }
    // Grouping covers only the integer part, between any leading sign character and the first '.',
    // 'e', 'E' or '%'. "{:,.2f}" of 1234567.891 gives "1,234,567.89". Non-finite values are left
    // as they are.
    if (sp.grouping && std::isfinite(f)) {
        const std::size_t start = (body[0] == '-' || body[0] == '+' || body[0] == ' ') ? 1 : 0;
        std::size_t end = body.find_first_of(".eE%", start);
        if (end == std::string::npos) {
            end = body.size();
        }
        body = body.substr(0, start) + group_digits(body.substr(start, end - start), sp.grouping, 3) +
               body.substr(end);
    }
    const std::size_t sign_len =
        (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    apply_padding(out, std::move(body), sp, '>', sign_len);
    return {};
}

}  // namespace

// Implements str.format. Doubled braces become literal braces, and a lone '}' fails. Each field is
// name[!conv][:spec]; the name picks a positional or keyword argument, then any accessors run,
// then the conversion, then format_value appends the result. The two flags persist across fields,
// so automatic and manual numbering cannot be mixed in one format.
Result<Value> str_format(Vm&, std::string_view f, const Args& args) {
    std::string out;
    std::size_t auto_index = 0;
    bool used_auto = false;
    bool used_manual = false;
    for (std::size_t i = 0; i < f.size(); ++i) {
        const char c = f[i];
        if (c == '}') {
            if (i + 1 < f.size() && f[i + 1] == '}') {
                out.push_back('}');
                ++i;
                continue;
            }
            return invalid("Single '}' encountered in format string");
        }
        if (c != '{') {
            out.push_back(c);
            continue;
        }
        if (i + 1 < f.size() && f[i + 1] == '{') {
            out.push_back('{');
            ++i;
            continue;
        }
        // A field ends at the first '}', so a spec can never contain '}'.
        const std::size_t close = f.find('}', i + 1);
        if (close == std::string::npos) {
            return invalid("Single '{' encountered in format string");
        }
        std::string_view field(f.data() + i + 1, close - i - 1);
        if (field.find('{') != std::string_view::npos) {
            return invalid("nested replacement fields are not supported");
        }
        std::string_view spec;
        char conversion = 0;
        // The spec is split off first, so a '!' inside the spec is not read as a conversion. The
        // conversion must be exactly one character: "!r" passes, "!rx" fails.
        if (const auto colon = field.find(':'); colon != std::string_view::npos) {
            spec = field.substr(colon + 1);
            field = field.substr(0, colon);
        }
        if (const auto bang = field.find('!'); bang != std::string_view::npos) {
            if (bang + 2 != field.size()) {
                return invalid("expected ':' after conversion specifier");
            }
            conversion = field[bang + 1];
            field = field.substr(0, bang);
        }
        // Field name: index or keyword, then .attr / [key] accessors.
        std::size_t name_end = field.find_first_of(".[");
        // head runs up to the first '.' or '['; an empty head takes the next automatic index.
        std::string_view head = field.substr(0, name_end);
        Value v;
        if (head.empty()) {
            if (used_manual) {
                return invalid("cannot switch from manual field specification to automatic field numbering");
            }
            used_auto = true;
            if (auto_index >= args.positional.size()) {
                return invalid(
                    fmt::format("Replacement index {} out of range for positional args tuple", auto_index));
            }
            v = args.positional[auto_index++];
        } else if (std::isdigit(static_cast<unsigned char>(head[0]))) {
            if (used_auto) {
                return invalid("cannot switch from automatic field numbering to manual field specification");
            }
            used_manual = true;
            std::size_t idx = 0;
            for (char d : head) {
                // The idx > 100000 check stops the number from growing without limit before the
                // range check below.
                if (!std::isdigit(static_cast<unsigned char>(d)) || idx > 100000) {
                    return invalid("invalid field index");
                }
                idx = idx * 10 + static_cast<std::size_t>(d - '0');
            }
            if (idx >= args.positional.size()) {
                return invalid(
                    fmt::format("Replacement index {} out of range for positional args tuple", idx));
            }
            v = args.positional[idx];
        } else {
            bool found = false;
            // The scan does not stop at the first match, so when a name appears twice, the later
            // keyword wins.
            for (const auto& kw : args.keyword) {
                if (kw.name == head) {
                    v = *kw.value;
                    found = true;
                }
            }
            if (!found) {
                return fail(ErrorKind::InvalidOperation, fmt::format("KeyError: '{}'", head));
            }
        }
        std::string_view rest =
            name_end == std::string_view::npos ? std::string_view() : field.substr(name_end);
        // Accessors are applied left to right, so "{0.a[1]}" reads attribute a and then item 1. An
        // attribute name ends at the next '.' or '['.
        while (!rest.empty()) {
            if (rest[0] == '.') {
                const auto e = rest.find_first_of(".[", 1);
                v = v.get_attr(rest.substr(1, e == std::string_view::npos ? std::string_view::npos : e - 1));
                rest = e == std::string_view::npos ? std::string_view() : rest.substr(e);
            } else {
                const auto e = rest.find(']');
                if (e == std::string_view::npos) {
                    return invalid("Missing ']' in format string");
                }
                const std::string_view key = rest.substr(1, e - 1);
                // An all-digit key becomes an integer key, so "[2]" indexes while "[x]" looks up
                // the string "x"; an empty key stays a string.
                bool digits = !key.empty();
                for (char d : key) {
                    digits = digits && std::isdigit(static_cast<unsigned char>(d));
                }
                auto r = v.get_item(digits ? Value::from_int(std::stoll(std::string(key)))
                                           : Value::from_string(key));
                if (!r) {
                    return std::unexpected(r.error());
                }
                v = *r;
                rest = rest.substr(e + 1);
            }
        }
        // The conversion runs before the spec and always yields a string, so "{!r:>10}"
        // right-aligns the repr through the string path of format_value.
        if (conversion == 'r' || conversion == 'a') {
            std::string r;
            v.write_repr(r);
            v = Value::from_string(r);
        } else if (conversion == 's') {
            v = Value::from_string(v.to_string());
        } else if (conversion) {
            return invalid(fmt::format("Unknown conversion specifier {}", conversion));
        }
        // format_value appends straight into out, so the size check below counts everything
        // written so far.
        if (auto r = format_value(out, v, spec); !r) {
            return std::unexpected(r.error());
        }
        if (out.size() > kMaxSize) {
            return fail(ErrorKind::LimitExceeded, "string too long");
        }
        // Setting i to close lets the loop increment resume just past the '}'.
        i = close;
    }
    return Value::from_string(out);
}

}  // namespace zelk::jinja::detail
