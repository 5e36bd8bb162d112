/*
 * Converts metadata trees (with tags and non-string keys) into input values and back, and checks
 * input values for finite floats and bounded nesting. One recursive visitor does both metadata
 * conversions; a `Rules` type decides the three points where they differ. `StrictRules` serves
 * frontmatter and rejects what JSON cannot hold, while `JsonRules` maps everything to a
 * JSON-shaped view. An input value stores unsigned integers that fit `int64_t` as signed, and
 * equality treats the two integer kinds by value.
 */
#include "composer/types/input_value.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include <fmt/format.h>

namespace zelk::composer {

namespace {

// The largest unsigned value an `int64_t` can hold, 2^63 - 1.
constexpr auto kMaxInt64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

InputValueError shape_error(std::string message) {
    return InputValueError{std::move(message), DiagnosticCode::ErrValObjectShape};
}

InputValueError depth_error() {
    return shape_error(fmt::format("value nesting exceeds the maximum depth of {}", kMaxValueDepth));
}

// Integers compare by value whichever of the two integer kinds holds them.
template <typename A, typename B>
bool integers_equal(A a, B b) {
    // `std::cmp_equal` compares across signedness without conversion, so -1 and 2^64 - 1 are
    // unequal.
    return std::cmp_equal(a, b);
}

// `depth` is the number of enclosing containers, 0 for the root. A container at depth
// `kMaxValueDepth` or deeper fails, while a scalar passes at any depth unless it is a non-finite
// float.
std::expected<void, InputValueError> validate_at(const InputValue& value, std::size_t depth) {
    // Finiteness is checked before the container test, so a non-finite float fails wherever it
    // sits.
    if (const auto* number = value.get_if<double>(); number && !std::isfinite(*number)) {
        return std::unexpected(shape_error("floating-point values must be finite"));
    }
    const auto* array = value.get_if<InputValue::Array>();
    const auto* object = value.get_if<InputValue::Object>();
    if (!array && !object) {
        return {};
    }
    if (depth >= kMaxValueDepth) {
        return std::unexpected(depth_error());
    }
    if (array) {
        for (const InputValue& item : *array) {
            if (auto checked = validate_at(item, depth + 1); !checked) {
                return checked;
            }
        }
    } else {
        for (const auto& [key, item] : *object) {
            if (auto checked = validate_at(item, depth + 1); !checked) {
                return checked;
            }
        }
    }
    return {};
}

using Converted = std::expected<InputValue, InputValueError>;

// Walks a metadata tree into an input value. The two public conversions differ only in how they
// treat non-finite floats, mapping keys and tags, which `Rules` supplies.
template <typename Rules>
Converted convert_at(const MetadataValue& value, std::size_t depth) {
    // Here only a value deeper than `kMaxValueDepth` fails, so a container exactly at that depth
    // still converts; `input_value_from_yaml` then applies the stricter container rule of
    // `validate_at`.
    if (depth > kMaxValueDepth) {
        return std::unexpected(depth_error());
    }
    struct Visitor {
        std::size_t depth;
        Converted operator()(MetadataValue::Null) const { return InputValue(); }
        Converted operator()(bool v) const { return InputValue(v); }
        Converted operator()(std::int64_t v) const { return InputValue(v); }
        Converted operator()(std::uint64_t v) const { return InputValue(v); }
        Converted operator()(double v) const {
            if (!std::isfinite(v)) {
                return Rules::non_finite();
            }
            return InputValue(v);
        }
        Converted operator()(const std::string& v) const { return InputValue(v); }
        Converted operator()(const MetadataValue::Sequence& items) const {
            InputValue::Array array;
            array.reserve(items.size());
            for (const MetadataValue& item : items) {
                auto converted = convert_at<Rules>(item, depth + 1);
                if (!converted) {
                    return converted;
                }
                array.push_back(std::move(*converted));
            }
            return InputValue(std::move(array));
        }
        Converted operator()(const MetadataValue::Mapping& entries) const {
            InputValue::Object object;
            // Entries are visited in mapping order, and `insert_or_assign` lets a later duplicate
            // key replace an earlier one. Under `JsonRules` the string key "1" and the integer key
            // 1 both become "1", and the last one wins.
            for (const auto& [key, item] : entries) {
                auto text = Rules::key(key);
                if (!text) {
                    return std::unexpected(std::move(text.error()));
                }
                auto converted = convert_at<Rules>(item, depth + 1);
                if (!converted) {
                    return converted;
                }
                object.insert_or_assign(std::move(*text), std::move(*converted));
            }
            return InputValue(std::move(object));
        }
        // Each rule set chooses the depth itself: `StrictRules` keeps it because a tag adds no
        // level, and `JsonRules` adds one because it wraps the value in an object.
        Converted operator()(const MetadataValue::Tagged& tagged) const {
            return Rules::tagged(tagged, depth);
        }
    };
    return std::visit(Visitor{depth}, value.data);
}

// Frontmatter values: only plain JSON shapes are accepted, a tag is looked through.
struct StrictRules {
    static Converted non_finite() {
        return std::unexpected(shape_error("expected a JSON-compatible number"));
    }
    static std::expected<std::string, InputValueError> key(const MetadataValue& key) {
        if (const auto* text = key.get_if<std::string>()) {
            return *text;
        }
        return std::unexpected(shape_error("expected object/map keys to be strings"));
    }
    static Converted tagged(const MetadataValue::Tagged& tagged, std::size_t depth) {
        // A tag with no value converts to null.
        if (!tagged.value) {
            return InputValue();
        }
        return convert_at<StrictRules>(*tagged.value, depth);
    }
};

// Metadata shown as JSON: every scalar key gets a text, non-finite floats become null and a tag
// is kept as a one-entry object `{"!tag": value}`.
struct JsonRules {
    // A non-finite float becomes null, since JSON has no such number.
    static Converted non_finite() { return InputValue(); }
    static std::expected<std::string, InputValueError> key(const MetadataValue& key) {
        if (const auto* text = key.get_if<std::string>()) {
            return *text;
        }
        if (const auto* flag = key.get_if<bool>()) {
            return std::string(*flag ? "true" : "false");
        }
        if (const auto* number = key.get_if<std::int64_t>()) {
            return fmt::format("{}", *number);
        }
        if (const auto* number = key.get_if<std::uint64_t>()) {
            return fmt::format("{}", *number);
        }
        // Non-finite floats, null, sequences, mappings and tagged values cannot be keys.
        if (const auto* number = key.get_if<double>(); number && std::isfinite(*number)) {
            return shortest_float_text(*number);
        }
        return std::unexpected(
            shape_error("metadata mapping keys must be strings, booleans or finite numbers"));
    }
    static Converted tagged(const MetadataValue::Tagged& tagged, std::size_t depth) {
        InputValue inner;
        if (tagged.value) {
            auto converted = convert_at<JsonRules>(*tagged.value, depth + 1);
            if (!converted) {
                return converted;
            }
            inner = std::move(*converted);
        }
        // "!" is prefixed only when missing, so tags "foo" and "!foo" both give the key "!foo".
        std::string key = tagged.tag.starts_with('!') ? tagged.tag : "!" + tagged.tag;
        InputValue::Object object;
        object.emplace(std::move(key), std::move(inner));
        return InputValue(std::move(object));
    }
};

}  // namespace

InputValue::InputValue(std::uint64_t value) {
    // Values up to 2^63 - 1 are stored as `int64_t`, giving each such number one representation;
    // larger ones stay unsigned.
    if (value <= kMaxInt64) {
        data = static_cast<std::int64_t>(value);
    } else {
        data = value;
    }
}

std::string_view InputValue::kind_name() const {
    static constexpr std::string_view kNames[] = {"null",  "boolean", "integer", "integer",
                                                  "float", "string",  "array",   "object"};
    // Indexed by the variant's alternative index; the two integer alternatives share the name
    // "integer".
    return kNames[data.index()];
}

bool operator==(const InputValue& a, const InputValue& b) {
    // Only mixed integer kinds are compared by value. Everything else falls to variant equality,
    // which first compares alternatives, so integer 5 and float 5.0 are unequal.
    if (const auto* ai = a.get_if<std::int64_t>()) {
        if (const auto* bu = b.get_if<std::uint64_t>()) {
            return integers_equal(*ai, *bu);
        }
    }
    if (const auto* au = a.get_if<std::uint64_t>()) {
        if (const auto* bi = b.get_if<std::int64_t>()) {
            return integers_equal(*au, *bi);
        }
    }
    return a.data == b.data;
}

std::expected<void, InputValueError> validate_input_value(const InputValue& value) {
    return validate_at(value, 0);
}

bool operator==(const MetadataValue::Tagged& a, const MetadataValue::Tagged& b) {
    if (a.tag != b.tag) {
        return false;
    }
    // Two tags without values are equal; one with and one without is unequal.
    if (!a.value || !b.value) {
        return a.value == b.value;
    }
    return *a.value == *b.value;
}

bool operator==(const MetadataValue& a, const MetadataValue& b) {
    // Plain variant equality: unlike input values, `int64_t` 5 and `uint64_t` 5 are unequal here.
    return a.data == b.data;
}

// Never fails: each key becomes a string metadata value, and the mapping follows the object's
// iteration order.
MetadataValue MetadataValue::from_input_value(const InputValue& value) {
    struct Visitor {
        MetadataValue operator()(InputValue::Null) const { return {}; }
        MetadataValue operator()(bool v) const { return {v}; }
        MetadataValue operator()(std::int64_t v) const { return {v}; }
        MetadataValue operator()(std::uint64_t v) const { return {v}; }
        MetadataValue operator()(double v) const { return {v}; }
        MetadataValue operator()(const std::string& v) const { return {v}; }
        MetadataValue operator()(const InputValue::Array& items) const {
            Sequence sequence;
            sequence.reserve(items.size());
            for (const InputValue& item : items) {
                sequence.push_back(from_input_value(item));
            }
            return {std::move(sequence)};
        }
        MetadataValue operator()(const InputValue::Object& entries) const {
            Mapping mapping;
            mapping.reserve(entries.size());
            for (const auto& [key, item] : entries) {
                mapping.emplace_back(MetadataValue{key}, from_input_value(item));
            }
            return {std::move(mapping)};
        }
    };
    return std::visit(Visitor{}, value.data);
}

std::expected<InputValue, InputValueError> MetadataValue::to_json_value() const {
    return convert_at<JsonRules>(*this, 0);
}

std::expected<InputValue, InputValueError> input_value_from_yaml(const MetadataValue& value) {
    // `StrictRules` rejects non-finite floats and non-string keys while converting, before the
    // depth check below runs.
    auto converted = convert_at<StrictRules>(value, 0);
    if (!converted) {
        return converted;
    }
    // Checking the finished tree once is equivalent to checking every array and object as it
    // is built (the check never depends on the position) and stays linear.
    if (converted->get_if<InputValue::Array>() || converted->get_if<InputValue::Object>()) {
        if (auto checked = validate_input_value(*converted); !checked) {
            return std::unexpected(std::move(checked.error()));
        }
    }
    return converted;
}

std::string shortest_float_text(double value) {
    // Zero is handled apart to keep its sign: -0.0 gives "-0.0".
    if (value == 0.0) {
        return std::signbit(value) ? "-0.0" : "0.0";
    }
    // Shortest round-trip digits and their exponent, then laid out like common JSON writers do.
    char buffer[64];
    const auto written =
        std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific);
    std::string_view scientific(buffer, static_cast<std::size_t>(written.ptr - buffer));
    const std::size_t e_pos = scientific.find('e');
    std::string digits;
    for (char c : scientific.substr(0, e_pos)) {
        if (c != '.') {
            digits.push_back(c);
        }
    }
    // `atoi` accepts the exponent's explicit sign, so "e+03" gives 3.
    const int exponent = std::atoi(std::string(scientific.substr(e_pos + 1)).c_str());
    const int length = static_cast<int>(digits.size());
    const int point = exponent + 1;  // digits[0..point) lie before the decimal point
    std::string text = std::signbit(value) ? "-" : "";
    // Worked cases: 100.0 has digits "1" and point 3, giving "100.0"; 1234.5 has "12345" and point
    // 4, giving "1234.5". 0.001 has point -2, giving "0.001", and 1e-6 has point -5, giving
    // "1e-6". 1e16 has point 17, past 16, giving "1e16".
    if (point >= length && point <= 16) {
        text += digits;
        text.append(static_cast<std::size_t>(point - length), '0');
        text += ".0";
    } else if (point > 0 && point <= 16) {
        text += digits.substr(0, static_cast<std::size_t>(point));
        text += '.';
        text += digits.substr(static_cast<std::size_t>(point));
    } else if (point > -5 && point <= 0) {
        text += "0.";
        text.append(static_cast<std::size_t>(-point), '0');
        text += digits;
    } else {
        text += digits[0];
        if (length > 1) {
            text += '.';
            text += digits.substr(1);
        }
        text += fmt::format("e{}", exponent);
    }
    return text;
}

}  // namespace zelk::composer
