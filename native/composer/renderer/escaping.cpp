// Escaping selection by template name and the output formatter with the system's own formats.

#include <fmt/format.h>

#include "composer/json_text.hpp"
#include "composer/renderer.hpp"
#include "composer/template_ext.hpp"

namespace zelk::composer {
namespace {

using jinja::Value;

// The legacy format: the value's text escaped as the contents of a JSON string. The text of a
// non-string is the engine's own compact JSON, or its display text when it has no JSON form; a
// value past the writer's limits fails the render as it does under JSON auto-escaping.
jinja::Result<void> write_json_legacy(jinja::Output& out, const Value& value) {
    std::string text;
    if (value.is_string()) {
        text = value.str();
    } else if (auto json = jinja::to_json(value)) {
        text = std::move(*json);
    } else if (json.error().kind() == jinja::ErrorKind::BadSerialization) {
        text = value.to_string();
    } else {
        return std::unexpected(std::move(json.error()));
    }
    std::string escaped;
    escaped.reserve(text.size() + text.size() / 8);
    append_json_string_contents(escaped, text);
    return out.write(escaped);
}

}  // namespace

jinja::AutoEscape auto_escape_callback(std::string_view template_name, JsonEscapeMode mode) {
    const auto extension = final_extension(strip_all_template_suffixes(template_name));
    if (!extension) {
        return jinja::AutoEscape::none();
    }
    for (const std::string_view markup : {"xml", "htm", "html", "xhtml"}) {
        if (equals_ascii_case_insensitive(*extension, markup)) {
            return jinja::AutoEscape::custom(std::string(kHtmlEscapeName));
        }
    }
    if (equals_ascii_case_insensitive(*extension, "json")) {
        return mode == JsonEscapeMode::Legacy ? jinja::AutoEscape::custom(std::string(kJsonLegacyEscapeName))
                                              : jinja::AutoEscape::json();
    }
    return jinja::AutoEscape::none();
}

jinja::Result<void> format_zelk_compose_markup(jinja::Output& out, const jinja::State& state,
                                               const Value& value) {
    // None prints like undefined: empty text, or null under JSON escaping. Both branches are
    // lvalues, so the value is seen in place rather than copied.
    static const Value kUndefined;
    const Value& shown = value.is_none() ? kUndefined : value;
    const jinja::AutoEscape& escape = state.auto_escape();
    if (escape.kind == jinja::AutoEscape::Kind::Custom) {
        if (escape.custom_name == kJsonLegacyEscapeName) {
            return write_json_legacy(out, shown);
        }
        if (escape.custom_name == kHtmlEscapeName) {
            if (shown.is_safe()) {
                return out.write(shown.str());
            }
            return out.write(xml_char_safe_string(shown.is_string() ? shown.str() : shown.to_string()));
        }
    }
    return jinja::write_default_formatted(out, state, shown);
}

std::string xml_char_safe_string(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    // One pass does both replacements: the entities of the first contain no control characters.
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "&quot;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '\'':
                out += "&#x27;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '\t':
            case '\n':
            case '\r':
                out += c;
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += "&#xfffd;";
                } else {
                    out += c;
                }
        }
    }
    return out;
}

}  // namespace zelk::composer
