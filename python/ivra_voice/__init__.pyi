"""IVRA Python module."""

from typing import Any, final

__version__: str

class PyIvraError(Exception): ...

IvraError = PyIvraError
