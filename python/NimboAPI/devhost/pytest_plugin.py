"""The pytest plugin of the developer's host: the fixture ``nimbo_host``.

Installed with the kit (entry point ``pytest11``), so a plugin's tests only ask for the
fixture::

    def test_greeting(nimbo_host):
        plugin = nimbo_host.load_plugin("path/to/plugin")
        result = nimbo_host.run_block(plugin.getBlock("my_plugin.hello"), settings={"name": "Ada"})
        assert result.outputs == {"greeting": "Hello, Ada!"}

A Slurm block runs against a stand-in cluster after ``nimbo_host.fake_slurm()``: ``sbatch``,
``scontrol``, ``sacct``, ``squeue`` and ``scancel`` on PATH answer as a real Slurm does (their
answers are built from recorded real outputs) and run each job's script on this machine.
"""

from __future__ import annotations

from collections.abc import Iterator
from pathlib import Path
from typing import TYPE_CHECKING, Any

import pytest

if TYPE_CHECKING:
    from .fakeslurm import FakeSlurm
    from .runner import BlockResult


class NimboHost:
    """What the fixture gives: :class:`~NimboAPI.devhost.runner.DevHost` in the test's folder."""

    def __init__(self, tmp_path: Path, monkeypatch: pytest.MonkeyPatch):
        from .runner import DevHost

        self._tmp_path = tmp_path
        self._monkeypatch = monkeypatch
        self._runs = 0
        self.host = DevHost(workdir=None)
        self.slurm: FakeSlurm | None = None

    def load_plugin(self, directory: str) -> Any:
        """The ``Plugin`` of a plugin folder, loaded as the host loads it."""
        return self.host.load_plugin(directory)

    def run_block(
        self,
        block: Any,
        settings: dict[str, Any] | None = None,
        inputs: dict[str, Any] | None = None,
        remote: Any = None,
        workdir: str | None = None,
        **options: Any,
    ) -> BlockResult:
        """:meth:`DevHost.run_block <NimboAPI.devhost.runner.DevHost.run_block>`, each run in its own
        folder under the test's ``tmp_path`` unless ``workdir`` is given."""
        if workdir is None and options.get("flow") is None:
            self._runs += 1
            workdir = str(self._tmp_path / f"run{self._runs}")
        options.setdefault("poll", 0.05)
        options.setdefault("timeout", 120)
        return self.host.run_block(block, settings, inputs, remote, workdir, **options)

    def fake_slurm(self, **behaviour: Any) -> FakeSlurm:
        """Put the stand-in Slurm tools first on PATH for this test; returns the cluster.

        :param behaviour: see :class:`NimboAPI.devhost.fakeslurm.FakeSlurm`.
        """
        from .fakeslurm import FakeSlurm

        if self.slurm is None:
            self.slurm = FakeSlurm(str(self._tmp_path / "fake-slurm"), **behaviour)
            for key, value in self.slurm.environ().items():
                self._monkeypatch.setenv(key, value)
        return self.slurm


@pytest.fixture
def nimbo_host(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Iterator[NimboHost]:
    """The developer's host: load plugins and run their blocks as the desktop host would.

    The host modules it publishes (``Server``, ``App``) are taken out again after the test, so
    that the next test, and the code under test, see the interpreter as it was.
    """
    from .host import installed_while

    with installed_while():
        yield NimboHost(tmp_path, monkeypatch)
