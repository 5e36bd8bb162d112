/*
 * Exposes the composer's ComposePolicy to Python as an immutable ComposePolicy class, each
 * instance boxing one C++ policy value. The constructor checks the Python type of every argument
 * in parameter order before it parses any of the policy texts, so a wrong type is reported ahead
 * of an unknown policy name. Each failure returns nullptr to Python. Read-only getters reach the
 * stored policy through policy_of and convert one field each back into Python objects. The type
 * object is built once by lazy_type and shared by the constructor, wrap_compose_policy and
 * unwrap_compose_policy, and compose_policy_repr is reused by ComposeRequest's repr.
 */
#include "python/types/compose_policy.hpp"

#include <cstdint>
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
#include "python/py_ref.hpp"
#include "python/quoting.hpp"
#include "python/types/pass_config.hpp"
#include "python/types/resolver_policy.hpp"

namespace zelk::python {
namespace {

using composer::ComposePolicy;

// An omitted keyword, which PyArg_ParseTupleAndKeywords leaves as nullptr, and an explicit None
// both count as absent.
bool is_none_or_null(PyObject* value) {
    return value == nullptr || value == Py_None;
}

// A str argument, or nullopt-in-optional for None; the outer nullopt means an exception is set.
std::optional<std::optional<std::string>> optional_str_argument(PyObject* value, const char* parameter) {
    if (is_none_or_null(value)) {
        return std::optional<std::string>{};
    }
    auto text = str_argument(value, parameter);
    if (!text) {
        return std::nullopt;
    }
    return std::optional<std::string>{std::move(*text)};
}

// Only a real bool passes. Integers such as 0 or 1 are rejected with a type error rather than
// truth-tested, and the function returns nullopt after raising.
std::optional<bool> bool_argument(PyObject* value, const char* parameter) {
    if (!PyBool_Check(value)) {
        raise_argument_type_error(parameter, "bool", value);
        return std::nullopt;
    }
    // Py_True and Py_False are singletons, so comparing identity is enough to decide the value.
    return value == Py_True;
}

// Reads the value through the unsigned 64-bit reader, so values that reader rejects fail there,
// and then narrows it. For example, 65535 passes and 65536 raises OverflowError.
std::optional<std::uint16_t> u16_argument(PyObject* value, const char* parameter) {
    const auto wide = u64_argument(value, parameter);
    if (!wide) {
        return std::nullopt;
    }
    if (*wide > 0xFFFF) {
        PyErr_Format(PyExc_OverflowError, "argument '%s' must be between 0 and 65535", parameter);
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(*wide);
}

// Builds a ComposePolicy from positional or keyword arguments. Parameters that are left out keep
// the values of a default-constructed ComposePolicy, except unknown_variable_policy, which is
// parsed from the text "ignore" when omitted.
PyObject* compose_policy_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        // The order of these names must match the seven O codes and the order of the output
        // pointers below. The trailing nullptr ends the list.
        static const char* keywords[] = {"strict_undeclared_variables",
                                         "unknown_variable_policy",
                                         "unbound_variable_policy",
                                         "max_include_depth",
                                         "allowed_roots",
                                         "passes",
                                         "json_escape_mode",
                                         nullptr};
        PyObject* strict = nullptr;
        PyObject* unknown = nullptr;
        PyObject* unbound = nullptr;
        PyObject* depth = nullptr;
        PyObject* allowed_roots = nullptr;
        PyObject* passes = nullptr;
        PyObject* json_escape_mode = nullptr;
        // The leading | makes every parameter optional. The objects are borrowed references, so
        // none of them is released here.
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOOOOOO:ComposePolicy", const_cast<char**>(keywords),
                                         &strict, &unknown, &unbound, &depth, &allowed_roots, &passes,
                                         &json_escape_mode)) {
            return nullptr;
        }
        ComposePolicy policy;
        // Argument types first, in parameter order; parsing of the texts follows.
        if (strict != nullptr) {
            const auto flag = bool_argument(strict, "strict_undeclared_variables");
            if (!flag) {
                return nullptr;
            }
            policy.strict_undeclared_variables = *flag;
        }
        // Unlike unbound_variable_policy, an omitted unknown_variable_policy still goes through
        // the parser with "ignore". None is not special-cased here and is handed to str_argument
        // like any other value.
        std::string unknown_text = "ignore";
        if (unknown != nullptr) {
            auto text = str_argument(unknown, "unknown_variable_policy");
            if (!text) {
                return nullptr;
            }
            unknown_text = std::move(*text);
        }
        // An outer nullopt means an error was raised. An inner empty optional means None or
        // omitted, and it leaves the policy's unbound_variable_policy as constructed.
        const auto unbound_text = optional_str_argument(unbound, "unbound_variable_policy");
        if (!unbound_text) {
            return nullptr;
        }
        // An omitted depth keeps the default from the ComposePolicy constructor.
        if (depth != nullptr) {
            const auto value = u16_argument(depth, "max_include_depth");
            if (!value) {
                return nullptr;
            }
            policy.max_include_depth = *value;
        }
        const auto mode_text = optional_str_argument(json_escape_mode, "json_escape_mode");
        if (!mode_text) {
            return nullptr;
        }

        // Text parsing begins only once every type check above has passed. A failed parse returns
        // nullptr in the same way as the type failures.
        const auto unknown_policy = parse_unknown_variable_policy(unknown_text);
        if (!unknown_policy) {
            return nullptr;
        }
        policy.unknown_variable_policy = *unknown_policy;
        // The unbound policy is set only when a string was given. It is parsed by the same parser
        // as unknown_variable_policy, so it accepts the same vocabulary.
        if (*unbound_text) {
            const auto unbound_policy = parse_unknown_variable_policy(**unbound_text);
            if (!unbound_policy) {
                return nullptr;
            }
            policy.unbound_variable_policy = *unbound_policy;
        }
        // allowed_roots and passes are handed to their extractors even when they are nullptr or
        // None, and the extractors decide what that means. Each result is moved in over the
        // policy's default field.
        auto roots = extract_allowed_roots(allowed_roots);
        if (!roots) {
            return nullptr;
        }
        policy.allowed_roots = std::move(*roots);
        auto pass_configs = extract_pass_configs(passes);
        if (!pass_configs) {
            return nullptr;
        }
        policy.passes = std::move(*pass_configs);
        if (*mode_text) {
            const auto mode = parse_json_escape_mode(**mode_text);
            if (!mode) {
                return nullptr;
            }
            policy.json_escape_mode = *mode;
        }
        // Moves the finished policy into a new instance of the type that Python asked to create.
        return box(type, std::move(policy));
    });
}

// Called only from this type's own getters and slots, so self is always one of its instances.
const ComposePolicy& policy_of(PyObject* self) {
    return unbox<ComposePolicy>(self);
}

PyObject* get_strict_undeclared_variables(PyObject* self, void*) {
    return PyBool_FromLong(policy_of(self).strict_undeclared_variables ? 1 : 0);
}

PyObject* get_unknown_variable_policy(PyObject* self, void*) {
    return guarded([&] { return to_py_str(composer::as_str(policy_of(self).unknown_variable_policy)); });
}

PyObject* get_unbound_variable_policy(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        const auto& policy = policy_of(self).unbound_variable_policy;
        // Py_NewRef gives the caller its own reference to None, because a getter must return a new
        // reference.
        return policy ? to_py_str(composer::as_str(*policy)) : Py_NewRef(Py_None);
    });
}

PyObject* get_max_include_depth(PyObject* self, void*) {
    // max_include_depth is 16-bit, so it always fits in an unsigned long.
    return PyLong_FromUnsignedLong(policy_of(self).max_include_depth);
}

PyObject* get_allowed_roots(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        const auto& roots = policy_of(self).allowed_roots;
        // PyRef owns the new list, so an early return below drops the list together with any items
        // already stored in it.
        PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(roots.size())));
        if (!list) {
            return nullptr;
        }
        for (std::size_t i = 0; i < roots.size(); ++i) {
            PyObject* text = to_py_str(composer::path_display(roots[i].path));
            if (text == nullptr) {
                return nullptr;
            }
            // PyList_SET_ITEM takes over text's reference and fills a slot of the freshly sized
            // list. Every slot is filled before release hands the list to the caller.
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), text);
        }
        return list.release();
    });
}

// resolver_policy can be read but has no constructor parameter. It therefore holds whatever the
// boxed policy carries: the default for instances built from Python, or the wrapped value for
// instances from wrap_compose_policy.
PyObject* get_resolver_policy(PyObject* self, void*) {
    return guarded([&] { return wrap_resolver_policy(policy_of(self).resolver_policy); });
}

PyObject* get_passes(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        const auto& passes = policy_of(self).passes;
        PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(passes.size())));
        if (!list) {
            return nullptr;
        }
        for (std::size_t i = 0; i < passes.size(); ++i) {
            // Each item is a new wrapper object built from one stored PassConfig, and it is placed
            // in the list the same way as the roots above.
            PyObject* pass = wrap_pass_config(passes[i]);
            if (pass == nullptr) {
                return nullptr;
            }
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pass);
        }
        return list.release();
    });
}

PyObject* get_json_escape_mode(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        const auto& mode = policy_of(self).json_escape_mode;
        return mode ? to_py_str(composer::as_str(*mode)) : Py_NewRef(Py_None);
    });
}

PyObject* compose_policy_repr_slot(PyObject* self) {
    return guarded([&] { return to_py_str(compose_policy_repr(policy_of(self))); });
}

// Every entry has a null setter, so every attribute is read-only. The all-null entry ends the
// table.
PyGetSetDef kGetters[] = {
    {"strict_undeclared_variables", get_strict_undeclared_variables, nullptr, nullptr, nullptr},
    {"unknown_variable_policy", get_unknown_variable_policy, nullptr, nullptr, nullptr},
    {"unbound_variable_policy", get_unbound_variable_policy, nullptr, nullptr, nullptr},
    {"max_include_depth", get_max_include_depth, nullptr, nullptr, nullptr},
    {"allowed_roots", get_allowed_roots, nullptr, nullptr, nullptr},
    {"resolver_policy", get_resolver_policy, nullptr, nullptr, nullptr},
    {"passes", get_passes, nullptr, nullptr, nullptr},
    {"json_escape_mode", get_json_escape_mode, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The docstring's first line followed by "--" and a blank line is the form CPython reads as the
// text signature. Py_TPFLAGS_IMMUTABLETYPE stops attributes from being set on the class itself,
// and without Py_TPFLAGS_BASETYPE the class cannot be subclassed.
PyTypeObject* create_compose_policy_type() {
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>("ComposePolicy(strict_undeclared_variables=False, "
                                      "unknown_variable_policy=\"ignore\", unbound_variable_policy=None, "
                                      "max_include_depth=32, allowed_roots=None, passes=None, "
                                      "json_escape_mode=None)\n--\n\n")},
        {Py_tp_new, reinterpret_cast<void*>(compose_policy_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(boxed_dealloc<ComposePolicy>)},
        {Py_tp_repr, reinterpret_cast<void*>(compose_policy_repr_slot)},
        {Py_tp_getset, kGetters},
        {0, nullptr},
    };
    // The basic size is the whole Boxed<ComposePolicy> with no per-item size, so each instance
    // carries its policy inline.
    static PyType_Spec spec = {
        "builtins.ComposePolicy",
        static_cast<int>(sizeof(Boxed<ComposePolicy>)),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
        slots,
    };
    return make_type(spec);
}

}  // namespace

// Creates the type on the first call and caches it in the static pointer, so later calls return
// the same type object.
PyTypeObject* compose_policy_type() {
    static PyTypeObject* type = nullptr;
    return lazy_type(type, create_compose_policy_type);
}

// Used by ComposeRequest's policy getter to hand the policy embedded in a request back to Python
// as a ComposePolicy instance.
PyObject* wrap_compose_policy(const ComposePolicy& policy) {
    return box(compose_policy_type(), policy);
}

// Returns nullptr when the object is not a ComposePolicy instance. ComposeRequest's constructor
// relies on that to raise its own type error.
const ComposePolicy* unwrap_compose_policy(PyObject* object) {
    return unbox_if<ComposePolicy>(object, compose_policy_type());
}

// Builds constructor-like text. passes appears only as its count, resolver_policy through its own
// repr, and the roots through debug_quote_path. For example, three passes show as passes=3 and no
// unbound policy shows as unbound_variable_policy=None.
std::string compose_policy_repr(const ComposePolicy& policy) {
    std::string roots;
    for (const auto& root : policy.allowed_roots) {
        // The separator is added before each root after the first. One root therefore gives no
        // comma, and no roots give allowed_roots=[].
        if (!roots.empty()) {
            roots += ", ";
        }
        roots += debug_quote_path(root.path);
    }
    const std::string unbound = policy.unbound_variable_policy
                                    ? python_quote(composer::as_str(*policy.unbound_variable_policy))
                                    : "None";
    const std::string_view mode =
        policy.json_escape_mode ? composer::as_str(*policy.json_escape_mode) : "None";
    return fmt::format(
        "ComposePolicy(strict_undeclared_variables={}, unknown_variable_policy={}, "
        "unbound_variable_policy={}, "
        "max_include_depth={}, allowed_roots=[{}], resolver_policy={}, passes={}, json_escape_mode={})",
        policy.strict_undeclared_variables ? "True" : "False",
        python_quote(composer::as_str(policy.unknown_variable_policy)), unbound, policy.max_include_depth,
        roots, resolver_policy_repr(policy.resolver_policy), policy.passes.size(), mode);
}

}  // namespace zelk::python
