/*
 * Recognises template file names from their text alone, without touching the filesystem. It strips
 * trailing ".j2", ".jinja2" and ".jinja" suffixes without regard to ASCII case, then reads the
 * extension of what remains to decide whether a path is a JSON template. The file name is the
 * final component, trailing slashes ignored.
 */
#include "composer/template_ext.hpp"

#include <array>
#include <optional>
#include <string>

#include "composer/utf8.hpp"

namespace zelk::composer {
namespace {

namespace fs = std::filesystem;

// Tried in this order; the first that matches is removed and the scan starts again.
constexpr std::array<std::string_view, 3> kTemplateSuffixes = {".j2", ".jinja2", ".jinja"};

bool is_char_boundary(std::string_view text, std::size_t pos) {
    // A byte of the form 10xxxxxx continues a UTF-8 sequence; a position at or past the end counts
    // as a boundary.
    return pos >= text.size() || (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

bool ends_with_suffix(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) {
        return false;
    }
    const std::size_t start = text.size() - suffix.size();
    return is_char_boundary(text, start) && equals_ascii_case_insensitive(text.substr(start), suffix);
}

// The final component as a file name, ignoring trailing separators; none for a root, "." or "..".
std::optional<std::string_view> file_name(std::string_view path) {
    // Trailing slashes are skipped, so "a/b.j2//" names "b.j2"; an empty or all-slash path has no
    // file name.
    const std::size_t end = path.find_last_not_of('/');
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t slash = path.find_last_of('/', end);
    const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string_view name = path.substr(start, end + 1 - start);
    if (name == "." || name == "..") {
        return std::nullopt;
    }
    return name;
}

}  // namespace

bool equals_ascii_case_insensitive(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Only 'A' to 'Z' are folded; every other byte, including non-ASCII ones, must match
        // exactly.
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

std::optional<std::string_view> final_extension(std::string_view path) {
    const auto name = file_name(path);
    if (!name) {
        return std::nullopt;
    }
    const std::size_t dot = name->rfind('.');
    // A name starting with its only dot has no extension, but a trailing dot gives an empty one:
    // "a." yields "" rather than none.
    if (dot == std::string_view::npos || dot == 0) {
        return std::nullopt;
    }
    return name->substr(dot + 1);
}

std::string_view strip_all_template_suffixes(std::string_view text) {
    bool stripped = true;
    // Each removal restarts the scan over all suffixes, so "x.jinja.j2" loses ".j2" and then
    // ".jinja", giving "x".
    while (stripped) {
        stripped = false;
        for (std::string_view suffix : kTemplateSuffixes) {
            if (ends_with_suffix(text, suffix)) {
                text.remove_suffix(suffix.size());
                stripped = true;
                break;
            }
        }
    }
    return text;
}

bool is_json_template_path(const fs::path& path) {
    const auto name = file_name(path.native());
    // A name that is not valid UTF-8 is rejected before any suffix is stripped.
    if (!name || utf8_first_invalid(*name).has_value()) {
        return false;
    }
    // "data.JSON.j2" strips to "data.JSON", whose extension "JSON" matches; "data.j2" strips to
    // "data", which has no extension.
    const auto ext = final_extension(strip_all_template_suffixes(*name));
    return ext && equals_ascii_case_insensitive(*ext, "json");
}

}  // namespace zelk::composer
