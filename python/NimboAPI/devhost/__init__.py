"""The developer's host: runs, checks and tests plugins without the desktop application.

``nimbo-dev`` (or ``python -m NimboAPI.devhost``) is its command; :func:`run_block` runs one
block as the host does; the pytest fixture ``nimbo_host`` does the same inside tests. The host
modules the kit imports (``Server``, ``App``) are published by these entry points only, never
by importing this package.
"""

from typing import Any

__all__ = ["BlockInputError", "BlockResult", "BlockRunError", "DevHost", "load_plugin", "run_block"]


def __getattr__(name: str) -> Any:
    # Lazily, so that importing the package (and its host layer) loads no extension module.
    if name in ("run_block", "DevHost", "BlockResult", "BlockRunError", "BlockInputError", "SlurmJobsFailed"):
        from . import runner

        return getattr(runner, name)
    if name == "load_plugin":
        from .loader import load_plugin

        return load_plugin
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
