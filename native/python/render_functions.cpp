#include "python/render_functions.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "python/args.hpp"
#include "python/convert/values.hpp"
#include "python/convert/walker.hpp"
#include "python/errors.hpp"
#include "python/types/loaded_template_request.hpp"
#include "python/types/rendered_artifact.hpp"

namespace zelk::python {
namespace {

PyObject* py_render_template(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"template", "context", nullptr};
        PyObject* template_arg = nullptr;
        PyObject* context_arg = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:render_template", const_cast<char**>(keywords),
                                         &template_arg, &context_arg)) {
            return nullptr;
        }
        // One default renderer serves every call: it is never changed after it is made, and
        // rendering only reads it, so calls on several threads may share it. Setting one up
        // per call would cost more than a small template's whole render.
        static const composer::Renderer renderer;
        return render_inline(renderer, template_arg, context_arg);
    });
}

PyObject* py_render_loaded_template(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        PyObject* request_arg = single_argument(args, kwargs, "O:render_loaded_template", "request");
        if (request_arg == nullptr) {
            return nullptr;
        }
        const composer::LoadedTemplateRequest* request = unwrap_loaded_template_request(request_arg);
        if (request == nullptr) {
            if (PyErr_Occurred()) {
                return nullptr;
            }
            return raise_argument_type_error("request", "LoadedTemplateRequest", request_arg);
        }
        auto rendered = composer::render_loaded_template(*request);
        if (!rendered) {
            return raise_render_error(rendered.error());
        }
        return wrap_rendered_artifact(RenderedArtifact{request->template_name, std::move(*rendered)});
    });
}

// A dict context is read straight into engine values; anything else goes through the
// input-value model, which decides what a non-object context means. nullopt with a Python
// exception set when the context does not convert.
std::optional<std::expected<std::string, composer::RenderError>> render_context(
    const composer::Renderer& renderer, std::string name, std::string_view source, PyObject* context_arg) {
    if (PyDict_Check(context_arg)) {
        composer::EngineValueSink sink;
        auto context = convert_detail::PyValueWalker<composer::EngineValueSink>(sink).convert(context_arg, 0);
        if (!context) {
            return std::nullopt;
        }
        return renderer.render_named(std::move(name), source, std::move(*context));
    }
    const auto context = validated_input_value(context_arg);
    if (!context) {
        return std::nullopt;
    }
    return renderer.render_named(std::move(name), source, *context);
}

}  // namespace

PyObject* render_with_name(const composer::Renderer& renderer, std::string name, PyObject* template_arg,
                           PyObject* context_arg) {
    // The caller holds the template str for the whole call, so its text is read in place.
    const auto source = str_view_argument(template_arg, "template");
    if (!source) {
        return nullptr;
    }
    const auto rendered = render_context(renderer, std::move(name), *source, context_arg);
    if (!rendered) {
        return nullptr;
    }
    if (!*rendered) {
        return raise_render_error(rendered->error());
    }
    return to_py_str(**rendered);
}

PyObject* render_inline(const composer::Renderer& renderer, PyObject* template_arg, PyObject* context_arg) {
    return render_with_name(renderer, "inline", template_arg, context_arg);
}

PyMethodDef render_template_def = {
    "render_template",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_render_template)),
    METH_VARARGS | METH_KEYWORDS,
    "render_template(template, context)\n--\n\n",
};

PyMethodDef render_loaded_template_def = {
    "render_loaded_template",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_render_loaded_template)),
    METH_VARARGS | METH_KEYWORDS,
    "render_loaded_template(request)\n--\n\n",
};

}  // namespace zelk::python
