/*
 * Exposes the core include expansion to Python as `expand_includes`. The entry point binds
 * `template_path`, `root` and an optional `policy`, turns both paths from path-like objects into
 * text, and canonicalises the root before anything is expanded. It then passes the template path,
 * the canonical root and a policy value to the core expansion and wraps the result as a Python
 * object. Argument problems become TypeError or whatever the path coercion set. A root that fails
 * canonicalisation becomes ZelkConfigError, and an expansion failure becomes the compose error's
 * typed exception.
 */
#include "python/expand_includes.hpp"

#include <filesystem>

#include "composer/include/expansion.hpp"
#include "composer/path_containment.hpp"
#include "python/args.hpp"
#include "python/errors.hpp"
#include "python/types/compose_policy.hpp"
#include "python/types/expanded_template.hpp"

namespace zelk::python {
namespace {

PyObject* py_expand_includes(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"template_path", "root", "policy", nullptr};
        PyObject* template_path = nullptr;
        PyObject* root = nullptr;
        // Omitting `policy` and passing None are the same case, because the `|O` format leaves
        // this default untouched.
        PyObject* policy = Py_None;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:expand_includes", const_cast<char**>(keywords),
                                         &template_path, &root, &policy)) {
            return nullptr;
        }
        const composer::ComposePolicy* given = nullptr;
        if (policy != Py_None) {
            given = unwrap_compose_policy(policy);
            // A non-None object that does not unwrap to a ComposePolicy is reported as a TypeError
            // naming the received type.
            if (given == nullptr) {
                return raise_argument_type_error("policy", "ComposePolicy or None", policy);
            }
        }
        const auto template_text = coerce_path_like(template_path);
        if (!template_text) {
            return nullptr;
        }
        const auto root_text = coerce_path_like(root);
        if (!root_text) {
            return nullptr;
        }
        // The project's canonicalisation refuses a root with a NUL byte instead of cutting it short.
        const auto canonical_root = composer::canonical_path(std::filesystem::path(*root_text));
        if (!canonical_root) {
            // The error is shown through its source's display text and tagged with the
            // config-parse diagnostic code, not the compose error path used for expansion
            // failures.
            return raise_config_error(composer::make_source(canonical_root.error())->display(),
                                      composer::as_str(composer::DiagnosticCode::ErrConfigParse));
        }
        // With no policy given, a default-constructed ComposePolicy applies.
        const composer::ComposePolicy policy_copy = given != nullptr ? *given : composer::ComposePolicy{};
        auto expanded =
            composer::expand_includes(std::filesystem::path(*template_text), *canonical_root, policy_copy);
        if (!expanded) {
            return raise_compose_error(expanded.error());
        }
        return wrap_expanded_template(std::move(*expanded));
    });
}

}  // namespace

// The double cast routes the keyword-taking function through a generic function pointer, and
// METH_KEYWORDS makes CPython call it with the kwargs dict. The `--` line in the docstring is
// CPython's text-signature convention.
PyMethodDef expand_includes_def = {
    "expand_includes",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_expand_includes)),
    METH_VARARGS | METH_KEYWORDS,
    "expand_includes(template_path, root, policy=None)\n--\n\n",
};

}  // namespace zelk::python
