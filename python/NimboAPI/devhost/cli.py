"""``nimbo-dev``: scaffold, check, list and run plugins without the desktop application.

Every failure that comes from what the user typed or from the plugin folder ends in one line
on standard error and exit status 1; only an exception raised by the plugin's own code shows
its traceback (limited to the plugin's frames), since that is the developer's to fix.
"""

from __future__ import annotations

import argparse
import json
import logging
import os
import re
import shlex
import shutil
import signal
import sys
import tempfile
import threading
import time
import traceback
from collections.abc import Callable, Sequence
from typing import Any

from .slurmtext import ended_count, failed_groups, id_ranges, job_ids, job_label, shown_jobs, state_counts, summary

PROG = "nimbo-dev"
OK, FAILED, INTERRUPTED = 0, 1, 130


class UsageError(Exception):
    """Bad command-line input, reported in one line."""


class Terminated(BaseException):
    """SIGTERM (or SIGHUP) arrived. Raised where the program stands, as Ctrl-C is, so that it
    ends as a normal exit does: ``finally`` blocks run, the flow is saved, exit handlers close
    the SSH connections. Not an ``Exception``: plugin code that catches those does not swallow
    it. ``status`` is the exit status a shell reports for the signal (143 for SIGTERM)."""

    def __init__(self, signum: int):
        super().__init__(signum)
        self.status = 128 + signum


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> None:  # type: ignore[override]
        raise UsageError(f"{message} (see {self.prog} --help)")


def _parser() -> argparse.ArgumentParser:
    from .host.selection import REMOTE_KINDS

    parser = _Parser(
        prog=PROG,
        description="The developer's host for NimboAPI plugins: scaffold, check, list "
        "and run plugin blocks as the desktop host would.",
    )
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    commands.required = True

    new = commands.add_parser("new", help="create a plugin folder that passes check and its own test")
    new.add_argument("name", metavar="NAME", help="folder to create; its last part becomes the plugin ID")

    check = commands.add_parser("check", help="load a plugin as the host does and report every problem")
    check.add_argument(
        "plugin_dir",
        metavar="PLUGIN_DIR",
        help="the plugin folder, or a zip archive made by pack (unpacked into a temporary folder)",
    )
    check.add_argument("--flow", metavar="FILE", help="also check the saved entries of this flow file")
    check.add_argument(
        "--import-timeout",
        type=float,
        default=None,
        metavar="SECONDS",
        help="count the plugin file as hanging when importing it takes longer (default 20)",
    )

    pack = commands.add_parser("pack", help="check a plugin and write it as one zip archive to ship")
    pack.add_argument("plugin_dir", metavar="PLUGIN_DIR")
    pack.add_argument(
        "-o", "--output", metavar="FILE", help="the archive to write (default: ID-VERSION.zip in the current folder)"
    )
    pack.add_argument(
        "--import-timeout",
        type=float,
        default=None,
        metavar="SECONDS",
        help="count the plugin file as hanging when importing it takes longer (default 20)",
    )

    listing = commands.add_parser("list", help="the blocks as the front-end receives them")
    listing.add_argument("plugin_dir", metavar="PLUGIN_DIR")
    listing.add_argument("--json", action="store_true", help="print the full block dictionaries as JSON")

    run = commands.add_parser("run", help="run one block through the host's lifecycle")
    run.add_argument("plugin_dir", metavar="PLUGIN_DIR")
    run.add_argument("block_id", metavar="BLOCK_ID", help="the block's ID, with or without the plugin's prefix")
    run.add_argument(
        "--set",
        dest="settings",
        action="append",
        default=[],
        metavar="ID=VALUE",
        help="value of a setting (repeatable); numbers, lists and objects as JSON",
    )
    run.add_argument(
        "--input",
        dest="inputs",
        action="append",
        default=[],
        metavar="ID=VALUE",
        help="value of an input of the selected input group (repeatable)",
    )
    run.add_argument("--config", metavar="FILE", help="the plugin's configuration file (created when missing)")
    run.add_argument(
        "--remote",
        default=None,
        metavar="REMOTE",
        help="where the block runs (default: local, or the SSH remote a continued flow was "
        "saved with): " + "; ".join(f"{k} = {v}" for k, v in REMOTE_KINDS.items()),
    )
    run.add_argument(
        "--flow",
        metavar="FILE",
        help="save the placed block in this flow file; a block saved there earlier continues where it stopped",
    )
    run.add_argument(
        "--workdir",
        metavar="DIR",
        help="folder for the flow and the block's run folder "
        "(default: the flow's folder, or a new temporary folder, "
        "removed at exit unless --keep)",
    )
    run.add_argument(
        "--keep",
        action="store_true",
        help="keep the temporary work folder at exit (it is always kept while a Slurm block's "
        "jobs may still run there)",
    )
    run.add_argument(
        "--detach",
        action="store_true",
        help="for a Slurm block: submit its jobs, save the flow and exit, leaving them running; "
        "continue later with --flow",
    )
    run.add_argument(
        "--poll",
        type=float,
        default=1.0,
        metavar="SECONDS",
        help="seconds between two looks at a Slurm block's jobs (default 1)",
    )
    run.add_argument(
        "--timeout",
        type=float,
        default=None,
        metavar="SECONDS",
        help="give up waiting for Slurm jobs after this long (default: wait)",
    )
    run.add_argument(
        "--preview",
        metavar="FILE.html",
        help="write the queued viewer actions as a self-contained HTML page (opens from file://)",
    )
    run.add_argument(
        "--screenshot", metavar="FILE.png", help="render the queued viewer actions in headless Chromium and write a PNG"
    )

    serve = commands.add_parser(
        "serve",
        help="show the plugin in a local web page: block forms that run, its "
        "pages and endpoints, the viewer (needs NimboAPI[workbench])",
    )
    serve.add_argument("plugin_dir", metavar="PLUGIN_DIR")
    serve.add_argument("--port", type=int, default=0, metavar="N", help="port on 127.0.0.1 (default: a free one)")
    serve.add_argument(
        "--remote",
        default="local",
        metavar="REMOTE",
        help="the remote the forms offer first, as run --remote takes it (default local)",
    )
    serve.add_argument(
        "--config",
        metavar="FILE",
        help="the plugin's configuration file (created when missing; default: one in the server's temporary folder)",
    )
    return parser


# -- new ---------------------------------------------------------------------------------


def cmd_new(args: argparse.Namespace) -> int:
    from .scaffold import ScaffoldError, create_plugin

    try:
        directory, plugin_id = create_plugin(args.name)
    except ScaffoldError as exc:
        raise UsageError(str(exc)) from None
    # Quoted, so that each line can be pasted into a shell as it is, whatever the name holds.
    folder = _shell_path(args.name)
    print(f"Created plugin '{plugin_id}' in {directory}")
    print(f"  check it:  {PROG} check {folder}")
    print(f"  run it:    {PROG} run {folder} hello --set name=Ada")
    print(
        f"  test it:   python -m pytest {_shell_path(os.path.join(args.name, 'tests'))}"
        "   # pytest comes with: pip install 'NimboAPI[testing]'"
    )
    return OK


def _shell_path(path: str) -> str:
    """``path`` as a shell command line takes it: quoted, and never read as an option."""
    return shlex.quote(os.path.join(".", path) if path.startswith("-") else path)


# -- check and list ---------------------------------------------------------------------


def cmd_check(args: argparse.Namespace) -> int:
    from .check import IMPORT_TIMEOUT, run_check

    if args.flow is not None and not os.path.lexists(args.flow):
        raise UsageError(f"no such flow file: {args.flow}")
    timeout = IMPORT_TIMEOUT if args.import_timeout is None else args.import_timeout
    if not timeout > 0:
        raise UsageError(f"--import-timeout expects a positive number of seconds, got {args.import_timeout:g}")
    sys.stdout.flush()
    if os.path.isfile(args.plugin_dir):
        return _check_archive(args.plugin_dir, args.flow, timeout)
    report = run_check(args.plugin_dir, args.flow, timeout)
    print(report.text())
    # Warnings are listed for the author to judge; only what would make the host fail fails here.
    return FAILED if report.problems else OK


def _check_archive(archive: str, flow: str | None, timeout: float) -> int:
    """``check`` of a packed plugin: unpacked, after every member is judged, into a temporary
    folder that is gone when the check is."""
    from .check import run_check
    from .pack import PackError, unpack_archive

    with tempfile.TemporaryDirectory(prefix="nimbo-check-archive-") as scratch:
        try:
            folder = unpack_archive(archive, scratch)
        except PackError as exc:
            raise UsageError(str(exc)) from None
        report = run_check(folder, flow, timeout)
        # The temporary folder is gone once the command ends: findings name the archive instead.
        print(f"Archive {archive}:")
        print(report.text().replace(folder, f"{archive}:{os.path.basename(folder)}"))
    return FAILED if report.problems else OK


def _check_timeout(args: argparse.Namespace) -> float:
    from .check import IMPORT_TIMEOUT

    timeout = IMPORT_TIMEOUT if args.import_timeout is None else args.import_timeout
    if not timeout > 0:
        raise UsageError(f"--import-timeout expects a positive number of seconds, got {args.import_timeout:g}")
    return float(timeout)


def cmd_pack(args: argparse.Namespace) -> int:
    from .pack import PackError, pack_plugin

    if not os.path.isdir(args.plugin_dir):
        raise UsageError(f"no such plugin folder: {args.plugin_dir}")
    if args.output is not None and os.path.isdir(args.output):
        raise UsageError(f"--output names a folder, not an archive file: {args.output}")
    timeout = _check_timeout(args)
    sys.stdout.flush()
    try:
        packed = pack_plugin(args.plugin_dir, args.output, timeout)
    except PackError as exc:
        raise UsageError(f"cannot pack: {exc}") from None
    except OSError as exc:
        raise UsageError(f"cannot write the archive: {exc.strerror or exc}") from None
    if packed.output is None:
        print(packed.report.text())
        sys.stderr.write(f"{PROG}: not packed: check found {len(packed.report.problems)} problem(s)\n")
        return FAILED
    for warning in packed.report.warnings:
        print(f"warning: {warning}")
    print(f"Packed {len(packed.members)} files into {packed.output}:")
    for member in packed.members:
        print(f"  {member.name}")
    return OK


def _load(directory: str) -> Any:
    from .loader import load_plugin_dir

    loaded = load_plugin_dir(directory)
    if loaded.plugin is None:
        raise UsageError(loaded.problems[0])
    return loaded.plugin


def cmd_list(args: argparse.Namespace) -> int:
    from .check import describe_block

    plugin = _load(args.plugin_dir)
    if args.json:
        print(json.dumps([block._toDict() for block in plugin.blocks], indent=2, default=str))
        return OK
    print(f"{plugin.id}: {len(plugin.blocks)} block(s)")
    for block in plugin.blocks:
        print("\n".join(describe_block(block)))
    return OK


# -- run ---------------------------------------------------------------------------------


def _pairs(items: list[str], what: str) -> dict[str, str]:
    pairs = {}
    for item in items:
        key, sep, value = item.partition("=")
        if not sep or not key:
            raise UsageError(f"--{what} expects ID=VALUE, got {item!r}")
        pairs[key] = value
    return pairs


def _typed(variables: list[Any], texts: dict[str, str], what: str) -> dict[str, Any]:
    from .values import BlockValueError, parse_text

    by_id = {variable.id: variable for variable in variables}
    try:
        return {
            key: parse_text(by_id[key], text, f"{what} '{key}'") if key in by_id else text
            for key, text in texts.items()
        }
    except BlockValueError as exc:
        raise UsageError(str(exc)) from None


class SlurmProgress:
    """What the developer sees while a Slurm block waits, the same for 3 jobs or 3,000.

    On a terminal: one live line, redrawn in place and cut to the terminal's width so that it
    never wraps: the block's state, a bar of the jobs that ended, the time waited, trouble
    reaching the remote, the count of jobs per state and their IDs as ranges. Elsewhere (a log
    file, a pipe): the same line, printed only when something other than the clock changed.
    A job that fails is named once, on a line of its own, as it fails.

    :param stream: where to write (standard error for ``nimbo-dev``).
    :param width: the width to fit; default: the terminal's, read at every drawing.
    :param clock: seconds, for the time waited (``time.monotonic``).
    """

    BAR = 20

    def __init__(self, stream: Any, width: int | None = None, clock: Callable[[], float] = time.monotonic):
        self.stream = stream
        # A terminal that cannot move the cursor (TERM=dumb, as in editors' shells) gets plain lines.
        self.live = hasattr(stream, "isatty") and stream.isatty() and os.environ.get("TERM") != "dumb"
        self.width = width
        self.clock = clock
        self.started: float | None = None
        self.failed: set[str] = set()
        self.problem: tuple[float, str] | None = None
        self.last: tuple[Any, ...] | None = None
        self.drawn = False

    # -- what the runner tells ------------------------------------------------------------

    def trouble(self, seconds: float | None, reason: str) -> None:
        """Readings of the jobs fail since ``seconds`` (None: they succeed again)."""
        self.problem = None if seconds is None else (seconds, reason)

    def cancelling(self, block: Any) -> None:
        """A Ctrl-C is cancelling the jobs, which may take as long as the remote takes to answer."""
        self._notice(f"slurm: cancelling jobs {job_ids(block.jobs or [])} (Ctrl-C again leaves them running)")

    def __call__(self, block: Any) -> None:
        from NimboAPI.plugins import Status

        now = self.clock()
        if self.started is None:
            self.started = now
        jobs = list(block.jobs or [])
        newly = [
            job
            for job in shown_jobs(jobs)
            if job.state in Status.FAILED_STATUSES() and job_label(job) not in self.failed
        ]
        self.failed.update(job_label(job) for job in newly)
        for text in failed_groups(newly):
            self._notice("slurm: " + text)
        line, key = self._line(block, jobs, now - self.started)
        if self.live:
            self._draw(line)
            if block.status not in Status.RUNNING_STATUSES():
                # The wait is over: what the final action prints goes below the line, not onto it.
                self.end()
        elif key != self.last:
            self.stream.write(line + "\n")
            self.stream.flush()
        self.last = key

    def end(self) -> None:
        """Leave the live line as it was last drawn and go to the next line."""
        if self.live and self.drawn:
            self.stream.write("\n")
            self.stream.flush()
            self.drawn = False

    # -- drawing ---------------------------------------------------------------------------

    def _line(self, block: Any, jobs: list[Any], waited: float) -> tuple[str, tuple[Any, ...]]:
        ended, total = ended_count(jobs)
        filled = self.BAR * ended // total if total else self.BAR
        counts, ids = state_counts(jobs), job_ids(jobs)
        seconds = int(waited)
        # What matters most comes first, so that a line cut to a narrow terminal keeps it.
        line = f"slurm: block {block.status}"
        if self.problem is not None:
            where = getattr(getattr(block, "remote", None), "name", None) or "the remote"
            line += f"; cannot reach {where} since {int(self.problem[0])} s, retrying"
        line += (
            f"; jobs: {counts} [{'#' * filled}{'-' * (self.BAR - filled)}] {ended}/{total} ended, "
            f"{seconds // 3600}:{seconds // 60 % 60:02d}:{seconds % 60:02d}; {ids}"
        )
        if self.problem is not None and self.problem[1]:
            line += f" ({self.problem[1]})"
        return line, (str(block.status), counts, ids, self.problem is not None)

    def _columns(self) -> int:
        if self.width:
            return self.width
        try:
            return os.get_terminal_size(self.stream.fileno()).columns
        except (AttributeError, ValueError, OSError):
            return shutil.get_terminal_size().columns

    def _draw(self, line: str) -> None:
        room = max(self._columns() - 1, 10)  # the last column would wrap on some terminals
        if len(line) > room:
            line = line[: room - 3] + "..."
        self.stream.write("\r" + line + "\x1b[K")
        self.stream.flush()
        self.drawn = True

    def _notice(self, text: str) -> None:
        if self.live and self.drawn:
            self.stream.write("\r\x1b[K")
            self.drawn = False
        self.stream.write(text + "\n")
        self.stream.flush()


def _print_traceback(exc: BaseException) -> None:
    """The traceback of an exception from plugin code, without the developer's host's own frames."""
    here = os.path.dirname(os.path.abspath(__file__))
    frames = [f for f in traceback.extract_tb(exc.__traceback__) if not os.path.abspath(f.filename).startswith(here)]
    sys.stderr.write("Traceback (plugin code):\n" + "".join(traceback.format_list(frames)))
    sys.stderr.write("".join(traceback.format_exception_only(type(exc), exc)))


def cmd_run(args: argparse.Namespace) -> int:
    from .loader import PluginLoadError, find_block
    from .runner import DevHost

    plugin = _load(args.plugin_dir)
    try:
        block = find_block(plugin, args.block_id)
    except PluginLoadError as exc:
        raise UsageError(str(exc)) from None
    from .values import input_variables

    if args.config is not None and not plugin._getConfigs():
        raise UsageError(f"--config: plugin '{plugin.id}' has no configuration blocks")
    settings = _typed(block._getVariables(), _pairs(args.settings, "set"), "setting")
    inputs = _typed(input_variables(block), _pairs(args.inputs, "input"), "input")

    _check_viewer_tools(args)
    devhost = DevHost(echo=True)
    progress = SlurmProgress(sys.stderr)
    workdir = args.workdir
    # A folder of our own in the system's temporary folder, removed when the run is over.
    temporary = workdir is None and args.flow is None
    if temporary:
        workdir = tempfile.mkdtemp(prefix="nimbo-dev-")
    running: list[Any] = []
    try:
        return _run(args, devhost, block, plugin, settings, inputs, workdir, progress, running)
    finally:
        if temporary and not args.keep and not _jobs_may_run(running):
            shutil.rmtree(workdir, ignore_errors=True)


def _jobs_may_run(running: list[Any]) -> bool:
    """True while a Slurm block of the run has jobs that may still be running: they write into
    the run folder and the saved flow points at it, so the folder must stay."""
    from NimboAPI.plugins import SlurmBlock, Status

    copy = running[0] if running else None
    if not isinstance(copy, SlurmBlock) or not copy.jobs:
        return False
    ended = Status.FAILED_STATUSES() + Status.FINISHED_STATUSES()
    return any(job.state not in ended for job in copy.jobs)


def _run(
    args: argparse.Namespace,
    devhost: Any,
    block: Any,
    plugin: Any,
    settings: dict[str, Any],
    inputs: dict[str, Any],
    workdir: str | None,
    progress: SlurmProgress,
    running: list[Any],
) -> int:
    from .host.selection import RemoteSpecError, describe_remote
    from .runner import BlockRunError, Interrupted, SlurmJobsFailed

    def placed(copy: Any) -> None:
        running.append(copy)
        where = os.path.dirname(copy.flow.path)
        target = describe_remote(copy.remote._remote)
        submits = f"submits to {target}; " if target else ""
        print(f"Running {copy.id} on remote '{copy.remote.name}' ({submits}work folder {where})", file=sys.stderr)

    try:
        result = devhost.run_block(
            block,
            settings,
            inputs,
            args.remote,
            workdir,
            plugin=plugin,
            config=args.config,
            flow=args.flow,
            poll=args.poll,
            timeout=args.timeout,
            progress=progress,
            placed=placed,
            detach=args.detach,
        )
    except Interrupted as exc:
        progress.end()
        if exc.cancelled:
            sys.stderr.write(f"{PROG}: {exc}\n")
        else:
            sys.stderr.write(
                f"{PROG}: interrupted; could not cancel jobs {exc.jobs} ({exc.reason}): they keep "
                f"running; to cancel them later: {_again(args, exc.flow_path)}, then Ctrl-C"
                + _scancel_hint(exc.cancel_ids)
                + "\n"
            )
        return INTERRUPTED
    except SlurmJobsFailed as exc:
        progress.end()
        _print_job_errors(exc.result.jobs)
        sys.stderr.write(f"{PROG}: {exc}\n")
        return FAILED
    except (BlockRunError, RemoteSpecError) as exc:
        progress.end()
        raise UsageError(str(exc)) from None
    except Terminated as exc:
        progress.end()
        sys.stderr.write(f"{PROG}: terminated" + _left_running(args, running) + "\n")
        return exc.status
    except KeyboardInterrupt:
        progress.end()
        sys.stderr.write(f"{PROG}: interrupted" + _left_running(args, running) + "\n")
        return INTERRUPTED
    except Exception as exc:
        progress.end()
        _print_traceback(exc)
        sys.stderr.write(f"{PROG}: block {block.id} failed\n")
        return FAILED
    progress.end()
    if result.detached:
        print(f"detached: jobs {job_ids(result.jobs)} left running; saved in {result.flow.path}")
        print("continue with: " + _again(args, result.flow.path))
        return OK
    for line in _log_lines(result.logs):
        sys.stderr.write(line + "\n")
    print("outputs:")
    print(json.dumps(result.outputs, indent=2, default=str))
    print(f"viewer actions ({len(result.actions)}):")
    for action in result.actions:
        print(f"  {action['type']} {json.dumps(action['data'], default=str)}")
    problems = result.viewer_problems
    if problems:
        print(f"viewer problems ({len(problems)}):")
        for problem in problems:
            print(f"  {problem}")
    if args.preview or args.screenshot:
        _write_previews(args, result)
    if result.status is not None:
        print("slurm: " + summary(result.status, result.jobs))
    return OK


def _check_viewer_tools(args: argparse.Namespace) -> None:
    """Before the block runs: what --preview and --screenshot need is there."""
    if not (args.preview or args.screenshot):
        return
    from .browser import find_chromium
    from .preview import BundleError, molstar_bundle

    try:
        molstar_bundle()
    except BundleError as exc:
        raise UsageError(f"--{'preview' if args.preview else 'screenshot'}: {exc}") from None
    if args.screenshot and find_chromium() is None:
        raise UsageError("--screenshot: no Chromium found (install Debian's 'chromium' or set NIMBO_CHROMIUM)")


def _write_previews(args: argparse.Namespace, result: Any) -> None:
    from .browser import Browser, BrowserError

    if args.preview:
        try:
            with open(args.preview, "w", encoding="utf-8") as handle:
                handle.write(result.preview_html())
        except OSError as exc:
            raise UsageError(f"--preview {args.preview}: cannot be written: {exc.strerror or exc}") from None
        print(f"preview: {args.preview}", file=sys.stderr)
    if args.screenshot:
        try:
            with Browser() as browser:
                info = result.screenshot(args.screenshot, browser=browser)
        except (BrowserError, OSError) as exc:
            raise UsageError(f"--screenshot {args.screenshot}: {exc}") from None
        print(
            f"screenshot: {args.screenshot} ({info.width}x{info.height}, {info.drawn_share:.0%} of the pixels drawn)",
            file=sys.stderr,
        )


def _again(args: argparse.Namespace, flow_path: str | None) -> str:
    """The command that continues the run saved in ``flow_path``."""
    again = [PROG, "run", args.plugin_dir, args.block_id, "--flow", flow_path or "FLOW"]
    if args.remote is not None:
        again += ["--remote", args.remote]
    return " ".join(shlex.quote(part) for part in again)


def _scancel_hint(ids: list[str]) -> str:
    # An array is one ID; a long list of separate jobs is better cancelled from the flow.
    return f" (or on the cluster: scancel {' '.join(ids)})" if 0 < len(ids) <= 10 else ""


def _left_running(args: argparse.Namespace, running: list[Any]) -> str:
    """What the developer must know when the command stops while a Slurm block's jobs run:
    they go on, and how to pick them up again."""
    from NimboAPI.plugins import SlurmBlock

    copy = running[0] if running else None
    if not isinstance(copy, SlurmBlock) or not copy.jobs or copy._finishedExecution:
        return ""
    path = copy.flow.path
    return f"; jobs {job_ids(copy.jobs)} keep running; saved in {path}; continue with: {_again(args, path)}"


def _print_job_errors(jobs: list[Any], most: int = 3, lines: int = 20) -> None:
    """The standard error of the jobs, each different text once (with the jobs that wrote it),
    at most ``most`` texts of at most their last ``lines`` lines."""

    texts: dict[str, list[str]] = {}
    for job in shown_jobs(jobs):
        text = (job.stderr_content or "").strip()
        if text:
            texts.setdefault(text, []).append(job_label(job))
    for number, (text, labels) in enumerate(texts.items()):
        if number == most:
            sys.stderr.write(f"--- {len(texts) - most} more different standard error texts not shown\n")
            break
        tail = text.splitlines()[-lines:]
        cut = "...\n" if len(tail) < len(text.splitlines()) else ""
        sys.stderr.write(f"--- job {id_ranges(labels)} standard error:\n{cut}" + "\n".join(tail) + "\n")


def _log_lines(records: list[logging.LogRecord]) -> list[str]:
    """The warnings and errors of a run, each once: records that differ only by the job they
    name are one line naming the jobs as ranges, with how many times it was logged."""

    groups: dict[tuple[Any, ...], list[Any]] = {}
    for record in records:
        if record.levelno < logging.WARNING:
            continue
        args = record.args if isinstance(record.args, tuple) else ()
        if args and isinstance(args[0], str) and _JOB_ID.match(args[0]):
            key = (record.levelname, record.msg, tuple(str(arg) for arg in args[1:]))
            groups.setdefault(key, []).append((args[0], record))
        else:
            groups.setdefault((record.levelname, record.getMessage(), None), []).append((None, record))
    lines = []
    for (level, text, rest), members in groups.items():
        if rest is not None:
            ids = id_ranges(dict.fromkeys(job_id for job_id, _ in members))
            try:
                text = members[0][1].msg % (ids, *rest)
            except (TypeError, ValueError):
                text = members[0][1].getMessage()
        times = f" ({len(members)} times)" if len(members) > 1 else ""
        lines.append(f"log {level}: {text}{times}")
    return lines


_JOB_ID = re.compile(r"\d+(_\d+)?\Z")


def cmd_serve(args: argparse.Namespace) -> int:
    try:
        from .serve import Workbench
    except ImportError as exc:
        raise UsageError(
            f"serve needs the workbench extra ({exc.name} is missing): pip install 'NimboAPI[workbench]'"
        ) from None
    if not os.path.isdir(args.plugin_dir):
        raise UsageError(f"no such plugin folder: {args.plugin_dir}")
    if not 0 <= args.port <= 65535:
        raise UsageError(f"--port expects 0 to 65535, got {args.port}")
    try:
        workbench = Workbench(args.plugin_dir, remote=args.remote, port=args.port, config=args.config)
    except OSError as exc:
        raise UsageError(f"cannot listen on 127.0.0.1:{args.port}: {exc.strerror or exc}") from None
    loaded = workbench.folder.current()
    if loaded.plugin is None:
        problem = loaded.report.problems[0] if loaded.report and loaded.report.problems else "see the page"
        print(f"{PROG}: the plugin does not load now; the page shows check's findings: {problem}", file=sys.stderr)
    print(f"Serving {os.path.abspath(args.plugin_dir)} at {workbench.url}", flush=True)
    print("(the token in the address is needed; Ctrl-C stops)", flush=True)
    try:
        workbench.serve_forever()
    finally:
        workbench.close()
    return OK


COMMANDS = {"new": cmd_new, "check": cmd_check, "list": cmd_list, "run": cmd_run, "serve": cmd_serve, "pack": cmd_pack}


# Signals that end the command as a normal exit does.
ENDING_SIGNALS = tuple(getattr(signal, name) for name in ("SIGTERM", "SIGHUP") if hasattr(signal, name))


def _on_ending_signal(signum: int, frame: Any) -> None:
    # Once: another such signal during the clean-up must not cut the clean-up short.
    for ending in ENDING_SIGNALS:
        signal.signal(ending, signal.SIG_IGN)
    raise Terminated(signum)


def main(argv: Sequence[str] | None = None) -> int:
    # SIGTERM (kill, a batch system, a session manager) and SIGHUP (a closed terminal) end the
    # command as a normal exit does. During a Slurm wait the jobs are left running, not
    # cancelled as Ctrl-C does: neither is a request to throw the work away, and the flow is
    # saved to continue from. A signal the caller ignores (nohup) stays ignored.
    previous = {}
    if threading.current_thread() is threading.main_thread():
        for ending in ENDING_SIGNALS:
            if signal.getsignal(ending) is signal.SIG_DFL:
                previous[ending] = signal.signal(ending, _on_ending_signal)
    try:
        args = _parser().parse_args(argv)
        status = COMMANDS[args.command](args)
        # Here, not at exit: a reader that closed the pipe is handled below, not reported by the interpreter.
        sys.stdout.flush()
        return status
    except BrokenPipeError:
        # The reader went away (`| head`, `| grep -q`): it has what it wanted. End as other tools
        # do then, without a traceback; the interpreter's own flush at exit must not fail again.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 128 + getattr(signal, "SIGPIPE", 13)
    except UsageError as exc:
        sys.stderr.write(f"{PROG}: error: {exc}\n")
        return FAILED
    except KeyboardInterrupt:
        sys.stderr.write(f"{PROG}: interrupted\n")
        return INTERRUPTED
    except Terminated as exc:
        sys.stderr.write(f"{PROG}: terminated\n")
        return exc.status
    finally:
        for ending, handler in previous.items():
            signal.signal(ending, handler)


if __name__ == "__main__":
    sys.exit(main())
