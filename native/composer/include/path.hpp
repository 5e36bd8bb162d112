#pragma once
// Confinement of include targets to the workspace root and the allowed roots.

#include <expected>
#include <filesystem>
#include <span>
#include <vector>

#include "composer/error/include.hpp"
#include "composer/path_containment.hpp"

namespace zelk::composer {

/// Canonicalises `target` (joined onto `canonical_base`, a canonical directory, when relative) and
/// checks that it lies within `root` or one of `allowed_roots`, which must be canonical. Failures are include
/// errors carrying `include_chain`: an escape, or why the target cannot be canonicalised (directory,
/// permission, symbolic-link loop, otherwise not found). A target that canonicalises to a directory is
/// returned; reading it fails later. With `memo`, names looked up before during the same expansion
/// are not asked about again.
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
