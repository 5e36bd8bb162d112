// Python semantics of the operators, iteration, argument binding, escaping and JSON.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "jinja/text.hpp"
#include "jinja/vm.hpp"

namespace zelk::jinja {

// Appends after whatever the target already holds: used_ starts at its current size, and the
// string is widened at once to its capacity, capped at kMaxOutput, so writes fill storage it
// already has before any reallocation. With a null target nothing is set up and later writes are
// discarded. Example: a target of 10 bytes with capacity 100 starts with used_ 10 and room_ 100,
// given a limit of at least 100.
Output::Output(std::string* target) : target_(target) {
    if (target_) {
        used_ = target_->size();
        // used_ is the floor, so the resize never cuts off text the target already held, even text
        // longer than the limit.
        make_room(std::max(used_, std::min(target_->capacity(), kMaxOutput)));
        data_ = target_->data();
        room_ = target_->size();
    }
}

// From here on the string's size is the room, not the written length; the bytes past used_ hold no
// defined text until written, which is why finish trims the string back.
void Output::make_room(std::size_t size) {
    // The room is written before it is read: it needs no filling.
    target_->resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
    // Resizing may move the buffer, so the cached pointer is read again afterwards.
    data_ = target_->data();
    room_ = size;
}

// Must run before the target is read, since until then its tail past used_ is unwritten room.
// Afterwards the writer is detached and further writes succeed without effect; a second call does
// nothing.
void Output::finish() noexcept {
    if (target_) {
        target_->resize(used_);
        target_ = nullptr;
        data_ = nullptr;
        used_ = room_ = 0;
    }
}

// Slow path for a write that does not fit the current room. The limit is tested before growing, so
// a write that fails leaves the written text and its length unchanged.
Result<void> Output::write_with_growth(std::string_view text) {
    if (!target_) {
        return {};
    }
    if (used_ + text.size() > kMaxOutput) {
        return fail(ErrorKind::WriteFailure, "output too large");
    }
    if (room_ - used_ < text.size()) {
        // Never more room than the limit allows, which the short writes then need not check.
        make_room(std::min(kMaxOutput, std::max({used_ + text.size(), room_ * 2, std::size_t{256}})));
    }
    std::memcpy(data_ + used_, text.data(), text.size());
    used_ += text.size();
    return {};
}

// Reads the frame on top of the VM, so the answer follows whichever template is running at the
// time of the call.
const AutoEscape& State::auto_escape() const noexcept {
    return *vm_->frame().auto_escape;
}
std::string_view State::template_name() const noexcept {
    return vm_->frame().program->name;
}
const Environment& State::env() const noexcept {
    return vm_->env();
}

// Appends to out without clearing it. The five characters markup gives a meaning to become
// entities, quotes as numeric references, and every other byte, UTF-8 sequences included, is
// copied as is.
void html_escape(std::string_view s, std::string& out) {
    // Only a lower bound: each escaped character adds up to five bytes more, and the string grows
    // as needed.
    out.reserve(out.size() + s.size());
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&#34;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out.push_back(c);
        }
    }
}

Result<void> write_default_formatted(Output& out, const State& state, const Value& value) {
    // Safe text is written unchanged whatever the escaping mode.
    if (value.is_safe()) {
        return out.write(value.str());
    }
    const AutoEscape& ae = state.auto_escape();
    switch (ae.kind) {
        case AutoEscape::Kind::None:
            if (value.is_string()) {
                return out.write(value.str());
            }
            // Integers are formatted into a stack buffer; 24 bytes hold the longest 64-bit value,
            // twenty characters with its sign.
            if (value.kind() == Value::Kind::Int) {
                char digits[24];
                const auto end = std::to_chars(digits, digits + sizeof digits, value.as_int()).ptr;
                return out.write(std::string_view(digits, static_cast<std::size_t>(end - digits)));
            } else {
                std::string s;
                value.write_string(s);
                return out.write(s);
            }
        case AutoEscape::Kind::Html: {
            std::string s;
            // Every unsafe value, numbers included, is turned into text first and then escaped.
            html_escape(value.to_string(), s);
            return out.write(s);
        }
        case AutoEscape::Kind::Json: {
            std::string s;
            // write_json fails on undefined, so here it is written as null instead.
            if (value.is_undefined()) {
                s = "null";
            } else if (auto r = detail::write_json(s, value, detail::JsonStyle{}); !r) {
                return r;
            }
            return out.write(s);
        }
        case AutoEscape::Kind::Custom:
            // The default formatter knows only the built-in modes; a custom mode needs a formatter
            // of its own.
            return fail(ErrorKind::InvalidOperation,
                        fmt::format("the default formatter cannot escape for '{}'", ae.custom_name));
    }
    // Reached only for a kind outside the enumeration.
    return {};
}

namespace detail {

// Maps positional arguments, then keyword ones, onto the parameter names in order; a slot left
// null was not given. The slots point into args, so args must outlive the result. Example: names
// {a, b, c} with required 1 and a call f(1, c=2) fill the slots for a and c and leave b null.
Result<BoundArgs> bind_args(const Args& args, std::initializer_list<std::string_view> names,
                            std::string_view function, std::size_t required) {
    // Checked first because the slots are a fixed array indexed by parameter position.
    if (names.size() > BoundArgs::kMaxParameters) {
        return fail(ErrorKind::InvalidOperation, fmt::format("{}() declares too many parameters", function));
    }
    BoundArgs bound;
    auto& out = bound.values;
    if (args.positional.size() > names.size()) {
        return fail(ErrorKind::TooManyArguments,
                    fmt::format("{}() takes at most {} argument(s)", function, names.size()));
    }
    for (std::size_t i = 0; i < args.positional.size(); ++i) {
        out[i] = &args.positional[i];
    }
    // Names are matched by a linear scan; a keyword that repeats a positional argument, or appears
    // twice, finds its slot already taken.
    for (const auto& kw : args.keyword) {
        std::size_t i = 0;
        for (auto n : names) {
            if (n == kw.name) {
                break;
            }
            ++i;
        }
        if (i == names.size()) {
            return fail(ErrorKind::TooManyArguments,
                        fmt::format("{}() got an unexpected keyword argument '{}'", function, kw.name));
        }
        if (out[i]) {
            return fail(ErrorKind::TooManyArguments,
                        fmt::format("{}() got multiple values for argument '{}'", function, kw.name));
        }
        out[i] = kw.value;
    }
    // Only the first `required` names are checked, so required parameters must come first in
    // names.
    for (std::size_t i = 0; i < required; ++i) {
        if (!out[i]) {
            return fail(ErrorKind::MissingArgument,
                        fmt::format("{}() missing required argument '{}'", function, *(names.begin() + i)));
        }
    }
    return bound;
}

// Gives the values a loop walks over, as a list of their own. Undefined iterates as empty rather
// than failing.
Result<ValueList> iterate(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Undefined:
            return ValueList{};
        case Value::Kind::Seq:
        case Value::Kind::Tuple:
            return v.items();
        // Maps yield their keys in entry order, not their values.
        case Value::Kind::Map: {
            ValueList keys;
            keys.reserve(v.map_entries().size());
            for (const auto& [k, x] : v.map_entries().entries()) {
                keys.push_back(k);
            }
            return keys;
        }
        case Value::Kind::String: {
            const auto& s = v.str();
            // Each character becomes a value of its own: bounded like a built sequence.
            if (text::length(s) > kMaxItems) {
                return fail(ErrorKind::LimitExceeded,
                            fmt::format("string has too many characters to iterate (limit {})", kMaxItems));
            }
            ValueList chars;
            // The byte size bounds the number of code points, so one reservation is enough.
            chars.reserve(s.size());
            for (std::size_t pos = 0; pos < s.size();) {
                const std::size_t start = pos;
                // Moves pos past one code point, so each value holds the whole UTF-8 sequence.
                text::next_code_point(s, pos);
                // Python iterates safe text as plain characters.
                chars.push_back(Value::from_string(s.substr(start, pos - start)));
            }
            return chars;
        }
        default:
            return fail(ErrorKind::InvalidOperation,
                        fmt::format("'{}' object is not iterable", v.type_name()));
    }
}

namespace {

// Builds the message Python's TypeError gives for operands it cannot combine.
std::unexpected<Error> unsupported(std::string_view op, const Value& a, const Value& b) {
    return fail(ErrorKind::InvalidOperation, fmt::format("unsupported operand type(s) for {}: '{}' and '{}'",
                                                         op, a.type_name(), b.type_name()));
}

std::unexpected<Error> overflow() {
    return fail(ErrorKind::InvalidOperation, "integer overflow");
}

// Bool counts as a signed integer, as Python's bool is an int; UInt is left to the wide path.
bool is_int(const Value& v) {
    return v.kind() == Value::Kind::Int || v.kind() == Value::Kind::Bool;
}

// CPython's float divmod.
void float_divmod(double vx, double wx, double& floordiv, double& mod) {
    // fmod's remainder takes the dividend's sign, Python's the divisor's, so a remainder of the
    // other sign is moved by one divisor and the quotient by one. Example: -7 and 2 give fmod -1
    // and quotient -3, turned into remainder 1 and quotient -4.
    mod = std::fmod(vx, wx);
    double div = (vx - mod) / wx;
    if (mod != 0.0) {
        if ((wx < 0) != (mod < 0)) {
            mod += wx;
            div -= 1.0;
        }
    } else {
        // A zero remainder still carries the divisor's sign, so 4.0 % -2.0 gives -0.0.
        mod = std::copysign(0.0, wx);
    }
    // div may miss an integer by rounding; flooring, then rounding up when more than half above,
    // snaps it to the nearest integer.
    if (div != 0.0) {
        floordiv = std::floor(div);
        if (div - floordiv > 0.5) {
            floordiv += 1.0;
        }
    } else {
        // A zero quotient takes the sign of the true quotient: 0.0 // -5.0 gives -0.0.
        floordiv = std::copysign(0.0, vx / wx);
    }
}

// `seq` repeated `count` times (an integer of either kind).
Result<Value> repeat(const Value& seq, const Value& count) {
    // Any `UInt` count is beyond every limit, and so is the largest signed one.
    const std::int64_t n = count.kind() == Value::Kind::UInt ? INT64_MAX : count.as_int();
    // unit is bytes for strings and items for sequences, and each is held against its own limit.
    const std::size_t unit = seq.is_string() ? seq.str().size() : seq.items().size();
    const std::size_t limit = seq.is_string() ? kMaxSize : kMaxItems;
    // An empty unit gives an empty result without a loop over a count that may be huge.
    if (n <= 0 || unit == 0) {
        return seq.is_string() ? Value::from_string("", seq.is_safe())
                               : (seq.kind() == Value::Kind::Tuple ? Value::tuple({}) : Value::seq({}));
    }
    // Comparing against limit / unit avoids computing unit * n, which could overflow: a 3-byte
    // string may repeat at most kMaxSize / 3 times, rounded down.
    if (static_cast<std::uint64_t>(n) > limit / unit) {
        return fail(ErrorKind::LimitExceeded, "repetition result too large");
    }
    if (seq.is_string()) {
        std::string out;
        out.reserve(unit * static_cast<std::size_t>(n));
        for (std::int64_t i = 0; i < n; ++i) {
            out += seq.str();
        }
        // The repeated string keeps the operand's safe flag.
        return Value::from_string(out, seq.is_safe());
    }
    ValueList out;
    out.reserve(unit * static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
        out.insert(out.end(), seq.items().begin(), seq.items().end());
    }
    return seq.kind() == Value::Kind::Tuple ? Value::tuple(std::move(out)) : Value::seq(std::move(out));
}

// Whether a wide product or power lies outside both 64-bit ranges (then it only grows).
bool beyond_64_bits(WideInt w) {
    // Values between INT64_MAX and UINT64_MAX still count as inside, since they fit UInt.
    return w < INT64_MIN || w > static_cast<WideInt>(UINT64_MAX);
}

Result<Value> int_pow(WideInt base, WideInt exp) {
    // A negative exponent gives a float, as in Python, computed by pow on doubles.
    if (exp < 0) {
        if (base == 0) {
            return fail(ErrorKind::InvalidOperation, "0.0 cannot be raised to a negative power");
        }
        return Value::from_float(std::pow(static_cast<double>(base), static_cast<double>(exp)));
    }
    // Square-and-multiply: each set bit of exp multiplies the current square into the result.
    // Example: 3 ** 5, exp 101 in binary, takes result 3, squares b to 9 and 81, and ends with 3 ×
    // 81 = 243.
    WideInt result = 1;
    WideInt b = base;
    while (exp > 0) {
        if (exp & 1) {
            // Each partial result is held to the 64-bit ranges, so overflow is reported at the
            // first step that leaves them.
            if (__builtin_mul_overflow(result, b, &result) || beyond_64_bits(result)) {
                return overflow();
            }
        }
        exp >>= 1;
        // A square still to be used that is already too large makes the result too large.
        if (exp > 0 && (__builtin_mul_overflow(b, b, &b) || beyond_64_bits(b))) {
            return overflow();
        }
    }
    // Narrows to Int when it fits, to UInt above the signed range.
    return from_wide_int(result);
}

// `a + b`, `a - b` or `a * b` of integers of either kind, past the fast path's signed range.
Result<Value> wide_add_sub_mul(BinOp op, const Value& a, const Value& b) {
    // Reached when an operand is UInt or the signed fast path overflowed; the wide result is
    // narrowed back, so INT64_MAX + 1 becomes the UInt 2^63.
    const WideInt x = wide_int(a);
    const WideInt y = wide_int(b);
    WideInt r;
    const bool overflowed = op == BinOp::Add   ? __builtin_add_overflow(x, y, &r)
                            : op == BinOp::Sub ? __builtin_sub_overflow(x, y, &r)
                                               : __builtin_mul_overflow(x, y, &r);
    // Only results outside both 64-bit ranges fail, through the wide operation itself or through
    // from_wide_int.
    return overflowed ? Result<Value>(overflow()) : from_wide_int(r);
}

// Python's floor division and modulo of integers that need not fit the signed kind.
Result<Value> wide_floordiv_mod(WideInt x, WideInt y, bool floordiv) {
    // Tested first since integer division by zero is undefined behaviour in C++.
    if (y == 0) {
        return fail(ErrorKind::InvalidOperation, "integer division or modulo by zero");
    }
    // C++ truncates toward zero; a remainder whose sign differs from the divisor's moves the
    // quotient down by one, so -7 // 2 first gives q -3 and r -1, then -4 and 1.
    WideInt q = x / y;
    WideInt r = x % y;
    if (r != 0 && ((r < 0) != (y < 0))) {
        q -= 1;
        r += y;
    }
    return from_wide_int(floordiv ? q : r);
}

}  // namespace

// Widens either integer kind without loss; any kind other than UInt is read through as_int.
WideInt wide_int(const Value& v) noexcept {
    return v.kind() == Value::Kind::UInt ? static_cast<WideInt>(v.as_uint())
                                         : static_cast<WideInt>(v.as_int());
}

// Turns an integer of any kind into a signed count, each UInt clamped to INT64_MAX; floats and
// every other kind give nullopt.
std::optional<std::int64_t> clamped_int(const Value& v) noexcept {
    if (v.kind() == Value::Kind::UInt) {
        return INT64_MAX;
    }
    if (v.kind() == Value::Kind::Int || v.kind() == Value::Kind::Bool) {
        return v.as_int();
    }
    return std::nullopt;
}

Result<Value> from_wide_int(WideInt w) {
    // Int is preferred; UInt is used only above INT64_MAX, as for 2^63, and anything below
    // INT64_MIN fails.
    if (w >= INT64_MIN && w <= INT64_MAX) {
        return Value::from_int(static_cast<std::int64_t>(w));
    }
    if (w > 0 && w <= static_cast<WideInt>(UINT64_MAX)) {
        return Value::from_uint(static_cast<std::uint64_t>(w));
    }
    return overflow();
}

// Applies a binary operator with Python's rules. Each arithmetic operator tries the signed fast
// path, then the wide integer path, then floats, then its string or sequence meaning, and
// otherwise reports unsupported operand types.
Result<Value> binary_op(BinOp op, const Value& a, const Value& b) {
    if (a.is_undefined() || b.is_undefined()) {
        // Jinja2's undefined can be subscripted, so Python formats text with it as with a mapping.
        if (op == BinOp::Mod && a.is_string()) {
            return percent_format(a.str(), b, a.is_safe());
        }
        // Every other operation on undefined fails, whichever side it is on.
        return fail(ErrorKind::UndefinedError);
    }
    // Signed operands take the fast path; a `UInt` operand, or a result beyond the signed range,
    // takes the wide one.
    const bool ints = is_int(a) && is_int(b);
    // integers also admits UInt operands, which ints excludes; nums admits any mix of numbers,
    // computed as floats.
    const bool integers = a.is_integer() && b.is_integer();
    const bool nums = a.is_number() && b.is_number();
    switch (op) {
        case BinOp::Add:
            if (std::int64_t r; ints && !__builtin_add_overflow(a.as_int(), b.as_int(), &r)) {
                return Value::from_int(r);
            }
            if (integers) {
                return wide_add_sub_mul(op, a, b);
            }
            if (nums) {
                return Value::from_float(a.as_float() + b.as_float());
            }
            if (a.is_string() && b.is_string()) {
                // The length is checked before any text is built; escaping can still make the safe
                // result longer.
                if (a.str().size() + b.str().size() > kMaxSize) {
                    return fail(ErrorKind::LimitExceeded, "string too long");
                }
                // markupsafe: adding to a safe string escapes the other operand.
                if (a.is_safe() || b.is_safe()) {
                    std::string out;
                    if (a.is_safe()) {
                        out = a.str();
                    } else {
                        html_escape(a.str(), out);
                    }
                    if (b.is_safe()) {
                        out += b.str();
                    } else {
                        html_escape(b.str(), out);
                    }
                    // The result is safe because each part is either escaped here or was safe
                    // already.
                    return Value::safe_string(out);
                }
                std::string joined;
                joined.reserve(a.str().size() + b.str().size());
                joined.append(a.str()).append(b.str());
                return Value::from_string(joined);
            }
            // Only like kinds join: a list and a tuple fail as unsupported, as in Python.
            if (a.is_sequence() && a.kind() == b.kind()) {
                if (a.items().size() + b.items().size() > kMaxItems) {
                    return fail(ErrorKind::LimitExceeded, "sequence too long");
                }
                ValueList out = a.items();
                out.insert(out.end(), b.items().begin(), b.items().end());
                return a.kind() == Value::Kind::Tuple ? Value::tuple(std::move(out))
                                                      : Value::seq(std::move(out));
            }
            return unsupported("+", a, b);
        case BinOp::Sub:
            if (std::int64_t r; ints && !__builtin_sub_overflow(a.as_int(), b.as_int(), &r)) {
                return Value::from_int(r);
            }
            if (integers) {
                return wide_add_sub_mul(op, a, b);
            }
            if (nums) {
                return Value::from_float(a.as_float() - b.as_float());
            }
            return unsupported("-", a, b);
        case BinOp::Mul:
            if (std::int64_t r; ints && !__builtin_mul_overflow(a.as_int(), b.as_int(), &r)) {
                return Value::from_int(r);
            }
            if (integers) {
                return wide_add_sub_mul(op, a, b);
            }
            if (nums) {
                return Value::from_float(a.as_float() * b.as_float());
            }
            // Repetition takes the count on either side; repeat always gets the sequence first.
            if ((a.is_string() || a.is_sequence()) && b.is_integer()) {
                return repeat(a, b);
            }
            if (a.is_integer() && (b.is_string() || b.is_sequence())) {
                return repeat(b, a);
            }
            return unsupported("*", a, b);
        case BinOp::Div:
            // True division always gives a float, even for two integers; a zero divisor, -0.0
            // included, fails.
            if (nums) {
                if (b.as_float() == 0.0) {
                    return fail(ErrorKind::InvalidOperation, "division by zero");
                }
                return Value::from_float(a.as_float() / b.as_float());
            }
            return unsupported("/", a, b);
        case BinOp::FloorDiv:
        case BinOp::Mod: {
            const bool floordiv = op == BinOp::FloorDiv;
            // The fast path leaves out a zero divisor and INT64_MIN // -1, whose quotient 2^63
            // does not fit; both go to the wide path, which fails on zero and returns the UInt
            // 2^63.
            if (ints && b.as_int() != 0 && !(a.as_int() == INT64_MIN && b.as_int() == -1)) {
                const std::int64_t x = a.as_int();
                const std::int64_t y = b.as_int();
                std::int64_t q = x / y;
                std::int64_t r = x % y;
                // Same correction as the wide path: 7 % -3 first gives q -2 and r 1, then -3 and
                // -2.
                if (r != 0 && ((r < 0) != (y < 0))) {
                    q -= 1;
                    r += y;
                }
                return Value::from_int(floordiv ? q : r);
            }
            if (integers) {
                return wide_floordiv_mod(wide_int(a), wide_int(b), floordiv);
            }
            if (nums) {
                if (b.as_float() == 0.0) {
                    // The message is Python's for a float zero divisor in // and %.
                    return fail(ErrorKind::InvalidOperation, "float divmod()");
                }
                double q = 0;
                double r = 0;
                float_divmod(a.as_float(), b.as_float(), q, r);
                return Value::from_float(floordiv ? q : r);
            }
            // A string on the left of % is formatted with the right operand, as printf-style
            // formatting is in Python.
            if (!floordiv && a.is_string()) {
                return percent_format(a.str(), b, a.is_safe());
            }
            return unsupported(floordiv ? "//" : "%", a, b);
        }
        case BinOp::Pow:
            // Two integers go through int_pow, so 2 ** -1 gives the float 0.5 rather than failing.
            if (integers) {
                return int_pow(wide_int(a), wide_int(b));
            }
            if (nums) {
                const double x = a.as_float();
                const double y = b.as_float();
                if (x == 0.0 && y < 0) {
                    return fail(ErrorKind::InvalidOperation, "0.0 cannot be raised to a negative power");
                }
                // A negative base with a fractional exponent gives a complex number in Python;
                // here it fails instead.
                if (x < 0 && y != std::floor(y)) {
                    return fail(ErrorKind::InvalidOperation, "complex results are not supported");
                }
                const double r = std::pow(x, y);
                // Only an infinite result from finite operands counts as out of range; infinite
                // inputs may give infinity.
                if (std::isinf(r) && std::isfinite(x) && std::isfinite(y)) {
                    return fail(ErrorKind::InvalidOperation, "numerical result out of range");
                }
                return Value::from_float(r);
            }
            return unsupported("** or pow()", a, b);
    }
    // Reached only for an operator outside the enumeration.
    return unsupported("?", a, b);
}

// Answers `item in container`; undefined contains nothing.
Result<bool> contains(const Value& container, const Value& item) {
    switch (container.kind()) {
        case Value::Kind::Undefined:
            return false;
        case Value::Kind::String:
            if (!item.is_string()) {
                return fail(
                    ErrorKind::InvalidOperation,
                    fmt::format("'in <string>' requires string as left operand, not {}", item.type_name()));
            }
            // A substring search, so the empty string is found in every string.
            return container.str().find(item.str()) != std::string::npos;
        case Value::Kind::Seq:
        case Value::Kind::Tuple:
            for (const auto& x : container.items()) {
                // Sequences are scanned in order with equality, stopping at the first match.
                if (x.equals(item)) {
                    return true;
                }
            }
            return false;
        case Value::Kind::Map:
            // Unhashable keys fail, as in Python, rather than answering false.
            if (!item.is_hashable()) {
                return fail(ErrorKind::NonKey, fmt::format("unhashable type: '{}'", item.type_name()));
            }
            return container.map_entries().find(item) != nullptr;
        default:
            return fail(ErrorKind::InvalidOperation,
                        fmt::format("argument of type '{}' is not iterable", container.type_name()));
    }
}

namespace {

// Printable ASCII that no style escapes.
// The bytes written as they are: printable ASCII but for quotes and backslashes, and under
// HTML-safe escaping the characters markup gives a meaning to.
struct PlainJsonBytes {
    // Indexed by byte. Control bytes and every byte from 0x7F up are never plain, so UTF-8
    // sequences always take the decoding path in json_string.
    std::array<bool, 256> plain{};
    std::array<bool, 256> plain_html_safe{};
    constexpr PlainJsonBytes() {
        for (int c = 0x20; c < 0x7F; ++c) {
            plain[c] = c != '"' && c != '\\';
            plain_html_safe[c] = plain[c] && c != '<' && c != '>' && c != '&' && c != '\'';
        }
    }
};
// Built at compile time by the constexpr constructor.
constexpr PlainJsonBytes kPlainJsonBytes;

// Writes s as a quoted JSON string, appended to out.
void json_string(std::string& out, std::string_view s, const JsonStyle& style) {
    const auto& plain = style.html_safe ? kPlainJsonBytes.plain_html_safe : kPlainJsonBytes.plain;
    out.push_back('"');
    for (std::size_t pos = 0; pos < s.size();) {
        // Plain runs go out in one piece; everything else is decoded and escaped as needed.
        std::size_t plain_end = pos;
        while (plain_end < s.size() && plain[static_cast<unsigned char>(s[plain_end])]) {
            ++plain_end;
        }
        out.append(s.substr(pos, plain_end - pos));
        pos = plain_end;
        if (pos == s.size()) {
            break;
        }
        // Decoding yields the whole code point, so ensure_ascii escapes it as one unit; one
        // needing no escape is written back as UTF-8 at the end of the loop.
        const char32_t cp = text::next_code_point(s, pos);
        switch (cp) {
            case '"':
                out += "\\\"";
                // continue moves on to the next plain run, skipping the generic escape below.
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\b':
                out += "\\b";
                continue;
            case '\f':
                out += "\\f";
                continue;
            default:
                break;
        }
        const bool html = style.html_safe && (cp == '<' || cp == '>' || cp == '&' || cp == '\'');
        if (cp < 0x20 || html || (style.ensure_ascii && cp >= 0x7F)) {
            auto hex = [&](unsigned u) {
                static constexpr char kDigits[] = "0123456789abcdef";
                const char escape[6] = {'\\',
                                        'u',
                                        kDigits[(u >> 12) & 15],
                                        kDigits[(u >> 8) & 15],
                                        kDigits[(u >> 4) & 15],
                                        kDigits[u & 15]};
                out.append(escape, sizeof escape);
            };
            // Code points above the first plane take two escapes, a UTF-16 surrogate pair: U+1F600
            // gives v 0xF600, high 0xD83D and low 0xDE00.
            if (cp >= 0x10000) {
                const auto v = static_cast<unsigned>(cp - 0x10000);
                hex(0xD800 + (v >> 10));
                hex(0xDC00 + (v & 0x3FF));
            } else {
                hex(static_cast<unsigned>(cp));
            }
            continue;
        }
        text::append_utf8(out, cp);
    }
    out.push_back('"');
}

// Python sorts the items before it turns their keys into text: numbers in numeric order,
// strings by code point, and keys of kinds that do not order against each other fail as its
// comparison does (the pair named as its sort meets it first in small maps).
Result<void> sort_json_keys(std::vector<std::pair<Value, const Value*>>& entries) {
    enum class Order { Text, Number, Unordered };
    auto order_of = [](const Value& key) {
        return key.is_string() ? Order::Text : (key.is_number() ? Order::Number : Order::Unordered);
    };
    // Fewer than two keys need no order and no check.
    if (entries.size() < 2) {
        return {};
    }
    // The first key's class sets the expected one. The first key of another class, or the second
    // key when the class is unordered, is compared with its neighbour to raise the comparison's
    // error; if that comparison succeeds, the entries are left unsorted.
    const Order order = order_of(entries[0].first);
    for (std::size_t i = 1; i < entries.size(); ++i) {
        const Value& key = entries[i].first;
        if (order_of(key) != order || order == Order::Unordered) {
            if (auto r = key.compare(entries[i - 1].first); !r) {
                return std::unexpected(r.error());
            }
            // Keys that order but have no JSON form fail when they are written.
            return {};
        }
    }
    if (order == Order::Text) {
        // Byte order of UTF-8 text is code-point order, so comparing the raw strings sorts by code
        // point.
        std::sort(entries.begin(), entries.end(),
                  [](const auto& a, const auto& b) { return a.first.str() < b.first.str(); });
        return {};
    }
    // NaN orders after every other number, so the order stays strict and weak.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        const bool a_nan = a.first.kind() == Value::Kind::Float && std::isnan(a.first.as_float());
        const bool b_nan = b.first.kind() == Value::Kind::Float && std::isnan(b.first.as_float());
        if (a_nan || b_nan) {
            return !a_nan;
        }
        // Every key here is a number, by the check above.
        return *a.first.compare(b.first) < 0;
    });
    return {};
}

// Writes a newline and indent × level spaces; called only for an indent of zero or more, and an
// indent of 0 gives newlines without spaces.
void newline_indent(std::string& out, const JsonStyle& style, int level) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(style.indent * level), ' ');
}

}  // namespace

// Appends v as JSON text to out, recursing with level raised by one per nesting; on failure out
// may hold part of the text.
Result<void> write_json(std::string& out, const Value& v, const JsonStyle& style, int level) {
    if (level > static_cast<int>(kMaxNesting)) {
        // A limit, not a value without a JSON form: callers that fall back on another text for
        // the latter still fail here.
        return fail(ErrorKind::LimitExceeded, "value nested too deeply");
    }
    // Checked before every value, so the text outgrows the limit by one value at most.
    if (out.size() > kMaxSize) {
        return fail(ErrorKind::LimitExceeded, "string too long");
    }
    // Python separators follow json.dumps: ", " between items without indent and "," with one, ":
    // " after keys; otherwise the compact forms.
    const char* item_sep = style.python_separators ? (style.indent >= 0 ? "," : ", ") : ",";
    const char* key_sep = style.python_separators ? ": " : ":";
    switch (v.kind()) {
        case Value::Kind::None:
            out += "null";
            return {};
        case Value::Kind::Bool:
            out += v.as_bool() ? "true" : "false";
            return {};
        case Value::Kind::Int: {
            char digits[24];
            // 24 bytes hold any 64-bit value, signed or not.
            out.append(digits, std::to_chars(digits, digits + sizeof digits, v.as_int()).ptr);
            return {};
        }
        case Value::Kind::UInt: {
            char digits[24];
            out.append(digits, std::to_chars(digits, digits + sizeof digits, v.as_uint()).ptr);
            return {};
        }
        case Value::Kind::Float: {
            const double f = v.as_float();
            if (std::isnan(f)) {
                // Non-finite floats are spelled as Python's json writes them by default, outside
                // strict JSON.
                out += "NaN";
            } else if (std::isinf(f)) {
                out += f < 0 ? "-Infinity" : "Infinity";
            } else {
                text::write_float_repr(out, f);
            }
            return {};
        }
        case Value::Kind::String:
            json_string(out, v.str(), style);
            return {};
        case Value::Kind::Seq:
        case Value::Kind::Tuple: {
            const auto& xs = v.items();
            out.push_back('[');
            for (std::size_t i = 0; i < xs.size(); ++i) {
                if (i) {
                    out += item_sep;
                }
                // With an indent each item starts on its own line one level deeper and the closing
                // bracket returns to this level; an empty sequence stays [] on one line.
                if (style.indent >= 0) {
                    newline_indent(out, style, level + 1);
                }
                if (auto r = write_json(out, xs[i], style, level + 1); !r) {
                    return r;
                }
            }
            if (style.indent >= 0 && !xs.empty()) {
                newline_indent(out, style, level);
            }
            out.push_back(']');
            return {};
        }
        case Value::Kind::Map:
        case Value::Kind::Object: {
            if (v.kind() == Value::Kind::Map) {
                // Maps keyed by strings, the usual kind, are written from their entries in place.
                const auto& map = v.map_entries().entries();
                // Only maps whose keys are all strings take this path, which points at the entries
                // instead of copying the keys.
                if (std::all_of(map.begin(), map.end(), [](const auto& e) { return e.first.is_string(); })) {
                    SmallVector<const ValueMap::Entry*, 8> sorted;
                    sorted.reserve(map.size());
                    for (const auto& e : map) {
                        sorted.push_back(&e);
                    }
                    if (style.sort_keys) {
                        // Byte order of the UTF-8 keys is code-point order, matching Python's sort
                        // of strings.
                        std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
                            return a->first.str() < b->first.str();
                        });
                    }
                    out.push_back('{');
                    for (std::size_t i = 0; i < sorted.size(); ++i) {
                        if (i) {
                            out += item_sep;
                        }
                        if (style.indent >= 0) {
                            newline_indent(out, style, level + 1);
                        }
                        json_string(out, sorted[i]->first.str(), style);
                        out += key_sep;
                        if (auto r = write_json(out, sorted[i]->second, style, level + 1); !r) {
                            return r;
                        }
                    }
                    if (style.indent >= 0 && !sorted.empty()) {
                        newline_indent(out, style, level);
                    }
                    out.push_back('}');
                    return {};
                }
            }
            // Keys by value (a shared reference each), the values they map to in place.
            std::vector<std::pair<Value, const Value*>> entries;
            // Objects fail here, before any key is looked at.
            if (v.kind() == Value::Kind::Map) {
                entries.reserve(v.map_entries().size());
                for (const auto& [k, x] : v.map_entries().entries()) {
                    entries.emplace_back(k, &x);
                }
            } else {
                return fail(ErrorKind::BadSerialization,
                            fmt::format("object of type {} is not JSON serializable", v.type_name()));
            }
            // Sorting comes before conversion, so 2 sorts before 10 as numbers, where as text "10"
            // would come first.
            if (style.sort_keys) {
                if (auto r = sort_json_keys(entries); !r) {
                    return r;
                }
            }
            // JSON keys are strings; Python converts numbers, booleans and None.
            for (auto& [k, x] : entries) {
                if (k.is_string()) {
                    continue;
                }
                // Booleans and None take JSON's spellings, true, false and null, as Python's json
                // writes them.
                if (k.kind() == Value::Kind::Bool) {
                    k = Value::from_string(k.as_bool() ? "true" : "false");
                } else if (k.is_none()) {
                    k = Value::from_string("null");
                } else if (k.is_number()) {
                    // Numbers use their text form.
                    k = Value::from_string(k.to_string());
                } else {
                    return fail(
                        ErrorKind::BadSerialization,
                        fmt::format("keys must be str, int, float, bool or None, not {}", k.type_name()));
                }
            }
            // Same layout as the string-keyed path above, with the converted keys.
            out.push_back('{');
            for (std::size_t i = 0; i < entries.size(); ++i) {
                if (i) {
                    out += item_sep;
                }
                if (style.indent >= 0) {
                    newline_indent(out, style, level + 1);
                }
                json_string(out, entries[i].first.str(), style);
                out += key_sep;
                if (auto r = write_json(out, *entries[i].second, style, level + 1); !r) {
                    return r;
                }
            }
            if (style.indent >= 0 && !entries.empty()) {
                newline_indent(out, style, level);
            }
            out.push_back('}');
            return {};
        }
        case Value::Kind::Undefined:
            // Undefined fails here; write_default_formatted writes it as null on its own.
            return fail(ErrorKind::BadSerialization, "object of type Undefined is not JSON serializable");
    }
    // Reached only for a kind not handled above.
    return {};
}

}  // namespace detail
}  // namespace zelk::jinja
