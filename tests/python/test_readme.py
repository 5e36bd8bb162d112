"""The README's Python examples run as written from the repository root."""

import pathlib
import re

import pytest

REPOSITORY = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES = re.findall(r"^```python\n(.*?)^```", (REPOSITORY / "README.md").read_text(encoding="utf-8"),
                      re.S | re.M)


def test_readme_has_python_examples():
    assert EXAMPLES


@pytest.mark.parametrize("example", EXAMPLES, ids=[f"example{i + 1}" for i in range(len(EXAMPLES))])
def test_readme_example_runs(example, monkeypatch):
    monkeypatch.chdir(REPOSITORY)
    exec(compile(example, "README.md", "exec"), {"__name__": "readme_example"})
