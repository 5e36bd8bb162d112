/*
 * Finds the one template file a compose request names. File mode canonicalises the given path and
 * confines it to the canonical root, the policy's allowed roots and the root as passed, turning
 * escapes and unreadable paths into resolve errors. Profile mode joins every candidate directory
 * (the policy's, or the runtime table's under the root) with every file-name probe and skips
 * textual repeats. It tests each remaining candidate with `stat`, caching missing directories,
 * canonicalises the hits and demands exactly one distinct canonical match. When asked, the first
 * match below a canonical root is opened without following links; the observer variant reports the
 * start and outcome of a search.
 */
#include "composer/resolver.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "composer/diagnostics/filesystem.hpp"
#include "composer/error/config.hpp"
#include "composer/error/resolve.hpp"
#include "composer/fs/confined_read.hpp"
#include "composer/path_containment.hpp"
#include "composer/path_utils.hpp"
#include "composer/utf8.hpp"

namespace zelk::composer {
namespace {

namespace fs = std::filesystem;

using Directories = std::array<std::string_view, 3>;

// Rows per runtime (search order), columns per profile kind; CLAUDE has two directories per kind.
struct RuntimeRow {
    // How many leading entries of each `Directories` are used; the entries past it are empty and
    // `runtime_directories` cuts them off.
    std::size_t count;
    std::array<Directories, 3> by_kind;
};

// The row index is the `RuntimeKind` value and the column index the `ProfileKind` value, as
// `runtime_directories` casts them. Within a row, the runtime's own directory comes first, then
// the directories the other rows share.
constexpr std::array<RuntimeRow, 5> kRuntimeTable = {{
    {2,
     {{{".claude/agents", ".agents/agents", ""},
       {".claude/commands", ".agents/commands", ""},
       {".claude/skills", ".agents/skills", ""}}}},
    {3,
     {{{".hermes/agents", ".agents/agents", ".claude/agents"},
       {".hermes/commands", ".agents/commands", ".claude/commands"},
       {".hermes/skills", ".agents/skills", ".claude/skills"}}}},
    {3,
     {{{".codex/agents", ".agents/agents", ".claude/agents"},
       {".codex/commands", ".agents/commands", ".claude/commands"},
       {".codex/skills", ".agents/skills", ".claude/skills"}}}},
    {3,
     {{{".gemini/agents", ".agents/agents", ".claude/agents"},
       {".gemini/commands", ".agents/commands", ".claude/commands"},
       {".gemini/skills", ".agents/skills", ".claude/skills"}}}},
    {3,
     {{{".opencode/agents", ".agents/agents", ".claude/agents"},
       {".opencode/commands", ".agents/commands", ".claude/commands"},
       {".opencode/skills", ".agents/skills", ".claude/skills"}}}},
}};

// Any canonicalisation failure becomes an `ErrConfigParse` configuration error carrying the
// underlying error code as its source.
std::expected<fs::path, ConfigError> canonical_root(const fs::path& root) {
    auto canonical = canonical_path(root);
    if (!canonical) {
        return std::unexpected(
            ConfigError::create(DiagnosticCode::ErrConfigParse,
                                fmt::format("failed to canonicalize root: {}", path_display(root)))
                .with_source(make_source(canonical.error())));
    }
    return std::move(*canonical);
}

// Whether the search root is known to be canonical, which spares resolving it again for a match.
enum class RootForm { AsPassed, Canonical };

// Whether `path` names an existing file of the kind `is_kind` accepts (symbolic links followed).
template <typename IsKind>
bool stat_is(const std::string& path, IsKind is_kind) {
    // A failed `stat` (missing file, denied search permission) just yields false, so such a
    // candidate counts as no match rather than an error.
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && is_kind(info.st_mode);
}

// Candidates share a few directories; one that is not there rules out all of its candidates with
// a single look-up instead of one per candidate.
class ProbeDirectories {
  public:
    // False when the directory holding `candidate` (by its text) is missing or not a directory.
    bool may_hold(std::string_view candidate) {
        // The directory is the text before the last slash. A candidate with no slash, or whose
        // only slash is the leading one, has no directory worth caching and is tested directly.
        const std::size_t slash = candidate.rfind('/');
        if (slash == std::string::npos || slash == 0) {
            return true;
        }
        const std::string_view directory = candidate.substr(0, slash);
        // A linear scan over the directories already probed; a search touches only a handful of
        // them.
        const auto known = std::find_if(directories_.begin(), directories_.end(),
                                        [&](const auto& entry) { return entry.first == directory; });
        if (known != directories_.end()) {
            return known->second;
        }
        std::string text(directory);
        // `stat` follows links, so a link to a directory counts as a directory.
        const bool present = stat_is(text, [](mode_t mode) { return S_ISDIR(mode); });
        // Both outcomes are cached, so every later candidate in the same directory reuses this one
        // `stat`.
        directories_.emplace_back(std::move(text), present);
        return present;
    }

  private:
    // Directory text paired with whether it was a directory when first probed; it lives for one
    // search only.
    std::vector<std::pair<std::string, bool>> directories_;
};

// A regular file (symbolic links followed); a name with a NUL byte would be truncated by the
// system call and test some other file.
bool is_probe_match(const std::string& candidate, ProbeDirectories& directories) {
    // The NUL check comes first so no truncated name reaches a system call, and the cheap cached
    // directory test precedes the file `stat`.
    return candidate.find('\0') == std::string::npos && directories.may_hold(candidate) &&
           stat_is(candidate, [](mode_t mode) { return S_ISREG(mode); });
}

// The canonical path of a matching candidate. Below a canonical root only the components under
// the root are looked up. When `opened` is given, the match is opened for reading if no name of it
// is a link: that one call also shows that the names put together are its canonical path.
std::expected<fs::path, std::error_code> canonical_match(const std::string& candidate, const fs::path& root,
                                                         RootForm form, UniqueFd* opened) {
    // The fast path needs a canonical root other than "/" and a candidate that is the root text, a
    // slash and at least one more byte. Root "/w" with "/w/.x/a.md" takes it with ".x/a.md";
    // "/wx/a.md" fails the slash test and is canonicalised whole.
    const std::string& root_text = root.native();
    if (form == RootForm::Canonical && root_text.size() > 1 && candidate.size() > root_text.size() + 1 &&
        candidate.starts_with(root_text) && candidate[root_text.size()] == '/') {
        if (opened != nullptr) {
            // An empty descriptor (a link somewhere on the way, or a failed open) falls back to
            // lookup from the root and leaves `opened` untouched.
            if (UniqueFd fd = open_if_free_of_links(candidate)) {
                *opened = std::move(fd);
                // The open proved that no component is a link, so a purely textual normalisation
                // already gives the canonical path.
                return normalize_path(candidate);
            }
        }
        // Only the part after the root and its slash is resolved, starting from the already
        // canonical root.
        return canonical_path_from(root, fs::path(candidate.substr(root_text.size() + 1)));
    }
    // Any other root form, or a candidate outside the root's text, is resolved from scratch.
    return canonical_path(candidate);
}

// Turns an escape or an unreadable candidate into the resolve error callers see.
ResolveError containment_error(const ContainmentOutcome& outcome) {
    // An escape is reported as not found, with the escaped path as the only attempted path and no
    // source error.
    if (const auto* escapes = std::get_if<Escapes>(&outcome)) {
        return ResolveError::create(
            DiagnosticCode::ErrResolveNotFound,
            fmt::format("template path escapes configured roots: {}", path_display(escapes->path)),
            {escapes->path});
    }
    const auto& unreadable = std::get<Unreadable>(outcome);
    const std::string shown = path_display(unreadable.path);
    DiagnosticCode code = DiagnosticCode::ErrResolveNotFound;
    std::string message;
    // Only denied permission and symbolic-link loops get their own codes; a directory, invalid
    // UTF-8 or any other failure is reported as "not found".
    switch (classify_filesystem_error(unreadable.path, unreadable.error)) {
        case FilesystemErrorClass::PermissionDenied:
            code = DiagnosticCode::ErrIncludePermissionDenied;
            message = fmt::format("permission denied reading template path: {}", shown);
            break;
        case FilesystemErrorClass::FilesystemLoop:
            code = DiagnosticCode::ErrIncludeFilesystemLoop;
            message = fmt::format("template path is a filesystem symlink loop: {}", shown);
            break;
        case FilesystemErrorClass::IsADirectory:
        case FilesystemErrorClass::InvalidUtf8:
        case FilesystemErrorClass::Other:
            message = fmt::format("template path not found: {}", shown);
            break;
    }
    // An unreadable path always carries its filesystem error as the source.
    return ResolveError::create(code, std::move(message), {unreadable.path})
        .with_source(make_source(unreadable.error));
}

// Copies the allowed roots' paths in policy order.
std::vector<fs::path> allowed_root_paths(const ComposePolicy& policy) {
    std::vector<fs::path> roots;
    roots.reserve(policy.allowed_roots.size());
    for (const auto& root : policy.allowed_roots) {
        roots.push_back(root.path);
    }
    return roots;
}

// Paths compare component by component, so "a//b" equals "a/b"; with runs of separators
// collapsed, equal paths have equal texts, which compare far more cheaply. Empty when `path` holds
// no run of separators and is its own comparable text.
std::string collapsed_separators(std::string_view path) {
    // Without a run of separators the text is already comparable, and the empty result tells the
    // caller to use it unchanged.
    if (path.find("//") == std::string_view::npos) {
        return {};
    }
    std::string text;
    text.reserve(path.size());
    for (const char c : path) {
        // A slash is kept only when the last kept character is not a slash: "a//b///c" gives
        // "a/b/c" and "//x" gives "/x".
        if (c != '/' || text.empty() || text.back() != '/') {
            text.push_back(c);
        }
    }
    return text;
}

// The native texts of the directories searched, in order, each once.
std::vector<std::string> candidate_directories(const fs::path& root, ProfileKind kind,
                                               std::optional<RuntimeKind> runtime,
                                               const ResolverPolicy& policy) {
    std::vector<std::string> directories;
    // Policy directories replace the table entirely and are joined to the root in policy order.
    // They are not deduplicated here; `search_profile` skips repeated candidates.
    if (!policy.candidate_directories.empty()) {
        for (const auto& directory : policy.candidate_directories) {
            directories.push_back(join_path_text(root.native(), directory.native()));
        }
        return directories;
    }
    // The table's names are plain relative paths, so equal names are exactly equal directories.
    std::vector<std::string_view> added;
    // A relative name already added by an earlier runtime is skipped, so it keeps its first
    // position. If every table row is searched once, a kind gets six directories: the two shared
    // ones plus each row's own.
    auto add_runtime = [&](RuntimeKind searched) {
        for (std::string_view relative : runtime_directories(searched, kind)) {
            if (std::find(added.begin(), added.end(), relative) == added.end()) {
                added.push_back(relative);
                directories.push_back(join_path_text(root.native(), relative));
            }
        }
    };
    if (runtime) {
        add_runtime(*runtime);
    } else {
        for (RuntimeKind searched : kAllRuntimeKinds) {
            add_runtime(searched);
        }
    }
    return directories;
}

// The native texts of the file names tried in every directory, in order.
std::vector<std::string> filename_probes(ProfileKind kind, const ProfileName& name,
                                         const ResolverPolicy& policy) {
    // Policy probes replace the defaults and are used verbatim, so `name` plays no part in them.
    if (!policy.filename_probes.empty()) {
        std::vector<std::string> probes;
        probes.reserve(policy.filename_probes.size());
        for (const auto& probe : policy.filename_probes) {
            probes.push_back(probe.native());
        }
        return probes;
    }
    const std::string& text = name.as_str();
    // A skill is a directory named after the profile holding the file. Other kinds append a
    // suffix: agent "review" tries "review.md.j2", "review.md", then "review.j2".
    if (kind == ProfileKind::Skill) {
        return {text + "/SKILL.md.j2", text + "/SKILL.md", text + "/SKILL.j2"};
    }
    return {text + ".md.j2", text + ".md", text + ".j2"};
}

}  // namespace

// `at` throws `std::out_of_range` for an enum value beyond the table. The span views the constexpr
// table, so it stays valid for the program's lifetime.
std::span<const std::string_view> runtime_directories(RuntimeKind runtime, ProfileKind kind) {
    const auto& row = kRuntimeTable.at(static_cast<std::size_t>(runtime));
    return std::span<const std::string_view>(row.by_kind.at(static_cast<std::size_t>(kind))).first(row.count);
}

// The root is canonicalised first; a failure there is a configuration error and no containment
// check runs. The canonical root is both the base for `candidate` and the first root it may lie
// in. The allowed roots and the root as passed are further roots.
std::expected<fs::path, ComposeError> canonicalize_with_roots(const fs::path& candidate, const fs::path& root,
                                                              std::span<const fs::path> allowed_roots) {
    auto canonical = canonical_root(root);
    if (!canonical) {
        return std::unexpected(std::move(canonical.error()));
    }
    std::vector<fs::path> further_roots(allowed_roots.begin(), allowed_roots.end());
    further_roots.push_back(root);
    auto outcome = canonicalize_within_roots_from(*canonical, candidate, *canonical, further_roots);
    // Anything but `Contained` is an escape or an unreadable path, which `containment_error` maps.
    if (auto* contained = std::get_if<Contained>(&outcome)) {
        return std::move(contained->path);
    }
    return std::unexpected(containment_error(outcome));
}

namespace {

// `opened`, when given, receives the match opened for reading (see `canonical_match`).
std::expected<ResolveResult, ComposeError> search_profile(const fs::path& root, RootForm root_form,
                                                          ProfileKind kind, const ProfileName& name,
                                                          std::optional<RuntimeKind> runtime,
                                                          const ResolverPolicy& policy, UniqueFd* opened) {
    // Directories form the outer loop, so all probes of the first directory are tried before the
    // second; this order is what `attempted` records.
    const auto directories = candidate_directories(root, kind, runtime, policy);
    const auto probes = filename_probes(kind, name, policy);
    // `attempted` and `collapsed` are parallel: entry i of `collapsed` is empty when
    // `attempted[i]` has no run of separators.
    std::vector<fs::path> attempted;
    // Per attempted path, its text with runs of separators collapsed, when that differs.
    std::vector<std::string> collapsed;
    attempted.reserve(directories.size() * probes.size());
    collapsed.reserve(attempted.capacity());
    const auto comparable = [&](std::size_t i) -> std::string_view {
        return collapsed[i].empty() ? std::string_view(attempted[i].native())
                                    : std::string_view(collapsed[i]);
    };
    std::vector<fs::path> matches;
    ProbeDirectories probe_directories;
    for (const auto& directory : directories) {
        for (const auto& probe : probes) {
            std::string built = join_path_text(directory, probe);
            std::string built_collapsed = collapsed_separators(built);
            const std::string_view text = built_collapsed.empty() ? std::string_view(built) : built_collapsed;
            // A repeated candidate would find the same file, which counts as one match anyway.
            bool repeated = false;
            // Each new candidate is compared with every earlier one, which is quadratic but over a
            // few dozen candidates at most.
            for (std::size_t i = 0; i < attempted.size() && !repeated; ++i) {
                repeated = comparable(i) == text;
            }
            if (repeated) {
                continue;
            }
            collapsed.push_back(std::move(built_collapsed));
            // Every distinct candidate is recorded, whether or not it exists, so not-found and
            // ambiguity errors list everything tried.
            const std::string& candidate = attempted.emplace_back(std::move(built)).native();
            if (!is_probe_match(candidate, probe_directories)) {
                continue;
            }
            // Only a first match is worth opening: a second one makes the search fail.
            auto canonical = canonical_match(candidate, root, root_form, matches.empty() ? opened : nullptr);
            // A candidate that exists but cannot be canonicalised ends the whole search as not
            // found, naming only that candidate.
            if (!canonical) {
                return std::unexpected(
                    ResolveError::create(
                        DiagnosticCode::ErrResolveNotFound,
                        fmt::format("failed to canonicalize candidate: {}", path_display(attempted.back())),
                        {attempted.back()})
                        .with_source(make_source(canonical.error())));
            }
            // Matches are compared by canonical path, so two candidates that reach one file
            // through links count as a single match.
            if (std::find(matches.begin(), matches.end(), *canonical) == matches.end()) {
                matches.push_back(std::move(*canonical));
            }
        }
    }
    // No match: the error lists every attempted candidate in search order.
    if (matches.empty()) {
        return std::unexpected(ResolveError::create(
            DiagnosticCode::ErrResolveNotFound,
            fmt::format("no {} profile named `{}` was found", debug_name(kind), name.as_str()),
            std::move(attempted)));
    }
    // Two or more distinct files: ambiguous, and naming a runtime narrows the directories
    // searched.
    if (matches.size() > 1) {
        return std::unexpected(
            ResolveError::create(DiagnosticCode::ErrResolveAmbiguous,
                                 fmt::format("multiple {} profiles named `{}` matched; specify a runtime",
                                             debug_name(kind), name.as_str()),
                                 std::move(attempted)));
    }
    // The result's ambiguity list stays empty, since several matches never succeed.
    return ResolveResult{std::move(matches.front()), std::move(attempted), {}};
}

}  // namespace

std::expected<ResolveResult, ComposeError> resolve_profile_impl(const fs::path& root, ProfileKind kind,
                                                                const ProfileName& name,
                                                                std::optional<RuntimeKind> runtime,
                                                                const ResolverPolicy& policy) {
    // The root is taken as passed, so every match is canonicalised in full and nothing is opened.
    return search_profile(root, RootForm::AsPassed, kind, name, runtime, policy, nullptr);
}

namespace {

std::expected<ResolveResult, ComposeError> resolve_template_path_from(const ComposeRequest& request,
                                                                      UniqueFd* opened_template) {
    // Profile mode treats the request root as canonical, which enables the fast path and the
    // optional open in `canonical_match`.
    if (const auto* profile = std::get_if<ComposeMode::Profile>(&request.mode.value)) {
        return search_profile(request.root, RootForm::Canonical, profile->kind, profile->name,
                              request.runtime, request.policy.resolver_policy, opened_template);
    }
    // Any mode other than a profile is read as a file; `std::get` throws `std::bad_variant_access`
    // if the variant holds neither.
    const auto& file = std::get<ComposeMode::File>(request.mode.value);
    const auto allowed_roots = allowed_root_paths(request.policy);
    auto resolved = canonicalize_with_roots(file.template_path, request.root, allowed_roots);
    if (!resolved) {
        return std::unexpected(std::move(resolved.error()));
    }
    // In file mode the only attempted path is the resolved one, and `opened_template` is never
    // touched.
    std::vector<fs::path> attempted = {*resolved};
    return ResolveResult{std::move(*resolved), std::move(attempted), {}};
}

}  // namespace

std::expected<ResolveResult, ComposeError> resolve_template_path(const ComposeRequest& request) {
    // Passing no descriptor means a profile match is only canonicalised, never opened.
    return resolve_template_path_from(request, nullptr);
}

std::expected<ResolveResult, ComposeError> resolve_and_open_template(const ComposeRequest& request,
                                                                     UniqueFd& opened_template) {
    // The descriptor is filled only for a profile-mode match opened through the canonical-root
    // fast path.
    return resolve_template_path_from(request, &opened_template);
}

std::expected<ResolveResult, ComposeError> resolve_profile(const ComposeRequest& request) {
    // The no-op observer lets this share the hook-calling path without reporting anything.
    NoopObserver observer;
    return resolve_profile_with_observer(request, observer);
}

std::expected<ResolveResult, ComposeError> resolve_profile_with_observer(const ComposeRequest& request,
                                                                         CompositionObserver& observer) {
    const auto* profile = std::get_if<ComposeMode::Profile>(&request.mode.value);
    // The mode is checked before any hook, so a file-mode request reports neither start nor
    // outcome.
    if (profile == nullptr) {
        return std::unexpected(
            ConfigError::create(DiagnosticCode::ErrConfigMode, "resolve_profile requires profile mode"));
    }
    // The start event names the profile as "kind:name".
    observer.on_resolve_start(fmt::format("{}:{}", debug_name(profile->kind), profile->name.as_str()));
    auto result = resolve_profile_impl(request.root, profile->kind, profile->name, request.runtime,
                                       request.policy.resolver_policy);
    if (result) {
        // The event points at the path inside `result`, so the pointer is valid only while
        // `result` lives.
        observer.on_resolve_outcome(
            ResolveOutcomeEvent{result->attempted_paths, &result->resolved_path, std::nullopt});
    } else if (const auto* error = result.error().get_if<ResolveError>()) {
        observer.on_resolve_outcome(ResolveOutcomeEvent{error->attempted_paths, nullptr, error->code});
    }
    return result;
}

}  // namespace zelk::composer
