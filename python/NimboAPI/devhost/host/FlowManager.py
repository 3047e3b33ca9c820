"""Stand-in for the host's flow manager."""

from __future__ import annotations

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
        """Save the flow with each block's minimal dictionary."""
        self.writes += 1
        if not self.path:
            return
        entries = [block._minimalEncode() for block in self.blocks]
        self.savedID += 1
        with open(self.path, "w", encoding="utf-8") as handle:
            json.dump({"name": self.name, "savedID": self.savedID, "blocks": entries}, handle, indent=2)
