/*
 * Turns a parsed JSON document into an engine Value by walking it recursively. Each scalar kind
 * maps to the matching Value constructor, arrays become sequences of converted items, and objects
 * become maps keyed by string values.
 */
#include "jinja/json.hpp"

namespace zelk::jinja {

Value value_from_json(const nlohmann::ordered_json& json) {
    switch (json.type()) {
        case nlohmann::ordered_json::value_t::null:
            return Value::none();
        case nlohmann::ordered_json::value_t::boolean:
            return Value::from_bool(json.get<bool>());
        case nlohmann::ordered_json::value_t::number_integer:
            return Value::from_int(json.get<std::int64_t>());
        case nlohmann::ordered_json::value_t::number_unsigned:
            return Value::from_uint(json.get<std::uint64_t>());
        case nlohmann::ordered_json::value_t::number_float:
            return Value::from_float(json.get<double>());
        case nlohmann::ordered_json::value_t::string:
            return Value::from_string(json.get<std::string>());
        case nlohmann::ordered_json::value_t::array: {
            ValueList items;
            items.reserve(json.size());
            for (const auto& x : json) {
                items.push_back(value_from_json(x));
            }
            return Value::seq(std::move(items));
        }
        case nlohmann::ordered_json::value_t::object: {
            ValueMap m;
            m.reserve(json.size());
            for (const auto& [k, x] : json.items()) {
                // Keys are visited in the document's order. insert_or_assign means a repeated key
                // keeps the value converted last rather than failing.
                m.insert_or_assign(Value::from_string(k), value_from_json(x));
            }
            return Value::map(std::move(m));
        }
        // Any other JSON kind, such as nlohmann's binary or discarded values, becomes none.
        default:
            return Value::none();
    }
}

}  // namespace zelk::jinja
