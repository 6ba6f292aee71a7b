"""The type stubs stay true to the module and usable from typed code: stubtest finds no difference
beyond its allowlist, pyright finds every public name typed, the README's examples and
examples/*.py pass mypy --strict and pyright --strict for every supported Python, and the API
reference renders every default as a value. Each checker runs once per Python version, the
versions side by side."""

import ast
import html
import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import ivra_voice

ROOT = Path(__file__).resolve().parents[2]
STUB = ROOT / "python" / "ivra_voice" / "__init__.pyi"
README = ROOT / "README.md"
EXAMPLES = sorted((ROOT / "examples").glob("*.py"))
# The Python versions the package supports (pyproject's requires-python and up).
PYTHONS = ["3.10", "3.11", "3.12", "3.13"]
# Where the imported package lies: the build's staging directory or an installation.
PACKAGE_ROOT = Path(ivra_voice.__file__).resolve().parents[1]


def python_blocks(text):
    return re.findall(r"```python\n(.*?)```", text, re.S)


def checker_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(PACKAGE_ROOT), str(ROOT)])
    env["PYRIGHT_PYTHON_IGNORE_WARNINGS"] = "1"  # no look-up of newer pyright releases
    return env


def run_side_by_side(commands, cwd):
    """Runs the commands at once; returns (command, exit code, output) for each."""
    procs = [
        subprocess.Popen(c, cwd=cwd, env=checker_env(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        for c in commands
    ]
    return [(c, p.wait(timeout=300), p.communicate()[0]) for c, p in zip(commands, procs)]


@pytest.fixture(scope="module")
def typed_code(tmp_path_factory):
    """The README's examples as files, and the example scripts."""
    tmp = tmp_path_factory.mktemp("typed_code")
    files = []
    for i, code in enumerate(python_blocks(README.read_text())):
        files.append(tmp / f"readme_{i}.py")
        files[-1].write_text(code)
    return tmp, files + EXAMPLES


def test_the_staged_stub_is_the_source():
    # The checks below read the stub next to the module; a stale copy would hide a change.
    assert Path(ivra_voice.__file__).with_name("__init__.pyi").read_text() == STUB.read_text()


def test_the_module_page_shows_the_readme_examples():
    doc = ast.get_docstring(ast.parse(STUB.read_text()))
    assert doc.startswith("IVRA Python module.\n")
    assert python_blocks(doc) == python_blocks(README.read_text())


def test_stubtest_finds_no_difference_beyond_the_allowlist():
    # Unused allowlist entries are errors too, so the list cannot outlive what it excuses.
    allowlist = ROOT / "python" / "stubtest_allowlist.txt"
    [(_, code, out)] = run_side_by_side(
        [[sys.executable, "-m", "mypy.stubtest", "ivra_voice", "--concise", "--allowlist", str(allowlist)]], ROOT
    )
    assert code == 0, out


def test_examples_pass_mypy_strict(typed_code):
    tmp, files = typed_code
    commands = [
        [sys.executable, "-m", "mypy", "--strict", "--follow-imports=silent", "--python-version", version,
         "--python-executable", sys.executable, "--cache-dir", str(tmp / f"mypy-{version}"), "--no-color-output",
         *map(str, files)]
        for version in PYTHONS
    ]
    failed = [f"{c[c.index('--python-version') + 1]}:\n{out}" for c, code, out in run_side_by_side(commands, ROOT) if code]
    assert not failed, "\n".join(failed)


def test_examples_pass_pyright_strict(typed_code):
    tmp, files = typed_code
    commands = []
    for version in PYTHONS:
        config = tmp / f"pyright-{version}.json"
        config.write_text(json.dumps({
            "typeCheckingMode": "strict",
            "pythonVersion": version,
            "pythonPlatform": "Linux",
            "extraPaths": [str(PACKAGE_ROOT), str(ROOT)],
            "include": [str(f) for f in files],
        }))
        commands.append([sys.executable, "-m", "pyright", "--pythonpath", sys.executable, "--project", str(config)])
    # And every public name of the package has a known type (a stub without annotations still
    # passes the examples where they do not use it).
    commands.append([sys.executable, "-m", "pyright", "--pythonpath", sys.executable, "--verifytypes", "ivra_voice",
                     "--ignoreexternal"])
    failed = [f"{c[-1]}:\n{out}" for c, code, out in run_side_by_side(commands, tmp) if code]
    assert not failed, "\n".join(failed)


def stub_init_defaults():
    """(class name, parameter, default source) for each constructor default in the stub that is
    not a literal: stubtest compares literals with the module's signatures, which show these
    (enum members) as "..."."""
    for node in ast.parse(STUB.read_text()).body:
        if not isinstance(node, ast.ClassDef):
            continue
        for item in node.body:
            if isinstance(item, ast.FunctionDef) and item.name == "__init__":
                params = item.args.args[len(item.args.args) - len(item.args.defaults):]
                for param, default in zip(params, item.args.defaults):
                    if not isinstance(default, ast.Constant):
                        yield node.name, param.arg, ast.unparse(default)


def test_constructor_defaults_are_the_modules():
    """A default-constructed object holds what the stub gives as the default of each of these."""
    checked = 0
    for cls_name, param, source in stub_init_defaults():
        cls = getattr(ivra_voice, cls_name)
        try:
            obj = cls()
        except TypeError:
            continue  # a required argument: nothing to compare
        if not hasattr(obj, param):
            continue
        got = getattr(obj, param)
        assert got == eval(source, vars(ivra_voice)), f"{cls_name}({param}={source}): {got!r}"
        checked += 1
    assert checked >= 2  # IvraApmConfig's enum defaults


def test_the_reference_shows_defaults_as_values(tmp_path):
    # Warnings are errors: pdoc reports a stub it cannot match with the module as a warning.
    out = tmp_path / "docs"
    subprocess.run(
        [sys.executable, "-W", "error", str(ROOT / "python" / "build_reference.py"), str(out)],
        env=checker_env(), check=True,
    )
    text = html.unescape(re.sub(r"<[^>]+>", "", (out / "ivra_voice.html").read_text()))
    text = re.sub(r"\s+", " ", text)
    assert "Ellipsis" not in text
    for want in (
        "kind: IvraSocketType = IvraSocketType.Reliable",
        "noise_suppression_level: IvraNoiseSuppressionLevel = IvraNoiseSuppressionLevel.None",
        "gain_controller_version: IvraGainControllerVersion = IvraGainControllerVersion.None",
        "packet_loss_perc: int = 15",
        "class IvraError(builtins.Exception)",
        "Joining a room",
    ):
        assert want in text, want
