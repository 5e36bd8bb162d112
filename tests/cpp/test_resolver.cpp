// Template resolution: file mode with its error table, profile mode over the runtime directory
// table and probes, overrides, ambiguity, and the observer calls of profile resolution.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "composer/resolver.hpp"
#include "scratch_tree.hpp"

namespace fs = std::filesystem;
using namespace zelk::composer;

namespace {

// Dereferences the created name without checking; every name the tests pass in is expected to be
// valid.
ProfileName profile_name(const char* text) {
    return *ProfileName::create(text);
}

// Each test works under "w" inside the scratch tree, so siblings such as "out" and "extra"
// directly under base_ lie outside the workspace root and exercise containment.
class Resolver : public zelk::testing::ScratchTree {
  protected:
    fs::path root() const { return base_ / "w"; }

    // The root directory is created after the scratch tree's own setup, so root() exists in every
    // test unless a test points request.root elsewhere.
    void SetUp() override {
        ScratchTree::SetUp();
        fs::create_directories(root());
    }

    // Sets only the root and the file mode; every other field, including the policy and the
    // runtime, keeps its default.
    ComposeRequest file_request(fs::path template_path) const {
        ComposeRequest request;
        request.root = root();
        request.mode = ComposeMode::file(std::move(template_path));
        return request;
    }

    // With no runtime, the directories of every runtime are searched, as the table test below
    // shows.
    ComposeRequest profile_request(ProfileKind kind, const char* name,
                                   std::optional<RuntimeKind> runtime = std::nullopt) const {
        ComposeRequest request;
        request.root = root();
        request.mode = ComposeMode::profile(kind, profile_name(name));
        request.runtime = runtime;
        return request;
    }

    // Joins each relative text to root(), for comparison with the absolute attempted paths the
    // resolver reports.
    std::vector<fs::path> under_root(const std::vector<std::string>& relative) const {
        std::vector<fs::path> paths;
        for (const auto& text : relative) {
            paths.push_back(root() / text);
        }
        return paths;
    }
};

// The error of a failed resolution, which must be a resolve error.
ResolveError resolve_error(const std::expected<ResolveResult, ComposeError>& result) {
    // On an unexpected success, or on an error of another kind, a failure is recorded and a
    // placeholder with ErrResolveNotFound and an empty message is returned. That code is the one
    // many tests expect, so the recorded failure is what marks such a test as failed.
    if (result.has_value()) {
        ADD_FAILURE() << "resolved unexpectedly: " << result->resolved_path;
        return ResolveError::create(DiagnosticCode::ErrResolveNotFound, "", {});
    }
    // get_if returns null when the ComposeError holds another error type, such as the ConfigError
    // of a missing root.
    const auto* error = result.error().get_if<ResolveError>();
    if (error == nullptr) {
        ADD_FAILURE() << "not a resolve error: " << result.error().message();
        return ResolveError::create(DiagnosticCode::ErrResolveNotFound, "", {});
    }
    return *error;
}

TEST_F(Resolver, FileModeResolvesCanonicalPaths) {
    write(root() / "docs" / "a.md");
    fs::create_symlink("docs/a.md", root() / "alias.md");
    // A relative path, the absolute path, a symlink to the file and a path with "." and ".."
    // components all resolve to the canonical target. In each case attempted_paths holds that one
    // canonical path and there are no ambiguity candidates.
    for (const fs::path& candidate : {fs::path("docs/a.md"), root() / "docs" / "a.md", fs::path("alias.md"),
                                      fs::path("docs/../docs/./a.md")}) {
        const auto result = resolve_template_path(file_request(candidate));
        ASSERT_TRUE(result.has_value()) << candidate;
        EXPECT_EQ(*result, (ResolveResult{root() / "docs" / "a.md", {root() / "docs" / "a.md"}, {}}));
    }
}

// The escapes are a relative "..", a file link and a directory link pointing out, and an absolute
// outside path; none of them carries a source error. Missing files inside the root and the symlink
// loop do carry one. "dir-out/../missing.md" is reported as not found rather than as an escape,
// even though "dir-out" points outside.
TEST_F(Resolver, FileModeErrorTable) {
    write(base_ / "out" / "secret.md");
    fs::create_symlink(base_ / "out" / "secret.md", root() / "link-out.md");
    fs::create_directory_symlink(base_ / "out", root() / "dir-out");
    // Two links naming each other form a loop that never reaches a file.
    fs::create_symlink("loop-b", root() / "loop-a");
    fs::create_symlink("loop-a", root() / "loop-b");
    struct Case {
        fs::path candidate;
        const char* message;
        DiagnosticCode code;
        bool has_source;
    };
    const std::vector<Case> cases = {
        {"../out/secret.md", "template path escapes configured roots: ", DiagnosticCode::ErrResolveNotFound,
         false},
        {"../out/missing.md", "template path escapes configured roots: ", DiagnosticCode::ErrResolveNotFound,
         false},
        {"link-out.md", "template path escapes configured roots: ", DiagnosticCode::ErrResolveNotFound,
         false},
        {"dir-out/secret.md", "template path escapes configured roots: ", DiagnosticCode::ErrResolveNotFound,
         false},
        {base_ / "out" / "secret.md",
         "template path escapes configured roots: ", DiagnosticCode::ErrResolveNotFound, false},
        {"missing.md", "template path not found: ", DiagnosticCode::ErrResolveNotFound, true},
        {"dir-out/../missing.md", "template path not found: ", DiagnosticCode::ErrResolveNotFound, true},
        {"loop-a", "template path is a filesystem symlink loop: ", DiagnosticCode::ErrIncludeFilesystemLoop,
         true},
    };
    for (const auto& c : cases) {
        // Messages and attempted_paths use the candidate joined to root() as given, not its
        // canonical form; absolute candidates are used as they are.
        const fs::path absolute = c.candidate.is_absolute() ? c.candidate : root() / c.candidate;
        const auto result = resolve_template_path(file_request(c.candidate));
        const auto error = resolve_error(result);
        EXPECT_EQ(error.message, c.message + absolute.string()) << c.candidate;
        EXPECT_EQ(error.code, c.code) << c.candidate;
        EXPECT_EQ(error.attempted_paths, std::vector<fs::path>{absolute}) << c.candidate;
        EXPECT_EQ(error.source != nullptr, c.has_source) << c.candidate;
    }
}

TEST_F(Resolver, FileModePermissionDenied) {
    write(root() / "locked" / "a.md");
    zelk::testing::lock_directory(base_, root() / "locked");
    const auto request = file_request("locked/a.md");
    // The check runs inside run_unprivileged and comes back as a status: 0 when the error has the
    // permission code, the exact message and a source error.
    const int status = zelk::testing::run_unprivileged([&] {
        const auto result = resolve_template_path(request);
        const auto* error = result ? nullptr : result.error().get_if<ResolveError>();
        const bool ok = error != nullptr && error->code == DiagnosticCode::ErrIncludePermissionDenied &&
                        error->message == "permission denied reading template path: " +
                                              (request.root / "locked/a.md").string() &&
                        error->source != nullptr;
        return ok ? 0 : 1;
    });
    // -1 means privileges could not be dropped. Root can read the locked directory anyway, so the
    // test is skipped rather than failed.
    if (status == -1) {
        GTEST_SKIP() << "running as root and unable to drop privileges: permission checks cannot fail";
    }
    EXPECT_EQ(status, 0);
}

TEST_F(Resolver, FileModeHonoursAllowedRootsAndCanonicalisesTheWorkspaceRoot) {
    write(base_ / "extra" / "e.md");
    // "extra" lies outside the workspace root, so the absolute path fails until its directory is
    // added to allowed_roots.
    auto request = file_request(base_ / "extra" / "e.md");
    EXPECT_EQ(resolve_error(resolve_template_path(request)).code, DiagnosticCode::ErrResolveNotFound);
    request.policy.allowed_roots.push_back(ConfiningRoot{base_ / "extra"});
    EXPECT_EQ(resolve_template_path(request)->resolved_path, base_ / "extra" / "e.md");

    // A workspace root reached through a link is canonicalised before the containment test.
    write(root() / "a.md");
    fs::create_directory_symlink(root(), base_ / "w-link");
    // file_request builds a fresh request, which drops the allowed root added above; that is why
    // the "../extra" path through the link fails again at the end.
    request = file_request("a.md");
    request.root = base_ / "w-link";
    // Relative and absolute paths through "w-link" both give the path under the real directory,
    // never under the link.
    EXPECT_EQ(resolve_template_path(request)->resolved_path, root() / "a.md");
    request.mode = ComposeMode::file(base_ / "w-link" / "a.md");
    EXPECT_EQ(resolve_template_path(request)->resolved_path, root() / "a.md");
    request.mode = ComposeMode::file(base_ / "w-link" / ".." / "extra" / "e.md");
    EXPECT_EQ(resolve_error(resolve_template_path(request)).code, DiagnosticCode::ErrResolveNotFound);
}

TEST_F(Resolver, MissingRootIsAConfigErrorInFileModeOnly) {
    // File mode fails before any search, with a ConfigError. Profile mode searches anyway and
    // reports not found after 18 attempts: 6 directories times 3 probes when no runtime is set.
    auto request = file_request("a.md");
    request.root = base_ / "missing";
    const auto result = resolve_template_path(request);
    ASSERT_FALSE(result.has_value());
    const auto* error = result.error().get_if<ConfigError>();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->message, "failed to canonicalize root: " + (base_ / "missing").string());
    EXPECT_EQ(error->code, DiagnosticCode::ErrConfigParse);
    EXPECT_NE(error->source, nullptr);

    auto profile = profile_request(ProfileKind::Agent, "reviewer");
    profile.root = base_ / "missing";
    const auto not_found = resolve_error(resolve_template_path(profile));
    EXPECT_EQ(not_found.message, "no Agent profile named `reviewer` was found");
    EXPECT_EQ(not_found.attempted_paths.size(), 18U);
}

// The expected directories, written out independently of the resolver's table.
struct MatrixCase {
    std::optional<RuntimeKind> runtime;
    ProfileKind kind;
    // Directories relative to the root, in the order the resolver must try them.
    std::vector<std::string> directories;
};

TEST_F(Resolver, ProfileSearchFollowsTheRuntimeTableAndProbes) {
    // Claude searches its own directory and ".agents". Every other runtime searches its own
    // directory, then ".agents", then ".claude". No runtime means all six, with ".claude" and
    // ".agents" first.
    const std::vector<MatrixCase> cases = {
        {RuntimeKind::Claude, ProfileKind::Agent, {".claude/agents", ".agents/agents"}},
        {RuntimeKind::Claude, ProfileKind::Command, {".claude/commands", ".agents/commands"}},
        {RuntimeKind::Claude, ProfileKind::Skill, {".claude/skills", ".agents/skills"}},
        {RuntimeKind::Hermes, ProfileKind::Agent, {".hermes/agents", ".agents/agents", ".claude/agents"}},
        {RuntimeKind::Hermes,
         ProfileKind::Command,
         {".hermes/commands", ".agents/commands", ".claude/commands"}},
        {RuntimeKind::Hermes, ProfileKind::Skill, {".hermes/skills", ".agents/skills", ".claude/skills"}},
        {RuntimeKind::Codex, ProfileKind::Agent, {".codex/agents", ".agents/agents", ".claude/agents"}},
        {RuntimeKind::Codex,
         ProfileKind::Command,
         {".codex/commands", ".agents/commands", ".claude/commands"}},
        {RuntimeKind::Codex, ProfileKind::Skill, {".codex/skills", ".agents/skills", ".claude/skills"}},
        {RuntimeKind::Gemini, ProfileKind::Agent, {".gemini/agents", ".agents/agents", ".claude/agents"}},
        {RuntimeKind::Gemini,
         ProfileKind::Command,
         {".gemini/commands", ".agents/commands", ".claude/commands"}},
        {RuntimeKind::Gemini, ProfileKind::Skill, {".gemini/skills", ".agents/skills", ".claude/skills"}},
        {RuntimeKind::Opencode, ProfileKind::Agent, {".opencode/agents", ".agents/agents", ".claude/agents"}},
        {RuntimeKind::Opencode,
         ProfileKind::Command,
         {".opencode/commands", ".agents/commands", ".claude/commands"}},
        {RuntimeKind::Opencode, ProfileKind::Skill, {".opencode/skills", ".agents/skills", ".claude/skills"}},
        {std::nullopt,
         ProfileKind::Agent,
         {".claude/agents", ".agents/agents", ".hermes/agents", ".codex/agents", ".gemini/agents",
          ".opencode/agents"}},
        {std::nullopt,
         ProfileKind::Command,
         {".claude/commands", ".agents/commands", ".hermes/commands", ".codex/commands", ".gemini/commands",
          ".opencode/commands"}},
        {std::nullopt,
         ProfileKind::Skill,
         {".claude/skills", ".agents/skills", ".hermes/skills", ".codex/skills", ".gemini/skills",
          ".opencode/skills"}},
    };
    for (const auto& c : cases) {
        // Skills are probed as a directory holding SKILL files, and other kinds as files named
        // after the profile. The extensions ".md.j2", ".md" and ".j2" are tried in that order.
        const std::vector<std::string> probes =
            c.kind == ProfileKind::Skill
                ? std::vector<std::string>{"p/SKILL.md.j2", "p/SKILL.md", "p/SKILL.j2"}
                : std::vector<std::string>{"p.md.j2", "p.md", "p.j2"};
        // The expected order is directory-major: all three probes of one directory come before the
        // next directory.
        std::vector<std::string> expected;
        for (const auto& directory : c.directories) {
            for (const auto& probe : probes) {
                expected.push_back(directory + "/" + probe);
            }
        }
        const auto error = resolve_error(resolve_template_path(profile_request(c.kind, "p", c.runtime)));
        EXPECT_EQ(error.attempted_paths, under_root(expected))
            << (c.runtime ? as_str(*c.runtime) : "no runtime") << " " << as_str(c.kind);
        EXPECT_EQ(error.code, DiagnosticCode::ErrResolveNotFound);
        // A plain not-found result carries no underlying source error.
        EXPECT_EQ(error.source, nullptr);
    }
}

TEST_F(Resolver, ProfileResolvesTheSingleMatchAfterSearchingEverywhere) {
    write(root() / ".agents/agents/reviewer.md");
    const auto result = resolve_template_path(profile_request(ProfileKind::Agent, "reviewer"));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->resolved_path, root() / ".agents/agents/reviewer.md");
    EXPECT_EQ(result->attempted_paths.size(), 18U) << "the search does not stop at the first match";
    // Without a runtime, ".agents/agents" is the second directory and ".md" the second probe, so
    // the match is attempt 1 * 3 + 1 = 4 of the 18.
    EXPECT_EQ(result->attempted_paths[4], root() / ".agents/agents/reviewer.md");
    EXPECT_TRUE(result->ambiguity_candidates.empty());

    write(root() / ".claude/skills/pdf/SKILL.md.j2");
    // "pdf.md" directly in the skills directory is not a skill probe, so it neither matches nor
    // makes the skill ambiguous.
    write(root() / ".claude/skills/pdf.md");
    EXPECT_EQ(resolve_template_path(profile_request(ProfileKind::Skill, "pdf"))->resolved_path,
              root() / ".claude/skills/pdf/SKILL.md.j2");

    // A directory that looks like a probe is not a match.
    fs::create_directories(root() / ".claude/commands/deploy.md");
    EXPECT_EQ(resolve_error(resolve_template_path(profile_request(ProfileKind::Command, "deploy"))).code,
              DiagnosticCode::ErrResolveNotFound);
}

TEST_F(Resolver, ProbesWithNulBytesMatchNothing) {
    // Truncated at the NUL, "x\0.md" would name the file "x".
    write(root() / ".claude/agents/x");
    // The request is built for Claude first and only its mode is replaced, so the runtime stays
    // Claude while the name becomes one with a NUL byte.
    auto request = profile_request(ProfileKind::Agent, "x", RuntimeKind::Claude);
    request.mode = ComposeMode::profile(ProfileKind::Agent, *ProfileName::create(std::string("x\0", 2)));
    EXPECT_EQ(resolve_error(resolve_template_path(request)).code, DiagnosticCode::ErrResolveNotFound);
}

TEST_F(Resolver, SeveralDistinctMatchesAreAmbiguous) {
    write(root() / ".claude/agents/reviewer.md.j2");
    write(root() / ".codex/agents/reviewer.md");
    const char* message = "multiple Agent profiles named `reviewer` matched; specify a runtime";
    // Without a runtime, and with Codex (whose search falls back to ".claude"), both files are
    // seen. Claude never searches ".codex", so it finds a single match.
    for (const auto runtime : {std::optional<RuntimeKind>{}, std::optional{RuntimeKind::Codex}}) {
        const auto& error =
            resolve_error(resolve_template_path(profile_request(ProfileKind::Agent, "reviewer", runtime)));
        EXPECT_EQ(error.message, message);
        EXPECT_EQ(error.code, DiagnosticCode::ErrResolveAmbiguous);
        EXPECT_FALSE(error.attempted_paths.empty());
    }
    EXPECT_EQ(resolve_template_path(profile_request(ProfileKind::Agent, "reviewer", RuntimeKind::Claude))
                  ->resolved_path,
              root() / ".claude/agents/reviewer.md.j2");

    // Two probes in one directory are two matches, not a preference order.
    write(root() / ".claude/agents/reviewer.md");
    EXPECT_EQ(resolve_error(
                  resolve_template_path(profile_request(ProfileKind::Agent, "reviewer", RuntimeKind::Claude)))
                  .code,
              DiagnosticCode::ErrResolveAmbiguous);
}

TEST_F(Resolver, MatchesAreComparedByCanonicalPath) {
    write(root() / ".claude/agents/reviewer.md");
    fs::create_directories(root() / ".agents");
    // ".agents/agents" links to ".claude/agents", so the Claude search sees the same file twice.
    // Comparing canonical paths makes that one match, reported under the real directory.
    fs::create_directory_symlink(root() / ".claude/agents", root() / ".agents/agents");
    const auto result =
        resolve_template_path(profile_request(ProfileKind::Agent, "reviewer", RuntimeKind::Claude));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->resolved_path, root() / ".claude/agents/reviewer.md");
}

TEST_F(Resolver, PolicyOverridesReplaceDirectoriesAndProbes) {
    write(root() / "prompts/custom.txt");
    write(base_ / "shared/custom.txt");
    auto request = profile_request(ProfileKind::Agent, "ignored", RuntimeKind::Codex);
    // Relative candidate directories are joined to the root and absolute ones are kept. The given
    // probes replace the defaults and ignore the profile name, so "custom.txt" matches in both
    // directories and the result is ambiguous. The order stays directory-major.
    request.policy.resolver_policy.candidate_directories = {"prompts", base_ / "shared"};
    request.policy.resolver_policy.filename_probes = {"custom.txt", "other.md"};
    const auto error = resolve_error(resolve_template_path(request));
    EXPECT_EQ(error.code, DiagnosticCode::ErrResolveAmbiguous);
    EXPECT_EQ(error.attempted_paths,
              (std::vector<fs::path>{root() / "prompts/custom.txt", root() / "prompts/other.md",
                                     base_ / "shared/custom.txt", base_ / "shared/other.md"}));

    // Only directories replaced: the default probes for the name apply there.
    request.policy.resolver_policy.filename_probes.clear();
    write(root() / "prompts/ignored.j2");
    // With the probes cleared, the default probes for "ignored" apply; only "prompts/ignored.j2"
    // exists, so it is the single match.
    EXPECT_EQ(resolve_template_path(request)->resolved_path, root() / "prompts/ignored.j2");

    // An absolute probe replaces the directory, and repeated candidates are attempted once.
    request.policy.resolver_policy.filename_probes = {base_ / "shared/custom.txt"};
    // Both directories produce the same absolute candidate, and it is attempted only once.
    const auto result = resolve_template_path(request);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->resolved_path, base_ / "shared/custom.txt");
    EXPECT_EQ(result->attempted_paths, std::vector<fs::path>{base_ / "shared/custom.txt"});

    // Paths compare by component: a run of separators is one, so "prompts//" repeats "prompts".
    request.policy.resolver_policy.candidate_directories = {"prompts", "prompts//", "prompts/."};
    request.policy.resolver_policy.filename_probes = {"custom.txt"};
    // "prompts/." is kept as a separate attempt because its components differ, yet it names the
    // same file. The call still succeeds because matches are compared by canonical path.
    EXPECT_EQ(resolve_template_path(request)->attempted_paths,
              (std::vector<fs::path>{root() / "prompts/custom.txt", root() / "prompts/./custom.txt"}));
}

// A resolve-outcome event copied out of the borrowed one.
struct RecordedOutcome {
    std::vector<fs::path> attempted_paths;
    std::optional<fs::path> resolved_path;
    std::optional<DiagnosticCode> code;
    // A defaulted comparison, so a whole outcome can be checked against a result or error in one
    // expectation.
    bool operator==(const RecordedOutcome&) const = default;
};

struct RecordingObserver final : CompositionObserver {
    // Targets passed to on_resolve_start, in call order.
    std::vector<std::string> starts;
    std::vector<RecordedOutcome> outcomes;
    void on_resolve_start(std::string_view target) override { starts.emplace_back(target); }
    void on_resolve_outcome(const ResolveOutcomeEvent& event) override {
        // Copies the event's paths into owned storage. The resolved path arrives as a pointer,
        // null when nothing resolved, and becomes an empty optional in that case.
        outcomes.push_back(
            {{event.attempted_paths.begin(), event.attempted_paths.end()},
             event.resolved_path != nullptr ? std::optional(*event.resolved_path) : std::nullopt,
             event.code});
    }
};

// Overriding a single hook is enough to be an observer.
struct PassEndOnly final : CompositionObserver {
    int ends = 0;
    void on_pass_end(const PassEvent&) override { ++ends; }
};

TEST_F(Resolver, ProfileResolutionReportsToTheObserver) {
    write(root() / ".claude/skills/pdf/SKILL.md");
    RecordingObserver observer;
    // One profile call produces one start, with the target "Kind:name", and one outcome whose
    // paths and resolved path equal the returned result, with no code on success. A failed call
    // adds an outcome with ErrResolveNotFound and no resolved path.
    const auto result = resolve_profile_with_observer(profile_request(ProfileKind::Skill, "pdf"), observer);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(observer.starts, std::vector<std::string>{"Skill:pdf"});
    ASSERT_EQ(observer.outcomes.size(), 1U);
    EXPECT_EQ(observer.outcomes[0],
              (RecordedOutcome{result->attempted_paths, result->resolved_path, std::nullopt}));

    const auto failed =
        resolve_profile_with_observer(profile_request(ProfileKind::Agent, "nobody"), observer);
    const auto error = resolve_error(failed);
    EXPECT_EQ(observer.starts.back(), "Agent:nobody");
    ASSERT_EQ(observer.outcomes.size(), 2U);
    EXPECT_EQ(observer.outcomes[1],
              (RecordedOutcome{error.attempted_paths, std::nullopt, DiagnosticCode::ErrResolveNotFound}));

    // Profile resolution never calls on_pass_end here, so ends stays 0. resolve_profile without an
    // observer gives the same resolved path.
    PassEndOnly quiet;
    EXPECT_TRUE(resolve_profile_with_observer(profile_request(ProfileKind::Skill, "pdf"), quiet).has_value());
    EXPECT_EQ(quiet.ends, 0);
    EXPECT_EQ(resolve_profile(profile_request(ProfileKind::Skill, "pdf"))->resolved_path,
              root() / ".claude/skills/pdf/SKILL.md");
}

TEST_F(Resolver, ResolveProfileRefusesFileModeWithoutCallingTheObserver) {
    write(root() / "a.md");
    RecordingObserver observer;
    // File mode is refused with ErrConfigMode before resolution begins, so neither hook runs.
    const auto result = resolve_profile_with_observer(file_request("a.md"), observer);
    ASSERT_FALSE(result.has_value());
    const auto* error = result.error().get_if<ConfigError>();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->message, "resolve_profile requires profile mode");
    EXPECT_EQ(error->code, DiagnosticCode::ErrConfigMode);
    EXPECT_TRUE(observer.starts.empty());
    EXPECT_TRUE(observer.outcomes.empty());
}

TEST_F(Resolver, CanonicalizeWithRootsMapsOutcomesLikeFileMode) {
    write(root() / "a.md");
    write(base_ / "extra/e.md");
    const std::vector<fs::path> allowed = {base_ / "extra"};
    // canonicalize_with_roots accepts a path relative to the root or one inside an allowed root.
    // With no allowed roots the outside file escapes with the file-mode message, and a missing
    // root gives the same ErrConfigParse code as file mode.
    EXPECT_EQ(canonicalize_with_roots("a.md", root(), allowed), root() / "a.md");
    EXPECT_EQ(canonicalize_with_roots(base_ / "extra/e.md", root(), allowed), base_ / "extra/e.md");
    const auto escaped = canonicalize_with_roots(base_ / "extra/e.md", root(), {});
    ASSERT_FALSE(escaped.has_value());
    EXPECT_EQ(escaped.error().message(),
              "template path escapes configured roots: " + (base_ / "extra/e.md").string());
    const auto no_root = canonicalize_with_roots("a.md", base_ / "missing", allowed);
    ASSERT_FALSE(no_root.has_value());
    EXPECT_EQ(no_root.error().code(), DiagnosticCode::ErrConfigParse);
}

}  // namespace
