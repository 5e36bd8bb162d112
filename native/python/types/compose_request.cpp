/*
 * Exposes composer::ComposeRequest to Python as an immutable ComposeRequest class whose
 * constructor checks and converts each argument into a boxed request. root is path-like and is
 * canonicalised before it is stored, mode must be a ComposeMode instance, and an optional
 * ComposePolicy replaces the request's default policy. Only root, mode, policy and runtime can be
 * read back as attributes. The variable maps and the two texts appear only as sizes or flags in
 * the repr. request_argument is how other Python functions accept a request, raising TypeError for
 * anything else.
 */
#include "python/types/compose_request.hpp"

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "composer/utf8.hpp"
#include "python/args.hpp"
#include "python/convert/maps.hpp"
#include "python/enums.hpp"
#include "python/errors.hpp"
#include "python/object.hpp"
#include "python/quoting.hpp"
#include "python/types/compose_mode.hpp"
#include "python/types/compose_policy.hpp"
#include "python/types/confining_root.hpp"

namespace zelk::python {
namespace {

using composer::ComposeRequest;

bool is_absent(PyObject* value) {
    return value == nullptr || value == Py_None;
}

// An optional str argument: false with TypeError set when it is neither None nor a str.
bool optional_text(PyObject* value, const char* parameter, std::optional<std::string>& out) {
    // None and an omitted argument both leave out untouched, so the request field stays empty.
    if (is_absent(value)) {
        return true;
    }
    auto text = str_argument(value, parameter);
    if (!text) {
        return false;
    }
    out = std::move(*text);
    return true;
}

PyObject* compose_request_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        // root and mode come before the | and are required. The other seven are optional, and the
        // names must line up with the nine output pointers.
        static const char* keywords[] = {"root",          "mode",           "vars_input",  "vars_env",
                                         "vars_defaults", "guidance_block", "user_prompt", "policy",
                                         "runtime",       nullptr};
        PyObject* root = nullptr;
        PyObject* mode = nullptr;
        PyObject* vars_input = nullptr;
        PyObject* vars_env = nullptr;
        PyObject* vars_defaults = nullptr;
        PyObject* guidance_block = nullptr;
        PyObject* user_prompt = nullptr;
        PyObject* policy = nullptr;
        PyObject* runtime = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OOOOOOO:ComposeRequest",
                                         const_cast<char**>(keywords), &root, &mode, &vars_input, &vars_env,
                                         &vars_defaults, &guidance_block, &user_prompt, &policy, &runtime)) {
            return nullptr;
        }
        // mode is checked first, before policy and the texts. Anything other than a ComposeMode
        // raises a TypeError that names ComposeMode.
        const auto* core_mode = unwrap_compose_mode(mode);
        if (core_mode == nullptr) {
            return raise_argument_type_error("mode", "ComposeMode", mode);
        }
        // The pointer refers into the Python policy object, which the call's arguments keep alive
        // until this function returns. It is read only at the end.
        const composer::ComposePolicy* core_policy = nullptr;
        if (!is_absent(policy)) {
            core_policy = unwrap_compose_policy(policy);
            if (core_policy == nullptr) {
                return raise_argument_type_error("policy", "ComposePolicy or None", policy);
            }
        }
        ComposeRequest request;
        // The || stops at the first bad text, so user_prompt is not examined when guidance_block
        // has already failed.
        if (!optional_text(guidance_block, "guidance_block", request.guidance_block) ||
            !optional_text(user_prompt, "user_prompt", request.user_prompt)) {
            return nullptr;
        }
        // The root is turned into text here, but canonicalize_root runs only after runtime is
        // parsed, so a bad runtime is reported first.
        const auto root_text = coerce_path_like(root);
        if (!root_text) {
            return nullptr;
        }
        if (!is_absent(runtime)) {
            const auto kind = parse_runtime_kind(runtime, "runtime");
            if (!kind) {
                return nullptr;
            }
            request.runtime = *kind;
        }
        request.mode = *core_mode;
        auto canonical_root = canonicalize_root(*root_text);
        if (!canonical_root) {
            return nullptr;
        }
        request.root = std::move(*canonical_root);
        // One loop converts the three variable maps in the order input, env, defaults. Each
        // pointer targets its own request field, and the first failure stops the rest. Omitted
        // maps reach extract_var_map as nullptr.
        for (auto [value, target] :
             {std::pair{vars_input, &request.vars_input}, std::pair{vars_env, &request.vars_env},
              std::pair{vars_defaults, &request.vars_defaults}}) {
            auto map = extract_var_map(value);
            if (!map) {
                return nullptr;
            }
            *target = std::move(*map);
        }
        // Without a policy argument the request keeps the policy that a default ComposeRequest
        // starts with.
        if (core_policy != nullptr) {
            request.policy = *core_policy;
        }
        return box(type, std::move(request));
    });
}

const ComposeRequest& request_of(PyObject* self) {
    return unbox<ComposeRequest>(self);
}

PyObject* get_root(PyObject* self, void*) {
    // The root is stored in canonical form, so this returns the canonicalised path, not the text
    // that was passed in.
    return guarded([&] { return to_py_str(composer::path_display(request_of(self).root)); });
}

PyObject* get_mode(PyObject* self, void*) {
    return guarded([&] { return wrap_compose_mode(request_of(self).mode); });
}

PyObject* get_policy(PyObject* self, void*) {
    return guarded([&] { return wrap_compose_policy(request_of(self).policy); });
}

PyObject* get_runtime(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        const auto& runtime = request_of(self).runtime;
        return runtime ? to_py_str(composer::as_str(*runtime)) : Py_NewRef(Py_None);
    });
}

// Shows the three variable maps only as entry counts and the two texts only as True or False, so
// their contents never appear. The policy is nested through compose_policy_repr.
PyObject* compose_request_repr(PyObject* self) {
    return guarded([&] {
        const ComposeRequest& request = request_of(self);
        const std::string runtime =
            request.runtime ? python_quote(composer::as_str(*request.runtime)) : "None";
        return to_py_str(fmt::format(
            "ComposeRequest(root={}, mode={}, runtime={}, vars_input={}, vars_env={}, vars_defaults={}, "
            "guidance_block={}, user_prompt={}, policy={})",
            debug_quote_path(request.root), compose_mode_repr(request.mode), runtime,
            request.vars_input.size(), request.vars_env.size(), request.vars_defaults.size(),
            request.guidance_block ? "True" : "False", request.user_prompt ? "True" : "False",
            compose_policy_repr(request.policy)));
    });
}

// Every attribute here is read-only. The variable maps and texts have no getter at all.
PyGetSetDef kGetters[] = {
    {"root", get_root, nullptr, nullptr, nullptr},     {"mode", get_mode, nullptr, nullptr, nullptr},
    {"policy", get_policy, nullptr, nullptr, nullptr}, {"runtime", get_runtime, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject* create_compose_request_type() {
    static PyType_Slot slots[] = {
        {Py_tp_doc,
         const_cast<char*>("ComposeRequest(root, mode, vars_input=None, vars_env=None, "
                           "vars_defaults=None, guidance_block=None, user_prompt=None, policy=None, "
                           "runtime=None)\n--\n\n")},
        {Py_tp_new, reinterpret_cast<void*>(compose_request_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(boxed_dealloc<ComposeRequest>)},
        {Py_tp_repr, reinterpret_cast<void*>(compose_request_repr)},
        {Py_tp_getset, kGetters},
        {0, nullptr},
    };
    static PyType_Spec spec = {
        "builtins.ComposeRequest",
        static_cast<int>(sizeof(Boxed<ComposeRequest>)),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
        slots,
    };
    return make_type(spec);
}

}  // namespace

PyTypeObject* compose_request_type() {
    static PyTypeObject* type = nullptr;
    return lazy_type(type, create_compose_request_type);
}

const ComposeRequest* unwrap_compose_request(PyObject* object) {
    return unbox_if<ComposeRequest>(object, compose_request_type());
}

// Wraps unwrap_compose_request for a parameter named request, so callers only check for nullptr
// and return it.
const ComposeRequest* request_argument(PyObject* object) {
    const ComposeRequest* request = unwrap_compose_request(object);
    if (request == nullptr) {
        raise_argument_type_error("request", "ComposeRequest", object);
    }
    return request;
}

}  // namespace zelk::python
