#include "composer/fs/confined_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "composer/fs/no_symlink_open.hpp"
#include "composer/utf8.hpp"

namespace zelk::composer {

namespace {

std::error_code errno_code(int value) {
    return {value, std::generic_category()};
}

// O_NONBLOCK keeps a FIFO from blocking the open; such files are refused right after it.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// Absolute, and no component after the root is ".", ".." or empty (a trailing separator); runs of
// separators count as one. Checked on the text: it is read on every file access.
bool is_canonical_form(const std::filesystem::path& path) {
    const std::string_view text = path.native();
    if (!text.starts_with('/')) {
        return false;
    }
    std::size_t start = text.find_first_not_of('/');
    while (start != std::string_view::npos) {
        const std::size_t end = std::min(text.find('/', start), text.size());
        const std::string_view component = text.substr(start, end - start);
        if (component == "." || component == "..") {
            return false;
        }
        if (end == text.size()) {
            return true;
        }
        start = text.find_first_not_of('/', end);
        if (start == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

int openat_retrying(int dir, const char* name, int flags) {
    int fd;
    do {
        fd = ::openat(dir, name, flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Opens every directory on the way with O_PATH|O_NOFOLLOW and checks it really is a directory, so
// a symbolic link anywhere in the path is refused rather than followed.
std::expected<UniqueFd, std::error_code> open_component_walk(const std::filesystem::path& path) {
    UniqueFd dir(openat_retrying(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        return std::unexpected(errno_code(errno));
    }
    const std::filesystem::path relative = path.relative_path();
    auto it = relative.begin();
    if (it == relative.end()) {
        return std::unexpected(errno_code(EISDIR));  // the file-system root itself
    }
    while (true) {
        const std::string name = it->native();
        if (++it == relative.end()) {
            const int fd = openat_retrying(dir.get(), name.c_str(), kReadFlags | O_NOFOLLOW);
            if (fd < 0) {
                return std::unexpected(errno_code(errno));
            }
            return UniqueFd(fd);
        }
        UniqueFd next(openat_retrying(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            return std::unexpected(errno_code(errno));
        }
        struct stat info {};
        if (::fstat(next.get(), &info) != 0) {
            return std::unexpected(errno_code(errno));
        }
        if (S_ISLNK(info.st_mode)) {
            return std::unexpected(errno_code(ELOOP));
        }
        if (!S_ISDIR(info.st_mode)) {
            return std::unexpected(errno_code(ENOTDIR));
        }
        dir = std::move(next);
    }
}

std::expected<std::string, std::error_code> read_all(const UniqueFd& fd) {
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return std::unexpected(errno_code(errno));
    }
    if (S_ISDIR(info.st_mode)) {
        return std::unexpected(errno_code(EISDIR));
    }
    if (!S_ISREG(info.st_mode)) {
        return std::unexpected(errno_code(EINVAL));
    }
    std::string bytes;
    // The size is only a hint (the file may change while it is read, and some file systems report
    // none), so the file is read until the end. A read that stops short exactly at the reported
    // size has met the end the size announced: asking again would only find what was appended
    // since, which a read a moment earlier would not have seen either.
    const auto reported = static_cast<std::size_t>(info.st_size);
    std::size_t capacity = reported + 1;
    std::size_t filled = 0;
    while (true) {
        if (filled == bytes.size()) {
            bytes.resize(std::max(capacity, bytes.size() * 2));
        }
        const std::size_t wanted = bytes.size() - filled;
        const ssize_t got = ::read(fd.get(), bytes.data() + filled, wanted);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(errno_code(errno));
        }
        if (got == 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
        if (static_cast<std::size_t>(got) < wanted && filled == reported) {
            break;
        }
    }
    bytes.resize(filled);
    return bytes;
}

}  // namespace

UniqueFd open_if_free_of_links(const std::filesystem::path& path) {
    auto opened = open_without_symlinks(path.c_str(), kReadFlags);
    return opened.kind == NoSymlinkOpen::Kind::Opened ? std::move(opened.fd) : UniqueFd();
}

std::expected<std::string, std::error_code> read_opened_file(const UniqueFd& fd) {
    return read_all(fd);
}

std::expected<std::string, std::error_code> read_confined_file(const std::filesystem::path& canonical_path,
                                                               ConfinedOpen how) {
    if (!is_canonical_form(canonical_path)) {
        return std::unexpected(errno_code(EINVAL));
    }
    if (how == ConfinedOpen::Automatic) {
        auto opened = open_without_symlinks(canonical_path.c_str(), kReadFlags);
        if (opened.kind == NoSymlinkOpen::Kind::Opened) {
            return read_all(opened.fd);
        }
        if (opened.kind == NoSymlinkOpen::Kind::Failed) {
            return std::unexpected(errno_code(opened.error));
        }
    }
    auto fd = open_component_walk(canonical_path);
    if (!fd) {
        return std::unexpected(fd.error());
    }
    return read_all(*fd);
}

std::expected<std::string, std::error_code> read_confined_text(const std::filesystem::path& canonical_path,
                                                               ConfinedOpen how) {
    auto bytes = read_confined_file(canonical_path, how);
    if (bytes && utf8_first_invalid(*bytes).has_value()) {
        return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
    }
    return bytes;
}

}  // namespace zelk::composer
