#include "composer/verify.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <span>
#include <system_error>

#include "composer/composer.hpp"
#include "composer/error/config.hpp"
#include "composer/error/recovery.hpp"
#include "composer/fs/confined_read.hpp"
#include "composer/line_diff.hpp"
#include "composer/path_containment.hpp"
#include "composer/utf8.hpp"

namespace zelk::composer {

namespace {

constexpr std::size_t kContextLines = 3;
constexpr std::string_view kNoNewlineMarker = "\\ No newline at end of file\n";

ComposeError deployed_read_error(const std::filesystem::path& path, std::error_code error) {
    DiagnosticCode code = DiagnosticCode::ErrConfigParse;
    std::string message;
    if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory) {
        code = DiagnosticCode::ErrResolveNotFound;
        message = fmt::format("deployed file not found: {}", path_display(path));
    } else if (error == std::errc::illegal_byte_sequence) {
        code = DiagnosticCode::ErrConfigRead;
        message = fmt::format("deployed file is not valid UTF-8 text: {}", path_display(path));
    } else {
        message = fmt::format("failed to read deployed file: {}", path_display(path));
    }
    return ConfigError::create(code, std::move(message))
        .with_recovery_hint(RecoveryHint::InspectPath{path})
        .with_source(make_source(error));
}

// Lines for the diff end after LF, after CR LF and after a CR that is not followed by LF; each
// keeps its terminator, and a final unterminated piece is a line of its own.
std::vector<std::string_view> split_diff_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) {
            lines.push_back(text.substr(start, i + 1 - start));
            start = i + 1;
        }
    }
    if (start < text.size()) {
        lines.push_back(text.substr(start));
    }
    return lines;
}

// The line of a side that has no line feed: the last one, when the side's text does not end in one.
std::optional<std::size_t> unterminated_line(std::string_view text, std::size_t line_count) {
    if (text.empty() || text.ends_with('\n')) {
        return std::nullopt;
    }
    return line_count - 1;
}

// Where a hunk starts: its first script entry and the lines of each side before it.
struct HunkStart {
    std::size_t first;
    std::size_t old_before;
    std::size_t new_before;
};

// "{n}" for one line, "{start},{count}" otherwise; an empty range names the line before it.
std::string hunk_range(std::size_t lines_before, std::size_t count) {
    if (count == 1) {
        return fmt::format("{}", lines_before + 1);
    }
    return fmt::format("{},{}", count == 0 ? lines_before : lines_before + 1, count);
}

// Writes script entries `start.first` to `last` as one hunk. The last line of a side whose text has
// no final line feed (even when a lone CR ends it) gets a line feed and the marker after it.
void write_hunk(std::string& out, std::span<const LineEdit> script, const HunkStart& start, std::size_t last,
                std::optional<std::size_t> old_unterminated, std::optional<std::size_t> new_unterminated) {
    std::size_t old_count = 0;
    std::size_t new_count = 0;
    for (std::size_t i = start.first; i <= last; ++i) {
        old_count += script[i].kind != LineEditKind::Added ? 1 : 0;
        new_count += script[i].kind != LineEditKind::Removed ? 1 : 0;
    }
    out += fmt::format("@@ -{} +{} @@\n", hunk_range(start.old_before, old_count),
                       hunk_range(start.new_before, new_count));
    std::size_t old_index = start.old_before;
    std::size_t new_index = start.new_before;
    for (std::size_t i = start.first; i <= last; ++i) {
        const LineEdit& edit = script[i];
        const bool on_old = edit.kind != LineEditKind::Added;
        const bool on_new = edit.kind != LineEditKind::Removed;
        out += edit.kind == LineEditKind::Equal ? ' ' : (edit.kind == LineEditKind::Removed ? '-' : '+');
        out += edit.line;
        if ((on_old && old_index == old_unterminated) || (on_new && new_index == new_unterminated)) {
            out += '\n';
            out += kNoNewlineMarker;
        }
        old_index += on_old ? 1 : 0;
        new_index += on_new ? 1 : 0;
    }
}

// The verification proper, between the two verification hooks.
std::expected<VerifyResult, ComposeError> compose_and_compare(const ComposeRequest& request,
                                                              std::filesystem::path deployed_path,
                                                              CompositionObserver& observer) {
    auto composed = compose_with_observer(request, observer);
    if (!composed) {
        return std::unexpected(std::move(composed.error()));
    }
    auto deployed_text = read_deployed_text(deployed_path);
    if (!deployed_text) {
        return std::unexpected(std::move(deployed_text.error()));
    }
    VerifyResult result;
    result.diff = render_diff(deployed_path, composed->resolve_result.resolved_path, *deployed_text,
                              composed->rendered_text);
    result.clean = !result.diff.has_value();
    result.resolved_template_path = std::move(composed->resolve_result.resolved_path);
    result.deployed_path = std::move(deployed_path);
    result.rendered_text = std::move(composed->rendered_text);
    result.deployed_text = std::move(*deployed_text);
    result.warnings = std::move(composed->warnings);
    return result;
}

}  // namespace

std::expected<VerifyResult, ComposeError> verify_with_observer(const ComposeRequest& request,
                                                               std::filesystem::path deployed_path,
                                                               CompositionObserver& observer) {
    observer.on_verify_start(true);
    auto result = compose_and_compare(request, std::move(deployed_path), observer);
    observer.on_verify_end(true);
    return result;
}

std::expected<VerifyResult, ComposeError> verify(const ComposeRequest& request,
                                                 std::filesystem::path deployed_path) {
    NoopObserver observer;
    return verify_with_observer(request, std::move(deployed_path), observer);
}

std::expected<std::string, ComposeError> read_deployed_text(const std::filesystem::path& path) {
    // An empty path names no file, as opening it would report.
    if (path.empty()) {
        return std::unexpected(
            deployed_read_error(path, std::make_error_code(std::errc::no_such_file_or_directory)));
    }
    // The project's canonicalisation refuses a path with a NUL byte instead of reading the file
    // named by the text before it. The confined reader then opens exactly the resolved path and
    // refuses FIFOs and devices, so a deployed path naming one cannot block or stream forever.
    const auto resolved = canonical_path(path);
    if (!resolved) {
        return std::unexpected(deployed_read_error(path, resolved.error()));
    }
    auto text = read_confined_text(*resolved);
    if (!text) {
        return std::unexpected(deployed_read_error(path, text.error()));
    }
    return std::move(*text);
}

std::string normalize_text_for_compare(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t newline = text.find('\n', start);
        const bool last = newline == std::string_view::npos;
        std::string_view line = text.substr(start, last ? std::string_view::npos : newline - start);
        if (!last && line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        if (start != 0) {
            out += '\n';
        }
        out += line;
        if (last) {
            break;
        }
        start = newline + 1;
    }
    return out;
}

std::optional<std::string> render_diff(const std::filesystem::path& deployed_path,
                                       const std::filesystem::path& template_path,
                                       std::string_view deployed_text, std::string_view rendered_text) {
    const std::string old_text = normalize_text_for_compare(deployed_text);
    const std::string new_text = normalize_text_for_compare(rendered_text);
    if (old_text == new_text) {
        return std::nullopt;
    }
    const std::vector<std::string_view> old_lines = split_diff_lines(old_text);
    const std::vector<std::string_view> new_lines = split_diff_lines(new_text);
    const std::vector<LineEdit> script = diff_lines(old_lines, new_lines);
    const std::optional<std::size_t> old_unterminated = unterminated_line(old_text, old_lines.size());
    const std::optional<std::size_t> new_unterminated = unterminated_line(new_text, new_lines.size());

    std::string out =
        fmt::format("--- {}\n+++ rendered({})\n", path_display(deployed_path), path_display(template_path));
    // A hunk runs from 3 lines before its first change to 3 lines after its last; an equal run of
    // more than twice the context between two changes splits it.
    std::optional<HunkStart> hunk;
    std::size_t last_change = 0;
    std::size_t old_seen = 0;
    std::size_t new_seen = 0;
    for (std::size_t i = 0; i < script.size(); ++i) {
        const LineEditKind kind = script[i].kind;
        if (kind != LineEditKind::Equal) {
            if (hunk && i - last_change - 1 > 2 * kContextLines) {
                write_hunk(out, script, *hunk, last_change + kContextLines, old_unterminated,
                           new_unterminated);
                hunk.reset();
            }
            if (!hunk) {
                // The context before a hunk's first change is equal lines, one of each side apiece.
                const std::size_t context = std::min(i, kContextLines);
                hunk = HunkStart{i - context, old_seen - context, new_seen - context};
            }
            last_change = i;
        }
        old_seen += kind != LineEditKind::Added ? 1 : 0;
        new_seen += kind != LineEditKind::Removed ? 1 : 0;
    }
    write_hunk(out, script, *hunk, std::min(last_change + kContextLines, script.size() - 1), old_unterminated,
               new_unterminated);
    return out;
}

}  // namespace zelk::composer
