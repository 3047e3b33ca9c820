"""Runs of blocks started from the workbench's forms, each through ``DevHost.run_block``.

One run at a time: the runner swaps the process's standard output, logging capture and the
viewer's running flow while a block runs, so two runs at once would mix what each printed.
A run started while another goes on waits its turn ("queued"). Each run keeps a list of
events (what the block printed, its log records, a Slurm block's job states) that the page
polls while it goes on, and once it ended its outputs, printed text, log records and the
viewer actions it queued.
"""

from __future__ import annotations

import io
import itertools
import json
import logging
import os
import sys
import threading
from dataclasses import dataclass, field
from typing import Any

from ..host.selection import RemoteSpecError, describe_remote
from ..runner import BlockRunError, DevHost, SlurmJobsFailed
from ..slurmtext import job_ids, state_counts, summary
from .common import plugin_traceback


def _plain(value: Any) -> Any:
    """``value`` as JSON can carry it (what it cannot encode as text)."""
    return json.loads(json.dumps(value, default=str))


@dataclass
class Run:
    """One run of a block, as the page sees it."""

    id: str
    block_id: str
    workdir: str
    state: str = "queued"  # then "running", "finished" or "failed"
    events: list[dict[str, Any]] = field(default_factory=list)
    result: dict[str, Any] | None = None
    error: str | None = None
    actions: list[dict[str, Any]] = field(default_factory=list)
    _lock: threading.Lock = field(default_factory=threading.Lock, repr=False)

    def add(self, kind: str, text: str, **extra: Any) -> None:
        with self._lock:
            self.events.append({"kind": kind, "text": text, **extra})

    def view(self, since: int = 0) -> dict[str, Any]:
        """What the page polls: the state, the events from number ``since`` on, and the end."""
        with self._lock:
            return {
                "id": self.id,
                "block": self.block_id,
                "state": self.state,
                "events": self.events[since:],
                "next": len(self.events),
                "result": self.result,
                "error": self.error,
            }


class _LiveOutput(io.TextIOBase):
    """Standard output while a block runs: each line the block prints becomes an event."""

    def __init__(self, run: Run, passed_to: Any):
        self.run = run
        self.passed_to = passed_to
        self.partial = ""

    def write(self, text: str) -> int:
        self.partial += text
        *lines, self.partial = self.partial.split("\n")
        for line in lines:
            self.run.add("print", line)
        if self.passed_to is not None:
            self.passed_to.write(text)
        return len(text)

    def flush(self) -> None:
        if self.passed_to is not None:
            self.passed_to.flush()

    def close_line(self) -> None:
        if self.partial:
            self.run.add("print", self.partial)
            self.partial = ""


class _LiveLog(logging.Handler):
    def __init__(self, run: Run):
        super().__init__(logging.DEBUG)
        self.run = run

    def emit(self, record: logging.LogRecord) -> None:
        try:
            self.run.add("log", f"{record.levelname}: {record.getMessage()}", level=record.levelname)
        except Exception:  # a record whose arguments do not fit its message
            self.handleError(record)


class _SlurmProgress:
    """A Slurm block's job states as events, one each time something other than the clock changed."""

    def __init__(self, run: Run):
        self.run = run
        self.last: tuple[Any, ...] | None = None

    def __call__(self, block: Any) -> None:
        jobs = list(block.jobs or [])
        key = (str(block.status), state_counts(jobs), job_ids(jobs))
        if key != self.last:
            self.last = key
            self.run.add("progress", f"slurm: block {key[0]}; jobs: {key[1]}; {key[2]}")

    def trouble(self, seconds: float | None, reason: str) -> None:
        if seconds is not None:
            self.run.add("progress", f"slurm: cannot reach the remote since {int(seconds)} s, retrying ({reason})")

    def cancelling(self, block: Any) -> None:
        self.run.add("progress", f"slurm: cancelling jobs {job_ids(block.jobs or [])}")


class Runs:
    """The runs of one workbench, numbered from 1, each in a folder of its own under ``root``."""

    def __init__(self, root: str, remote: str = "local", echo: bool = True):
        self.root = root
        self.remote = remote
        self.echo = echo
        self._runs: dict[str, Run] = {}
        self._numbers = itertools.count(1)
        self._one_at_a_time = threading.Lock()

    def __len__(self) -> int:
        return len(self._runs)

    def get(self, run_id: str) -> Run | None:
        return self._runs.get(run_id)

    @property
    def running(self) -> bool:
        return any(run.state in ("queued", "running") for run in self._runs.values())

    def start(
        self,
        block: Any,
        plugin: Any,
        settings: dict[str, Any],
        inputs: dict[str, Any],
        remote: str | None,
        config: str | None = None,
    ) -> Run:
        """Run a copy of ``block`` in a thread of its own; the :class:`Run` tells how it goes."""
        number = next(self._numbers)
        run = Run(str(number), block.id, os.path.join(self.root, f"run-{number}"))
        self._runs[run.id] = run
        thread = threading.Thread(
            target=self._work,
            args=(run, block, plugin, settings, inputs, remote or self.remote, config),
            name=f"nimbo-serve-run-{number}",
            daemon=True,
        )
        thread.start()
        return run

    def _work(
        self,
        run: Run,
        block: Any,
        plugin: Any,
        settings: dict[str, Any],
        inputs: dict[str, Any],
        remote: str,
        config: str | None,
    ) -> None:
        with self._one_at_a_time:
            run.state = "running"
            run.add("status", f"running {block.id} on remote '{remote}'")
            output = _LiveOutput(run, sys.stdout if self.echo else None)
            handler = _LiveLog(run)
            saved_stdout = sys.stdout
            sys.stdout = output  # the runner passes what the block prints on to the stream it finds here
            logging.getLogger().addHandler(handler)
            try:
                result = DevHost(echo=True).run_block(
                    block,
                    settings,
                    inputs,
                    remote,
                    run.workdir,
                    plugin=plugin,
                    config=config,
                    timeout=None,
                    progress=_SlurmProgress(run),
                    placed=lambda copy: self._placed(run, copy),
                )
            except SlurmJobsFailed as exc:
                self._failed(run, str(exc), exc.result)
            except (BlockRunError, RemoteSpecError) as exc:
                self._failed(run, str(exc))
            except Exception as exc:  # the block's own code
                self._failed(run, plugin_traceback(exc))
            else:
                self._finished(run, result)
            finally:
                logging.getLogger().removeHandler(handler)
                sys.stdout = saved_stdout
                output.close_line()

    @staticmethod
    def _placed(run: Run, copy: Any) -> None:
        target = describe_remote(copy.remote._remote)
        submits = f", submits to {target}" if target else ""
        run.add("status", f"placed on remote '{copy.remote.name}'{submits}; work folder {run.workdir}")

    @staticmethod
    def _report(result: Any) -> dict[str, Any]:
        report = {
            "outputs": _plain(result.outputs),
            "printed": result.printed,
            "logs": result.messages,
            "actions": _plain(result.actions),
            "slurm": None,
        }
        if result.status is not None:
            report["slurm"] = summary(result.status, result.jobs)
        return report

    def _finished(self, run: Run, result: Any) -> None:
        report = self._report(result)
        with run._lock:
            run.actions = report["actions"]
            run.result = report
            run.state = "finished"

    def _failed(self, run: Run, error: str, result: Any = None) -> None:
        report = self._report(result) if result is not None else None
        with run._lock:
            run.error = error
            run.result = report
            if report is not None:
                run.actions = report["actions"]
            run.state = "failed"
