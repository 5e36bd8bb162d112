#pragma once
// Path text: the portable forward-slash form of operating-system paths, and the few operations of
// std::filesystem::path that hot paths need, worked directly on the native text with the same
// results (no component list is built).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::composer {

/// The portable text of `path` stored in results, include chains and hash inputs: the lossy UTF-8
/// text with one leading extended-length prefix ("\\?\") removed and every backslash turned into
/// "/". Nothing else changes: no normalisation, trailing separators are kept.
std::string to_forward_slash(const std::filesystem::path& path);
/// `to_forward_slash` of the path whose native text is `native`.
std::string to_forward_slash_text(std::string_view native);

/// The native text of `path(base) / path(rest)`: `rest` when it is absolute, otherwise `base`, a
/// separator unless `base` is empty or ends in one, and `rest`.
std::string join_path_text(std::string_view base, std::string_view rest);

/// Whether two native path texts name the same path as std::filesystem::path compares them:
/// component by component, so "a//b" equals "a/b" but "a/b/" does not.
bool same_path_text(std::string_view a, std::string_view b);

/// The last name of a native path text once trailing separators and "." names are dropped (the
/// name of the file the path leads to, possibly ".."); empty when nothing but a root is left.
std::string_view final_file_name(std::string_view path);

/// The native text of the path made of the components of `path` that follow those of `root`,
/// when `root`'s components are, one by one, the first components of `path` (as path iteration
/// gives them: a trailing separator is an empty last component, "." is kept).
std::optional<std::string> path_remainder_under(std::string_view path, std::string_view root);

}  // namespace zelk::composer
