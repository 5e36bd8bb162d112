/*
 * Exposes composition, multi-pass rendering and verification to Python as four module functions
 * that take positional or keyword arguments. Each wrapper runs its body inside `guarded`, binds
 * its arguments, and turns them into core objects through the argument and conversion helpers. It
 * then calls the composer and either wraps the successful result as a new Python object or passes
 * the core error to raise_compose_error, which picks the typed exception class. compose and
 * compose_file share one body and differ only in the binding format string, so a binding error
 * names the function the caller actually used.
 */
#include "python/compose_functions.hpp"

#include <filesystem>
#include <utility>

#include "composer/composer.hpp"
#include "composer/verify.hpp"
#include "python/args.hpp"
#include "python/convert/maps.hpp"
#include "python/errors.hpp"
#include "python/types/compose_request.hpp"
#include "python/types/compose_result.hpp"
#include "python/types/parsed_template.hpp"
#include "python/types/verify_result.hpp"

namespace zelk::python {
namespace {

// Both composition entry points: the request's mode decides between file and profile.
PyObject* compose_request(PyObject* args, PyObject* kwargs, const char* format) {
    return guarded([&]() -> PyObject* {
        // request_argument is reached only when binding succeeded; a null from either step ends
        // the call with nullptr.
        PyObject* request = single_argument(args, kwargs, format, "request");
        const auto* core_request = request != nullptr ? request_argument(request) : nullptr;
        if (core_request == nullptr) {
            return nullptr;
        }
        // The core returns a result-or-error value: an error becomes a typed Zelk exception, and a
        // success is moved into its Python wrapper.
        auto result = composer::compose(*core_request);
        if (!result) {
            return raise_compose_error(result.error());
        }
        return wrap_compose_result(std::move(*result));
    });
}

PyObject* py_compose(PyObject*, PyObject* args, PyObject* kwargs) {
    // The text after ':' in the format is the function name the interpreter's binding errors
    // report, here "compose".
    return compose_request(args, kwargs, "O:compose");
}

PyObject* py_compose_file(PyObject*, PyObject* args, PyObject* kwargs) {
    // Same body as compose; only the ':' name differs, so the binding errors say "compose_file".
    return compose_request(args, kwargs, "O:compose_file");
}

PyObject* py_render_all(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        // The keyword list must end with nullptr. The const_cast is needed because
        // PyArg_ParseTupleAndKeywords takes char** although it never writes the names.
        static const char* keywords[] = {"parsed", "contexts", nullptr};
        PyObject* parsed = nullptr;
        PyObject* contexts = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:render_all", const_cast<char**>(keywords), &parsed,
                                         &contexts)) {
            return nullptr;
        }
        // A null here means `parsed` is not a ParsedTemplate, and it is reported as a TypeError
        // naming the parameter and the type it was given.
        const auto* core_parsed = unwrap_parsed_template(parsed);
        if (core_parsed == nullptr) {
            return raise_argument_type_error("parsed", "ParsedTemplate", parsed);
        }
        // On failure the conversion has already set the exception, so the wrapper only returns
        // nullptr.
        auto core_contexts = extract_pass_contexts(contexts);
        if (!core_contexts) {
            return nullptr;
        }
        auto text = composer::render_all(*core_parsed, *core_contexts);
        if (!text) {
            return raise_compose_error(text.error());
        }
        return to_py_str(*text);
    });
}

PyObject* py_verify(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"request", "deployed_path", nullptr};
        PyObject* request = nullptr;
        PyObject* deployed_path = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:verify", const_cast<char**>(keywords), &request,
                                         &deployed_path)) {
            return nullptr;
        }
        const auto* core_request = request_argument(request);
        if (core_request == nullptr) {
            return nullptr;
        }
        // os.fspath semantics: str and str-returning path objects are accepted, while bytes paths
        // fail here with the interpreter's TypeError.
        auto path_text = coerce_path_like(deployed_path);
        if (!path_text) {
            return nullptr;
        }
        // The UTF-8 text is moved into a filesystem path; verify then works against the deployed
        // file at that path.
        auto result = composer::verify(*core_request, std::filesystem::path(std::move(*path_text)));
        if (!result) {
            return raise_compose_error(result.error());
        }
        return wrap_verify_result(std::move(*result));
    });
}

// Each wrapper takes (self, args, kwargs), but PyCFunction declares two parameters. Casting
// through the generic void(*)() pointer avoids the compiler's incompatible-function-cast warning,
// and METH_KEYWORDS makes the interpreter call it with all three.
template <auto Function>
PyCFunction as_cfunction() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Function));
}

}  // namespace

// Each docstring begins with "name(params)\n--\n\n", the form CPython turns into
// __text_signature__, so inspect.signature and help show the parameters.
PyMethodDef compose_def = {
    "compose",
    as_cfunction<py_compose>(),
    METH_VARARGS | METH_KEYWORDS,
    "compose(request)\n--\n\n",
};

PyMethodDef compose_file_def = {
    "compose_file",
    as_cfunction<py_compose_file>(),
    METH_VARARGS | METH_KEYWORDS,
    "compose_file(request)\n--\n\n",
};

PyMethodDef render_all_def = {
    "render_all",
    as_cfunction<py_render_all>(),
    METH_VARARGS | METH_KEYWORDS,
    "render_all(parsed, contexts)\n--\n\n"
    "Render a parsed multi-pass template from fully resolved per-pass contexts.\n"
    "\n"
    "This low-level helper still applies each pass header's frontmatter defaults\n"
    "beneath the caller-supplied per-pass context, matching the native\n"
    "`zelk_composer::render_all()` behavior. Callers that want request/policy\n"
    "resolution, validation, and variable-source tracking should use\n"
    "`compose()` instead.",
};

PyMethodDef verify_def = {
    "verify",
    as_cfunction<py_verify>(),
    METH_VARARGS | METH_KEYWORDS,
    "verify(request, deployed_path)\n--\n\n",
};

}  // namespace zelk::python
