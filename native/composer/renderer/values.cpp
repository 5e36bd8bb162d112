#include "composer/renderer/values.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <variant>

#include "composer/renderer.hpp"

namespace zelk::composer {
namespace {

using jinja::ErrorKind;
using jinja::Result;
using jinja::Value;

Result<Value> convert(const InputValue& input, std::size_t depth);

// The engine map of an ordered map of input values, whose values lie at `depth`; `key_text` turns
// a key into its text. The keys of an ordered map are distinct and already in order.
template <typename Map, typename KeyText>
Result<Value> map_of(const Map& entries, KeyText key_text, std::size_t depth) {
    jinja::ValueMap::EntryList out;
    out.reserve(entries.size());
    for (const auto& [key, input] : entries) {
        auto value = convert(input, depth);
        if (!value) {
            return value;
        }
        out.emplace_back(Value::from_string(key_text(key)), std::move(*value));
    }
    return Value::map(jinja::ValueMap::from_distinct(std::move(out)));
}

// Depth-checked so that a hand-built value from a C++ caller cannot exhaust the stack; values
// accepted from outside are already bounded by the same limit.
Result<Value> convert(const InputValue& input, std::size_t depth) {
    if (depth > kMaxValueDepth) {
        return jinja::fail(ErrorKind::LimitExceeded,
                           fmt::format("context values are nested deeper than {} levels", kMaxValueDepth));
    }
    struct Visitor {
        std::size_t depth;
        Result<Value> operator()(InputValue::Null) const { return Value::none(); }
        Result<Value> operator()(bool b) const { return Value::from_bool(b); }
        Result<Value> operator()(std::int64_t i) const { return Value::from_int(i); }
        Result<Value> operator()(std::uint64_t u) const { return Value::from_uint(u); }
        Result<Value> operator()(double f) const { return Value::from_float(f); }
        Result<Value> operator()(const std::string& s) const { return Value::from_string(s); }
        Result<Value> operator()(const InputValue::Array& items) const {
            jinja::ValueList out;
            out.reserve(items.size());
            for (const InputValue& item : items) {
                auto value = convert(item, depth + 1);
                if (!value) {
                    return value;
                }
                out.push_back(std::move(*value));
            }
            return Value::seq(std::move(out));
        }
        Result<Value> operator()(const InputValue::Object& entries) const {
            return map_of(
                entries, [](const std::string& key) -> const std::string& { return key; }, depth + 1);
        }
    };
    return std::visit(Visitor{depth}, input.data);
}

}  // namespace

EngineValueSink::Array EngineValueSink::new_array(std::size_t size_hint) {
    Array array;
    array.reserve(size_hint);
    return array;
}

EngineValueSink::Object EngineValueSink::new_object(std::size_t size) {
    Object object;
    object.reserve(size);
    return object;
}

void EngineValueSink::push(Array& array, Value value) {
    array.push_back(std::move(value));
}

void EngineValueSink::put(Object& object, Key key, Value value) {
    object.emplace_back(std::move(key), std::move(value));
}

Value EngineValueSink::array(Array array) {
    return Value::seq(std::move(array));
}

namespace {

// Key byte order; keys mostly differ at their first byte, which decides without a call.
bool key_less(const jinja::ValueMap::Entry& a, const jinja::ValueMap::Entry& b) {
    const std::string_view x = a.first.str();
    const std::string_view y = b.first.str();
    if (!x.empty() && !y.empty() && x.front() != y.front()) {
        return static_cast<unsigned char>(x.front()) < static_cast<unsigned char>(y.front());
    }
    return x < y;
}

// Maps up to this size (records, mostly) are ordered by insertion.
constexpr std::size_t kSmallObject = 16;

// An insertion sort by swaps, which exchange values without touching their counts; entries
// already in place are left untouched, as most are.
void sort_small_object(EngineValueSink::Object& object) {
    for (std::size_t i = 1; i < object.size(); ++i) {
        for (std::size_t at = i; at > 0 && key_less(object[at], object[at - 1]); --at) {
            object[at].swap(object[at - 1]);
        }
    }
}

}  // namespace

Value EngineValueSink::object(Object object) {
    if (object.size() <= kSmallObject) {
        sort_small_object(object);
    } else {
        std::sort(object.begin(), object.end(), key_less);
    }
    return Value::map(jinja::ValueMap::from_distinct(std::move(object)));
}

Result<Value> to_engine_value(const InputValue& value) {
    return convert(value, 0);
}

Result<Value> layered_engine_context(const VariableMap& beneath, const VariableMap& over) {
    jinja::ValueMap::EntryList out;
    out.reserve(beneath.size() + over.size());
    auto lower = beneath.begin();
    auto upper = over.begin();
    while (lower != beneath.end() || upper != over.end()) {
        // The next name of either map; a name both have is taken from `over`.
        const VariableMap::value_type* entry = nullptr;
        if (upper == over.end() || (lower != beneath.end() && lower->first < upper->first)) {
            entry = &*lower++;
        } else {
            if (lower != beneath.end() && lower->first == upper->first) {
                ++lower;
            }
            entry = &*upper++;
        }
        auto value = convert(entry->second, 1);
        if (!value) {
            return value;
        }
        out.emplace_back(Value::from_string(entry->first.as_str()), std::move(*value));
    }
    return Value::map(jinja::ValueMap::from_distinct(std::move(out)));
}

namespace renderer_detail {

Result<Value> engine_context(const VariableMap& variables) {
    return map_of(
        variables, [](const VariableName& name) -> const std::string& { return name.as_str(); }, 1);
}

Result<Value> engine_context(const std::map<std::string, InputValue>& variables) {
    return map_of(
        variables, [](const std::string& key) -> const std::string& { return key; }, 1);
}

Result<Value> engine_context(const InputValue& context) {
    if (context.is_null()) {
        return Value::map({});
    }
    if (const auto* entries = context.get_if<InputValue::Object>()) {
        return engine_context(*entries);
    }
    return jinja::fail(ErrorKind::InvalidOperation,
                       fmt::format("template context must be an object, not {}", context.kind_name()));
}

}  // namespace renderer_detail
}  // namespace zelk::composer
