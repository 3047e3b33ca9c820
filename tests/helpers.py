"""Assertion helpers shared by the test files.

`type_error` spells the one TypeError text of a wrongly typed argument;
`nimbo_records` reads what the "Nimbo" logger recorded; `var` is the
variable factory of samples.py under the short name the tests use;
`FailingFile` plays a file whose clean-up fails too; `WITH_CTRL_C` starts a
command that a test interrupts with SIGINT.
"""

from __future__ import annotations

import errno
from typing import Any

from samples import variable as var  # noqa: F401  (re-exported)

# A command started with SIGINT ignored (as every command started in the background of a
# script is, tests included, and the tests' own commands with them) keeps it ignored, and the
# interpreter raises no KeyboardInterrupt: a command whose Ctrl-C is tested starts with SIGINT
# as a terminal's foreground command has it.
WITH_CTRL_C = ["env", "--default-signal=INT"]


def type_error(name: str, expected: str, got: str) -> str:
    """The message of a parameter given an object of the wrong type."""
    return f"Argument '{name}' has incorrect type (expected {expected}, got {got})"


def nimbo_records(caplog: Any) -> list[tuple[int, str]]:
    """(level, message) of every record of the "Nimbo" logger so far, in order."""
    return [(r.levelno, r.getMessage()) for r in caplog.records if r.name == "Nimbo"]


class FailingFile:
    """A real file whose method `failing` raises OSError, as on a disk gone
    bad; once it has, close() closes the file and raises too: the clean-up of
    a step that failed failing in turn."""

    def __init__(self, file: Any, failing: str) -> None:
        self._file = file
        self._failing = failing
        self._failed = False

    def __getattr__(self, name: str) -> Any:
        if name == self._failing:

            def fail(*args: Any) -> None:
                self._failed = True
                raise OSError(errno.EIO, f"{name} failed")

            return fail
        return getattr(self._file, name)

    def close(self) -> None:
        self._file.close()
        if self._failed:
            raise OSError(errno.EIO, "close failed")
