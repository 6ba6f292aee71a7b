"""The README's Python examples run as written: each block is executed, and every name it uses
from ivra_voice exists, so that the examples cannot drift from the module."""

import re
from pathlib import Path

import pytest

import ivra_voice

README = Path(__file__).resolve().parents[2] / "README.md"
BLOCKS = re.findall(r"```python\n(.*?)```", README.read_text(), re.S)


def test_the_readme_has_examples():
    assert len(BLOCKS) >= 3


@pytest.mark.parametrize("code", BLOCKS, ids=[f"block{i}" for i in range(len(BLOCKS))])
def test_readme_example_runs(code):
    exec(compile(code, str(README), "exec"), {"__name__": "readme_example"})
    for cls, attr in re.findall(r"ivra_voice\.(Ivra\w+)(?:\.(\w+))?", code):
        assert hasattr(ivra_voice, cls), cls
        if attr:
            assert hasattr(getattr(ivra_voice, cls), attr), f"{cls}.{attr}"
    # Methods called on the objects the examples make.
    for method in re.findall(r"\b(?:room|decoder|pool|generator)\.(\w+)\(", code):
        assert any(hasattr(getattr(ivra_voice, c), method) for c in dir(ivra_voice) if c.startswith("Ivra")), method
