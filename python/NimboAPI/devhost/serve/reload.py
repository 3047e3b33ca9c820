"""The plugin as its folder holds it now: loaded again whenever one of its files changed.

Every request asks :meth:`PluginFolder.current`, which compares a cheap stamp of the folder
(each file's path, size and modification time) with the one the plugin was loaded from. A
plugin that no longer loads is kept as ``check`` reports it, so the pages can show why.
"""

from __future__ import annotations

import os
import sys
import threading
from dataclasses import dataclass, field
from typing import Any

from ..check import Report, check_loaded
from ..loader import LoadedPlugin, load_plugin_dir

# Folders whose changes say nothing about the plugin (bytecode, version control, environments).
_SKIPPED = {"__pycache__", "node_modules"}
# More files than a plugin holds: beyond this the stamp stops looking, to keep requests cheap.
_MOST_FILES = 20000

Stamp = tuple[tuple[str, int, int], ...]


def folder_stamp(directory: str) -> Stamp:
    """(path, size, mtime in ns) of every file under ``directory``, sorted."""
    found: list[tuple[str, int, int]] = []
    for root, folders, files in os.walk(directory):
        folders[:] = sorted(f for f in folders if f not in _SKIPPED and not f.startswith("."))
        for name in files:
            path = os.path.join(root, name)
            try:
                info = os.stat(path)
            except OSError:
                continue
            found.append((path, info.st_size, info.st_mtime_ns))
            if len(found) >= _MOST_FILES:
                return tuple(sorted(found))
    return tuple(sorted(found))


@dataclass
class Loaded:
    """One loading of the plugin folder."""

    loaded: LoadedPlugin
    generation: int
    report: Report | None = None  # check's findings, when the plugin did not load
    pages: dict[str, Any] = field(default_factory=dict)

    @property
    def plugin(self) -> Any:
        return self.loaded.plugin


class PluginFolder:
    """The plugin folder served, loaded again on the first request after a change."""

    def __init__(self, directory: str, config: str | None = None):
        self.directory = os.path.abspath(os.path.expanduser(directory))
        self.config = config
        self._lock = threading.Lock()
        self._stamp: Stamp | None = None
        self._current: Loaded | None = None
        self._generation = 0

    def current(self) -> Loaded:
        with self._lock:
            stamp = folder_stamp(self.directory)
            if self._current is None or stamp != self._stamp:
                # Stamped before loading: a change made while it loads is seen next time.
                self._stamp = stamp
                self._current = self._load()
            return self._current

    def _load(self) -> Loaded:
        self._forget_modules()
        self._generation += 1
        loaded = load_plugin_dir(self.directory)
        result = Loaded(loaded, self._generation)
        if loaded.plugin is None:
            result.report = check_loaded(loaded)
        else:
            result.pages = {page.id: page for page in loaded.plugin.pages}
            if self.config is not None and loaded.plugin._getConfigs() and os.path.isfile(self.config):
                # The values saved before the change, as the host restores them after loading.
                try:
                    loaded.plugin._updateConfigs(self.config)
                except (OSError, ValueError) as exc:
                    loaded.warnings.append(f"configuration file {self.config}: cannot be read: {exc}")
        return result

    def _forget_modules(self) -> None:
        """Drop the modules imported from the plugin's folder (its file and the helpers beside
        it), so that the next loading reads them again instead of taking the cached ones."""
        inside = self.directory + os.sep
        for name, module in list(sys.modules.items()):
            path = getattr(module, "__file__", None)
            if isinstance(path, str) and os.path.abspath(path).startswith(inside):
                del sys.modules[name]
