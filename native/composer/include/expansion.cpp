/*
 * Expands "@<" include directives into one text by recursion: expand_located confines the
 * template, then expand_file checks depth and cycles and reads or reuses a file's text.
 * expand_body then scans its lines, and expand_candidate resolves each include target and
 * recurses. One ExpansionState, shared by reference through every copied ExpansionContext, gathers
 * the cached texts, frontmatters, include chains, nodes and edges. The chain vector is also
 * shared: each file is pushed on entry and popped after its body is expanded. fingerprinted
 * finally turns the state's nodes and edges into a composition fingerprint and moves the rest into
 * an ExpandedTemplate.
 */
#include "composer/include/expansion.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "composer/diagnostics/filesystem.hpp"
#include "composer/frontmatter/parser.hpp"
#include "composer/fs/confined_read.hpp"
#include "composer/include/directive.hpp"
#include "composer/include/path.hpp"
#include "composer/path_utils.hpp"
#include "composer/utf8.hpp"
#include "sha/file.hpp"

namespace zelk::composer {

namespace {

// Maps a read failure to an include diagnostic through classify_filesystem_error. Anything not
// classed as a directory, permission, encoding or loop problem is reported as not found. The raw
// error code is attached as the source either way.
IncludeError read_error(const std::filesystem::path& file, std::error_code error,
                        const std::vector<std::filesystem::path>& chain) {
    const std::string shown = path_display(file);
    DiagnosticCode code = DiagnosticCode::ErrIncludeNotFound;
    std::string message;
    switch (classify_filesystem_error(file, error)) {
        case FilesystemErrorClass::IsADirectory:
            code = DiagnosticCode::ErrIncludeIsADirectory;
            message = fmt::format("include target is a directory, not a file: {}", shown);
            break;
        case FilesystemErrorClass::PermissionDenied:
            code = DiagnosticCode::ErrIncludePermissionDenied;
            message = fmt::format("permission denied reading include file: {}", shown);
            break;
        case FilesystemErrorClass::InvalidUtf8:
            code = DiagnosticCode::ErrConfigRead;
            message = fmt::format("template file is not valid UTF-8: {}", shown);
            break;
        case FilesystemErrorClass::FilesystemLoop:
            code = DiagnosticCode::ErrIncludeFilesystemLoop;
            message = fmt::format("include target is a filesystem symlink loop: {}", shown);
            break;
        case FilesystemErrorClass::Other:
            message = fmt::format("include file not found: {}", shown);
            break;
    }
    return IncludeError::create(code, std::move(message), chain).with_source(make_source(error));
}

// Path text holding any of the three openers is refused as a dynamic include rather than looked up
// on disk.
bool contains_template_syntax(std::string_view path_text) {
    return path_text.find("{{") != std::string_view::npos || path_text.find("{%") != std::string_view::npos ||
           path_text.find("${") != std::string_view::npos;
}

// The canonical source of the file a step expands: the one its include site already named, or
// the one computed for it now.
std::expected<sha::CanonicalSource, ComposeError> source_of(const std::filesystem::path& file,
                                                            const ExpansionContext& context) {
    // When null, the source is computed from the path against the root and the allowed roots.
    if (context.file_source != nullptr) {
        return *context.file_source;
    }
    auto source = canonical_source(file, context.root, context.allowed_roots);
    if (!source) {
        return std::unexpected(std::move(source.error()));
    }
    return std::move(*source);
}

// What one file's first visit yields: its text and its canonical source.
struct FirstVisit {
    std::string text;
    sha::CanonicalSource source;
};

// Reads, hashes and records a file on its first visit.
std::expected<FirstVisit, ComposeError> load_first_visit(const std::filesystem::path& file,
                                                         const ExpansionContext& context) {
    ExpansionState& state = context.state;
    // The file is recorded before it is read. try_emplace keeps a chain already stored for the
    // file instead of replacing it.
    state.resolved_files.push_back(file);
    state.include_chains.try_emplace(file, context.chain);
    // Only the template is ever opened ahead, and it is the first file visited.
    auto bytes = state.opened_template ? read_opened_file(std::exchange(state.opened_template, UniqueFd()))
                                       : read_confined_file(file);
    if (!bytes) {
        return std::unexpected(read_error(file, bytes.error(), context.chain));
    }
    auto source = source_of(file, context);
    if (!source) {
        return std::unexpected(std::move(source.error()));
    }
    // The digest covers the bytes exactly as read, before any parsing, and uses the hasher shared
    // in the state.
    const auto digest = sha::calculate_hash(*bytes, state.file_hasher);
    if (!digest) {
        return std::unexpected(IncludeError::create(
            DiagnosticCode::ErrConfigRead,
            fmt::format("failed to hash template {}: {}", path_display(file), digest.error().display()),
            context.chain));
    }
    // Runs only on a first visit, so each file adds one node keyed by its canonical source; later
    // visits reuse the cached text and add none.
    add_node(state.nodes, state.node_index, *source, *digest);
    return FirstVisit{std::move(*bytes), std::move(*source)};
}

// Each line keeps its newline. Plain lines are copied into out, while a directive line is replaced
// by the expansion of its target. For example, the body "a\n@<x.md\nb" yields "a\n", then x.md's
// expansion, then "b", and the directive's own newline is dropped.
std::expected<void, ComposeError> expand_body(std::string_view body, const std::filesystem::path& file,
                                              const ExpansionContext& context, std::string& out) {
    std::size_t start = 0;
    while (start < body.size()) {
        const std::size_t newline = body.find('\n', start);
        // end is one past the newline, so a last line without a newline still ends at body.size().
        const std::size_t end = newline == std::string_view::npos ? body.size() : newline + 1;
        const std::string_view line = body.substr(start, end - start);
        start = end;

        // Only a line that starts with "@<" once its leading white space is gone can be a
        // directive, or a malformed one; every other line is copied as it is.
        if (!trim_leading_white_space(line).starts_with("@<")) {
            out.append(line);
            continue;
        }
        const IncludeDirective directive = parse_include_directive(line);
        if (std::holds_alternative<NotADirective>(directive)) {
            // A line that starts with "@<" but does not parse is reported like a dynamic include.
            return std::unexpected(dynamic_include_error(context.chain));
        } else if (const auto* include = std::get_if<StaticInclude>(&directive)) {
            if (contains_template_syntax(include->path)) {
                return std::unexpected(dynamic_include_error(context.chain));
            }
            if (auto expanded = context.expand_candidate(include->path, file, out); !expanded) {
                return expanded;
            }
        } else if (const auto* conditional = std::get_if<ConditionalInclude>(&directive)) {
            // Both branches are expanded, whatever the condition will say at render time.
            std::string then_text;
            std::string else_text;
            // Each branch expands into its own buffer, so the two texts can be wrapped separately
            // below.
            if (auto expanded = context.expand_candidate(conditional->then_path, file, then_text);
                !expanded) {
                return expanded;
            }
            if (auto expanded = context.expand_candidate(conditional->else_path, file, else_text);
                !expanded) {
                return expanded;
            }
            // fmt turns doubled braces into single ones, so the output reads "{% if cond %}then{%
            // else %}else{% endif %}" with the expanded branch texts in place.
            out += fmt::format("{{% if {} %}}{}{{% else %}}{}{{% endif %}}", conditional->condition,
                               then_text, else_text);
        } else {
            return std::unexpected(dynamic_include_error(context.chain));
        }
        // The size is checked only after a directive line. Plain lines appended since then are
        // counted at the next directive.
        if (out.size() > kMaxExpandedBytes) {
            return std::unexpected(IncludeError::create(
                DiagnosticCode::ErrIncludeDepth,
                fmt::format("expanded template exceeds the limit of {} bytes", kMaxExpandedBytes),
                context.chain));
        }
    }
    return {};
}

}  // namespace

ComposeError dynamic_include_error(const std::vector<std::filesystem::path>& include_chain) {
    return IncludeError::create(
        DiagnosticCode::ErrIncludeDynamicUnresolved,
        "include target is dynamic or malformed; enumerate a static @<path> candidate", include_chain);
}

// Resolves the include path against the including file's directory first. It falls back to the
// root only when that lookup reports not found. It then records an edge from the including file's
// source to the target's, numbered by occurrence, and expands the target one level deeper into the
// same out.
std::expected<void, ComposeError> ExpansionContext::expand_candidate(
    std::string_view path_text, const std::filesystem::path& including_file, std::string& out) const {
    const std::filesystem::path relative(path_text);
    // A file with no parent path resolves against the root.
    const std::filesystem::path base = including_file.has_parent_path() ? including_file.parent_path() : root;
    // Every edge recorded so far counts toward the site limit, across the whole expansion,
    // including repeated includes of the same file.
    if (state.edges.size() >= kMaxIncludeSites) {
        return std::unexpected(IncludeError::create(
            DiagnosticCode::ErrIncludeDepth,
            fmt::format("include expansion exceeds the limit of {} include sites", kMaxIncludeSites), chain));
    }
    auto target = locate_include(base, relative, root, allowed_roots, &state.link_lookups);
    // Any error other than not found is returned as it is, without the retry from the root.
    if (!target && target.error().code() == DiagnosticCode::ErrIncludeNotFound) {
        target = locate_include(root, relative, root, allowed_roots, &state.link_lookups);
    }
    if (!target) {
        return std::unexpected(target.error().error(chain));
    }
    // The including file's source was named when it was entered.
    auto from = file_source != nullptr ? std::expected<sha::CanonicalSource, IncludeError>(*file_source)
                                       : canonical_source(including_file, root, allowed_roots);
    if (!from) {
        return std::unexpected(std::move(from.error()));
    }
    auto to = canonical_source(*target, root, allowed_roots);
    if (!to) {
        return std::unexpected(std::move(to.error()));
    }
    // The counter is keyed by the including file's source, so repeated include sites in one file
    // get distinct occurrences on their edges.
    const std::uint32_t occurrence = next_occurrence(state.occurrence_counters, *from);
    state.edges.push_back(sha::ResolvedIncludeEdge{std::move(*from), *to, occurrence});

    ExpansionContext nested = *this;
    // Depth saturates at the uint16 maximum instead of wrapping to 0, which would slip under the
    // max_depth check.
    nested.depth = depth == std::numeric_limits<std::uint16_t>::max() ? depth : depth + 1;
    // to lives until expand_file returns, so the pointer stays valid for the whole recursion into
    // the target.
    nested.file_source = &*to;
    return expand_file(*target, nested, out);
}

// Refuses excess depth and cycles, then pushes the file onto the shared chain. It takes the text
// from the cache or from a first visit, parses its frontmatter, and expands the body with the
// file's own source set in the context.
std::expected<void, ComposeError> expand_file(const std::filesystem::path& file,
                                              const ExpansionContext& context, std::string& out) {
    std::vector<std::filesystem::path>& chain = context.chain;
    ExpansionState& state = context.state;
    if (context.depth > context.max_depth) {
        return std::unexpected(IncludeError::create(
            DiagnosticCode::ErrIncludeDepth,
            fmt::format("include depth exceeded maximum of {}", context.max_depth), chain));
    }
    // A cycle is judged by the path text of files still on the chain. A file included twice one
    // after the other is therefore no cycle, but one that reaches itself through its own includes
    // is. The reported chain ends with the repeated file, as in [a, b, a].
    if (std::any_of(chain.begin(), chain.end(), [&](const std::filesystem::path& entered) {
            return same_path_text(entered.native(), file.native());
        })) {
        auto cycle = chain;
        cycle.push_back(file);
        return std::unexpected(IncludeError::create(
            DiagnosticCode::ErrIncludeCycle, fmt::format("include cycle detected at {}", path_display(file)),
            std::move(cycle)));
    }
    chain.push_back(file);

    // source_cache holds a file's text from its first visit on. Later visits parse the cached text
    // again but neither reread nor rehash the file.
    const auto cached = state.source_cache.find(file);
    const bool first_visit = cached == state.source_cache.end();
    std::optional<FirstVisit> loaded;
    const std::string* text = nullptr;
    if (first_visit) {
        auto visit = load_first_visit(file, context);
        if (!visit) {
            return std::unexpected(std::move(visit.error()));
        }
        loaded = std::move(*visit);
        text = &loaded->text;
    } else {
        text = &cached->second;
    }

    auto document = parse_template_document(*text);
    if (!document) {
        return std::unexpected(std::move(document.error()));
    }
    std::optional<sha::CanonicalSource> repeated_source;
    const sha::CanonicalSource* source = nullptr;
    if (first_visit) {
        // Frontmatter passes are recorded once per file, in the order of first visits.
        state.frontmatters.emplace_back(file, std::move(document->passes));
        // The text moves into the cache only after it has been parsed.
        state.source_cache.emplace(file, std::move(loaded->text));
        source = &loaded->source;
    } else {
        // A repeated visit has no loaded source, so the source is taken from the include site or
        // computed again.
        auto known = source_of(file, context);
        if (!known) {
            return std::unexpected(std::move(known.error()));
        }
        repeated_source = std::move(*known);
        source = &*repeated_source;
    }
    ExpansionContext body_context = context;
    body_context.file_source = source;
    if (auto expanded = expand_body(document->body, file, body_context, out); !expanded) {
        return expanded;
    }
    // This restores the chain to just this file's includers before the caller moves on to its next
    // line.
    chain.pop_back();
    return {};
}

namespace {

// Copies only the paths out of the policy's allowed roots, in their order.
std::vector<std::filesystem::path> allowed_root_paths(const ComposePolicy& policy) {
    std::vector<std::filesystem::path> allowed_roots;
    allowed_roots.reserve(policy.allowed_roots.size());
    for (const auto& allowed : policy.allowed_roots) {
        allowed_roots.push_back(allowed.path);
    }
    return allowed_roots;
}

// Expands the template that `locate(allowed_roots, state)` confines (its canonical path or the
// error) from an empty chain at depth 0.
template <typename Locate>
std::expected<std::pair<std::string, ExpansionState>, ComposeError> expand_located(
    const std::filesystem::path& root, const ComposePolicy& policy, Locate&& locate,
    UniqueFd opened_template = UniqueFd()) {
    const std::vector<std::filesystem::path> allowed_roots = allowed_root_paths(policy);
    ExpansionState state;
    // The descriptor opened ahead goes into the state, and load_first_visit consumes it on the
    // first file read.
    state.opened_template = std::move(opened_template);
    auto canonical = locate(allowed_roots, state);
    if (!canonical) {
        return std::unexpected(std::move(canonical.error()));
    }
    std::vector<std::filesystem::path> chain;
    const ExpansionContext context{
        root, allowed_roots, std::min(policy.max_include_depth, kMaxIncludeDepthCap), 0, chain, state};
    std::string text;
    if (auto expanded = expand_file(*canonical, context, text); !expanded) {
        return std::unexpected(std::move(expanded.error()));
    }
    return std::pair{std::move(text), std::move(state)};
}

std::expected<ExpandedTemplate, ComposeError> fingerprinted(
    std::expected<std::pair<std::string, ExpansionState>, ComposeError> expanded) {
    if (!expanded) {
        return std::unexpected(std::move(expanded.error()));
    }
    auto& [text, state] = *expanded;
    // Takes the nodes and edges only; the other parts of the state go into the result below.
    auto fingerprint = composition_fingerprint(std::move(state));
    if (!fingerprint) {
        return std::unexpected(std::move(fingerprint.error()));
    }
    return ExpandedTemplate{std::move(text),
                            std::move(state.frontmatters),
                            std::move(state.include_chains),
                            std::move(state.source_cache),
                            std::move(state.resolved_files),
                            std::move(*fingerprint)};
}

}  // namespace

// Canonicalises template_path against canonical_base and records link lookups in the state. The
// text and state are returned without a fingerprint.
std::expected<std::pair<std::string, ExpansionState>, ComposeError> expand(
    const std::filesystem::path& canonical_base, const std::filesystem::path& template_path,
    const std::filesystem::path& root, const ComposePolicy& policy) {
    return expand_located(root, policy,
                          [&](std::span<const std::filesystem::path> allowed_roots, ExpansionState& state) {
                              return canonicalize_include(canonical_base, template_path, root, allowed_roots,
                                                          {}, &state.link_lookups);
                          });
}

std::expected<ExpandedTemplate, ComposeError> expand_includes(const std::filesystem::path& template_path,
                                                              const std::filesystem::path& root,
                                                              const ComposePolicy& policy) {
    // The root also serves as the canonical base for the template path.
    return fingerprinted(expand(root, template_path, root, policy));
}

std::expected<ExpandedTemplate, ComposeError> expand_resolved_includes(
    const std::filesystem::path& resolved_template, const std::filesystem::path& root,
    const ComposePolicy& policy, UniqueFd opened_template) {
    return fingerprinted(expand_located(
        root, policy,
        [&](std::span<const std::filesystem::path> allowed_roots, ExpansionState&) {
            // The template is already resolved, so it is only confined to the roots here, and no
            // link lookups are recorded.
            return confine_canonical_include(resolved_template, root, allowed_roots, {});
        },
        std::move(opened_template)));
}

}  // namespace zelk::composer
