#include "composer/path_containment.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::composer {
namespace {

namespace fs = std::filesystem;

// The components that identify a path: empty names (repeated or trailing separators) and "." after
// the first component carry no meaning and are skipped, so "/w/" and "/w/./" both equal "/w".
// Read off the text as path iteration splits it: leading separators make the root directory ("/",
// or the whole text when it is nothing else), names lie between runs of separators.
std::vector<std::string_view> significant_components(const fs::path& path) {
    const std::string_view text = path.native();
    std::vector<std::string_view> components;
    std::size_t start = 0;
    if (text.starts_with('/')) {
        start = text.find_first_not_of('/');
        components.push_back(start == std::string_view::npos ? text : std::string_view("/"));
    }
    while (start != std::string_view::npos && start < text.size()) {
        const std::size_t end = std::min(text.find('/', start), text.size());
        const std::string_view name = text.substr(start, end - start);
        if (name != "." || components.empty()) {
            components.push_back(name);
        }
        start = text.find_first_not_of('/', end);
    }
    return components;
}

// An empty root names no directory, so it contains nothing (rather than everything).
bool is_within(const std::vector<std::string_view>& path, const fs::path& root) {
    const auto root_components = significant_components(root);
    return !root_components.empty() && root_components.size() <= path.size() &&
           std::equal(root_components.begin(), root_components.end(), path.begin());
}

// What the C library allows before a resolution fails with ELOOP.
constexpr int kMaxSymbolicLinks = 40;

// Drops the last component of an absolute path held without a trailing separator; "/" stays.
void pop_component(std::string& path) {
    const std::size_t slash = path.rfind('/');
    path.resize(slash == 0 ? 1 : slash);
}

// Whether the rest of a name after a component makes that component a directory that must exist:
// a trailing separator, or a "." or ".." following it. The C library checks exactly these.
bool suffix_requires_directory(std::string_view rest) {
    std::size_t i = 0;
    while (i < rest.size() && rest[i] == '/') {
        while (i < rest.size() && rest[i] == '/') {
            ++i;
        }
        if (i == rest.size()) {
            return true;
        }
        if (rest[i] != '.') {
            return false;
        }
        ++i;
        if (i == rest.size() || (rest[i] == '.' && (i + 1 == rest.size() || rest[i + 1] == '/'))) {
            return true;
        }
    }
    return false;
}

std::error_code last_error() {
    return {errno, std::generic_category()};
}

// The component-by-component resolution of realpath(3), started from a directory known to be
// canonical. A result too long for the system is left to the full resolution.
std::expected<std::string, std::error_code> resolve_from(std::string resolved, std::string pending) {
    int links = 0;
    std::string target(256, '\0');
    std::size_t position = 0;
    while (position < pending.size()) {
        while (position < pending.size() && pending[position] == '/') {
            ++position;
        }
        const std::size_t end = std::min(pending.find('/', position), pending.size());
        const std::string_view name = std::string_view(pending).substr(position, end - position);
        if (name.empty() || name == ".") {
            position = end;
            continue;
        }
        if (name == "..") {
            pop_component(resolved);
            position = end;
            continue;
        }
        if (resolved.back() != '/') {
            resolved += '/';
        }
        resolved += name;
        ssize_t length;
        while ((length = ::readlink(resolved.c_str(), target.data(), target.size())) ==
               static_cast<ssize_t>(target.size())) {
            target.resize(target.size() * 2);
        }
        if (length >= 0) {
            if (++links > kMaxSymbolicLinks) {
                return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
            }
            if (length > 0 && target[0] == '/') {
                resolved = "/";
            } else {
                pop_component(resolved);
            }
            pending = target.substr(0, static_cast<std::size_t>(length)) + pending.substr(end);
            position = 0;
            continue;
        }
        const std::error_code error = last_error();
        if (suffix_requires_directory(std::string_view(pending).substr(end))) {
            if (::faccessat(AT_FDCWD, (resolved + '/').c_str(), F_OK, AT_EACCESS) != 0) {
                return std::unexpected(last_error());
            }
        } else if (error.value() != EINVAL) {
            return std::unexpected(error);
        }
        position = end;
    }
    return resolved;
}

ContainmentOutcome contain(fs::path absolute, std::expected<fs::path, std::error_code> canonical,
                           const fs::path& root, std::span<const fs::path> further_roots) {
    if (canonical) {
        if (is_within_any(*canonical, std::span(&root, 1)) || is_within_any(*canonical, further_roots)) {
            return Contained{std::move(*canonical)};
        }
        return Escapes{std::move(absolute)};
    }
    std::vector<fs::path> roots;
    roots.reserve(further_roots.size() + 1);
    roots.push_back(root);
    roots.insert(roots.end(), further_roots.begin(), further_roots.end());
    std::vector<fs::path> normalized_roots;
    normalized_roots.reserve(roots.size());
    std::transform(roots.begin(), roots.end(), std::back_inserter(normalized_roots), normalize_path);
    if (is_within_any(normalize_path(absolute), normalized_roots)) {
        return Unreadable{std::move(absolute), canonical.error()};
    }
    return Escapes{std::move(absolute)};
}

}  // namespace

std::expected<fs::path, std::error_code> canonical_path_from(const fs::path& canonical_base,
                                                             const fs::path& path) {
    if (has_nul_byte(canonical_base) || has_nul_byte(path)) {
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    // A relative base has no canonical form of its own; the whole path is resolved instead.
    if (!path.is_absolute() && !canonical_base.is_absolute()) {
        return canonical_path(canonical_base / path);
    }
    std::string start = path.is_absolute() ? std::string("/") : canonical_base.native();
    while (start.size() > 1 && start.back() == '/') {
        start.pop_back();
    }
    auto resolved = resolve_from(std::move(start), path.native());
    if (!resolved && resolved.error() == std::errc::filename_too_long) {
        return canonical_path(canonical_base / path);
    }
    if (!resolved) {
        return std::unexpected(resolved.error());
    }
    return fs::path(std::move(*resolved));
}

bool has_nul_byte(const fs::path& path) {
    return path.native().find('\0') != fs::path::string_type::npos;
}

std::expected<fs::path, std::error_code> canonical_path(const fs::path& path) {
    if (has_nul_byte(path)) {
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    std::error_code error;
    fs::path canonical = fs::canonical(path, error);
    if (error) {
        return std::unexpected(error);
    }
    return canonical;
}

fs::path normalize_path(const fs::path& path) {
    // Worked on the text: the names lie between runs of separators, as path iteration splits them.
    const std::string_view text = path.native();
    std::vector<std::string_view> names;
    std::size_t start = text.find_first_not_of('/');
    while (start != std::string_view::npos) {
        const std::size_t end = std::min(text.find('/', start), text.size());
        const std::string_view name = text.substr(start, end - start);
        if (name == "..") {
            if (!names.empty()) {
                names.pop_back();
            }
        } else if (name != ".") {
            names.push_back(name);
        }
        start = text.find_first_not_of('/', end);
    }
    std::string result = text.starts_with('/') ? "/" : "";
    for (const std::string_view name : names) {
        if (!result.empty() && result.back() != '/') {
            result += '/';
        }
        result += name;
    }
    return fs::path(std::move(result));
}

bool is_within_any(const fs::path& path, std::span<const fs::path> roots) {
    const auto components = significant_components(path);
    return std::any_of(roots.begin(), roots.end(),
                       [&](const fs::path& root) { return is_within(components, root); });
}

ContainmentOutcome canonicalize_within_roots(const fs::path& candidate, const fs::path& root,
                                             std::span<const fs::path> further_roots) {
    fs::path absolute = candidate.is_absolute() ? candidate : root / candidate;
    auto canonical = canonical_path(absolute);
    return contain(std::move(absolute), std::move(canonical), root, further_roots);
}

ContainmentOutcome canonicalize_within_roots_from(const fs::path& canonical_base, const fs::path& candidate,
                                                  const fs::path& root,
                                                  std::span<const fs::path> further_roots) {
    auto canonical = canonical_path_from(canonical_base, candidate);
    return contain(canonical_base / candidate, std::move(canonical), root, further_roots);
}

}  // namespace zelk::composer
