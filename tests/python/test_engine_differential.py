"""Differential test of our engine against Python Jinja2 (and minijinja for its additions).

With the same settings both engines must render the same text, or both must fail. A corpus
covers the syntax, statements, expressions, filters, tests and methods; a hypothesis generator
builds random templates from the grammar.

Deliberate differences (checked below in `test_deliberate_differences`, never in the corpus):
- Big integers: integers are 64-bit, signed or (above the signed range) unsigned, so they reach
  2 ** 64 - 1. Where Python grows a bigger integer (`2 ** 64`), we fail with an overflow error
  instead of wrapping or switching to floats. As bounds and widths, integers above the signed
  range mean "more than there is" and work as in Python; `range()` refuses them, as its items
  could not be held.
- `random` and `lipsum` do not exist: a composition must be reproducible, or its hash and its
  verification mean nothing.
- Line breaks in template text are kept exactly as written: Jinja2 rewrites "\\r\\n" and "\\r" to
  "\\n"; we keep them, because compositions are hashed and verified byte for byte. trim_blocks
  removes one line break of any kind after a tag, "\\r\\n" counting as one.
- Map `get` and the methods that change a list or map in place (`append`, `pop`, `update`,
  `setdefault`, `sort`, `clear`...) are not resolved by the engine: values are immutable and shared,
  so like every method the engine does not know, they go to the embedder's unknown-method hook
  (the renderer installs its own rule for `get`); the bare engine fails.
- The engine resolves the methods our users are promised, not all of Python's: other string methods
  (`center`, `ljust`, `rjust`, `zfill`, `partition`, `expandtabs`, `swapcase`...) and list `index`
  and `copy` go to the embedder's unknown-method hook like any unknown method; the bare engine
  fails.
- Complex numbers do not exist: where Python's `**` turns to a complex result (`(-1) ** 0.5`), we
  fail instead.
- Strings are UTF-8 text: a lone surrogate (`'\\ud800'`, or a pair written as two escapes) cannot
  be one, so its escape is a syntax error where Python keeps it (and fails only when writing it).
- Objects print as short texts of their own, not Python's reprs with addresses: a cycler or
  joiner as `<Cycler object>` / `<Joiner object>`, `range` / `dict` / `namespace` as
  `<function range>`..., a caller as `<Macro 'caller'>`, `self` as `<TemplateReference>`, a block of
  it as `<BlockReference 'a'>`; a method not called (`s.upper`) is undefined and prints nothing.
- `dict.items()`, `.keys()`, `.values()` and `range()` give lists, so printing one directly shows
  a list (`[('a', 1)]`) where Python shows its view or range object (`dict_items([...])`).
- Jinja2 folds constant expressions at compile time and loses the safe mark on the way
  (`'<b>'|safe ~ '<i>'` prints fully escaped); we keep the mark, as Jinja2 does for variables.
  Folding also turns a slice of a constant that cannot be sliced (`(0)[1:]`, `'ab'['x':]`) into
  undefined; we fail, as Jinja2 does for variables.
- Names are the characters as written, in every scope. Jinja2 compares template-local names
  (`set`, loop variables, macro parameters) after NFKC normalisation, because Python normalises
  the identifiers of the code Jinja2 generates, but context names exactly; so there `ﬁ` and `fi`,
  or a precomposed and a decomposed `é`, are one local variable and two context variables.
- Which characters make names follows ICU's Unicode version (15.0 or later), where Python 3.11
  has 14.0: a letter added since, such as U+11F04 (Kawi), is a name for us and an unexpected
  character for Jinja2 (from Unicode 15.1 on, so are ZWNJ and ZWJ inside a name).
- A macro that outlives the loop or `with` block defining it no longer sees that block's
  variables: they are undefined. Jinja2 shows its internal `missing` marker for the loop or `with`
  targets, or, when a later loop of the same variable name runs, that loop's value.
- Hostile sizes are bounded: `range` beyond 1,000,000 items, repetition past 64 MiB, nesting past
  200 levels, format widths past 100,000 (written or given by `*`), indents past 10,000, strings
  (JSON text included) past 64 MiB, iterating a string of more than 1,000,000 characters and
  renders past the evaluation budget fail with "limit exceeded".
"""

from __future__ import annotations

import pprint
import string

import jinja2
import minijinja
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from test_engine_driver import DRIVER, render_ours

pytestmark = pytest.mark.skipif(DRIVER is None, reason="zelk-jinja is not built")

CONTEXT = {
    "users": [
        {"name": "ann", "age": 30, "tags": ["a", "b"], "admin": True},
        {"name": "bob", "age": 20, "tags": [], "admin": False},
        {"name": "cy", "age": 40, "tags": ["c"], "admin": False},
    ],
    "tools": [
        {"name": "search", "description": "Find <things>", "params": {"q": "string", "n": "int"}},
        {"name": "fetch", "description": "Get a URL", "params": {}},
    ],
    "d": {"b": 2, "a": 1, "c": None},
    "s": "Hello World",
    "n": 5,
    "f": 2.5,
    "empty": [],
    "nothing": None,
    "flag": True,
    "café": "crème",
    "ﬁ": "ligature",
}

TEMPLATES = {
    "base.j2": "<{% block head %}H{% endblock %}|{% block body %}B{% endblock %}>",
    "child.j2": "{% extends 'base.j2' %}{% block body %}C{{ super() }}{% endblock %}",
    "macros.j2": "{% macro item(x, sep='-') %}{{ sep }}{{ x }}{% endmacro %}{% set answer = 42 %}",
    "part.j2": "[{{ who|default('nobody') }}]",
    "tool.j2": "- {{ tool.name }}: {{ tool.description }}\n",
}

# (template, settings) — settings among trim, lstrip, keep, html
CORPUS: list[tuple[str, str]] = [
    # output, literals and display rules
    ("Hello {{ s }}!", ""),
    ("{{ 1 }} {{ -1 }} {{ 1.5 }} {{ 1e3 }} {{ 1_000 }} {{ 0x10 }} {{ 0o7 }} {{ 0b11 }}", ""),
    ("{{ 'a' 'b' }} {{ \"q'\" }} {{ 'x\\ty' }} {{ '\\u00e9\\x41' }}", ""),
    ("{{ true }} {{ True }} {{ false }} {{ none }} {{ None }} {{ nothing }}", ""),
    ("{{ [1, 'a', none, true, 1.5] }} {{ (1,) }} {{ () }} {{ (1, 'b') }} {{ {'a': [1, (2,)]} }}", ""),
    ("{{ d }} {{ users[0] }} {{ empty }} {{ ['it\\'s', 'a\"b', 'x\\\\y'] }}", ""),
    ("{{ 0.1 + 0.2 }} {{ 1e16 }} {{ 1e15 }} {{ 1.5e-7 }} {{ 123456789.123 }} {{ -0.0 }} {{ 1/3 }}", ""),
    ("{{ 1e308 * 10 }} {{ -1e308 * 10 }}", ""),
    # integers above the signed range as bounds and widths
    ("{{ 'abc'[:2 ** 63] }}|{{ 'abc'[2 ** 63:] }}|{{ [1, 2][::2 ** 63] }}|{{ 'abc'|truncate(2 ** 63) }}", ""),
    # arithmetic
    ("{{ n + 1 }} {{ n - 7 }} {{ n * 3 }} {{ n / 2 }} {{ n // 2 }} {{ n % 3 }} {{ n ** 2 }} {{ f * 2 }}", ""),
    ("{{ 7 // -2 }} {{ 7 % -2 }} {{ -7.5 // 2 }} {{ 7.5 % -2 }} {{ 2 ** -2 }} {{ 2 ** 3 ** 2 }} {{ -2 ** 2 }}", ""),
    ("{{ 'ab' * 3 }} {{ 3 * 'x' }} {{ [1] * 2 }} {{ [1] + [2] }} {{ (1,) + (2,) }} {{ 'a' + 'b' }}", ""),
    ("{{ true + 1 }} {{ 1 == 1.0 }} {{ 'a' ~ 1 ~ none ~ 2.0 }} {{ 1 < 2 < 3 }} {{ 3 > 2 > 2 }}", ""),
    ("{{ 1 / 0 }}", ""),
    ("{{ 1 // 0 }}", ""),
    ("{{ 1 + 'a' }}", ""),
    ("{{ [1] + (2,) }}", ""),
    ("{{ 1 < 'a' }}", ""),
    ("{{ 'x' * 3.0 }}", ""),
    # logic and comparisons
    ("{{ not flag }} {{ flag and n }} {{ nothing or 'dflt' }} {{ 0 or '' }} {{ not true or false and true }}", ""),
    ("{{ 2 in [1, 2] }} {{ 'ell' in s }} {{ 'z' not in s }} {{ 'a' in d }} {{ 1 in empty }}", ""),
    ("{{ 1 if n > 3 else 2 }} [{{ 'yes' if nothing }}] {{ 'a' if 0 else 'b' if 0 else 'c' }}", ""),
    ("{{ [1, 2] == [1, 2] }} {{ (1, 2) == [1, 2] }} {{ {'a': 1} == {'a': 1} }} {{ none == none }}", ""),
    # attribute, subscript, slices
    ("{{ users[0].name }} {{ users[-1]['age'] }} {{ d.a }} {{ d['b'] }} {{ users.0.name }} {{ users[9] }}", ""),
    ("{{ s[1:4] }} {{ s[::-1] }} {{ s[-3:] }} {{ [1, 2, 3, 4][::2] }} {{ [1, 2, 3][-2:] }} {{ s[0] }}", ""),
    ("{{ n[1:] }}", ""),
    ("{{ d[1:] }}", ""),
    ("{{ nothing[:1] }}", ""),
    ("{{ missing[1:] }}", ""),
    ("{{ missing.attr }}", ""),
    ("{{ missing[0] }}", ""),
    ("{{ nothing.attr }}|{{ n.real_attr }}|{{ d.zzz }}", ""),
    # if / for / loop object
    ("{% if n > 10 %}big{% elif n > 3 %}mid{% else %}small{% endif %}", ""),
    ("{% for u in users %}{{ loop.index }}:{{ u.name }}{% if not loop.last %}, {% endif %}{% endfor %}", ""),
    ("{% for k, v in d.items() %}{{ k }}={{ v }};{% endfor %}", ""),
    ("{% for x in empty %}x{% else %}empty{% endfor %}", ""),
    ("{% for x in [1, 2, 3, 4] if x is odd %}{{ x }}/{{ loop.index }}/{{ loop.length }} {% endfor %}", ""),
    (
        "{% for x in 'abc' %}{{ loop.index0 }}{{ loop.revindex }}{{ loop.revindex0 }}{{ loop.first }}"
        "{{ loop.last }}{{ loop.length }}{{ loop.depth }}{{ loop.depth0 }} {% endfor %}",
        "",
    ),
    ("{% for x in [1, 2, 3] %}{{ loop.previtem }}-{{ loop.nextitem }}|{% endfor %}", ""),
    ("{% for x in [1, 1, 2, 1] %}{{ loop.changed(x) }}{{ loop.cycle('a', 'b', 'c') }} {% endfor %}", ""),
    (
        "{% for item in [1, [2, [3]], 4] recursive %}{% if item is iterable %}<{{ loop(item) }}>"
        "{% else %}{{ item }}@{{ loop.depth }}{% endif %}{% endfor %}",
        "",
    ),
    ("{% for a, (b, c) in [(1, (2, 3))] %}{{ a }}{{ b }}{{ c }}{% endfor %}", ""),
    ("{% for a, b in [(1, 2, 3)] %}{% endfor %}", ""),
    ("{% for x in 5 %}{% endfor %}", ""),
    ("{% for x in range(10) %}{% if x == 3 %}{% break %}{% endif %}{{ x }}{% endfor %}", ""),
    # break and continue end only the innermost loop; loop names vanish after it
    ("{% for i in [1, 2] %}{% for j in [1, 2] %}{% if j == 2 %}{% break %}{% endif %}{{ i }}{{ j }}{% endfor %}|"
     "{% for k in [3, 4] if k > i %}{% continue %}{% endfor %}{{ k is defined }}{% endfor %}", ""),
    ("{% for x in range(6) %}{% if x is even %}{% continue %}{% endif %}{{ x }}{% endfor %}", ""),
    # `else` runs unless some pass reaches the end of the body: passes ending in break or continue do not
    ("{% for x in [1, 2] %}{% continue %}{% else %}E{% endfor %}|{% for x in [1, 2] %}{% break %}{% else %}E{% endfor %}|"
     "{% for x in [1, 2, 3] %}{% if x == 2 %}{% break %}{% endif %}{{ x }}{% else %}E{% endfor %}|"
     "{% for x in [[1], [2]] recursive %}{% if x is iterable %}{{ loop(x) }}{% else %}{% continue %}{% endif %}{% else %}E{% endfor %}", ""),
    ("{% for v in [1] %}{% break %}{% else %}{% set q = 0 %}[{{ q }}]{% endfor %}{% for v in [] %}{% else %}{% set r = 0 %}{% endfor %}{{ q }}{{ r }}", ""),
    # `loop` may not be assigned anywhere in a loop; a `with` target is a parameter, not an assignment
    ("{% for loop in [1] %}{% endfor %}", ""),
    ("{% for x in [1] %}{% if false %}{% set loop = 3 %}{% endif %}{% endfor %}", ""),
    ("{% for x in [1] %}{% for loop, y in [(1, 2)] %}{% endfor %}{% endfor %}", ""),
    ("{% set loop = 2 %}{{ loop }}{% for x in [1] %}{% with loop = 1 %}{{ loop }}{% endwith %}{% endfor %}", ""),
    ("{% macro m(a, b=1, a=2) %}{% endmacro %}", ""),
    # namespaces hold attributes; they are neither iterable nor sized nor JSON
    ("{% set ns = namespace(a=1) %}{{ ns|list }}", ""),
    ("{% set ns = namespace(a=1) %}{{ ns|length }}", ""),
    ("{% set ns = namespace(a=1) %}{{ 'a' in ns }}", ""),
    ("{% set ns = namespace(a=1) %}{{ ns|tojson }}", ""),
    ("{% set ns = namespace(a=1) %}{{ ns.a }}{{ ns['a'] }}{{ ns.b is defined }}", ""),
    # assignment and scoping
    ("{% set x = 3 %}{{ x }}{% set a, b = 1, 2 %}{{ a + b }}{% set t = 1, 2 %}{{ t }}", ""),
    ("{% set x = 0 %}{% for i in range(3) %}{% set x = x + 1 %}{{ x }}{% endfor %}{{ x }}", ""),
    ("{% set ns = namespace(c=0, items=[]) %}{% for i in range(4) %}{% set ns.c = ns.c + i %}{% endfor %}{{ ns.c }}", ""),
    # namespace attributes as items of a set target, never inside parentheses or as loop targets
    ("{% set ns = namespace(a=0, b=0) %}{% set ns.a, ns.b = 1, 2 %}{% set x, ns.b = 3, 4 %}{{ ns.a }}{{ ns.b }}{{ x }}", ""),
    ("{% set ns = namespace(a=0) %}{% set (ns.a, x) = 1, 2 %}", ""),
    ("{% set ns = namespace(a=0) %}{% set (ns.a) = 1 %}", ""),
    ("{% set ns = namespace(a=0) %}{% for ns.a in [1] %}{% endfor %}", ""),
    ("{% set ns = namespace(a=0, b=0) %}{% set ns.a, ns.b %}xy{% endset %}{{ ns.a }}{{ ns.b }}", ""),
    ("{% if true %}{% set y = 1 %}{% endif %}{{ y }}", ""),
    ("{% with a = 1, b = 2 %}{{ a + b }}{% endwith %}[{{ a }}]", ""),
    ("{% set t %}block {{ n }}{% endset %}[{{ t }}]{% set u | upper %}lo{% endset %}{{ u }}", ""),
    ("{% filter upper %}hello {{ s }}{% endfilter %}{% filter replace('a', 'b')|title %}a a{% endfilter %}", ""),
    ("{% do users.count(1) %}{{ 'done' }}", ""),
    # macros and call blocks
    ("{% macro m(a, b=2) %}[{{ a }}|{{ b }}]{% endmacro %}{{ m(1) }}{{ m(1, b=3) }}{{ m(b=4, a=5) }}{{ m() }}", ""),
    ("{% macro m() %}{{ varargs }}|{{ kwargs }}{% endmacro %}{{ m(1, 2, k='v') }}", ""),
    ("{% macro m(a) %}{% endmacro %}{{ m(1, 2) }}", ""),
    ("{% macro outer() %}<{{ caller() }}>{% endmacro %}{% call outer() %}inner {{ n }}{% endcall %}", ""),
    ("{% macro o(x) %}{{ caller(x * 2, x) }}{% endmacro %}{% call(v, w) o(4) %}got {{ v }}/{{ w }}{% endcall %}", ""),
    ("{% macro f() %}{{ p }}{% endmacro %}{% set p = 3 %}{{ f() }}", ""),
    # macros resolve free names when they run, from the scopes around their definition
    ("{% macro f() %}{{ p }}{% endmacro %}{{ f() }}{% set p = 3 %}{{ f() }}{% set p = 4 %}{{ f() }}", ""),
    ("{% for i in [1, 2] %}{% set k = i %}{% macro m() %}{{ k }}/{{ i }}/{{ y }}{% endmacro %}{% set k = k * 10 %}{% set y = 5 %}{{ m() }} {% endfor %}", ""),
    ("{% with a = 1 %}{% macro m() %}{{ a }}{% endmacro %}{% set a = 2 %}{{ m() }}{% endwith %}", ""),
    ("{% macro outer(p) %}{% set y = 1 %}{% macro inner() %}{{ p }}{{ y }}{% endmacro %}{% set y = 2 %}{{ inner() }}{% endmacro %}{{ outer(0) }}", ""),
    ("{% for i in [1, 2] %}{% macro m() %}{{ i }}{% endmacro %}{% for i in [8, 9] %}{{ m() }}{% endfor %}{% endfor %}", ""),
    ("{% set ns = namespace(m=none) %}{% for i in [1, 2, 3] %}{% set x = i * 10 %}{% macro m() %}{{ i }}{{ x }}{% endmacro %}{% if loop.first %}{% set ns.m = m %}{% endif %}{{ ns.m() }} {% endfor %}", ""),
    ("{% set ns = namespace(m=none) %}{% for i in [1, 2] %}{% for j in [1, 2] %}{% macro m() %}{{ i }}{{ j }}{% endmacro %}{% if i == 1 and j == 1 %}{% set ns.m = m %}{% endif %}{{ ns.m() }},{% endfor %}{% endfor %}", ""),
    ("{% set ns = namespace(m=none) %}{% macro outer(p) %}{% set q = p + 1 %}{% macro inner() %}{{ p }}/{{ q }}{% endmacro %}{% set ns.m = inner %}{% endmacro %}{{ outer(1) }}{{ ns.m() }}", ""),
    ("{% set ns = namespace(m=none) %}{% for i in [1, 2] %}{% set x = i %}{% macro m() %}[{{ x }}]{% endmacro %}{% set ns.m = m %}{% endfor %}{{ ns.m() }}", ""),
    ("{% macro fact(n) %}{% macro step() %}{{ n }}{% endmacro %}{{ step() }}{% if n > 1 %}{{ fact(n - 1) }}{% endif %}{{ step() }}{% endmacro %}{{ fact(3) }}", ""),
    ("{% macro w() %}{{ caller() }}{% endmacro %}{% for i in [1, 2] %}{% set z = i * 2 %}{% call w() %}{{ i }}{{ z }}{% endcall %}{% endfor %}", ""),
    ("{% macro fib(k) %}{{ k if k < 2 else fib(k - 1)|int + fib(k - 2)|int }}{% endmacro %}{{ fib(10) }}", ""),
    ("{% macro m(x) %}{{ x }}{% endmacro %}{{ m.name }} {{ m('<') }}", ""),
    # spread call arguments: *seq and **map in calls of macros, filters, tests, functions and methods
    ("{% macro m(a, b=2) %}[{{ a }}|{{ b }}|{{ varargs }}]{% endmacro %}{{ m(*[1]) }}{{ m(*[1, 3, 4]) }}{{ m(**{'b': 5, 'a': 6}) }}{{ m(1, *[], b=3, **{}) }}", ""),
    ("{% macro m() %}{{ varargs }}|{{ kwargs|dictsort }}{% endmacro %}{{ m(1, *'ab', k=2, **{'z': 3}) }} {{ m(k=1, *d) }}", ""),
    ("{{ ['a', 'b']|join(*['-']) }} {{ users|map(**{'attribute': 'name'})|join(*[', ']) }} {{ 9 is divisibleby(*[3]) }} {{ 9 is divisibleby(num=3) }} {{ 2 is in(seq=[2]) }}", ""),
    ("{{ 'a-b'.split(**{'sep': '-'}) }} {{ range(*[1, 4])|list }} {{ dict(**d) }} {{ dict(*missing) }} {{ 'x'|center(*(5,)) }} {{ s.replace(*['l', 'L']) }}", ""),
    ("{% macro o() %}<{{ caller(*varargs) }}>{% endmacro %}{% call(a, b) o(*[1, 2]) %}{{ a }}{{ b }}{% endcall %}", ""),
    ("{{ dict(*5) }}", ""),
    ("{{ n|round(*none) }}", ""),
    ("{{ dict(**[1]) }}", ""),
    ("{{ dict(**missing) }}", ""),
    ("{{ dict(**{1: 2}) }}", ""),
    ("{{ dict(a=1, **{'a': 2}) }}", ""),
    ("{% macro m(a) %}{% endmacro %}{{ m(1, **{'a': 2}) }}", ""),
    ("{% if false %}{{ dict(a=1, a=2) }}{% endif %}", ""),
    ("{{ dict(*[], *[]) }}", ""),
    ("{{ dict(**{}, k=1) }}", ""),
    ("{{ dict(*[], 1) }}", ""),
    ("{{ dict(**{}, *[]) }}", ""),
    # templates: include, import, extends
    ("{% include 'part.j2' %}{% for who in ['a', 'b'] %}{% include 'part.j2' %}{% endfor %}", ""),
    ("{% set who = 'w' %}{% include 'part.j2' without context %}{% include 'part.j2' %}", ""),
    ("{% include ['missing.j2', 'part.j2'] %}{% include 'missing.j2' ignore missing %}", ""),
    ("{% include 'missing.j2' %}", ""),
    ("{% for tool in tools %}{% include 'tool.j2' %}{% endfor %}", ""),
    ("{% import 'macros.j2' as m %}{{ m.item(1) }}{{ m.item(2, sep='+') }}{{ m.answer }}", ""),
    ("{% from 'macros.j2' import item, answer as a %}{{ item(a) }}", ""),
    ("{% extends 'base.j2' %}{% block head %}X{% endblock %}", ""),
    ("{% extends 'child.j2' %}{% block head %}G{{ super() }}{% endblock %}", ""),
    ("{% extends 'base.j2' %}{% block body %}{{ self.head() }}{{ super() }}{% endblock %}", ""),
    ("{% block a %}A{% endblock %}{{ self.a() }}", ""),
    # names: Python identifiers, not normalised
    ("{% set café = 1 %}{% for ü in [2] %}{{ café }}{{ ü }}{% endfor %}{% macro grüß(wer) %}Hallo {{ wer }}{% endmacro %}{{ grüß(wer='Ä') }}", ""),
    ("{{ 名前|default('-') }} {{ x٣ }}{{ a·b }}{{ ℘ }}{{ a‿b }} {{ café }} {{ ﬁ }}", ""),
    ("{{ a² }}", ""),
    ("{{ ٣ }}", ""),
    ("{{ ‿b }}", ""),
    ("{{ \u0301e }}", ""),
    ("{{ a€ }}", ""),
    # raw and comments
    ("{% raw %}{{ not }}{% if %}{% endraw %}{# a comment #}x", ""),
    ("a {#- trimmed -#} b {{- ' c ' -}} d", ""),
    # whitespace options
    # lstrip_blocks strips any white space but line breaks
    ("a\n \u00a0\u2003\x0b{% if true %}x{% endif %}\n\x1c{% if true %}y{% endif %}", "lstrip"),
    ("<ul>\n  {% for u in users %}\n  <li>{{ u.name }}</li>\n  {% endfor %}\n</ul>\n", "trim,lstrip"),
    ("<ul>\n  {% for u in users %}\n  <li>{{ u.name }}</li>\n  {% endfor %}\n</ul>\n", "trim"),
    ("<ul>\n  {% for u in users %}\n  <li>{{ u.name }}</li>\n  {% endfor %}\n</ul>\n", "lstrip"),
    ("<ul>\n  {% for u in users %}\n  <li>{{ u.name }}</li>\n  {% endfor %}\n</ul>\n", ""),
    ("a\n  {%+ if true %}b{% endif +%}\nc\n", "trim,lstrip"),
    ("x\n  {# c #}\ny\n\n", "trim,lstrip"),
    ("x\n\n", "keep"),
    ("x\n", ""),
    ("{% raw %}\n  {% endraw %}\nz", "trim,lstrip"),
    # autoescape
    ("{{ s ~ '<b>' }} {{ '<b>'|safe }} {{ '<&>\"\\''|e }} {{ s|safe ~ '<i>' }} {{ s|safe + '<i>' }}", "html"),
    ("{% macro m() %}<{{ caller() }}>{% endmacro %}{% call m() %}<x>{% endcall %}", "html"),
    ("{% autoescape false %}{{ '<' }}{% endautoescape %}{{ '<' }}", "html"),
    ("{% autoescape true %}{{ '<' }}{% endautoescape %}{{ '<' }}", ""),
    ("{{ tools|tojson }} {{ ['<a>']|join(', ') }} {{ ['<a>'|safe, '<b>']|join }}", "html"),
    ("{% set x %}<b>{% endset %}{{ x }}", "html"),
    # an autoescape block is a scope; safe text stays safe through %, format, replace, center, reverse and last
    ("{% autoescape false %}{{ '<' }}{% set q %}<{% endset %}{% endautoescape %}[{{ q }}]", "html"),
    ("{% set a = '<a>' %}{% set b = '<b>%s' %}{{ b|safe|format(a) }} {{ b|safe % a }} {{ b|safe % (a|safe) }} {{ ('%.3s|%r'|safe) % (a, 1) }} {{ a|safe|format }}", "html"),
    ("{% set a = '<a>' %}{{ a|replace('a', 'b'|safe) }} {{ a|safe|replace('<', '<i>') }} {{ a|replace('<'|safe, '[') }} {{ a|safe|replace('a', '&') }}", "html"),
    ("{% set a = '<a>' %}{{ a|safe|center(7) }}|{{ a|safe|reverse }}|{{ a|safe|first }}|{{ a|safe|last }}|{{ a|safe|list }}|{{ a|safe|title }}|{% for c in a|safe %}{{ c }}{% endfor %}", "html"),
    ("{% filter replace('<', '<b>') %}{{ '<a>' }}<i>{% endfilter %}", "html"),
    # strings: filters and methods
    ("{{ s|upper }} {{ s|lower }} {{ s|title }} {{ s|capitalize }} {{ s|length }} {{ s|wordcount }}", ""),
    ("{{ 'ß'|upper }} {{ 'éa b'|title }} {{ 'ÉCOLE'|lower }} {{ 'i̇'|upper }}", ""),
    # full title case mappings, and the final sigma after a cased character in the whole text
    ("{% set t = 'ß ŉ ﬁx ΑΣ ΣΑΣ. aΣ\\' ǆ ǅa İx xİ ﬃ ﬀ ᾳ ʼn ΑΣ̈ Σ' %}{{ t.title() }}|{{ t.capitalize() }}|{{ t|title }}|{{ t|capitalize }}|{{ t|lower }}|{{ t.lower() }}|{{ 'ßa'|capitalize }}", ""),
    ("[{{ '  x  '|trim }}] [{{ 'xxhixx'|trim('x') }}] [{{ 'hi'|center(7) }}] {{ s|replace('o', '0') }}", ""),
    ("{{ 'hello world foo bar'|truncate(13) }}|{{ 'abcdefghijkl'|truncate(8, true) }}|{{ 'short'|truncate(3, leeway=0) }}", ""),
    # a short value comes back as it is; cut safe text stays safe and its ending is escaped
    ("{{ [[]|truncate(5, leeway=0), 1] }} {{ {'a': 1}|truncate(3) }} {{ (x|truncate) is defined }}", ""),
    ("{{ ('<b> ' * 5)|safe|truncate(9, end='<>', leeway=0) }}|{{ ('<b> ' * 5)|truncate(9, leeway=0) }}", "html"),
    ("{{ ('<b> ' * 5)|safe|truncate(9, true, '&', 0) }}", ""),
    ("{{ range(20)|list|truncate(3, leeway=0) }}", ""),
    # a filter block is a scope of its own
    ("{% set q = 1 %}{% filter upper %}{% set q = 0 %}{% macro m() %}{% endmacro %}{{ q }}{% endfilter %}{{ q }}{{ m is defined }}", ""),
    ("{% set ns = namespace(a=1) %}{% filter upper %}{% set ns.a = 2 %}{% endfilter %}{{ ns.a }}", ""),
    # the title filter splits on separators and keeps a word's first character as the one it upper-cases
    ("{{ \"'hello' world (x)y-z {a} <b> [c]\"|title }}|{{ ['b', 'a']|title }}|{{ 'ΑΣ ΣΑΣ ßa'|title }}|{{ \"'hello' (x)y\".title() }}", ""),
    ("{{ ['b', 'a'] is lower }} {{ none is lower }} {{ {'A': 1} is upper }} {{ 1 is upper }} {{ x is lower }}", ""),
    # indent and wordwrap split lines at every line break Python knows
    ("{{ 'a\x0bb\x0cc\x1cd\x1de\x1ef\x85g\u2028h\u2029i'|indent(2) }}|{{ 'a\u2028b'|indent(1, true, true) }}", ""),
    # wordwrap is textwrap: white space kept inside lines, tabs kept, empty lines kept, hyphenated words split
    ("{{ 'a b\nc d e f\n\ng'|wordwrap(3) }}|{{ 'a  b   c'|wordwrap(3, wrapstring='|') }}|{{ 'a\tb c'|wordwrap(3) }}|{{ '  lead'|wordwrap(9) }}", ""),
    ("{{ 'well-known self-evident e--mail x---y 12-34 ab-cd-ef'|wordwrap(6, wrapstring='|') }}|{{ 'aaaa-bbbb-cccc'|wordwrap(5, break_on_hyphens=false) }}", ""),
    ("{{ 'averyverylongword-with-hyphens and more'|wordwrap(8, false, '|') }}|{{ '----ab ---- a--b'|wordwrap(3, wrapstring='|') }}|{{ 'é' * 9 ~ ' ü'|wordwrap(4) }}", ""),
    ("{{ 5|wordwrap(2) }}", ""),
    ("{{ none|wordwrap(2) }}", ""),
    ("{{ 'a\nb\n\nc'|indent }}|{{ 'a\nb'|indent(2, true) }}|{{ 'a\n\nb'|indent(1, blank=true) }}", ""),
    ("{{ '<p>Hi <b>there</b> &amp; you</p><!-- x -->'|striptags }}", ""),
    ("{{ 'the quick brown fox jumps over the lazy dog'|wordwrap(12) }}", ""),
    ("{{ 'a b/c?d=é'|urlencode }} {{ {'q': 'a b', 'n': 1}|urlencode }} {{ [('k', 'v')]|urlencode }}", ""),
    ("{{ '%s is %d' % ('x', 3) }} {{ '%5.2f|%-4d|%x|%o|%e|%G' % (3.14159, 7, 255, 8, 12345.678, 0.00001) }}", ""),
    ("{{ '%(a)s-%(b)03d' % {'a': 'x', 'b': 7} }} {{ '%c%%' % 65 }} {{ '%r' % 'q' }} {{ '%s'|format([1]) }}", ""),
    ("{{ '%d' % 'x' }}", ""),
    ("{{ '' % [] }} {{ 'x' % [1] }} {{ '%s' % [1] }} {{ 'x' % d }} {{ 'x' % missing }} {{ '%s|' % missing }}", ""),
    ("{{ '%(a)s' % missing }}", ""),
    ("{{ 'x' % 'a' }}", ""),
    ("{{ '{} and {:>5}|{:<4}|{:^6}|{:08.3f}|{:+d}|{:x}|{:,}'.format('a', 'b', 'c', 'd', 3.14159, 5, 255, 1234567) }}", ""),
    ("{{ '{0}{1}{0}'.format('a', 'b') }} {{ '{x}-{y!r}'.format(x=1, y='z') }} {{ '{:.2%}'.format(0.256) }}", ""),
    # format fields and attributes reach the numbers' own attributes
    ("{{ '{0.real}|{0.imag}|{1.real}|{2.real}|{0.denominator}'.format(3, 2.5, true) }} {{ (7).numerator }} {{ 2.5.imag }} {{ n.real }} {{ (3).nope }}", ""),
    ("{{ s.upper() }} {{ s.lower() }} {{ ' x '.strip() }} {{ 'xax'.strip('x') }} {{ ' x'.lstrip() }}. {{ 'x '.rstrip() }}.", ""),
    # past maxsplit the rest keeps its far white space
    ("{{ ' a  b  c '.split(None, 1) }} {{ 'a b '.split(None, 1) }} {{ ' a b '.split(None, 0) }} {{ ' a b c'.rsplit(None, 1) }} {{ ' a b '.rsplit(None, 0) }} {{ '  '.split(None, 0) }}", ""),
    ("{{ 'a\x85b\u2028c\u2029d\x1ce'.splitlines() }} {{ 'a\u2028b'.splitlines(true) }}", ""),
    # title case is neither upper nor lower case
    ("{{ 'ǅ' is upper }} {{ 'ǅ' is lower }} {{ 'ǅA'.isupper() }} {{ 'ǅa'.islower() }} {{ 'ⓐ'.islower() }} {{ 'Ⅷ'.isupper() }} {{ 'ª' is lower }}", ""),
    ("{{ '{:<08}'.format(5) }} {{ '{:^08}'.format(5) }} {{ '{:08}'.format('ab') }} {{ '{:*<08}'.format(5) }} {{ '{:08}'.format(-5) }} {{ '{:0>5}'.format(1) }}", ""),
    ("{{ s.split() }} {{ 'a,b,,c'.split(',') }} {{ 'a b c'.split(' ', 1) }} {{ 'a\nb\r\nc'.splitlines() }}", ""),
    ("{{ s.startswith('He') }} {{ s.endswith(('x', 'ld')) }} {{ s.find('o') }} {{ s.rfind('o') }} {{ s.count('l') }}", ""),
    ("{{ s.replace('l', 'L', 2) }} {{ '-'.join(['a', 'b']) }} {{ 'hello world'.title() }} {{ 'hELLO'.capitalize() }}", ""),
    ("{{ 'abc'.isalpha() }} {{ '123'.isdigit() }} {{ 'abc'.islower() }} {{ 'ABC'.isupper() }} {{ ' '.isspace() }} {{ 'Ab Cd'.istitle() }} {{ 'a1'.isalnum() }}", ""),
    ("{{ d.keys()|list }} {{ d.values()|list }} {{ d.items()|list }} {{ [1, 2, 1].count(1) }}", ""),
    # sequences
    ("{{ users|map(attribute='name')|join(', ') }} {{ users|map(attribute='x', default='-')|list }}", ""),
    ("{{ users|selectattr('admin')|map(attribute='name')|list }} {{ users|rejectattr('age', 'lt', 30)|list|length }}", ""),
    ("{{ [1, 2, 3, 4]|select('odd')|list }} {{ [1, 2, 3]|reject('even')|list }} {{ [0, 1, '']|select|list }}", ""),
    ("{{ ['b', 'A', 'c']|sort }} {{ ['b', 'A']|sort(case_sensitive=true) }} {{ users|sort(attribute='age', reverse=true)|map(attribute='name')|list }}", ""),
    ("{% for g in users|groupby('admin') %}{{ g.grouper }}:{{ g.list|map(attribute='name')|join }} {% endfor %}", ""),
    ("{% for k, items in users|groupby('age') %}{{ k }}{{ items|length }} {% endfor %}", ""),
    ("{{ d|dictsort }} {{ d|dictsort(by='key', reverse=true) }} {{ {'b': 1, 'A': 2}|dictsort }}", ""),
    # sort compares one-item lists: equal keys (undefined attributes too) tie without being ordered
    ("{{ d|sort(attribute='missing') }} {{ users|sort(attribute='missing')|map(attribute='name')|list }} {{ [3, 1]|sort(attribute='x') }} {{ [{'a': 1}, {'a': 1}]|sort }}", ""),
    ("{{ [{'a': 1}, {'b': 1}]|sort(attribute='b') }}", ""),
    ("{{ [{'a': 1}, {'a': 2}]|sort }}", ""),
    ("{{ [{'a': 1}, {'a': 1}]|groupby('b')|list }}", ""),
    ("{{ [1, 2, 3, 4, 5]|batch(2)|list }} {{ [1, 2, 3, 4, 5]|batch(2, 'x')|list }} {{ [1, 2, 3, 4, 5]|slice(3)|list }}", ""),
    ("{{ [3, 1, 2]|max }} {{ [3, 1, 2]|min }} {{ []|max }} {{ ['b', 'A']|max }} {{ users|max(attribute='age') }}", ""),
    ("{{ [1, 2, 3]|sum }} {{ users|sum(attribute='age') }} {{ [[1], [2]]|sum(start=[]) }}", ""),
    ("{{ [1, 1, 2, 'a', 'A']|unique|list }} {{ 'abc'|reverse }} {{ [1, 2]|reverse|list }} {{ 'ab'|list }}", ""),
    ("{{ [1, true, 1.0, 'A', 'a', (1, 2), (1, 2)]|unique|list }} {{ users|unique(attribute='age')|map(attribute='name')|list }}", ""),
    ("{{ users|unique|list }}", ""),
    ("{{ range(100000)|unique|list|length }}", ""),  # stays linear
    ("{{ users|first }} {{ users|last }} {{ empty|first }} {{ 'abc'|first }} {{ d|list }} {{ d|length }}", ""),
    ("{{ d|items|list }} {{ nothing|items|list }}", ""),
    ("{{ 1|length }}", ""),
    # numbers
    ("{{ '42'|int }} {{ '0x1f'|int(base=16) }} {{ '3.9'|int }} {{ 'x'|int(-1) }} {{ 3.9|int }} {{ '  7 '|int }}", ""),
    # Python reads Unicode decimal digits and white space in numbers
    ("{{ '٣'|int }} {{ '٣.٥'|float }} {{ '１２'|int }} {{ '\u00a012\u2003'|int }} {{ '1²'|int }} {{ '0x١٠'|int(base=16) }} {{ '1e'|float }} {{ 'iNfInItY'|float }} {{ '1_'|float }}", ""),
    # sizes are compared with the exact powers
    ("{{ 1e24|filesizeformat }} {{ 1e27|filesizeformat }} {{ 1e21|filesizeformat }} {{ 1e30|filesizeformat(true) }} {{ -1500|filesizeformat }} {{ 'nan'|float|filesizeformat }} {{ ' 1_500 '|filesizeformat }} {{ '٣٠٠٠'|filesizeformat }}", ""),
    ("{{ '1500abc'|filesizeformat }}", ""),
    ("{{ '-inf'|float|filesizeformat }}", ""),
    ("{{ '2.5'|float }} {{ 'x'|float }} {{ 3|float }} {{ -3|abs }} {{ -2.5|abs }}", ""),
    ("{{ 2.5|round }} {{ 3.5|round }} {{ 2.675|round(2) }} {{ 3.14159|round(1, 'floor') }} {{ 1.01|round(1, 'ceil') }} {{ 7|round }}", ""),
    ("{{ 1|filesizeformat }} {{ 999|filesizeformat }} {{ 1500|filesizeformat }} {{ 1536|filesizeformat(true) }} {{ 3e12|filesizeformat }}", ""),
    # conversions, defaults, json
    ("{{ 3|string ~ 1 }} {{ none|string }} {{ missing|default('d') }} {{ ''|default('e', true) }} {{ nothing|default('z') }}", ""),
    ("{{ d|tojson }} {{ 'é<>&\\''|tojson }} {{ [1.0, none, true, 'x']|tojson }} {{ {'b': [1, 2], 'a': 'x'}|tojson(indent=2) }}", ""),
    # named escapes: names and aliases in any case; rule-named characters exactly as written
    (r"{{ '\N{latin small letter a}\N{LF}\N{HANGUL SYLLABLE GA}\N{CJK UNIFIED IDEOGRAPH-04E00}\N{LATIN CAPITAL LETTER GHA}' }}", ""),
    (r"{{ '\N{Hangul Syllable GA}' }}", ""),
    (r"{{ '\N{cjk unified ideograph-4e00}' }}", ""),
    (r"{{ '\N{TANGUT IDEOGRAPH-17000}' }}", ""),
    (r"{{ '\N{KAWI SIGN CANDRABINDU}' }}", ""),  # assigned after Unicode 14
    (r"{{ '\N{LATIN' }}", ""),
    (r"{{ '\N{}' }}", ""),
    # keys are sorted before they become text: numbers numerically; kinds that do not order fail
    ("{{ {2: 1, 10: 2}|tojson }} {{ {true: 1, 0: 2, 1.5: 3}|tojson }} {{ {none: 1}|tojson }}", ""),
    ("{{ {'a': 1, 2: 3}|tojson }}", ""),
    ("{{ {none: 1, 2: 3}|tojson }}", ""),
    ("{{ {(1, 2): 1}|tojson }}", ""),
    ("{{ [1, [2]]|tojson(indent=-2) }}", ""),
    ("{{ 'tab\\there \\x01 \\u2028 \\U0001f600 plain \\\\ \\'q\\''|tojson }}", "html"),
    ("{{ {'class': 'a<b', 'id': none, 'n': 1}|xmlattr }} {{ [1, 'a']|pprint }}", ""),
    # pprint: keys sorted (unorderable ones by type name), lines wrapped at 80 as pprint.pformat lays them out
    ("{{ {'b': 1, 'a': [3, 2], 2: none, 1.5: 'x', (1, 2): 'y', none: 0, true: 1}|pprint }} {{ d|pprint }} {{ ((1,), (), 'a')|pprint }}", ""),
    ("{{ users|pprint }}\n{{ tools|pprint }}\n{{ [tools, (users, [d] * 3)]|pprint }}", ""),
    ("{{ ('lorem ipsum dolor sit amet ' * 8)|pprint }}\n{{ ['x' * 100, 'a b\\nc ' * 30, {'k': 'it\\'s \"q\" ' * 12}]|pprint }}", ""),
    ("{{ ('w' * 100)|pprint }}\n{{ ('line one\\n' * 12)|pprint }}\n{{ ('é ü ' * 30)|pprint }}\n{{ ['<b>'|safe * 30, ''] |pprint }}", ""),
    ("{{ [[[[[['deep ' * 4] * 3] * 2] * 2] * 2]]|pprint }}\n{{ range(40)|list|pprint }}\n{{ (range(30)|list,)|pprint }}", ""),
    # tests
    ("{{ missing is defined }} {{ missing is undefined }} {{ nothing is none }} {{ n is number }} {{ s is string }}", ""),
    ("{{ 3 is odd }} {{ 4 is even }} {{ 9 is divisibleby 3 }} {{ 9 is divisibleby(4) }} {{ 1 is integer }} {{ 1.0 is float }}", ""),
    ("{{ d is mapping }} {{ users is sequence }} {{ s is iterable }} {{ n is iterable }} {{ true is boolean }} {{ true is number }}", ""),
    ("{{ 1 is eq 1 }} {{ 1 is ne 2 }} {{ 1 is lt 2 }} {{ 2 is le 2 }} {{ 3 is gt 2 }} {{ 2 is ge 3 }} {{ 2 is in [1, 2] }}", ""),
    ("{{ 'ab' is lower }} {{ 'AB' is upper }} {{ none is sameas none }} {{ true is true }} {{ 1 is true }} {{ 'upper' is filter }} {{ 'odd' is test }}", ""),
    ("{{ ['b', 'a'] is lower }} {{ {'A': 1} is upper }} {{ none is lower }} {{ missing is lower }} {{ true is upper }}", ""),
    ("{{ n is not none }} {{ not n is none }} {{ range is callable }} {{ '<'|safe is escaped }}", ""),
    # globals
    ("{{ range(3)|list }} {{ range(1, 10, 3)|list }} {{ range(5, 0, -2)|list }} {{ dict(a=1, b=2) }}", ""),
    ("{% set c = cycler('a', 'b') %}{{ c.next() }}{{ c.next() }}{{ c.next() }}{{ c.current }}{% do c.reset() %}{{ c.next() }}", ""),
    ("{% set j = joiner('|') %}{% for i in range(3) %}{{ j() }}{{ i }}{% endfor %}", ""),
    ("{% set ns = namespace(a=1) %}{% set ns.b = 2 %}{{ ns.a }}{{ ns.b }}", ""),
    # syntax errors: both fail
    ("{% if x %}", ""),
    ("{% for %}{% endfor %}", ""),
    ("{{ x + }}", ""),
    ("{% endif %}", ""),
    ("{% block a %}{% endblock %}{% block a %}{% endblock %}", ""),
    ("{{ x|nosuchfilter }}", ""),
    ("{{ x is nosuchtest }}", ""),
    # unknown filters and tests under a condition fail only when they run; elsewhere at compile time
    ("{% if false %}{{ x|nosuch }}{% elif n > 9 %}{{ x is nosuch }}{% else %}ok{% endif %}", ""),
    ("{% if true %}{{ x|nosuch }}{% endif %}", ""),
    ("{% if n %}{% elif 1|nosuch %}{% else %}{{ 1|nosuch2 }}{% endif %}", ""),
    ("{% if x|nosuch %}{% endif %}", ""),
    ("{{ x|nosuch if false }}|{{ 1 if true else (2 is nosuch) }}|{{ [1|nosuch if false] }}", ""),
    ("{{ 1 if false else x|nosuch }}", ""),
    ("{% if false %}{% set y = 1|nosuch %}{% do 1|nosuch %}{% include 'x'|nosuch %}{% with a = 1|nosuch %}{% endwith %}{% endif %}", ""),
    ("{% if false %}{% for i in users|nosuch %}{% endfor %}{% endif %}{% for i in users %}{% if false %}{{ i|nosuch }}{% endif %}{% endfor %}", ""),
    ("{% if false %}{% for i in users %}{{ i|nosuch }}{% endfor %}{% endif %}", ""),
    ("{% if false %}{% for i in users %}{% else %}{{ 1|nosuch }}{% endfor %}{% endif %}", ""),
    ("{% for i in users if i is nosuch %}{% endfor %}", ""),
    ("{% if false %}{% macro m() %}{{ 1|nosuch }}{% endmacro %}{% endif %}", ""),
    ("{% if false %}{% macro m(a=1|nosuch) %}{% endmacro %}{% endif %}", ""),
    ("{% if false %}{% with a = 1 %}{{ 1|nosuch }}{% endwith %}{% endif %}", ""),
    ("{% if false %}{% filter nosuch %}x{% endfilter %}{% endif %}", ""),
    ("{% if false %}{% set x | nosuch %}a{% endset %}{% endif %}", ""),
    ("{% if false %}{% set x %}{{ 1|nosuch }}{% endset %}{% endif %}", ""),
    ("{% if false %}{% block b %}{{ 1|nosuch }}{% endblock %}{% endif %}", ""),
    ("{% if false %}{% autoescape true %}{{ 1|nosuch }}{% endautoescape %}{% endif %}", ""),
    ("{% macro m() %}{{ caller() }}{% endmacro %}{% if false %}{% call m() %}{{ 1|nosuch }}{% endcall %}{% endif %}", ""),
    ("{% macro m() %}{% endmacro %}{% if false %}{% call m(1|nosuch) %}{% endcall %}{% endif %}", ""),
    ("{% if false %}{% filter upper %}{% if false %}{{ 1|nosuch }}{% endif %}{% endfilter %}{% endif %}", ""),
    ("{% nosuchtag %}", ""),
    ("{{ 'unterminated }}", ""),
    ("{% macro m(a=1, b) %}{% endmacro %}", ""),
    ("{{ (1, 2 }}", ""),
]

# minijinja's additions, compared against minijinja
MINIJINJA_CORPUS = [
    "{{ 'a b  c'|split }} {{ 'a,b'|split(',') }} {{ 'a,b,c'|split(',', 1) }}",
    "{{ 'a\nb\r\nc'|lines }} {{ 0|bool }} {{ 'x'|bool }} {{ []|bool }}",
    "{{ [1, 2]|chain([3], [4])|list }} {{ [1, 2]|zip([3, 4])|list }} {{ [1, 2, 3]|zip('ab')|list }}",
]


def _settings(spec: str) -> dict[str, bool]:
    flags = set(filter(None, spec.split(",")))
    return {
        "trim_blocks": "trim" in flags,
        "lstrip_blocks": "lstrip" in flags,
        "keep_trailing_newline": "keep" in flags,
        "autoescape": "html" in flags,
    }


def _options(spec: str) -> tuple[str, ...]:
    s = _settings(spec)
    opts = []
    if s["trim_blocks"]:
        opts.append("--trim-blocks")
    if s["lstrip_blocks"]:
        opts.append("--lstrip-blocks")
    if s["keep_trailing_newline"]:
        opts.append("--keep-trailing-newline")
    if s["autoescape"]:
        opts += ["--auto-escape", "html"]
    return tuple(opts)


def render_jinja2(source: str, context: dict, spec: str = "", templates: dict[str, str] | None = None) -> tuple[str, str]:
    env = jinja2.Environment(
        loader=jinja2.DictLoader(templates or {}),
        extensions=["jinja2.ext.loopcontrols", "jinja2.ext.do"],
        **_settings(spec),
    )
    try:
        return "ok", env.from_string(source).render(**context)
    except Exception as exc:  # noqa: BLE001 - any failure counts as "fails"
        return "err", f"{type(exc).__name__}: {exc}"


def assert_same(source: str, context: dict, spec: str = "", templates: dict[str, str] | None = None) -> None:
    ours = render_ours(source, context, options=_options(spec), templates=templates)
    ref = render_jinja2(source, context, spec, templates)
    if ours[0] == ref[0] == "err":
        return
    assert ours == ref, f"template {source!r} with settings {spec!r}"


@pytest.mark.parametrize(("source", "spec"), CORPUS)
def test_corpus_matches_jinja2(source: str, spec: str) -> None:
    assert_same(source, CONTEXT, spec, TEMPLATES)


@pytest.mark.parametrize("source", MINIJINJA_CORPUS)
def test_minijinja_additions_match_minijinja(source: str) -> None:
    expected = minijinja.Environment().render_str(source, **CONTEXT)
    assert render_ours(source, CONTEXT) == ("ok", expected)


# urlize: each text through the filter with default arguments, then a few argument sets
URLIZE_TEXTS = [
    "http://example.com https://example.com/path?q=1#f www.example.com example.com a.com foo.example.org:8080/x",
    "(http://example.com) <http://example.com> http://example.com. http://example.com), see http://x.com/a_(b) now",
    "http://en.wikipedia.org/wiki/Foo_(bar) ((http://x.com/a(b))) (x.com x.com&gt;&gt;. &lt;http://example.com&gt;",
    "http://localhost http://localhost:80000 http://127.0.0.1:8000/x http://1.2.3.4567 http://1.2.3 1.2.3.4",
    "http://[::1]/ http://[2001:db8::1]:80 http://[1:2] HTTP://EXAMPLE.COM WWW.EXAMPLE.COM foo.INT ab.cd.com:99999",
    "http://xn--bcher-kva.example http://xn--b-c.x ſite.com http://straße.de http://例え.jp café.com http://١.٢.٣.٤",
    "www.x www.ab.cd http://x..com http://.com sub.domain.co.uk foo.info a.b.c.d.e.f.gov x.com, x.com... x.com)",
    "user@example.com mailto:user@example.com mailto:user@example.com?cc=x@y.com @user@example.com www.user@example.com",
    "a@b a@b.c x:y@example.com é@ü.de a@b-c.d_e.fg a@-b.com a@b.c-d name@[1.2.3.4]",
    "a & b <c> \"d\" 'e' http://x.com/?a=1&b=2 ftp://files.example.com tel:+123  spaced\n\nhttp://x.com\tend  ",
]
URLIZE_CALLS = [
    ("{{ s|urlize }}", ""),
    ("{{ s|urlize }}", "html"),
    ("{{ s|urlize(10) }}|{{ s|urlize(trim_url_limit=-3, nofollow=true) }}", ""),
    ("{{ s|urlize(rel='me  external', target='_blank') }}|{{ s|urlize(target='<x>', rel='a\"b') }}", ""),
    ("{{ s|urlize(extra_schemes=['ftp://', 'tel:']) }}", ""),
]


@pytest.mark.parametrize("text", URLIZE_TEXTS)
@pytest.mark.parametrize(("source", "spec"), URLIZE_CALLS)
def test_urlize_matches_jinja2(text: str, source: str, spec: str) -> None:
    assert_same(source, {"s": text}, spec)


@pytest.mark.parametrize(
    "source",
    [
        "{{ '<b>http://x.com</b> & more'|safe|urlize }} {{ 42|urlize }} {{ none|urlize }} {{ missing|urlize }}",
        "{{ 'tel:1'|urlize(extra_schemes=['tel']) }}",
        "{{ 'tel:1'|urlize(extra_schemes=[1]) }}",
        "{{ 'a.b+c-d:/x'|urlize(extra_schemes=['a.b+c-d:/']) }} {{ 't:1'|urlize(extra_schemes=['t:']) }}",
    ],
)
def test_urlize_inputs_and_scheme_checks_match_jinja2(source: str) -> None:
    for spec in ("", "html"):
        assert_same(source, {}, spec)


@pytest.mark.parametrize(
    ("source", "ours", "jinja2_text"),
    [
        ("{{ 2 ** 64 }}", ("err", "invalid operation: integer overflow (in inline:1)"), "18446744073709551616"),
        ("{{ 9223372036854775807 * 2 + 2 }}", ("err", "invalid operation: integer overflow (in inline:1)"), "18446744073709551616"),
        ("{{ range(2 ** 63, 2 ** 63 + 1)|list }}",
         ("err", "limit exceeded: range() arguments must fit a signed 64-bit integer (in inline:1)"),
         "[9223372036854775808]"),
        ("{{ [1, 2]|random }}", ("err", "unknown filter: filter random is unknown (in inline:1)"), None),
        ("{{ lipsum(1) }}", ("err", "undefined value (in inline:1)"), None),
        ("a\r\nb\r{{ 1 }}", ("ok", "a\r\nb\r1"), "a\nb\n1"),
        ("{{ d.get('a') }}", ("err", "unknown method: dict has no method named get (in inline:1)"), "1"),
        ("{{ [1].append(2) }}", ("err", "unknown method: list has no method named append (in inline:1)"), "None"),
        ("{{ d.update({}) }}", ("err", "unknown method: dict has no method named update (in inline:1)"), "None"),
        ("{{ (-1) ** 0.5 }}", ("err", "invalid operation: complex results are not supported (in inline:1)"),
         "(6.123233995736766e-17+1j)"),
        ("{{ '\\ud800'|length }}", ("err", "bad string escape: invalid code point in escape (in inline:1)"), "1"),
        ("{{ cycler(1) }} {{ joiner() }} {{ range }}", ("ok", "<Cycler object> <Joiner object> <function range>"), None),
        ("{% macro m() %}{{ caller }}{% endmacro %}{% call m() %}{% endcall %} {{ self }} [{{ s.upper }}]",
         ("ok", "<Macro 'caller'> <TemplateReference> []"), None),
        ("{{ d.items() }}", ("ok", "[('b', 2), ('a', 1), ('c', None)]"), "dict_items([('b', 2), ('a', 1), ('c', None)])"),
        ("{{ range(2) }}", ("ok", "[0, 1]"), "range(0, 2)"),
        ("{{ (0)[1:] }}", ("err", "invalid operation: 'int' object is not subscriptable (in inline:1)"), ""),
        ("{% set ﬁ = 2 %}{% set fi = 3 %}{{ ﬁ }}", ("ok", "2"), "3"),
        ("{{ \U00011f04 }}", ("ok", ""), None),
        (
            "{% set ns = namespace(m=none) %}{% for i in [1] %}{% macro m() %}[{{ i }}]{% endmacro %}"
            "{% set ns.m = m %}{% endfor %}{{ ns.m() }}{% for i in [7] %}{{ ns.m() }}{% endfor %}",
            ("ok", "[][]"),
            "[missing][7]",
        ),
        ("{{ 'ab'.center(6) }}", ("err", "unknown method: str has no method named center (in inline:1)"), "  ab  "),
        ("{{ 'a-b'.partition('-') }}", ("err", "unknown method: str has no method named partition (in inline:1)"),
         "('a', '-', 'b')"),
        ("{{ [1, 2].index(2) }}", ("err", "unknown method: list has no method named index (in inline:1)"), "1"),
        ("{{ range(2000000)|length }}", ("err", "limit exceeded: range has too many elements (limit 1000000) (in inline:1)"), "2000000"),
        ("{{ ('%*d' % (200000, 1))|length }}", ("err", "limit exceeded: width too big (in inline:1)"), "200000"),
        ("{{ [1]|tojson(indent=20000)|length }}", ("err", "limit exceeded: indent too large (in inline:1)"), "20005"),
        ("{{ ((['a' * 30000000] * 4)|string)|length }}", ("err", "limit exceeded: string too long"), None),
        ("{{ ('ab' * 600000)|join('-')|length }}",
         ("err", "limit exceeded: string has too many characters to iterate (limit 1000000) (in inline:1)"), "2399999"),
    ],
)
def test_deliberate_differences(source: str, ours: tuple[str, str], jinja2_text: str | None) -> None:
    assert render_ours(source, CONTEXT) == ours
    ref = render_jinja2(source, CONTEXT)
    if jinja2_text is not None:
        assert ref == ("ok", jinja2_text)


def test_trim_blocks_removes_one_crlf() -> None:
    # Jinja2 cannot be compared here (it rewrites line breaks); the expected text is exact.
    assert render_ours("{% if 1 %}\r\n\r\nx{% endif %}\r\n", options=("--trim-blocks",)) == ("ok", "\r\nx")


# ------------------------------------------------------------------ generated templates

@pytest.mark.parametrize("fmt", ["a%y", "%ß", "é%😀"])
def test_unsupported_percent_conversion_is_named_as_python_does(fmt: str) -> None:
    # A non-ASCII conversion character once came out as a lone UTF-8 byte.
    with pytest.raises(ValueError) as python_error:
        fmt % 0
    assert render_ours(f"{{{{ {fmt!r} % 0 }}}}", {}) == ("err", f"invalid operation: {python_error.value} (in inline:1)")


# JSON-shaped values wide, deep and wordy enough to need pprint's line breaks
pprint_values = st.recursive(
    st.none() | st.booleans() | st.integers(-(10**12), 10**12) | st.floats(allow_nan=False, allow_infinity=False)
    | st.text(alphabet="ab cd\n\t'\"\\\x07éü€ ", max_size=100),
    lambda inner: st.lists(inner, max_size=8) | st.dictionaries(st.text(alphabet="abcé'", max_size=10), inner, max_size=6),
    max_leaves=30,
)


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(pprint_values)
def test_pprint_matches_pformat(value: object) -> None:
    assert render_ours("{{ v|pprint }}", {"v": value}) == ("ok", pprint.pformat(value))


NAMES = ["n", "f", "s", "flag", "nothing", "users", "d", "empty", "missing"]
# Filters that yield lazy iterators in Jinja2 are followed by `list`: their repr is an object address.
FILTERS = ["upper", "lower", "length", "string", "trim", "title", "capitalize", "first", "last", "list", "reverse|list",
           "sort", "unique|list", "int", "abs", "tojson", "join", "default('z')", "replace('a', 'b')", "round", "float",
           "map(attribute='name')|list", "select('odd')|list", "sum", "max", "min", "batch(2)|list", "dictsort", "items|list",
           "center(5)", "indent(2)", "wordcount", "truncate(5, leeway=0)", "e",
           # with arguments, odd ones included
           "center(-3)", "indent('> ', true)", "indent(1, blank=true)", "truncate(3, true, '~', 0)", "wordwrap(3)",
           "wordwrap(4, false, '|')", "round(1, 'floor')", "round(-1, 'ceil')", "int(base=16)", "int(7)", "float(-1)",
           "join('-')", "join(attribute='name')", "sort(reverse=true)", "sort(case_sensitive=true)|list",
           "replace('l', 'L', 1)", "replace('', '.')", "batch(2, 0)|list", "slice(2)|list", "default(1, true)",
           "unique(case_sensitive=true)|list", "map('upper')|list", "reject('none')|list", "urlencode", "striptags",
           "filesizeformat", "filesizeformat(true)", "tojson(indent=1)", "trim('a')", "format(1)",
           "dictsort(reverse=true)"]
TESTS = ["defined", "undefined", "none", "odd", "even", "string", "number", "mapping", "sequence", "iterable",
         "divisibleby 2", "eq 1", "in [1, 2]", "lower", "upper", "integer", "float", "boolean", "true", "false",
         "callable", "escaped", "sameas none", "gt 1", "le 'm'", "divisibleby(0)"]
# Method calls and subscripts after an expression.
TRAILERS = [".upper()", ".lower()", ".title()", ".capitalize()", ".strip()", ".split()", ".split(',', 1)",
            ".split(None, 1)", ".rsplit(' ', 1)", ".splitlines()", ".startswith('a')", ".endswith(('b', 'c'))",
            ".replace('a', 'b')", ".count('a')", ".find('x')", ".isdigit()", ".isupper()", ".istitle()",
            ".format(1, 'x')", "|list|length", ".keys()|list", ".items()|list", "[0]", "[-1]", "['k']", ".name"]

small_text = st.text(alphabet=string.ascii_letters + " ,.-<>&'%{}\n\téßǅΣ 😀", max_size=8)


def literals() -> st.SearchStrategy[str]:
    return st.one_of(
        st.integers(-20, 20).map(str),
        st.sampled_from(["1000", "-999", "0x1f", "0o17", "0b101", "1_000"]),
        st.floats(-100, 100, allow_nan=False).map(lambda x: repr(round(x, 2))),
        st.sampled_from(["1e16", "1e-7", "0.1", "-0.0", "2.5", "1e300", "123456789.125"]),
        small_text.map(repr),
        st.sampled_from(["true", "false", "none", "[]", "[1, 2, 3]", "['b', 'a']", "{'k': 1}", "(1, 'x')",
                         "'a-b c'", "'%s-%d'", "'{}|{:>4}'", "'Ab Cd'", "'a\\nb'", "'12'", "' 3 '", "'0x1A'"]),
    )


def expressions() -> st.SearchStrategy[str]:
    # Slices of names only: Jinja2 folds a slice of a constant that cannot be sliced to undefined.
    leaf = st.one_of(literals(), st.sampled_from(NAMES), st.sampled_from(
        ["users[0].name", "d.a", "s[1:3]", "users|length", "s[::-1]", "s[-3:]", "users[1:]", "empty[::2]", "n[1:]",
         "d[:1]", "s[1:9:2]", "users[-1:0:-1]"]))

    def extend(inner: st.SearchStrategy[str]) -> st.SearchStrategy[str]:
        binops = st.sampled_from(["+", "-", "*", "//", "%", "~", "==", "!=", "<", ">=", "and", "or", "in", "not in"])
        return st.one_of(
            st.tuples(inner, binops, inner).map(lambda t: f"({t[0]} {t[1]} {t[2]})"),
            st.tuples(inner, st.sampled_from(FILTERS)).map(lambda t: f"{t[0]}|{t[1]}"),
            st.tuples(inner, st.sampled_from(TESTS), st.booleans()).map(
                lambda t: f"({t[0]} is {'not ' if t[2] else ''}{t[1]})"
            ),
            st.tuples(inner, inner, inner).map(lambda t: f"({t[0]} if {t[1]} else {t[2]})"),
            inner.map(lambda x: f"(not {x})"),
            inner.map(lambda x: f"[{x}, 1]"),
            st.tuples(inner, st.sampled_from(TRAILERS)).map(lambda t: f"({t[0]}){t[1]}"),
            st.tuples(inner, inner).map(lambda t: f"({t[0]} % {t[1]})"),
        )

    return st.recursive(leaf, extend, max_leaves=6)


def statements() -> st.SearchStrategy[str]:
    text = st.sampled_from(["x", " ", "\n", "  ", "a\n  b", "-"])
    output = expressions().map(lambda e: "{{ " + e + " }}")
    base = st.one_of(text, output)

    def extend(inner: st.SearchStrategy[str]) -> st.SearchStrategy[str]:
        body = st.lists(inner, min_size=1, max_size=3).map("".join)
        ws = st.sampled_from(["", "-"])
        return st.one_of(
            st.tuples(ws, expressions(), body, body).map(
                lambda t: f"{{%{t[0]} if {t[1]} %}}{t[2]}{{% else {t[0]}%}}{t[3]}{{% endif %}}"
            ),
            st.tuples(st.sampled_from(["users", "[1, 2, 3]", "d", "s", "empty", "range(3)"]), body, body).map(
                lambda t: f"{{% for v in {t[0]} %}}{{{{ loop.index }}}}{t[1]}{{{{ v }}}}{{% else %}}{t[2]}{{% endfor %}}"
            ),
            st.tuples(expressions(), body).map(lambda t: f"{{% set q = {t[0]} %}}{t[1]}{{{{ q }}}}"),
            st.tuples(body).map(lambda t: f"{{% macro mm(a, b=2) %}}{t[0]}{{{{ a }}}}{{% endmacro %}}{{{{ mm(1) }}}}"),
            body.map(lambda b: f"{{% filter upper %}}{b}{{% endfilter %}}"),
            # loop control, loop attributes and for-else
            st.tuples(expressions(), body, st.sampled_from(["break", "continue"]), body).map(
                lambda t: f"{{% for v in [1, 2, 3] %}}{{% if {t[0]} %}}{{% {t[2]} %}}{{% endif %}}{t[1]}"
                f"{{{{ loop.revindex }}}}{{{{ loop.previtem }}}}{{{{ loop.cycle('a', 'b') }}}}{{% else %}}{t[3]}{{% endfor %}}"
            ),
            # caller and scoping: set inside blocks, namespaces
            st.tuples(body, expressions()).map(
                lambda t: f"{{% macro cm() %}}<{{{{ caller(1) }}}}>{{% endmacro %}}{{% call(x) cm() %}}{t[0]}"
                f"{{% set q = x %}}{{{{ q }}}}{{% endcall %}}{{{{ q is defined }}}}"
            ),
            st.tuples(expressions(), body).map(
                lambda t: f"{{% set ns = namespace(v={t[0]}) %}}{{% for i in [1, 2] %}}{{% set ns.v = ns.v ~ i %}}{t[1]}"
                f"{{% endfor %}}{{{{ ns.v }}}}"
            ),
            st.tuples(expressions(), body).map(lambda t: f"{{% with w = {t[0]} %}}{t[1]}{{{{ w }}}}{{% endwith %}}"),
            st.tuples(st.sampled_from(["-", "+", ""]), body, st.sampled_from(["-", "+", ""])).map(
                lambda t: f"  {{%{t[0]} if true {t[2]}%}}\n{t[1]}\n  {{%{t[0]} endif {t[2]}%}}\n"
            ),
        )

    return st.recursive(base, extend, max_leaves=8)


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    body=st.lists(statements(), min_size=1, max_size=4).map("".join),
    spec=st.sampled_from(["", "trim,lstrip", "trim", "html", "keep"]),
)
def test_generated_templates_match_jinja2(body: str, spec: str) -> None:
    assert_same(body, CONTEXT, spec, TEMPLATES)
