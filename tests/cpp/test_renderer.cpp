// The configured renderer: whitespace rules, escaping by template name and mode, the six
// filters, map `get`, delimiters, and rendering with supporting templates.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "composer/renderer.hpp"

namespace zelk::composer {
namespace {

using Object = InputValue::Object;
using Array = InputValue::Array;

// Renders through render_named and records a non-fatal failure carrying the engine message when
// rendering fails, so one bad case does not stop a table loop. The "<error>" fallback then makes
// the caller's comparison fail visibly as well. The default context is an empty object, the shape
// the renderer requires.
std::string render_ok(const Renderer& renderer, const std::string& name, const std::string& source,
                      const InputValue& context = Object{}) {
    auto rendered = renderer.render_named(name, source, context);
    // Only the failing branch reads error(), which is valid only on a failed result; on success
    // the ternary streams an empty string instead.
    EXPECT_TRUE(rendered.has_value())
        << name << ": " << source << " -> " << (rendered ? "" : rendered.error().message);
    return rendered.value_or("<error>");
}

// A source rendered under a template name by one of several renderers.
struct RenderCase {
    // Non-owning pointer. Each table is built in the same scope as the renderers it points at, and
    // those renderers must outlive the call to expect_renders.
    const Renderer* renderer;
    std::string name;
    std::string source;
    std::string expected;
};

// Every case renders with the same context. A mismatch reports the template name and source, so
// the failing row can be found in the table.
void expect_renders(const std::vector<RenderCase>& cases, const InputValue& context) {
    for (const RenderCase& c : cases) {
        EXPECT_EQ(render_ok(*c.renderer, c.name, c.source, context), c.expected)
            << c.name << ": " << c.source;
    }
}

// Mirror of render_ok for cases that must fail. On an unexpected success it records the failure
// and returns a made-up RenderError with the ErrRenderWrite code and an "unexpected success"
// message. Callers that check for no code or for a message prefix then fail too, instead of
// reading error() from a successful result.
RenderError render_err(const Renderer& renderer, const std::string& name, const std::string& source,
                       const InputValue& context = Object{}) {
    auto rendered = renderer.render_named(name, source, context);
    EXPECT_FALSE(rendered.has_value()) << name << ": " << source << " rendered " << rendered.value_or("");
    return rendered ? RenderError::create(DiagnosticCode::ErrRenderWrite, "unexpected success")
                    : rendered.error();
}

// The trailing-break rule removes exactly one final line break of any style: "hello\n\n" keeps one
// "\n", and "\r\n" or a bare "\r" counts as a single break. A block tag alone on its line
// disappears together with its indentation and the newline after it. Indentation of ordinary text
// such as "  b" survives.
TEST(RendererWhitespace, TrailingLineBreakAndBlockTagsFollowTheFixedOptions) {
    const Renderer renderer;
    struct Case {
        std::string source;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"hello\n", "hello"},
        {"hello\n\n", "hello\n"},
        {"hello\r\n", "hello"},
        {"hello\r", "hello"},
        {"a\n    {% if true %}\n  b\n    {% endif %}\nc", "a\n  b\nc"},
        {"{% for i in [1, 2] %}\n{{ i }}\n{% endfor %}\n", "1\n2\n"},
        {"\t{% set x = 1 %}\nx={{ x }}", "x=1"},
    };
    for (const Case& c : cases) {
        // The name "inline" has no recognised extension, so no escaping is involved and only
        // whitespace handling shows.
        EXPECT_EQ(render_ok(renderer, "inline", c.source), c.expected) << c.source;
    }
}

// The suffixes ".j2", ".jinja" and ".jinja2" are dropped, repeatedly and regardless of case,
// before the remaining extension is matched. "json" selects engine JSON or the legacy custom
// escape depending on the mode, while "html", "htm", "xhtml" and "xml" select the HTML escape in
// both modes. A final component that is only a dot and an extension, an extension on a directory
// rather than the file, a longer extension such as "jsonx", and the empty name all select no
// escaping.
TEST(RendererEscaping, CallbackSelectsByExtensionAfterTemplateSuffixes) {
    // Custom modes are identified by the escape name they carry, so equality with the callback's
    // result checks that the right named escape was chosen.
    const auto html = jinja::AutoEscape::custom(std::string(kHtmlEscapeName));
    const auto legacy = jinja::AutoEscape::custom(std::string(kJsonLegacyEscapeName));
    struct Case {
        std::string name;
        jinja::AutoEscape auto_mode;
        jinja::AutoEscape legacy_mode;
    };
    const std::vector<Case> cases = {
        {"agent.md.j2", jinja::AutoEscape::none(), jinja::AutoEscape::none()},
        {"notes.toml.j2", jinja::AutoEscape::none(), jinja::AutoEscape::none()},
        {"conf.yaml", jinja::AutoEscape::none(), jinja::AutoEscape::none()},
        {"inline", jinja::AutoEscape::none(), jinja::AutoEscape::none()},
        {"config.json.j2", jinja::AutoEscape::json(), legacy},
        {"data.json.j2.j2", jinja::AutoEscape::json(), legacy},
        {"x.JSON.Jinja", jinja::AutoEscape::json(), legacy},
        {"dir/a.json", jinja::AutoEscape::json(), legacy},
        {"page.HTML.jinja2", html, html},
        {"a.htm", html, html},
        {"a.xhtml.j2", html, html},
        {"feed.xml", html, html},
        {".json", jinja::AutoEscape::none(), jinja::AutoEscape::none()},
        {"dir/.html.j2", jinja::AutoEscape::none(), jinja::AutoEscape::none()},
        {"a.json.d/notes.j2", jinja::AutoEscape::none(), jinja::AutoEscape::none()},
        {"a.jsonx", jinja::AutoEscape::none(), jinja::AutoEscape::none()},
        {"", jinja::AutoEscape::none(), jinja::AutoEscape::none()},
    };
    for (const Case& c : cases) {
        // Every name is checked under both modes; only the JSON rows expect different results.
        EXPECT_EQ(auto_escape_callback(c.name, JsonEscapeMode::Auto), c.auto_mode) << c.name;
        EXPECT_EQ(auto_escape_callback(c.name, JsonEscapeMode::Legacy), c.legacy_mode) << c.name;
    }
}

TEST(RendererEscaping, FormatterWritesEachSelectionInItsFormat) {
    // The default-constructed renderer is the automatic one, which the JSON rows below show
    // writing engine JSON with quoted strings.
    const Renderer automatic;
    const Renderer legacy = Renderer::with_json_escape_mode(JsonEscapeMode::Legacy);
    // The literal for "ctl" is split after "\x01" because a hex escape swallows every following
    // hex digit. Written as one literal, "\x01b" would be read as the single character 0x1b rather
    // than 0x01 followed by 'b'.
    const InputValue context = Object{
        {"s", "say \"hi\" <&> 'x'"},
        {"ctl",
         "a\x01"
         "b\tc\nd"},
        {"n", nullptr},
        {"list", Array{"a"}},
        {"obj", Object{{"b", 1}, {"a", Array{true, 1.5}}}},
        {"num", 2.5},
        {"text", "a\\b\x1f"},
    };
    const std::vector<RenderCase> cases = {
        // Engine JSON: quoted, escaped JSON text; none as null.
        {&automatic, "x.json.j2", "{{ s }}", R"("say \"hi\" <&> 'x'")"},
        {&automatic, "x.json.j2", "{{ n }}|{{ list }}", R"(null|["a"])"},
        // Legacy JSON: string contents without quotes; other values as escaped compact JSON.
        {&legacy, "x.json.j2", "{{ s }}", R"(say \"hi\" <&> 'x')"},
        {&legacy, "x.json.j2", "{{ n }}|{{ list }}|{{ num }}", R"(null|[\"a\"]|2.5)"},
        {&legacy, "x.json.j2", "{{ obj }}", R"({\"a\":[true,1.5],\"b\":1})"},
        {&legacy, "x.json.j2", "{{ text }}|{{ ctl }}", R"(a\\b\u001f|a\u0001b\tc\nd)"},
        // Safe strings are escaped too under legacy JSON.
        {&legacy, "x.json.j2", "{{ '\"]]>' | cdata_escape }}", R"(\"]]]]><![CDATA[>)"},
        // The mode matters only for JSON templates.
        {&legacy, "notes.md.j2", "{{ s }}", "say \"hi\" <&> 'x'"},
        // Markup: entities, forbidden controls replaced, none empty, safe text unchanged.
        {&automatic, "page.html.j2", "{{ s }}", "say &quot;hi&quot; &lt;&amp;&gt; &#x27;x&#x27;"},
        {&automatic, "page.html.j2", "{{ ctl }}", "a&#xfffd;b\tc\nd"},
        {&automatic, "page.html.j2", "[{{ n }}]{{ num }}", "[]2.5"},
        {&automatic, "page.html.j2", "{{ s | xml_char_safe }}",
         "say &quot;hi&quot; &lt;&amp;&gt; &#x27;x&#x27;"},
        {&automatic, "page.html.j2", "{{ '<b>' | safe }}{{ '<i>' | md_table_safe }}", "<b>&lt;i&gt;"},
        {&automatic, "page.xml", "{{ list }}", "[&#x27;a&#x27;]"},
        // No escaping at all.
        {&automatic, "notes.toml.j2", "{{ s }}", "say \"hi\" <&> 'x'"},
        {&automatic, "agent.md.j2", "[{{ n }}]{{ ctl }}",
         "[]a\x01"
         "b\tc\nd"},
    };
    expect_renders(cases, context);
}

// Legacy JSON writes the engine's own compact JSON of a value as string contents: the same keys,
// numbers and nesting limit as JSON auto-escaping.
TEST(RendererEscaping, LegacyJsonWritesTheEnginesJsonAsStringContents) {
    // The two renderers differ only in JSON mode, and the final loop shows that both reject the
    // same over-deep value with the same limit message.
    const Renderer automatic;
    const Renderer legacy = Renderer::with_json_escape_mode(JsonEscapeMode::Legacy);
    // Wraps the integer 1 in the given number of one-element arrays, so nested(2) is [[1]] and
    // nested(150) renders as 150 opening brackets, 1 and 150 closing ones.
    auto nested = [](int depth) {
        InputValue value = 1;
        for (int i = 0; i < depth; ++i) {
            value = Array{value};
        }
        return value;
    };
    // "deep", at 150 levels, stays inside the nesting limit and "too_deep", at 300, exceeds it.
    // The two strings in "texts" exercise non-ASCII UTF-8 and a control byte next to a slash.
    const InputValue context = Object{
        {"texts", Array{"\xC3\xA9\xF0\x9F\x98\x80", "a\x01/"}},
        {"deep", nested(150)},
        {"too_deep", nested(300)},
    };
    struct Case {
        std::string source;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"{{ {none: 2, true: 1, 1.5: 0, 'k': none} }}", R"({\"null\":2,\"true\":1,\"1.5\":0,\"k\":null})"},
        {"{{ [1e20, 0.1, 1.5e-7, -0.0, 10 / 4] }}", "[1e+20,0.1,1.5e-07,-0.0,2.5]"},
        {"{{ texts }}", "[\\\"\xC3\xA9\xF0\x9F\x98\x80\\\",\\\"a\\\\u0001/\\\"]"},
        {"{{ ['<b>' | safe, '\"'] }}|{{ '<b>' | safe }}", R"([\"<b>\",\"\\\"\"]|<b>)"},
        {"{{ deep }}", std::string(150, '[') + "1" + std::string(150, ']')},
        // Values without a JSON form are written as their display text.
        {"{{ [range] }}", "[<function range>]"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(render_ok(legacy, "x.json", c.source, context), c.expected) << c.source;
    }
    // Both renderers are checked because the nesting limit is shared by JSON auto-escaping and
    // legacy writing.
    for (const Renderer* renderer : {&automatic, &legacy}) {
        EXPECT_TRUE(render_err(*renderer, "x.json", "{{ too_deep }}", context)
                        .message.starts_with("limit exceeded: value nested too deeply"));
    }
}

// Checked directly on the helper. NUL, 0x08, 0x0b, 0x0c, 0x0e and 0x1f each become &#xfffd;, while
// tab, newline, carriage return, space and DEL pass. An existing entity is escaped again ("&amp;"
// becomes "&amp;amp;"), so applying the function twice changes the text twice.
TEST(RendererEscaping, XmlCharSafeStringReplacesMarkupAndForbiddenControls) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // The control-character case is built with an explicit length of 6, since a std::string made
    // from a bare char pointer would stop at the leading NUL and be empty.
    const std::vector<Case> cases = {
        {"", ""},
        {"plain ü text", "plain ü text"},
        {"\"&'<>", "&quot;&amp;&#x27;&lt;&gt;"},
        {std::string("\0\x08\x0b\x0c\x0e\x1f", 6), "&#xfffd;&#xfffd;&#xfffd;&#xfffd;&#xfffd;&#xfffd;"},
        {"\t\n\r \x7f", "\t\n\r \x7f"},
        {"&amp;", "&amp;amp;"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(xml_char_safe_string(c.text), c.expected);
    }
}

TEST(RendererFilters, TransformationsAndSafeMarks) {
    const Renderer renderer;
    struct Case {
        std::string name;
        std::string source;  // applied to the variable v
        std::string input;
        std::string expected;
    };
    // Each "]]>" becomes "]]]]><![CDATA[>", which closes the section between the brackets and
    // reopens it before ">". In "]]]>>" only the occurrence starting at the second character
    // matches, so the result is "]", then that replacement, then ">". md_table_safe turns "|" into
    // "\|" and each of CR and LF into a space, which is why "\r\n" yields two spaces.
    // frontmatter_safe escapes the dashes or dots only on lines that are "---" or "..." apart from
    // leading and trailing whitespace, so "----" and " a ..." stay.
    const std::vector<Case> cases = {
        {"inline", "{{ v | cdata_escape }}", "a]]>b]]>", "a]]]]><![CDATA[>b]]]]><![CDATA[>"},
        {"inline", "{{ v | cdata_escape }}", "]]]>>", "]]]]]><![CDATA[>>"},
        {"inline", "{{ v | turtle_escape }}", "a\\b\"c\nd\re\tf", "a\\\\b\\\"c\\nd\\re\\tf"},
        {"inline", "{{ v | md_table_safe }}", "a|b\nc\r\nd", "a\\|b c  d"},
        {"inline", "{{ v | xml_char_safe }}", "<\x01>", "&lt;&#xfffd;&gt;"},
        {"inline", "{{ v | frontmatter_safe }}", "---\n  ---\n----\n...\n a ...\n--- \n",
         "\\-\\-\\-\n  \\-\\-\\-\n----\n\\.\\.\\.\n a ...\n\\-\\-\\- \n"},
        {"inline", "{{ v | frontmatter_safe }}", "\xC2\xA0---\xE3\x80\x80\r",
         "\xC2\xA0\\-\\-\\-\xE3\x80\x80\r"},
        {"inline", "{{ v | frontmatter_safe }}", "", ""},
        {"inline", "{{ v | yaml_safe }}", "x\\\"\n\t\r", "\"x\\\\\\\"\\n\\t\\r\""},
        {"inline", "{{ v | yaml_safe }}", "", "\"\""},
        // Characters a YAML document cannot hold, and NEL, which readers fold, become escapes.
        {"inline", "{{ v | yaml_safe }}", "a\x01\x7f\xC2\x85\xC2\x9f\xC2\xA0\xEF\xBF\xBE\xEF\xBF\xBD",
         "\"a\\x01\\x7F\\x85\\x9F\xC2\xA0\\uFFFE\xEF\xBF\xBD\""},
        {"inline", "{% filter cdata_escape %}{{ v }}{% endfilter %}", "]]>", "]]]]><![CDATA[>"},
        // Safe results are written unchanged in markup; the others are escaped again.
        {"a.html", "{{ v | cdata_escape }}", "<x>]]>", "<x>]]]]><![CDATA[>"},
        {"a.html", "{{ v | xml_char_safe }}", "<x>", "&lt;x&gt;"},
        // frontmatter_safe only escapes block markers: its result is escaped like any text.
        {"a.html", "{{ v | frontmatter_safe }}", "---\n<script>'", "\\-\\-\\-\n&lt;script&gt;&#x27;"},
        {"a.json", "{{ v | frontmatter_safe }}", "...\n\"}", R"("\\.\\.\\.\n\"}")"},
        {"a.html", "{{ v | turtle_escape }}|{{ v | md_table_safe }}", "<|>", "&lt;|&gt;|&lt;\\|&gt;"},
        {"a.json", "{{ v | yaml_safe }}", "a\"b", R"("\"a\\\"b\"")"},
        {"a.json", "{{ v | cdata_escape }}", "a\"b", "a\"b"},
    };
    // Each case passes its input as the single variable v under its own template name, so a filter
    // is checked both with and without escaping. Under "a.json" the safe cdata_escape result is
    // written raw, without JSON quotes. yaml_safe's quoted output is not safe, so it is
    // JSON-quoted again, with its quotes and backslash escaped.
    for (const Case& c : cases) {
        EXPECT_EQ(render_ok(renderer, c.name, c.source, Object{{"v", c.input}}), c.expected) << c.source;
    }
}

// Non-string inputs, whether integer, none or undefined, fail as invalid operations. Extra
// positional or keyword arguments fail as too many arguments. All of them are engine errors with
// no diagnostic code, and each message ends with the template name and line.
TEST(RendererFilters, ArgumentErrorsAreEngineErrors) {
    const Renderer renderer;
    const InputValue context = Object{{"n", nullptr}, {"i", 3}};
    struct Case {
        std::string source;
        std::string expected_prefix;
    };
    const std::vector<Case> cases = {
        {"{{ 1 | yaml_safe }}", "invalid operation"},
        {"{{ i | cdata_escape }}", "invalid operation"},
        {"{{ n | turtle_escape }}", "invalid operation"},
        {"{{ missing | md_table_safe }}", "invalid operation"},
        {"{{ 'a' | xml_char_safe('b') }}", "too many arguments"},
        {"{{ 'a' | frontmatter_safe(x=1) }}", "too many arguments"},
    };
    for (const Case& c : cases) {
        const RenderError error = render_err(renderer, "inline", c.source, context);
        EXPECT_EQ(error.code, std::nullopt);
        EXPECT_TRUE(error.message.starts_with(c.expected_prefix)) << c.source << " -> " << error.message;
        EXPECT_NE(error.message.find("(in inline:1)"), std::string::npos) << error.message;
    }
}

TEST(RendererGet, MapGetFollowsItsRules) {
    const Renderer renderer;
    // m.get('k') on a missing key returns undefined, which renders empty and passes "is
    // undefined". A default is used only for absent keys, so the key "n", holding none, still
    // yields none when a default is given.
    const InputValue context = Object{{"m", Object{{"a", "A"}, {"n", nullptr}}}, {"s", "text"}};
    struct Case {
        std::string source;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"[{{ m.get('k') }}]", "[]"},
        {"{{ m.get('k', 'd') }}", "d"},
        {"{{ m.get('a') }}{{ m.get('a', 'd') }}", "AA"},
        {"{{ m.get('k') is undefined }}", "True"},
        {"{{ m.get('n') is none }}|{{ m.get('n', 'd') is none }}", "True|True"},
        {"{{ m.get('k', none) is none }}", "True"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(render_ok(renderer, "inline", c.source, context), c.expected) << c.source;
    }
    // The loop variable is a std::string converted from each literal. Wrong arity, a keyword
    // argument, get on a string and an unknown method all fail without a diagnostic code; the
    // message for the string case is checked exactly below.
    for (const std::string source : {"{{ m.get() }}", "{{ m.get('a', 'b', 'c') }}", "{{ s.get('a') }}",
                                     "{{ m.fetch('a') }}", "{{ m.get(key='a') }}"}) {
        const RenderError error = render_err(renderer, "inline", source, context);
        EXPECT_EQ(error.code, std::nullopt) << source;
    }
    EXPECT_EQ(render_err(renderer, "inline", "{{ s.get('a') }}", context).message,
              "unknown method: str has no method named get (in inline:1)");
}

TEST(RendererDelimiters, CustomVariableDelimitersAndRefusedPairs) {
    // Only the variable delimiters change: with "[[" and "]]", "{{ x }}" is left as literal text
    // while "{% %}" block tags still work.
    auto brackets = Renderer::with_delimiters("[[", "]]");
    // ASSERT rather than EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(brackets.has_value());
    EXPECT_EQ(render_ok(*brackets, "inline", "[[ x ]] {{ x }}{% if true %}!{% endif %}", Object{{"x", 1}}),
              "1 {{ x }}!");

    // Custom delimiters combine with a JSON mode. Under legacy, the string "\"" inside "{{{ }}}"
    // comes out as \" without surrounding quotes, and "{{ s }}" stays plain text.
    auto triple = Renderer::with_delimiters_and_json_escape_mode("{{{", "}}}", JsonEscapeMode::Legacy);
    ASSERT_TRUE(triple.has_value());
    EXPECT_EQ(triple->json_escape_mode(), JsonEscapeMode::Legacy);
    EXPECT_EQ(render_ok(*triple, "a.json", "{{{ s }}} {{ s }}", Object{{"s", "\""}}), "\\\" {{ s }}");

    // The refused pairs are an empty start delimiter and a pair identical to the block delimiters.
    // The error has no diagnostic code and a non-empty detailed message, while display() gives
    // only the generic text.
    for (const auto& [start, end] :
         std::vector<std::pair<std::string, std::string>>{{"", "]]"}, {"{%", "%}"}}) {
        auto refused = Renderer::with_delimiters(start, end);
        ASSERT_FALSE(refused.has_value()) << start << end;
        EXPECT_EQ(refused.error().code, std::nullopt);
        EXPECT_FALSE(refused.error().message.empty());
        EXPECT_EQ(refused.error().display(), "template rendering failed");
    }
}

TEST(RendererNamed, CompilesWithoutStoringAndReportsTheName) {
    const Renderer renderer;
    // render_named compiles the source without adding it to any store, so the include of "a.md" in
    // a later call finds nothing.
    EXPECT_EQ(render_ok(renderer, "a.md", "A"), "A");
    // The first render left nothing behind that a later template could include.
    const RenderError missing = render_err(renderer, "b.md", "{% include 'a.md' %}");
    EXPECT_TRUE(missing.message.starts_with("template not found")) << missing.message;

    // The syntax error sits on the second line, so the message names "my.md:2". The underlying
    // error kept in source displays the same text as the message.
    const RenderError syntax = render_err(renderer, "my.md", "line\n{% if %}");
    EXPECT_EQ(syntax.code, std::nullopt);
    EXPECT_TRUE(syntax.message.starts_with("syntax error")) << syntax.message;
    EXPECT_NE(syntax.message.find("my.md:2"), std::string::npos) << syntax.message;
    // ASSERT because source is dereferenced on the next line.
    ASSERT_NE(syntax.source, nullptr);
    EXPECT_EQ(syntax.source->display(), syntax.message);

    // A missing variable on its own renders empty, as the next test shows, but reading an
    // attribute of it is an error.
    const RenderError undefined = render_err(renderer, "inline", "{{ missing.attr }}");
    EXPECT_EQ(undefined.message, "undefined value (in inline:1)");
}

TEST(RendererContext, ContextShapesAndValueConversion) {
    const Renderer renderer;
    // A default InputValue is accepted as a context, and "x" is undefined and renders empty. The
    // arrays, strings and integers below are refused.
    EXPECT_EQ(render_ok(renderer, "inline", "[{{ x }}]", InputValue()), "[]");

    // The dotted name "b.c" is accepted as a VariableName, though the template reads only "a".
    // Dereferencing create assumes both names are valid.
    VariableMap variables;
    variables.emplace(*VariableName::create("b.c"), InputValue(Array{1, "two", 3.0, false, nullptr}));
    variables.emplace(*VariableName::create("a"), InputValue(Object{{"z", 1}, {"y", 2}}));
    // Objects keep key order; a variable map gives one variable per name.
    auto listed = renderer.render_named("inline", "{{ a }}|{{ a | list }}", variables);
    ASSERT_TRUE(listed.has_value()) << listed.error().message;
    // The object under "a" displays as a mapping with key y before z, and the list filter yields
    // its keys.
    EXPECT_EQ(*listed, "{'y': 2, 'z': 1}|['y', 'z']");

    for (const InputValue& bad : {InputValue(Array{1}), InputValue("text"), InputValue(3)}) {
        const RenderError error = render_err(renderer, "inline", "x", bad);
        EXPECT_TRUE(error.message.starts_with("invalid operation: template context must be an object"))
            << error.message;
    }
    // A std::uint64_t value converts like a signed one and renders as its decimal digits.
    EXPECT_EQ(render_ok(renderer, "inline", "{{ n }}", Object{{"n", std::uint64_t{42}}}), "42");
}

// Integers above the signed range are numbers like any other, in every escaping.
TEST(RendererContext, UnsignedIntegersRenderLikeAnyInteger) {
    // max is 2^64 - 1 = 18446744073709551615, and low is 2^63 = 9223372036854775808, one above the
    // signed maximum. low - 1 and max - low both give 9223372036854775807, and -low gives -2^63,
    // the signed minimum, which fits. The dictionary keyed by low is still found with low - 1 + 1,
    // so a value that went through signed arithmetic matches the original.
    const Renderer automatic;
    const Renderer legacy = Renderer::with_json_escape_mode(JsonEscapeMode::Legacy);
    const InputValue context = Object{
        {"max", std::uint64_t{18446744073709551615u}},
        {"low", std::uint64_t{1} << 63},
        {"i", -1},
    };
    const std::vector<RenderCase> cases = {
        {&automatic, "inline", "{{ max }} {{ [low] }} {{ low - 1 }} {{ max - low }}",
         "18446744073709551615 [9223372036854775808] 9223372036854775807 9223372036854775807"},
        {&automatic, "inline",
         "{{ max > low > i }} {{ max is number }} {{ max is integer }} {{ max is odd }}",
         "True True True True"},
        {&automatic, "inline",
         "{{ low == 9223372036854775807 + 1 }} {{ {low: 'k'}[low - 1 + 1] }} {{ -low }}",
         "True k -9223372036854775808"},
        {&automatic, "inline", "{{ max | tojson }} {{ '%d' | format(max) }} {{ max // 10 }}",
         "18446744073709551615 18446744073709551615 1844674407370955161"},
        {&automatic, "x.json", "{{ max }}", "18446744073709551615"},
        {&legacy, "x.json", "{{ [max] }}", "[18446744073709551615]"},
        {&automatic, "page.html", "{{ max }}", "18446744073709551615"},
    };
    expect_renders(cases, context);
    // Each of these leaves the representable range: max + 1 and low * 2 are both 2^64, -max is
    // below -2^63, and -1 - max is -2^64. Each reports integer overflow rather than wrapping.
    for (const std::string source : {"{{ max + 1 }}", "{{ -max }}", "{{ low * 2 }}", "{{ i - max }}"}) {
        EXPECT_EQ(render_err(automatic, "inline", source, context).message,
                  "invalid operation: integer overflow (in inline:1)")
            << source;
    }
}

// A context laid over defaults converts like the merged map would: every name of either, the upper
// value winning, in name order.
TEST(RendererContext, LayeredContextEqualsTheMergedMap) {
    // Builds a VariableMap with insert_or_assign, so a repeated name keeps its last value. The
    // dereference assumes every name is valid.
    auto map = [](std::initializer_list<std::pair<const char*, InputValue>> entries) {
        VariableMap out;
        for (const auto& [name, value] : entries) {
            out.insert_or_assign(*VariableName::create(name), value);
        }
        return out;
    };
    // The rows cover both layers empty, either one empty, overlapping names ("c" set by both), a
    // nested object replacing an integer, and unsigned values at and above 2^63.
    const std::vector<std::pair<VariableMap, VariableMap>> cases = {
        {{}, {}},
        {map({{"a", 1}, {"c", 3}}), {}},
        {{}, map({{"b", "x"}})},
        {map({{"a", 1}, {"c", 3}, {"e", 5}}), map({{"b", 2}, {"c", "over"}, {"f", 6}})},
        {map({{"b", 1}}), map({{"a", 0}, {"b", Object{{"k", true}}}})},
        {map({{"n", std::uint64_t{18446744073709551615u}}}), map({{"m", std::uint64_t{1} << 63}})},
    };
    for (const auto& [beneath, over] : cases) {
        // The expected object is built by writing the lower layer first and the upper one second,
        // so insert_or_assign lets the upper value replace the lower one for a shared name.
        Object merged;
        for (const VariableMap* layer : {&beneath, &over}) {
            for (const auto& [name, value] : *layer) {
                merged.insert_or_assign(name.as_str(), value);
            }
        }
        const auto layered = layered_engine_context(beneath, over);
        const auto expected = to_engine_value(InputValue(merged));
        // ASSERT because both results are dereferenced next; the two engine values are then
        // compared through their JSON text.
        ASSERT_TRUE(layered.has_value() && expected.has_value());
        EXPECT_EQ(jinja::to_json(*layered).value(), jinja::to_json(*expected).value());
    }
}

TEST(RendererLoaded, SupportingTemplatesByNameWithTheirOwnEscaping) {
    // "part.html" is escaped as HTML even though a Markdown template includes it. "macros.j2" and
    // the main template are not escaped. Of the two entries named "macros.j2" the later one is
    // used, which is why the macro yields "hi <Ann>". The context key "key with space" is accepted
    // although no template reads it.
    LoadedTemplateRequest request{
        "main.md.j2",
        "{% include 'part.html' %}|{% from 'macros.j2' import hi %}{{ hi(who) }}|{{ who }}",
        {{"who", "<Ann>"}, {"key with space", 1}},
        {
            {"part.html", "{{ who }}"},
            {"macros.j2", "{% macro hi(n) %}old{% endmacro %}"},
            {"macros.j2", "{% macro hi(n) %}hi {{ n }}{% endmacro %}"},
        },
    };
    auto rendered = render_loaded_template(request);
    ASSERT_TRUE(rendered.has_value()) << rendered.error().message;
    EXPECT_EQ(*rendered, "&lt;Ann&gt;|hi <Ann>|<Ann>");

    // The main template replaces a supporting template of the same name.
    request.supporting_templates.push_back({"main.md.j2", "supporting"});
    EXPECT_EQ(render_loaded_template(request).value_or("<error>"), "&lt;Ann&gt;|hi <Ann>|<Ann>");

    // Templates extend one another; the mode reaches JSON supporting templates.
    const LoadedTemplateRequest extending{
        "child.j2",
        "{% extends 'base.j2' %}{% block b %}[{{ super() }}]{% include 'v.json' %}{% endblock %}",
        {{"v", "\""}},
        {{"base.j2", "<{% block b %}base{% endblock %}>"}, {"v.json", "{{ v }}"}},
    };
    // In the automatic mode the included "v.json" writes the string as quoted engine JSON, "\"",
    // inside the block's brackets, where super() has supplied "base". Legacy mode writes only the
    // escaped contents, \".
    EXPECT_EQ(render_loaded_template(extending).value_or("<error>"), R"(<[base]"\"">)");
    EXPECT_EQ(
        render_loaded_template_with_json_escape_mode(extending, JsonEscapeMode::Legacy).value_or("<error>"),
        R"(<[base]\">)");
}

// Each supporting template follows the same whitespace rules: tags on their own lines vanish
// together with their indentation and newline, and "tail.md" loses its single trailing newline.
// The loop and the macro keep the newline that follows each item.
TEST(RendererLoaded, WhitespaceOptionsApplyInSupportingTemplates) {
    const LoadedTemplateRequest request{
        "main.md",
        "{% include 'list.md' %}|{% import 'm.j2' as m %}{{ m.item('x') }}|{% include 'tail.md' %}",
        {{"items", Array{"a", "b"}}},
        {
            {"list.md", "{% for i in items %}\n    {% if i %}\n- {{ i }}\n    {% endif %}\n{% endfor %}\n"},
            {"m.j2", "{% macro item(v) %}\n  {% if v %}\n[{{ v }}]\n  {% endif %}\n{% endmacro %}\n"},
            {"tail.md", "end\n"},
        },
    };
    EXPECT_EQ(render_loaded_template(request).value_or("<error>"), "- a\n- b\n|[x]\n|end");
}

TEST(RendererLoaded, AnyBrokenTemplateFailsTheCall) {
    // A supporting template that fails to compile fails the call even though nothing includes it,
    // and the message names it. An include of a name absent from the request fails with "template
    // not found".
    const LoadedTemplateRequest unused_broken{"main.j2", "fine", {}, {{"broken.j2", "{% if %}"}}};
    auto rendered = render_loaded_template(unused_broken);
    ASSERT_FALSE(rendered.has_value());
    EXPECT_EQ(rendered.error().code, std::nullopt);
    EXPECT_NE(rendered.error().message.find("broken.j2"), std::string::npos) << rendered.error().message;

    const LoadedTemplateRequest missing{"main.j2", "{% include 'nope.j2' %}", {}, {}};
    rendered = render_loaded_template(missing);
    ASSERT_FALSE(rendered.has_value());
    EXPECT_TRUE(rendered.error().message.starts_with("template not found")) << rendered.error().message;
}

}  // namespace
}  // namespace zelk::composer
