#pragma once
// Confinement of include targets to the workspace root and the allowed roots.

#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "composer/diagnostics/schema.hpp"
#include "composer/error/include.hpp"
#include "composer/path_containment.hpp"

namespace zelk::composer {

/// Why an include target cannot be used, kept as found so that the error (with its message and
/// the include chain) is only made when it is reported: a failed first attempt at a directive
/// target is tried again under the root without ever being shown.
class IncludeTargetFailure {
  public:
    /// A target holding a NUL byte, which the system would cut off and resolve as another file.
    static IncludeTargetFailure nul_byte(std::filesystem::path joined);
    /// A containment outcome other than `Contained`.
    static IncludeTargetFailure outcome(ContainmentOutcome outcome);

    /// The code of the error: ERR_INCLUDE_ESCAPE, ERR_INCLUDE_IS_A_DIRECTORY,
    /// ERR_INCLUDE_PERMISSION_DENIED, ERR_INCLUDE_FILESYSTEM_LOOP or ERR_INCLUDE_NOT_FOUND.
    DiagnosticCode code() const { return code_; }
    /// The error, carrying `include_chain`.
    IncludeError error(const std::vector<std::filesystem::path>& include_chain) const;

  private:
    IncludeTargetFailure(ContainmentOutcome outcome, DiagnosticCode code, std::string_view message_format)
        : outcome_(std::move(outcome)), code_(code), message_format_(message_format) {}
    // A NUL byte is kept as the unreadable joined path with EINVAL.
    ContainmentOutcome outcome_;
    DiagnosticCode code_;
    // The message with "{}" for the path, which is filled in when the error is made.
    std::string_view message_format_;
};

/// Canonicalises `target` (joined onto `canonical_base`, a canonical directory, when relative) and
/// checks that it lies within `root` or one of `allowed_roots`, which must be canonical. A target
/// that canonicalises to a directory is returned; reading it fails later. With `memo`, names looked
/// up before during the same expansion are not asked about again.
std::expected<std::filesystem::path, IncludeTargetFailure> locate_include(
    const std::filesystem::path& canonical_base, const std::filesystem::path& target,
    const std::filesystem::path& root, std::span<const std::filesystem::path> allowed_roots,
    LinkLookups* memo = nullptr);

/// `locate_include` with its failure made into the include error carrying `include_chain`: an
/// escape, or why the target cannot be canonicalised (directory, permission, symbolic-link loop,
/// otherwise not found).
std::expected<std::filesystem::path, IncludeError> canonicalize_include(
    const std::filesystem::path& canonical_base, const std::filesystem::path& target,
    const std::filesystem::path& root, std::span<const std::filesystem::path> allowed_roots,
    const std::vector<std::filesystem::path>& include_chain, LinkLookups* memo = nullptr);

/// `canonicalize_include` for a path that is canonical already (a template that resolution just
/// found): nothing is looked up again, only its containment is checked, with the same escape error.
std::expected<std::filesystem::path, IncludeError> confine_canonical_include(
    const std::filesystem::path& canonical, const std::filesystem::path& root,
    std::span<const std::filesystem::path> allowed_roots,
    const std::vector<std::filesystem::path>& include_chain);

}  // namespace zelk::composer
