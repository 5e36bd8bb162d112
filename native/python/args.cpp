/*
 * Converts values between Python objects and C++: strs to UTF-8 text (borrowed or copied), dict
 * checks, path-like objects through `os.fspath`, integers to unsigned 64-bit, and rendered text
 * back into a str. Failures come back as nullptr or nullopt, with the Python error set by the call
 * that failed or by the raise helper the code calls.
 */
#include "python/args.hpp"

#include <cstdint>
#include <cstring>

#include "python/errors.hpp"
#include "python/py_ref.hpp"

namespace zelk::python {
namespace {

// The str's own UTF-8 buffer; a str that has none (lone surrogates) raises Python's encoding error.
std::optional<std::string_view> utf8_buffer_of(PyObject* text) {
    Py_ssize_t size = 0;
    // The buffer is cached on the str object itself, so the returned view is valid only while
    // `text` is alive.
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (data == nullptr) {
        return std::nullopt;
    }
    return std::string_view(data, static_cast<std::size_t>(size));
}

std::optional<std::string> utf8_of(PyObject* text) {
    const auto buffer = utf8_buffer_of(text);
    if (!buffer) {
        return std::nullopt;
    }
    // Copied so the result outlives the str it came from.
    return std::string(*buffer);
}

}  // namespace

PyObject* single_argument(PyObject* args, PyObject* kwargs, const char* format, const char* parameter) {
    // PyArg expects a null-terminated keyword list; `format` must hold exactly one object slot for
    // `value`.
    const char* keywords[] = {parameter, nullptr};
    PyObject* value = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &value)) {
        return nullptr;
    }
    return value;
}

PyObject* expect_dict(PyObject* value, std::string_view message) {
    if (PyDict_Check(value)) {
        return value;
    }
    return raise_validation_error(message);
}

std::optional<std::string> extract_string_key(PyObject* key, std::string_view message) {
    if (PyUnicode_Check(key)) {
        if (auto text = utf8_of(key)) {
            return text;
        }
        // Drops the encoding error of a str with lone surrogates so that only the validation error
        // below is raised.
        PyErr_Clear();
    }
    raise_validation_error(message);
    return std::nullopt;
}

std::optional<std::string> coerce_path_like(PyObject* value) {
    // `os.fspath` accepts str, bytes and `os.PathLike` objects; a bytes result is rejected below.
    PyRef os = PyRef::steal(PyImport_ImportModule("os"));
    if (!os) {
        return std::nullopt;
    }
    PyRef fspath = PyRef::steal(PyObject_GetAttrString(os.get(), "fspath"));
    if (!fspath) {
        return std::nullopt;
    }
    PyRef result = PyRef::steal(PyObject_CallOneArg(fspath.get(), value));
    if (!result) {
        return std::nullopt;
    }
    if (!PyUnicode_Check(result.get())) {
        PyErr_Format(PyExc_TypeError, "path must be str, not %.200s", Py_TYPE(result.get())->tp_name);
        return std::nullopt;
    }
    return utf8_of(result.get());
}

std::optional<std::string> str_argument(PyObject* value, const char* parameter) {
    const auto text = str_view_argument(value, parameter);
    if (!text) {
        return std::nullopt;
    }
    return std::string(*text);
}

std::optional<std::string_view> str_view_argument(PyObject* value, const char* parameter) {
    if (!PyUnicode_Check(value)) {
        raise_argument_type_error(parameter, "str", value);
        return std::nullopt;
    }
    return utf8_buffer_of(value);
}

std::optional<std::uint64_t> u64_argument(PyObject* value, const char* parameter) {
    PyRef index = PyRef::steal(PyNumber_Index(value));
    if (!index) {
        // Only a TypeError, from a value with no `__index__`, is replaced by the parameter's type
        // error; other errors pass through unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            raise_argument_type_error(parameter, "int", value);
        }
        return std::nullopt;
    }
    const unsigned long long n = PyLong_AsUnsignedLongLong(index.get());
    // -1 is also the valid result 2^64-1, so only a set error marks failure, such as the
    // OverflowError for a negative int.
    if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(n);
}

namespace {

// Whether every byte of `text` is ASCII, eight bytes at a time.
bool is_ascii(std::string_view text) {
    std::uint64_t seen = 0;
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word = 0;
        // `memcpy` reads eight bytes without needing alignment; OR-ing every byte together leaves
        // a high bit set if any byte is non-ASCII.
        std::memcpy(&word, text.data() + i, sizeof word);
        seen |= word;
    }
    for (; i < text.size(); ++i) {
        seen |= static_cast<unsigned char>(text[i]);
    }
    return (seen & 0x8080808080808080ull) == 0;
}

}  // namespace

PyObject* to_py_str(std::string_view text) {
    // Rendered documents are mostly ASCII, which is copied into a str as it is: cheaper than
    // the UTF-8 decoder's own scan and copy.
    if (is_ascii(text)) {
        // A maxchar of 127 makes a one-byte-per-character ASCII str, whose storage the UTF-8 bytes
        // fill directly.
        PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127);
        if (str != nullptr && !text.empty()) {
            std::memcpy(PyUnicode_DATA(str), text.data(), text.size());
        }
        return str;
    }
    // "replace" turns invalid UTF-8 sequences into U+FFFD instead of failing.
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

}  // namespace zelk::python
