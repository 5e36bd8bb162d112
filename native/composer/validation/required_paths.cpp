/*
 * Checks each required variable or dotted required path against the values in a ValidationState
 * and turns failures into located error diagnostics. validate_required_path splits the path and
 * hands the walk to validate_required_value. diagnostic_for maps the outcome to a code and
 * message, and for a present plain variable it also checks list shape. Positions and bare-loop
 * iterables come from DeclaringFileFacts, built by one scan of the declaring file's text:
 * required_path_diagnostics builds it once per file, while required_path_diagnostic builds a fresh
 * one on every call.
 */
#include "composer/validation/required_paths.hpp"

#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>

#include "composer/discovery/scanner.hpp"
#include "composer/discovery/scope.hpp"
#include "composer/discovery/text.hpp"

namespace zelk::composer {
namespace {

// Splits on every '.', keeping empty pieces, so "a..b" gives "a", "", "b" and "" gives one empty
// segment; the result is never empty, so callers may always take front().
std::vector<std::string_view> split_segments(std::string_view text) {
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            segments.push_back(text.substr(start));
            return segments;
        }
        segments.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

// A file with no recorded text reads as empty, so its facts hold no locations and no loops. The
// static empty string gives a reference that outlives the call.
const std::string& file_text(const ValidationState& state, const std::filesystem::path& file) {
    static const std::string kNone;
    const auto text = state.file_texts.find(file);
    return text == state.file_texts.end() ? kNone : text->second;
}

// Calls `visit(item, location)` for every "- {item}" line of the block-style
// "required_variables:" lists of the first frontmatter block, until `visit` returns true.
template <typename Visit>
void scan_required_list(std::string_view file_text, Visit&& visit) {
    // `first` makes the file's first line the frontmatter opener: anything other than "---" there,
    // including a blank line, ends the scan with no visits.
    bool first = true;
    bool in_list = false;
    std::uint64_t number = 0;
    std::size_t start = 0;
    // `<=` lets the piece after the last line feed be read too, even when it is empty; when no
    // line feed remains, start jumps past the end so the loop stops.
    while (start <= file_text.size()) {
        const std::size_t end = file_text.find('\n', start);
        std::string_view line = file_text.substr(start, end == std::string_view::npos ? end : end - start);
        start = end == std::string_view::npos ? file_text.size() + 1 : end + 1;
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        ++number;
        const std::string_view trimmed = discovery::trim(line);
        if (first) {
            if (trimmed != "---") {
                return;
            }
            first = false;
            continue;
        }
        if (trimmed == "---" || trimmed == "...") {
            return;
        }
        if (trimmed == "required_variables:") {
            in_list = true;
            continue;
        }
        if (!in_list) {
            continue;
        }
        if (trimmed.starts_with("- ")) {
            // Counted from the item itself, so a name that also appears in the bullet ("-")
            // still gets its own column.
            const std::size_t offset = static_cast<std::size_t>(trimmed.data() - line.data()) + 2;
            // Example: "  - name" trims to start at index 2, so offset is 4 and the column,
            // counted from 1, is 5.
            if (visit(trimmed.substr(2), SourceLocation{number, offset + 1})) {
                return;
            }
        }
        // Any other key line, such as "variables:", closes the list, and the length check keeps a
        // lone ":" from doing so. Because this test comes after the bullet test, a bullet ending
        // in ':' is visited before it closes the list.
        if (trimmed.size() > 1 && trimmed.ends_with(':')) {
            in_list = false;
        }
    }
}

// What the required-path diagnostics read from one declaring file, gathered in one pass over
// it so that many declarations in a large file stay linear.
struct DeclaringFileFacts {
    // The first location of each item wins, which agrees with required_variable_location stopping
    // at its first match.
    std::map<std::string, SourceLocation, std::less<>> locations;
    // Holds the trimmed iterables of `{{ }}` block items that parse as for loops and that
    // parse_bare_for_loop_over accepts; only these names trigger the list-shape check.
    std::set<std::string, std::less<>> bare_loop_iterables;

    explicit DeclaringFileFacts(std::string_view text) {
        scan_required_list(text, [this](std::string_view item, const SourceLocation& location) {
            locations.try_emplace(std::string(item), location);
            return false;
        });
        discovery::TemplateWalker walker(text, "{{", "}}");
        while (const auto item = walker.next()) {
            if (item->kind != discovery::Delimited::Kind::Block) {
                continue;
            }
            const auto loop = discovery::parse_for_loop(item->inner);
            if (!loop) {
                continue;
            }
            const std::string_view iterable = discovery::trim(loop->iterable);
            if (discovery::parse_bare_for_loop_over(item->inner, iterable)) {
                bare_loop_iterables.emplace(iterable);
            }
        }
    }
};

// Every error points at the declaring file. The include chain and the line and column are filled
// only when they are recorded for the name; otherwise they stay as Diagnostic::create left them.
Diagnostic located_error(const ValidationState& state, const VariableName& name,
                         const std::filesystem::path& declaring_file, const DeclaringFileFacts& facts,
                         DiagnosticCode code, std::string message) {
    Diagnostic diagnostic =
        Diagnostic::create(DiagnosticSeverity::Error, code, std::move(message)).with_path(declaring_file);
    if (const auto chain = state.required_include_chains.find(name);
        chain != state.required_include_chains.end()) {
        diagnostic.include_chain = chain->second;
    }
    if (const auto location = facts.locations.find(name.as_str()); location != facts.locations.end()) {
        diagnostic.line = location->second.line;
        diagnostic.column = location->second.column;
    }
    return diagnostic;
}

std::optional<Diagnostic> diagnostic_for(const ValidationState& state, const VariableName& name,
                                         const std::filesystem::path& declaring_file,
                                         const RequiredPathResult& result, const DeclaringFileFacts& facts) {
    // Missing and nested failures return at once; only Present goes on to the list-shape check.
    switch (result.kind) {
        case RequiredPathResult::Kind::Missing:
            return located_error(state, name, declaring_file, facts, DiagnosticCode::ErrValMissingRequired,
                                 fmt::format("missing required variable: {}", name.as_str()));
        case RequiredPathResult::Kind::MissingNestedField:
            // result.path runs to the first missing segment, for example "user.address.city" when
            // user.address is an object without city.
            return located_error(state, name, declaring_file, facts, DiagnosticCode::ErrValMissingNestedField,
                                 fmt::format("missing required nested field: {}", result.path));
        case RequiredPathResult::Kind::NotAnObject:
            return located_error(state, name, declaring_file, facts, DiagnosticCode::ErrValShapeMismatch,
                                 fmt::format("required nested field path {} expected an object at {}",
                                             name.as_str(), result.path));
        case RequiredPathResult::Kind::Present:
            break;
    }
    // A plain variable iterated by a bare loop must be a list; dotted paths and variables with
    // required fields below them are objects by declaration.
    if (name.as_str().find('.') != std::string::npos || has_key_below(state.required, name)) {
        return std::nullopt;
    }
    // Example: required "items" with the string value "abc", iterated by a bare `{% for x in items
    // %}`, yields ErrValArrayShapeMismatch with "received string". A name with no value, or with
    // any array value, yields nothing.
    const auto value = state.values.find(name);
    if (value == state.values.end() || value->second.get_if<InputValue::Array>() != nullptr ||
        !facts.bare_loop_iterables.contains(name.as_str())) {
        return std::nullopt;
    }
    return located_error(
        state, name, declaring_file, facts, DiagnosticCode::ErrValArrayShapeMismatch,
        fmt::format("required variable {} is consumed as a list via `{{% for %}}` but received {}",
                    name.as_str(), value_kind_text(value->second)));
}

}  // namespace

// Every numeric alternative, whether signed, unsigned or floating, reads as "number".
std::string_view value_kind_text(const InputValue& value) {
    struct Visitor {
        std::string_view operator()(InputValue::Null) const { return "null"; }
        std::string_view operator()(bool) const { return "boolean"; }
        std::string_view operator()(std::int64_t) const { return "number"; }
        std::string_view operator()(std::uint64_t) const { return "number"; }
        std::string_view operator()(double) const { return "number"; }
        std::string_view operator()(const std::string&) const { return "string"; }
        std::string_view operator()(const InputValue::Array&) const { return "array"; }
        std::string_view operator()(const InputValue::Object&) const { return "object"; }
    };
    return std::visit(Visitor{}, value.data);
}

RequiredPathResult validate_required_path(const ValidationState& state, std::string_view path_text) {
    const std::vector<std::string_view> segments = split_segments(path_text);
    // Only valid names have values, so an invalid first segment is simply not found.
    const auto value = state.values.find(segments.front());
    if (value == state.values.end()) {
        return {RequiredPathResult::Kind::Missing, {}};
    }
    return validate_required_value(value->second, std::span(segments).subspan(1), value->first.as_str());
}

RequiredPathResult validate_required_value(const InputValue& value,
                                           std::span<const std::string_view> segments,
                                           const std::string& shown_path) {
    // When no segments are left to walk, the path is present, whatever kind the value is.
    if (segments.empty()) {
        return {};
    }
    // An empty array has no element that can fail, so it counts as present. Elements keep the
    // shown path unextended, so if "items.name" fails in any element, the result reports
    // "items.name".
    if (const auto* array = value.get_if<InputValue::Array>()) {
        for (const InputValue& element : *array) {
            RequiredPathResult result = validate_required_value(element, segments, shown_path);
            if (!result.is_present()) {
                return result;
            }
        }
        return {};
    }
    if (const auto* object = value.get_if<InputValue::Object>()) {
        // The path is built before the lookup, so a missing member's path still names that member.
        std::string next_path = fmt::format("{}.{}", shown_path, segments.front());
        const auto member = object->find(std::string(segments.front()));
        if (member == object->end()) {
            return {RequiredPathResult::Kind::MissingNestedField, std::move(next_path)};
        }
        return validate_required_value(member->second, segments.subspan(1), next_path);
    }
    // Example: user = "x" with the path "user.name" gives NotAnObject with the path "user".
    return {RequiredPathResult::Kind::NotAnObject, shown_path};
}

std::optional<Diagnostic> required_path_diagnostic(const ValidationState& state, const VariableName& name,
                                                   const std::filesystem::path& declaring_file,
                                                   const RequiredPathResult& result) {
    // The declaring file is scanned afresh on every call; when many names are checked,
    // required_path_diagnostics shares one scan per file.
    return diagnostic_for(state, name, declaring_file, result,
                          DeclaringFileFacts(file_text(state, declaring_file)));
}

std::vector<Diagnostic> required_path_diagnostics(const ValidationState& state) {
    std::vector<Diagnostic> diagnostics;
    // Holds one facts entry per declaring file, built the first time that file is used.
    std::map<std::filesystem::path, DeclaringFileFacts> facts;
    for (const auto& [name, declaring_file] : state.required) {
        auto file_facts = facts.find(declaring_file);
        if (file_facts == facts.end()) {
            file_facts = facts.try_emplace(declaring_file, file_text(state, declaring_file)).first;
        }
        const RequiredPathResult result = validate_required_path(state, name.as_str());
        if (auto diagnostic = diagnostic_for(state, name, declaring_file, result, file_facts->second)) {
            diagnostics.push_back(std::move(*diagnostic));
        }
    }
    return diagnostics;
}

std::optional<SourceLocation> required_variable_location(std::string_view file_text, std::string_view name) {
    std::optional<SourceLocation> found;
    // Returning true after a match stops the scan, so the first matching bullet wins.
    scan_required_list(file_text, [&](std::string_view item, const SourceLocation& location) {
        if (item == name) {
            found = location;
        }
        return found.has_value();
    });
    return found;
}

}  // namespace zelk::composer
