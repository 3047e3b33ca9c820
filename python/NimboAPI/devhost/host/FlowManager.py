"""Stand-in for the host's flow manager."""

from __future__ import annotations

import contextlib
import json
import os
from typing import Any


class Flow:
    """A flow: blocks placed on a canvas, saved to a ``.flow`` file.

    Only what the kit relies on is implemented: ``path``, ``write()``,
    ``savedID``, ``pendingActions`` and the class helpers ``flowWorkDir``,
    ``read`` and ``flowProperties``.
    """

    def __init__(self, path: str | None = None, blocks: list | None = None, name: str = "Untitled"):
        self.path = path
        self.name = name
        self.blocks: list = list(blocks or [])
        self.savedID = 0
        self.pendingActions: list = []
        self.writes = 0

    @classmethod
    def flowWorkDir(cls, path: str) -> str:
        """Working directory on the local machine of the flow saved at ``path``."""
        base, _ = os.path.splitext(os.path.abspath(path))
        return base + "_files"

    @classmethod
    def read(cls, path: str) -> "Flow":
        with open(path, "r", encoding="utf-8") as handle:
            data = json.load(handle)
        if not isinstance(data, dict):
            raise ValueError("Not a flow file: " + path)
        flow = cls(path=path, name=data.get("name", os.path.basename(path)))
        flow.savedID = data.get("savedID", 0)
        flow.data = data
        return flow

    @classmethod
    def flowProperties(cls, flow: "Flow", pluginID: str = "", pluginName: str = "") -> dict[str, Any]:
        data = getattr(flow, "data", {})
        return {
            "name": flow.name,
            "path": flow.path,
            "pluginID": pluginID,
            "pluginName": pluginName,
            "description": data.get("description", ""),
            "blocks": len(data.get("blocks", [])),
        }

    def write(self) -> None:
        """Save the flow with each block's minimal dictionary, and the run folder name of each
        block that has one (``runFolders``, by :func:`run_folder_key`), so that a block whose
        run goes on after a restart finds the files of its run where it left them."""
        self.writes += 1
        if not self.path:
            return
        entries = [block._minimalEncode() for block in self.blocks]
        data: dict[str, Any] = {"name": self.name, "savedID": self.savedID + 1, "blocks": entries}
        folders = {run_folder_key(block): block._unique_dir for block in self.blocks
                   if isinstance(getattr(block, "_unique_dir", None), str) and block._unique_dir}
        if folders:
            data["runFolders"] = folders
        # Written beside and then put in place: a write cut short (Ctrl-C, SIGTERM, a full disk)
        # leaves the previous flow, never half of one, and the flow is how the jobs are found again.
        target = os.path.realpath(self.path)  # a linked flow file stays linked
        partial = f"{target}.{os.getpid()}.partial"
        try:
            with open(partial, "w", encoding="utf-8") as handle:
                json.dump(data, handle, indent=2)
            os.replace(partial, target)
        except BaseException:
            with contextlib.suppress(OSError):
                os.unlink(partial)
            raise
        self.savedID += 1


def run_folder_key(block: Any) -> str:
    """The key of a placed block's run folder in a saved flow: its ID and placed ID."""
    return f"{block.id}#{getattr(block, '_placedID', None)}"


def saved_run_folder(path: str, block: Any) -> str | None:
    """The run folder name saved for the placed ``block`` in the flow file ``path``, if any."""
    try:
        with open(path, "r", encoding="utf-8") as handle:
            folders = json.load(handle).get("runFolders")
    except (OSError, ValueError, AttributeError):
        return None
    name = folders.get(run_folder_key(block)) if isinstance(folders, dict) else None
    # Only a plain folder name: a path from an edited file must not move the run elsewhere.
    if isinstance(name, str) and name and os.sep not in name and name not in (".", ".."):
        return name
    return None
