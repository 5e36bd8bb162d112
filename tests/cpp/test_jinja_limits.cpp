// Hostile templates: each ends in a clean result or error, in bounded time and memory.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "jinja/jinja.hpp"

namespace zelk::jinja {
namespace {

// Rendered text, or "ERR " + the error display; fails the test when the render takes long.
std::string render(const std::string& src) {
    // steady_clock is used so changes to the system clock cannot distort the measured time; the
    // 60-second bound fails a case whose limit did not stop the work, instead of letting it pass
    // however long it took.
    const auto start = std::chrono::steady_clock::now();
    // A fresh Environment and an empty Value context for every call, so nothing carries over
    // between cases; the name "inline" is what the expected errors show as "(in inline:1)".
    auto r = Environment().render_named_str("inline", src, Value());
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // EXPECT rather than ASSERT, so a slow case still has its text compared; the source is
    // streamed to name the slow template.
    EXPECT_LT(seconds, 60.0) << src;
    // Success and failure fold into one string, so each case is a single equality check.
    return r ? *r : "ERR " + r.error().display();
}

// A template source and the exact text render must return for it.
struct Case {
    std::string src;
    std::string expected;
};

// Runs every case and keeps going after a mismatch, naming the failing source.
void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(render(c.src), c.expected) << c.src;
    }
}

// kBudget is expected when total evaluation work passes the budget, kTooLong when one string
// result passes the string limit; every case is a single line, hence inline:1.
const std::string kBudget = "ERR limit exceeded: template exceeded its evaluation budget (in inline:1)";
const std::string kTooLong = "ERR limit exceeded: string too long (in inline:1)";

// A namespace attribute doubled `times` times: a value whose walk costs 2**times.
std::string doubled(std::string_view attr, std::string_view seed, int times, std::string_view pair) {
    // With attr "a", seed "[1]", times 2 and pair "[a.x, a.x]" this yields a namespace holding [1]
    // and a two-round loop that sets a.x to [a.x, a.x]; afterwards a.x is [[[1], [1]], [[1],
    // [1]]], four leaves, and each further round doubles the count.
    return "{% set " + std::string(attr) + " = namespace(x=" + std::string(seed) + ") %}{% for i in range(" +
           std::to_string(times) + ") %}{% set " + std::string(attr) + ".x = " + std::string(pair) +
           " %}{% endfor %}";
}

// Each of the seven bodies reads or makes a million-item value a million times; all must hit the
// budget, so a read or a copy must be charged by its size rather than as a single step.
TEST(JinjaLimits, WorkInLoopsIsCountedByTheSizeOfWhatIsReadAndMade) {
    const std::string big = "{% set s = 'x' * 1000000 %}{% set l = range(1000000)|list %}";
    auto loop = [&](std::string_view body) {
        return big + "{% for i in range(1000000) %}" + std::string(body) + "{% endfor %}";
    };
    check({
        {loop("{% set x = s|length %}"), kBudget},
        {loop("{% set x = s ~ '' %}"), kBudget},
        {loop("{% set x %}{{ s }}{% endset %}"), kBudget},
        {"{% macro m() %}{{ s }}{% endmacro %}" + loop("{% set x = m() %}"), kBudget},
        {loop("{% set x = l + [] %}"), kBudget},
        {loop("{% set x = 999999 in l %}"), kBudget},
        {loop("{% set x = l == l %}"), kBudget},
    });
}

// The counterpart: a million iterations of length, count, default and type tests on the same
// million-item list must end in "ok", so these must not be charged by the size of the value.
TEST(JinjaLimits, LookingAtTheKindOrSizeOfABigValueCostsLittle) {
    const std::string big = "{% set l = range(1000000)|list %}{% set m = dict(a=l) %}";
    check({{big + "{% for i in l %}{% set x = l|length + l|count %}{% set y = m|default(1)|length %}"
                  "{% if l is defined and l is sequence and not l is none %}{% endif %}{% endfor %}ok",
            "ok"}});
}

TEST(JinjaLimits, ValuesBuiltByDoublingCompareAndHashInBoundedTime) {
    const std::string two = doubled("a", "[1]", 40, "[a.x, a.x]") + doubled("b", "[1]", 40, "[b.x, b.x]");
    // Sixty rounds give 2**60 leaves, so hashing or comparing these keys in full could not finish;
    // "11" means the dict holds one key and unique keeps one of the two equal items.
    const std::string tuples = doubled("t", "(1,)", 60, "(t.x, t.x)");
    check({
        // equal but built apart: comparing them would walk 2**40 items
        {two + "{{ a.x == b.x }}", kBudget},
        {two + "{{ a.x in [b.x] }}", kBudget},
        // tuple keys hash by their first parts
        {tuples + "{{ {t.x: 1}|length }}{{ [t.x, t.x]|unique|list|length }}", "11"},
        {tuples + "{% set d = {t.x: 'found'} %}{{ d[t.x] }}", "found"},
        {"{{ {(1, [2]): 3} }}", "ERR not a key type: unhashable type: 'tuple' (in inline:1)"},
    });
}

// A namespace reached again while it is being printed shows as {...}. The last case holds no cycle
// but 5000 levels of distinct namespaces, and printing it is refused with an error that carries no
// template location.
TEST(JinjaLimits, NamespacesHoldingThemselvesPrintAsPythonDoes) {
    check({
        {"{% set ns = namespace() %}{% set ns.n = ns %}{{ ns }}|{{ ns.n.n|pprint }}",
         "<Namespace {'n': <Namespace {...}>}>|<Namespace {'n': <Namespace {...}>}>"},
        {"{% set ns = namespace() %}{% set ns.l = [ns] %}{{ ns }}", "<Namespace {'l': [<Namespace {...}>]}>"},
        {"{% set a = namespace() %}{% set b = namespace(a=a) %}{% set a.b = b %}{{ [a, b] }}",
         "[<Namespace {'b': <Namespace {'a': <Namespace {...}>}>}>, "
         "<Namespace {'a': <Namespace {'b': <Namespace {...}>}>}>]"},
        {"{% set ns = namespace(x=1) %}{% for i in range(5000) %}{% set ns.x = namespace(x=ns.x) %}{% endfor "
         "%}"
         "{{ ns }}",
         "ERR limit exceeded: value nested too deeply"},
    });
}

// Inputs stay within limits while outputs would not: indent(1000) on 100000 lines adds about 1000
// spaces to nearly each line, some 100 million characters; escaping 20 million '<' gives 80
// million; wordwrap inserts a 1000-character wrapstring about 100000 times. The 1999999 case is a
// million 'x' with 999999 line breaks between them.
TEST(JinjaLimits, TextFiltersRefuseResultsPastTheStringLimit) {
    check({
        {"{{ ('x\\n' * 100000)|indent(1000)|length }}", kTooLong},
        {"{{ ('<' * 20000000)|e|length }}", kTooLong},
        {"{{ ('<' * 30000000)|urlencode|length }}", kTooLong},
        {"{{ ('x' * 100000)|wordwrap(1, wrapstring='y' * 1000)|length }}", kTooLong},
        // a long word broken into many lines costs its size once
        {"{{ ('x' * 1000000)|wordwrap(1)|length }}", "1999999"},
        {"{{ 'abc'|truncate(9223372036854775807, leeway=9223372036854775807) }}", "abc"},
    });
}

// Negative precision rounds integers to multiples of a power of ten, ties going to the even
// multiple: 25 gives 20, 35 gives 40, -25 gives -20, 1250 gives 1200. true rounds as 1 to 0, and
// 123456789012345678 keeps every digit, more than a double holds exactly. 9223372036854775807
// rounds up to 10**19, printed in full, while its negative reports integer overflow.
TEST(JinjaLimits, IntegerRoundingIsExactAndOverflowsCleanly) {
    check({
        {"{{ [25|round(-1), 35|round(-1), -25|round(-1), 1250|round(-2), 1350|round(-2), 1234|round(-2), "
         "true|round(-1), 5|round(-20), 4000000000000000000|round(-19), 123456789012345678|round(-1)] }}",
         "[20, 40, -20, 1200, 1400, 1200, 0, 0, 0, 123456789012345680]"},
        {"{{ 9223372036854775807|round(-19) }}", "10000000000000000000"},
        {"{{ -9223372036854775807|round(-19) }}", "ERR invalid operation: integer overflow (in inline:1)"},
    });
}

}  // namespace
}  // namespace zelk::jinja
