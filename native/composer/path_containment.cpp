#include "composer/path_containment.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "composer/fs/no_symlink_open.hpp"

namespace zelk::composer {
namespace {

namespace fs = std::filesystem;

// The components that identify a path, read off its text one at a time: empty names (repeated or
// trailing separators) and "." after the first component carry no meaning and are skipped, so
// "/w/" and "/w/./" both equal "/w". Leading separators make the root directory ("/", or the
// whole text when it is nothing else), names lie between runs of separators, as path iteration
// splits them.
class SignificantComponents {
  public:
    explicit SignificantComponents(std::string_view text) : text_(text) {
        if (text_.starts_with('/')) {
            position_ = text_.find_first_not_of('/');
            root_ = position_ == std::string_view::npos ? text_ : std::string_view("/");
        }
    }

    std::optional<std::string_view> next() {
        if (root_) {
            const std::string_view root = *root_;
            root_.reset();
            first_ = false;
            return root;
        }
        while (position_ != std::string_view::npos && position_ < text_.size()) {
            const std::size_t end = std::min(text_.find('/', position_), text_.size());
            const std::string_view name = text_.substr(position_, end - position_);
            position_ = text_.find_first_not_of('/', end);
            if (name != "." || first_) {
                first_ = false;
                return name;
            }
        }
        return std::nullopt;
    }

  private:
    std::string_view text_;
    std::size_t position_ = 0;
    std::optional<std::string_view> root_;
    bool first_ = true;
};

// An empty root names no directory, so it contains nothing (rather than everything).
bool is_within(std::string_view path, std::string_view root) {
    SignificantComponents root_components(root);
    SignificantComponents path_components(path);
    auto expected = root_components.next();
    if (!expected) {
        return false;
    }
    for (; expected; expected = root_components.next()) {
        const auto found = path_components.next();
        if (!found || *found != *expected) {
            return false;
        }
    }
    return true;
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

// The names `text` asks to look up: every component but empty ones, "." and "..".
std::size_t looked_up_names(std::string_view text) {
    std::size_t count = 0;
    std::size_t start = text.find_first_not_of('/');
    while (start != std::string_view::npos) {
        const std::size_t end = std::min(text.find('/', start), text.size());
        const std::string_view name = text.substr(start, end - start);
        count += name != "." && name != ".." ? 1 : 0;
        start = text.find_first_not_of('/', end);
    }
    return count;
}

// How the names of a path are asked about while it is resolved.
enum class NameLookups {
    // Every name is asked whether it is a symbolic link (readlink).
    Ask,
    // The whole path is known to hold no symbolic link: names are only put together.
    KnownFree,
};

// The component-by-component resolution of realpath(3), started from a directory known to be
// canonical. A result too long for the system is left to the full resolution.
std::expected<std::string, std::error_code> resolve_from(std::string resolved, std::string_view path,
                                                         NameLookups lookups, LinkLookups* memo) {
    int links = 0;
    // The names still to resolve: the path itself until a link's target is spliced in.
    std::string_view pending = path;
    std::string spliced;
    std::string target;
    std::size_t position = 0;
    while (position < pending.size()) {
        while (position < pending.size() && pending[position] == '/') {
            ++position;
        }
        const std::size_t end = std::min(pending.find('/', position), pending.size());
        const std::string_view name = pending.substr(position, end - position);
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
        if (lookups == NameLookups::KnownFree) {
            position = end;
            continue;
        }
        const int error =
            memo != nullptr ? memo->read_link(resolved, target) : LinkLookups::ask(resolved, target);
        if (error == 0) {
            if (++links > kMaxSymbolicLinks) {
                return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
            }
            if (!target.empty() && target[0] == '/') {
                resolved = "/";
            } else {
                pop_component(resolved);
            }
            spliced = target + std::string(pending.substr(end));
            pending = spliced;
            position = 0;
            continue;
        }
        if (suffix_requires_directory(pending.substr(end))) {
            if (::faccessat(AT_FDCWD, (resolved + '/').c_str(), F_OK, AT_EACCESS) != 0) {
                return std::unexpected(last_error());
            }
        } else if (error != EINVAL) {
            return std::unexpected(std::error_code(error, std::generic_category()));
        }
        position = end;
    }
    return resolved;
}

// With three names or more to look up, one open that refuses every symbolic link settles them
// all at once: when it succeeds, no name of the path is a link and putting the names together
// gives the canonical path. Anything else (a link on the way, a missing name, no openat2) is left
// to the name-by-name resolution, which also gives the exact error.
bool known_free_of_links(std::string_view start, std::string_view path) {
    if (looked_up_names(path) < 3) {
        return false;
    }
    std::string whole(start);
    whole += '/';
    whole += path;
    return open_without_symlinks(whole.c_str(), O_PATH | O_CLOEXEC).kind == NoSymlinkOpen::Kind::Opened;
}

// `normalize_path` on the text: the names lie between runs of separators, as path iteration
// splits them.
std::string normalized_text(std::string_view text) {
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
    return result;
}

// `absolute()` gives the absolute candidate, which only an escape or an unreadable candidate
// reports.
template <typename Absolute>
ContainmentOutcome contain(std::expected<fs::path, std::error_code> canonical, Absolute&& absolute,
                           const fs::path& root, std::span<const fs::path> further_roots) {
    if (canonical) {
        if (is_within_any(*canonical, std::span(&root, 1)) || is_within_any(*canonical, further_roots)) {
            return Contained{std::move(*canonical)};
        }
        return Escapes{absolute()};
    }
    fs::path candidate = absolute();
    const std::string normalized = normalized_text(candidate.native());
    const auto within = [&](const fs::path& confining) {
        return is_within(normalized, normalized_text(confining.native()));
    };
    if (within(root) || std::any_of(further_roots.begin(), further_roots.end(), within)) {
        return Unreadable{std::move(candidate), canonical.error()};
    }
    return Escapes{std::move(candidate)};
}

}  // namespace

int LinkLookups::ask(const std::string& path, std::string& target) {
    std::array<char, 256> buffer;
    ssize_t length = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (length >= 0 && static_cast<std::size_t>(length) < buffer.size()) {
        target.assign(buffer.data(), static_cast<std::size_t>(length));
        return 0;
    }
    if (length < 0) {
        return errno;
    }
    // A target that fills the buffer may be cut short: ask again with room to spare.
    target.resize(buffer.size() * 2);
    while ((length = ::readlink(path.c_str(), target.data(), target.size())) ==
           static_cast<ssize_t>(target.size())) {
        target.resize(target.size() * 2);
    }
    if (length < 0) {
        return errno;
    }
    target.resize(static_cast<std::size_t>(length));
    return 0;
}

int LinkLookups::read_link(const std::string& path, std::string& target) {
    const auto known = outcomes_.find(path);
    if (known != outcomes_.end()) {
        target = known->second.target;
        return known->second.error;
    }
    const int error = ask(path, target);
    outcomes_.emplace(path, Outcome{error, error == 0 ? target : std::string()});
    return error;
}

std::expected<fs::path, std::error_code> canonical_path_from(const fs::path& canonical_base,
                                                             const fs::path& path, LinkLookups* memo) {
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
    const NameLookups lookups =
        known_free_of_links(start, path.native()) ? NameLookups::KnownFree : NameLookups::Ask;
    auto resolved = resolve_from(std::move(start), path.native(), lookups, memo);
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
    return fs::path(normalized_text(path.native()));
}

bool is_within_any(const fs::path& path, std::span<const fs::path> roots) {
    return std::any_of(roots.begin(), roots.end(),
                       [&](const fs::path& root) { return is_within(path.native(), root.native()); });
}

ContainmentOutcome canonicalize_within_roots(const fs::path& candidate, const fs::path& root,
                                             std::span<const fs::path> further_roots) {
    const fs::path absolute = candidate.is_absolute() ? candidate : root / candidate;
    return contain(
        canonical_path(absolute), [&] { return absolute; }, root, further_roots);
}

ContainmentOutcome canonicalize_within_roots_from(const fs::path& canonical_base, const fs::path& candidate,
                                                  const fs::path& root,
                                                  std::span<const fs::path> further_roots,
                                                  LinkLookups* memo) {
    return contain(
        canonical_path_from(canonical_base, candidate, memo), [&] { return canonical_base / candidate; },
        root, further_roots);
}

}  // namespace zelk::composer
