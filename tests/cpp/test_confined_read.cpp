/*
 * Tests the confined file reader against a temporary workspace. Each test runs once per open
 * route, Automatic and ComponentWalk, through the parameterized fixture. SetUp builds a directory
 * per process and per test, with one file under the root and a secret beside the root, and
 * TearDown deletes it. The cases cover whole reads, files whose reported size is wrong, refusal of
 * links in any path component (even after a containment check), error codes for unreadable or
 * non-normal paths, files opened ahead, and the UTF-8 check on text reads.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <variant>

#include "composer/fs/confined_read.hpp"
#include "composer/path_containment.hpp"

namespace fs = std::filesystem;
using zelk::composer::ConfinedOpen;
using zelk::composer::read_confined_file;
using zelk::composer::read_confined_text;

namespace {

// Parent directories are created first, and binary mode keeps "\r\n" and any other bytes exactly
// as given.
void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// A workspace with one file inside and one "secret" outside it.
class ConfinedRead : public testing::TestWithParam<ConfinedOpen> {
  protected:
    void SetUp() override {
        // A parameterized test's name holds a "/" before the route; replacing it keeps the
        // workspace one path component and separate for each route.
        std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-');
        // The temp directory is canonicalized so the workspace path itself holds no link, since
        // the reader refuses a link in any component; the process id keeps parallel runs apart.
        base_ = fs::canonical(fs::temp_directory_path()) /
                ("zelk-confined-" + std::to_string(::getpid()) + "-" + name);
        fs::remove_all(base_);
        root_ = base_ / "root";
        write_file(root_ / "docs" / "a.md", "inside\r\n");
        write_file(base_ / "outside" / "a.md", "secret");
    }
    void TearDown() override { fs::remove_all(base_); }

    // If the read unexpectedly succeeds, the failure is recorded and an empty error code is
    // returned, which matches no expected errc.
    std::error_code read_error(const fs::path& path) {
        auto result = read_confined_file(path, GetParam());
        EXPECT_FALSE(result.has_value()) << path;
        return result ? std::error_code() : result.error();
    }

    fs::path base_, root_;
};

}  // namespace

TEST_P(ConfinedRead, ReadsRegularFilesWhole) {
    EXPECT_EQ(read_confined_file(root_ / "docs" / "a.md", GetParam()).value(), "inside\r\n");
    // A multi-megabyte file of odd length must come back byte for byte, and a zero-length file
    // gives an empty string rather than an error.
    const std::string big(3 * 1024 * 1024 + 17, 'x');
    write_file(root_ / "big.md", big);
    EXPECT_EQ(read_confined_file(root_ / "big.md", GetParam()).value(), big);
    write_file(root_ / "empty.md", "");
    EXPECT_EQ(read_confined_file(root_ / "empty.md", GetParam()).value(), "");
}

// Kernel files report a size of 0 (or a page) whatever they hold: the size is only a hint and
// every file is read to its end.
TEST_P(ConfinedRead, FilesWhoseSizeIsWrongAreReadToTheEnd) {
    // The test only means something when the reported size understates the contents, so it skips
    // if /proc/version is missing or reports a non-zero size.
    const fs::path reported_empty = "/proc/version";
    std::ifstream stream(reported_empty);
    if (!stream || fs::file_size(reported_empty) != 0) {
        GTEST_SKIP() << "no kernel file that reports a size of 0";
    }
    const std::string expected((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(read_confined_file(reported_empty, GetParam()).value(), expected);
}

TEST_P(ConfinedRead, RefusesSymlinksAnywhereInThePath) {
    // Three kinds of link: a file link leaving the root, a directory link used as a middle
    // component, and a link whose target stays inside.
    fs::create_symlink(base_ / "outside" / "a.md", root_ / "leaf.md");
    fs::create_directory_symlink(base_ / "outside", root_ / "linked");
    fs::create_symlink(root_ / "docs" / "a.md", root_ / "inner.md");  // even a link that stays inside
    EXPECT_EQ(read_error(root_ / "leaf.md"), std::errc::too_many_symbolic_link_levels);
    EXPECT_EQ(read_error(root_ / "linked" / "a.md"), std::errc::too_many_symbolic_link_levels);
    EXPECT_EQ(read_error(root_ / "inner.md"), std::errc::too_many_symbolic_link_levels);
}

TEST_P(ConfinedRead, SymlinkSwappedInAfterTheContainmentCheckIsNotFollowed) {
    // The containment check succeeds while docs is a real directory. Then docs is swapped for a
    // link to the outside directory, so a reader that followed links would reach the secret.
    const auto outcome = zelk::composer::canonicalize_within_roots("docs/a.md", root_, {});
    ASSERT_TRUE(std::holds_alternative<zelk::composer::Contained>(outcome));
    const fs::path checked = std::get<zelk::composer::Contained>(outcome).path;

    fs::rename(root_ / "docs", root_ / "docs-old");
    fs::create_directory_symlink(base_ / "outside", root_ / "docs");

    const auto result = read_confined_file(checked, GetParam());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), std::errc::too_many_symbolic_link_levels);
}

TEST_P(ConfinedRead, ReportsWhatCannotBeRead) {
    // The FIFO has no writer, so an open that waited for one would hang the test.
    ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
    struct Case {
        fs::path path;
        std::errc expected;
    };
    // Relative paths and paths with ".", "..", or an empty trailing component are refused with
    // invalid_argument rather than being normalized.
    const Case cases[] = {
        {root_ / "docs", std::errc::is_a_directory},
        {root_ / "missing.md", std::errc::no_such_file_or_directory},
        {root_ / "docs" / "a.md" / "x", std::errc::not_a_directory},
        {root_ / "pipe", std::errc::invalid_argument},  // must not block waiting for a writer
        {"docs/a.md", std::errc::invalid_argument},
        {root_ / "docs" / ".." / "docs" / "a.md", std::errc::invalid_argument},
        {root_ / "docs" / "", std::errc::invalid_argument},
        {root_ / "." / "docs" / "a.md", std::errc::invalid_argument},
        {root_ / "docs" / "a.md" / "..", std::errc::invalid_argument},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_error(c.path), c.expected) << c.path;
    }
    // Repeated separators are the one irregular spelling that is accepted.
    EXPECT_TRUE(read_confined_file(root_.native() + "//docs///a.md", GetParam()))
        << "runs of separators are one";
}

// A file opened ahead (as template resolution does) reads exactly as the confined reader reads
// its path; a path with a link anywhere is not opened at all, so the caller's usual route decides.
TEST_P(ConfinedRead, FilesOpenedAheadReadLikeTheirPaths) {
    using zelk::composer::open_if_free_of_links;
    using zelk::composer::read_opened_file;
    // The directory case checks that the read from an opened handle fails with the same error as
    // the path read.
    for (const fs::path& path : {root_ / "docs" / "a.md", root_ / "docs"}) {
        const auto opened = open_if_free_of_links(path);
        ASSERT_TRUE(opened) << path;
        EXPECT_EQ(read_opened_file(opened), read_confined_file(path, GetParam())) << path;
    }
    fs::create_directory_symlink(root_ / "docs", root_ / "linked");
    fs::create_symlink(root_ / "docs" / "a.md", root_ / "leaf.md");
    for (const fs::path& path : {root_ / "linked" / "a.md", root_ / "leaf.md", root_ / "missing.md"}) {
        EXPECT_FALSE(open_if_free_of_links(path)) << path;
    }
}

TEST_P(ConfinedRead, TextReadsRequireUtf8) {
    // The trailing bytes are not valid UTF-8.
    write_file(root_ / "bad.md", "ok \xff\xfe");
    const auto result = read_confined_text(root_ / "bad.md", GetParam());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), std::errc::illegal_byte_sequence);
    EXPECT_EQ(read_confined_file(root_ / "bad.md", GetParam()).value(), "ok \xff\xfe");
    EXPECT_EQ(read_confined_text(root_ / "docs" / "a.md", GetParam()).value(), "inside\r\n");
}

// The name generator gives the suffix of each test name, which SetUp also uses for the workspace
// directory.
INSTANTIATE_TEST_SUITE_P(Routes, ConfinedRead,
                         testing::Values(ConfinedOpen::Automatic, ConfinedOpen::ComponentWalk),
                         [](const auto& info) {
                             return info.param == ConfinedOpen::Automatic ? "Automatic" : "ComponentWalk";
                         });
