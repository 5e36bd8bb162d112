// The YAML reader: scalar typing, tags, aliases, limits, and conversion into input values.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "composer/yaml/metadata.hpp"
#include "composer/yaml/reader.hpp"
#include "composer/yaml/scalar.hpp"
#include "composer/yaml/simple_block.hpp"

namespace zelk::composer::yaml {
namespace {

// A failed parse is recorded as a non-fatal failure with its display text, and a default
// MetadataValue is returned so the calling test can carry on. The ternary calls error() only on
// failure.
MetadataValue parse_ok(std::string_view text) {
    auto value = parse_metadata_value(text);
    EXPECT_TRUE(value.has_value()) << text << ": " << (value ? "" : value.error().display());
    return value ? *value : MetadataValue{};
}

// Null is only "", "~" and null in lower, capitalised or upper case, and booleans are only true or
// false. Integers take a sign and the prefixes 0x, 0o or 0b (lower case). A decimal with a leading
// zero stays a string, yet "01.5" is a float. Values past int64 become uint64. A float that
// overflows stays text, one that underflows becomes 0.0, and infinity needs its leading dot.
TEST(YamlScalarTyping, PlainScalarsFollowTheRulesInOrder) {
    using S = ScalarValue;
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::string_view text;
        S expected;
    };
    const Case cases[] = {
        {"", S{}},
        {"~", S{}},
        {"null", S{}},
        {"Null", S{}},
        {"NULL", S{}},
        {"nULL", S{std::string("nULL")}},
        {"true", S{true}},
        {"True", S{true}},
        {"FALSE", S{false}},
        {"yes", S{std::string("yes")}},
        {"on", S{std::string("on")}},
        {"0", S{std::int64_t{0}}},
        {"-0", S{std::int64_t{0}}},
        {"+42", S{std::int64_t{42}}},
        {"0x1F", S{std::int64_t{31}}},
        {"0x1f", S{std::int64_t{31}}},
        {"-0x1F", S{std::int64_t{-31}}},
        {"0X1F", S{std::string("0X1F")}},
        {"0o17", S{std::int64_t{15}}},
        {"0b101", S{std::int64_t{5}}},
        {"0b102", S{std::string("0b102")}},
        {"0x", S{std::string("0x")}},
        {"0123", S{std::string("0123")}},
        {"-07", S{std::string("-07")}},
        {"+-1", S{std::string("+-1")}},
        {"9223372036854775807", S{std::int64_t{9223372036854775807}}},
        {"9223372036854775808", S{std::uint64_t{9223372036854775808ULL}}},
        {"18446744073709551615", S{std::uint64_t{18446744073709551615ULL}}},
        {"-9223372036854775808", S{std::numeric_limits<std::int64_t>::min()}},
        {"1e3", S{1000.0}},
        {"1.5", S{1.5}},
        {"-.5", S{-0.5}},
        {"5.", S{5.0}},
        {"01.5", S{1.5}},
        {"1E-2", S{0.01}},
        {"1e-999", S{0.0}},
        {".inf", S{inf}},
        {"-.Inf", S{-inf}},
        {"+.INF", S{inf}},
        {"1e999", S{std::string("1e999")}},
        {"inf", S{std::string("inf")}},
        {"nan", S{std::string("nan")}},
        {"+.nan", S{std::string("+.nan")}},
        {"1_000", S{std::string("1_000")}},
        {"1.5e", S{std::string("1.5e")}},
        {".", S{std::string(".")}},
        {"12abc", S{std::string("12abc")}},
    };
    for (const Case& c : cases) {
        // Text that types as nothing else is still a success: it falls back to a string.
        auto typed = type_plain_scalar(c.text);
        ASSERT_TRUE(typed.has_value()) << c.text;
        EXPECT_EQ(*typed, c.expected) << "text: `" << c.text << "`";
    }
    // NaN is checked apart from the table because NaN never compares equal to itself under
    // EXPECT_EQ.
    auto nan = type_plain_scalar(".NaN");
    ASSERT_TRUE(nan && std::holds_alternative<double>(*nan));
    EXPECT_TRUE(std::isnan(std::get<double>(*nan)));
}

TEST(YamlScalarTyping, IntegersBeyondSixtyFourBitsAreRefused) {
    // Integer overflow is an error, not a string fallback. The cases are one past the uint64
    // maximum, one below the int64 minimum, and a 65-bit hex value.
    for (std::string_view text : {"18446744073709551616", "-9223372036854775809", "0x1FFFFFFFFFFFFFFFF"}) {
        auto typed = type_plain_scalar(text);
        ASSERT_FALSE(typed.has_value()) << text;
        EXPECT_NE(typed.error().find("does not fit in 64 bits"), std::string::npos);
    }
}

TEST(YamlScalarTyping, TagsForceOrWrapTypes) {
    // Quoted and block scalars stay strings. !!str forces a string, !!int types the quoted "8",
    // !!float widens 1 to 1.0, and the bare "!" gives a string. An unknown tag wraps the plainly
    // typed value in Tagged, and !!seq leaves a plain sequence.
    auto value = parse_ok(
        "a: '12'\n"
        "b: \"true\"\n"
        "c: |\n  5\n"
        "d: !!str 7\n"
        "e: !!int \"8\"\n"
        "f: !!float 1\n"
        "g: ! 9\n"
        "h: !custom 5\n"
        "i: !!seq [1]\n");
    const auto& mapping = std::get<MetadataValue::Mapping>(value.data);
    ASSERT_EQ(mapping.size(), 9u);
    EXPECT_EQ(mapping[0].value, MetadataValue{std::string("12")});
    EXPECT_EQ(mapping[1].value, MetadataValue{std::string("true")});
    // The literal block keeps its final line feed, so the value is "5\n".
    EXPECT_EQ(mapping[2].value, MetadataValue{std::string("5\n")});
    EXPECT_EQ(mapping[3].value, MetadataValue{std::string("7")});
    EXPECT_EQ(mapping[4].value, MetadataValue{std::int64_t{8}});
    EXPECT_EQ(mapping[5].value, MetadataValue{1.0});
    EXPECT_EQ(mapping[6].value, MetadataValue{std::string("9")});
    const auto* tagged = mapping[7].value.get_if<MetadataValue::Tagged>();
    ASSERT_NE(tagged, nullptr);
    EXPECT_EQ(tagged->tag, "!custom");
    EXPECT_EQ(*tagged->value, MetadataValue{std::int64_t{5}});
    EXPECT_EQ(mapping[8].value, MetadataValue{MetadataValue::Sequence{MetadataValue{std::int64_t{1}}}});

    // A tag whose value cannot be read as that type is an "invalid value" error. For example "yes"
    // is no boolean under !!bool, and 0 is no null.
    for (std::string_view bad : {"!!bool yes", "!!int 1.5", "!!null 0", "!!float abc"}) {
        auto failed = parse_metadata_value(bad);
        ASSERT_FALSE(failed.has_value()) << bad;
        EXPECT_NE(failed.error().message.find("invalid value"), std::string::npos)
            << failed.error().display();
    }
}

TEST(YamlReader, AliasesAreExpandedAndRepeatedKeysKept) {
    auto value = parse_ok("base: &b {x: 1}\ncopy: *b\nk: 1\nk: 2\n");
    const auto& mapping = std::get<MetadataValue::Mapping>(value.data);
    ASSERT_EQ(mapping.size(), 4u);
    // The alias expands to a copy of the anchored mapping, so both entries compare equal.
    EXPECT_EQ(mapping[0].value, mapping[1].value);
    auto converted = input_value_from_yaml(value);
    ASSERT_TRUE(converted.has_value());
    // The mapping keeps both "k" entries (four in all), and the conversion to an object keeps the
    // later one, so k is 2.
    EXPECT_EQ(converted->get_if<InputValue::Object>()->at("k"), InputValue(2));
}

TEST(YamlReader, ErrorsCarryTheirPosition) {
    struct Case {
        std::string_view text;
        std::string_view fragment;
    };
    // Each failure's display names a position or a reason. The cases are an unclosed flow
    // sequence, an undefined anchor, an anchor used inside its own node, a second document, a
    // refused byte in a quoted scalar, and a mapping nested on one line.
    const Case cases[] = {
        {"a: [1, 2\n", "line"},
        {"a: *missing\n", "unknown anchor `missing`"},
        {"a: &x [*x]\n", "unknown anchor `x`"},
        {"a: 1\n---\nb: 2\n", "more than one"},
        {"a: \"\\xff\xff\"\n", "byte"},
        {"a: b: c\n", "line 1"},
    };
    for (const Case& c : cases) {
        auto value = parse_metadata_value(c.text);
        ASSERT_FALSE(value.has_value()) << c.text;
        EXPECT_NE(value.error().display().find(c.fragment), std::string::npos) << value.error().display();
    }
}

TEST(YamlReader, EmptyStreamsAreNullAndStreamsCanBeWalked) {
    // An empty stream, or one holding only a comment, parses to null.
    EXPECT_TRUE(parse_ok("").is_null());
    EXPECT_TRUE(parse_ok("# only a comment\n").is_null());
    DocumentReader reader("a\n---\nb\n");
    auto first = reader.next_document();
    auto second = reader.next_document();
    auto end = reader.next_document();
    // next_document succeeds with an empty optional at the end of the stream, so all three results
    // must be successes.
    ASSERT_TRUE(first && *first && second && *second && end);
    EXPECT_EQ((*first)->text, "a");
    EXPECT_EQ((*second)->text, "b");
    EXPECT_EQ((*second)->mark, (Mark{3, 1}));
    EXPECT_FALSE(end->has_value());
}

TEST(YamlReader, HostileNestingEndsInAnError) {
    // Three shapes: 100,000 nested flow sequences, 2,000 block mappings each indented one space
    // more, and 100,000 nested "- " entries. All three must end in the same depth error.
    const std::size_t depth = 100000;
    const std::string flow = std::string(depth, '[') + std::string(depth, ']');
    std::string block;
    for (std::size_t i = 0; i < 2000; ++i) {
        block += std::string(i, ' ') + "k:\n";
    }
    std::string dashes;
    for (std::size_t i = 0; i < depth; ++i) {
        dashes += "- ";
    }
    for (const std::string& text : {flow, block, dashes + "x"}) {
        auto value = parse_metadata_value(text);
        ASSERT_FALSE(value.has_value());
        EXPECT_EQ(value.error().message, "YAML nesting depth exceeds the maximum of 1000");
    }
    // At the limit itself the document is read.
    const std::string deepest = std::string(kMaxValueDepth, '[') + std::string(kMaxValueDepth, ']');
    EXPECT_TRUE(parse_metadata_value(deepest).has_value());
}

TEST(YamlReader, AliasesCannotNestBeyondTheLimit) {
    // Depth counts after alias expansion. The anchored 600 levels fit on their own, but placed
    // inside 500 more brackets the alias reaches 1,100.
    const std::string inner = std::string(600, '[') + std::string(600, ']');
    auto value = parse_metadata_value("a: &x " + inner + "\nb: " + std::string(500, '[') + "*x" +
                                      std::string(500, ']') + "\n");
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().message, "YAML nesting depth exceeds the maximum of 1000");
}

TEST(YamlReader, AliasBombsEndInAnError) {
    // Ten levels, each holding ten aliases of the one before. "a" has 10 scalars and "j" would
    // expand to 10^10 of them, so the node count limit fires.
    std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
    for (char name = 'b'; name <= 'j'; ++name) {
        const char previous = static_cast<char>(name - 1);
        bomb += fmt::format("{0}: &{0} [*{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}]\n", name,
                            previous);
    }
    auto value = parse_metadata_value(bomb);
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().message, "YAML anchors and aliases expand to too many nodes");
}

// Where two trees first differ (kind, tag, text, style or mark), or empty when they are equal.
std::string tree_difference(const Node& a, const Node& b) {
    // A mismatch in a node's own fields or child counts is reported at that node. Otherwise the
    // search goes depth first through items, then entries, and returns the first difference found.
    if (a.kind != b.kind || a.tag != b.tag || a.text != b.text || a.style != b.style || a.mark != b.mark ||
        a.items.size() != b.items.size() || a.entries.size() != b.entries.size()) {
        return fmt::format("node `{}` at {}:{} against `{}` at {}:{}", a.text, a.mark.line, a.mark.column,
                           b.text, b.mark.line, b.mark.column);
    }
    for (std::size_t i = 0; i < a.items.size(); ++i) {
        if (auto difference = tree_difference(a.items[i], b.items[i]); !difference.empty()) {
            return difference;
        }
    }
    for (std::size_t i = 0; i < a.entries.size(); ++i) {
        // Both differences are computed before the check, and the key's is taken first, so a
        // differing key is reported ahead of its value.
        for (auto difference : {tree_difference(a.entries[i].key, b.entries[i].key),
                                tree_difference(a.entries[i].value, b.entries[i].value)}) {
            if (!difference.empty()) {
                return difference;
            }
        }
    }
    return {};
}

// The simple block reader must give libyaml's tree or nothing: checks one document.
void expect_simple_reading_matches_libyaml(const std::string& text, std::size_t max_depth = kMaxValueDepth) {
    // The simple reader may decline any text, and then nothing is compared. When it accepts,
    // DocumentReader with the same depth limit must read one document with an identical tree.
    const auto simple = read_simple_block_document(text, max_depth);
    if (!simple) {
        return;
    }
    DocumentReader reader(text, ReadLimits{max_depth});
    const auto expected = reader.next_document();
    ASSERT_TRUE(expected.has_value()) << text << "\nlibyaml refuses it: " << expected.error().display();
    ASSERT_TRUE(expected->has_value()) << text;
    EXPECT_EQ(tree_difference(*simple, **expected), "") << text;
    const auto second = reader.next_document();
    // After that single document, the next read must be the end of the stream: a success with no
    // document.
    EXPECT_TRUE(second.has_value() && !second->has_value()) << text;
}

TEST(YamlSimpleBlocks, FrontmatterShapesAreReadAsLibyamlReadsThem) {
    const std::vector<std::string> typical = {
        "required_variables: [project, language, team]\nvariables:\n  reviewer_name:\n    required: false\n"
        "defaults:\n  tone: direct but kind\n  focus_areas: []\nmetadata:\n  description: Reviews pull "
        "requests\n",
        "pass: 2\n# a comment\nrequired_variables: [audience, 'version', \"changes\"]\n\ndefaults:\n  "
        "audience: dev\n",
        "required_variables:\n  - a\n  - 'b c'\ndefaults:\n  url: http://x.y/z  # where\n  empty:\n  quoted: "
        "''\n",
        "a: \"plain \\\"quoted\\\" text\"\nb: 'it''s'\nc: \"x\\ny\"\n",
        "a: 1\nb:",
        "a:\n  b:\nc: 1",
        "a: # note\n# x\nb: [x, y ,z]\n",
        "a: []\nb: [ ]\n",
        "- a\n- b\n",
        "  a: 1\n  b: 2\n",
    };
    for (const auto& text : typical) {
        // Every typical frontmatter shape must be accepted, not just left undisputed.
        EXPECT_TRUE(read_simple_block_document(text, kMaxValueDepth).has_value()) << text;
        expect_simple_reading_matches_libyaml(text);
    }
    // Shapes left to libyaml: what they mean takes more than the simple reader knows.
    const std::vector<std::string> others = {
        "a: b: c\n",         "a: |\n  text\n",    "a: &x 1\nb: *x\n",   "a: !!str 1\n",
        "a: \"x\\u00e9\"\n", "a: \"x\\\n  y\"\n", "a: x\n  more\n",     "a:\n- x\n",
        "a:\tx\n",           "a: x\r\n",          "a: \xc3\xa9\n",      "a: {b: 1}\n",
        "a: [b, [c]]\n",     "a: [b,]\n",         "? a\n: b\n",         "%YAML 1.1\n---\na: 1\n",
        "a: 1\n...\n",       "a : 1\n",           "# only a comment\n", "plain\n",
    };
    for (const auto& text : others) {
        // Block scalars, anchors, tags, escapes beyond the simple ones, nested flow, tabs, CR,
        // non-ASCII, directives and markers must all be declined.
        EXPECT_FALSE(read_simple_block_document(text, kMaxValueDepth).has_value()) << text;
    }
    // Nesting deeper than the limit is libyaml's to refuse.
    EXPECT_FALSE(read_simple_block_document("a:\n  b: [c]\n", 2).has_value());
    expect_simple_reading_matches_libyaml("a:\n  b: [c]\n", 3);
}

// Documents built from frontmatter-like pieces, with small mistakes thrown in: whenever the simple
// reader accepts one, libyaml reads the same tree.
TEST(YamlSimpleBlocks, GeneratedDocumentsAreReadAsLibyamlReadsThem) {
    // Keys and values mix well-formed pieces with ones needing quotes, escapes, flow syntax,
    // anchors, tags or comment handling, so both acceptance and refusal get tried.
    const std::vector<std::string> keys = {"a",  "key", "x_y", "k.z",  "k-1", "1",
                                           "_k", "-k",  "k k", "true", "a:b"};
    const std::vector<std::string> values = {"x",
                                             "hello world",
                                             "a  b",
                                             "0.4.0",
                                             "-1",
                                             "~",
                                             "a:b",
                                             "a: b",
                                             "a:",
                                             "x #c",
                                             "x#c",
                                             "'q q'",
                                             "''",
                                             "'it''s'",
                                             "\"d\"",
                                             "\"a\\nb\"",
                                             "[a, b]",
                                             "[]",
                                             "[a,b,]",
                                             "[a, [b]]",
                                             "['a,b', c]",
                                             "[a #x]",
                                             "[a] x",
                                             "[a b , c ]",
                                             "{a: 1}",
                                             "&x y",
                                             "*x",
                                             "!t v",
                                             "|",
                                             "? x",
                                             "a ]",
                                             "it's",
                                             "a\"b",
                                             "%x",
                                             ".5",
                                             "...",
                                             "x,y",
                                             ", x",
                                             "x  ",
                                             "v  # c",
                                             "'x'#c",
                                             "'x' #c",
                                             "[a] #c",
                                             "a!b",
                                             "a{b",
                                             "[a: b]",
                                             "[a:b]",
                                             "[a, b{]",
                                             "['a' b]",
                                             "\"a\\\"b\"",
                                             "\"a\\\\b\"",
                                             "\"\\t\\/\\e\\0\"",
                                             "\"\\x41\"",
                                             "\"\\u00e9\"",
                                             "\"a\\\"",
                                             "'a''b'''",
                                             "['it''s', \"q\\\"\"]",
                                             "\"\\ x\""};
    // The fixed seed makes the 20,000 documents the same on every run.
    std::mt19937 random(2024);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    // Declared as std::function because the lambda calls itself for nested blocks.
    std::function<std::string(std::size_t, int)> block = [&](std::size_t indent, int depth) {
        std::string out;
        // One block in four is a sequence, and every line of that block then uses "- ".
        const bool sequence = pick(4) == 0;
        for (std::size_t i = 0, n = 1 + pick(4); i < n; ++i) {
            // Now and then an indentation off by one, a comment or a blank line.
            const std::size_t at = pick(20) == 0 ? indent + 1 : indent;
            if (pick(10) == 0) {
                out += std::string(pick(4), ' ') + "# comment\n";
            }
            if (pick(15) == 0) {
                out += "\n";
            }
            out += std::string(at, ' ');
            if (sequence) {
                out += "- " + values[pick(values.size())] + "\n";
                continue;
            }
            out += keys[pick(keys.size())] + ":";
            // Shapes 0 to 5 give an inline value after one or two spaces. Shapes 6 and 7 give a
            // nested block indented 1 to 4 spaces deeper, while depth is below 4. Every other case
            // leaves the value empty.
            const std::size_t shape = pick(10);
            if (shape < 6) {
                out += std::string(1 + pick(2), ' ') + values[pick(values.size())] + "\n";
            } else if (shape < 8 && depth < 4) {
                out += "\n" + block(indent + 1 + pick(4), depth + 1);
            } else {
                out += "\n";
            }
        }
        return out;
    };
    for (int i = 0; i < 20000; ++i) {
        // One document in six starts at an indentation of 0 to 2 instead of 0.
        std::string text = block(pick(6) == 0 ? pick(3) : 0, 1);
        if (pick(10) == 0) {
            // Each block has at least one line ending in a line feed, so text is never empty here.
            // Dropping that final line feed tests an unterminated last line.
            text.pop_back();
        }
        // One document in twenty is checked under a depth limit of 2.
        expect_simple_reading_matches_libyaml(text, pick(20) == 0 ? 2 : kMaxValueDepth);
        // Stops at the first failure, so one mismatch does not repeat across thousands of
        // documents.
        if (HasFatalFailure() || HasNonfatalFailure()) {
            return;
        }
    }
}

TEST(YamlInputValues, TextConversionReportsTheFailureClass) {
    auto number = input_value_from_yaml_text("1");
    ASSERT_TRUE(number.has_value());
    EXPECT_EQ(*number, InputValue(1));
    EXPECT_EQ(*input_value_from_yaml_text("1.5"), InputValue(1.5));
    // A custom tag is dropped on conversion, so "!tag 5" becomes the plain integer 5.
    EXPECT_EQ(*input_value_from_yaml_text("!tag 5"), InputValue(5));

    struct Case {
        std::string_view text;
        DiagnosticCode code;
        std::string_view message;
        bool validation;
    };
    // Non-finite numbers and non-string keys, even nested, are ValidationErrors coded
    // ErrValObjectShape. A syntax error is a ConfigError coded ErrConfigParse, and its message is
    // not checked.
    const Case cases[] = {
        {".inf", DiagnosticCode::ErrValObjectShape, "expected a JSON-compatible number", true},
        {"[1, .nan]", DiagnosticCode::ErrValObjectShape, "expected a JSON-compatible number", true},
        {"{1: a}", DiagnosticCode::ErrValObjectShape, "expected object/map keys to be strings", true},
        {"{a: {[1]: b}}", DiagnosticCode::ErrValObjectShape, "expected object/map keys to be strings", true},
        {"a: [", DiagnosticCode::ErrConfigParse, "", false},
    };
    for (const Case& c : cases) {
        auto failed = input_value_from_yaml_text(c.text);
        ASSERT_FALSE(failed.has_value()) << c.text;
        EXPECT_EQ(failed.error().code(), c.code) << c.text;
        // Exactly one of the two error kinds is present for each case.
        EXPECT_EQ(failed.error().get_if<ValidationError>() != nullptr, c.validation) << c.text;
        EXPECT_EQ(failed.error().get_if<ConfigError>() != nullptr, !c.validation) << c.text;
        if (!c.message.empty()) {
            EXPECT_EQ(failed.error().message(), c.message);
        }
    }
}

TEST(YamlInputValues, MappingsBecomeObjectsInKeyOrder) {
    // "b" comes before "a" in the source text.
    auto value = input_value_from_yaml_text("b: 1\na: [x, {z: null, y: true}]\n");
    ASSERT_TRUE(value.has_value());
    const InputValue expected(InputValue::Object{
        {"a", InputValue(InputValue::Array{InputValue("x"),
                                           InputValue(InputValue::Object{{"y", true}, {"z", nullptr}})})},
        {"b", InputValue(1)},
    });
    EXPECT_EQ(*value, expected);
    // The first object key is "a", so objects are ordered by key, not by source order; the nested
    // y and z are sorted the same way. null becomes nullptr and true a boolean.
    EXPECT_EQ(value->get_if<InputValue::Object>()->begin()->first, "a");
}

}  // namespace
}  // namespace zelk::composer::yaml
