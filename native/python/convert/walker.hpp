#pragma once
// The one reading of a Python value tree, shared by every target model. The rules (which
// Python types are accepted, in which order they are tried, and every refusal) live here; a
// sink only builds its own values from what the walk hands it.
//
// A sink provides `Value`, `Array`, `Object` and:
//   Value null(); Value boolean(bool); Value integer(std::int64_t); Value unsigned_integer(std::uint64_t);
//   Value floating(double); Value string(std::string_view);
//   Array new_array(std::size_t size_hint); Object new_object(std::size_t size);
//   Key key(std::string_view text); void push(Array&, Value); void put(Object&, Key, Value);
//   Value array(Array); Value object(Object);
// Values are made depth first: a container's items are pushed or put before the container is
// closed by `array` or `object`. The keys put into one object are distinct, as a dict's are. A
// key made once may be put into many objects.
// Texts handed to the sink view Python's buffers and are valid only during the call.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "composer/types/input_value.hpp"
#include "python/convert/basic.hpp"
#include "python/errors.hpp"
#include "python/py_ref.hpp"

namespace zelk::python::convert_detail {

// How often a long iteration lets pending signals (Ctrl-C) interrupt it.
inline constexpr std::size_t kSignalCheckInterval = 4096;

inline bool is_numpy_bool(PyObject* object) {
    const char* name = Py_TYPE(object)->tp_name;
    return std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0;
}

template <typename Sink>
class PyValueWalker {
  public:
    using Value = typename Sink::Value;

    explicit PyValueWalker(Sink& sink) : sink_(sink) {}

    std::optional<Value> convert(PyObject* object, std::size_t depth) {
        // Exact built-in types first: none of the earlier rules can apply to them, so the
        // answer is the same as the full rule order below, found without probing slots.
        if (PyUnicode_CheckExact(object)) {
            return convert_text(object);
        }
        if (PyDict_CheckExact(object)) {
            return convert_container(object, depth, &PyValueWalker::convert_dict);
        }
        if (PyList_CheckExact(object)) {
            return convert_container(object, depth, &PyValueWalker::convert_list);
        }
        if (object == Py_None) {
            return sink_.null();
        }
        if (PyLong_CheckExact(object)) {
            int overflow = 0;
            const long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
            // An exact int reports only overflow; past the signed range the rules below decide.
            if (overflow == 0) {
                return sink_.integer(static_cast<std::int64_t>(value));
            }
        }
        if (PyFloat_CheckExact(object)) {
            return convert_float(object, false);
        }
        if (PyBool_Check(object) || is_numpy_bool(object)) {
            const int truth = PyObject_IsTrue(object);
            if (truth < 0) {
                return std::nullopt;
            }
            return sink_.boolean(truth == 1);
        }
        bool too_large_for_integers = false;
        if (PyIndex_Check(object)) {
            auto integer = convert_integer(object, too_large_for_integers);
            if (integer || PyErr_Occurred()) {
                return integer;
            }
        }
        const PyNumberMethods* number = Py_TYPE(object)->tp_as_number;
        if (too_large_for_integers || PyFloat_Check(object) ||
            (number != nullptr && number->nb_float != nullptr)) {
            return convert_float(object, too_large_for_integers);
        }
        if (PyUnicode_Check(object)) {
            return convert_text(object);
        }
        if (PyDict_Check(object)) {
            return convert_container(object, depth, &PyValueWalker::convert_dict);
        }
        if (Py_TYPE(object)->tp_iter != nullptr || PySequence_Check(object)) {
            return convert_container(object, depth, &PyValueWalker::convert_iterable);
        }
        return unsupported(object);
    }

  private:
    using ContainerReader = std::optional<Value> (PyValueWalker::*)(PyObject*, std::size_t);

    static std::optional<Value> unsupported(PyObject* object) {
        raise_validation_error(fmt::format("unsupported Python value type for compose input: {}",
                                           _PyType_Name(Py_TYPE(object))));
        return std::nullopt;
    }

    std::optional<Value> convert_text(PyObject* object) {
        const auto text = utf8_view(object);
        if (!text) {
            return std::nullopt;
        }
        return sink_.string(*text);
    }

    // nullopt without an exception when the integer fits neither 64-bit range.
    std::optional<Value> convert_integer(PyObject* object, bool& too_large) {
        PyRef index = PyRef::steal(PyNumber_Index(object));
        if (!index) {
            return std::nullopt;
        }
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
        if (value == -1 && PyErr_Occurred()) {
            return std::nullopt;
        }
        if (overflow == 0) {
            return sink_.integer(static_cast<std::int64_t>(value));
        }
        if (overflow > 0) {
            const unsigned long long unsigned_value = PyLong_AsUnsignedLongLong(index.get());
            if (!(unsigned_value == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
                return sink_.unsigned_integer(static_cast<std::uint64_t>(unsigned_value));
            }
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) {
                return std::nullopt;
            }
            PyErr_Clear();
        }
        too_large = true;
        return std::nullopt;
    }

    std::optional<Value> convert_float(PyObject* object, bool is_large_integer) {
        const double value = PyFloat_AsDouble(object);
        if (value == -1.0 && PyErr_Occurred()) {
            // An int beyond the float range is no number this model can hold.
            if (is_large_integer && PyErr_ExceptionMatches(PyExc_OverflowError)) {
                PyErr_Clear();
                return unsupported(object);
            }
            return std::nullopt;
        }
        if (!std::isfinite(value)) {
            raise_validation_error("floating-point values must be finite");
            return std::nullopt;
        }
        return sink_.floating(value);
    }

    std::optional<Value> convert_container(PyObject* object, std::size_t depth, ContainerReader reader) {
        if (depth >= composer::kMaxValueDepth) {
            raise_validation_error(
                fmt::format("compose input nests deeper than {} levels", composer::kMaxValueDepth));
            return std::nullopt;
        }
        // The open containers form one path from the root, at most kMaxValueDepth long.
        if (std::find(open_.begin(), open_.end(), object) != open_.end()) {
            raise_validation_error("compose input contains a container that holds itself");
            return std::nullopt;
        }
        open_.push_back(object);
        auto value = (this->*reader)(object, depth + 1);
        open_.pop_back();
        return value;
    }

    std::optional<Value> convert_dict(PyObject* dict, std::size_t depth) {
        auto entries = sink_.new_object(static_cast<std::size_t>(PyDict_GET_SIZE(dict)));
        const bool read = for_each_dict_item(dict, [&](PyObject* key, PyObject* item) {
            if (!PyUnicode_Check(key)) {
                raise_validation_error("object keys must be strings");
                return false;
            }
            // A copy: converting the value may reuse the key's slot.
            auto sink_key = key_of(key);
            if (!sink_key) {
                return false;
            }
            auto value = convert(item, depth);
            if (!value) {
                return false;
            }
            sink_.put(entries, std::move(*sink_key), std::move(*value));
            return true;
        });
        if (!read) {
            return std::nullopt;
        }
        return sink_.object(std::move(entries));
    }

    // An exact list read by index, re-checking its length at every step exactly as its
    // iterator does, so caller code that changes the list sees the same behaviour.
    std::optional<Value> convert_list(PyObject* list, std::size_t depth) {
        auto items = sink_.new_array(static_cast<std::size_t>(PyList_GET_SIZE(list)));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
            const PyRef item = PyRef::borrow(PyList_GET_ITEM(list, i));
            if (!push_item(items, item.get(), depth, static_cast<std::size_t>(i))) {
                return std::nullopt;
            }
        }
        return sink_.array(std::move(items));
    }

    std::optional<Value> convert_iterable(PyObject* iterable, std::size_t depth) {
        auto items = sink_.new_array(0);
        std::size_t index = 0;
        const bool read =
            for_each_item(iterable, [&](PyObject* item) { return push_item(items, item, depth, index++); });
        if (!read) {
            return std::nullopt;
        }
        return sink_.array(std::move(items));
    }

    // The sink's key for the str `key`, made once per str object while it stays in its slot;
    // nullopt with an exception set when the text has no UTF-8 form.
    std::optional<typename Sink::Key> key_of(PyObject* key) {
        const auto address = reinterpret_cast<std::uintptr_t>(key);
        RecentKey& slot = recent_keys_[((address >> 4) * 0x9E3779B97F4A7C15ull) >> (64 - kRecentKeyBits)];
        if (slot.object.get() != key) {
            const auto text = utf8_view(key);
            if (!text) {
                return std::nullopt;
            }
            slot.key = sink_.key(*text);
            slot.object = PyRef::borrow(key);
        }
        return slot.key;
    }

    bool push_item(typename Sink::Array& items, PyObject* item, std::size_t depth, std::size_t index) {
        auto value = convert(item, depth);
        if (!value) {
            return false;
        }
        sink_.push(items, std::move(*value));
        return (index + 1) % kSignalCheckInterval != 0 || PyErr_CheckSignals() == 0;
    }

    // Keys made lately, by the str they were made from. A slot holds a reference to its str,
    // so no other object can take its address while it is there: the same address is the same
    // text. Maps built from shared key objects (literals, parsed JSON) make each key once.
    struct RecentKey {
        PyRef object;
        typename Sink::Key key;
    };
    static constexpr unsigned kRecentKeyBits = 6;

    Sink& sink_;
    std::vector<PyObject*> open_;
    std::array<RecentKey, std::size_t{1} << kRecentKeyBits> recent_keys_{};
};

}  // namespace zelk::python::convert_detail
