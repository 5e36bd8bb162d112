/*
 * Turns the result of confining an include target into the right include diagnostic.
 * locate_include rejects NUL bytes, then canonicalises the target within the roots. Any failure is
 * kept as an IncludeTargetFailure holding the outcome, code and message format, and only error()
 * builds the IncludeError with the chain. confine_canonical_include skips lookup entirely.
 */
#include "composer/include/path.hpp"

#include <fmt/format.h>

#include <string_view>
#include <utility>
#include <variant>

#include "composer/diagnostics/filesystem.hpp"
#include "composer/utf8.hpp"

namespace zelk::composer {

namespace {

// The code and message of an unreadable target, by what the file system said.
std::pair<DiagnosticCode, std::string_view> unreadable_kind(const Unreadable& unreadable) {
    // Directory, permission and symlink-loop errors get their own codes; invalid UTF-8 and any
    // other failure fall out of the switch to the not-found code.
    switch (classify_filesystem_error(unreadable.path, unreadable.error)) {
        case FilesystemErrorClass::IsADirectory:
            return {DiagnosticCode::ErrIncludeIsADirectory, "include target is a directory, not a file: {}"};
        case FilesystemErrorClass::PermissionDenied:
            return {DiagnosticCode::ErrIncludePermissionDenied, "permission denied resolving include: {}"};
        case FilesystemErrorClass::FilesystemLoop:
            return {DiagnosticCode::ErrIncludeFilesystemLoop,
                    "include path is a filesystem symlink loop: {}"};
        case FilesystemErrorClass::InvalidUtf8:
        case FilesystemErrorClass::Other:
            break;
    }
    return {DiagnosticCode::ErrIncludeNotFound, "include file not found: {}"};
}

// A format string whose {} is filled at error time, so the deferred escape failure and
// escape_error give the same message.
constexpr std::string_view kEscapeFormat = "include path escapes confinement root: {}";

IncludeError escape_error(const std::filesystem::path& path,
                          const std::vector<std::filesystem::path>& chain) {
    return IncludeError::create(DiagnosticCode::ErrIncludeEscape,
                                fmt::format(fmt::runtime(kEscapeFormat), path_display(path)), chain);
}

}  // namespace

IncludeTargetFailure IncludeTargetFailure::nul_byte(std::filesystem::path joined) {
    // Stored as Unreadable with EINVAL, so error() reports it like any unreadable target, with the
    // not-found code.
    return IncludeTargetFailure(
        Unreadable{std::move(joined), std::make_error_code(std::errc::invalid_argument)},
        DiagnosticCode::ErrIncludeNotFound, "include file not found: {}");
}

IncludeTargetFailure IncludeTargetFailure::outcome(ContainmentOutcome outcome) {
    if (std::holds_alternative<Escapes>(outcome)) {
        return IncludeTargetFailure(std::move(outcome), DiagnosticCode::ErrIncludeEscape, kEscapeFormat);
    }
    // locate_include returns before calling this on Contained, so a non-escape outcome here is
    // Unreadable; the format points at a string literal and stays valid.
    const auto [code, message_format] = unreadable_kind(std::get<Unreadable>(outcome));
    return IncludeTargetFailure(std::move(outcome), code, message_format);
}

IncludeError IncludeTargetFailure::error(const std::vector<std::filesystem::path>& include_chain) const {
    if (const auto* escapes = std::get_if<Escapes>(&outcome_)) {
        // An escape carries no error source; an unreadable target attaches its system error code
        // through with_source.
        return escape_error(escapes->path, include_chain);
    }
    const auto& unreadable = std::get<Unreadable>(outcome_);
    return IncludeError::create(code_,
                                fmt::format(fmt::runtime(message_format_), path_display(unreadable.path)),
                                include_chain)
        .with_source(make_source(unreadable.error));
}

std::expected<std::filesystem::path, IncludeTargetFailure> locate_include(
    const std::filesystem::path& canonical_base, const std::filesystem::path& target,
    const std::filesystem::path& root, std::span<const std::filesystem::path> allowed_roots,
    LinkLookups* memo) {
    // The OS would cut the path at a NUL byte and resolve a different file than the one named.
    if (target.native().find('\0') != std::string::npos) {
        return std::unexpected(IncludeTargetFailure::nul_byte(canonical_base / target));
    }
    // With memo, names looked up earlier in the expansion are not asked about again; only
    // Contained yields a path.
    auto outcome = canonicalize_within_roots_from(canonical_base, target, root, allowed_roots, memo);
    if (auto* contained = std::get_if<Contained>(&outcome)) {
        return std::move(contained->path);
    }
    return std::unexpected(IncludeTargetFailure::outcome(std::move(outcome)));
}

std::expected<std::filesystem::path, IncludeError> canonicalize_include(
    const std::filesystem::path& canonical_base, const std::filesystem::path& target,
    const std::filesystem::path& root, std::span<const std::filesystem::path> allowed_roots,
    const std::vector<std::filesystem::path>& include_chain, LinkLookups* memo) {
    auto located = locate_include(canonical_base, target, root, allowed_roots, memo);
    if (!located) {
        return std::unexpected(located.error().error(include_chain));
    }
    return std::move(*located);
}

std::expected<std::filesystem::path, IncludeError> confine_canonical_include(
    const std::filesystem::path& canonical, const std::filesystem::path& root,
    std::span<const std::filesystem::path> allowed_roots,
    const std::vector<std::filesystem::path>& include_chain) {
    // The root is wrapped as a one-element span so one containment check covers it and the allowed
    // roots, without any file system lookup.
    if (is_within_any(canonical, std::span(&root, 1)) || is_within_any(canonical, allowed_roots)) {
        return canonical;
    }
    return std::unexpected(escape_error(canonical, include_chain));
}

}  // namespace zelk::composer
