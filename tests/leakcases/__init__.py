"""Operations that tests/test_leaks.py repeats to find reference and memory leaks.

Every module of this package lists its operations in ``CASES``; a new class
family joins by adding a module (or a few rows to an existing one)::

    from leakcases import LeakCase
    from NimboAPI.plugins import PluginBlock

    CASES = [
        LeakCase("PluginBlock._minimalEncode", lambda s: s.fixture._minimalEncode(),
                 setup=lambda s: make_block(s)),
        LeakCase("PluginBlock(name=list)", lambda s: PluginBlock(s.items), raises=TypeError),
    ]
    WATCHED = {"Status.RUNNING": Status.RUNNING}   # optional

An operation receives the ``Sentinels`` of its run and should route them
through the code under test (as IDs, values, keys, arguments of failing
calls); their reference counts must be the same after many rounds as before.
``setup`` runs once, before the rounds, and its result is ``s.fixture``.
``raises`` names the exception a failing path must end in; the rounds then
repeat that failure.  Objects in ``WATCHED`` (class objects, enumeration
members, module constants) must keep their reference counts too.
"""

from __future__ import annotations

import importlib
import pkgutil
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

from strategies import Hostile


@dataclass(frozen=True)
class LeakCase:
    name: str
    op: Callable[[Sentinels], Any]
    raises: type[BaseException] | tuple[type[BaseException], ...] | None = None
    setup: Callable[[Sentinels], Any] | None = None

    def __repr__(self) -> str:
        return self.name


class Sentinel:
    """A plain instance with a __dict__, passed where any value is allowed."""


class Sentinels:
    """Fresh objects (none cached or interned by the interpreter) for one case."""

    def __init__(self) -> None:
        self.obj = Sentinel()
        self.text = "".join(["sentinel", "-text"])
        self.other_text = "".join(["other", "-text"])
        # A job ID of Slurm's form, where only such an ID is accepted.
        self.job_id = "".join(["123", "_4"])
        self.number = int("98765432109876543210")
        self.real = float("2.75")
        self.items = [self.other_text, self.obj]
        self.mapping = {self.text: self.obj}
        self.hostile = Hostile()
        self.fixture: Any = None

    def watched(self) -> dict[str, Any]:
        return {name: value for name, value in vars(self).items() if name != "fixture"}


def _modules():
    for info in sorted(pkgutil.iter_modules(__path__), key=lambda i: i.name):
        yield importlib.import_module(f"{__name__}.{info.name}")


def all_cases() -> list[LeakCase]:
    cases: list[LeakCase] = []
    for module in _modules():
        cases.extend(getattr(module, "CASES", []))
    names = [case.name for case in cases]
    duplicates = sorted({name for name in names if names.count(name) > 1})
    if duplicates:
        raise ValueError(f"duplicate leak case names: {duplicates}")
    return cases


def watched_objects() -> dict[str, Any]:
    watched: dict[str, Any] = {}
    for module in _modules():
        watched.update(getattr(module, "WATCHED", {}))
    return watched
