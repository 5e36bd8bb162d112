/*
 * Closes owned descriptors, and opens a path through openat2 so that the kernel refuses every
 * symbolic and magic link in one call. The result is Opened with the descriptor, Failed with its
 * errno, or Unsupported, so that callers can walk the path themselves.
 */
#include "composer/fs/no_symlink_open.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#if defined(__linux__)
#include <linux/openat2.h>
#endif

namespace zelk::composer {

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

#if defined(__linux__) && defined(SYS_openat2)
NoSymlinkOpen open_without_symlinks(const char* path, int flags) {
    open_how how{};
    how.flags = static_cast<unsigned>(flags);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    while (true) {
        const long fd = ::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
        if (fd >= 0) {
            return {NoSymlinkOpen::Kind::Opened, UniqueFd(static_cast<int>(fd)), 0};
        }
        const int saved = errno;
        // An interrupted or retryable call is repeated with the same open_how; every other errno
        // ends the loop with a result.
        if (saved == EINTR || saved == EAGAIN) {
            continue;
        }
        // Old kernels (ENOSYS, or EINVAL/E2BIG for unknown fields) and sandboxes that filter the
        // call (EPERM) get the portable route instead.
        if (saved == ENOSYS || saved == EPERM || saved == EINVAL || saved == E2BIG) {
            return {NoSymlinkOpen::Kind::Unsupported, UniqueFd(), saved};
        }
        return {NoSymlinkOpen::Kind::Failed, UniqueFd(), saved};
    }
}
#else
NoSymlinkOpen open_without_symlinks(const char*, int) {
    return {NoSymlinkOpen::Kind::Unsupported, UniqueFd(), 0};
}
#endif

}  // namespace zelk::composer
