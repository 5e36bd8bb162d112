/*
 * Composes a template into final text. `compose` and `compose_with_observer` first resolve and
 * expand the request, then `compose_expanded` validates the expanded text, picks a JSON escape
 * mode and renders. It renders once when the root template has fewer than two frontmatter blocks,
 * otherwise through `render_all_with_observer`, and then assembles the result. A multi-pass render
 * runs the blocks in order, each pass on the previous pass's output, with pass number p using p+1
 * braces as delimiters. The observer hears of the end of validation, the start and end of each
 * pass, and one render outcome, either a length or an error code; validation errors stop
 * composition before any rendering.
 */
#include "composer/composer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

#include "composer/error/config.hpp"
#include "composer/error/validation.hpp"
#include "composer/render_check.hpp"
#include "composer/renderer.hpp"
#include "composer/template_ext.hpp"
#include "composer/utf8.hpp"
#include "composer/validate.hpp"
#include "composer/validation/builtins.hpp"

namespace zelk::composer {

namespace {

// The name the renderer sees decides the escaping, so it is the template's own file name.
std::string template_name_of(const std::filesystem::path& resolved_path) {
    // Only the last path component is used. An empty name, as for a path ending in a separator, or
    // one whose native bytes are not valid UTF-8 falls back to "inline", the name `render_all`
    // also uses.
    const std::filesystem::path name = resolved_path.filename();
    if (name.empty() || utf8_first_invalid(name.native()).has_value()) {
        return "inline";
    }
    return name.native();
}

// Matches the root template by exact path equality, and the first match wins. Returns null when
// expansion recorded no blocks for that path, so the caller needs a fallback of its own.
const std::vector<Frontmatter>* root_blocks(const ExpandedTemplate& expanded,
                                            const std::filesystem::path& resolved_path) {
    const auto entry = std::find_if(expanded.frontmatters.begin(), expanded.frontmatters.end(),
                                    [&](const auto& file) { return file.first == resolved_path; });
    return entry == expanded.frontmatters.end() ? nullptr : &entry->second;
}

// `base` with every entry of `overrides` replacing or joining it.
VariableMap overlay(VariableMap base, const VariableMap& overrides) {
    // Overrides win on a shared name. For example, base {a:1, b:2} with overrides {b:3, c:4} gives
    // {a:1, b:3, c:4}. `base` is a by-value parameter, so the caller's map is not changed.
    for (const auto& [name, value] : overrides) {
        base.insert_or_assign(name, value);
    }
    return base;
}

// One context per policy pass, or per root block when the policy names none; the block defaults
// of that pass lie beneath the validated values.
std::vector<RenderContext> pass_contexts(const ComposePolicy& policy, const std::vector<Frontmatter>& blocks,
                                         const VariableMap& values) {
    std::vector<RenderContext> contexts;
    // When the policy lists passes, the count and order of contexts follow the policy rather than
    // the blocks. `render_all_with_observer` then requires them to match the blocks index by
    // index, so a policy whose passes differ from the blocks ends in a config error there.
    if (!policy.passes.empty()) {
        for (const PassConfig& pass : policy.passes) {
            // The first block with that pass number supplies the defaults; a pass with no such
            // block gets the validated values alone.
            const auto block = std::find_if(blocks.begin(), blocks.end(), [&](const Frontmatter& b) {
                return b.pass_number == pass.pass_number;
            });
            contexts.push_back(
                {pass.pass_number, overlay(block == blocks.end() ? VariableMap{} : block->defaults, values)});
        }
    } else {
        for (const Frontmatter& block : blocks) {
            contexts.push_back({block.pass_number, overlay(block.defaults, values)});
        }
    }
    return contexts;
}

ComposeError report_render_failure(CompositionObserver& observer, RenderError error) {
    // The failure event carries no length and the error's code, the reverse of the success event
    // sent at the end of `compose_expanded`.
    observer.on_render_outcome(RenderOutcomeEvent{std::nullopt, error.code});
    return ComposeError(std::move(error));
}

}  // namespace

std::expected<ComposeResult, ComposeError> compose(const ComposeRequest& request) {
    NoopObserver observer;
    return compose_with_observer(request, observer);
}

std::expected<ComposeResult, ComposeError> compose_with_observer(const ComposeRequest& request,
                                                                 CompositionObserver& observer) {
    // A resolution failure is returned as it is, and nothing more is reported to the observer
    // here.
    auto resolved = resolve_and_expand_with_observer(request, observer);
    if (!resolved) {
        return std::unexpected(std::move(resolved.error()));
    }
    return compose_expanded(request, observer, std::move(resolved->resolve_result),
                            std::move(resolved->expanded));
}

std::expected<ComposeResult, ComposeError> compose_expanded(const ComposeRequest& request,
                                                            CompositionObserver& observer,
                                                            ResolveResult resolve_result,
                                                            ExpandedTemplate expanded) {
    auto [report, state] =
        validate_expanded_with_delimiters(request, expanded, std::move(resolve_result), std::nullopt);
    // The observer gets the warnings and errors even when the errors are about to end composition.
    observer.on_validation_end(ValidationEndEvent{report.warnings, report.errors});
    // Only errors stop composition; warnings travel on into the result.
    if (!report.errors.empty()) {
        return std::unexpected(ValidationError::from_diagnostics(std::move(report.errors)));
    }

    const std::filesystem::path& resolved_path = report.resolve_result.resolved_path;
    // Gives `blocks` something to bind to when `root_blocks` finds nothing. Because it is static,
    // the reference stays valid.
    static const std::vector<Frontmatter> kNoBlocks;
    const std::vector<Frontmatter>* found_blocks = root_blocks(expanded, resolved_path);
    const std::vector<Frontmatter>& blocks = found_blocks != nullptr ? *found_blocks : kNoBlocks;
    const std::string template_name = template_name_of(resolved_path);
    // Precedence is the policy's mode, then the first root block's mode, then Auto. For example,
    // with the policy unset and the first block set to legacy, the mode is legacy whatever later
    // blocks say.
    JsonEscapeMode mode = JsonEscapeMode::Auto;
    if (request.policy.json_escape_mode) {
        mode = *request.policy.json_escape_mode;
    } else if (!blocks.empty() && blocks.front().json_escape_mode) {
        mode = *blocks.front().json_escape_mode;
    }
    // The built-in variables are added after validation has run and before either render branch
    // reads `state.values`.
    inject_builtin_vars(state, resolved_path);

    MultiPassOutput output;
    // With zero or one block, the expanded text is rendered once by a renderer without per-pass
    // delimiters. No JSON check runs in this branch, so `rendered_json_invalid` keeps its default.
    if (blocks.size() < 2) {
        auto rendered =
            Renderer::with_json_escape_mode(mode).render_named(template_name, expanded.text, state.values);
        if (!rendered) {
            return std::unexpected(report_render_failure(observer, std::move(rendered.error())));
        }
        output.text = std::move(*rendered);
    } else {
        // Only `expanded.text` is moved out. `resolved_files` and `composition_sha256` are still
        // taken from `expanded` further down.
        const ParsedTemplate parsed{blocks, std::move(expanded.text)};
        auto rendered =
            render_all_with_observer(parsed, pass_contexts(request.policy, blocks, state.values),
                                     template_name, observer, mode, !is_json_template_path(resolved_path));
        if (!rendered) {
            return std::unexpected(std::move(rendered.error()));
        }
        output = std::move(*rendered);
    }
    // The reported size is that of the rendered text before `assemble_output` adds the guidance
    // block and the user prompt.
    observer.on_render_outcome(RenderOutcomeEvent{output.text.size(), std::nullopt});

    ComposeResult result;
    result.rendered_text = assemble_output(output.text, request.guidance_block, request.user_prompt);
    result.resolve_result = std::move(report.resolve_result);
    result.resolved_files = std::move(expanded.resolved_files);
    result.variable_sources = std::move(state.sources);
    result.warnings = std::move(report.warnings);
    result.composition_sha256 = std::move(expanded.composition_sha256);
    result.rendered_json_invalid = output.rendered_json_invalid;
    result.invalid_json_pass = output.invalid_json_pass;
    return result;
}

std::expected<std::string, ComposeError> render_all(const ParsedTemplate& parsed,
                                                    const std::vector<RenderContext>& contexts) {
    // Uses the name "inline", Auto escaping and no JSON check. Only the text is returned, so the
    // JSON flags of the output are dropped.
    NoopObserver observer;
    auto output = render_all_with_observer(parsed, contexts, "inline", observer, JsonEscapeMode::Auto,
                                           /*skip_json_check=*/true);
    if (!output) {
        return std::unexpected(std::move(output.error()));
    }
    return std::move(output->text);
}

std::expected<MultiPassOutput, ComposeError> render_all_with_observer(
    const ParsedTemplate& parsed, const std::vector<RenderContext>& contexts,
    const std::string& template_name, CompositionObserver& observer, JsonEscapeMode mode,
    bool skip_json_check) {
    const std::vector<Frontmatter>& blocks = parsed.passes;
    // Contexts pair with blocks by index, so their counts must be equal. Both of the first two
    // placeholders print `blocks.size()`.
    if (contexts.size() != blocks.size()) {
        return std::unexpected(ConfigError::create(
            DiagnosticCode::ErrConfigParse, fmt::format("expected {} render contexts for {} passes, got {}",
                                                        blocks.size(), blocks.size(), contexts.size())));
    }
    // The first pass starts from the body; every later pass renders the output of the one before
    // it.
    MultiPassOutput output{parsed.body};
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const std::uint8_t pass = blocks[i].pass_number;
        // The context at index i must also carry the pass number of block i, not merely be
        // present.
        if (contexts[i].pass_number != pass) {
            return std::unexpected(
                ConfigError::create(DiagnosticCode::ErrConfigParse,
                                    fmt::format("render context pass {} does not match header pass {}",
                                                contexts[i].pass_number, pass)));
        }
        // Pass 0 gives "{" and "}", pass 1 gives "{{" and "}}", pass 2 gives "{{{" and "}}}", and
        // pass 255 gives 256 braces.
        const std::size_t braces = static_cast<std::size_t>(pass) + 1;
        auto renderer = Renderer::with_delimiters_and_json_escape_mode(std::string(braces, '{'),
                                                                       std::string(braces, '}'), mode);
        // A renderer that cannot be built is returned directly, with no render outcome event,
        // unlike a failure inside `render_named`.
        if (!renderer) {
            return std::unexpected(std::move(renderer.error()));
        }
        // Protection is applied to each pass's input, that is, to the previous pass's output, and
        // not just once to the body.
        const std::string protected_text = protect_higher_braces(output.text, braces);
        observer.on_pass_start(PassEvent{pass});
        auto rendered = renderer->render_named(
            template_name, protected_text, layered_engine_context(blocks[i].defaults, contexts[i].values));
        if (!rendered) {
            return std::unexpected(report_render_failure(observer, std::move(rendered.error())));
        }
        output.text = std::move(*rendered);
        // Only the first pass whose output is invalid JSON is recorded, and rendering continues.
        // For example, with passes 0, 1 and 2 and pass 1 invalid, `invalid_json_pass` stays 1 even
        // if pass 2 is invalid too.
        if (!skip_json_check && !output.rendered_json_invalid &&
            std::holds_alternative<JsonCheckInvalid>(
                check_rendered_output_with_meta(JsonCheckMeta{template_name, false}, output.text))) {
            output.rendered_json_invalid = true;
            output.invalid_json_pass = pass;
        }
        // Sent only after a successful render, so a pass that fails gets a start event but no end
        // event.
        observer.on_pass_end(PassEvent{pass});
    }
    return output;
}

}  // namespace zelk::composer
