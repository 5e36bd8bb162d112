/*
 * Provides four document functions for Python: input validation, YAML-to-input-value conversion,
 * template parsing and per-pass token discovery. Each one binds a single argument with
 * `single_argument`, checks or converts it, and calls one core routine. A core failure becomes the
 * compose error's typed exception, and a wrong argument type becomes a TypeError. Every body runs
 * inside `guarded`, so escaping C++ exceptions become Python ones. `as_function` adapts the
 * three-argument signatures for the method table entries at the end.
 */
#include "python/functions_documents.hpp"

#include "composer/frontmatter/parser.hpp"
#include "composer/yaml/metadata.hpp"
#include "python/args.hpp"
#include "python/convert/values.hpp"
#include "python/errors.hpp"
#include "python/py_ref.hpp"
#include "python/types/names.hpp"
#include "python/types/parsed_template.hpp"

namespace zelk::python {
namespace {

PyObject* py_validate_input_value(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        PyObject* value = single_argument(args, kwargs, "O:validate_input_value", "value");
        // Only success matters here. The validated value is discarded, and on failure the helper
        // has already set the exception, so returning nullptr is enough.
        if (value == nullptr || !validated_input_value(value)) {
            return nullptr;
        }
        Py_RETURN_NONE;
    });
}

PyObject* py_input_value_from_yaml(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        PyObject* input = single_argument(args, kwargs, "O:input_value_from_yaml", "input");
        if (input == nullptr) {
            return nullptr;
        }
        // An empty result means the input could not be read as text, and the exception is already
        // set.
        const auto text = str_argument(input, "input");
        if (!text) {
            return nullptr;
        }
        auto value = composer::yaml::input_value_from_yaml_text(*text);
        if (!value) {
            return raise_compose_error(value.error());
        }
        // The core value is converted into plain Python objects, and a conversion failure surfaces
        // as nullptr.
        return json_to_py(*value);
    });
}

PyObject* py_parse_template_document(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        PyObject* input = single_argument(args, kwargs, "O:parse_template_document", "input");
        if (input == nullptr) {
            return nullptr;
        }
        const auto text = str_argument(input, "input");
        if (!text) {
            return nullptr;
        }
        auto parsed = composer::parse_template_document(*text);
        if (!parsed) {
            return raise_compose_error(parsed.error());
        }
        return wrap_parsed_template(std::move(*parsed));
    });
}

PyObject* py_discover_all_pass_tokens(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        PyObject* argument = single_argument(args, kwargs, "O:discover_all_pass_tokens", "parsed");
        if (argument == nullptr) {
            return nullptr;
        }
        const composer::ParsedTemplate* parsed = unwrap_parsed_template(argument);
        if (parsed == nullptr) {
            return raise_argument_type_error("parsed", "ParsedTemplate", argument);
        }
        // The PyRef owns the dict, so any early return below drops a partly filled dict instead of
        // leaking it.
        PyRef tokens = PyRef::steal(PyDict_New());
        if (!tokens) {
            return nullptr;
        }
        // Each pass number becomes an int key whose value is the list of that pass's variable
        // names, so pass 2 yields `{2: [...]}`. When no tokens are found, the result is an empty
        // dict.
        for (const auto& [pass_number, names] : composer::discover_all_pass_tokens(*parsed)) {
            PyRef key = PyRef::steal(PyLong_FromUnsignedLong(pass_number));
            PyRef list = PyRef::steal(variable_name_list(names));
            // PyDict_SetItem takes its own references, so `key` and `list` are still released by
            // their PyRefs at the end of each iteration.
            if (!key || !list || PyDict_SetItem(tokens.get(), key.get(), list.get()) < 0) {
                return nullptr;
            }
        }
        // Ownership of the filled dict passes to the caller as the function's new reference.
        return tokens.release();
    });
}

// The cast through a generic function pointer lets a keyword-taking function fill the PyCFunction
// slot. The METH_KEYWORDS flag on each entry makes CPython call it with three arguments.
PyCFunction as_function(PyCFunctionWithKeywords function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

}  // namespace

PyMethodDef validate_input_value_def = {
    "validate_input_value",
    as_function(py_validate_input_value),
    METH_VARARGS | METH_KEYWORDS,
    "validate_input_value(value)\n--\n\n",
};

PyMethodDef input_value_from_yaml_def = {
    "input_value_from_yaml",
    as_function(py_input_value_from_yaml),
    METH_VARARGS | METH_KEYWORDS,
    "input_value_from_yaml(input)\n--\n\n",
};

PyMethodDef parse_template_document_def = {
    "parse_template_document",
    as_function(py_parse_template_document),
    METH_VARARGS | METH_KEYWORDS,
    "parse_template_document(input)\n--\n\n",
};

PyMethodDef discover_all_pass_tokens_def = {
    "discover_all_pass_tokens",
    as_function(py_discover_all_pass_tokens),
    METH_VARARGS | METH_KEYWORDS,
    "discover_all_pass_tokens(parsed)\n--\n\n",
};

}  // namespace zelk::python
