/*
 * Turns the bookkeeping of one include expansion into a composition fingerprint that does not
 * depend on where the workspace lies. During expansion, canonical_source names each file, add_node
 * records its node once, and next_occurrence numbers its edges, all in the shared ExpansionState;
 * afterwards composition_fingerprint hashes the V1 manifest.
 */
#include "composer/include/fingerprint.hpp"

#include <fmt/format.h>

#include <limits>
#include <optional>

#include "composer/path_utils.hpp"
#include "composer/utf8.hpp"
#include "sha/composition.hpp"

namespace zelk::composer {

std::expected<sha::CanonicalSource, IncludeError> canonical_source(
    const std::filesystem::path& file, const std::filesystem::path& root,
    std::span<const std::filesystem::path> allowed_roots) {
    // The workspace root is tried first, then the allowed roots in order, and the first match's
    // index goes into the name: with allowed roots {/b, /a/x}, file /a/x/t.md becomes
    // allowed-root-1 joined with t.md.
    std::optional<std::string> source = path_remainder_under(file.native(), root.native());
    for (std::size_t i = 0; !source && i < allowed_roots.size(); ++i) {
        if (auto rest = path_remainder_under(file.native(), allowed_roots[i].native())) {
            source = join_path_text(fmt::format("allowed-root-{}", i), *rest);
        }
    }
    if (!source) {
        return std::unexpected(IncludeError::create(
            DiagnosticCode::ErrIncludeEscape,
            fmt::format("include path is outside the configured source roots: {}", path_display(file)), {}));
    }
    // The name is validated as forward-slash text, and a rejected name is a configuration-read
    // error, not an escape.
    auto url = sha::CanonicalSourceUrl::validate_representation(to_forward_slash_text(*source));
    if (!url) {
        return std::unexpected(IncludeError::create(
            DiagnosticCode::ErrConfigRead,
            fmt::format("invalid canonical include source: {}", url.error().display()), {}));
    }
    return sha::CanonicalSource{sha::SourceKind::File, std::move(*url)};
}

void add_node(std::vector<sha::ResolvedTemplateNode>& nodes, NodeIndex& index,
              const sha::CanonicalSource& source, const sha::CompositionSha256& digest) {
    // insert reports whether the source is new; a repeat visit keeps the first node and its
    // digest, so nodes holds no duplicates.
    if (index.insert(source).second) {
        nodes.push_back(sha::ResolvedTemplateNode{source.kind, source.url, digest});
    }
}

std::uint32_t next_occurrence(OccurrenceCounters& counters, const sha::CanonicalSource& from) {
    std::uint32_t& counter = counters.try_emplace(from, 0).first->second;
    const std::uint32_t current = counter;
    // The count from before the increment is returned, so the first edge gets 0 and the second 1;
    // at the maximum the counter stops instead of wrapping to 0.
    if (counter != std::numeric_limits<std::uint32_t>::max()) {
        ++counter;
    }
    return current;
}

namespace {

std::expected<CompositionFingerprint, ComposeError> fingerprint_of(sha::ResolvedTemplateManifest manifest,
                                                                   std::vector<std::filesystem::path> files) {
    auto hash = sha::calculate_composition_hash(manifest);
    if (!hash) {
        return std::unexpected(IncludeError::create(
            DiagnosticCode::ErrConfigRead,
            fmt::format("resolved include manifest is invalid: {}", hash.error().display()), {}));
    }
    return CompositionFingerprint{std::move(manifest), *hash, std::move(files)};
}

}  // namespace

std::expected<CompositionFingerprint, ComposeError> composition_fingerprint(const ExpansionState& state) {
    return fingerprint_of({state.nodes, state.edges, sha::ManifestSchemaVersion::V1}, state.resolved_files);
}

std::expected<CompositionFingerprint, ComposeError> composition_fingerprint(ExpansionState&& state) {
    return fingerprint_of({std::move(state.nodes), std::move(state.edges), sha::ManifestSchemaVersion::V1},
                          state.resolved_files);
}

}  // namespace zelk::composer
