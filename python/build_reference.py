"""Renders the API reference of ivra_voice with pdoc: `build_reference.py OUTPUT_DIR`.

pdoc takes the signatures and docstrings from the type stubs, which it runs as Python. A stub's
defaults are written for type checkers, not to run: `IvraSocketType.Reliable` names a class that
the stub defines further down, and a member named None can only be written
`getattr(IvraNoiseSuppressionLevel, "None")`. So before the stub runs, every default that is not a
literal becomes a placeholder that shows its source text, and the reference reads
`kind: IvraSocketType = IvraSocketType.Reliable` instead of failing to load the stub.
"""

from __future__ import annotations

import ast
import inspect
import sys
import types
import warnings
from pathlib import Path

import pdoc
import pdoc.doc_pyi


class StubDefault:
    """A default value of the stub, shown as the stub writes it."""

    def __init__(self, text: str) -> None:
        self.text = text

    def __repr__(self) -> str:
        return self.text


def default_text(node: ast.expr) -> str:
    # getattr(Enum, "None") is how a stub names a member called None.
    if (
        isinstance(node, ast.Call)
        and isinstance(node.func, ast.Name)
        and node.func.id == "getattr"
        and len(node.args) == 2
        and isinstance(node.args[1], ast.Constant)
        and isinstance(node.args[1].value, str)
    ):
        return f"{ast.unparse(node.args[0])}.{node.args[1].value}"
    return ast.unparse(node)


class ShowDefaults(ast.NodeTransformer):
    """Replaces each non-literal default of a function by a StubDefault of its source text."""

    def visit_arguments(self, node: ast.arguments) -> ast.arguments:
        node.defaults = [self.placeholder(d) for d in node.defaults]
        node.kw_defaults = [None if d is None else self.placeholder(d) for d in node.kw_defaults]
        return node

    @staticmethod
    def placeholder(node: ast.expr) -> ast.expr:
        if isinstance(node, ast.Constant):
            return node
        call = ast.Call(ast.Name("StubDefault", ast.Load()), [ast.Constant(default_text(node))], [])
        return ast.copy_location(call, node)


# The stub modules that pdoc imported, by module name.
STUBS: dict[str, types.ModuleType] = {}


def import_stub(module_name: str, stub_file: Path) -> types.ModuleType:
    """pdoc's stub import, with the defaults made displayable."""
    tree = ast.fix_missing_locations(ShowDefaults().visit(ast.parse(stub_file.read_text(), str(stub_file))))
    module = types.ModuleType(module_name)
    module.__file__ = str(stub_file)
    module.StubDefault = StubDefault
    exec(compile(tree, str(stub_file), "exec"), module.__dict__)
    if "_Buffer" in module.__dict__ and sys.version_info < (3, 12):
        # Before 3.12 the stub widens the buffer protocol for numpy's sake; the reference names
        # the protocol itself.
        from typing_extensions import Buffer

        module._Buffer = Buffer
    STUBS[module_name] = module
    return module


def main(out: str) -> None:
    pdoc.doc_pyi._import_stub_file = import_stub
    # The docstrings use Google style sections (Args:, Returns:, Raises:) within Markdown.
    pdoc.render.configure(docformat="google", search=True, show_source=False)
    module = pdoc.doc.Module.from_name("ivra_voice")  # cached: pdoc.pdoc() renders this object
    with warnings.catch_warnings():
        # The exception class is named PyIvraError and bound as IvraError: pdoc takes it for a
        # variable, which the stub's class cannot annotate. It is shown as the class below.
        warnings.filterwarnings("ignore", "Error processing type stub for ivra_voice.IvraError:")
        members = module.members
    error = pdoc.doc.Class("ivra_voice", "IvraError", module.obj.IvraError, ("ivra_voice", "IvraError"))
    error.docstring = inspect.getdoc(STUBS["ivra_voice"].IvraError) or ""
    members["IvraError"] = error
    pdoc.pdoc("ivra_voice", output_directory=Path(out))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__.splitlines()[0])
    main(sys.argv[1])
