/*
 * Builds the ValidationState that the policy checks read: which names are declared or required and
 * by which file, which values reach rendering and where they come from, and which tokens the
 * template references. collect_validation_state first records frontmatter declarations and
 * defaults. It then layers request defaults, environment and explicit input over them in rising
 * priority, adds the builtin names, and last discovers referenced tokens, per pass when the root
 * template has frontmatter blocks. apply_custom_delimiters takes an already collected state and
 * replaces its referenced tokens.
 */
#include "composer/validation/state.hpp"

#include <algorithm>
#include <utility>

#include "composer/validation/builtins.hpp"

namespace zelk::composer {
namespace {

// Records the declarations of one file's blocks; the first declaration of a name wins.
void collect_declarations(ValidationState& state, const std::filesystem::path& file,
                          const std::vector<Frontmatter>& blocks, VariableSource default_kind,
                          const std::vector<std::filesystem::path>& include_chain) {
    // Every map uses try_emplace, so the first block and file to declare a name keep its file,
    // include chain, default value and source; later duplicates only reach `declared`.
    for (const Frontmatter& block : blocks) {
        for (const VariableName& name : block.required_variables) {
            state.declared.insert(name);
            state.required.try_emplace(name, file);
            state.required_include_chains.try_emplace(name, include_chain);
        }
        for (const auto& [name, value] : block.defaults) {
            state.declared.insert(name);
            state.default_origins.try_emplace(name, file);
            state.values.try_emplace(name, value);
            state.sources.try_emplace(name, default_kind);
        }
    }
}

// Caller-supplied values replace whatever an earlier step recorded for the same name.
void override_values(ValidationState& state, const VariableMap& values, VariableSource source) {
    for (const auto& [name, value] : values) {
        state.values.insert_or_assign(name, value);
        state.sources.insert_or_assign(name, source);
    }
}

// Whether `block` declares `name`, required or with a default.
bool declares(const Frontmatter& block, const VariableName& name) {
    return block.defaults.contains(name) ||
           std::find(block.required_variables.begin(), block.required_variables.end(), name) !=
               block.required_variables.end();
}

// The per-pass maps of a root template with frontmatter blocks.
void collect_pass_tokens(ValidationState& state, const ExpandedTemplate& expanded,
                         const std::vector<Frontmatter>& root_blocks) {
    // True when any root block declares the name, required or with a default.
    const auto declared_by_root = [&](const VariableName& name) {
        return std::any_of(root_blocks.begin(), root_blocks.end(),
                           [&](const Frontmatter& block) { return declares(block, name); });
    };
    for (const Frontmatter& block : root_blocks) {
        const std::uint8_t pass = block.pass_number;
        // Blocks sharing a pass number find the same tokens, so they are discovered once.
        if (!state.tokens_by_pass.contains(pass)) {
            // pass + 1u is computed as unsigned int, so pass 255 asks for 256 braces rather than
            // wrapping to 0; pass 1 scans two-brace tokens, the same count as the no-frontmatter
            // case.
            state.tokens_by_pass.emplace(pass, discover_tokens_with_brace_count(expanded.text, pass + 1u));
        }
        // The pass's own names and every name no root block declares; a later block with the same
        // pass number replaces the earlier one's entry.
        TokenSet declared;
        for (const VariableName& name : state.declared) {
            // Names from included files, and builtins, belong to every pass, while a name that
            // only another root block declares is left out.
            if (declares(block, name) || !declared_by_root(name)) {
                declared.emplace_hint(declared.end(), name);
            }
        }
        state.declared_by_pass.insert_or_assign(pass, std::move(declared));
        for (const auto& entry : block.defaults) {
            // Records every pass whose block gives this name a default.
            state.default_passes[entry.first].insert(pass);
        }
    }
    // With a single pass, the union is just that pass's set, so it is copied directly.
    if (state.tokens_by_pass.size() == 1) {
        state.referenced = state.tokens_by_pass.begin()->second;
        return;
    }
    for (const auto& entry : state.tokens_by_pass) {
        state.referenced.insert(entry.second.begin(), entry.second.end());
    }
}

}  // namespace

ValidationState collect_validation_state(const ComposeRequest& request, const ExpandedTemplate& expanded) {
    ValidationState state;
    state.file_texts = expanded.file_texts;

    // The first resolved file is taken as the root; when there are none, every file counts as
    // included.
    const std::filesystem::path* root =
        expanded.resolved_files.empty() ? nullptr : &expanded.resolved_files.front();
    const std::vector<Frontmatter>* root_blocks = nullptr;
    // Static, so the reference passed for files without a chain stays valid.
    static const std::vector<std::filesystem::path> kNoChain;
    for (const auto& [file, blocks] : expanded.frontmatters) {
        const bool is_root = root != nullptr && file == *root;
        // Only the first entry that matches the root supplies the root blocks.
        if (is_root && root_blocks == nullptr) {
            root_blocks = &blocks;
        }
        const auto chain = expanded.include_chains.find(file);
        collect_declarations(state, file, blocks,
                             is_root ? VariableSource::FrontmatterDefault : VariableSource::IncludedDefault,
                             chain == expanded.include_chains.end() ? kNoChain : chain->second);
    }

    // Request defaults carry no file of origin, so they replace any frontmatter origin with
    // nullopt.
    for (const auto& entry : request.vars_defaults) {
        state.default_origins.insert_or_assign(entry.first, std::nullopt);
    }
    // The order matters: each later layer overwrites the earlier ones, so explicit input beats
    // environment, which beats request defaults, which beat frontmatter defaults.
    override_values(state, request.vars_defaults, VariableSource::TemplateInputDefault);
    override_values(state, request.vars_env, VariableSource::Environment);
    override_values(state, request.vars_input, VariableSource::ExplicitInput);

    // Builtins are declared before the pass tokens are collected, so they enter every pass's
    // declared set.
    for (const std::string_view builtin : kBuiltinVariableNames) {
        state.declared.insert(*VariableName::create(builtin));
    }

    if (root_blocks != nullptr && !root_blocks->empty()) {
        collect_pass_tokens(state, expanded, *root_blocks);
    } else {
        // Without root frontmatter, the template is scanned once for two-brace tokens and no
        // per-pass maps are filled.
        state.referenced = discover_tokens_with_brace_count(expanded.text, 2);
    }
    return state;
}

void apply_custom_delimiters(ValidationState& state, const ExpandedTemplate& expanded,
                             const ExpressionDelimiters& delimiters) {
    // Overwrites the referenced set and empties the per-pass token and declaration maps, so later
    // checks see only the custom-delimiter tokens; default_passes is left as it was.
    state.referenced = discover_tokens_with_delimiters(expanded.text, delimiters);
    state.tokens_by_pass.clear();
    state.declared_by_pass.clear();
}

}  // namespace zelk::composer
