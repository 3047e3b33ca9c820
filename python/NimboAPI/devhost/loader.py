"""Loading a plugin folder the way the host does, keeping every problem it meets.

The host reads ``plugin.meta`` for the name of the plugin file, imports that file under a
name of its own and takes the ``Plugin`` object the file built. Whatever goes wrong on the
way (a broken ``plugin.meta``, a missing file, an exception in the plugin's code) and every
warning the kit logs meanwhile (duplicate block IDs skipped, blocks without an ID, ...) is
collected in a :class:`LoadedPlugin` instead of ending in a traceback.
"""

from __future__ import annotations

import importlib.util
import itertools
import json
import logging
import os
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
    meta: dict | None = None
    problems: list[str] = field(default_factory=list)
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

    def __enter__(self) -> "capture_logs":
        self._nimbo = logging.getLogger("Nimbo")
        self._level = self._nimbo.level
        self._nimbo.setLevel(logging.DEBUG)
        logging.getLogger().addHandler(self.handler)
        return self

    def __exit__(self, *exc: Any) -> None:
        logging.getLogger().removeHandler(self.handler)
        self._nimbo.setLevel(self._level)


def _where(exc: BaseException, path: str) -> str:
    """" (plugin.py, line 12)" for the deepest frame of the traceback inside the plugin file."""
    line = None
    for frame in traceback.extract_tb(exc.__traceback__):
        if os.path.abspath(frame.filename) == path:
            line = frame.lineno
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
        with open(meta_path, "r", encoding="utf-8") as handle:
            meta = json.load(handle)
    except FileNotFoundError:
        loaded.problems.append(f"plugin.meta: not found in {directory}")
        return loaded
    except (OSError, UnicodeDecodeError, ValueError) as exc:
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
    path = os.path.abspath(os.path.join(directory, plugin_file))
    if not os.path.isfile(path):
        loaded.problems.append(f"pluginFile: '{plugin_file}' does not exist in {directory}")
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
                    loaded.problems.append(f"collecting the blocks of {type(plugin).__name__} failed: "
                                           + describe_exception(exc))
                    return loaded
            loaded.plugin = plugin
            loaded.module = module
    finally:
        try:
            sys.path.remove(directory)
        except ValueError:
            pass
        loaded.records = list(logs.records) if "logs" in locals() else []
        loaded.problems.extend(f"{record.levelname.lower()} while loading: {record.getMessage()}"
                               for record in loaded.records if record.levelno >= logging.WARNING)
    return loaded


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
