// Evaluation: statements, expressions, scoping, the loop object, template composition,
// display rules, errors and limits, and the embedding hooks.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "jinja/jinja.hpp"
#include "jinja/json.hpp"

namespace zelk::jinja {
namespace {

// The JSON is parsed into an ordered_json, so object keys keep their written order; cases such as
// d.items() printing "x=1;y=2;" depend on this.
Value ctx(std::string_view json) {
    return value_from_json(nlohmann::ordered_json::parse(json));
}

// Rendered text, or "ERR " + the error display.
std::string render(const Environment& env, std::string_view src, std::string_view json = "{}",
                   std::string name = "inline") {
    // The name appears in error displays as "(in name:line)" and is what the auto-escape callback
    // tests, so passing "page.html" switches escaping on.
    auto r = env.render_named_str(std::move(name), src, ctx(json));
    return r ? *r : "ERR " + r.error().display();
}

// Each call builds a fresh default Environment, so no templates, hooks or options carry over
// between cases.
std::string render(std::string_view src, std::string_view json = "{}") {
    return render(Environment(), src, json);
}

struct Case {
    std::string src;
    std::string expected;
};

// Every case renders against the same context and reports its own source when it fails.
void check(const std::vector<Case>& cases, std::string_view json = "{}") {
    for (const auto& c : cases) {
        EXPECT_EQ(render(c.src, json), c.expected) << c.src;
    }
}

// A template that fails to compile marks the test failed, but the rest are still added.
Environment with_templates(std::initializer_list<std::pair<std::string, std::string>> templates) {
    Environment env;
    for (const auto& [name, src] : templates) {
        EXPECT_TRUE(env.add_template(name, src)) << name;
    }
    return env;
}

// Values inside containers print in Python repr style. A string containing a single quote is
// wrapped in double quotes, control characters are escaped, safe strings show as Markup(...), and
// an undefined name prints nothing.
TEST(JinjaEval, DisplayRulesFollowPython) {
    check(
        {
            {"{{ true }} {{ none }} {{ [1, 'a', none] }} {{ {'a': 1} }}",
             "True None [1, 'a', None] {'a': 1}"},
            {"{{ 1.0 }} {{ 1e20 }} {{ 0.1 + 0.2 }} {{ 1e-5 }} {{ -0.0 }}",
             "1.0 1e+20 0.30000000000000004 1e-05 -0.0"},
            {"{{ (1, 2) }} {{ (1,) }} {{ () }} {{ d.items()|list }}", "(1, 2) (1,) () [('a', 1)]"},
            {R"({{ ["it's", 'q"', 'a\\b', "\x01"] }})", R"(["it's", 'q"', 'a\\b', '\x01'])"},
            {"{{ missing }}|{{ ['x'|safe] }}", "|[Markup('x')]"},
        },
        R"({"d": {"a": 1}})");
}

// Floor division and modulo round toward negative infinity: 7 // -2 is -4 and 7 % -2 is -1. Here
// ** groups left, so 2 ** 3 ** 2 is (2 ** 3) ** 2 = 64, and unary minus binds tighter, so -2 ** 2
// is 4. A result past the signed maximum becomes unsigned: 2 ** 63 fits, 2 * (2^63 - 1) + 1 = 2^64
// - 1 fits, and one more overflows.
TEST(JinjaEval, ArithmeticIsPythonsWith64BitIntegers) {
    check({
        {"{{ 7 / 2 }} {{ 7 // -2 }} {{ 7 % -2 }} {{ -7.5 // 2 }} {{ 2 ** -1 }}", "3.5 -4 -1 -4.0 0.5"},
        {"{{ 2 ** 3 ** 2 }} {{ -2 ** 2 }} {{ 'ab' * 2 }} {{ [0] * 2 }} {{ true + 1 }}", "64 4 abab [0, 0] 2"},
        {"{{ 1 / 0 }}", "ERR invalid operation: division by zero (in inline:1)"},
        // Results above the signed range are unsigned integers, up to 2^64 - 1.
        {"{{ 9223372036854775807 + 1 }} {{ 2 ** 63 }} {{ -(-9223372036854775807 - 1) }}",
         "9223372036854775808 9223372036854775808 9223372036854775808"},
        {"{{ (-9223372036854775807 - 1) // -1 }} {{ 9223372036854775807 * 2 + 1 }}",
         "9223372036854775808 18446744073709551615"},
        {"{{ 9223372036854775807 * 2 + 2 }}", "ERR invalid operation: integer overflow (in inline:1)"},
        {"{{ 2 ** 64 }}", "ERR invalid operation: integer overflow (in inline:1)"},
        {"{{ -9223372036854775807 - 1 }}", "-9223372036854775808"},
        {"{{ 1 + 'a' }}",
         "ERR invalid operation: unsupported operand type(s) for +: 'int' and 'str' (in inline:1)"},
        {"{{ 1 < 2 < 3 }} {{ 2 in [1, 2] }} {{ 'b' not in 'abc' }} {{ 1 == 1.0 }}", "True True False True"},
    });
}

// An unsigned integer from the context behaves as the same Python int would.
TEST(JinjaEval, UnsignedIntegersAreIntegers) {
    // With u = 2^64 - 1 and h = 2^63: u - h and h - 1 are both 2^63 - 1, u // h is 1, and -h is
    // the signed minimum. The float f equals h, so they match as dict keys and collapse under
    // unique. Repeating an empty string u times gives an empty result, but 'x' * u hits the
    // repetition limit. Rounding u to tens would give 18446744073709551620, which overflows.
    check(
        {
            {"{{ u }} {{ u - h }} {{ h - 1 }} {{ u // h }} {{ u % h }} {{ -h }} {{ +u }}",
             "18446744073709551615 9223372036854775807 9223372036854775807 1 9223372036854775807 "
             "-9223372036854775808 18446744073709551615"},
            {"{{ u > h > 1 }} {{ h == f }} {{ [h, 1, u] | sort }} {{ [u, -1] | max }} {{ u | abs }} {{ u | "
             "int }}",
             "True True [1, 9223372036854775808, 18446744073709551615] 18446744073709551615 "
             "18446744073709551615 18446744073709551615"},
            {"{{ u is integer }} {{ u is number }} {{ u is odd }} {{ h is even }} {{ u is divisibleby 5 }}",
             "True True True True True"},
            {"{{ {h: 'a'}[f] }} {{ {f: 'b'}[h] }} {{ h in [f] }} {{ [h, f, h - 0] | unique | list }}",
             "a b True [9223372036854775808]"},
            {"{{ u | tojson }} {{ '%d %x' % (u, u) }} {{ '{:,}'.format(h) }} {{ u / 2 }} {{ u | round }}",
             "18446744073709551615 18446744073709551615 ffffffffffffffff 9,223,372,036,854,775,808 "
             "9.223372036854776e+18 18446744073709551615"},
            {"{{ '' * u }}|{{ [] * h }}|{{ u * 0 }}", "|[]|0"},
            {"{{ 'x' * u }}", "ERR limit exceeded: repetition result too large (in inline:1)"},
            {"{{ u + 1 }}", "ERR invalid operation: integer overflow (in inline:1)"},
            {"{{ h * 2 }}", "ERR invalid operation: integer overflow (in inline:1)"},
            {"{{ -u }}", "ERR invalid operation: integer overflow (in inline:1)"},
            {"{{ u ** 2 }}", "ERR invalid operation: integer overflow (in inline:1)"},
            {"{{ u | round(-1) }}", "ERR invalid operation: integer overflow (in inline:1)"},
        },
        R"({"u": 18446744073709551615, "h": 9223372036854775808, "f": 9223372036854775808.0})");
}

// An undefined value prints as nothing, iterates as empty, has length 0 and falls back to default.
// Reading an attribute of it or doing arithmetic with it fails, and the error carries the line.
TEST(JinjaEval, UndefinedIsLenient) {
    check({
        {"[{{ nope }}]{% for x in nope %}x{% endfor %}{{ nope is defined }}", "[]False"},
        {"{{ nope|default('d') }} {{ nope|length }} {{ none.attr }}", "d 0 "},
        {"line1\n{{ nope.attr }}", "ERR undefined value (in inline:2)"},
        {"{{ nope + 1 }}", "ERR undefined value (in inline:1)"},
    });
}

// With a filtered loop, loop.length counts only the kept items: 2 and 4 each print with length 2,
// giving "2242". A with-block variable is gone after endwith, a set block's output goes through
// its filter ("x" ~ True becomes "XTRUE"), and an if-expression with no else yields nothing.
TEST(JinjaEval, ControlStructures) {
    check(
        {
            {"{% if a %}A{% elif b %}B{% else %}C{% endif %}", "B"},
            {"{% for k, v in d.items() %}{{ k }}={{ v }};{% endfor %}", "x=1;y=2;"},
            {"{% for x in [] %}{% else %}empty{% endfor %}", "empty"},
            {"{% for x in [1, 2, 3, 4] if x is even %}{{ x }}{{ loop.length }}{% endfor %}", "2242"},
            {"{% for x in [1, 2, 3] %}{% if x == 2 %}{% continue %}{% endif %}{{ x }}{% endfor %}", "13"},
            {"{% for x in [1, 2, 3] %}{% if x == 2 %}{% break %}{% endif %}{{ x }}{% endfor %}", "1"},
            {"{% set ns = namespace(n=0) %}{% for x in [1, 2] %}{% set ns.n = ns.n + x %}{% endfor %}{{ ns.n "
             "}}",
             "3"},
            {"{% set a, b = 1, 2 %}{% with c = a + b %}{{ c }}{% endwith %}{{ c }}", "3"},
            {"{% set t | upper %}x{{ b }}{% endset %}{{ t }} {% filter title %}a b{% endfilter %}",
             "XTRUE A B"},
            {"{% do ns %}{{ 'a' if b else 'b' }}{{ 'c' if a }}", "a"},
            {"{% autoescape true %}{{ '<' }}{% endautoescape %}{{ '<' }}", "&lt;<"},
        },
        R"({"a": false, "b": true, "d": {"x": 1, "y": 2}})");
}

// For 'abc', the first item prints index 1, index0 0, revindex 3, revindex0 2, first 1, last 0 and
// length 3, concatenated as "1032103". In the recursive case, each loop(x) call goes one level
// deeper: 1 is at depth 2, 2 is at depth 3, and 3 is back at depth 1.
TEST(JinjaEval, LoopObject) {
    check({
        {"{% for x in 'abc' %}{{ loop.index }}{{ loop.index0 }}{{ loop.revindex }}{{ loop.revindex0 }}"
         "{{ loop.first|int }}{{ loop.last|int }}{{ loop.length }} {% endfor %}",
         "1032103 2121003 3210013 "},
        {"{% for x in [1, 2] %}{{ loop.previtem }}-{{ loop.nextitem }}|{% endfor %}", "-2|1-|"},
        {"{% for x in [1, 1, 2] %}{{ loop.changed(x) }}{{ loop.cycle('a', 'b') }} {% endfor %}",
         "Truea Falseb Truea "},
        {"{% for x in [[1, [2]], 3] recursive %}{% if x is sequence %}({{ loop(x) }}){% else %}"
         "{{ x }}@{{ loop.depth }}{{ loop.depth0 }}{% endif %}{% endfor %}",
         "(1@21(2@32))3@10"},
        {"{% for x in [1] %}{{ loop(x) }}{% endfor %}",
         "ERR invalid operation: cannot call non-recursive loop (in inline:1)"},
    });
}

// In the third case the macro reads i and y when called: 1 and 5 print "15", then 2 and 10 print
// "210". In the fourth, a macro stored in the first inner iteration still prints the current i and
// j. In the fifth, ns.m inside o prints p = 1 with i already gone, and the later call sees p = 2,
// the last value o's call left. In fact, |int binds before *, turning each nested result back into
// a number: 5*4*3*2*1 = 120.
TEST(JinjaEval, ScopingMatchesJinja2) {
    check({
        // assignments in a loop body do not survive the iteration or the loop
        {"{% set x = 0 %}{% for i in [1, 2] %}{% set x = x + 1 %}{{ x }}{% endfor %}{{ x }}", "110"},
        // top-level assignments made after a macro is defined are visible to it
        {"{% macro f() %}{{ p }}{% endmacro %}{% set p = 3 %}{{ f() }}", "3"},
        // macros see the variables around their definition as they are when called
        {"{% for i in [1, 2] %}{% macro m() %}{{ i }}{{ y }}{% endmacro %}{% set y = i * 5 %}{{ m() }},{% "
         "endfor %}",
         "15,210,"},
        {"{% set ns = namespace() %}{% for i in [1, 2] %}{% for j in [3, 4] %}{% macro m() %}{{ i }}{{ j }}"
         "{% endmacro %}{% if loop.first and i == 1 %}{% set ns.m = m %}{% endif %}{{ ns.m() }},{% endfor %}"
         "{% endfor %}",
         "13,14,23,24,"},
        // once the defining loop has ended its variables are gone; a macro call's stay as they were
        {"{% set ns = namespace() %}{% macro o(p) %}{% for i in [p] %}{% macro m() %}{{ p }}[{{ i }}]"
         "{% endmacro %}{% set ns.m = m %}{% endfor %}{{ ns.m() }}{% set p = 2 %}{% endmacro %}{{ o(1) }}{{ "
         "ns.m() }}",
         "1[]2[]"},
        {"{% if true %}{% set y = 1 %}{% endif %}{{ y }}", "1"},
        {"{% macro fact(n) %}{{ 1 if n <= 1 else n * fact(n - 1)|int }}{% endmacro %}{{ fact(5) }}", "120"},
    });
}

// A scoped block reached through two levels of extends still reads the parent's loop.
TEST(JinjaEval, LoopObjectIsThereWhereverItCanBeRead) {
    const Environment env = with_templates({
        {"parent", "{% for x in 'ab' %}{% block item scoped %}{% endblock %}{% endfor %}"},
        {"child", "{% extends 'parent' %}{% block item scoped %}{{ loop.index }}{{ x }}{% endblock %}"},
    });
    EXPECT_EQ(render(env, "{% extends 'child' %}"), "1a2b");
    // loop always refers to the innermost loop, so the nested case prints the inner index 1 twice.
    // The macro prints the index of the loop it was defined in (1, then 2), not that of the inner
    // loop it is called from.
    check({
        {"{% for a in [1, 2] %}{% for b in [3] %}{{ loop.index }}{% endfor %}{% endfor %}", "11"},
        // an empty inner loop's else branch sees the outer loop
        {"{% for a in [1, 2] %}{% for b in [] %}{% else %}{{ loop.index }}{% endfor %}{% endfor %}", "12"},
        {"{% for a in 'xy' %}{% macro m() %}{{ loop.index }}{% endmacro %}{% for b in [0] %}{{ m() }}"
         "{% endfor %}{% endfor %}",
         "12"},
        {"{% for x in 'ab' %}{% block b scoped %}{{ loop.index }}{% endblock %}{% endfor %}", "12"},
    });
}

// Each line joins "v", an empty deep(150) and "v" into "vv", and the replace turns "v" into "w",
// giving "vvvvw" in all.
TEST(JinjaEval, ValuesInUseOutliveCallsThatGrowTheLocals) {
    // `x` is read before each deep call pushes a few hundred locals, and used after it.
    check({
        {"{% macro deep(n) %}{% if n %}{{ deep(n - 1) }}{% endif %}{% endmacro %}{% for x in ['v'] %}"
         "{{ x ~ deep(150) ~ x }}{{ [x, deep(150), x]|join }}{{ x|replace(x, deep(150) ~ 'w') }}{% endfor %}",
         "vvvvw"},
    });
}

TEST(JinjaEval, IncludedTemplatesSeeTheVariablesAroundTheInclude) {
    const Environment env = with_templates({
        {"ctx", "{{ a }}{{ b }}{{ c }}{{ d }}{% set a = 9 %}{{ a }}{% include 'ctx2' %}"},
        {"ctx2", "{{ a }}{{ b }}"},
    });
    // ctx sees a = 1 from the set (not 0 from the context), b = 2 from the loop, c = 3 from with
    // and d = 4 from the context. Its own set a = 9 reaches ctx2, which prints "92", so the result
    // is "1234" + "9" + "92".
    EXPECT_EQ(render(env,
                     "{% set a = 1 %}{% for b in [2] %}{% with c = 3 %}{% include 'ctx' %}{% endwith %}"
                     "{% endfor %}",
                     R"({"a": 0, "d": 4})"),
              "1234992");
}

TEST(JinjaEval, MacroOutputIsWrittenAsItsStringWouldBe) {
    // Every mix of formatter on or off, defining template and calling template is tried. The
    // macro's direct output must match what printing its stored string gives, so escaping is
    // applied the same way on both routes.
    for (const bool formatter : {false, true}) {
        for (const std::string defining : {"m.txt", "m.html"}) {
            for (const std::string calling : {"page.txt", "page.html"}) {
                Environment env;
                env.set_auto_escape_callback([](std::string_view name) {
                    return name.ends_with(".html") ? AutoEscape::html() : AutoEscape::none();
                });
                if (formatter) {
                    env.set_formatter([](Output& out, const State& state, const Value& v) -> Result<void> {
                        if (auto r = out.write("["); !r) {
                            return r;
                        }
                        if (auto r = write_default_formatted(out, state, v); !r) {
                            return r;
                        }
                        return out.write("]");
                    });
                }
                ASSERT_TRUE(env.add_template(defining, "{% macro m(x) %}<{{ x }}>{% endmacro %}"));
                const std::string out = render(
                    env, "{% from '" + defining + "' import m %}{{ m('&') }}|{% set t = m('&') %}{{ t }}",
                    "{}", calling);
                // The output's two halves, split at "|", must be equal.
                const auto bar = out.find('|');
                ASSERT_NE(bar, std::string::npos) << out;
                EXPECT_EQ(out.substr(0, bar), out.substr(bar + 1))
                    << defining << " " << calling << " " << formatter;
            }
        }
    }
}

// `{{ x | tojson }}` writes its JSON in place; what comes out is what the filter's string gives.
TEST(JinjaEval, JsonWrittenInPlaceIsTheFiltersText) {
    // The large array has 2000 strings holding characters that HTML escaping changes, so the
    // in-place route is compared with the string route on a long output too.
    std::string big = "[";
    for (int i = 0; i < 2000; ++i) {
        big += fmt::format("{}\"item <{}> & 'more'\"", i ? "," : "", i);
    }
    big += "]";
    const std::string json =
        R"({"s": "a<b>&'c'", "n": [1, 2.5, null, true], "m": {"b": 1, "a": [2]}, "big": )" + big + "}";
    for (const std::string name : {"page.txt", "page.html"}) {
        Environment env;
        env.set_auto_escape_callback([](std::string_view n) {
            return n.ends_with(".html") ? AutoEscape::html() : AutoEscape::none();
        });
        // Each expression is printed as tojson directly and inside a macro, then the same through
        // a set variable, under both plain and HTML names. Only the undefined name may produce an
        // error.
        for (const std::string x : {"s", "n", "m", "big", "missing", "big ~ s"}) {
            const std::string direct = render(
                env,
                "<{{ " + x + " | tojson }}>{% macro f() %}({{ " + x + " | tojson }}){% endmacro %}{{ f() }}",
                json, name);
            const std::string via_string =
                render(env,
                       "{% set t = " + x + " | tojson %}<{{ t }}>{% macro f() %}{% set u = " + x +
                           " | tojson %}({{ u }}){% endmacro %}{{ f() }}",
                       json, name);
            EXPECT_EQ(direct, via_string) << x << " " << name;
            EXPECT_EQ(direct.starts_with("ERR"), x == "missing") << direct;
        }
    }
    // A value JSON cannot hold fails where the filter is, as the filter's own failure does.
    EXPECT_EQ(render("{% macro m() %}{% endmacro %}x\n{{ m | tojson }}"),
              render("{% macro m() %}{% endmacro %}x\n{{ (m | tojson) ~ '' }}"));
    EXPECT_EQ(render("{% macro m() %}{% endmacro %}x\n{{ m | tojson }}").substr(0, 4), "ERR ");
}

// A default can use an earlier parameter (b = a + 1 gives "12"), and a missing argument is
// undefined and prints nothing. Extra positional arguments go into the varargs tuple and extra
// keywords into the kwargs dict. The call block passes its body as caller, which here takes an
// argument.
TEST(JinjaEval, Macros) {
    check({
        {"{% macro m(a, b=a + 1) %}{{ a }}{{ b }}{% endmacro %}{{ m(1) }}{{ m(1, b=5) }}", "1215"},
        {"{% macro m(a) %}[{{ a }}]{% endmacro %}{{ m() }}", "[]"},
        {"{% macro m() %}{{ varargs }}{{ kwargs }}{% endmacro %}{{ m(1, x=2) }}", "(1,){'x': 2}"},
        {"{% macro m(a) %}{% endmacro %}{{ m(1, 2) }}",
         "ERR too many arguments: macro 'm' takes not more than 1 argument(s) (in inline:1)"},
        {"{% macro m(a) %}{% endmacro %}{{ m(z=1) }}",
         "ERR too many arguments: macro 'm' takes no keyword argument 'z' (in inline:1)"},
        {"{% macro w(t) %}<{{ caller(t) }}>{% endmacro %}{% call(v) w('x') %}[{{ v }}]{% endcall %}",
         "<[x]>"},
        {"{% macro m() %}{% endmacro %}{{ m.name }} {{ m }}", "m <Macro 'm'>"},
    });
}

// An unknown filter or test in a branch that never runs is not an error; it fails only when
// evaluated, with that line. A loop body opens its own scope, which is checked at compile time, so
// the last case fails even though the branch is false.
TEST(JinjaEval, UnknownFiltersUnderAConditionFailWhenTheyRun) {
    check({
        {"{% if false %}{{ x|nosuch }}{% else %}{{ 1 if true else x is nosuch }}{% endif %}", "1"},
        {"{% if true %}\n{{ x|nosuch }}{% endif %}",
         "ERR unknown filter: filter nosuch is unknown (in inline:2)"},
        {"{{ 1 if false else\n x is nosuch }}", "ERR unknown test: test nosuch is unknown (in inline:2)"},
        // a loop body opens a scope of its own: checked when compiled
        {"{% if false %}{% for i in [] %}\n{{ i|nosuch }}{% endfor %}{% endif %}",
         "ERR unknown filter: filter nosuch is unknown (in inline:2)"},
    });
}

// Spread arguments fill parameters in order: m(*xs) binds a = 1, b = 2 with no varargs, and m(0,
// *xs) leaves (2,) in varargs. Spreading an undefined value with * gives no arguments, but ** on
// undefined is an error. A keyword given both directly and through ** is refused, and so is an
// explicit caller in a call block.
TEST(JinjaEval, CallArgumentsSpreadSequencesAndMaps) {
    check(
        {
            {"{% macro m(a, b=2) %}{{ a }}{{ b }}{{ varargs }}{% endmacro %}{{ m(*xs) }} {{ m(0, *xs) }}",
             "12() 01(2,)"},
            {"{% macro m(a, b) %}{{ a }}{{ b }}{% endmacro %}{{ m(**{'b': 1, 'a': 2}) }} {{ m(3, *[], "
             "**{'b': 4}) }}",
             "21 34"},
            {"{% macro m() %}{{ varargs }}{{ kwargs }}{% endmacro %}{{ m(1, *'ab', k=2, **{'z': 3}) }}",
             "(1, 'a', 'b'){'k': 2, 'z': 3}"},
            {"{{ xs|join(*['-']) }} {{ 4 is divisibleby(**{'num': 2}) }} {{ 'a-b'.split(**{'sep': '-'}) }}",
             "1-2 True ['a', 'b']"},
            {"{{ dict(*nope) }} {{ range(*(1, 3))|list }}", "{} [1, 2]"},
            {"{{ dict(*5) }}",
             "ERR invalid operation: argument after * must be an iterable, not int (in inline:1)"},
            {"{{ dict(**xs) }}",
             "ERR invalid operation: argument after ** must be a mapping, not list (in inline:1)"},
            {"{{ dict(**nope) }}", "ERR undefined value (in inline:1)"},
            {"{{ dict(**{1: 2}) }}", "ERR invalid operation: keywords must be strings (in inline:1)"},
            {"{{ dict(a=1, **{'a': 2}) }}",
             "ERR too many arguments: got multiple values for keyword argument 'a' (in inline:1)"},
            {"{% macro m() %}{{ caller() }}{% endmacro %}{% call m(**{'caller': 1}) %}{% endcall %}",
             "ERR too many arguments: got multiple values for keyword argument 'caller' (in inline:1)"},
        },
        R"({"xs": [1, 2]})");
}

TEST(JinjaEval, NamedTemplatesIncludeImportAndExtend) {
    const Environment env = with_templates({
        {"base", "<{% block head %}H{% endblock %}|{% block body %}B{% endblock %}>"},
        {"child", "{% extends 'base' %}{% block body %}C{{ super() }}{{ self.head() }}{% endblock %}"},
        {"grand", "{% extends 'child' %}{% block head %}G{% endblock %}"},
        {"macros", "{% macro hi(n) %}hi {{ n }}{% endmacro %}{% set value = 7 %}{% set _hidden = 1 %}"},
        {"part", "[{{ who }}{{ loop.index if loop is defined }}]"},
        {"bad", "{{ nope.x }}"},
    });
    // The child's body prints "C", then the parent's "B" through super(), then the head through
    // self.head(). In grand the head is "G", so self.head() gives "G" as well.
    EXPECT_EQ(render(env, "{% extends 'child' %}"), "<H|CBH>");
    EXPECT_EQ(render(env, "{% extends 'grand' %}"), "<G|CBG>");
    // A name starting with an underscore is not exported by import and reads as undefined.
    EXPECT_EQ(render(env, "{% import 'macros' as m %}{{ m.hi('a') }} {{ m.value }} {{ m._hidden }}"),
              "hi a 7 ");
    EXPECT_EQ(render(env, "{% from 'macros' import hi as h, value %}{{ h(value) }}"), "hi 7");
    // An included template sees the loop around the include; without context it sees neither who
    // nor loop, leaving "[]".
    EXPECT_EQ(render(env, "{% for who in ['a', 'b'] %}{% include 'part' %}{% endfor %}", "{}"), "[a1][b2]");
    EXPECT_EQ(render(env, "{% include 'part' without context %}", R"({"who": "w"})"), "[]");
    EXPECT_EQ(
        render(env, "{% include ['nope', 'part'] %}{% include 'nope' ignore missing %}", R"({"who": 1})"),
        "[1]");
    EXPECT_EQ(render(env, "{% include 'nope' %}"),
              "ERR template not found: template nope does not exist (in inline:1)");
    // errors are reported where they happen, in the included template
    EXPECT_EQ(render(env, "\n{% include 'bad' %}"), "ERR undefined value (in bad:1)");
    // The inline source's own name is not a stored template, so extending it fails.
    EXPECT_EQ(render(env, "{% extends 'inline' %}"),
              "ERR template not found: template inline does not exist (in inline:1)");
}

TEST(JinjaEval, SelfReferencesEndInErrors) {
    Environment env = with_templates({{"loop", "{% include 'loop' %}"}, {"ext", "{% extends 'ext' %}"}});
    // A template that extends itself stops at the extends-level limit rather than recursing
    // without end.
    EXPECT_EQ(render(env, "{% extends 'ext' %}"),
              "ERR limit exceeded: too many levels of extends (in ext:1)");
    // Whether the call-depth limit or the stack budget stops a self-including template or a
    // self-calling macro first depends on the frame sizes of the build (sanitizer builds have
    // larger frames); either is a clean error.
    for (const auto& [result, name] :
         {std::pair{render(env, "{% include 'loop' %}"), "loop"},
          std::pair{render("{% macro f() %}{{ f() }}{% endmacro %}{{ f() }}"), "inline"}}) {
        const std::string at = fmt::format(" (in {}:1)", name);
        EXPECT_TRUE(result == "ERR limit exceeded: recursion limit exceeded" + at ||
                    result == "ERR limit exceeded: expression nesting too deep" + at)
            << result;
    }
}

TEST(JinjaEval, HostileTemplatesEndInErrors) {
    // 100000 nested parentheses are stopped while the template is parsed.
    const std::string brackets = "{{ " + std::string(100000, '(') + "1" + std::string(100000, ')') + " }}";
    EXPECT_EQ(render(brackets), "ERR limit exceeded: template nesting too deep (in inline:1)");
    std::string chain = "{{ 1";
    for (int i = 0; i < 100000; ++i) {
        chain += "|abs";
    }
    // 100000 chained filters parse, but evaluating them exceeds the expression nesting limit.
    EXPECT_EQ(render(chain + " }}"), "ERR limit exceeded: expression nesting too deep (in inline:1)");
    // compile-time walks over such a chain (what a macro uses, which filters are known) do not recurse
    EXPECT_EQ(render("{% macro m() %}" + chain + "|nosuch }}{% endmacro %}"),
              "ERR unknown filter: filter nosuch is unknown (in inline:1)");
    // 10**12 repetitions and range lengths are refused before any work is done, while the nested
    // loop of 10^12 iterations runs until the evaluation budget ends it. Wrapping a list in a list
    // 5000 times hits the value-nesting limit.
    check({
        {"{{ 'x' * 10**12 }}", "ERR limit exceeded: repetition result too large (in inline:1)"},
        {"{{ range(10**12)|length }}",
         "ERR limit exceeded: range has too many elements (limit 1000000) (in inline:1)"},
        {"{% for i in range(1000000) %}{% for j in range(1000000) %}{% endfor %}{% endfor %}",
         "ERR limit exceeded: template exceeded its evaluation budget (in inline:1)"},
        {"{% set ns = namespace(x=[]) %}{% for i in range(5000) %}{% set ns.x = [ns.x] %}{% endfor %}",
         "ERR limit exceeded: value nested too deeply (in inline:1)"},
    });
}

// Kind, template name and line are available separately, and display joins them as "message (in
// name:line)".
TEST(JinjaEval, ErrorsCarryKindNameAndLine) {
    Environment env;
    auto r = env.render_named_str("page.txt", "a\nb\n{{ x.y }}", Value());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::UndefinedError);
    EXPECT_EQ(r.error().template_name(), "page.txt");
    EXPECT_EQ(r.error().line(), 3u);
    EXPECT_EQ(r.error().display(), "undefined value (in page.txt:3)");
    // An if with no end runs out of template, a break outside a loop and a block defined twice are
    // syntax errors, and an unknown method is a distinct kind.
    check({
        {"{% if x %}", "ERR syntax error: unexpected end of template, expected 'elif' (in inline:1)"},
        {"\n{{ x|nofilter }}", "ERR unknown filter: filter nofilter is unknown (in inline:2)"},
        {"{{ x is notatest }}", "ERR unknown test: test notatest is unknown (in inline:1)"},
        {"{% break %}", "ERR syntax error: 'break' outside of a loop (in inline:1)"},
        {"{% block a %}{% endblock %}{% block a %}{% endblock %}",
         "ERR syntax error: block 'a' defined twice (in inline:1)"},
        {"{{ 'abc'.nomethod() }}", "ERR unknown method: str has no method named nomethod (in inline:1)"},
    });
}

// trim_blocks drops the newline after a tag and lstrip_blocks drops the spaces before it,
// including for CRLF line ends. By default one trailing newline is removed ("a\n\n" becomes
// "a\n"); keep_trailing_newline keeps it.
TEST(JinjaEval, WhitespaceOptionsAndLineBreaks) {
    Environment env;
    env.set_trim_blocks(true);
    env.set_lstrip_blocks(true);
    EXPECT_EQ(render(env, "<\n  {% if true %}\n  x\n  {% endif %}\n>\n"), "<\n  x\n>");
    EXPECT_EQ(render(env, "a\r\n{% if true %}\r\nb\r\n{% endif %}\r\n"), "a\r\nb\r\n");
    EXPECT_EQ(render("a\n\n"), "a\n");
    env.set_keep_trailing_newline(true);
    EXPECT_EQ(render(env, "a\r\n"), "a\r\n");
}

TEST(JinjaEval, CustomVariableDelimiters) {
    Environment env;
    // Once the variable delimiters are {{{ and }}}, plain "{{ a }}" is ordinary text, and raw
    // keeps the new delimiters literal.
    ASSERT_TRUE(env.set_syntax("{{{", "}}}"));
    EXPECT_EQ(render(env, "{{ a }} {{{ a }}} {% raw %}{{{ a }}}{% endraw %}", R"({"a": 1})"),
              "{{ a }} 1 {{{ a }}}");
    // Refused pairs include an empty start or end and pairs that collide with the block or comment
    // delimiters.
    for (auto [start, end] : {std::pair{"", "}}"}, {"{{", ""}, {"{%", "}}"}, {"{{", "#}"}, {"{#x", "x#}"}}) {
        auto r = env.set_syntax(start, end);
        ASSERT_FALSE(r) << start << end;
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidDelimiter);
    }
    EXPECT_EQ(env.variable_start(), "{{{");  // a refused pair leaves the syntax unchanged
}

TEST(JinjaEval, HooksAutoEscapeFormatterFiltersAndMethods) {
    Environment env;
    env.set_auto_escape_callback([](std::string_view name) {
        if (name.ends_with(".html")) {
            return AutoEscape::html();
        }
        if (name.ends_with(".json")) {
            return AutoEscape::json();
        }
        if (name.ends_with(".custom")) {
            return AutoEscape::custom("upper");
        }
        return AutoEscape::none();
    });
    // Under HTML escaping, a plain string is escaped, safe skips it, and e escapes explicitly.
    EXPECT_EQ(render(env, "{{ s }}{{ s|safe }}{{ '<'|e }}", R"({"s": "<&>"})", "p.html"),
              "&lt;&amp;&gt;<&>&lt;");
    // Under JSON escaping, strings print as JSON strings, none and undefined print as null, and a
    // map prints as compact JSON.
    EXPECT_EQ(render(env, "{{ s }} {{ n }} {{ none }} {{ nope }} {{ {'a': [1]} }}",
                     R"({"s": "q\"", "n": 1.5})", "x.json"),
              R"("q\"" 1.5 null null {"a":[1]})");
    // A custom escape name needs a formatter that handles it; the default formatter fails for it.
    EXPECT_EQ(render(env, "{{ 1 }}", "{}", "x.custom"),
              "ERR invalid operation: the default formatter cannot escape for 'upper' (in x.custom:1)");

    // This formatter wraps values in angle brackets only when a custom escape is selected and
    // leaves other escapes to the default formatter.
    const Formatter bracketing_custom = [](Output& out, const State& state, const Value& v) -> Result<void> {
        if (state.auto_escape().kind == AutoEscape::Kind::Custom) {
            return out.write("<" + v.to_string() + ">");
        }
        return write_default_formatted(out, state, v);
    };
    env.set_formatter(bracketing_custom);
    EXPECT_EQ(render(env, "{{ 1 }}{{ 'a' }}", "{}", "x.custom"), "<1><a>");
    EXPECT_EQ(render(env, "{{ '<' }}", "{}", "x.html"), "&lt;");

    // A formatter that keeps plain text is not called for text that needs no escaping; under a
    // custom selection it sees everything.
    const Formatter bracketing = [](Output& out, const State&, const Value& v) -> Result<void> {
        return out.write("<" + v.to_string() + ">");
    };
    // With keeps_plain_text, 'a' under .txt and safe 'a' under .html skip the formatter, while 'b'
    // under .html needs escaping and so goes through it. Under a custom escape every value goes
    // through it.
    env.set_formatter(bracketing, /*keeps_plain_text=*/true);
    EXPECT_EQ(render(env, "{{ 'a' }}{{ 1 }}{{ none }}", "{}", "x.txt"), "a<1><None>");
    EXPECT_EQ(render(env, "{{ 'a'|safe }}{{ 'b' }}", "{}", "x.html"), "a<b>");
    EXPECT_EQ(render(env, "{{ 'a'|safe }}{{ 'b' }}", "{}", "x.custom"), "<a><b>");
    env.set_formatter(bracketing);
    EXPECT_EQ(render(env, "{{ 'a' }}", "{}", "x.txt"), "<a>");
    env.set_formatter(bracketing_custom);

    // The filter rejects non-string input and any positional argument, and returns a safe string
    // so the wrapping is not escaped.
    env.add_filter("wrap", [](State&, const Value& v, const Args& args) -> Result<Value> {
        if (!v.is_string()) {
            return fail(ErrorKind::InvalidOperation, "wrap needs a string");
        }
        if (!args.positional.empty()) {
            return fail(ErrorKind::TooManyArguments);
        }
        return Value::safe_string("[" + std::string(v.str()) + "]");
    });
    EXPECT_EQ(render(env, "{{ 'a'|wrap }}"), "[a]");
    EXPECT_EQ(render(env, "{{ 1|wrap }}"), "ERR invalid operation: wrap needs a string (in inline:1)");
    EXPECT_EQ(render(env, "{{ 'a'|wrap(1) }}"), "ERR too many arguments (in inline:1)");

    EXPECT_EQ(render(env, "{{ d.get('a') }}", R"({"d": {"a": 1}})"),
              "ERR unknown method: dict has no method named get (in inline:1)");
    // The callback runs only for methods the engine lacks: get on a map returns get_item's result,
    // and a missing key prints as nothing. Built-in items() is unaffected, and every other name
    // fails with the method name as the message.
    env.set_unknown_method_callback(
        [](State&, const Value& recv, std::string_view name, const Args& args) -> Result<Value> {
            if (name == "get" && recv.kind() == Value::Kind::Map && args.positional.size() == 1) {
                return recv.get_item(args.positional[0]);
            }
            return fail(ErrorKind::UnknownMethod, std::string(name));
        });
    EXPECT_EQ(render(env, "{{ d.get('a') }}|{{ d.get('z') }}|{{ d.items()|list }}", R"({"d": {"a": 1}})"),
              "1||[('a', 1)]");
    EXPECT_EQ(render(env, "{{ 'x'.get(1) }}"), "ERR unknown method: get (in inline:1)");
}

TEST(JinjaEval, AttributesAreFoundInMapsOfAnyShape) {
    // One attribute read meets maps with its key in another place, or without it.
    check({{"{% for d in ds %}{{ d.b }},{% endfor %}", "2,3,,4,"}},
          R"({"ds": [{"a": 1, "b": 2}, {"b": 3, "a": 1}, {"c": 5}, {"x": 0, "y": 0, "b": 4}]})");
}

TEST(JinjaEval, OneCompiledTemplateRendersOnSeveralThreadsAtOnce) {
    const Environment env = with_templates({
        {"macros", "{% macro row(k, v) %}{{ k }}={{ v|tojson }};{% endmacro %}{% set sep = ', ' %}"},
    });
    // dictsort puts a before b, and tojson writes {"k": null} with a space after the colon.
    auto t = env.compile("page",
                         "{% from 'macros' import row, sep %}{% for k, v in d|dictsort %}{{ row(k, v) }}"
                         "{{ sep if not loop.last }}{% endfor %}|{{ items|map(attribute='n')|join('-') }}");
    ASSERT_TRUE(t);
    const Value context =
        ctx(R"({"d": {"b": [1, "x"], "a": {"k": null}}, "items": [{"n": "p"}, {"n": "q"}]})");
    const auto expected = t->render(context);
    ASSERT_TRUE(expected);
    EXPECT_EQ(*expected, R"(a={"k": null};, b=[1, "x"];|p-q)");
    // Four threads share one compiled template and context, rendering 200 times each. A thread
    // records the first output or error that differs from the single-threaded result, so every
    // slot should stay empty.
    std::vector<std::string> seen(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] {
            for (int n = 0; n < 200; ++n) {
                auto r = t->render(context);
                if (!r || *r != *expected) {
                    seen[i] = r ? *r : r.error().display();
                    return;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const auto& s : seen) {
        EXPECT_EQ(s, "");
    }
}

TEST(JinjaEval, CompiledTemplatesRenderRepeatedlyAndStoredOnesAreReplaced) {
    Environment env;
    ASSERT_TRUE(env.add_template("t", "{{ n }}"));
    // Adding a template under an existing name replaces it, so the second source is the one
    // rendered.
    ASSERT_TRUE(env.add_template("t", "<{{ n }}>"));
    auto t = env.get_template("t");
    ASSERT_TRUE(t);
    EXPECT_EQ(*t->render(ctx(R"({"n": 1})")), "<1>");
    EXPECT_EQ(*t->render(ctx(R"({"n": 2})")), "<2>");
    EXPECT_FALSE(env.get_template("other"));
    EXPECT_FALSE(env.add_template("broken", "{% if %}"));
    EXPECT_FALSE(env.get_template("broken"));  // a failed compile stores nothing
    // compile returns a template without storing it under its name.
    auto once = env.compile("tmp", "{{ 1 }}");
    ASSERT_TRUE(once);
    EXPECT_FALSE(env.get_template("tmp"));
    // A context that is not a map is refused with InvalidOperation.
    auto bad_ctx = t->render(Value::from_int(1));
    ASSERT_FALSE(bad_ctx);
    EXPECT_EQ(bad_ctx.error().kind(), ErrorKind::InvalidOperation);
}

}  // namespace
}  // namespace zelk::jinja
