/*
 * Provides the Python function validate(request). It accepts one ComposeRequest, runs
 * composer::validate on it and returns the wrapped validation report, raising a Python exception
 * when the composer returns an error.
 */
#include "python/validate_function.hpp"

#include <utility>

#include "composer/validate.hpp"
#include "python/args.hpp"
#include "python/errors.hpp"
#include "python/types/compose_request.hpp"
#include "python/types/validation_report.hpp"

namespace zelk::python {
namespace {

PyObject* py_validate(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        PyObject* request = single_argument(args, kwargs, "O:validate", "request");
        // A nullptr from single_argument means argument parsing has already raised, so
        // request_argument is skipped and the nullptr is returned as is.
        const auto* core_request = request != nullptr ? request_argument(request) : nullptr;
        if (core_request == nullptr) {
            return nullptr;
        }
        auto report = composer::validate(*core_request);
        if (!report) {
            return raise_compose_error(report.error());
        }
        return wrap_validation_report(std::move(*report));
    });
}

}  // namespace

PyMethodDef validate_def = {
    "validate",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_validate)),
    METH_VARARGS | METH_KEYWORDS,
    "validate(request)\n--\n\n",
};

}  // namespace zelk::python
