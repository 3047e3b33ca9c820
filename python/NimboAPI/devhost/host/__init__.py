"""The developer's host layer: the flow, the remotes manager with its remotes, and the
application delegate that the kit imports at call time as ``Server.FlowManager``,
``Server.RemotesManager`` and ``App``.

Nothing here is imported by ``import NimboAPI``; :func:`install` publishes these modules under
the host's names, and only the developer's host (the command, the testing API and the pytest
plugin) calls it.
"""

from __future__ import annotations

import contextlib
import importlib
import importlib.util
import sys
import types
from collections.abc import Iterator

# Host name -> module of this package that stands in for it.
HOST_MODULES = {
    "Server.FlowManager": "NimboAPI.devhost.host.FlowManager",
    "Server.RemotesManager": "NimboAPI.devhost.host.RemotesManager",
    "App": "NimboAPI.devhost.host.App",
}


class HostAlreadyPresent(RuntimeError):
    """A real host (or another stand-in) already provides the host modules."""


def _provided_elsewhere(name: str) -> bool:
    if name in sys.modules:
        return getattr(sys.modules[name], "__nimbo_devhost__", False) is not True
    try:
        return importlib.util.find_spec(name) is not None
    except (ImportError, ValueError):
        return False


def installed() -> bool:
    """True when this package's stand-ins are the host modules of this interpreter."""
    return all(getattr(sys.modules.get(name), "__nimbo_devhost__", False) is True for name in HOST_MODULES)


def install() -> bool:
    """Publish the stand-ins as ``Server``, ``Server.FlowManager``, ``Server.RemotesManager``
    and ``App``, unless a real host already provides them.

    :return: True when the stand-ins are in place (now or from an earlier call), False when a
        real host's modules are used instead (they are left untouched).
    """
    if installed():
        return True
    if any(_provided_elsewhere(name) for name in ("Server", *HOST_MODULES)):
        return False
    server = types.ModuleType("Server", "The developer's host stand-in for the host's server package.")
    server.__path__ = []  # a package, so "import Server.FlowManager" resolves through sys.modules
    server.__nimbo_devhost__ = True  # type: ignore[attr-defined]  # the mark that tells the stand-ins apart
    sys.modules["Server"] = server
    for host_name, own_name in HOST_MODULES.items():
        module = importlib.import_module(own_name)
        module.__nimbo_devhost__ = True  # type: ignore[attr-defined]
        sys.modules[host_name] = module
        if host_name.startswith("Server."):
            setattr(server, host_name.split(".", 1)[1], module)
    return True


def uninstall() -> None:
    """Take the stand-ins out of ``sys.modules`` again; a module that is not one of them (a real
    host's) is left where it is."""
    for name in ("Server", *HOST_MODULES):
        if getattr(sys.modules.get(name), "__nimbo_devhost__", False) is True:
            del sys.modules[name]


@contextlib.contextmanager
def installed_while() -> Iterator[bool]:
    """:func:`install` for the ``with`` block: the stand-ins it published are taken out at its
    end, and those that were in place before stay. Yields what :func:`install` returned."""
    already = installed()
    try:
        yield install()
    finally:
        if not already:
            uninstall()
