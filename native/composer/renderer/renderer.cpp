// The Renderer, its environment configuration and rendering with supporting templates.

#include "composer/renderer.hpp"

#include "composer/renderer/filters.hpp"
#include "composer/renderer/values.hpp"

namespace zelk::composer {
namespace {

// Every engine error, whether from compiling, setting delimiters, adding a template, converting a
// context or rendering, reaches the caller wrapped the same way as `RenderError::render`.
RenderError engine_failure(jinja::Error error) {
    return RenderError::render(std::move(error));
}

// The context arrives as a conversion result that has not been checked yet. Callers compile first
// and only then come here, so a compile error is reported ahead of a failed context conversion.
std::expected<std::string, RenderError> render_template(const jinja::Template& compiled,
                                                        jinja::Result<jinja::Value> context) {
    if (!context) {
        return std::unexpected(engine_failure(std::move(context.error())));
    }
    auto rendered = compiled.render(*context);
    if (!rendered) {
        return std::unexpected(engine_failure(std::move(rendered.error())));
    }
    return std::move(*rendered);
}

}  // namespace

void configure_environment(jinja::Environment& env, JsonEscapeMode mode) {
    env.set_lstrip_blocks(true);
    env.set_trim_blocks(true);
    env.set_keep_trailing_newline(false);
    // The mode is captured by value, so the callback does not depend on the caller's variable
    // after configuration. Each template name is then sent to `auto_escape_callback` with this
    // mode.
    env.set_auto_escape_callback([mode](std::string_view name) { return auto_escape_callback(name, mode); });
    env.set_formatter(format_zelk_compose_markup, /*keeps_plain_text=*/true);
    renderer_detail::register_filters(env);
    env.set_unknown_method_callback(map_get_unknown_method_callback);
}

Renderer::Renderer() : Renderer(JsonEscapeMode::Auto) {}

// `mode_` only records the mode for `json_escape_mode()`. The escaping itself lives in the
// callback that `configure_environment` installs in `env_`.
Renderer::Renderer(JsonEscapeMode mode) : mode_(mode) {
    configure_environment(env_, mode);
}

Renderer Renderer::with_json_escape_mode(JsonEscapeMode mode) {
    return Renderer(mode);
}

std::expected<Renderer, RenderError> Renderer::with_delimiters(std::string start, std::string end) {
    return with_delimiters_and_json_escape_mode(std::move(start), std::move(end), JsonEscapeMode::Auto);
}

std::expected<Renderer, RenderError> Renderer::with_delimiters_and_json_escape_mode(std::string start,
                                                                                    std::string end,
                                                                                    JsonEscapeMode mode) {
    // The renderer is fully configured before the delimiters are set. If the engine refuses the
    // pair, the error is returned and no renderer comes out.
    Renderer renderer(mode);
    if (auto configured = renderer.env_.set_syntax(std::move(start), std::move(end)); !configured) {
        return std::unexpected(engine_failure(std::move(configured.error())));
    }
    return renderer;
}

std::expected<std::string, RenderError> Renderer::render_named(std::string name, std::string_view source,
                                                               const VariableMap& context) const {
    // The map is converted with its values at depth 1. A conversion failure such as a too-deep
    // value is passed on and only reported after the template compiles.
    return render_engine_context(std::move(name), source, renderer_detail::engine_context(context));
}

std::expected<std::string, RenderError> Renderer::render_named(std::string name, std::string_view source,
                                                               const InputValue& context) const {
    return render_engine_context(std::move(name), source, renderer_detail::engine_context(context));
}

std::expected<std::string, RenderError> Renderer::render_named(std::string name, std::string_view source,
                                                               jinja::Result<jinja::Value> context) const {
    return render_engine_context(std::move(name), source, std::move(context));
}

std::expected<std::string, RenderError> Renderer::render_engine_context(
    std::string name, std::string_view source, jinja::Result<jinja::Value> context) const {
    // Compiled for this call only, viewing the caller's text: the environment is never changed
    // by rendering.
    auto compiled = env_.compile_viewing(std::move(name), source);
    if (!compiled) {
        return std::unexpected(engine_failure(std::move(compiled.error())));
    }
    return render_template(*compiled, std::move(context));
}

std::expected<std::string, RenderError> render_loaded_template(const LoadedTemplateRequest& request) {
    return render_loaded_template_with_json_escape_mode(request, JsonEscapeMode::Auto);
}

std::expected<std::string, RenderError> render_loaded_template_with_json_escape_mode(
    const LoadedTemplateRequest& request, JsonEscapeMode mode) {
    // A fresh environment is built on each call, so one request's supporting templates are never
    // visible to another request or to any `Renderer`.
    jinja::Environment env;
    configure_environment(env, mode);
    // Every template compiles when added, so a broken supporting template fails the call even
    // when the main template never uses it; a later name replaces an earlier one.
    for (const NamedTemplateAsset& asset : request.supporting_templates) {
        if (auto added = env.add_template(asset.template_name, asset.template_text); !added) {
            return std::unexpected(engine_failure(std::move(added.error())));
        }
    }
    // The main template is added last. A supporting template with the same name is therefore
    // replaced by it, and the main source is always the one rendered.
    if (auto added = env.add_template(request.template_name, request.template_text); !added) {
        return std::unexpected(engine_failure(std::move(added.error())));
    }
    auto main = env.get_template(request.template_name);
    if (!main) {
        return std::unexpected(engine_failure(std::move(main.error())));
    }
    // The request's keys are plain strings that are not held to the variable-name rules, so the
    // overload for `std::map<std::string, InputValue>` converts them.
    return render_template(*main, renderer_detail::engine_context(request.context));
}

}  // namespace zelk::composer
