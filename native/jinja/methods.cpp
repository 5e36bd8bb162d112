// The Python methods template authors call on strings, maps and lists, and Python's string
// formatting (`%` and `str.format`). Map `get` is left to the embedder's unknown-method hook.
#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

#include "jinja/text.hpp"
#include "jinja/vm.hpp"

namespace zelk::jinja::detail {
namespace {

// Every argument-type complaint in this file goes through here, so all of them carry the
// InvalidOperation kind.
std::unexpected<Error> invalid(std::string msg) {
    return fail(ErrorKind::InvalidOperation, std::move(msg));
}

// A null pointer is an argument that was never passed, and it fails the same way as a non-string.
// `what` names the argument in the message. On success the text is copied out of the value.
Result<std::string> str_arg(const Value* v, std::string_view what) {
    if (!v || !v->is_string()) {
        return invalid(fmt::format("{} must be a string", what));
    }
    return std::string(v->str());
}

// An absent argument or None yields `def`. Bool counts as an integer through as_int, as Python's
// True and False do. Any other kind is an error.
Result<std::int64_t> opt_int(const Value* v, std::int64_t def) {
    if (!v || v->is_none()) {
        return def;
    }
    if (v->kind() == Value::Kind::Int || v->kind() == Value::Kind::Bool) {
        return v->as_int();
    }
    return invalid("an integer is required");
}

// Byte offsets of code points, for Python's character-indexed start/end arguments.
std::size_t byte_offset(std::string_view s, std::int64_t cp_index) {
    // A negative index counts back from the end and is clamped at zero. For example, in a
    // five-code-point string where the second character takes two bytes, -2 becomes 3, and walking
    // three code points lands on byte 4. An index past the end stops at s.size().
    const auto n = static_cast<std::int64_t>(text::length(s));
    if (cp_index < 0) {
        cp_index = std::max<std::int64_t>(0, cp_index + n);
    }
    std::size_t pos = 0;
    for (std::int64_t i = 0; i < cp_index && pos < s.size(); ++i) {
        text::next_code_point(s, pos);
    }
    return pos;
}

// The part of `s` that Python's optional character-indexed `start` and `end` arguments select.
Result<std::string_view> start_end_slice(std::string_view s, const Value* start_arg, const Value* end_arg) {
    // `start` defaults to 0 and `end` to the code-point length, so both omitted selects the whole
    // string. If either is invalid, the first error found is returned.
    auto start = opt_int(start_arg, 0);
    auto end = opt_int(end_arg, static_cast<std::int64_t>(text::length(s)));
    if (!start || !end) {
        return std::unexpected(!start ? start.error() : end.error());
    }
    const std::size_t b = byte_offset(s, *start);
    // Clamping `end` to at least `start` makes a reversed range select an empty view instead of
    // underflowing the substr length. For example, start 4 and end 2 give "".
    const std::size_t e = std::max(b, byte_offset(s, *end));
    return std::string_view(s).substr(b, e - b);
}

// Converts a byte offset back to a code-point index by counting the code points before it.
std::int64_t cp_index(std::string_view s, std::size_t byte) {
    return static_cast<std::int64_t>(text::length(s.substr(0, byte)));
}

// Wraps the views as a Seq of string values.
Value str_list(const std::vector<std::string_view>& parts) {
    ValueList out;
    out.reserve(parts.size());
    for (std::string_view part : parts) {
        out.push_back(Value::from_string(part));
    }
    return Value::seq(std::move(out));
}

// Backs both split and rsplit. A maxsplit of -1, the default, means no limit.
Result<Value> split(std::string_view s, const Args& a, bool from_right) {
    auto p = bind_args(a, {"sep", "maxsplit"}, "split");
    if (!p) {
        return std::unexpected(p.error());
    }
    auto maxsplit = opt_int((*p)[1], -1);
    if (!maxsplit) {
        return std::unexpected(maxsplit.error());
    }
    std::vector<std::string_view> parts;
    const Value* sep = (*p)[0];
    if (!sep || sep->is_none()) {
        // Runs of white space separate; leading and trailing white space is ignored.
        std::vector<std::pair<std::size_t, std::size_t>> words;
        // Each word is recorded as a [begin, end) byte range. `start` is npos while the scan is
        // outside a word.
        std::size_t pos = 0;
        std::size_t start = std::string::npos;
        while (pos < s.size()) {
            const std::size_t at = pos;
            const bool sp = text::is_space(text::next_code_point(s, pos));
            if (sp && start != std::string::npos) {
                words.emplace_back(start, at);
                start = std::string::npos;
            } else if (!sp && start == std::string::npos) {
                start = at;
            }
        }
        // A word that runs to the end of the string has no white space to close it, so it is
        // recorded here.
        if (start != std::string::npos) {
            words.emplace_back(start, s.size());
        }
        // Past `maxsplit` words the rest is one part, with the white space on its far side.
        if (*maxsplit < 0 || static_cast<std::size_t>(*maxsplit) >= words.size()) {
            for (auto [b, e] : words) {
                parts.push_back(s.substr(b, e - b));
            }
        } else if (!from_right) {
            // For a left split, the last part runs from word m to the end of the string. For
            // example, "a b  c " with maxsplit 1 gives ["a", "b  c "], and maxsplit 0 just drops
            // the leading white space.
            const auto m = static_cast<std::size_t>(*maxsplit);
            for (std::size_t i = 0; i < m; ++i) {
                parts.push_back(s.substr(words[i].first, words[i].second - words[i].first));
            }
            parts.push_back(s.substr(words[m].first));
        } else {
            // Here m < words.size(), so keep is at least 1. The first part runs from the start of
            // the string, leading white space included, through the end of word keep-1. For
            // example, " a b" with maxsplit 1 gives [" a", "b"].
            const auto m = static_cast<std::size_t>(*maxsplit);
            const std::size_t keep = words.size() - m;
            parts.push_back(s.substr(0, words[keep - 1].second));
            for (std::size_t i = keep; i < words.size(); ++i) {
                parts.push_back(s.substr(words[i].first, words[i].second - words[i].first));
            }
        }
        return str_list(parts);
    }
    auto sv = str_arg(sep, "separator");
    if (!sv) {
        return std::unexpected(sv.error());
    }
    // An empty separator would make find return the same position forever, because pos would
    // advance by zero.
    if (sv->empty()) {
        return invalid("empty separator");
    }
    if (!from_right) {
        // Each hit cuts off the piece before it. Once `done` reaches maxsplit, the remainder
        // becomes the last part. For example, "a,b,c" split on "," with maxsplit 1 gives ["a",
        // "b,c"].
        std::size_t pos = 0;
        std::int64_t done = 0;
        while (true) {
            const std::size_t hit = s.find(*sv, pos);
            if (hit == std::string::npos || (*maxsplit >= 0 && done >= *maxsplit)) {
                parts.push_back(s.substr(pos));
                break;
            }
            parts.push_back(s.substr(pos, hit - pos));
            pos = hit + sv->size();
            ++done;
        }
    } else {
        std::size_t end = s.size();
        std::int64_t done = 0;
        std::vector<std::string_view> rev;
        while (true) {
            // rfind from end - size finds the last match lying wholly before `end`. The size check
            // keeps that subtraction from wrapping when the unsearched prefix is shorter than the
            // separator.
            const std::size_t hit = end >= sv->size() ? s.rfind(*sv, end - sv->size()) : std::string::npos;
            if (hit == std::string::npos || (*maxsplit >= 0 && done >= *maxsplit)) {
                rev.push_back(s.substr(0, end));
                break;
            }
            rev.push_back(s.substr(hit + sv->size(), end - hit - sv->size()));
            end = hit;
            ++done;
        }
        // Pieces are collected right to left, so they are reversed into reading order.
        parts.assign(rev.rbegin(), rev.rend());
    }
    return str_list(parts);
}

Result<Value> splitlines(std::string_view s, const Args& a) {
    auto p = bind_args(a, {"keepends"}, "splitlines");
    if (!p) {
        return std::unexpected(p.error());
    }
    // Line splitting itself, including which line breaks count, is done by text::split_lines. This
    // function only maps keepends to its truthiness.
    const bool keep = (*p)[0] && (*p)[0]->truthy();
    std::vector<std::string_view> parts;
    for (std::string_view line : text::split_lines(s, keep)) {
        parts.emplace_back(line);
    }
    return str_list(parts);
}

// A tuple contributes each of its elements, and each must be a string. Any other value must itself
// be a string. An empty tuple gives an empty list.
Result<std::vector<std::string>> affixes(const Value* v, std::string_view what) {
    std::vector<std::string> out;
    if (v && v->kind() == Value::Kind::Tuple) {
        for (const auto& x : v->items()) {
            auto s = str_arg(&x, what);
            if (!s) {
                return std::unexpected(s.error());
            }
            out.push_back(*s);
        }
        return out;
    }
    auto s = str_arg(v, what);
    if (!s) {
        return std::unexpected(s.error());
    }
    out.push_back(*s);
    return out;
}

Result<Value> starts_ends(std::string_view s, const Args& a, bool starts) {
    auto p = bind_args(a, {"prefix", "start", "end"}, starts ? "startswith" : "endswith", 1);
    if (!p) {
        return std::unexpected(p.error());
    }
    auto list = affixes((*p)[0], "prefix");
    if (!list) {
        return std::unexpected(list.error());
    }
    auto slice = start_end_slice(s, (*p)[1], (*p)[2]);
    if (!slice) {
        return std::unexpected(slice.error());
    }
    // The prefixes or suffixes are tested against the selected slice only. The first match answers
    // true. An empty affix list answers false.
    const std::string_view sub = *slice;
    for (const auto& x : *list) {
        if (starts ? sub.starts_with(x) : sub.ends_with(x)) {
            return Value::from_bool(true);
        }
    }
    return Value::from_bool(false);
}

Result<Value> find_count(std::string_view s, const Args& a, std::string_view which) {
    auto p = bind_args(a, {"sub", "start", "end"}, which, 1);
    if (!p) {
        return std::unexpected(p.error());
    }
    auto sub = str_arg((*p)[0], "substring");
    if (!sub) {
        return std::unexpected(sub.error());
    }
    auto slice = start_end_slice(s, (*p)[1], (*p)[2]);
    if (!slice) {
        return std::unexpected(slice.error());
    }
    const std::string_view hay = *slice;
    // With an empty substring, count follows Python and reports one more than the slice's
    // code-point length. For example, "ab" gives 3.
    if (which == "count") {
        if (sub->empty()) {
            return Value::from_int(static_cast<std::int64_t>(text::length(hay)) + 1);
        }
        std::int64_t n = 0;
        // The scan resumes after each whole match, so matches never overlap. For example,
        // "aaaa".count("aa") is 2.
        for (std::size_t pos = 0; (pos = hay.find(*sub, pos)) != std::string_view::npos; pos += sub->size()) {
            ++n;
        }
        return Value::from_int(n);
    }
    // `hit` is a byte offset inside the slice. The slice's own offset within `s` is added before
    // converting, so the result is a code-point index into the whole string, as in Python. For
    // example, "héllo".find("l") gives 2.
    const std::size_t hit = which == "find" ? hay.find(*sub) : hay.rfind(*sub);
    if (hit == std::string_view::npos) {
        return Value::from_int(-1);
    }
    return Value::from_int(cp_index(s, static_cast<std::size_t>(hay.data() - s.data()) + hit));
}

Result<Value> replace(std::string_view s, const Args& a) {
    auto p = bind_args(a, {"old", "new", "count"}, "replace", 2);
    if (!p) {
        return std::unexpected(p.error());
    }
    auto old_s = str_arg((*p)[0], "old");
    auto new_s = str_arg((*p)[1], "new");
    auto count = opt_int((*p)[2], -1);
    // Any bad argument yields this one combined message rather than the individual error.
    if (!old_s || !new_s || !count) {
        return invalid("replace() expects two strings and an optional count");
    }
    std::string out;
    std::size_t pos = 0;
    std::int64_t done = 0;
    // An empty `old` inserts `new` before every code point and once after the last. For example,
    // "ab" with new "-" becomes "-a-b-", and with count 2 it becomes "-a-b", because the rest is
    // appended once the count is used up.
    if (old_s->empty()) {
        while (true) {
            if (*count >= 0 && done >= *count) {
                out.append(s, pos);
                break;
            }
            out += *new_s;
            ++done;
            if (pos >= s.size()) {
                break;
            }
            const std::size_t at = pos;
            text::next_code_point(s, pos);
            out.append(s, at, pos - at);
            // The size cap is checked after each growth step, so a huge result fails with
            // LimitExceeded instead of being built in full.
            if (out.size() > kMaxSize) {
                return fail(ErrorKind::LimitExceeded, "string too long");
            }
        }
        return Value::from_string(out);
    }
    // With a non-empty `old`, the text between matches is copied unchanged and each match is
    // replaced, until either the matches or the count run out.
    while (true) {
        const std::size_t hit = s.find(*old_s, pos);
        if (hit == std::string::npos || (*count >= 0 && done >= *count)) {
            out.append(s, pos);
            break;
        }
        out.append(s, pos, hit - pos);
        out += *new_s;
        pos = hit + old_s->size();
        ++done;
        if (out.size() > kMaxSize) {
            return fail(ErrorKind::LimitExceeded, "string too long");
        }
    }
    return Value::from_string(out);
}

// An empty string is false, as Python's isalpha and similar methods are on "". Otherwise the first
// code point failing `pred` decides the answer.
template <class Pred>
Value all_chars(std::string_view s, Pred pred) {
    if (s.empty()) {
        return Value::from_bool(false);
    }
    for (std::size_t pos = 0; pos < s.size();) {
        if (!pred(text::next_code_point(s, pos))) {
            return Value::from_bool(false);
        }
    }
    return Value::from_bool(true);
}

// An upper- or titlecase code point must follow an uncased one, and a lowercase code point must
// follow a cased one. Uncased characters reset the state. At least one cased character is
// required, so "Hello World" is true while "HEllo" and "" are false.
Value is_title(std::string_view s) {
    bool cased = false;
    bool prev_cased = false;
    for (std::size_t pos = 0; pos < s.size();) {
        const char32_t cp = text::next_code_point(s, pos);
        if (text::is_upper_cp(cp) || text::is_titlecase_cp(cp)) {
            if (prev_cased) {
                return Value::from_bool(false);
            }
            prev_cased = true;
            cased = true;
        } else if (text::is_lower_cp(cp)) {
            if (!prev_cased) {
                return Value::from_bool(false);
            }
            prev_cased = true;
            cased = true;
        } else {
            prev_cased = false;
        }
    }
    return Value::from_bool(cased);
}

// `handled` starts true and is set back to false only when no name matches, so the caller can tell
// that an unknown method is not handled here. Only the case-changing methods routed through
// `simple` pass the receiver's safe flag on. The other methods build their results without it.
Result<Value> string_method(Vm& vm, const Value& recv, std::string_view name, const Args& a, bool& handled) {
    const std::string_view s = recv.str();
    handled = true;
    auto no_args = [&]() -> Result<void> {
        if (!a.positional.empty() || !a.keyword.empty()) {
            return fail(ErrorKind::TooManyArguments, fmt::format("str.{}() takes no arguments", name));
        }
        return {};
    };
    auto simple = [&](std::string out) -> Result<Value> {
        if (auto r = no_args(); !r) {
            return std::unexpected(r.error());
        }
        return Value::from_string(out, recv.is_safe());
    };
    if (name == "upper") {
        return simple(text::upper(s));
    }
    if (name == "lower") {
        return simple(text::lower(s));
    }
    if (name == "title") {
        return simple(text::title(s));
    }
    if (name == "capitalize") {
        return simple(text::capitalize(s));
    }
    if (name == "strip" || name == "lstrip" || name == "rstrip") {
        auto p = bind_args(a, {"chars"}, name);
        if (!p) {
            return std::unexpected(p.error());
        }
        const bool left = name != "rstrip";
        const bool right = name != "lstrip";
        // A None `chars` behaves like an omitted one and strips white space.
        if ((*p)[0] && !(*p)[0]->is_none()) {
            auto chars = str_arg((*p)[0], "chars");
            if (!chars) {
                return std::unexpected(chars.error());
            }
            return Value::from_string(text::strip_chars(s, *chars, left, right));
        }
        return Value::from_string(text::strip(s, left, right));
    }
    if (name == "split" || name == "rsplit") {
        return split(s, a, name == "rsplit");
    }
    if (name == "splitlines") {
        return splitlines(s, a);
    }
    if (name == "replace") {
        return replace(s, a);
    }
    if (name == "startswith" || name == "endswith") {
        return starts_ends(s, a, name == "startswith");
    }
    if (name == "find" || name == "rfind" || name == "count") {
        return find_count(s, a, name);
    }
    if (name == "join") {
        // Each item must be a string. An error names the item's index and type. The receiver is
        // placed between items, never before the first, and the length cap is checked after each
        // append.
        if (a.positional.size() != 1 || !a.keyword.empty()) {
            return invalid("str.join() takes exactly one argument");
        }
        auto items = iterate(a.positional[0]);
        if (!items) {
            return std::unexpected(items.error());
        }
        std::string out;
        for (std::size_t i = 0; i < items->size(); ++i) {
            const Value& x = (*items)[i];
            if (!x.is_string()) {
                return invalid(
                    fmt::format("sequence item {}: expected str instance, {} found", i, x.type_name()));
            }
            if (i) {
                out += s;
            }
            out += x.str();
            if (out.size() > kMaxSize) {
                return fail(ErrorKind::LimitExceeded, "string too long");
            }
        }
        return Value::from_string(out);
    }
    if (name == "format") {
        return str_format(vm, s, a);
    }
    // Every "is" method takes no arguments. That check runs first, so a name starting with "is"
    // that matches none below fails on arguments before it falls through to unhandled.
    if (name.starts_with("is")) {
        if (auto r = no_args(); !r) {
            return std::unexpected(r.error());
        }
        if (name == "isalnum") {
            return all_chars(s, [](char32_t c) { return text::is_alpha_cp(c) || text::is_numeric_cp(c); });
        }
        if (name == "isalpha") {
            return all_chars(s, text::is_alpha_cp);
        }
        if (name == "isascii") {
            // This tests raw bytes rather than code points, and an empty string is true.
            for (char c : s) {
                if (static_cast<unsigned char>(c) >= 0x80) {
                    return Value::from_bool(false);
                }
            }
            return Value::from_bool(true);
        }
        if (name == "isdecimal") {
            return all_chars(s, text::is_decimal_cp);
        }
        if (name == "isdigit") {
            return all_chars(s, text::is_digit_cp);
        }
        if (name == "isnumeric") {
            return all_chars(s, text::is_numeric_cp);
        }
        if (name == "isspace") {
            return all_chars(s, text::is_space);
        }
        if (name == "isprintable") {
            // Unlike all_chars, an empty string passes here.
            for (std::size_t pos = 0; pos < s.size();) {
                if (!text::is_printable(text::next_code_point(s, pos))) {
                    return Value::from_bool(false);
                }
            }
            return Value::from_bool(true);
        }
        if (name == "isidentifier") {
            // Only the first byte is checked against ASCII digits. The rest may be underscores,
            // letters or digits.
            if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) {
                return Value::from_bool(false);
            }
            return all_chars(
                s, [](char32_t c) { return c == '_' || text::is_alpha_cp(c) || text::is_digit_cp(c); });
        }
        if (name == "islower" || name == "isupper") {
            // The cased test itself is done by text::is_all_cased. The flag selects uppercase for
            // isupper and lowercase for islower.
            return Value::from_bool(text::is_all_cased(s, name == "isupper"));
        }
        if (name == "istitle") {
            return is_title(s);
        }
    }
    handled = false;
    return Value();
}

}  // namespace

// Dispatches on the receiver's kind. When `handled` comes back false, the returned empty Value
// carries no meaning and the caller must resolve the method elsewhere.
Result<Value> call_builtin_method(Vm& vm, const Value& recv, std::string_view name, const Args& a,
                                  bool& handled) {
    handled = false;
    switch (recv.kind()) {
        case Value::Kind::String:
            return string_method(vm, recv, name, a, handled);
        case Value::Kind::Map: {
            const ValueMap& m = recv.map_entries();
            // Map methods other than these three, including `get`, are left unhandled.
            const bool known = name == "keys" || name == "values" || name == "items";
            if (!known) {
                return Value();
            }
            handled = true;
            if (!a.positional.empty() || !a.keyword.empty()) {
                return fail(ErrorKind::TooManyArguments, fmt::format("dict.{}() takes no arguments", name));
            }
            ValueList out;
            out.reserve(m.size());
            // Results follow the map's entry order. With items, each pair becomes a two-element
            // tuple.
            for (const auto& [k, v] : m.entries()) {
                if (name == "keys") {
                    out.push_back(k);
                } else if (name == "values") {
                    out.push_back(v);
                } else {
                    out.push_back(Value::tuple({k, v}));
                }
            }
            return Value::seq(std::move(out));
        }
        case Value::Kind::Seq:
        case Value::Kind::Tuple: {
            if (name != "count") {
                return Value();
            }
            handled = true;
            if (a.positional.size() != 1 || !a.keyword.empty()) {
                return invalid("count() takes exactly one argument");
            }
            std::int64_t n = 0;
            // Elements are compared with equals against the single argument, so the result is the
            // number of equal elements.
            for (const auto& x : recv.items()) {
                n += x.equals(a.positional[0]) ? 1 : 0;
            }
            return Value::from_int(n);
        }
        // No other receiver kind has builtin methods.
        default:
            return Value();
    }
}

}  // namespace zelk::jinja::detail
