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
import shlex
import sys
import traceback
from typing import Any, Sequence

PROG = "nimbo-dev"
OK, FAILED, INTERRUPTED = 0, 1, 130


class UsageError(Exception):
    """Bad command-line input, reported in one line."""


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> None:  # type: ignore[override]
        raise UsageError(f"{message} (see {self.prog} --help)")


def _parser() -> argparse.ArgumentParser:
    from .host.selection import REMOTE_KINDS

    parser = _Parser(prog=PROG, description="The developer's host for NimboAPI plugins: scaffold, check, list "
                                            "and run plugin blocks as the desktop host would.")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    commands.required = True

    new = commands.add_parser("new", help="create a plugin folder that passes check and its own test")
    new.add_argument("name", metavar="NAME", help="folder to create; its last part becomes the plugin ID")

    check = commands.add_parser("check", help="load a plugin as the host does and report every problem")
    check.add_argument("plugin_dir", metavar="PLUGIN_DIR")
    check.add_argument("--flow", metavar="FILE", help="also check the saved entries of this flow file")

    listing = commands.add_parser("list", help="the blocks as the front-end receives them")
    listing.add_argument("plugin_dir", metavar="PLUGIN_DIR")
    listing.add_argument("--json", action="store_true", help="print the full block dictionaries as JSON")

    run = commands.add_parser("run", help="run one block through the host's lifecycle")
    run.add_argument("plugin_dir", metavar="PLUGIN_DIR")
    run.add_argument("block_id", metavar="BLOCK_ID", help="the block's ID, with or without the plugin's prefix")
    run.add_argument("--set", dest="settings", action="append", default=[], metavar="ID=VALUE",
                     help="value of a setting (repeatable); numbers, lists and objects as JSON")
    run.add_argument("--input", dest="inputs", action="append", default=[], metavar="ID=VALUE",
                     help="value of an input of the selected input group (repeatable)")
    run.add_argument("--config", metavar="FILE", help="the plugin's configuration file (created when missing)")
    run.add_argument("--remote", default=None, metavar="REMOTE",
                     help="where the block runs (default: local, or the SSH remote a continued flow was "
                          "saved with): " + "; ".join(f"{k} = {v}" for k, v in REMOTE_KINDS.items()))
    run.add_argument("--flow", metavar="FILE", help="save the placed block in this flow file; a block saved "
                                                    "there earlier continues where it stopped")
    run.add_argument("--workdir", metavar="DIR", help="folder for the flow and the block's run folder "
                                                      "(default: the flow's folder, or a new temporary folder)")
    run.add_argument("--detach", action="store_true",
                     help="for a Slurm block: submit its jobs, save the flow and exit, leaving them running; "
                          "continue later with --flow")
    run.add_argument("--poll", type=float, default=1.0, metavar="SECONDS",
                     help="seconds between two looks at a Slurm block's jobs (default 1)")
    run.add_argument("--timeout", type=float, default=None, metavar="SECONDS",
                     help="give up waiting for Slurm jobs after this long (default: wait)")
    return parser


# -- new ---------------------------------------------------------------------------------


def cmd_new(args: argparse.Namespace) -> int:
    from .scaffold import ScaffoldError, create_plugin

    try:
        directory, plugin_id = create_plugin(args.name)
    except ScaffoldError as exc:
        raise UsageError(str(exc)) from None
    print(f"Created plugin '{plugin_id}' in {directory}")
    print(f"  check it:  {PROG} check {args.name}")
    print(f"  run it:    {PROG} run {args.name} hello --set name=Ada")
    print(f"  test it:   python -m pytest {os.path.join(args.name, 'tests')}")
    return OK


# -- check and list ---------------------------------------------------------------------


def cmd_check(args: argparse.Namespace) -> int:
    from .check import check_plugin

    if args.flow is not None and not os.path.isfile(args.flow):
        raise UsageError(f"no such flow file: {args.flow}")
    report = check_plugin(args.plugin_dir, args.flow)
    print(report.text())
    return FAILED if report.problems else OK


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


def _typed(variables: list, texts: dict[str, str]) -> dict[str, Any]:
    from .values import parse_text

    by_id = {variable.id: variable for variable in variables}
    return {key: parse_text(by_id[key], text) if key in by_id else text for key, text in texts.items()}


class SlurmProgress:
    """One live line of job states on a terminal; a plain line per change otherwise."""

    def __init__(self, stream: Any):
        self.stream = stream
        self.live = hasattr(stream, "isatty") and stream.isatty()
        self.last: tuple | None = None
        self.width = 0

    def __call__(self, block: Any) -> None:
        from .runner import job_elapsed

        jobs = list(block.jobs or [])
        state = tuple((job.job_id, str(job.state)) for job in jobs) + (str(block.status),)
        parts = [f"{job.job_id} {job.state} {job_elapsed(job)}" for job in jobs]
        line = f"slurm: block {block.status}; jobs: " + (", ".join(parts) or "none")
        if self.live:
            self.stream.write("\r" + line.ljust(self.width))
            self.width = len(line)
            self.stream.flush()
        elif state != self.last:
            self.stream.write(line + "\n")
            self.stream.flush()
        self.last = state

    def end(self) -> None:
        if self.live and self.width:
            self.stream.write("\n")
            self.stream.flush()


def _print_traceback(exc: BaseException) -> None:
    """The traceback of an exception from plugin code, without the developer's host's own frames."""
    here = os.path.dirname(os.path.abspath(__file__))
    frames = [f for f in traceback.extract_tb(exc.__traceback__) if not os.path.abspath(f.filename).startswith(here)]
    sys.stderr.write("Traceback (plugin code):\n" + "".join(traceback.format_list(frames)))
    sys.stderr.write("".join(traceback.format_exception_only(type(exc), exc)))


def cmd_run(args: argparse.Namespace) -> int:
    from .host.selection import RemoteSpecError
    from .loader import PluginLoadError, find_block
    from .runner import BlockRunError, DevHost, Interrupted, SlurmJobsFailed

    plugin = _load(args.plugin_dir)
    try:
        block = find_block(plugin, args.block_id)
    except PluginLoadError as exc:
        raise UsageError(str(exc)) from None
    from NimboAPI.plugins import InputBlock

    if args.config is not None and not plugin._getConfigs():
        raise UsageError(f"--config: plugin '{plugin.id}' has no configuration blocks")
    settings = _typed(block._getVariables(), _pairs(args.settings, "set"))
    if isinstance(block, InputBlock):
        input_vars = block._getVariables()
    else:
        group = block._inputGroups.get(block.selectedInputGroup) if block._inputGroups else None
        input_vars = group.variables if group is not None else []
    inputs = _typed(input_vars, _pairs(args.inputs, "input"))

    devhost = DevHost(echo=True)
    progress = SlurmProgress(sys.stderr)
    workdir = args.workdir

    def placed(copy: Any) -> None:
        where = os.path.dirname(copy.flow.path)
        print(f"Running {copy.id} on remote '{copy.remote.name}' (work folder {where})", file=sys.stderr)

    try:
        result = devhost.run_block(block, settings, inputs, args.remote, workdir, plugin=plugin, config=args.config,
                                   flow=args.flow, poll=args.poll, timeout=args.timeout, progress=progress,
                                   placed=placed, detach=args.detach)
    except Interrupted as exc:
        progress.end()
        sys.stderr.write(f"{PROG}: {exc}\n")
        return INTERRUPTED
    except SlurmJobsFailed as exc:
        progress.end()
        for job in exc.result.jobs:
            if job.stderr_content and job.stderr_content.strip():
                sys.stderr.write(f"--- job {job.job_id} standard error:\n{job.stderr_content.strip()}\n")
        sys.stderr.write(f"{PROG}: {exc}\n")
        return FAILED
    except (BlockRunError, RemoteSpecError) as exc:
        progress.end()
        raise UsageError(str(exc)) from None
    except KeyboardInterrupt:
        sys.stderr.write(f"{PROG}: interrupted\n")
        return INTERRUPTED
    except Exception as exc:
        progress.end()
        _print_traceback(exc)
        sys.stderr.write(f"{PROG}: block {block.id} failed\n")
        return FAILED
    progress.end()
    if result.detached:
        ids = ", ".join(job.job_id for job in result.jobs)
        again = [PROG, "run", args.plugin_dir, args.block_id, "--flow", result.flow.path]
        print(f"detached: jobs {ids} left running; saved in {result.flow.path}")
        print("continue with: " + " ".join(shlex.quote(part) for part in again))
        return OK
    for record in result.logs:
        if record.levelno >= logging.WARNING:
            sys.stderr.write(f"log {record.levelname}: {record.getMessage()}\n")
    print("outputs:")
    print(json.dumps(result.outputs, indent=2, default=str))
    print(f"viewer actions ({len(result.actions)}):")
    for action in result.actions:
        print(f"  {action['type']} {json.dumps(action['data'], default=str)}")
    if result.status is not None:
        print(f"slurm: {result.status}; " + ", ".join(f"{job.job_id} {job.state}" for job in result.jobs))
    return OK


COMMANDS = {"new": cmd_new, "check": cmd_check, "list": cmd_list, "run": cmd_run}


def main(argv: Sequence[str] | None = None) -> int:
    try:
        args = _parser().parse_args(argv)
        return COMMANDS[args.command](args)
    except UsageError as exc:
        sys.stderr.write(f"{PROG}: error: {exc}\n")
        return FAILED
    except KeyboardInterrupt:
        sys.stderr.write(f"{PROG}: interrupted\n")
        return INTERRUPTED


if __name__ == "__main__":
    sys.exit(main())
