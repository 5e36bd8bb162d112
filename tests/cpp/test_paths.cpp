// Path primitives: lexical normalisation, containment, confined canonicalisation, path texts and
// template suffixes. The confinement cases run against a real directory tree with symbolic links.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "composer/path_containment.hpp"
#include "composer/path_utils.hpp"
#include "composer/template_ext.hpp"
#include "scratch_tree.hpp"

namespace fs = std::filesystem;
using namespace zelk::composer;

namespace {

// An input text and its expected output, shared by the normalisation, slash and suffix tables.
struct PathCase {
    const char* input;
    const char* expected;
};

TEST(NormalizePath, ResolvesDotsLexically) {
    // Only the text is used: ".." above an absolute root stays at "/" ("/.." gives "/"), in a
    // relative path it is dropped ("../x" gives "x", "a/../../b" gives "b"), and "/w/link/../x"
    // gives "/w/x" without asking the filesystem whether link is a link; trailing separators, "."
    // and doubled separators vanish, and empty stays empty.
    const std::vector<PathCase> cases = {
        {"/a/b/../c", "/a/c"}, {"/a/./b", "/a/b"},       {"/..", "/"},
        {"a/../../b", "b"},    {"/a/b/..", "/a"},        {"../x", "x"},
        {"/a/b/", "/a/b"},     {"/w/link/../x", "/w/x"}, {"", ""},
        {"./a/./b/.", "a/b"},  {"/a//b", "/a/b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalize_path(c.input), fs::path(c.expected)) << c.input;
    }
}

// "/w2/x" lies outside "/w" though its text starts with "/w", because components compare whole;
// "/W/x" is outside as case counts; "/w/./docs" and "/other//root" are inside since "." and
// doubled separators are ignored; a relative path never lies under an absolute root.
TEST(IsWithinAny, ComparesWholeComponents) {
    const std::vector<fs::path> roots = {"/w", "/other/root/"};
    struct Case {
        const char* path;
        bool within;
    };
    const std::vector<Case> cases = {
        {"/w", true},      {"/w/docs", true},       {"/w/", true},           {"/w2/x", false},
        {"/W/x", false},   {"/other/root/a", true}, {"/other/rootx", false}, {"/", false},
        {"w/docs", false}, {"/w/./docs", true},     {"/other//root", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_within_any(c.path, roots), c.within) << c.path;
    }
    // No roots contain nothing, and an empty root contains nothing either, while a relative root
    // still contains relative paths under it.
    EXPECT_FALSE(is_within_any("/w/x", {}));
    EXPECT_FALSE(is_within_any("/w/x", std::vector<fs::path>{""}))
        << "an empty root must not contain everything";
    EXPECT_TRUE(is_within_any("w/x", std::vector<fs::path>{"w"}));
}

// What path iteration gives for the components of `path` after those of `root`.
std::optional<std::string> filesystem_remainder(const fs::path& path, const fs::path& root) {
    // Reference built on std::filesystem iteration: root's components must match path's one by
    // one, a mismatch or a path that runs out gives nullopt, and the leftover components are
    // rejoined; "/w/x" under "/w" gives "x", "/w" under "/w" gives "", "/w2/x" under "/w" gives
    // nullopt.
    auto it = path.begin();
    for (const auto& component : root) {
        if (it == path.end() || *it != component) {
            return std::nullopt;
        }
        ++it;
    }
    fs::path rest;
    for (; it != path.end(); ++it) {
        rest /= *it;
    }
    return rest.native();
}

// The file name a path leads to as std::filesystem::path finds it: trailing separators and "."
// names are dropped by going to the parent.
std::string filesystem_final_name(fs::path path) {
    // Trailing empty or "." names are peeled off by taking the parent: "a/./" becomes "a/." and
    // then "a", giving "a"; a path with no relative part, such as "/", gives "".
    while (path.has_relative_path() && (path.filename().empty() || path.filename() == ".")) {
        path = path.parent_path();
    }
    return path.has_relative_path() ? path.filename().native() : std::string();
}

// The text forms must give exactly what std::filesystem::path gives for the same texts, tricky
// separators included.
TEST(PathText, AgreesWithFilesystemPaths) {
    // 32 texts, so each pairwise function below is checked on 1024 ordered pairs, with the empty
    // text, roots, doubled separators, "." and ".." in every position.
    const std::vector<std::string> texts = {
        "",    "/",      "//",    "a",     "a/",   "a//",   "/a",    "//a",    "/a/",   "/a//b/", "a/./b",
        "./a", "a/.",    "/w",    "/w/",   "/w/x", "/w/x/", "/w//x", "/w/./x", "/w2/x", "w/x",    "..",
        "/..", "/w/x/.", "//w/x", "/w///", "x/y/", ".",     "a/./",  "../.",   "/.",    "a/.."};
    for (const auto& path : texts) {
        // Each text function is compared with its std::filesystem counterpart: final_file_name
        // with the reference above, join_path_text with operator/, path_remainder_under with
        // filesystem_remainder including nullopt, same_path_text with path equality.
        EXPECT_EQ(final_file_name(path), filesystem_final_name(path)) << path;
        for (const auto& other : texts) {
            EXPECT_EQ(join_path_text(path, other), (fs::path(path) / fs::path(other)).native())
                << path << " / " << other;
            EXPECT_EQ(path_remainder_under(path, other), filesystem_remainder(path, other))
                << path << " under " << other;
            EXPECT_EQ(same_path_text(path, other), fs::path(path) == fs::path(other))
                << path << " == " << other;
        }
    }
}

TEST(ToForwardSlash, ConvertsSeparatorsOnly) {
    // Only one "\\?\" prefix is removed and backslashes become slashes: the second "\\?\" in
    // "\\?\\\?\x" stays, as "//?/x"; "." and ".." are left as written.
    const std::vector<PathCase> cases = {
        {R"(\\?\D:\a\b)", "D:/a/b"}, {"a/b/", "a/b/"},          {R"(a\b\)", "a/b/"},
        {"./x/../y", "./x/../y"},    {R"(\\?\\\?\x)", "//?/x"}, {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_forward_slash(c.input), c.expected) << c.input;
    }
    // Bytes that are not valid UTF-8 each turn into the three-byte UTF-8 replacement character.
    EXPECT_EQ(to_forward_slash(fs::path(std::string("a/\xff\xfe.md"))), "a/\xEF\xBF\xBD\xEF\xBF\xBD.md");
}

TEST(TemplateSuffixes, StripsEveryTrailingSuffix) {
    // Suffixes .j2, .jinja and .jinja2 are removed in any letter case and repeatedly
    // ("x.j2.jinja2.jinja" gives "x"), stopping at the first other suffix ("a.json.JINJA2.j2"
    // gives "a.json"); a suffix needs its dot, so "j2" and "x.jinja2x" stay unchanged and ".j2"
    // leaves "".
    const std::vector<PathCase> cases = {
        {"prompt.md.j2", "prompt.md"},
        {"notes.J2.jinja", "notes"},
        {"a.json.JINJA2.j2", "a.json"},
        {".j2", ""},
        {"x.j2.jinja2.jinja", "x"},
        {"x.jinja2x", "x.jinja2x"},
        {"plain", "plain"},
        {"x.Jinja", "x"},
        {"j2", "j2"},
        {"caf\xc3\xa9.j2", "caf\xc3\xa9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(strip_all_template_suffixes(c.input), c.expected) << c.input;
    }
    const std::string text = "a.md.j2";
    // The result points into the argument's own characters, so the argument must outlive it.
    EXPECT_EQ(strip_all_template_suffixes(text).data(), text.data()) << "result must be a prefix view";
}

TEST(TemplateSuffixes, RecognisesJsonTemplates) {
    struct Case {
        std::string path;
        bool json;
    };
    // After the template suffixes come off, the final extension must be json in any case; a name
    // that only starts with a dot has no extension, so ".json.j2" is false while "..json" is true;
    // trailing separators are skipped, and ".tmpl" is not a template suffix.
    const std::vector<Case> cases = {
        {"config.json.j2", true},
        {"CONFIG.JSON", true},
        {"dir/a.json.jinja", true},
        {"a.json/", true},
        {"data.json.tmpl", false},
        {".json.j2", false},
        {"json", false},
        {"a.jsonx", false},
        {"/", false},
        {"a/..", false},
        {"", false},
        {"x.md.j2", false},
        {"bad\xff.json", false},
        {"..json", true},
        {"x/config.json.j2/", true},
        {"x/.", false},
        {"//", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_json_template_path(c.path), c.json) << c.path;
    }
}

TEST(TemplateSuffixes, FinalExtensionAndCaseInsensitiveEquality) {
    struct Case {
        std::string path;
        std::optional<std::string> extension;
    };
    // The extension is taken from the final name after trailing separators: a dot only at the
    // start is no extension (".env"), "x." has an empty one rather than none, and "a.b/c" has none
    // because its dot sits in a directory name.
    const std::vector<Case> cases = {
        {"a/b.tar.gz", "gz"},   {"a/b.tar.gz//", "gz"}, {"a.b/c", std::nullopt},
        {".env", std::nullopt}, {"..env", "env"},       {"x.", ""},
        {"a/..", std::nullopt}, {"a/.", std::nullopt},  {"/", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto extension = final_extension(c.path);
        // Copies the result into std::optional<std::string> so it compares with the expected
        // value, nullopt included.
        EXPECT_EQ(extension ? std::optional<std::string>(*extension) : std::nullopt, c.extension) << c.path;
    }
    // Only ASCII letters fold; non-ASCII bytes compare exactly, and a different length never
    // matches.
    EXPECT_TRUE(equals_ascii_case_insensitive("Json", "jSON"));
    EXPECT_FALSE(equals_ascii_case_insensitive("json", "jsonx"));
    EXPECT_FALSE(equals_ascii_case_insensitive("\xC3\x89", "\xC3\xA9"));
}

// <base>/w is the workspace root, <base>/out lies outside it, <base>/extra is a further root.
class Confinement : public zelk::testing::ScratchTree {
  protected:
    // Files go inside the root (docs/a.md), outside it (out/secret.md, out/dir/secret.md) and in a
    // further root (extra/e.md), giving every test both sides of the boundary.
    void SetUp() override {
        ScratchTree::SetUp();
        write(root() / "docs" / "a.md");
        write(base_ / "out" / "secret.md");
        write(base_ / "out" / "dir" / "secret.md");
        write(base_ / "extra" / "e.md");
    }

    fs::path root() const { return base_ / "w"; }

    // Relative candidates resolve against root(), as the expected paths root()/"docs"/"a.md" show;
    // further roots default to none.
    ContainmentOutcome confine(const fs::path& candidate, std::vector<fs::path> further = {}) const {
        return canonicalize_within_roots(candidate, root(), further);
    }
};

TEST_F(Confinement, ContainsFilesInsideTheRoots) {
    // Contained carries the canonical path, so "./docs/../docs/a.md" comes back as
    // root()/docs/a.md and a file in a further root is contained even though it lies outside the
    // workspace root.
    EXPECT_EQ(confine("docs/a.md"), ContainmentOutcome(Contained{root() / "docs" / "a.md"}));
    EXPECT_EQ(confine(root() / "docs" / "a.md"), ContainmentOutcome(Contained{root() / "docs" / "a.md"}));
    EXPECT_EQ(confine("./docs/../docs/a.md"), ContainmentOutcome(Contained{root() / "docs" / "a.md"}));
    EXPECT_EQ(confine(base_ / "extra" / "e.md", {base_ / "extra"}),
              ContainmentOutcome(Contained{base_ / "extra" / "e.md"}));
    // A link that stays inside the root is contained, reported by its target.
    fs::create_symlink("docs/a.md", root() / "alias.md");
    EXPECT_EQ(confine("alias.md"), ContainmentOutcome(Contained{root() / "docs" / "a.md"}));
}

TEST_F(Confinement, DotDotTraversalEscapesInEveryPosition) {
    write(root() / "a.md");
    // Missing targets escape too ("missing.md", "../w2/missing.md"), so escape is decided even
    // where nothing exists; "../w2" escapes although its text starts with the root's name.
    const std::vector<fs::path> escaping = {
        "../out/secret.md",
        "docs/../../out/secret.md",
        "docs/../../out/missing.md",
        "../w2/missing.md",
        root() / ".." / "out" / "secret.md",
        "docs/../../out/dir/..",
        "..",
    };
    for (const auto& candidate : escaping) {
        const auto outcome = confine(candidate);
        ASSERT_TRUE(std::holds_alternative<Escapes>(outcome)) << candidate;
        // Escapes keeps the candidate joined to the root as written, with its ".." parts still in
        // place.
        const fs::path expected = candidate.is_absolute() ? candidate : root() / candidate;
        EXPECT_EQ(std::get<Escapes>(outcome).path, expected) << "escapes report the absolute candidate";
    }
    // ".." that comes back inside is fine.
    EXPECT_EQ(confine("docs/../a.md"), ContainmentOutcome(Contained{root() / "a.md"}));
}

TEST_F(Confinement, SymbolicLinksPointingOutEscape) {
    // Links out escape whether they name a file, a directory or, like relative-link, a relative
    // target two levels up; "dir-link" itself escapes as well as paths through it.
    fs::create_symlink(base_ / "out" / "secret.md", root() / "file-link.md");
    fs::create_directory_symlink(base_ / "out" / "dir", root() / "dir-link");
    fs::create_directory_symlink("../../out", root() / "docs" / "relative-link");
    for (const fs::path candidate : {"file-link.md", "dir-link/secret.md", "docs/relative-link/secret.md",
                                     "dir-link/../secret.md", "dir-link"}) {
        EXPECT_TRUE(std::holds_alternative<Escapes>(confine(candidate))) << candidate;
    }
    // ".." after a link is taken physically: dir-link/.. is <base>/out, not the root.
    fs::create_directory_symlink(base_ / "out" / "dir", root() / "docs" / "nested-link");
    EXPECT_TRUE(std::holds_alternative<Escapes>(confine("docs/nested-link/../secret.md")));
}

TEST_F(Confinement, MissingFilesAreUnreadableInsideAndEscapesOutside) {
    // Inside the roots a missing file is Unreadable with no_such_file_or_directory; the same
    // missing name outside the roots is an escape.
    const auto inside = confine("docs/missing.md");
    ASSERT_TRUE(std::holds_alternative<Unreadable>(inside));
    EXPECT_EQ(std::get<Unreadable>(inside).path, root() / "docs" / "missing.md");
    EXPECT_EQ(std::get<Unreadable>(inside).error, std::errc::no_such_file_or_directory);
    EXPECT_TRUE(std::holds_alternative<Escapes>(confine(base_ / "out" / "missing.md")));
    // A dangling link inside the root is lexically inside: unreadable, never followed out.
    fs::create_symlink(base_ / "out" / "missing.md", root() / "dangling.md");
    EXPECT_TRUE(std::holds_alternative<Unreadable>(confine("dangling.md")));
}

TEST_F(Confinement, NulBytesAreRefusedRatherThanTruncated) {
    // The system call would see only "docs/a.md" and canonicalise that file.
    const fs::path candidate(std::string("docs/a.md\0/../../../out/secret.md", 33));
    const auto outcome = confine(candidate);
    ASSERT_TRUE(std::holds_alternative<Escapes>(outcome));
    // This one stays inside as text, so it is refused as Unreadable with invalid_argument instead
    // of resolving to docs/a.md.
    const fs::path inside(std::string("docs/a.md\0x", 11));
    const auto unreadable = confine(inside);
    ASSERT_TRUE(std::holds_alternative<Unreadable>(unreadable));
    EXPECT_EQ(std::get<Unreadable>(unreadable).error, std::errc::invalid_argument);
}

TEST_F(Confinement, SymlinkLoopIsUnreadableWithTheLoopError) {
    // Two links naming each other give Unreadable carrying ELOOP from the resolution.
    fs::create_symlink("loop-b", root() / "loop-a");
    fs::create_symlink("loop-a", root() / "loop-b");
    const auto outcome = confine("loop-a");
    ASSERT_TRUE(std::holds_alternative<Unreadable>(outcome));
    EXPECT_EQ(std::get<Unreadable>(outcome).error.value(), ELOOP);
}

TEST_F(Confinement, RootsAreComparedAsPassed) {
    fs::create_directory_symlink(base_ / "extra", base_ / "extra-link");
    // Canonical candidates never lie under a root given through a link...
    EXPECT_TRUE(
        std::holds_alternative<Escapes>(confine(base_ / "extra-link" / "e.md", {base_ / "extra-link"})));
    // ...but missing files under it still do, lexically.
    EXPECT_TRUE(std::holds_alternative<Unreadable>(
        confine(base_ / "extra-link" / "missing.md", {base_ / "extra-link"})));
    // A workspace root reached through a link contains nothing that exists unless canonicalised first.
    fs::create_directory_symlink(root(), base_ / "w-link");
    EXPECT_TRUE(std::holds_alternative<Escapes>(
        canonicalize_within_roots("docs/a.md", base_ / "w-link", std::vector<fs::path>{})));
    // Canonicalising the linked root first yields the same root the candidate resolves under, so
    // the file is contained.
    EXPECT_EQ(
        canonicalize_within_roots("docs/a.md", fs::canonical(base_ / "w-link"), std::vector<fs::path>{}),
        ContainmentOutcome(Contained{root() / "docs" / "a.md"}));
}

TEST_F(Confinement, ResolvingFromACanonicalBaseAgreesWithResolvingTheWholePath) {
    write(base_ / "out" / "dir" / "file.md");
    fs::create_symlink("docs/a.md", root() / "alias.md");
    fs::create_directory_symlink(base_ / "out" / "dir", root() / "dir-link");
    fs::create_directory_symlink("..", root() / "docs" / "up");
    fs::create_symlink("chain-b", root() / "chain-a");
    fs::create_directory_symlink("docs", root() / "chain-b");
    fs::create_symlink("loop-b", root() / "loop-a");
    fs::create_symlink("loop-a", root() / "loop-b");
    fs::create_symlink("missing.md", root() / "dangling.md");
    const std::string long_name(300, 'n');
    // Links to a file, a directory outside, a parent ("up"), a two-step chain, a loop and a
    // dangling target, plus paths through a file ("docs/a.md/x/y"), an absolute candidate, "/",
    // the empty text and a 300-character name: every answer, errors included, must equal resolving
    // root()/candidate as a whole.
    const std::vector<fs::path> candidates = {
        "docs/a.md",
        "./docs//a.md",
        "docs/../docs/a.md",
        "alias.md",
        "alias.md/.",
        "dir-link/file.md",
        "dir-link/../secret.md",
        "docs/up/docs/up/docs/a.md",
        "docs/up/docs/a.md/.",
        "docs/a.md/x/y",
        "missing/x/a.md",
        "./docs/../docs//./a.md",
        "chain-a/a.md",
        "docs/a.md/..",
        "docs/a.md/",
        "docs/",
        "docs/.",
        "docs/./a.md",
        "missing/..",
        "missing/./a.md",
        "../../../../../../..",
        "../w/docs/a.md",
        "",
        ".",
        "loop-a",
        "loop-a/x",
        "dangling.md",
        base_ / "out" / "secret.md",
        "/",
        long_name,
        "docs/" + long_name + "/..",
    };
    // One memo serves every candidate, as one expansion serves all its includes: what it
    // remembers about shared names must not change any answer.
    LinkLookups memo;
    // Each candidate is tried from root(), from root() with a trailing separator, and with the
    // shared memo.
    for (const auto& candidate : candidates) {
        EXPECT_EQ(canonical_path_from(root(), candidate), canonical_path(root() / candidate)) << candidate;
        EXPECT_EQ(canonical_path_from(root() / "", candidate), canonical_path(root() / candidate))
            << candidate;
        EXPECT_EQ(canonical_path_from(root(), candidate, &memo), canonical_path(root() / candidate))
            << candidate;
    }
    // A NUL in the candidate is refused with invalid_argument.
    EXPECT_EQ(canonical_path_from(root(), std::string("docs\0/a.md", 10)).error(),
              std::errc::invalid_argument);
}

TEST_F(Confinement, PermissionDeniedIsUnreadableWithTheOsError) {
    write(root() / "locked" / "a.md");
    // The directory is locked and the check runs inside the callable given to run_unprivileged,
    // which returns 0 only for Unreadable with permission_denied.
    zelk::testing::lock_directory(base_, root() / "locked");
    const int status = zelk::testing::run_unprivileged([&] {
        const auto outcome = confine("locked/a.md");
        const auto* unreadable = std::get_if<Unreadable>(&outcome);
        return unreadable != nullptr && unreadable->error == std::errc::permission_denied ? 0 : 1;
    });
    // A status of -1 means privileges could not be dropped; as root the lock would not deny
    // access, so the test is skipped rather than failed.
    if (status == -1) {
        GTEST_SKIP() << "running as root and unable to drop privileges: permission checks cannot fail";
    }
    EXPECT_EQ(status, 0);
}

}  // namespace
