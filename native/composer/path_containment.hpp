#pragma once
// Lexical normalisation, component-wise containment and canonicalisation confined to a root list.
// These are the primitives behind every check that a file read on a caller's behalf stays inside
// the workspace root and the allowed roots. Nothing here reads file contents.

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <unordered_map>
#include <variant>

namespace zelk::composer {

/// Resolves "." and ".." lexically (no file-system access, symbolic links untouched). A ".." with
/// nothing but the root (or nothing) collected before it is dropped: "/.." gives "/", "a/../../b"
/// gives "b".
std::filesystem::path normalize_path(const std::filesystem::path& path);

/// True when some root's components are, one by one, the first components of `path` (the path may
/// equal the root). Exact, case-sensitive comparison of components; an empty list, or an empty
/// root, contains nothing.
bool is_within_any(const std::filesystem::path& path, std::span<const std::filesystem::path> roots);

/// What readlink said about every name looked up during one operation, so that a name shared by
/// several paths (the directory of several includes, say) costs one system call. It lives for one
/// operation only, which takes the file system to stand still meanwhile: nothing is kept between
/// calls, and a link swapped in afterwards is still refused when the file is read.
class LinkLookups {
  public:
    /// readlink of `path`, asked once per operation: 0 with `target` set when it is a symbolic
    /// link, otherwise the errno.
    int read_link(const std::string& path, std::string& target);
    /// readlink of `path`, asking the file system every time.
    static int ask(const std::string& path, std::string& target);

  private:
    struct Outcome {
        int error;
        std::string target;
    };
    std::unordered_map<std::string, Outcome> outcomes_;
};

/// The file system's canonical form of `path` (absolute, symbolic links resolved; the file must
/// exist), or the operating system's error. A path holding a NUL byte cannot name a file: it fails
/// with EINVAL instead of being silently truncated by the system call.
std::expected<std::filesystem::path, std::error_code> canonical_path(const std::filesystem::path& path);

/// `canonical_path(canonical_base / path)` for a `canonical_base` that is already canonical: only
/// the components of `path` are looked up (an absolute `path` from the file-system root on), with
/// the same result and the same errors as resolving the whole path, so a caller that knows a
/// directory to be canonical does not resolve it again. The base itself is trusted, not checked.
/// With `memo`, names already looked up during the same operation are not asked about again.
std::expected<std::filesystem::path, std::error_code> canonical_path_from(
    const std::filesystem::path& canonical_base, const std::filesystem::path& path,
    LinkLookups* memo = nullptr);

/// True when `path` holds a NUL byte, which no system call can see past.
bool has_nul_byte(const std::filesystem::path& path);

/// The candidate canonicalised and known to lie within a root.
struct Contained {
    std::filesystem::path path;
    bool operator==(const Contained&) const = default;
};

/// The absolute candidate (before canonicalisation), which lies outside every root.
struct Escapes {
    std::filesystem::path path;
    bool operator==(const Escapes&) const = default;
};

/// The absolute candidate, lexically within a root, that could not be canonicalised, with the
/// operating system's error.
struct Unreadable {
    std::filesystem::path path;
    std::error_code error;
    bool operator==(const Unreadable&) const = default;
};

/// The three outcomes of `canonicalize_within_roots`.
using ContainmentOutcome = std::variant<Contained, Escapes, Unreadable>;

/// Canonicalises `candidate` (joined onto `root` when relative) and tests it against the root list
/// made of `root` followed by `further_roots`. Roots are compared exactly as passed (they are not
/// canonicalised here), so callers pass canonical roots where symbolic links matter. When
/// canonicalisation fails, the candidate and roots are compared lexically: inside gives
/// `Unreadable`, outside gives `Escapes` and the error is dropped.
ContainmentOutcome canonicalize_within_roots(const std::filesystem::path& candidate,
                                             const std::filesystem::path& root,
                                             std::span<const std::filesystem::path> further_roots);

/// `canonicalize_within_roots` with a relative candidate joined onto `canonical_base` instead of
/// the root, resolved as `canonical_path_from` does (with `memo` when given).
ContainmentOutcome canonicalize_within_roots_from(const std::filesystem::path& canonical_base,
                                                  const std::filesystem::path& candidate,
                                                  const std::filesystem::path& root,
                                                  std::span<const std::filesystem::path> further_roots,
                                                  LinkLookups* memo = nullptr);

}  // namespace zelk::composer
