/*
 * Holds the out-of-line part of UTF-8 extraction, used when a str is not all ASCII, and the
 * copying form of utf8_view. Both return nullopt with an exception set on failure.
 */
#include "python/convert/basic.hpp"

#include "python/errors.hpp"

namespace zelk::python {

std::optional<std::string_view> non_ascii_utf8_view(PyObject* text) {
    Py_ssize_t size = 0;
    // PyUnicode_AsUTF8AndSize stores the UTF-8 form inside the str, so the returned view stays
    // valid as long as the str lives.
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (data == nullptr) {
        // Only the encode error caused by lone surrogates is turned into ZelkValidationError.
        // Other failures, such as MemoryError, propagate unchanged.
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
            return std::nullopt;
        }
        PyErr_Clear();
        raise_validation_error(
            "strings must be valid Unicode text: lone surrogates cannot be encoded as UTF-8");
        return std::nullopt;
    }
    return std::string_view(data, static_cast<std::size_t>(size));
}

std::optional<std::string> utf8_text(PyObject* text) {
    auto view = utf8_view(text);
    if (!view) {
        return std::nullopt;
    }
    return std::string(*view);
}

}  // namespace zelk::python
