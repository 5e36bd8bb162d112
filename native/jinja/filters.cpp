// Jinja2's built-in filters, tests and global functions, plus minijinja's additions.
// `random` and `lipsum` are left out on purpose: a rendering must be reproducible.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "jinja/pprint.hpp"
#include "jinja/text.hpp"
#include "jinja/urlize.hpp"
#include "jinja/vm.hpp"

namespace zelk::jinja::detail {
namespace {

using Arg = const Value*;

// The widest indentation the `indent` and `tojson` filters make.
constexpr std::int64_t kMaxIndent = 10000;

// Shorthand for an InvalidOperation error carrying `msg`.
std::unexpected<Error> invalid(std::string msg) {
    return fail(ErrorKind::InvalidOperation, std::move(msg));
}

// Binds the arguments to `names` in order. The result is indexed like `names`, with a null pointer
// for each one not given. `required` counts the leading names that must be present.
Result<BoundArgs> bind(const Args& a, std::initializer_list<std::string_view> names, std::string_view fn,
                       std::size_t required = 0) {
    return bind_args(a, names, fn, required);
}

// Binds the arguments into `var` and returns the binding error from the enclosing function, which
// must therefore return a Result.
#define BIND(var, args, fn, req, ...)                  \
    auto var##_r = bind(args, {__VA_ARGS__}, fn, req); \
    if (!var##_r) {                                    \
        return std::unexpected(var##_r.error());       \
    }                                                  \
    const auto& var = *var##_r

// An argument that was not given yields `def`; a given one counts by its truthiness.
bool flag(Arg a, bool def = false) {
    return a ? a->truthy() : def;
}

std::string str_of(const Value& v) {
    return v.to_string();
}

// The text of a value without copying a string: its own text, or its display kept in `scratch`.
std::string_view text_of(const Value& v, std::string& scratch) {
    if (v.is_string()) {
        return v.str();
    }
    // The view points into `scratch`, so the caller must keep `scratch` alive for as long as it
    // uses the result.
    scratch = v.to_string();
    return scratch;
}

// An argument that is absent or none yields `def`. Anything clamped_int cannot read as an integer
// is an error that names the parameter.
Result<std::int64_t> int_arg(Arg a, std::int64_t def, std::string_view what) {
    if (!a || a->is_none()) {
        return def;
    }
    if (const auto value = clamped_int(*a)) {
        return *value;
    }
    return invalid(fmt::format("{} must be an integer", what));
}

// The items a filter reads: a sequence's own, or those `iterate` makes of anything else.
class Items {
  public:
    // An empty Items. map and select use it for a false input, so that they iterate over nothing.
    Items() = default;
    // A sequence is borrowed without copying, so `v` must outlive the returned Items. Any other
    // value is expanded by iterate, and iterate's error is passed on.
    static Result<Items> of(const Value& v) {
        Items items;
        if (v.is_sequence()) {
            items.borrowed_ = &v.items();
            return items;
        }
        auto made = iterate(v);
        if (!made) {
            return std::unexpected(std::move(made.error()));
        }
        items.owned_ = std::move(*made);
        return items;
    }
    // The borrowed list when there is one, otherwise the owned list.
    const ValueList& list() const noexcept { return borrowed_ ? *borrowed_ : owned_; }
    std::size_t size() const noexcept { return list().size(); }
    bool empty() const noexcept { return list().empty(); }
    const Value& operator[](std::size_t i) const noexcept { return list()[i]; }
    const Value& front() const noexcept { return list().front(); }
    const Value& back() const noexcept { return list().back(); }
    auto begin() const noexcept { return list().begin(); }
    auto end() const noexcept { return list().end(); }

  private:
    // While this is null, owned_ holds the items.
    const ValueList* borrowed_ = nullptr;
    ValueList owned_;
};

// Builds the new text with the same safe flag as the input, so safe text stays safe after a
// transformation.
Value make_safe_like(const Value& input, std::string_view s) {
    return Value::from_string(s, input.is_safe());
}

// Attribute path lookup as Jinja2's make_attrgetter ("a.b", "a.0").
Value lookup_path(const Value& v, std::string_view path) {
    // A plain name, the usual attribute, is one lookup.
    if (!path.empty() && path.find('.') == std::string_view::npos && !(path[0] >= '0' && path[0] <= '9')) {
        // A path without a dot and without a leading digit is the common case, so it costs a
        // single get_attr.
        return v.get_attr(path);
    }
    // The path is walked one dotted part at a time. For example, "user.tags.0" reads attribute
    // "user", then attribute "tags", then item 0 of that list.
    Value cur = v;
    while (true) {
        const auto dot = path.find('.');
        const std::string_view part = path.substr(0, dot);
        // A part is numeric only when it is non-empty and made entirely of ASCII digits.
        bool numeric = !part.empty();
        for (char c : part) {
            numeric = numeric && c >= '0' && c <= '9';
        }
        // Once a step yields undefined, the rest of the path is not read and the undefined value
        // is returned.
        if (cur.is_undefined()) {
            return cur;
        }
        // On a list or another non-map value, a numeric part is used as an integer index. On a
        // map, the attribute is tried first and the integer key only when the attribute is
        // undefined.
        if (numeric && cur.kind() != Value::Kind::Map) {
            auto r = cur.get_item(Value::from_int(std::strtoll(std::string(part).c_str(), nullptr, 10)));
            cur = r ? *r : Value();
        } else {
            Value next = cur.get_attr(part);
            if (next.is_undefined() && numeric) {
                auto r = cur.get_item(Value::from_int(std::strtoll(std::string(part).c_str(), nullptr, 10)));
                next = r ? *r : Value();
            }
            cur = next;
        }
        // The last part has been read, so its value is the result.
        if (dot == std::string_view::npos) {
            return cur;
        }
        path.remove_prefix(dot + 1);
    }
}

// An integer attribute indexes the value directly. A string is read as a dotted path. Any other
// value is read as a path through its display text.
Value attr_of(const Value& v, const Value& attribute) {
    if (attribute.kind() == Value::Kind::Int) {
        auto r = v.get_item(attribute);
        return r ? *r : Value();
    }
    if (attribute.is_string()) {
        return lookup_path(v, attribute.str());
    }
    return lookup_path(v, attribute.to_string());
}

// Lower-cases string keys when the comparison ignores case. Non-string values, and every value
// when `case_sensitive` is set, are returned unchanged.
Value fold_case(const Value& v, bool case_sensitive) {
    if (case_sensitive || !v.is_string()) {
        return v;
    }
    // ASCII text without capitals is its own lower case.
    const bool folded = std::none_of(v.str().begin(), v.str().end(), [](char c) {
        // A byte of 0x80 or above sends the text through the full lowering, since only plain ASCII
        // without capitals is known to be lower case already.
        return (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80;
    });
    return folded ? v : Value::from_string(text::lower(v.str()));
}

// Sorting that reports the first comparison error instead of throwing. With `equal_ties`, equal
// keys tie before they are ordered, as in the one-item lists the `sort` filter compares (so
// undefined attributes tie; order would fail on them).
Result<void> sort_values(std::span<const Value> keys, std::span<std::size_t> order, bool reverse,
                         bool equal_ties = false) {
    // Only the first comparison error is kept. From then on every comparison falls back to index
    // order, so std::sort still sees a consistent ordering and can finish before the error is
    // returned.
    std::optional<Error> err;
    // Ties fall back to the original position, which makes the sort stable.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (err) {
            return a < b;
        }
        // Strings, the usual keys, compare directly.
        if (keys[a].is_string() && keys[b].is_string()) {
            // A byte-wise comparison, reversed by flipping the sign test; equal strings keep their
            // original order.
            const int c = keys[a].str().compare(keys[b].str());
            if (c == 0) {
                return a < b;
            }
            return reverse ? c > 0 : c < 0;
        }
        auto c = keys[a].compare(keys[b]);
        // With equal_ties, keys that cannot be ordered but are equal (two undefined values, say)
        // tie instead of failing.
        if (!c && equal_ties && keys[a].equals(keys[b])) {
            return a < b;
        }
        if (!c) {
            err = c.error();
            return a < b;
        }
        // Ties keep index order even under `reverse`. For example, keys [b, a, b] sorted in
        // reverse give the order [0, 2, 1].
        if (*c == 0) {
            return a < b;
        }
        return reverse ? *c > 0 : *c < 0;
    });
    if (err) {
        return std::unexpected(*err);
    }
    return {};
}

// Computes each key once (an attribute path when one is given, then case folding), sorts the
// positions by those keys, and copies the items in the sorted order.
Result<ValueList> sorted_by(const Items& items, const Value* attribute, bool case_sensitive, bool reverse) {
    ValueList keys;
    keys.reserve(items.size());
    for (const auto& it : items) {
        keys.push_back(fold_case(attribute ? attr_of(it, *attribute) : it, case_sensitive));
    }
    std::vector<std::size_t> order(items.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    // equal_ties is set, so undefined attributes tie instead of making the sort fail.
    if (auto r = sort_values(keys, order, reverse, true); !r) {
        return std::unexpected(r.error());
    }
    ValueList out;
    out.reserve(items.size());
    for (auto i : order) {
        out.push_back(items[i]);
    }
    return out;
}

// ---------------------------------------------------------------- filters

Result<Value> f_abs(Vm&, const Value& v, const Args& a) {
    // Binding against no names rejects any argument given to abs.
    BIND(p, a, "abs", 0);
    (void)p;
    if (v.kind() == Value::Kind::Int || v.kind() == Value::Kind::Bool) {
        // INT64_MIN has no positive counterpart in int64. A Bool counts as an integer, so
        // `true|abs` gives 1.
        if (v.as_int() == INT64_MIN) {
            return invalid("integer overflow");
        }
        return Value::from_int(std::llabs(v.as_int()));
    }
    // An unsigned value is already non-negative and is returned unchanged.
    if (v.kind() == Value::Kind::UInt) {
        return v;
    }
    if (v.kind() == Value::Kind::Float) {
        return Value::from_float(std::fabs(v.as_float()));
    }
    if (v.is_undefined()) {
        return fail(ErrorKind::UndefinedError);
    }
    return invalid(fmt::format("bad operand type for abs(): '{}'", v.type_name()));
}

Result<Value> f_attr(Vm&, const Value& v, const Args& a) {
    BIND(p, a, "attr", 1, "name");
    if (v.is_undefined()) {
        return fail(ErrorKind::UndefinedError);
    }
    return v.get_attr(p[0]->to_string());
}

// Cuts the items into lists of `linecount` and pads only the last one. For example, [1,2,3,4,5]
// with a linecount of 2 and `x` as the filler gives [[1,2],[3,4],[5,x]].
Result<Value> f_batch(Vm&, const Value& v, const Args& a) {
    BIND(p, a, "batch", 1, "linecount", "fill_with");
    auto n = int_arg(p[0], 1, "linecount");
    if (!n) {
        return std::unexpected(n.error());
    }
    if (*n <= 0) {
        return invalid("batch size must be positive");
    }
    auto items = iterate(v);
    if (!items) {
        return std::unexpected(items.error());
    }
    ValueList out;
    ValueList tmp;
    for (auto& x : *items) {
        // A full batch is flushed only when another item arrives, so no empty batch is left at the
        // end.
        if (static_cast<std::int64_t>(tmp.size()) == *n) {
            out.push_back(Value::seq(std::move(tmp)));
            tmp.clear();
        }
        tmp.push_back(x);
    }
    if (!tmp.empty()) {
        // A filler that is absent or none leaves the last batch short.
        if (p[1] && !p[1]->is_none()) {
            while (static_cast<std::int64_t>(tmp.size()) < *n) {
                tmp.push_back(*p[1]);
            }
        }
        out.push_back(Value::seq(std::move(tmp)));
    }
    return Value::seq(std::move(out));
}

// text_of avoids copying string input. The result keeps the input's safe flag.
Result<Value> f_capitalize(Vm&, const Value& v, const Args&) {
    std::string scratch;
    return make_safe_like(v, text::capitalize(text_of(v, scratch)));
}
Result<Value> f_upper(Vm&, const Value& v, const Args&) {
    std::string scratch;
    return make_safe_like(v, text::upper(text_of(v, scratch)));
}
Result<Value> f_lower(Vm&, const Value& v, const Args&) {
    std::string scratch;
    return make_safe_like(v, text::lower(text_of(v, scratch)));
}
// Jinja2's title filter, which is not str.title: the text is split into runs of separators
// (white space and "-({[<") and words, and each word gets its first character upper-cased and the
// rest lower-cased, so "'hello'" stays as it is and "(x)y" becomes "(X)y".
std::string title_words(std::string_view s) {
    // Parentheses, brackets and braces count as separators only when they open; their closing
    // forms stay inside the word.
    auto is_separator = [](char32_t cp) {
        return cp == '-' || cp == '(' || cp == '{' || cp == '[' || cp == '<' || text::is_space(cp);
    };
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t next = pos;
        // next_code_point moves `next` past one code point, so `next - pos` is that code point's
        // length in bytes.
        if (is_separator(text::next_code_point(s, next))) {
            out.append(s.substr(pos, next - pos));
            pos = next;
            continue;
        }
        std::size_t word_end = next;
        // The word extends up to the first separator or the end of the text, one code point at a
        // time.
        for (std::size_t at = next; at < s.size();) {
            if (is_separator(text::next_code_point(s, at))) {
                break;
            }
            word_end = at;
        }
        // Upper-cases only the word's first code point and lower-cases the rest. For example,
        // "(x)y" gives "(" and then the word "x)y", which becomes "X)y".
        out += text::upper(s.substr(pos, next - pos));
        out += text::lower(s.substr(next, word_end - next));
        pos = word_end;
    }
    return out;
}

Result<Value> f_title(Vm&, const Value& v, const Args&) {
    std::string scratch;
    // Jinja2 joins the words into plain text: the result is not safe.
    return Value::from_string(title_words(text_of(v, scratch)));
}

// Pads with spaces on both sides up to `width` characters (80 when not given).
Result<Value> f_center(Vm&, const Value& v, const Args& a) {
    BIND(p, a, "center", 0, "width");
    auto w = int_arg(p[0], 80, "width");
    if (!w) {
        return std::unexpected(w.error());
    }
    // The width is checked before any padding is allocated.
    if (*w > static_cast<std::int64_t>(kMaxSize)) {
        return fail(ErrorKind::LimitExceeded, "width too large");
    }
    const std::string s = str_of(v);
    const auto len = static_cast<std::int64_t>(text::length(s));
    // Text that is already as wide as `width` comes back unchanged.
    if (*w <= len) {
        return make_safe_like(v, s);
    }
    const std::int64_t marg = *w - len;
    // The extra space goes on the left only when both the margin and the width are odd. "ab" at
    // width 5 has a margin of 3, so it becomes 2 spaces, "ab", 1 space. "a" at width 4 becomes 1
    // space, "a", 2 spaces.
    const std::int64_t left = marg / 2 + (marg & *w & 1);
    return make_safe_like(v, std::string(static_cast<std::size_t>(left), ' ') + s +
                                 std::string(static_cast<std::size_t>(marg - left), ' '));
}

// Replaces an undefined value. With `boolean` set, any false value (0, "", an empty list) is
// replaced too. A missing default gives "".
Result<Value> f_default(Vm&, const Value& v, const Args& a) {
    BIND(p, a, "default", 0, "default_value", "boolean");
    const bool boolean = flag(p[1]);
    if (v.is_undefined() || (boolean && !v.truthy())) {
        return p[0] ? *p[0] : Value::from_string("");
    }
    return v;
}

// Sorts a map's entries by key (the default) or by value, and returns them as a list of (key,
// value) tuples.
Result<Value> f_dictsort(Vm&, const Value& v, const Args& a) {
    BIND(p, a, "dictsort", 0, "case_sensitive", "by", "reverse");
    if (v.kind() != Value::Kind::Map) {
        return invalid("dictsort filter expects a mapping");
    }
    // pos 0 sorts by key, pos 1 by value.
    std::size_t pos = 0;
    if (p[1]) {
        const std::string by = p[1]->to_string();
        if (by == "value") {
            pos = 1;
        } else if (by != "key") {
            return invalid("You can only sort by either \"key\" or \"value\"");
        }
    }
    const auto& entries = v.map_entries().entries();
    SmallVector<Value, 8> keys;
    SmallVector<std::size_t, 8> order;
    keys.reserve(entries.size());
    order.reserve(entries.size());
    for (const auto& [k, x] : entries) {
        // case_sensitive defaults to false, so string keys are lowered before they are compared.
        keys.push_back(fold_case(pos == 0 ? k : x, flag(p[0])));
        order.push_back(order.size());
    }
    // Unlike the sort filter, no equal_ties is passed, so keys that cannot be ordered make
    // dictsort fail.
    if (auto r = sort_values(keys, order, flag(p[2])); !r) {
        return std::unexpected(r.error());
    }
    ValueList out;
    out.reserve(entries.size());
    for (auto i : order) {
        out.push_back(Value::tuple({entries[i].first, entries[i].second}));
    }
    return Value::seq(std::move(out));
}

// Text already marked safe is returned as it is. Anything else is escaped and marked safe.
Result<Value> f_escape(Vm&, const Value& v, const Args&) {
    if (v.is_safe()) {
        return v;
    }
    std::string out;
    html_escape(str_of(v), out);
    return Value::safe_string(out);
}

// Escapes even text marked safe, so existing markup is escaped a second time.
Result<Value> f_forceescape(Vm&, const Value& v, const Args&) {
    std::string out;
    html_escape(str_of(v), out);
    return Value::safe_string(out);
}

// Declared here because filesizeformat reads strings with it before its definition below.
bool parse_float(std::string_view s, double& out);

// Formats a byte count with decimal units (powers of 1000) or, with `binary`, binary units (powers
// of 1024). Strings are read as Python floats.
Result<Value> f_filesizeformat(Vm&, const Value& v, const Args& a) {
    BIND(p, a, "filesizeformat", 0, "binary");
    double bytes = 0;
    if (v.is_number()) {
        bytes = v.as_float();
    } else if (v.is_string()) {
        if (!parse_float(v.str(), bytes)) {
            return invalid("could not convert string to float");
        }
    } else {
        return invalid("filesizeformat expects a number");
    }
    const bool binary = flag(p[0]);
    const int base = binary ? 1024 : 1000;
    static const char* dec[] = {"kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
    static const char* bin[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"};
    // Exactly one byte gets the singular form.
    if (bytes == 1) {
        return Value::from_string("1 Byte");
    }
    // Below one unit, the count is shown as a whole number truncated toward zero, so 999.9 gives
    // "999 Bytes".
    if (bytes < base) {
        // Negative values beyond the int64 range, -infinity included, cannot be truncated and are
        // refused.
        if (!(bytes > -9.2233720368547758e18)) {
            return invalid("integer overflow");
        }
        return Value::from_string(fmt::format("{} Bytes", static_cast<std::int64_t>(bytes)));
    }
    // Python compares the float with the exact integer power: a long double holds every power
    // used here exactly (at most 2^90, or 5^27 times a power of two).
    long double unit = static_cast<long double>(base) * base;
    // The unit starts at base squared and grows until it exceeds the value, stopping at the last
    // unit. For example, 1500000 with base 1000 stops at unit 1e9 with i = 1, which shows
    // 1000*1500000/1e9, that is "1.5 MB".
    int i = 0;
    for (; i < 7 && !(static_cast<long double>(bytes) < unit); ++i) {
        unit *= base;
    }
    return Value::from_string(
        fmt::format("{:.1f} {}", base * bytes / static_cast<double>(unit), binary ? bin[i] : dec[i]));
}

// An empty input gives undefined.
Result<Value> f_first(Vm&, const Value& v, const Args&) {
    auto items = Items::of(v);
    if (!items) {
        return std::unexpected(items.error());
    }
    return items->empty() ? Value() : items->front();
}

Result<Value> f_last(Vm&, const Value& v, const Args&) {
    auto items = Items::of(v);
    if (!items) {
        return std::unexpected(items.error());
    }
    if (items->empty()) {
        return Value();
    }
    // Python reaches the last character of safe text by indexing, which keeps it safe.
    return v.is_safe() ? Value::safe_string(items->back().str()) : items->back();
}

// Python float() of a string.
bool parse_float(std::string_view text_in, double& out) {
    // Works on the text as text::ascii_number_text returns it, with surrounding white space
    // stripped.
    const std::string ascii = text::ascii_number_text(text_in);
    const std::string_view s = text::strip(ascii, true, true);
    std::string clean;
    // Drops an underscore only when it sits between two digits, as Python accepts "1_000.5". Any
    // other underscore stays and makes the text fail.
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '_' && i > 0 && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i - 1])) &&
            std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
            continue;
        }
        clean.push_back(s[i]);
    }
    if (clean.empty()) {
        return false;
    }
    std::string low = text::lower(clean);
    const char* c = low.c_str();
    const char* body = (*c == '+' || *c == '-') ? c + 1 : c;
    // "inf", "infinity" and "nan", in any case and with an optional sign, are read here because
    // strtod's own spellings are not all accepted.
    if (std::string_view(body) == "inf" || std::string_view(body) == "infinity") {
        out = *c == '-' ? -INFINITY : INFINITY;
        return true;
    }
    if (std::string_view(body) == "nan") {
        out = NAN;
        return true;
    }
    // Only digits, signs, points and 'e' may reach strtod, so hexadecimal and other forms that
    // strtod would read are refused.
    if (low.find_first_not_of("0123456789+-.e") != std::string::npos) {
        return false;
    }
    char* end = nullptr;
    out = std::strtod(clean.c_str(), &end);
    // The whole text must be consumed: "1.5x" has already failed above, and "1.5.2" fails here.
    return end == clean.c_str() + clean.size();
}

// Python int(str, base).
bool parse_int(std::string_view text_in, int base, std::int64_t& out) {
    // Reads an int64 by Python's rules for int(text, base), with base 0 meaning the base is taken
    // from the prefix. It returns false rather than overflowing.
    const std::string ascii = text::ascii_number_text(text_in);
    std::string_view s = text::strip(ascii, true, true);
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    // A 0x, 0o or 0b prefix, in any case, is removed when the base is 0 or already matches it.
    // With base 10, "0x1f" keeps its 'x', which then fails as a digit.
    if (s.size() > 1 && s[0] == '0') {
        const char x = static_cast<char>(s[1] | 0x20);
        const int prefixed = x == 'x' ? 16 : x == 'o' ? 8 : x == 'b' ? 2 : 0;
        if (prefixed && (base == 0 || base == prefixed)) {
            base = prefixed;
            s.remove_prefix(2);
            // One underscore may follow the prefix, as in "0x_ff".
            if (!s.empty() && s[0] == '_') {
                s.remove_prefix(1);
            }
        }
    }
    // In base 0, text without a prefix is decimal, and a leading zero followed by further digits
    // is refused.
    if (base == 0) {
        base = 10;
        if (s.size() > 1 && s[0] == '0') {
            return false;
        }
    }
    if (s.empty() || base < 2 || base > 36) {
        return false;
    }
    std::uint64_t acc = 0;
    // Starting as if an underscore had just been read refuses a leading underscore. The same flag
    // refuses doubled underscores and, after the loop, a trailing one.
    bool prev_us = true;
    for (char c : s) {
        if (c == '_') {
            if (prev_us) {
                return false;
            }
            prev_us = true;
            continue;
        }
        prev_us = false;
        int d = -1;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
            d = (c | 0x20) - 'a' + 10;
        }
        if (d < 0 || d >= base) {
            return false;
        }
        // Refuses any digit that would take the value past INT64_MAX, or past INT64_MAX + 1 when
        // negative, so that "-9223372036854775808" still parses.
        if (acc > (static_cast<std::uint64_t>(INT64_MAX) + (neg ? 1 : 0) - static_cast<std::uint64_t>(d)) /
                      static_cast<std::uint64_t>(base)) {
            return false;
        }
        acc = acc * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    }
    if (prev_us) {
        return false;
    }
    // Negating in unsigned arithmetic and then converting lets 2^63 become INT64_MIN without
    // signed overflow.
    out = neg ? static_cast<std::int64_t>(0 - acc) : static_cast<std::int64_t>(acc);
    return true;
}

// Numbers become floats. A string that does not parse gives the default (0.0 when none is given).
// Undefined is an error, and any other value gives the default.
Result<Value> f_float(Vm&, const Value& v, const Args& a) {
    BIND(p, a, "float", 0, "default");
    const Value def = p[0] ? *p[0] : Value::from_float(0.0);
    if (v.is_number()) {
        return Value::from_float(v.as_float());
    }
    if (v.is_string()) {
        double f = 0;
        return parse_float(v.str(), f) ? Value::from_float(f) : def;
    }
    // Undefined fails here, while other non-numeric values fall back to the default.
    if (v.is_undefined()) {
        return fail(ErrorKind::UndefinedError);
    }
    return def;
}

// Converts to an integer. A string is read in `base` first and as a float second. Whatever cannot
// be read gives the default (0 when none is given).
Result<Value> f_int(Vm&, const Value& v, const Args& a) {
    BIND(p, a, "int", 0, "default", "base");
    const Value def = p[0] ? *p[0] : Value::from_int(0);
    auto base = int_arg(p[1], 10, "base");
    if (!base) {
        return std::unexpected(base.error());
    }
    // A Bool gives 0 or 1.
    if (v.kind() == Value::Kind::Int || v.kind() == Value::Kind::Bool) {
        return Value::from_int(v.as_int());
    }
    if (v.kind() == Value::Kind::UInt) {
        return v;
    }
    if (v.kind() == Value::Kind::Float) {
        const double f = v.as_float();
        // Infinities and NaN give the default. A finite value outside the int64 range is an
        // overflow error. Other values truncate toward zero: 2.7 gives 2 and -2.7 gives -2.
        if (!std::isfinite(f) || std::fabs(f) >= 9.2233720368547758e18) {
            return std::isfinite(f) ? Result<Value>(invalid("integer overflow")) : def;
        }
        return Value::from_int(static_cast<std::int64_t>(f));
    }
    if (v.is_string()) {
        std::int64_t i = 0;
        // A base outside 2 to 36 (other than 0) makes parse_int fail, so the text is then tried as
        // a float.
        if (parse_int(v.str(), static_cast<int>(*base), i)) {
            return Value::from_int(i);
        }
        double f = 0;
        // A float string is truncated, so "3.9"|int gives 3.
        if (parse_float(v.str(), f) && std::isfinite(f)) {
            if (std::fabs(f) >= 9.2233720368547758e18) {
                return invalid("integer overflow");
            }
            return Value::from_int(static_cast<std::int64_t>(f));
        }
        return def;
    }
    if (v.is_undefined()) {
        return fail(ErrorKind::UndefinedError);
    }
    return def;
}

// Indents every line after the first, and the first one too when `first` is set. Empty lines are
// indented only with `blank`.
Result<Value> f_indent(Vm&, const Value& v, const Args& a) {
    BIND(p, a, "indent", 0, "width", "first", "blank");
    if (!v.is_string()) {
        return v.is_undefined() ? Result<Value>(fail(ErrorKind::UndefinedError))
                                : invalid(fmt::format("indent expects a string, got {}", v.type_name()));
    }
    // A string width is used as the indent text itself. A numeric width is that many spaces, and a
    // negative one gives no indent.
    std::string ind = "    ";
    if (p[0]) {
        if (p[0]->is_string()) {
            ind = p[0]->str();
        } else {
            auto w = int_arg(p[0], 4, "width");
            if (!w) {
                return std::unexpected(w.error());
            }
            if (*w > kMaxIndent) {
                return fail(ErrorKind::LimitExceeded, "indent width too large");
            }
            ind = std::string(static_cast<std::size_t>(std::max<std::int64_t>(0, *w)), ' ');
        }
    }
    // A line break is added first, so that splitting leaves a last empty line as it is.
    std::string s(v.str());
    s += '\n';
    const auto lines = text::split_lines(s);
    // Each line gets at most one indent; refused before anything is allocated for it.
    const std::size_t bound = s.size() + (lines.size() + 1) * ind.size();
    if (bound > kMaxSize) {
        return fail(ErrorKind::LimitExceeded, "string too long");
    }
    std::string rv;
    rv.reserve(bound);
    // With `blank`, every line after the first is indented, empty ones included.
    if (flag(p[2])) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i) {
                rv += '\n';
                rv += ind;
            }
            rv += lines[i];
        }
    } else if (!lines.empty()) {
        rv = lines[0];
        for (std::size_t i = 1; i < lines.size(); ++i) {
            rv += '\n';
            if (!lines[i].empty()) {
                rv += ind;
            }
            rv += lines[i];
        }
    }
    // `first` also indents the first line, which the loops above leave bare.
    if (flag(p[1])) {
        rv = ind + rv;
    }
    return make_safe_like(v, std::move(rv));
}

// An undefined input gives an empty list. Any other value that is not a map is an error.
Result<Value> f_items(Vm&, const Value& v, const Args&) {
    if (v.is_undefined()) {
        return Value::seq({});
    }
    if (v.kind() != Value::Kind::Map) {
        return invalid(fmt::format("can only get item pairs from a mapping, not {}", v.type_name()));
    }
    ValueList out;
    for (const auto& [k, x] : v.map_entries().entries()) {
        out.push_back(Value::tuple({k, x}));
    }
    return Value::seq(std::move(out));
}

// Joins the items, or their `attribute` when one is given, with `d` between them (an empty string
// when not given).
Result<Value> f_join(Vm& vm, const Value& v, const Args& a) {
    BIND(p, a, "join", 0, "d", "attribute");
    auto read = Items::of(v);
    if (!read) {
        return std::unexpected(read.error());
    }
    ValueList attributes;
    if (p[1]) {
        attributes.reserve(read->size());
        for (const auto& x : *read) {
            attributes.push_back(attr_of(x, *p[1]));
        }
    }
    // Points at the attribute values when an attribute is given, otherwise straight at the items.
    const ValueList* items = p[1] ? &attributes : &read->list();
    const Value sep = p[0] ? *p[0] : Value::from_string("");
    bool any_safe = sep.is_safe();
    for (const auto& x : *items) {
        any_safe |= x.is_safe();
    }
    // Under HTML auto-escaping, a single safe piece, the separator included, makes the result
    // markup. For example, joining "<b>" with a safe "<i>" gives "&lt;b&gt;<i>", marked safe.
    // Outside HTML escaping, the pieces are written as they are and the result is not safe.
    const bool markup = any_safe && vm.frame().auto_escape->kind == AutoEscape::Kind::Html;
    std::string out;
    auto put = [&](const Value& x) {
        if (markup && !x.is_safe()) {
            html_escape(x.to_string(), out);
        } else {
            x.write_string(out);
        }
    };
    for (std::size_t i = 0; i < items->size(); ++i) {
        if (i) {
            put(sep);
        }
        put((*items)[i]);
        // Checked after every item, so an oversized result fails before it grows any further.
        if (out.size() > kMaxSize) {
            return fail(ErrorKind::LimitExceeded, "string too long");
        }
    }
    // Charges the vm one unit per 64 items plus one per 4096 bytes of output.
    if (auto c = vm.charge(items->size() / 64 + out.size() / 4096); !c) {
        return std::unexpected(c.error());
    }
    return Value::from_string(out, markup);
}

// Counts characters for strings and entries for lists and maps. Undefined has length 0, and any
// other kind is an error.
Result<Value> f_length(Vm&, const Value& v, const Args&) {
    switch (v.kind()) {
        case Value::Kind::Undefined:
            return Value::from_int(0);
        case Value::Kind::String:
            return Value::from_int(static_cast<std::int64_t>(text::length(v.str())));
        case Value::Kind::Seq:
        case Value::Kind::Tuple:
            return Value::from_int(static_cast<std::int64_t>(v.items().size()));
        case Value::Kind::Map:
            return Value::from_int(static_cast<std::int64_t>(v.map_entries().size()));
        default:
            return invalid(fmt::format("object of type '{}' has no len()", v.type_name()));
    }
}

Result<Value> f_list(Vm&, const Value& v, const Args&) {
    auto items = iterate(v);
    if (!items) {
        return std::unexpected(items.error());
    }
    return Value::seq(std::move(*items));
}

// Applies a filter named by the first positional argument, or reads an `attribute`, for every
// item.
Result<Value> f_map(Vm& vm, const Value& v, const Args& a) {
    // Jinja2 maps over nothing when the input is false (0, "", none).
    auto items = v.truthy() ? Items::of(v) : Items();
    if (!items) {
        return std::unexpected(items.error());
    }
    ValueList out;
    out.reserve(items->size());
    // Without positional arguments, only the `attribute` and `default` keywords are accepted; any
    // other keyword is an error.
    if (a.positional.empty()) {
        const Value* attribute = nullptr;
        const Value* def = nullptr;
        for (const auto& kw : a.keyword) {
            if (kw.name == "attribute") {
                attribute = kw.value;
            } else if (kw.name == "default") {
                def = kw.value;
            } else {
                return fail(ErrorKind::TooManyArguments,
                            fmt::format("map() got an unexpected keyword argument '{}'", kw.name));
            }
        }
        if (!attribute) {
            return fail(ErrorKind::MissingArgument, "map requires a filter name or an attribute");
        }
        for (const auto& x : *items) {
            Value r = attr_of(x, *attribute);
            // `default` replaces only an undefined attribute, not none or a false one.
            out.push_back(r.is_undefined() && def ? *def : r);
        }
        return Value::seq(std::move(out));
    }
    // The remaining positional and keyword arguments are passed to every call of the named filter,
    // and the first error stops the map.
    const std::string name = a.positional[0].to_string();
    const Args rest{a.positional.subspan(1), a.keyword};
    for (const auto& x : *items) {
        auto r = vm.apply_filter(name, x, rest);
        if (!r) {
            return r;
        }
        out.push_back(std::move(*r));
    }
    return Value::seq(std::move(out));
}

// Returns the original item, not its folded or attribute key. Comparison is strict, so the first
// of several equal keys wins. An empty input gives undefined.
Result<Value> min_max(const Value& v, const Args& a, bool is_max) {
    BIND(p, a, is_max ? "max" : "min", 0, "case_sensitive", "attribute");
    auto items = Items::of(v);
    if (!items) {
        return std::unexpected(items.error());
    }
    if (items->empty()) {
        return Value();
    }
    std::size_t best = 0;
    Value best_key = fold_case(p[1] ? attr_of((*items)[0], *p[1]) : (*items)[0], flag(p[0]));
    for (std::size_t i = 1; i < items->size(); ++i) {
        Value k = fold_case(p[1] ? attr_of((*items)[i], *p[1]) : (*items)[i], flag(p[0]));
        auto c = k.compare(best_key);
        if (!c) {
            return std::unexpected(c.error());
        }
        // A key that cannot be compared with the current best ends the search with that
        // comparison's error.
        if (is_max ? *c > 0 : *c < 0) {
            best = i;
            best_key = k;
        }
    }
    return (*items)[best];
}

Result<Value> f_max(Vm&, const Value& v, const Args& a) {
    return min_max(v, a, true);
}
Result<Value> f_min(Vm&, const Value& v, const Args& a) {
    return min_max(v, a, false);
}

Result<Value> f_pprint(Vm&, const Value& v, const Args&) {
    return Value::from_string(pformat(v));
}

// select/reject/selectattr/rejectattr share one loop.
Result<Value> select_impl(Vm& vm, const Value& v, const Args& a, bool with_attr, bool keep) {
    // A false input selects from nothing, as in map.
    auto items = v.truthy() ? Items::of(v) : Items();
    if (!items) {
        return std::unexpected(items.error());
    }
    std::size_t idx = 0;
    const Value* attribute = nullptr;
    // For the attr variants, the first positional argument names the attribute and is required;
    // the test name follows it.
    if (with_attr) {
        if (a.positional.empty()) {
            return fail(ErrorKind::MissingArgument, "missing attribute");
        }
        attribute = &a.positional[0];
        idx = 1;
    }
    // Without a test name, each item is kept or dropped by its truthiness.
    std::string test;
    if (idx < a.positional.size()) {
        test = a.positional[idx].to_string();
        ++idx;
    }
    // The arguments after the test name go to every call of the test. The min keeps the subspan in
    // range when there is no test name.
    const Args rest{a.positional.subspan(std::min(idx, a.positional.size())), a.keyword};
    ValueList out;
    for (const auto& x : *items) {
        const Value subject = attribute ? attr_of(x, *attribute) : x;
        bool ok = false;
        if (test.empty()) {
            ok = subject.truthy();
        } else {
            auto r = vm.apply_test(test, subject, rest);
            if (!r) {
                return std::unexpected(r.error());
            }
            ok = *r;
        }
        // select and selectattr keep items that pass; reject and rejectattr keep those that fail.
        if (ok == keep) {
            out.push_back(x);
        }
    }
    return Value::seq(std::move(out));
}

Result<Value> f_select(Vm& vm, const Value& v, const Args& a) {
    return select_impl(vm, v, a, false, true);
}
Result<Value> f_reject(Vm& vm, const Value& v, const Args& a) {
    return select_impl(vm, v, a, false, false);
}
Result<Value> f_selectattr(Vm& vm, const Value& v, const Args& a) {
    return select_impl(vm, v, a, true, true);
}
Result<Value> f_rejectattr(Vm& vm, const Value& v, const Args& a) {
    return select_impl(vm, v, a, true, false);
}

// Replaces occurrences of `old` with `new`, all of them when `count` is absent or negative.
Result<Value> f_replace(Vm& vm, const Value& v, const Args& a) {
    BIND(p, a, "replace", 2, "old", "new", "count");
    auto count = int_arg(p[2], -1, "count");
    if (!count) {
        return std::unexpected(count.error());
    }
    std::string s_scratch;
    std::string old_scratch;
    std::string new_scratch;
    std::string_view s = text_of(v, s_scratch);
    const std::string_view old_s = text_of(*p[0], old_scratch);
    std::string_view new_s = text_of(*p[1], new_scratch);
    // Under HTML escaping, safe text on any side makes the replacement on escaped text.
    const bool markup = vm.frame().auto_escape->kind == AutoEscape::Kind::Html &&
                        (v.is_safe() || p[0]->is_safe() || p[1]->is_safe());
    std::string escaped_s;
    // When only the other arguments are safe, the text itself is escaped first, so the replacement
    // works on markup throughout.
    if (markup && !v.is_safe()) {
        html_escape(s, escaped_s);
        s = escaped_s;
    }
    // Safe text escapes only the replacement.
    if (markup) {
        // The text is treated as markup here, so an unsafe replacement is escaped before it is
        // inserted.
        if (!p[1]->is_safe()) {
            std::string e;
            html_escape(new_s, e);
            new_scratch = std::move(e);
            new_s = new_scratch;
        }
    }
    std::string out;
    std::int64_t done = 0;
    if (old_s.empty()) {
        // Python inserts `new` between every character (and at both ends).
        std::size_t pos = 0;
        // For example, "ab" with new "-" gives "-a-b-". With a count of 2 the loop stops after the
        // second insertion, giving "-a-b".
        while (true) {
            if (*count >= 0 && done >= *count) {
                out.append(s, pos);
                break;
            }
            out += new_s;
            ++done;
            if (pos >= s.size()) {
                break;
            }
            const std::size_t start = pos;
            text::next_code_point(s, pos);
            out.append(s, start, pos - start);
            if (out.size() > kMaxSize) {
                return fail(ErrorKind::LimitExceeded, "string too long");
            }
        }
    } else {
        std::size_t pos = 0;
        while (true) {
            const std::size_t hit = s.find(old_s, pos);
            // Matches are found left to right and do not overlap: the search resumes after each
            // match.
            if (hit == std::string::npos || (*count >= 0 && done >= *count)) {
                out.append(s, pos);
                break;
            }
            out.append(s, pos, hit - pos);
            out += new_s;
            ++done;
            pos = hit + old_s.size();
            if (out.size() > kMaxSize) {
                return fail(ErrorKind::LimitExceeded, "string too long");
            }
        }
    }
    // The result is marked safe only when the replacement was made on markup.
    return Value::from_string(out, markup);
}

// Strings are reversed by code point, so multi-byte characters stay whole, and keep their safe
// flag. Anything else is iterated into a reversed list.
Result<Value> f_reverse(Vm&, const Value& v, const Args&) {
    if (v.is_string()) {
        auto cps = text::code_points(v.str());
        std::string out;
        for (auto it = cps.rbegin(); it != cps.rend(); ++it) {
            text::append_utf8(out, *it);
        }
        return Value::from_string(out, v.is_safe());
    }
    // Any iteration failure is reported as a value that cannot be iterated.
    auto items = iterate(v);
    if (!items) {
        return invalid("argument must be iterable");
    }
    std::reverse(items->begin(), items->end());
    return Value::seq(std::move(*items));
}

// Python round(x, ndigits): correctly rounded, ties to even on the exact binary value.
double py_round(double x, std::int64_t nd) {
    // For ndigits of 0 or more, the text printf gives with that many decimals is read back as the
    // result. For negative ndigits, the value is scaled down by a power of ten, rounded to an
    // integer, and scaled back.
    if (!std::isfinite(x)) {
        return x;
    }
    if (nd >= 0) {
        // Precisions above 300 return x unchanged.
        if (nd > 300) {
            return x;
        }
        char buf[512];
        std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(nd), x);
        return std::strtod(buf, nullptr);
    }
    // Below -308, even the largest double rounds to zero, so a zero with x's sign is returned.
    if (nd < -308) {
        return std::copysign(0.0, x);
    }
    // nearbyint rounds in the current mode (ties to even by default): round(250, -2) gives y =
    // 2.5, which rounds to 2, so the result is 200.
    const double pow1 = std::pow(10.0, static_cast<double>(-nd));
    const double y = x / pow1;
    double z = std::nearbyint(y);
    return z * pow1;
}

// Python round(x, ndigits) of an integer for ndigits < 0: exact, ties to even; nothing when
// the result is not a signed 64-bit integer.
std::optional<std::int64_t> round_int(std::int64_t x, std::int64_t ndigits) {
    // 10^19 is beyond INT64_MAX, so at -19 digits the result is 0 for |x| up to 5*10^18 (the tie
    // rounds to the even 0). Past that it would be ±10^19, which does not fit.
    constexpr std::int64_t kHalfOf10To19 = 5'000'000'000'000'000'000;
    if (ndigits < -19 || (ndigits == -19 && x >= -kHalfOf10To19 && x <= kHalfOf10To19)) {
        return 0;
    }
    if (ndigits == -19) {
        return std::nullopt;
    }
    std::int64_t unit = 1;
    for (std::int64_t i = 0; i < -ndigits; ++i) {
        unit *= 10;
    }
    // Division truncates toward zero, so a negative remainder is moved into [0, unit) to get floor
    // division. For example, -150 with unit 100 gives q = -2 and r = 50.
    std::int64_t q = x / unit;
    std::int64_t r = x % unit;
    if (r < 0) {
        r += unit;
        q -= 1;
    }
    // Rounds up past half, and at exactly half only when q is odd. Both -150 and 250 at -2 digits
    // are ties on an even q, giving -200 and 200.
    if (2 * r > unit || (2 * r == unit && (q & 1) != 0)) {
        q += 1;
    }
    std::int64_t rounded = 0;
    // q * unit can still leave the int64 range, as 9.2*10^18 rounded to -18 digits would.
    if (__builtin_mul_overflow(q, unit, &rounded)) {
        return std::nullopt;
    }
    return rounded;
}

// Rounds with 'common' (Python's round), 'ceil' or 'floor' at `precision` decimal places, 0 by
// default.
Result<Value> f_round(Vm&, const Value& v, const Args& a) {
    BIND(p, a, "round", 0, "precision", "method");
    auto prec = int_arg(p[0], 0, "precision");
    if (!prec) {
        return std::unexpected(prec.error());
    }
    // Any method other than the three names is refused, so the float code below needs no fallback.
    const std::string method = p[1] ? p[1]->to_string() : "common";
    if (method != "common" && method != "ceil" && method != "floor") {
        return invalid("method must be 'common', 'ceil' or 'floor'");
    }
    // Integers rounded to 0 or more places are returned unchanged, except that a Bool becomes an
    // Int.
    if (v.is_integer() && method == "common") {
        if (*prec >= 0) {
            return v.kind() == Value::Kind::Bool ? Value::from_int(v.as_int()) : v;
        }
        // Exact while the result is a signed integer; past that, through the double below.
        if (v.kind() != Value::Kind::UInt) {
            if (const auto r = round_int(v.as_int(), *prec)) {
                return Value::from_int(*r);
            }
        }
    }
    if (!v.is_number()) {
        return v.is_undefined()
                   ? Result<Value>(fail(ErrorKind::UndefinedError))
                   : invalid(fmt::format("type {} doesn't define __round__ method", v.type_name()));
    }
    const double x = v.as_float();
    // Only 'common' keeps integer inputs integers. An integer that round_int could not handle
    // comes back as Int when it fits, as UInt when it is below 2^64, and as an error otherwise.
    if (method == "common") {
        const double r = py_round(x, *prec);
        if (v.is_integer()) {
            // Rounding up may leave the signed range (2^63 and 2^64 are exact doubles).
            if (r >= -0x1p63 && r < 0x1p63) {
                return Value::from_int(static_cast<std::int64_t>(r));
            }
            if (r >= 0 && r < 0x1p64) {
                return Value::from_uint(static_cast<std::uint64_t>(r));
            }
            return invalid("integer overflow");
        }
        return Value::from_float(r);
    }
    // 'ceil' and 'floor' always give a float. For example, 2.341|round(1, 'ceil') gives
    // ceil(23.41)/10 = 2.4.
    const double scale = std::pow(10.0, static_cast<double>(*prec));
    const double r = (method == "ceil" ? std::ceil(x * scale) : std::floor(x * scale)) / scale;
    return Value::from_float(r);
}

// Marks the display text safe whatever its content, without escaping it.
Result<Value> f_safe(Vm&, const Value& v, const Args&) {
    return Value::safe_string(str_of(v));
}

// Splits the items into `slices` lists of nearly equal length, with the longer lists first.
// `fill_with` pads the shorter lists.
Result<Value> f_slice(Vm&, const Value& v, const Args& a) {
    BIND(p, a, "slice", 1, "slices", "fill_with");
    auto n = int_arg(p[0], 1, "slices");
    if (!n) {
        return std::unexpected(n.error());
    }
    if (*n <= 0) {
        return invalid("slices must be positive");
    }
    if (*n > static_cast<std::int64_t>(kMaxItems)) {
        return fail(ErrorKind::LimitExceeded, "too many slices");
    }
    auto items = iterate(v);
    if (!items) {
        return std::unexpected(items.error());
    }
    // Seven items in three slices give per = 2 and extra = 1: the slices cover [0,3), [3,5) and
    // [5,7).
    const auto slices = static_cast<std::size_t>(*n);
    const std::size_t len = items->size();
    const std::size_t per = len / slices;
    const std::size_t extra = len % slices;
    std::size_t offset = 0;
    ValueList out;
    for (std::size_t i = 0; i < slices; ++i) {
        // `offset` counts how many of the earlier slices took an extra item, which shifts each
        // later start by that many.
        const std::size_t start = offset + i * per;
        if (i < extra) {
            ++offset;
        }
        const std::size_t end = offset + (i + 1) * per;
        ValueList tmp(items->begin() + static_cast<std::ptrdiff_t>(start),
                      items->begin() + static_cast<std::ptrdiff_t>(end));
        // Only slices without an extra item get the filler, so all slices end up the same length:
        // with 7 items in 3 slices, the second and third are padded to 3.
        if (p[1] && !p[1]->is_none() && i >= extra) {
            tmp.push_back(*p[1]);
        }
        out.push_back(Value::seq(std::move(tmp)));
    }
    return Value::seq(std::move(out));
}

// Arguments are bound in the order reverse, case_sensitive, attribute. Case is ignored by default.
Result<Value> f_sort(Vm&, const Value& v, const Args& a) {
    BIND(p, a, "sort", 0, "reverse", "case_sensitive", "attribute");
    auto items = Items::of(v);
    if (!items) {
        return std::unexpected(items.error());
    }
    // sorted_by lets undefined attributes tie, so items that lack the attribute do not make the
    // sort fail.
    auto r = sorted_by(*items, p[2], flag(p[1]), flag(p[0]));
    if (!r) {
        return std::unexpected(r.error());
    }
    return Value::seq(std::move(*r));
}

// A string, safe or not, is returned as it is; other values become their display text, not marked
// safe.
Result<Value> f_string(Vm&, const Value& v, const Args&) {
    if (v.is_string()) {
        return v;
    }
    return Value::from_string(v.to_string());
}

// Removes comments first and then tags, collapses white space, and finally unescapes a fixed set
// of entities. The result is never marked safe.
Result<Value> f_striptags(Vm&, const Value& v, const Args&) {
    const std::string s = str_of(v);
    std::string noc;
    for (std::size_t i = 0; i < s.size();) {
        // An unterminated comment is kept as text from its "<!--" to the end.
        if (s.compare(i, 4, "<!--") == 0) {
            const auto e = s.find("-->", i + 4);
            if (e == std::string::npos) {
                noc.append(s, i);
                break;
            }
            i = e + 3;
        } else {
            noc.push_back(s[i++]);
        }
    }
    std::string notags;
    for (std::size_t i = 0; i < noc.size();) {
        if (noc[i] == '<') {
            const auto e = noc.find('>', i + 1);
            // A '<' with no later '>', or one directly followed by '>', is kept as a plain
            // character.
            if (e != std::string::npos && e > i + 1) {
                i = e + 1;
                continue;
            }
        }
        notags.push_back(noc[i++]);
    }
    // Collapse white space, then unescape entities (markupsafe's order).
    std::string collapsed;
    bool pending = false;
    for (std::size_t pos = 0; pos < notags.size();) {
        const std::size_t start = pos;
        const char32_t cp = text::next_code_point(notags, pos);
        if (text::is_space(cp)) {
            // A space is written only between two pieces of text, so leading and trailing white
            // space is dropped and each run becomes one space.
            pending = !collapsed.empty();
            continue;
        }
        if (pending) {
            collapsed.push_back(' ');
            pending = false;
        }
        collapsed.append(notags, start, pos - start);
    }
    std::string out;
    for (std::size_t i = 0; i < collapsed.size(); ++i) {
        if (collapsed[i] == '&') {
            // Only these entities are decoded; any other '&' sequence is left as written.
            static const std::pair<std::string_view, std::string_view> ents[] = {
                {"&amp;", "&"}, {"&lt;", "<"},   {"&gt;", ">"},   {"&quot;", "\""},
                {"&#39;", "'"}, {"&#34;", "\""}, {"&apos;", "'"}, {"&nbsp;", "\xc2\xa0"}};
            bool done = false;
            for (const auto& [e, r] : ents) {
                if (collapsed.compare(i, e.size(), e) == 0) {
                    out += r;
                    // Moves `i` to the entity's last byte, so the loop's increment continues just
                    // after it.
                    i += e.size() - 1;
                    done = true;
                    break;
                }
            }
            if (done) {
                continue;
            }
        }
        out.push_back(collapsed[i]);
    }
    return Value::from_string(out);
}

// Adds the items, or their `attribute`, to `start` (0 by default) with the template's own
// addition, so mixing types fails as `+` would.
Result<Value> f_sum(Vm&, const Value& v, const Args& a) {
    BIND(p, a, "sum", 0, "attribute", "start");
    auto items = Items::of(v);
    if (!items) {
        return std::unexpected(items.error());
    }
    Value acc = p[1] ? *p[1] : Value::from_int(0);
    for (const auto& x : *items) {
        auto r = binary_op(BinOp::Add, acc, p[0] ? attr_of(x, *p[0]) : x);
        if (!r) {
            return r;
        }
        acc = std::move(*r);
    }
    return acc;
}

// The JSON settings shared by the tojson filter and write_tojson.
JsonStyle tojson_style() {
    JsonStyle style;
    style.python_separators = true;
    style.sort_keys = true;
    style.ensure_ascii = true;
    style.html_safe = true;
    return style;
}

Result<Value> f_tojson(Vm&, const Value& v, const Args& a) {
    BIND(p, a, "tojson", 0, "indent");
    JsonStyle style = tojson_style();
    if (p[0] && !p[0]->is_none()) {
        auto n = int_arg(p[0], -1, "indent");
        if (!n) {
            return std::unexpected(n.error());
        }
        // Python indents by the number given (none below zero); past the limit is refused
        // rather than indented less.
        if (*n > kMaxIndent) {
            return fail(ErrorKind::LimitExceeded, "indent too large");
        }
        // A negative indent is treated as 0.
        style.indent = static_cast<int>(std::max<std::int64_t>(*n, 0));
    }
    std::string out;
    out.reserve(64);
    if (auto r = write_json(out, v, style); !r) {
        return std::unexpected(r.error());
    }
    // The output is marked safe; html_safe in the style is what lets it be embedded without
    // further escaping.
    return Value::safe_string(out);
}

// Strips white space from both ends, or the characters in `chars` when that is given and not none.
Result<Value> f_trim(Vm&, const Value& v, const Args& a) {
    BIND(p, a, "trim", 0, "chars");
    std::string scratch;
    const std::string_view s = text_of(v, scratch);
    if (p[0] && !p[0]->is_none()) {
        return make_safe_like(v, text::strip_chars(s, p[0]->to_string(), true, true));
    }
    const std::string_view stripped = text::strip(s, true, true);
    // A string with nothing to strip comes back as it is.
    if (v.is_string() && stripped.size() == s.size()) {
        return v;
    }
    return make_safe_like(v, stripped);
}

// As Jinja2: a value short enough comes back unchanged (a list stays a list, safe text stays
// safe); only text can be cut, and cut safe text gets its ending escaped and stays safe.
Result<Value> f_truncate(Vm&, const Value& v, const Args& a) {
    // Cuts text longer than `length + leeway` characters to `length` including the `end` marker
    // ("..." by default), and drops the partial word at the cut unless `killwords` is set.
    BIND(p, a, "truncate", 0, "length", "killwords", "end", "leeway");
    if (v.is_number() || v.is_none()) {
        return invalid(fmt::format("object of type '{}' has no len()", v.type_name()));
    }
    auto length = int_arg(p[0], 255, "length");
    auto leeway = int_arg(p[3], 5, "leeway");
    if (!length || !leeway) {
        return std::unexpected(!length ? length.error() : leeway.error());
    }
    const std::string end = p[2] ? p[2]->to_string() : "...";
    const auto end_len = static_cast<std::int64_t>(text::length(end));
    // `length` must leave room for the end marker itself.
    if (*length < end_len) {
        return invalid(fmt::format("expected length >= {}, got {}", end_len, *length));
    }
    if (*leeway < 0) {
        return invalid(fmt::format("expected leeway >= 0, got {}", *leeway));
    }
    // Lists and maps are measured by their item counts but are never cut; only text is.
    const bool is_container = v.is_sequence() || v.kind() == Value::Kind::Map;
    const std::string source = is_container ? std::string() : str_of(v);
    const auto size =
        is_container ? static_cast<std::int64_t>(v.is_sequence() ? v.items().size() : v.map_entries().size())
                     : static_cast<std::int64_t>(text::length(source));
    // `length + leeway` may not fit an integer; `size - length` always does.
    if (size - *length <= *leeway) {
        return v;
    }
    if (is_container) {
        return invalid(fmt::format("a {} cannot be truncated", v.type_name()));
    }
    const auto cps = text::code_points(source);
    std::string head;
    // Because size exceeds length here, the first `length - end_len` code points all exist. For
    // example, "Hello world foo" with length 10 keeps "Hello w", which the word rule cuts back to
    // "Hello", giving "Hello...".
    for (std::int64_t i = 0; i < *length - end_len; ++i) {
        text::append_utf8(head, cps[static_cast<std::size_t>(i)]);
    }
    if (!flag(p[1])) {
        // Only an ASCII space counts as a word boundary. Text without one is cut mid-word.
        const auto sp = head.rfind(' ');
        if (sp != std::string::npos) {
            head.resize(sp);
        }
    }
    // For safe text, the end marker is escaped onto the head and the whole is kept safe.
    if (v.is_safe()) {
        html_escape(end, head);
        return Value::safe_string(head);
    }
    return Value::from_string(head + end);
}

// Keeps the first item for each key (case-folded unless case_sensitive is set, or taken from
// `attribute`), in input order.
Result<Value> f_unique(Vm&, const Value& v, const Args& a) {
    BIND(p, a, "unique", 0, "case_sensitive", "attribute");
    auto items = Items::of(v);
    if (!items) {
        return std::unexpected(items.error());
    }
    // Keys are kept in a hashed map, as Python keeps them in a set: unhashable ones fail, and
    // long inputs stay linear.
    ValueList out;
    ValueMap seen;
    for (const auto& x : *items) {
        Value k = fold_case(p[1] ? attr_of(x, *p[1]) : x, flag(p[0]));
        if (!k.is_hashable()) {
            return fail(ErrorKind::NonKey, fmt::format("unhashable type: '{}'", k.type_name()));
        }
        // The map serves as a set: only the key matters, and the stored value is unused.
        if (!seen.find(k)) {
            seen.insert_or_assign(std::move(k), Value());
            out.push_back(x);
        }
    }
    return Value::seq(std::move(out));
}

// Keeps ASCII letters, digits and "_.-~" as they are, and '/' too outside query strings. In a
// query string a space becomes '+'. Every other byte becomes %XX with upper-case hex: "a b/c"
// gives "a%20b/c" in a path and "a+b%2Fc" in a query string.
void url_quote(std::string& out, std::string_view s, bool for_qs) {
    for (unsigned char c : s) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
            c == '.' || c == '-' || c == '~' || (!for_qs && c == '/')) {
            out.push_back(static_cast<char>(c));
        } else if (for_qs && c == ' ') {
            out.push_back('+');
        } else {
            static constexpr char kDigits[] = "0123456789ABCDEF";
            const char escape[3] = {'%', kDigits[c >> 4], kDigits[c & 15]};
            out.append(escape, sizeof escape);
        }
    }
}

// A string, or any value that is neither a map nor a sequence, is quoted as a path. A map, or a
// sequence of pairs, becomes key=value pairs joined by '&'.
Result<Value> f_urlencode(Vm&, const Value& v, const Args&) {
    std::string out;
    if (v.is_string()) {
        url_quote(out, v.str(), false);
        return Value::from_string(out);
    }
    // A sequence must consist entirely of two-item sequences; the first item that is not one fails
    // the whole filter.
    ValueMap::EntryList pairs;
    if (v.kind() == Value::Kind::Map) {
        pairs = v.map_entries().entries();
    } else if (v.is_sequence()) {
        for (const auto& x : v.items()) {
            if (!x.is_sequence() || x.items().size() != 2) {
                return invalid("urlencode expects pairs");
            }
            pairs.emplace_back(x.items()[0], x.items()[1]);
        }
    } else {
        url_quote(out, v.to_string(), false);
        return Value::from_string(out);
    }
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (i) {
            out.push_back('&');
        }
        url_quote(out, pairs[i].first.to_string(), true);
        out.push_back('=');
        url_quote(out, pairs[i].second.to_string(), true);
    }
    return Value::from_string(out);
}

// Counts the places where a run of word characters begins.
Result<Value> f_wordcount(Vm&, const Value& v, const Args&) {
    const std::string s = str_of(v);
    std::int64_t n = 0;
    bool in_word = false;
    for (std::size_t pos = 0; pos < s.size();) {
        const bool w = text::is_word_cp(text::next_code_point(s, pos));
        if (w && !in_word) {
            ++n;
        }
        in_word = w;
    }
    return Value::from_int(n);
}

// Python textwrap's white space, which alone separates chunks: ASCII only.
bool is_wrap_space(char32_t cp) {
    return cp == ' ' || cp == '\t' || cp == '\n' || cp == '\v' || cp == '\f' || cp == '\r';
}

// The end of the chunk of textwrap's `wordsep_re` that starts at `i`: a run of white space, a
// dash of two or more hyphens between words, or a word up to white space, up to a hyphen
// between letters, or up to such a dash.
std::size_t wrap_chunk_end(const std::vector<char32_t>& c, std::size_t i) {
    // Reading past the end with `at` gives 0, which never matches a hyphen or a word character.
    const std::size_t n = c.size();
    auto at = [&](std::size_t k) -> char32_t { return k < n ? c[k] : 0; };
    auto letter = [&](std::size_t k) {
        return k < n && text::is_word_cp(c[k]) && !text::is_decimal_cp(c[k]);
    };
    auto word_punct = [&](std::size_t k) {
        const char32_t cp = at(k);
        return k < n && (text::is_word_cp(cp) || cp == '!' || cp == '"' || cp == '\'' || cp == '&' ||
                         cp == '.' || cp == ',' || cp == '?');
    };
    // Whether two or more hyphens start at `k` and a word character follows them.
    auto dash_before_word = [&](std::size_t k) {
        std::size_t e = k;
        while (at(e) == '-') {
            ++e;
        }
        return e - k >= 2 && e < n && text::is_word_cp(c[e]);
    };
    // A run of white space is one chunk.
    if (is_wrap_space(c[i])) {
        std::size_t e = i;
        while (e < n && is_wrap_space(c[e])) {
            ++e;
        }
        return e;
    }
    // A word or one of the punctuation marks listed, followed by a dash of two or more hyphens and
    // then a word character, makes the dash its own chunk: "a--b" gives "a", "--" and "b".
    if (i > 0 && word_punct(i - 1) && dash_before_word(i)) {
        std::size_t e = i;
        while (at(e) == '-') {
            ++e;
        }
        return e;
    }
    // Scans a word. The checks run in order at each position: a hyphen between letters ends the
    // chunk after the hyphen, then white space or the end stops it, then a dash that starts here
    // stops it.
    for (std::size_t e = i + 1;; ++e) {
        if (at(e) == '-') {
            // At least two letters must come before the hyphen (or letter, hyphen, letter), and at
            // least two letters after it: "well-known" gives "well-" and "known", while "x-ray"
            // stays whole.
            const bool after_letters = (e >= 2 && letter(e - 2) && letter(e - 1)) ||
                                       (e >= 3 && letter(e - 3) && at(e - 2) == '-' && letter(e - 1));
            const bool before_letters =
                letter(e + 1) && (letter(e + 2) || (at(e + 2) == '-' && letter(e + 3)));
            if (after_letters && before_letters) {
                return e + 1;
            }
        }
        if (e >= n || is_wrap_space(c[e])) {
            return e;
        }
        if (word_punct(e - 1) && dash_before_word(e)) {
            return e;
        }
    }
}

// Python `textwrap.wrap(line, width, expand_tabs=False, replace_whitespace=False, ...)`.
std::vector<std::u32string> wrap_line(const std::vector<char32_t>& c, std::size_t width, bool break_long,
                                      bool break_on_hyphens) {
    // Chunks are views of `c`, last one first, so that the next chunk is at the back; breaking a
    // long word narrows its view, so a word broken many times costs no more than its length.
    std::vector<std::u32string_view> chunks;
    // Every chunk is a view of `c`, which outlives all of them within this call.
    const std::u32string_view all(c.data(), c.size());
    for (std::size_t i = 0; i < c.size();) {
        std::size_t e = i + 1;
        // Without hyphen breaking, a chunk is simply a run of white space or a run of anything
        // else.
        if (break_on_hyphens) {
            e = wrap_chunk_end(c, i);
        } else {
            const bool space = is_wrap_space(c[i]);
            while (e < c.size() && is_wrap_space(c[e]) == space) {
                ++e;
            }
        }
        chunks.push_back(all.substr(i, e - i));
        i = e;
    }
    std::reverse(chunks.begin(), chunks.end());
    auto blank = [](std::u32string_view chunk) { return std::ranges::all_of(chunk, text::is_space); };
    std::vector<std::u32string> lines;
    std::vector<std::u32string_view> line;
    while (!chunks.empty()) {
        line.clear();
        std::size_t len = 0;
        // Every line after the first drops a white-space chunk that would start it.
        if (!lines.empty() && blank(chunks.back())) {
            chunks.pop_back();
        }
        // Fills the line greedily with whole chunks while they fit within `width`.
        while (!chunks.empty() && len + chunks.back().size() <= width) {
            len += chunks.back().size();
            line.push_back(chunks.back());
            chunks.pop_back();
        }
        // Only a chunk wider than a whole line is broken. A chunk that merely does not fit the
        // rest of this line waits for the next one.
        if (!chunks.empty() && chunks.back().size() > width) {
            std::u32string_view& chunk = chunks.back();
            if (break_long) {
                // The room left on this line. For example, width 5 on an empty line with the chunk
                // "1-234567" gives end = 5.
                std::size_t end = width - len;
                if (break_on_hyphens && chunk.size() > end) {
                    // After the last hyphen that fits, when something other than hyphens precedes it.
                    const std::size_t hyphen = end ? chunk.rfind(U'-', end - 1) : std::u32string_view::npos;
                    // With hyphen breaking, the cut moves to just after the last hyphen that fits:
                    // "1-234567" is cut as "1-", then "23456", then "7".
                    if (hyphen != std::u32string_view::npos && hyphen > 0 &&
                        chunk.substr(0, hyphen).find_first_not_of(U'-') != std::u32string_view::npos) {
                        end = hyphen + 1;
                    }
                }
                line.push_back(chunk.substr(0, end));
                chunk.remove_prefix(end);
            } else if (line.empty()) {
                line.push_back(chunk);
                chunks.pop_back();
            }
        }
        // A line never ends in white space.
        if (!line.empty() && blank(line.back())) {
            line.pop_back();
        }
        if (!line.empty()) {
            std::u32string joined;
            for (std::u32string_view part : line) {
                joined += part;
            }
            lines.push_back(std::move(joined));
        }
    }
    return lines;
}

// Jinja2's wordwrap: each line of the input wrapped by itself, all joined by `wrapstring`.
Result<Value> f_wordwrap(Vm&, const Value& v, const Args& a) {
    // Wraps each line of the input to `width` (79 by default) and joins every output line with
    // `wrapstring` (a newline by default).
    BIND(p, a, "wordwrap", 0, "width", "break_long_words", "wrapstring", "break_on_hyphens");
    if (!v.is_string()) {
        return v.is_undefined() ? Result<Value>(fail(ErrorKind::UndefinedError))
                                : invalid(fmt::format("wordwrap expects a string, got {}", v.type_name()));
    }
    auto width = int_arg(p[0], 79, "width");
    if (!width) {
        return std::unexpected(width.error());
    }
    if (*width <= 0) {
        return invalid(fmt::format("invalid width {} (must be > 0)", *width));
    }
    // Both break_long_words and break_on_hyphens default to true.
    const bool break_long = flag(p[1], true);
    const std::string wrap = p[2] && !p[2]->is_none() ? p[2]->to_string() : "\n";
    const bool break_on_hyphens = flag(p[3], true);
    std::string out;
    bool first_paragraph = true;
    // Lines are wrapped one at a time. An empty input line yields no output lines but still adds a
    // separator before the next one.
    for (std::string_view paragraph : text::split_lines(v.str())) {
        if (!first_paragraph) {
            out += wrap;
        }
        first_paragraph = false;
        bool first_line = true;
        for (const auto& line : wrap_line(text::code_points(paragraph), static_cast<std::size_t>(*width),
                                          break_long, break_on_hyphens)) {
            if (!first_line) {
                out += wrap;
            }
            first_line = false;
            for (char32_t cp : line) {
                text::append_utf8(out, cp);
            }
            // Checked per line: a long wrapstring between many short lines grows the text fast.
            if (out.size() > kMaxSize) {
                return fail(ErrorKind::LimitExceeded, "string too long");
            }
        }
        // Checked again after each input line, since an empty line adds a separator without
        // passing the per-line check.
        if (out.size() > kMaxSize) {
            return fail(ErrorKind::LimitExceeded, "string too long");
        }
    }
    return Value::from_string(out);
}

// Jinja2's urlize with its default policies: rel always holds "noopener", and no target.
Result<Value> f_urlize(Vm& vm, const Value& v, const Args& a) {
    // Converts links in text. The rel tokens given are split on white space and joined with
    // "noopener", plus "nofollow" when asked for, then sorted and deduplicated: rel "noopener
    // external" with nofollow gives "external nofollow noopener".
    BIND(p, a, "urlize", 0, "trim_url_limit", "nofollow", "target", "rel", "extra_schemes");
    UrlizeOptions o;
    if (p[0] && !p[0]->is_none()) {
        auto limit = int_arg(p[0], 0, "trim_url_limit");
        if (!limit) {
            return std::unexpected(limit.error());
        }
        o.trim_url_limit = *limit;
    }
    std::vector<std::string> rel{"noopener"};
    // A false rel (absent, none, empty) adds nothing; a true value that is not a string is
    // refused.
    if (p[3] && p[3]->truthy()) {
        if (!p[3]->is_string()) {
            return invalid("rel must be a string");
        }
        const std::string_view given = p[3]->str();
        // Each token is a run of code points that are not white space.
        for (std::size_t pos = 0; pos < given.size();) {
            const std::size_t start = pos;
            std::size_t next = pos;
            if (text::is_space(text::next_code_point(given, next))) {
                pos = next;
                continue;
            }
            while (pos < given.size()) {
                next = pos;
                if (text::is_space(text::next_code_point(given, next))) {
                    break;
                }
                pos = next;
            }
            rel.emplace_back(given.substr(start, pos - start));
        }
    }
    if (flag(p[1])) {
        rel.emplace_back("nofollow");
    }
    std::sort(rel.begin(), rel.end());
    rel.erase(std::unique(rel.begin(), rel.end()), rel.end());
    std::string joined;
    for (const auto& part : rel) {
        joined += joined.empty() ? "" : " ";
        joined += part;
    }
    html_escape(joined, o.rel);
    if (p[2] && p[2]->truthy()) {
        // A safe target is used as written; any other value is escaped.
        if (p[2]->is_safe()) {
            o.target = p[2]->str();
        } else {
            html_escape(p[2]->to_string(), o.target);
        }
    }
    if (p[4] && !p[4]->is_none() && !p[4]->is_undefined()) {
        auto schemes = iterate(*p[4]);
        if (!schemes) {
            return std::unexpected(schemes.error());
        }
        for (const auto& scheme : *schemes) {
            // Every extra scheme must be a string that is_url_scheme_prefix accepts, and the first
            // one that is not ends the filter with its repr in the message.
            if (!scheme.is_string() || !is_url_scheme_prefix(scheme.str())) {
                std::string shown;
                scheme.write_repr(shown);
                return invalid(fmt::format("{} is not a valid URI scheme prefix.", shown));
            }
            o.extra_schemes.emplace_back(scheme.str());
        }
    }
    std::string escaped;
    // urlize works on escaped text: safe input is assumed to be escaped already, and everything
    // else is escaped here.
    if (v.is_safe()) {
        escaped = v.str();
    } else {
        html_escape(v.to_string(), escaped);
    }
    // The result is marked safe only under HTML auto-escaping.
    return Value::from_string(urlize(escaped, o), vm.frame().auto_escape->kind == AutoEscape::Kind::Html);
}

// Renders a map as HTML attributes. For example, {"class": "a", "id": none} gives ' class="a"'.
Result<Value> f_xmlattr(Vm&, const Value& v, const Args& a) {
    BIND(p, a, "xmlattr", 0, "autospace");
    if (v.kind() != Value::Kind::Map) {
        return invalid("xmlattr expects a mapping");
    }
    std::string out;
    bool first = true;
    for (const auto& [k, x] : v.map_entries().entries()) {
        // Entries whose value is none or undefined are left out altogether.
        if (x.is_none() || x.is_undefined()) {
            continue;
        }
        const std::string key = k.to_string();
        // An empty key, or one holding a space, '/', '=', '>', tab, newline or form feed, is
        // refused rather than escaped.
        if (key.empty() || key.find_first_of(" /=>\t\n\f") != std::string::npos) {
            return invalid(fmt::format("Invalid character in attribute name: '{}'", key));
        }
        if (!first) {
            out.push_back(' ');
        }
        first = false;
        html_escape(key, out);
        out += "=\"";
        if (x.is_safe()) {
            out += x.str();
        } else {
            html_escape(x.to_string(), out);
        }
        out.push_back('"');
    }
    // autospace, true by default, puts a space before a non-empty result so that it can follow a
    // tag name directly.
    if (!out.empty() && flag(p[0], true)) {
        out.insert(out.begin(), ' ');
    }
    return Value::safe_string(out);
}

// Formats the display text with percent_format. Keywords become one map of values, positional
// arguments a tuple, and the two cannot be mixed. The result keeps the input's safe flag.
Result<Value> f_format(Vm&, const Value& v, const Args& a) {
    if (!a.keyword.empty()) {
        if (!a.positional.empty()) {
            return invalid("can't handle positional and keyword arguments at the same time");
        }
        ValueMap m;
        for (const auto& kw : a.keyword) {
            m.insert_or_assign(Value::from_string(kw.name), *kw.value);
        }
        return percent_format(str_of(v), Value::map(std::move(m)), v.is_safe());
    }
    return percent_format(str_of(v), Value::tuple(ValueList(a.positional.begin(), a.positional.end())),
                          v.is_safe());
}

// Sorts the items by `attribute` (with `default` for items that lack it) and collects runs of
// equal keys into (key, items) tuples.
Result<Value> f_groupby(Vm&, const Value& v, const Args& a) {
    BIND(p, a, "groupby", 1, "attribute", "default", "case_sensitive");
    auto items = Items::of(v);
    if (!items) {
        return std::unexpected(items.error());
    }
    // `default` replaces only an undefined attribute.
    auto key_of = [&](const Value& x) {
        Value k = attr_of(x, *p[0]);
        if (k.is_undefined() && p[1]) {
            k = *p[1];
        }
        return k;
    };
    ValueList keys;
    for (const auto& x : *items) {
        keys.push_back(fold_case(key_of(x), flag(p[2])));
    }
    std::vector<std::size_t> order(items->size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    // No equal_ties here, so keys that cannot be ordered (undefined ones, say) make groupby fail.
    if (auto r = sort_values(keys, order, false); !r) {
        return std::unexpected(r.error());
    }
    ValueList out;
    ValueList group;
    Value group_key;
    Value group_display;
    for (std::size_t n = 0; n < order.size(); ++n) {
        const auto i = order[n];
        // The sort is stable, so equal keys are adjacent and keep input order; a new group begins
        // wherever the key changes.
        if (n > 0 && !keys[i].equals(group_key)) {
            out.push_back(Value::tuple({group_display, Value::seq(std::move(group))}));
            group.clear();
        }
        if (group.empty()) {
            group_key = keys[i];
            // When case is ignored, the group shows the original key of its first item: "A", "a",
            // "b" give the groups "A" (two items) and "b".
            group_display = flag(p[2]) ? keys[i] : key_of((*items)[i]);
        }
        group.push_back((*items)[i]);
    }
    if (!group.empty()) {
        out.push_back(Value::tuple({group_display, Value::seq(std::move(group))}));
    }
    return Value::seq(std::move(out));
}

// minijinja additions

Result<Value> f_bool(Vm&, const Value& v, const Args&) {
    // Gives the value's truthiness as a Bool.
    return Value::from_bool(v.truthy());
}

// Calls the string method splitlines on the display text, passing on this filter's arguments; the
// `handled` flag is not read.
Result<Value> f_lines(Vm& vm, const Value& v, const Args& a) {
    bool handled = false;
    return call_builtin_method(vm, Value::from_string(str_of(v)), "splitlines", a, handled);
}

Result<Value> f_split(Vm& vm, const Value& v, const Args& a) {
    bool handled = false;
    return call_builtin_method(vm, Value::from_string(str_of(v)), "split", a, handled);
}

// Concatenates the input and the arguments. Maps merge into a copy of the input map, where later
// keys overwrite earlier ones; every other value is iterated into one list.
Result<Value> f_chain(Vm&, const Value& v, const Args& a) {
    if (!a.keyword.empty()) {
        return fail(ErrorKind::TooManyArguments, "chain() takes no keyword arguments");
    }
    // Maps chain into one map; anything else into one list.
    if (v.kind() == Value::Kind::Map) {
        ValueMap m = v.map_entries();
        for (const auto& x : a.positional) {
            if (x.kind() != Value::Kind::Map) {
                return invalid("chain of a map expects maps");
            }
            for (const auto& [k, y] : x.map_entries().entries()) {
                m.insert_or_assign(k, y);
            }
        }
        return Value::map(std::move(m));
    }
    auto first = iterate(v);
    if (!first) {
        return std::unexpected(first.error());
    }
    ValueList out = std::move(*first);
    for (const auto& x : a.positional) {
        auto more = iterate(x);
        if (!more) {
            return std::unexpected(more.error());
        }
        out.insert(out.end(), more->begin(), more->end());
        // The length limit is checked after each argument is appended.
        if (out.size() > kMaxItems) {
            return fail(ErrorKind::LimitExceeded, "sequence too long");
        }
    }
    return Value::seq(std::move(out));
}

// Pairs items by position, stopping at the shortest list: [1,2,3] zipped with [a,b] gives [(1,a),
// (2,b)].
Result<Value> f_zip(Vm&, const Value& v, const Args& a) {
    if (!a.keyword.empty()) {
        return fail(ErrorKind::TooManyArguments, "zip() takes no keyword arguments");
    }
    std::vector<ValueList> lists;
    auto first = iterate(v);
    if (!first) {
        return std::unexpected(first.error());
    }
    lists.push_back(std::move(*first));
    for (const auto& x : a.positional) {
        auto more = iterate(x);
        if (!more) {
            return std::unexpected(more.error());
        }
        lists.push_back(std::move(*more));
    }
    std::size_t n = lists[0].size();
    for (const auto& l : lists) {
        n = std::min(n, l.size());
    }
    ValueList out;
    for (std::size_t i = 0; i < n; ++i) {
        ValueList row;
        for (const auto& l : lists) {
            row.push_back(l[i]);
        }
        out.push_back(Value::tuple(std::move(row)));
    }
    return Value::seq(std::move(out));
}

// Built once, on first use. "count" shares length's function, and "d" and "e" are short names for
// default and escape.
const std::unordered_map<std::string_view, BuiltinFilter>& filter_table() {
    static const std::unordered_map<std::string_view, BuiltinFilter> table = {
        {"abs", f_abs},
        {"attr", f_attr},
        {"batch", f_batch},
        {"bool", f_bool},
        {"capitalize", f_capitalize},
        {"center", f_center},
        {"chain", f_chain},
        {"count", f_length},
        {"d", f_default},
        {"default", f_default},
        {"dictsort", f_dictsort},
        {"e", f_escape},
        {"escape", f_escape},
        {"filesizeformat", f_filesizeformat},
        {"first", f_first},
        {"float", f_float},
        {"forceescape", f_forceescape},
        {"format", f_format},
        {"groupby", f_groupby},
        {"indent", f_indent},
        {"int", f_int},
        {"items", f_items},
        {"join", f_join},
        {"last", f_last},
        {"length", f_length},
        {"lines", f_lines},
        {"list", f_list},
        {"lower", f_lower},
        {"map", f_map},
        {"max", f_max},
        {"min", f_min},
        {"pprint", f_pprint},
        {"reject", f_reject},
        {"rejectattr", f_rejectattr},
        {"replace", f_replace},
        {"reverse", f_reverse},
        {"round", f_round},
        {"safe", f_safe},
        {"select", f_select},
        {"selectattr", f_selectattr},
        {"slice", f_slice},
        {"sort", f_sort},
        {"split", f_split},
        {"string", f_string},
        {"striptags", f_striptags},
        {"sum", f_sum},
        {"title", f_title},
        {"tojson", f_tojson},
        {"trim", f_trim},
        {"truncate", f_truncate},
        {"unique", f_unique},
        {"upper", f_upper},
        {"urlencode", f_urlencode},
        {"urlize", f_urlize},
        {"wordcount", f_wordcount},
        {"wordwrap", f_wordwrap},
        {"xmlattr", f_xmlattr},
        {"zip", f_zip},
    };
    return table;
}

// ---------------------------------------------------------------- tests

// The one argument of a test, under the parameter name Jinja2 gives it.
Result<const Value*> one_arg(const Args& a, std::string_view test, std::string_view param = "other") {
    // Exactly one argument, required, may be given by position or under `param`.
    BIND(p, a, test, 1, param);
    return p[0];
}

// eq and ne compare with equals, which accepts undefined on either side. The ordering tests refuse
// undefined before comparing.
Result<bool> compare_test(const Value& v, const Args& a, std::string_view name, CmpOp op) {
    auto other = one_arg(a, name);
    if (!other) {
        return std::unexpected(other.error());
    }
    if (op == CmpOp::Eq) {
        return v.equals(**other);
    }
    if (op == CmpOp::Ne) {
        return !v.equals(**other);
    }
    if (v.is_undefined() || (*other)->is_undefined()) {
        return fail(ErrorKind::UndefinedError);
    }
    auto c = v.compare(**other);
    if (!c) {
        return std::unexpected(c.error());
    }
    switch (op) {
        case CmpOp::Lt:
            return *c < 0;
        case CmpOp::Le:
            return *c <= 0;
        case CmpOp::Gt:
            return *c > 0;
        default:
            return *c >= 0;
    }
}

// Python's `str(value).islower()` / `.isupper()`, as Jinja2 tests any value.
Result<bool> divisible(const Value& v, const Args& a) {
    // Takes the remainder with the template's own `%` and checks it against 0: 10 is divisible by
    // 5, and 10 by 3 leaves 1.
    auto other = one_arg(a, "divisibleby", "num");
    if (!other) {
        return std::unexpected(other.error());
    }
    auto r = binary_op(BinOp::Mod, v, **other);
    if (!r) {
        return std::unexpected(r.error());
    }
    return r->equals(Value::from_int(0));
}

// Integers, unsigned ones included, are tested through wide_int. Floats use `% 2`, so 3.0 is odd,
// 4.0 is even and 2.5 is neither. Undefined is an error.
Result<bool> parity(const Value& v, bool odd) {
    if (!v.is_integer()) {
        if (v.kind() == Value::Kind::Float) {
            auto r = binary_op(BinOp::Mod, v, Value::from_int(2));
            if (!r) {
                return std::unexpected(r.error());
            }
            return odd ? r->as_float() == 1.0 : r->as_float() == 0.0;
        }
        if (v.is_undefined()) {
            return fail(ErrorKind::UndefinedError);
        }
        return invalid(fmt::format("not all arguments converted during string formatting"));
    }
    const bool is_odd = (wide_int(v) % 2) != 0;
    return odd ? is_odd : !is_odd;
}

// Built once, on first use. The tests with an argument take it through one_arg; the others ignore
// their arguments.
const std::unordered_map<std::string_view, BuiltinTest>& test_table() {
    static const std::unordered_map<std::string_view, BuiltinTest> table = {
        {"defined", [](Vm&, const Value& v, const Args&) -> Result<bool> { return !v.is_undefined(); }},
        {"undefined", [](Vm&, const Value& v, const Args&) -> Result<bool> { return v.is_undefined(); }},
        {"none", [](Vm&, const Value& v, const Args&) -> Result<bool> { return v.is_none(); }},
        {"boolean",
         [](Vm&, const Value& v, const Args&) -> Result<bool> { return v.kind() == Value::Kind::Bool; }},
        {"false",
         [](Vm&, const Value& v, const Args&) -> Result<bool> {
             return v.kind() == Value::Kind::Bool && !v.as_bool();
         }},
        {"true",
         [](Vm&, const Value& v, const Args&) -> Result<bool> {
             return v.kind() == Value::Kind::Bool && v.as_bool();
         }},
        {"integer",
         [](Vm&, const Value& v, const Args&) -> Result<bool> {
             return v.kind() == Value::Kind::Int || v.kind() == Value::Kind::UInt;
         }},
        {"float",
         [](Vm&, const Value& v, const Args&) -> Result<bool> { return v.kind() == Value::Kind::Float; }},
        {"number", [](Vm&, const Value& v, const Args&) -> Result<bool> { return v.is_number(); }},
        {"string", [](Vm&, const Value& v, const Args&) -> Result<bool> { return v.is_string(); }},
        {"mapping",
         [](Vm&, const Value& v, const Args&) -> Result<bool> { return v.kind() == Value::Kind::Map; }},
        {"iterable",
         [](Vm&, const Value& v, const Args&) -> Result<bool> {
             // Undefined counts as both iterable and sequence, along with strings, lists and maps.
             return v.is_undefined() || v.is_string() || v.is_sequence() || v.kind() == Value::Kind::Map;
         }},
        {"sequence",
         [](Vm&, const Value& v, const Args&) -> Result<bool> {
             return v.is_undefined() || v.is_string() || v.is_sequence() || v.kind() == Value::Kind::Map;
         }},
        {"callable",
         [](Vm&, const Value& v, const Args&) -> Result<bool> {
             // Only objects whose type name is one of these five count as callable.
             if (v.kind() != Value::Kind::Object) {
                 return false;
             }
             const auto t = v.obj().type_name();
             return t == "Macro" || t == "function" || t == "BlockReference" || t == "Joiner" ||
                    t == "LoopContext";
         }},
        {"sameas",
         [](Vm&, const Value& v, const Args& a) -> Result<bool> {
             auto other = one_arg(a, "sameas");
             if (!other) {
                 return std::unexpected(other.error());
             }
             const Value& o = **other;
             // Values of different kinds are never the same. Within a kind, only none, undefined,
             // Bool and objects are compared; numbers and strings of the same kind are never the
             // same, even when equal.
             if (v.kind() != o.kind()) {
                 return false;
             }
             switch (v.kind()) {
                 case Value::Kind::None:
                 case Value::Kind::Undefined:
                     return true;
                 case Value::Kind::Bool:
                     return v.as_bool() == o.as_bool();
                 case Value::Kind::Object:
                     return v.equals(o);
                 default:
                     return false;
             }
         }},
        {"escaped", [](Vm&, const Value& v, const Args&) -> Result<bool> { return v.is_safe(); }},
        {"lower",
         [](Vm&, const Value& v, const Args&) -> Result<bool> {
             return text::is_all_cased(str_of(v), false);
         }},
        {"upper",
         [](Vm&, const Value& v, const Args&) -> Result<bool> {
             return text::is_all_cased(str_of(v), true);
         }},
        {"divisibleby", [](Vm&, const Value& v, const Args& a) { return divisible(v, a); }},
        {"even", [](Vm&, const Value& v, const Args&) { return parity(v, false); }},
        {"odd", [](Vm&, const Value& v, const Args&) { return parity(v, true); }},
        {"eq", [](Vm&, const Value& v, const Args& a) { return compare_test(v, a, "eq", CmpOp::Eq); }},
        {"equalto",
         [](Vm&, const Value& v, const Args& a) { return compare_test(v, a, "equalto", CmpOp::Eq); }},
        {"==", [](Vm&, const Value& v, const Args& a) { return compare_test(v, a, "==", CmpOp::Eq); }},
        {"ne", [](Vm&, const Value& v, const Args& a) { return compare_test(v, a, "ne", CmpOp::Ne); }},
        {"!=", [](Vm&, const Value& v, const Args& a) { return compare_test(v, a, "!=", CmpOp::Ne); }},
        {"lt", [](Vm&, const Value& v, const Args& a) { return compare_test(v, a, "lt", CmpOp::Lt); }},
        {"lessthan",
         [](Vm&, const Value& v, const Args& a) { return compare_test(v, a, "lessthan", CmpOp::Lt); }},
        {"<", [](Vm&, const Value& v, const Args& a) { return compare_test(v, a, "<", CmpOp::Lt); }},
        {"le", [](Vm&, const Value& v, const Args& a) { return compare_test(v, a, "le", CmpOp::Le); }},
        {"<=", [](Vm&, const Value& v, const Args& a) { return compare_test(v, a, "<=", CmpOp::Le); }},
        {"gt", [](Vm&, const Value& v, const Args& a) { return compare_test(v, a, "gt", CmpOp::Gt); }},
        {"greaterthan",
         [](Vm&, const Value& v, const Args& a) { return compare_test(v, a, "greaterthan", CmpOp::Gt); }},
        {">", [](Vm&, const Value& v, const Args& a) { return compare_test(v, a, ">", CmpOp::Gt); }},
        {"ge", [](Vm&, const Value& v, const Args& a) { return compare_test(v, a, "ge", CmpOp::Ge); }},
        {">=", [](Vm&, const Value& v, const Args& a) { return compare_test(v, a, ">=", CmpOp::Ge); }},
        {"in",
         [](Vm&, const Value& v, const Args& a) -> Result<bool> {
             auto other = one_arg(a, "in", "seq");
             if (!other) {
                 return std::unexpected(other.error());
             }
             return contains(**other, v);
         }},
        {"filter",
         [](Vm& vm, const Value& v, const Args&) -> Result<bool> {
             // True for a string naming a filter registered on the environment or built in.
             return v.is_string() && (vm.env().find_filter(v.str()) || find_builtin_filter(v.str()));
         }},
        {"test",
         [](Vm& vm, const Value& v, const Args&) -> Result<bool> {
             return v.is_string() && (vm.env().find_test(v.str()) || find_builtin_test(v.str()));
         }},
        {"startingwith",
         [](Vm&, const Value& v, const Args& a) -> Result<bool> {
             auto other = one_arg(a, "startingwith");
             if (!other) {
                 return std::unexpected(other.error());
             }
             // Both the value and the argument must be strings; anything else gives false, not an
             // error.
             return v.is_string() && (*other)->is_string() && v.str().starts_with((*other)->str());
         }},
        {"endingwith",
         [](Vm&, const Value& v, const Args& a) -> Result<bool> {
             auto other = one_arg(a, "endingwith");
             if (!other) {
                 return std::unexpected(other.error());
             }
             return v.is_string() && (*other)->is_string() && v.str().ends_with((*other)->str());
         }},
    };
    return table;
}

// ---------------------------------------------------------------- globals

class Function final : public Object {
  public:
    using Fn = Result<Value> (*)(State&, const Args&);
    // `name_` is only viewed, so the name must outlive the function; the globals below pass
    // literals.
    Function(std::string_view name, Fn fn) : name_(name), fn_(fn) {}
    std::string_view type_name() const override { return "function"; }
    Result<Value> call(State& state, const Args& args) const override { return fn_(state, args); }
    void write_repr(std::string& out) const override { out += fmt::format("<function {}>", name_); }

  private:
    std::string_view name_;
    Fn fn_;
};

class Namespace final : public Object {
  public:
    std::string_view type_name() const override { return "Namespace"; }
    // Attributes are searched in insertion order. A missing one gives undefined.
    Value get_attr(std::string_view n) const override {
        for (const auto& [k, v] : attrs_) {
            if (text::equal(k, n)) {
                return v;
            }
        }
        return Value();
    }
    // Exposes the attribute list itself, not a copy, so whatever writes through it changes this
    // namespace.
    const std::vector<std::pair<std::string, Value>>* attributes() const override { return &attrs_; }
    void write_repr(std::string& out) const override {
        // Namespaces may hold themselves, or chains of namespaces of any length: one being
        // printed prints as Python prints a dict that holds itself, and chains end in an error.
        if (writing_) {
            out += "<Namespace {...}>";
            return;
        }
        // Counts the namespaces being written on this thread, however they nest. At
        // kMaxValueDepth, ValueTooDeep is thrown.
        thread_local std::size_t nesting = 0;
        if (nesting >= kMaxValueDepth) {
            throw ValueTooDeep();
        }
        // Resets the flag and the count when writing ends, even when a nested write throws.
        struct Writing {
            const Namespace& ns;
            explicit Writing(const Namespace& n) : ns(n) {
                ns.writing_ = true;
                ++nesting;
            }
            ~Writing() {
                ns.writing_ = false;
                --nesting;
            }
        } writing(*this);
        out += "<Namespace {";
        for (std::size_t i = 0; i < attrs_.size(); ++i) {
            if (i) {
                out += ", ";
            }
            text::write_string_repr(out, attrs_[i].first);
            out += ": ";
            attrs_[i].second.write_repr(out);
        }
        out += "}>";
    }
    // Empties the attributes.
    void clear() const override { attrs_.clear(); }
    mutable std::vector<std::pair<std::string, Value>> attrs_;

  private:
    mutable bool writing_ = false;
};

// Returns its items in turn, starting over after the last. For example, cycler('a', 'b') gives a,
// b, a on next(), and after the first next() `current` is b.
class Cycler final : public Object {
  public:
    explicit Cycler(ValueList items) : items_(std::move(items)) {}
    std::string_view type_name() const override { return "Cycler"; }
    Value get_attr(std::string_view n) const override {
        if (n == "current") {
            // `current` is the item the next call will return, or undefined when there are no
            // items.
            return items_.empty() ? Value() : items_[pos_];
        }
        return Value();
    }
    Result<Value> call_method(State&, std::string_view n, const Args&) const override {
        if (n == "next" || n == "__next__") {
            if (items_.empty()) {
                return Value();
            }
            Value v = items_[pos_];
            // The position wraps to 0 after the last item.
            pos_ = (pos_ + 1) % items_.size();
            return v;
        }
        if (n == "reset") {
            pos_ = 0;
            return Value::none();
        }
        return fail(ErrorKind::UnknownMethod, fmt::format("cycler has no method named {}", n));
    }
    void clear() const override { items_.clear(); }

  private:
    mutable ValueList items_;
    mutable std::size_t pos_ = 0;
};

// Returns "" on its first call and the separator on every call after that, so that the separator
// appears only between items.
class Joiner final : public Object {
  public:
    explicit Joiner(Value sep) : sep_(std::move(sep)) {}
    std::string_view type_name() const override { return "Joiner"; }
    // `used_` is mutable because calls go through a const object and must still record the first
    // call.
    Result<Value> call(State&, const Args&) const override {
        if (!used_) {
            used_ = true;
            return Value::from_string("");
        }
        return sep_;
    }

  private:
    Value sep_;
    mutable bool used_ = false;
};

// Python's range with 1 to 3 integer arguments, built as a list.
Result<Value> g_range(State& state, const Args& a) {
    if (!a.keyword.empty()) {
        return fail(ErrorKind::TooManyArguments, "range() takes no keyword arguments");
    }
    if (a.positional.empty() || a.positional.size() > 3) {
        return fail(a.positional.empty() ? ErrorKind::MissingArgument : ErrorKind::TooManyArguments,
                    "range expected 1 to 3 arguments");
    }
    std::int64_t v[3] = {0, 0, 1};
    for (std::size_t i = 0; i < a.positional.size(); ++i) {
        const Value& x = a.positional[i];
        // Items above the signed range could not be held as they are made.
        if (x.kind() == Value::Kind::UInt) {
            return fail(ErrorKind::LimitExceeded, "range() arguments must fit a signed 64-bit integer");
        }
        if (x.kind() != Value::Kind::Int && x.kind() != Value::Kind::Bool) {
            return invalid(fmt::format("'{}' object cannot be interpreted as an integer", x.type_name()));
        }
    }
    // One argument is the stop, with start 0 and step 1.
    if (a.positional.size() == 1) {
        v[1] = a.positional[0].as_int();
    } else {
        v[0] = a.positional[0].as_int();
        v[1] = a.positional[1].as_int();
        if (a.positional.size() == 3) {
            v[2] = a.positional[2].as_int();
        }
    }
    if (v[2] == 0) {
        return invalid("range() arg 3 must not be zero");
    }
    // Unsigned arithmetic: the distance between two int64 values always fits in uint64.
    std::uint64_t count = 0;
    // count = (span - 1) / |step| + 1 when the range runs in the step's direction, and 0
    // otherwise. range(0, 10, 3) has span 10, giving 9/3 + 1 = 4 items (0, 3, 6, 9); range(10, 0,
    // -3) gives 10, 7, 4, 1.
    if (v[2] > 0 && v[1] > v[0]) {
        const std::uint64_t span = static_cast<std::uint64_t>(v[1]) - static_cast<std::uint64_t>(v[0]);
        count = (span - 1) / static_cast<std::uint64_t>(v[2]) + 1;
    } else if (v[2] < 0 && v[0] > v[1]) {
        const std::uint64_t span = static_cast<std::uint64_t>(v[0]) - static_cast<std::uint64_t>(v[1]);
        count = (span - 1) / (0 - static_cast<std::uint64_t>(v[2])) + 1;
    }
    // The limit and the vm charge are checked before the list is allocated.
    if (count > static_cast<std::uint64_t>(kMaxRange)) {
        return fail(ErrorKind::LimitExceeded,
                    fmt::format("range has too many elements (limit {})", kMaxRange));
    }
    if (auto c = state.vm().charge(count / 64); !c) {
        return std::unexpected(c.error());
    }
    ValueList out;
    out.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
        // Computed with wrapping unsigned arithmetic and converted back. Every item lies between
        // start and stop, so the result fits int64.
        out.push_back(Value::from_int(static_cast<std::int64_t>(static_cast<std::uint64_t>(v[0]) +
                                                                i * static_cast<std::uint64_t>(v[2]))));
    }
    return Value::seq(std::move(out));
}

// Merges the positional maps and then the keywords; a later key overwrites an earlier one.
Result<Value> g_dict(State&, const Args& a) {
    ValueMap m;
    for (const auto& x : a.positional) {
        if (x.kind() != Value::Kind::Map) {
            return invalid("dict() positional argument must be a mapping");
        }
        for (const auto& [k, v] : x.map_entries().entries()) {
            m.insert_or_assign(k, v);
        }
    }
    for (const auto& kw : a.keyword) {
        m.insert_or_assign(Value::from_string(kw.name), *kw.value);
    }
    return Value::map(std::move(m));
}

// Map keys become attribute names through their display text. A keyword overrides an attribute of
// the same name and is appended otherwise.
Result<Value> g_namespace(State& state, const Args& a) {
    auto ns = std::make_shared<Namespace>();
    for (const auto& x : a.positional) {
        if (x.kind() != Value::Kind::Map) {
            return invalid("namespace() positional argument must be a mapping");
        }
        for (const auto& [k, v] : x.map_entries().entries()) {
            ns->attrs_.emplace_back(k.to_string(), v);
        }
    }
    for (const auto& kw : a.keyword) {
        bool found = false;
        for (auto& [k, v] : ns->attrs_) {
            // Every earlier entry with this name is updated, including duplicates that came from
            // several positional maps.
            if (k == kw.name) {
                v = *kw.value;
                found = true;
            }
        }
        if (!found) {
            ns->attrs_.emplace_back(std::string(kw.name), *kw.value);
        }
    }
    // The new object is handed to the vm's track before it is returned; cycler and joiner do the
    // same.
    state.vm().track(ns);
    return Value::object(std::move(ns));
}

Result<Value> g_cycler(State& state, const Args& a) {
    auto c = std::make_shared<Cycler>(ValueList(a.positional.begin(), a.positional.end()));
    state.vm().track(c);
    return Value::object(std::move(c));
}

Result<Value> g_joiner(State& state, const Args& a) {
    auto p = bind_args(a, {"sep"}, "joiner");
    if (!p) {
        return std::unexpected(p.error());
    }
    // The separator defaults to ", ".
    auto j = std::make_shared<Joiner>((*p)[0] ? *(*p)[0] : Value::from_string(", "));
    state.vm().track(j);
    return Value::object(std::move(j));
}

}  // namespace

// Exposes the tojson filter's function to code outside this file.
BuiltinFilter tojson_filter() {
    return f_tojson;
}

// Writes JSON with the same settings as the tojson filter.
Result<void> write_tojson(std::string& out, const Value& v) {
    return write_json(out, v, tojson_style());
}

// Returns true for default and d on any value, and for length and count on values that are not
// strings.
bool filter_reads_only_the_top(std::string_view name, const Value& v) {
    // The length of a string counts its characters, which walks it; of a list or map it is stored.
    return name == "default" || name == "d" || ((name == "length" || name == "count") && !v.is_string());
}

// Returns true for the tests that check a value's kind or a flag; comparison, case, membership and
// prefix tests are not in the set.
bool test_reads_only_the_top(std::string_view name) {
    static const std::unordered_set<std::string_view> kinds_and_flags = {
        "defined", "undefined", "none",   "boolean", "false",       "true",     "integer",
        "float",   "number",    "string", "mapping", "iterable",    "sequence", "callable",
        "sameas",  "escaped",   "odd",    "even",    "divisibleby", "filter",   "test"};
    return kinds_and_flags.contains(name);
}

// Gives null for a name that is not built in.
BuiltinFilter find_builtin_filter(std::string_view name) {
    const auto& t = filter_table();
    auto it = t.find(name);
    return it == t.end() ? nullptr : it->second;
}

BuiltinTest find_builtin_test(std::string_view name) {
    const auto& t = test_table();
    auto it = t.find(name);
    return it == t.end() ? nullptr : it->second;
}

// Built once, on first use. The pointer returned points into this static vector, so it stays valid
// for the rest of the program.
const Value* find_builtin_global(std::string_view name) {
    static const std::vector<std::pair<std::string_view, Value>> globals = {
        {"range", Value::object(std::make_shared<Function>("range", g_range))},
        {"dict", Value::object(std::make_shared<Function>("dict", g_dict))},
        {"namespace", Value::object(std::make_shared<Function>("namespace", g_namespace))},
        {"cycler", Value::object(std::make_shared<Function>("cycler", g_cycler))},
        {"joiner", Value::object(std::make_shared<Function>("joiner", g_joiner))},
    };
    // A linear search, since there are only five globals.
    for (const auto& [n, v] : globals) {
        if (n == name) {
            return &v;
        }
    }
    return nullptr;
}

}  // namespace zelk::jinja::detail
