"""Assertion helpers shared by the test files.

`type_error` spells the one TypeError text of a wrongly typed argument;
`nimbo_records` reads what the "Nimbo" logger recorded; `var` is the
variable factory of samples.py under the short name the tests use.
"""

from __future__ import annotations

from typing import Any

from samples import variable as var  # noqa: F401  (re-exported)


def type_error(name: str, expected: str, got: str) -> str:
    """The message of a parameter given an object of the wrong type."""
    return f"Argument '{name}' has incorrect type (expected {expected}, got {got})"


def nimbo_records(caplog: Any) -> list[tuple[int, str]]:
    """(level, message) of every record of the "Nimbo" logger so far, in order."""
    return [(r.levelno, r.getMessage()) for r in caplog.records if r.name == "Nimbo"]
