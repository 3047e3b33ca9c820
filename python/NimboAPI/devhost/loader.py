"""Loading a plugin folder the way the host does, keeping every problem it meets.

The host reads ``plugin.meta`` for the name of the plugin file, imports that file under a
name of its own and takes the ``Plugin`` object the file built. Whatever goes wrong on the
way (a broken ``plugin.meta``, a missing file, an exception in the plugin's code) and every
warning the kit logs meanwhile (duplicate block IDs skipped, blocks without an ID, ...) is
collected in a :class:`LoadedPlugin` instead of ending in a traceback.
"""

from __future__ import annotations

import contextlib
import errno
import importlib.util
import itertools
import json
import logging
import os
import stat
import sys
import traceback
from dataclasses import dataclass, field
from typing import Any

from . import host

_module_names = itertools.count()


class PluginLoadError(Exception):
    """The plugin folder could not be loaded; the message says why, in one line."""


@dataclass
class LoadedPlugin:
    """A plugin folder after loading: the plugin (or None) and what went wrong."""

    directory: str
    plugin: Any = None
    module: Any = None
    meta: dict[str, Any] | None = None
    problems: list[str] = field(default_factory=list)
    # What the host would shrug off (it logs a warning and goes on): listed, but not a failure.
    warnings: list[str] = field(default_factory=list)
    records: list[logging.LogRecord] = field(default_factory=list)

    @property
    def ok(self) -> bool:
        return self.plugin is not None


class RecordCollector(logging.Handler):
    """Keeps every record that reaches it (used around loading and running)."""

    def __init__(self) -> None:
        super().__init__(logging.DEBUG)
        self.records: list[logging.LogRecord] = []

    def emit(self, record: logging.LogRecord) -> None:
        self.records.append(record)


class capture_logs:
    """Collects the records of the root logger (and so of "Nimbo") while the block is entered.

    The "Nimbo" logger is lowered to DEBUG meanwhile so that its debug records are kept too;
    its level is put back on exit.
    """

    def __init__(self) -> None:
        self.handler = RecordCollector()

    @property
    def records(self) -> list[logging.LogRecord]:
        return self.handler.records

    def __enter__(self) -> capture_logs:
        self._nimbo = logging.getLogger("Nimbo")
        self._level = self._nimbo.level
        self._nimbo.setLevel(logging.DEBUG)
        logging.getLogger().addHandler(self.handler)
        return self

    def __exit__(self, *exc: Any) -> None:
        logging.getLogger().removeHandler(self.handler)
        self._nimbo.setLevel(self._level)


def _line(exc: BaseException, path: str) -> int | None:
    """The line of the deepest frame of the traceback inside the plugin file."""
    line = None
    for frame in traceback.extract_tb(exc.__traceback__):
        if os.path.abspath(frame.filename) == path:
            line = frame.lineno
    return line


def _where(exc: BaseException, path: str) -> str:
    """ " (plugin.py, line 12)" for the deepest frame of the traceback inside the plugin file."""
    line = _line(exc, path)
    return f" ({os.path.basename(path)}, line {line})" if line else ""


def describe_exception(exc: BaseException) -> str:
    """One line: the exception's type and message, and its causes."""
    text = f"{type(exc).__name__}: {exc}".rstrip(": ")
    cause = exc.__cause__
    seen = {id(exc)}
    while cause is not None and id(cause) not in seen:
        seen.add(id(cause))
        cause_text = f"{type(cause).__name__}: {cause}"
        if str(cause) and str(cause) not in text:
            text += f" (caused by {cause_text})"
        cause = cause.__cause__
    return " ".join(text.split())


def read_regular_text(path: str, limit: int = 16 << 20) -> str:
    """The UTF-8 text of the regular file ``path``.

    Opened without blocking and refused unless regular, so that a FIFO or a device in its place
    ends in an error instead of a wait that never ends.

    :raises OSError: for a file that is missing, not regular, larger than ``limit`` or unreadable.
    :raises UnicodeDecodeError: for text that is not UTF-8.
    """
    fd = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_CLOEXEC", 0))
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            raise OSError(errno.EINVAL, "not a regular file", path)
        if info.st_size > limit:
            raise OSError(errno.EFBIG, f"larger than {limit} bytes", path)
        with os.fdopen(fd, "rb", closefd=True) as handle:
            fd = -1
            data = handle.read(limit + 1)
    finally:
        if fd >= 0:
            os.close(fd)
    return data.decode("utf-8")


def exit_text(code: Any) -> str:
    """What a plugin file that ended the interpreter while being imported did, in words."""
    if code is None or isinstance(code, int):
        return f"plugin file exited at import (status {code or 0})"
    return f"plugin file exited at import ({code!r})"


_META_KINDS = {
    "string_type": "must be text",
    "list_type": "must be a list",
    "missing": "is missing",
    "dict_type": "must be an object",
}


def meta_problems(text: str) -> list[str]:
    """One line per field of ``plugin.meta`` (given as its JSON text) that the kit would refuse."""
    from pydantic import ValidationError

    from NimboAPI.plugins import PluginMetaModel

    try:
        PluginMetaModel.model_validate_json(text)
    except ValidationError as exc:
        errors = exc.errors(include_url=False)
    except RecursionError:
        return ["plugin.meta: cannot be read: its JSON is nested too deeply"]
    else:
        return []
    problems = []
    for error in errors:
        loc = [part for part in error.get("loc", ()) if not isinstance(part, str) or not part.startswith("function-")]
        if error.get("type") == "json_invalid":
            # The kit's JSON reader stops at a smaller depth than the json module does.
            deep = "recursion" in str(error.get("msg", ""))
            problems.append(
                "plugin.meta: cannot be read: " + ("its JSON is nested too deeply" if deep else "it is not valid JSON")
            )
            continue
        if not loc:
            problems.append("plugin.meta: must hold a JSON object")
            continue
        where = f"'{loc[0]}'"
        if len(loc) > 1 and isinstance(loc[1], int):
            where += f" entry {loc[1] + 1}"
        kind = error.get("type", "")
        if kind == "literal_error":
            expected = (error.get("ctx") or {}).get("expected", "")
            text_ = f"must be one of {expected}" if expected else "is not one of the allowed values"
        else:
            text_ = _META_KINDS.get(kind, "has a value the kit does not take")
        problem = f"plugin.meta: {where} {text_}"
        if kind != "missing":
            problem += f", found {json.dumps(error.get('input'), default=str)[:60]}"
        if problem not in problems:
            problems.append(problem)
    return problems


def load_plugin_dir(directory: str) -> LoadedPlugin:
    """Load the plugin in ``directory`` as the host does; never raises for a broken plugin."""
    host.install()
    from NimboAPI.plugins import Plugin

    directory = os.path.abspath(os.path.expanduser(directory))
    loaded = LoadedPlugin(directory)
    if not os.path.isdir(directory):
        loaded.problems.append(f"no such plugin folder: {directory}")
        return loaded
    meta_path = os.path.join(directory, "plugin.meta")
    try:
        text = read_regular_text(meta_path)
        meta = json.loads(text)
    except FileNotFoundError:
        loaded.problems.append(f"plugin.meta: not found in {directory}")
        return loaded
    except RecursionError:
        loaded.problems.append("plugin.meta: cannot be read: its JSON is nested too deeply")
        return loaded
    except OSError as exc:
        loaded.problems.append(f"plugin.meta: cannot be read: {exc.strerror or describe_exception(exc)}")
        return loaded
    except (UnicodeDecodeError, ValueError) as exc:
        loaded.problems.append(f"plugin.meta: cannot be read: {describe_exception(exc)}")
        return loaded
    if not isinstance(meta, dict):
        loaded.problems.append("plugin.meta: must hold a JSON object, found " + type(meta).__name__)
        return loaded
    loaded.meta = meta
    plugin_file = meta.get("pluginFile")
    if not isinstance(plugin_file, str) or not plugin_file:
        loaded.problems.append("plugin.meta: 'pluginFile' is missing; it names the plugin's Python file")
        return loaded
    # The kit validates plugin.meta only from inside the plugin's Plugin() call, which would blame
    # the plugin's code for a mistake in the metadata: each field is judged here first.
    field_problems = meta_problems(text)
    if field_problems:
        loaded.problems += field_problems
        return loaded
    path = os.path.abspath(os.path.join(directory, plugin_file))
    if not os.path.exists(path):
        loaded.problems.append(f"pluginFile: '{plugin_file}' does not exist in {directory}")
        return loaded
    if not os.path.isfile(path):
        loaded.problems.append(f"pluginFile: '{plugin_file}' is not a regular file")
        return loaded

    name = f"nimbo_dev_plugin_{next(_module_names)}"
    spec = importlib.util.spec_from_file_location(name, path)
    if spec is None or spec.loader is None:
        loaded.problems.append(f"pluginFile: '{plugin_file}' is not a Python file")
        return loaded
    module = importlib.util.module_from_spec(spec)
    # The plugin's own folder is importable while it loads, as in the host, so a plugin may
    # keep helpers in modules beside its file.
    sys.path.insert(0, directory)
    sys.modules[name] = module
    try:
        with capture_logs() as logs:
            try:
                spec.loader.exec_module(module)
            except Exception as exc:  # the plugin's code may raise anything
                loaded.problems.append(f"loading {plugin_file} failed{_where(exc, path)}: {describe_exception(exc)}")
                return loaded
            except SystemExit as exc:
                # Left alone, it would end the developer's command with the plugin's status
                # and no word of why.
                line = _line(exc, path)
                loaded.problems.append(f"{plugin_file}{f':{line}' if line else ''}: {exit_text(exc.code)}")
                return loaded
            plugins = [value for value in vars(module).values() if isinstance(value, Plugin)]
            if not plugins:
                loaded.problems.append(f"{plugin_file} builds no Plugin object at module level")
                return loaded
            plugin = plugins[0]
            if type(plugin) is not Plugin:
                # A Plugin subclass may hold its blocks and pages as attributes; the host
                # collects those itself.
                try:
                    plugin._addBlocks()
                    plugin._addPages()
                except Exception as exc:
                    loaded.problems.append(
                        f"collecting the blocks of {type(plugin).__name__} failed: " + describe_exception(exc)
                    )
                    return loaded
            loaded.plugin = plugin
            loaded.module = module
    finally:
        with contextlib.suppress(ValueError):
            sys.path.remove(directory)
        loaded.records = list(logs.records) if "logs" in locals() else []
        for record in loaded.records:
            if record.levelno >= logging.WARNING:
                into = loaded.problems if record.levelno >= logging.ERROR else loaded.warnings
                into.append(f"{record.levelname.lower()} while loading: {record.getMessage()}")
    return loaded


def plugin_file_name(directory: str) -> str:
    """The plugin file that ``plugin.meta`` in ``directory`` names, or "plugin file" when it names none."""
    try:
        meta = json.loads(read_regular_text(os.path.join(directory, "plugin.meta")))
    except (OSError, ValueError, RecursionError):
        return "plugin file"
    name = meta.get("pluginFile") if isinstance(meta, dict) else None
    return name if isinstance(name, str) and name else "plugin file"


def load_plugin(directory: str) -> Any:
    """The ``Plugin`` built by the plugin folder ``directory``.

    :raises PluginLoadError: when the folder cannot be loaded, naming the first problem.
    """
    loaded = load_plugin_dir(directory)
    if loaded.plugin is None:
        raise PluginLoadError(loaded.problems[0])
    return loaded.plugin


def find_block(plugin: Any, block_id: str) -> Any:
    """The plugin's declared block ``block_id``, with or without the plugin's prefix.

    :raises PluginLoadError: naming the blocks there are.
    """
    wanted = [block_id, f"{plugin.id}.{block_id}", f"{plugin.id}.{block_id}".replace(" ", "_").lower()]
    for block in plugin.blocks:
        if block.id in wanted:
            return block
    names = ", ".join(block.id for block in plugin.blocks) or "none"
    raise PluginLoadError(f"no block '{block_id}' in plugin '{plugin.id}' (its blocks: {names})")
