/*
 * Sorts a filesystem error code into a coarse FilesystemErrorClass, giving precedence to a fresh
 * check of whether the path is a directory.
 */
#include "composer/diagnostics/filesystem.hpp"

namespace zelk::composer {

FilesystemErrorClass classify_filesystem_error(const std::filesystem::path& path, std::error_code error) {
    // A path that was just reported missing is no directory either: no need to look.
    std::error_code probe;
    // A directory at the path outranks the reported code, so `permission_denied` on a directory
    // yields IsADirectory. If the probe itself fails, that is absorbed in `probe` and
    // `is_directory` reads false.
    if (error != std::errc::no_such_file_or_directory && std::filesystem::is_directory(path, probe)) {
        return FilesystemErrorClass::IsADirectory;
    }
    if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) {
        return FilesystemErrorClass::PermissionDenied;
    }
    if (error == std::errc::is_a_directory) {
        return FilesystemErrorClass::IsADirectory;
    }
    if (error == std::errc::illegal_byte_sequence) {
        return FilesystemErrorClass::InvalidUtf8;
    }
    if (error == std::errc::too_many_symbolic_link_levels) {
        return FilesystemErrorClass::FilesystemLoop;
    }
    // This also covers an empty error code on a path that is not a directory.
    return FilesystemErrorClass::Other;
}

}  // namespace zelk::composer
