#pragma once
// Opening a path without following any symbolic link on the way, and the file descriptor that
// owns the result. Shared by the confined reader and by canonicalisation, which both rely on the
// kernel refusing every link in one call instead of asking about each name.

#include <utility>

namespace zelk::composer {

/// Owns one file descriptor and closes it.
class UniqueFd {
  public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd();
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_;
};

/// The outcome of `open_without_symlinks`.
struct NoSymlinkOpen {
    enum class Kind { Opened, Failed, Unsupported };
    Kind kind = Kind::Unsupported;
    /// Valid when opened.
    UniqueFd fd;
    /// The errno of a failure.
    int error = 0;
};

/// Opens the absolute `path` with open `flags`, refusing every symbolic link (the last name's
/// too) and every magic link with ELOOP: openat2 with RESOLVE_NO_SYMLINKS. `Unsupported` where
/// the kernel lacks openat2 or a sandbox filters it, so that callers take a portable route.
NoSymlinkOpen open_without_symlinks(const char* path, int flags);

}  // namespace zelk::composer
