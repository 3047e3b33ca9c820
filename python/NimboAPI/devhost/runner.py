"""Running one block through the host's lifecycle, without the desktop application.

What the host does for a block on a flow, in its order: copy the declared block, place the copy
on a flow (restoring its saved entry when there is one), apply the user's settings and inputs,
hand it the plugin's configuration, give it a remote, clean its run state and call it. A Slurm
block is then waited for (its jobs refreshed through its remote) and called again for its
final action. The viewer actions it queued, what it printed and what it logged are collected
in a :class:`BlockResult`.
"""

from __future__ import annotations

import contextlib
import io
import logging
import os
import stat
import sys
import tempfile
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from types import SimpleNamespace
from typing import Any, NoReturn

from . import host
from .host.FlowManager import FlowFileError, FlowValueError, read_json, saved_run_folder
from .loader import capture_logs
from .slurmtext import (
    cancel_ids,
    failed_groups,
    job_elapsed,  # noqa: F401  (importable from here, as before)
    job_ids,
    state_assumed,
)
from .values import BlockValueError, check_flow_entries, check_values, input_variables, missing_required, problem_lines


class BlockRunError(Exception):
    """The block could not be run as asked; the message says what is missing or wrong."""


class BlockInputError(BlockRunError, ValueError):
    """A setting or input the block does not have or cannot take, or a required value missing."""


class SlurmJobsFailed(BlockRunError):
    """The block's Slurm jobs failed and the block fails on Slurm errors; ``result`` holds the run."""

    def __init__(self, message: str, result: BlockResult):
        super().__init__(message)
        self.result = result


class FlowNotSaved(BlockRunError):
    """A value of the block cannot be stored in its flow file; the file keeps its last good save
    (with the jobs recorded when they were submitted)."""


class SlurmWaitTimeout(BlockRunError):
    """The block's Slurm jobs were still running when the time allowed ran out."""


class Interrupted(BlockRunError):
    """The run was interrupted (Ctrl-C) while waiting for the block's Slurm jobs.

    :ivar cancelled: the jobs were cancelled; when false they keep running (the cancel could not
        reach the cluster) and ``flow_path`` holds the flow to continue or cancel them from.
    :ivar jobs: the block's jobs as ID ranges (``1070_[0-999]``).
    :ivar cancel_ids: the IDs that ``scancel`` takes to cancel them (an array once).
    :ivar reason: why cancelling failed, when it did.
    """

    def __init__(
        self,
        message: str,
        *,
        cancelled: bool = True,
        jobs: str = "none",
        cancel_ids: list[Any] | None = None,
        flow_path: str | None = None,
        reason: str = "",
    ):
        super().__init__(message)
        self.cancelled = cancelled
        self.jobs = jobs
        self.cancel_ids = list(cancel_ids or [])
        self.flow_path = flow_path
        self.reason = reason


@dataclass
class BlockResult:
    """What one run of a block produced.

    :ivar outputs: the block's outputs after the run (output ID to value).
    :ivar actions: the viewer actions it queued, in order (the dictionaries the front-end gets).
    :ivar printed: what the block's code wrote to standard output.
    :ivar logs: the log records emitted while it ran (the "Nimbo" logger included, from DEBUG).
    :ivar block: the placed copy that ran; its ``extraData``, ``blockLogs``, ``jobs``... stay
        readable.
    :ivar flow: the flow the copy was placed on.
    :ivar resumed: the block continued from its saved entry instead of starting again.
    :ivar detached: the block's Slurm jobs were left running (``detach``); no final action ran.

    Read-only, worked out from the above:

    :ivar messages: the log records as text, ``"LEVEL: message"``.
    :ivar status: a Slurm block's final state (a ``Status``); None for other blocks.
    :ivar jobs: a Slurm block's job records (``SlurmJob``); empty for other blocks.
    :ivar assumed_jobs: the jobs whose final state is assumed (they left the queue and accounting
        did not answer).
    :ivar viewer_problems: what the viewer cannot draw of the queued actions (``ViewerProblem``),
        known without drawing.
    :ivar preview_html: a method: the queued actions as one self-contained HTML page with the viewer.
    :ivar screenshot: a method: the queued actions drawn in headless Chromium, written as a PNG.
    """

    outputs: dict[str, Any]
    actions: list[Any]
    printed: str
    logs: list[Any]
    block: Any
    flow: Any
    resumed: bool = False
    detached: bool = False

    @property
    def messages(self) -> list[str]:
        """The log records as text: "LEVEL: message"."""
        return [f"{record.levelname}: {record.getMessage()}" for record in self.logs]

    @property
    def status(self) -> Any:
        """The Slurm block's final state (a ``Status``), None for other blocks."""
        return getattr(self.block, "status", None) if _is_slurm(self.block) else None

    @property
    def jobs(self) -> list[Any]:
        """The Slurm block's job records, empty for other blocks."""
        return list(getattr(self.block, "jobs", None) or []) if _is_slurm(self.block) else []

    @property
    def viewer_problems(self) -> list[Any]:
        """What the viewer cannot show of the queued actions (``ViewerProblem``), known without
        drawing: colours that are not ``#RRGGBB``, representations and selections with no form,
        selections that match no atom."""
        from .viewer import check_actions

        return check_actions(self.actions)

    def preview_html(self, *, title: str | None = None) -> str:
        """A self-contained HTML page drawing the queued actions with the bundled Mol* build, the
        viewer problems listed beside it (needs the ``workbench`` extra)."""
        from .preview import preview_html

        return preview_html(self.actions, title=title or _preview_title(self.block))

    def screenshot(
        self,
        path: str | os.PathLike[str],
        *,
        browser: Any = None,
        width: int = 1024,
        height: int = 768,
        timeout: float = 300.0,
    ) -> Any:
        """Render the queued actions in headless Chromium and write a PNG; returns its
        ``ScreenshotInfo`` (share of drawn pixels, colours, the problems listed).

        :param browser: a :class:`~NimboAPI.devhost.browser.Browser` to reuse; default: one
            started for this picture.
        """
        from .browser import Browser
        from .preview import preview_html

        page = preview_html(self.actions, title=_preview_title(self.block), spin=False)
        if browser is not None:
            return browser.screenshot(page, path, width=width, height=height, timeout=timeout)
        with Browser() as own:
            return own.screenshot(page, path, width=width, height=height, timeout=timeout)

    @property
    def assumed_jobs(self) -> list[Any]:
        """The jobs whose state is an assumption: they left the queue and neither accounting nor
        the queue could say how they ended (a ``COMPLETED`` that nothing confirmed)."""
        return [job for job in self.jobs if state_assumed(job)]


def _preview_title(block: Any) -> str:
    return f"{getattr(block, 'id', 'block')}: viewer preview"


# What parseStatus logs for a job whose refresh failed in the remote call (the remote or the
# cluster did not answer); the job keeps its record and is asked again at the next reading.
REFRESH_FAILED = "Could not parse job status status for JobID %s: %s"


def _last_line(text: str, limit: int = 200) -> str:
    """The last line of an error text: where ssh, Slurm and the shell put what went wrong."""
    line = next((line.strip() for line in reversed(text.splitlines()) if line.strip()), "")
    return line if len(line) <= limit else line[: limit - 3] + "..."


class _ReadingTrouble:
    """Tells a progress object that has a ``trouble(seconds, reason)`` method when readings of
    the jobs fail and since how long (``seconds`` None once a reading succeeds again)."""

    def __init__(self, progress: Any):
        notify = getattr(progress, "trouble", None)
        self.notify = notify if callable(notify) else None
        self.since: float | None = None

    def after_reading(self, started: float, records: list[logging.LogRecord]) -> None:
        failures = [record for record in records if record.name == "Nimbo" and record.msg == REFRESH_FAILED]
        if failures:
            if self.since is None:
                self.since = started
            args = failures[-1].args
            reason = _last_line(str(args[1])) if isinstance(args, tuple) and len(args) > 1 else ""
            if self.notify is not None:
                self.notify(time.monotonic() - self.since, reason)
        elif self.since is not None:
            self.since = None
            if self.notify is not None:
                self.notify(None, "")


def _is_slurm(block: Any) -> bool:
    from NimboAPI.plugins import SlurmBlock

    return isinstance(block, SlurmBlock)


class _Tee(io.TextIOBase):
    """Keeps what is written and, when asked, passes it on to the real stream."""

    def __init__(self, echo_to: Any | None):
        self.parts: list[str] = []
        self.echo_to = echo_to

    def write(self, text: str) -> int:
        self.parts.append(text)
        if self.echo_to is not None:
            try:
                self.echo_to.write(text)
                self.echo_to.flush()
            except BrokenPipeError:
                # Whoever read the echo went away (`| head`): the block's own print must not fail
                # for it; what it prints is still kept.
                self.echo_to = None
        return len(text)

    def getvalue(self) -> str:
        return "".join(self.parts)


@dataclass
class RunOptions:
    """How :meth:`DevHost.run_block` runs a block, beyond what it runs: see its parameters."""

    plugin: Any = None
    config: str | None = None
    flow: str | None = None
    poll: float = 0.5
    timeout: float | None = 600
    progress: Callable[[Any], None] | None = None
    placed: Callable[[Any], None] | None = None
    detach: bool = False


@dataclass
class _Run:
    """One run in progress: the placed copy, its flow, and what it printed and logged so far."""

    block: Any
    flow: Any
    resumed: bool
    tee: _Tee
    logs: capture_logs = field(default_factory=capture_logs)


def read_flow_document(path: str) -> Any:
    """The JSON document of a flow file; a FIFO, a folder or a file that is not JSON is refused
    in one line (:class:`BlockRunError`), never waited on."""
    try:
        return read_json(path)
    except FlowFileError as exc:
        raise BlockRunError(f"flow {path}: {exc}") from None


def flow_entries(data: Any, path: str) -> list[dict[str, Any]]:
    """The saved block entries of a flow document (the developer's host's format, a bare list, or
    one entry)."""
    if isinstance(data, dict) and isinstance(data.get("blocks"), list):
        data = data["blocks"]
    elif isinstance(data, dict) and "id" in data:
        data = [data]
    if not isinstance(data, list) or not all(isinstance(entry, dict) for entry in data):
        raise BlockRunError(f"{path} is not a flow file: expected an object with a list of block entries")
    return data


def read_flow_entries(path: str) -> list[dict[str, Any]]:
    """The saved block entries of a flow file (the developer's host's format, or a bare list)."""
    return flow_entries(read_flow_document(path), path)


def _flow_base(data: Any) -> dict[str, Any]:
    """The document a run saves its block into: the file's own, with every key and block it had.
    A bare list or a single entry becomes the developer's host's format, which can hold the run
    folders beside the blocks."""
    if isinstance(data, dict) and isinstance(data.get("blocks"), list):
        return data
    return {"blocks": list(data) if isinstance(data, list) else [data]}


def _new_placed_id(entries: list[Any]) -> int:
    """A placed ID that no entry of the flow has."""
    taken = [entry.get("placedID") for entry in entries]
    return max([number for number in taken if isinstance(number, int) and not isinstance(number, bool)], default=0) + 1


class DevHost:
    """The developer's host: loads plugins and runs their blocks as the desktop host would.

    :param workdir: folder for flows and run folders; default: a new temporary folder per run.
    :param remote: the default remote: a name for :func:`host.selection.make_remote` or a host
        remote object.
    :param echo: pass what blocks print through to standard output while collecting it.
    """

    def __init__(self, workdir: str | None = None, remote: Any = "local", echo: bool = False):
        host.install()
        self.workdir = workdir
        self.remote = remote
        self.echo = echo

    def load_plugin(self, directory: str) -> Any:
        """The ``Plugin`` of a plugin folder, loaded as the host loads it."""
        from .loader import load_plugin

        return load_plugin(directory)

    # -- placing -------------------------------------------------------------------

    def _place(self, block: Any, flow: Any, entry: dict[str, Any] | None, placed_id: int = 1) -> Any:
        from NimboAPI.plugins import PluginBlock

        if not isinstance(block, PluginBlock):
            raise BlockInputError(f"run_block needs a PluginBlock, got {type(block).__name__}")
        placed = block.copy()
        # A new placement keeps the block's input group: restoring an entry without one would
        # select the group "default", which a block with groups of its own does not have.
        placed._parseInternalVariables(
            entry
            if entry is not None
            else {"isPlaced": True, "placedID": placed_id, "selectedInputGroup": block.selectedInputGroup}
        )
        placed.flow = flow
        flow.blocks.append(placed)
        return placed

    def _apply(self, block: Any, settings: dict[str, Any], inputs: dict[str, Any]) -> None:
        from NimboAPI.plugins import InputBlock

        own = block._getVariables()
        members = input_variables(block)
        try:
            if isinstance(block, InputBlock):
                # An input block's inputs are its variable; accept them under either name.
                block._updateVariables(check_values(own, {**settings, **inputs}, "setting"))
            else:
                block._updateVariables(check_values(own, settings, "setting"))
                block._updateInputs(check_values(members, inputs, "input"))
        except BlockValueError as exc:
            raise BlockInputError(str(exc)) from None
        missing = missing_required(own)
        if not isinstance(block, InputBlock):
            missing += missing_required(members)
        if missing:
            raise BlockInputError("required value missing: " + ", ".join(missing) + f" (block {block.id})")

    @staticmethod
    def _read_config(plugin: Any, config: str) -> None:
        """The plugin's configuration file read as the host reads it; a file that cannot be
        opened is refused in one line, and a FIFO or a folder before it is opened (a FIFO would
        block the command forever)."""
        path = os.path.abspath(config)
        try:
            mode = os.stat(path).st_mode
        except FileNotFoundError:
            mode = None  # created by the read
        except OSError as exc:
            raise BlockRunError(f"--config {config}: cannot be read: {exc.strerror or exc}") from None
        if mode is not None and not stat.S_ISREG(mode):
            raise BlockRunError(f"--config {config}: not a regular file")
        try:
            plugin._updateConfigs(path)
        except OSError as exc:
            raise BlockRunError(f"--config {config}: cannot be read: {exc.strerror or exc}") from None

    def _remote(self, remote: Any, workdir: str) -> Any:
        from .host.selection import make_remote

        remote = self.remote if remote is None else remote
        return make_remote(remote, workdir) if isinstance(remote, str) else remote

    # -- running -------------------------------------------------------------------

    def run_block(
        self,
        block: Any,
        settings: dict[str, Any] | None = None,
        inputs: dict[str, Any] | None = None,
        remote: Any = None,
        workdir: str | None = None,
        *,
        plugin: Any = None,
        config: str | None = None,
        flow: str | None = None,
        poll: float = 0.5,
        timeout: float | None = 600,
        progress: Callable[[Any], None] | None = None,
        placed: Callable[[Any], None] | None = None,
        detach: bool = False,
    ) -> BlockResult:
        """Place a copy of ``block``, run it as the host does and return what it produced.

        :param block: a declared block (``plugin.getBlock(...)``); it is copied, never run itself.
        :param settings: values for the block's settings (``block.variables``), by variable ID.
        :param inputs: values for the inputs of its selected input group, by input ID.
        :param remote: where it runs: ``"local"``, ``"slurm"``, ``"ssh://..."`` or a host remote
            object; default: the SSH remote a resumed block was saved with, else this host's
            remote.
        :param workdir: folder of the flow and of the block's run folder; default this host's, or
            a new temporary folder.
        :param plugin: the plugin the block belongs to, for its configuration (``block.config``).
        :param config: the plugin's configuration file, read (and created) as the host does.
        :param flow: a flow file: the placed block's saved entry is written there (the entry
            with its placed ID replaced, or a new one added; every other entry and key of the
            file kept), and a block saved there earlier continues from it (a Slurm block that
            was waiting goes on waiting for the same jobs instead of submitting again). Its
            saved values are checked first, as ``nimbo-dev check --flow`` checks them.
        :param poll: seconds between two refreshes of a Slurm block's jobs.
        :param timeout: seconds a Slurm block may wait for its jobs (None: no limit).
        :param progress: called with the block after each refresh of its jobs. An object that
            also has ``trouble(seconds, reason)`` is told, before that call, when the refresh
            failed in the remote call (seconds since the first reading that failed, the
            reason) and when a reading succeeds again (None, ""); one with ``cancelling(block)``
            is told before a Ctrl-C cancels the jobs.
        :param placed: called with the placed copy once its flow is saved (before it runs).
        :param detach: for a Slurm block, return once its jobs are submitted and the flow is
            saved, leaving them running (``result.detached`` is then true); a later run with the
            same ``flow`` picks them up and finishes, in the run folder of the run that
            submitted them.
        :raises BlockRunError: a setting or input the block does not have or cannot take, a
            required value missing, a flow file that cannot be read or holds values the block
            cannot take, a value the flow cannot store (:class:`FlowNotSaved`), a Slurm block whose
            jobs failed, a wait that timed out, a wait interrupted by Ctrl-C (:class:`Interrupted`:
            the jobs were cancelled, or keep running when the cluster could not be reached).
            An exception of the block's own action propagates unchanged.
        """
        options = RunOptions(
            plugin=plugin,
            config=config,
            flow=flow,
            poll=poll,
            timeout=timeout,
            progress=progress,
            placed=placed,
            detach=detach,
        )
        run = self._prepare(block, settings or {}, inputs or {}, remote, workdir, options)
        detached = self._execute(run, options)
        return self._result(run.block, run.flow, run.tee, run.logs, run.resumed, detached)

    # -- the stages of a run ---------------------------------------------------------

    def _work_folder(self, workdir: str | None, flow: str | None) -> str:
        """The run's work folder, created: the one asked for, this host's, the flow's folder, or a
        new temporary one."""
        workdir = workdir or self.workdir
        if workdir is None:
            workdir = os.path.dirname(os.path.abspath(flow)) if flow else tempfile.mkdtemp(prefix="nimbo-dev-")
        workdir = os.path.abspath(os.path.expanduser(workdir))
        try:
            os.makedirs(workdir, exist_ok=True)
        except OSError as exc:
            raise BlockRunError(f"work folder {workdir}: cannot be created: {exc.strerror or exc}") from None
        return workdir

    @staticmethod
    def _saved_entry(block: Any, plugin: Any, flow_path: str) -> tuple[dict[str, Any] | None, dict[str, Any], int]:
        """The block's saved entry in an existing flow file, the document the run saves into and a
        placed ID free in it; the saved values are checked first."""
        data = read_flow_document(flow_path)
        entries = flow_entries(data, flow_path)
        # Checked as `nimbo-dev check --flow` checks it, so that a value the setting cannot take
        # is refused before the block runs instead of reaching its action.
        owner = plugin if plugin is not None else SimpleNamespace(id=block.id.partition(".")[0], blocks=[block])
        problems = check_flow_entries(owner, entries, only=block.id)
        if len(problems) > 1:
            raise BlockInputError(f"{problems[0]} (and {len(problems) - 1} more; nimbo-dev check --flow lists them)")
        if problems:
            raise BlockInputError(problems[0])
        entry = next((e for e in entries if e.get("id") == block.id), None)
        return entry, _flow_base(data), _new_placed_id(entries)

    def _prepare(
        self,
        block: Any,
        settings: dict[str, Any],
        inputs: dict[str, Any],
        remote: Any,
        workdir: str | None,
        options: RunOptions,
    ) -> _Run:
        """Place a copy of the block on its flow (restored from its saved entry when there is one),
        with its settings, inputs, configuration and remote: everything the host does before it
        calls the block."""
        from Server.FlowManager import Flow

        workdir = self._work_folder(workdir, options.flow)
        flow_path = os.path.abspath(options.flow) if options.flow else os.path.join(workdir, "run.flow")
        entry: dict[str, Any] | None = None
        base: dict[str, Any] | None = None
        placed_id = 1
        if options.flow and os.path.exists(flow_path):
            entry, base, placed_id = self._saved_entry(block, options.plugin, flow_path)
        flow_obj = Flow(path=flow_path, name=os.path.splitext(os.path.basename(flow_path))[0], base=base)
        try:
            copy = self._place(block, flow_obj, entry, placed_id)
        except BlockRunError:
            raise
        except (ValueError, TypeError) as exc:
            # What the check above could not foresee: still one line, not the kit's traceback.
            raise BlockInputError(
                f"flow {flow_path}: block {block.id} cannot be restored: " + problem_lines(exc)[0]
            ) from None
        resume = bool(entry is not None and _is_slurm(copy) and copy.jobs and not entry.get("finishedExecution", True))
        saved_remote = str(entry.get("selectedRemote") or "") if entry is not None else ""
        if remote is None and resume and saved_remote.startswith("ssh://"):
            # Jobs submitted through an SSH remote are looked after through the same remote.
            remote = saved_remote
        if resume:
            # The jobs write into the run folder of the run that submitted them, and the final
            # action reads them there: the continued run keeps that folder.
            folder = saved_run_folder(flow_path, copy)
            if folder is not None:
                copy._unique_dir = folder
        else:
            self._apply(copy, settings, inputs)
        if options.plugin is not None:
            if options.config:
                self._read_config(options.plugin, options.config)
            copy.config = options.plugin.config
        copy._setRemote(self._remote(remote, workdir))
        self._select_remote(copy)
        return _Run(block=copy, flow=flow_obj, resumed=resume, tee=_Tee(sys.stdout if self.echo else None))

    def _execute(self, run: _Run, options: RunOptions) -> bool:
        """Call the placed block as the host does, with the viewer's running flow set to its
        flow, collecting what it prints and logs; a Slurm block is waited for and finished unless
        it is detached. Returns whether it was."""
        from NimboAPI.molstar import MolstarAPI

        copy, flow_obj = run.block, run.flow
        viewer = MolstarAPI()
        # The host may set the running flow on the class or on the one instance; whichever it
        # was, it is put back as it was, so a flow set on the class is not hidden afterwards.
        had_own_flow = "_flow" in getattr(viewer, "__dict__", {})
        previous_flow = viewer._flow
        started = time.monotonic()
        detached = False
        try:
            with run.logs:
                viewer._flow = flow_obj
                try:
                    with contextlib.redirect_stdout(run.tee):
                        if not run.resumed:
                            copy._unique_dir = None
                            os.makedirs(copy.unique_block_dir_local, exist_ok=True)
                            copy._cleanRun()
                            flow_obj.write()
                            if options.placed is not None:
                                options.placed(copy)
                            self._call(copy)
                        elif options.placed is not None:
                            options.placed(copy)
                        detached = bool(options.detach and _is_slurm(copy) and copy.jobs)
                        if _is_slurm(copy) and not detached:
                            self._finish_slurm(
                                copy,
                                flow_obj,
                                options.poll,
                                options.timeout,
                                options.progress,
                                run.tee,
                                run.logs,
                                started,
                            )
                        elif detached and options.progress is not None:
                            options.progress(copy)
                    if not detached:
                        copy._finishedExecution = True
                        copy.dirty = True
                        copy.time = round(time.monotonic() - started, 3)
                finally:
                    if had_own_flow:
                        viewer._flow = previous_flow
                    else:
                        del viewer._flow
                    copy._isRunning = False
                    flow_obj.write()
        except FlowValueError as exc:
            raise FlowNotSaved(self._not_saved(copy, flow_obj, exc)) from None
        return detached

    @staticmethod
    def _not_saved(block: Any, flow: Any, exc: FlowValueError) -> str:
        text = f"{exc}; {flow.path} keeps its last save"
        saved = flow.saved.get("blocks", []) if isinstance(flow.saved, dict) else []
        entry = next((e for e in saved if isinstance(e, dict) and e.get("placedID") == block._placedID), None)
        if _is_slurm(block) and entry is not None and entry.get("jobs"):
            # Saved at submission: they can be continued or cancelled from the flow.
            text += f", with jobs {job_ids(block.jobs)}"
        return text

    def _result(
        self, copy: Any, flow: Any, tee: _Tee, logs: Any, resumed: bool = False, detached: bool = False
    ) -> BlockResult:
        actions = list(flow.pendingActions)
        return BlockResult(
            outputs=copy.outputs,
            actions=actions,
            printed=tee.getvalue(),
            logs=list(logs.records),
            block=copy,
            flow=flow,
            resumed=resumed,
            detached=detached,
        )

    @staticmethod
    def _select_remote(block: Any) -> None:
        """Make the block's remote its selected remote, so the saved flow names it."""
        from App import AppDelegate
        from Server.RemotesManager import RemotesManager

        name = block.remote.name
        if name and name != RemotesManager.LOCAL_REMOTE_NAME:
            manager = AppDelegate().server.remoteManager
            if hasattr(manager, "addRemote"):
                manager.addRemote(name)
            block.selectedRemote = name

    @staticmethod
    def _call(block: Any) -> None:
        block._isRunning = True
        try:
            block()
        except BaseException as exc:
            block.error = True
            block.blockLogs += f"{type(exc).__name__}: {exc}\n"
            raise

    def _finish_slurm(
        self,
        block: Any,
        flow: Any,
        poll: float,
        timeout: float | None,
        progress: Callable[[Any], None] | None,
        tee: _Tee,
        logs: Any,
        started: float,
    ) -> None:
        from NimboAPI.plugins import Status

        deadline = None if timeout is None else time.monotonic() + timeout
        trouble = _ReadingTrouble(progress)
        try:
            while True:
                seen = len(logs.records)
                reading = time.monotonic()
                waiting = block.isWaitingForJob
                trouble.after_reading(reading, logs.records[seen:])
                if progress is not None:
                    progress(block)
                if not waiting:
                    break
                if deadline is not None and time.monotonic() > deadline:
                    flow.write()
                    raise SlurmWaitTimeout(
                        f"block {block.id}: jobs {job_ids(block.jobs or [])} still {block.status} after {timeout} s; "
                        f"continue with the same flow file to keep waiting"
                    )
                time.sleep(poll)
        except KeyboardInterrupt:
            self._interrupted(block, flow, progress)
        flow.write()
        if block.status in Status.FAILED_STATUSES() and block.failOnSlurmError:
            block.error = True
            details = "; ".join(failed_groups(block.jobs)) or f"block {block.status}"
            block.blockLogs += f"Slurm jobs failed: {details}\n"
            result = self._result(block, flow, tee, logs)
            raise SlurmJobsFailed(f"block {block.id}: Slurm jobs failed: {details}", result)
        block._executeSecondAction = True
        self._call(block)

    @staticmethod
    def _interrupted(block: Any, flow: Any, progress: Any) -> NoReturn:
        """Cancel the block's jobs after a Ctrl-C; when the cluster cannot be reached (or a second
        Ctrl-C gives up on it), leave them running with the flow saved, and say so."""
        jobs = list(block.jobs or [])
        ids = job_ids(jobs)
        reason = ""
        if jobs:
            cancelling = getattr(progress, "cancelling", None)
            if callable(cancelling):
                cancelling(block)
            try:
                block.cancelAllJobs()
            except KeyboardInterrupt:
                reason = "cancelling was interrupted"
            except Exception as exc:
                reason = _last_line(str(exc)) or type(exc).__name__
        flow.write()
        details = dict(jobs=ids, cancel_ids=cancel_ids(jobs), flow_path=flow.path)
        if not reason:
            raise Interrupted(f"interrupted: cancelled the jobs of block {block.id} ({ids})", **details) from None
        raise Interrupted(
            f"interrupted: could not cancel the jobs of block {block.id} ({reason}); jobs {ids} keep "
            f"running; the flow is saved in {flow.path}",
            cancelled=False,
            reason=reason,
            **details,
        ) from None


def run_block(
    block: Any,
    settings: dict[str, Any] | None = None,
    inputs: dict[str, Any] | None = None,
    remote: Any = None,
    workdir: str | None = None,
    **options: Any,
) -> BlockResult:
    """Run a copy of ``block`` as the host does and return a :class:`BlockResult`.

    See :meth:`DevHost.run_block` for the options; the defaults run on the local machine in a
    new temporary folder.
    """
    return DevHost().run_block(block, settings, inputs, remote, workdir, **options)
