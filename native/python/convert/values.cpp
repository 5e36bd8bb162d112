/*
 * Converts Python values into the core's InputValue model and converts core values back into
 * Python objects. The forward direction plugs InputValueSink into the shared PyValueWalker, which
 * holds all the rules for accepting values. validated_input_value then runs the core's own check
 * and re-raises any failure as ZelkValidationError with the core's diagnostic code. The reverse
 * direction visits InputValue's variant with ToPython, recursing through json_to_py to build None,
 * bool, int, float, str, list and dict. var_map_to_py and metadata_map_to_py build dicts from the
 * core's maps on top of it. Every function returns nullptr or nullopt with an exception set on
 * failure.
 */
#include "python/convert/values.hpp"

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "python/args.hpp"
#include "python/convert/basic.hpp"
#include "python/convert/walker.hpp"
#include "python/errors.hpp"
#include "python/py_ref.hpp"

namespace zelk::python {
namespace {

using composer::InputValue;

// Builds the input-value model: objects are maps ordered by key.
struct InputValueSink {
    using Value = InputValue;
    using Array = InputValue::Array;
    using Object = InputValue::Object;
    using Key = std::string;

    static Value null() { return InputValue(); }
    static Value boolean(bool value) { return InputValue(value); }
    static Value integer(std::int64_t value) { return InputValue(value); }
    static Value unsigned_integer(std::uint64_t value) { return InputValue(value); }
    static Value floating(double value) { return InputValue(value); }
    static Value string(std::string_view text) { return InputValue(std::string(text)); }
    // The hint is the exact list length for an exact list and 0 for a generic iterable, which
    // grows as it is read.
    static Array new_array(std::size_t size_hint) {
        Array items;
        items.reserve(size_hint);
        return items;
    }
    // The size hint is ignored because the object is a map, not a vector, so there is nothing to
    // reserve.
    static Object new_object(std::size_t) { return {}; }
    static void push(Array& items, Value value) { items.push_back(std::move(value)); }
    static Key key(std::string_view text) { return std::string(text); }
    // The walker puts distinct keys into one object, so every call inserts; insert_or_assign would
    // keep the last value if a key ever repeated.
    static void put(Object& entries, Key key, Value value) {
        entries.insert_or_assign(std::move(key), std::move(value));
    }
    static Value array(Array items) { return InputValue(std::move(items)); }
    static Value object(Object entries) { return InputValue(std::move(entries)); }
};

// Each overload returns a new reference, or nullptr with an exception set. Containers recurse
// through json_to_py, so the whole tree is converted depth first.
struct ToPython {
    PyObject* operator()(InputValue::Null) const { Py_RETURN_NONE; }
    PyObject* operator()(bool value) const { return PyBool_FromLong(value ? 1 : 0); }
    PyObject* operator()(std::int64_t value) const { return PyLong_FromLongLong(value); }
    // Unsigned values get their own overload so numbers above the signed range, such as 2^63, come
    // back as positive Python ints.
    PyObject* operator()(std::uint64_t value) const { return PyLong_FromUnsignedLongLong(value); }
    PyObject* operator()(double value) const { return PyFloat_FromDouble(value); }
    PyObject* operator()(const std::string& value) const { return to_py_str(value); }
    PyObject* operator()(const InputValue::Array& items) const {
        // PyList_SET_ITEM steals each converted item. If a later item fails, PyRef drops the
        // partly filled list, and its still-empty NULL slots are skipped when the list is freed.
        PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
        if (!list) {
            return nullptr;
        }
        Py_ssize_t i = 0;
        for (const InputValue& item : items) {
            PyObject* converted = json_to_py(item);
            if (converted == nullptr) {
                return nullptr;
            }
            PyList_SET_ITEM(list.get(), i++, converted);
        }
        return list.release();
    }
    PyObject* operator()(const InputValue::Object& entries) const {
        PyRef dict = PyRef::steal(PyDict_New());
        if (!dict) {
            return nullptr;
        }
        for (const auto& [key, item] : entries) {
            // Both the value and the key are converted before one combined check. PyDict_SetItem
            // does not steal its arguments, so the PyRefs release their own references whether the
            // insert succeeds or fails.
            PyRef converted = PyRef::steal(json_to_py(item));
            PyRef key_object = PyRef::steal(to_py_str(key));
            if (!converted || !key_object ||
                PyDict_SetItem(dict.get(), key_object.get(), converted.get()) < 0) {
                return nullptr;
            }
        }
        return dict.release();
    }
};

}  // namespace

std::optional<InputValue> py_to_json_value(PyObject* object) {
    // The sink has no state of its own; the walker keeps its own open-container path and key
    // cache, so each call starts fresh at depth 0.
    InputValueSink sink;
    return convert_detail::PyValueWalker<InputValueSink>(sink).convert(object, 0);
}

std::optional<InputValue> validated_input_value(PyObject* object) {
    auto value = py_to_json_value(object);
    if (!value) {
        return std::nullopt;
    }
    // The core's check runs on the fully converted value, and its message and diagnostic code are
    // carried into the ZelkValidationError.
    if (auto checked = composer::validate_input_value(*value); !checked) {
        raise_validation_error(checked.error().message, composer::as_str(checked.error().code));
        return std::nullopt;
    }
    return value;
}

PyObject* json_to_py(const InputValue& value) {
    // std::visit picks the ToPython overload that matches the alternative the value currently
    // holds.
    return std::visit(ToPython{}, value.data);
}

PyObject* var_map_to_py(const composer::VariableMap& map) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) {
        return nullptr;
    }
    for (const auto& [name, value] : map) {
        PyRef converted = PyRef::steal(json_to_py(value));
        // The dict key is built from the name's C string, and a failed conversion or insert
        // returns nullptr, with PyRef freeing the partial dict.
        if (!converted || PyDict_SetItemString(dict.get(), name.as_str().c_str(), converted.get()) < 0) {
            return nullptr;
        }
    }
    return dict.release();
}

PyObject* metadata_map_to_py(const composer::MetadataMap& map) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) {
        return nullptr;
    }
    for (const auto& [key, value] : map) {
        // A metadata entry that cannot be expressed as an input value is reported as
        // ZelkConfigError with the config-parse diagnostic code, not as a validation error.
        auto json = value.to_json_value();
        if (!json) {
            return raise_config_error(json.error().message,
                                      composer::as_str(composer::DiagnosticCode::ErrConfigParse));
        }
        PyRef converted = PyRef::steal(json_to_py(*json));
        PyRef key_object = PyRef::steal(to_py_str(key));
        if (!converted || !key_object || PyDict_SetItem(dict.get(), key_object.get(), converted.get()) < 0) {
            return nullptr;
        }
    }
    return dict.release();
}

}  // namespace zelk::python
