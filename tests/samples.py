"""Representative objects of every class family, and small fakes of the host.

The leak registry (tests/leakcases/) and the fuzz tests build on these:
a declared block that holds one of each kind of variable, input groups,
outputs of each kind and connections; a remote object that records its last
call; a flow that queues viewer actions.  The fakes keep only what the last
call left, so that an operation repeated many times does not make them grow.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

from NimboAPI.plugins import (
    BlockConnection,
    BlockVarPair,
    CustomVariable,
    PluginBlock,
    PluginPage,
    PluginVariable,
    VariableGroup,
    VariableList,
    VariableTypes,
)

# ---------------------------------------------------------------------------
# Host stand-ins
# ---------------------------------------------------------------------------


class RecordingDirectory:
    """What RecordingRemote.cd returns: a context manager that records entry and exit."""

    def __init__(self, remote: RecordingRemote, path: Any):
        self.remote = remote
        self.path = path

    def __enter__(self) -> None:
        self.remote.last = ("enter", self.path)
        if self.remote.enter_error is not None:
            raise self.remote.enter_error()

    def __exit__(self, exc_type: Any, exc: Any, tb: Any) -> Any:
        # The type only: the instance would keep its traceback, and with it
        # the caller's frames, until the next call.
        self.remote.last = ("exit", self.path, exc_type)
        if self.remote.exit_error is not None:
            raise self.remote.exit_error()
        return self.remote.exit_result


class RecordingRemote:
    """A host remote: every operation records itself in ``last`` and returns ``result``."""

    def __init__(
        self,
        name: Any = "cluster",
        home: Any = "/home/ana",
        work_dir: Any = "/scratch/ana",
        host: Any = "cluster.example.org",
        result: Any = "/scratch/ana/out.txt",
    ):
        self.name = name
        self.host = host
        self.userHome = home
        self.workDir = work_dir
        self.result = result
        self.exit_result: Any = False
        # Factories, so that each failure raises a new exception.
        self.enter_error: Callable[[], BaseException] | None = None
        self.exit_error: Callable[[], BaseException] | None = None
        self.last: Any = None

    def command(self, *args: Any) -> Any:
        self.last = ("command", args)
        return self.result

    def transferTo(self, source: Any, destination: Any) -> Any:
        self.last = ("transferTo", source, destination)
        return self.result

    def transferFrom(self, source: Any, destination: Any) -> Any:
        self.last = ("transferFrom", source, destination)
        return self.result

    def cd(self, path: Any) -> RecordingDirectory:
        return RecordingDirectory(self, path)


class QueueingFlow:
    """The running flow as the viewer API uses it: ``savedID`` and ``pendingActions``."""

    def __init__(self, savedID: Any = "saved-1"):
        self.savedID = savedID
        self.pendingActions: list = []


class PlacedFlow:
    """The flow a placed block belongs to, as the unique-directory properties read it."""

    def __init__(self, path: Any = "/flows/demo.flow"):
        self.path = path


# ---------------------------------------------------------------------------
# Variables and blocks
# ---------------------------------------------------------------------------


# The keys of a variable's full form (toDict / _toDict), in the order the kit writes them.
VARIABLE_FORM_KEYS = [
    "id",
    "value",
    "type",
    "defaultValue",
    "name",
    "category",
    "description",
    "allowedValues",
    "disabled",
    "required",
    "placeholder",
    "placedID",
    "showInCanvas",
]


def variable(id: str, value: Any = None, type: Any = VariableTypes.STRING, **kwargs: Any) -> PluginVariable:
    return PluginVariable(id, id.upper(), "about " + id, type, value, **kwargs)


def sample_page() -> PluginPage:
    return PluginPage("editor", "Editor", "Edits a value", "editor.html")


def sample_group(id: str = "grp", required: bool = False) -> VariableGroup:
    return VariableGroup(
        id, "Group", "A group", [variable("m1", 1, VariableTypes.NUMBER), variable("m2", "b")], required=required
    )


def sample_list(id: str = "rows") -> VariableList:
    # p2 is disabled: its cells always hold its default.
    return VariableList(
        id,
        "Rows",
        "A table",
        [variable("p1"), variable("p2", 0, VariableTypes.NUMBER, disabled=True)],
        defaultValue=[{"p1": "a", "p2": 0}],
    )


def sample_custom(id: str = "custom", page: Any = None) -> CustomVariable:
    return CustomVariable(
        id, "Custom", "Edited in a page", VariableTypes.STRING, sample_page() if page is None else page, "initial"
    )


def sample_pair(placed: Any = 1, block: str = "src", var: str = "out", type: Any = "file") -> BlockVarPair:
    return BlockVarPair(placed, block, var, type, None)


def sample_connection(current: int = 0) -> BlockConnection:
    return BlockConnection(sample_pair(), sample_pair(2, "dock", "text", "string"), False, 3, current)


def set_output_action(block: PluginBlock, *args: Any, **kwargs: Any) -> None:
    """An action that stores one output, as plugin code does."""
    block.setOutput("out", block.variables["text"])


def sample_block(cls: type = PluginBlock, action: Any = set_output_action) -> PluginBlock:
    """A declared (original) block with a variable of every kind, two input groups and outputs of every kind."""
    return cls(
        "Dock",
        "Docks a ligand",
        action,
        variables=[
            variable("text", "hello"),
            variable("count", 3, VariableTypes.NUMBER, disabled=True),
            sample_group(),
            sample_list(),
            sample_custom(),
        ],
        inputGroups=[
            VariableGroup("g1", "G1", "first", [variable("a", 1, VariableTypes.NUMBER), variable("b")]),
            VariableGroup("g2", "G2", "second", [variable("c")]),
        ],
        outputs=[
            variable("out"),
            sample_group("outgrp"),
            sample_list("outrows"),
            variable("locked", "declared", disabled=True),
        ],
        id="dock",
        externalURL="https://example.org/dock",
        category="Docking",
        color="#00ff00",
    )


def placed_copy(original: PluginBlock, placed_id: int = 4) -> PluginBlock:
    """A copy as the host holds it after opening a flow: restored, with a flow and connections."""
    block = original.copy()
    block._parseInternalVariables(
        {
            "placedID": placed_id,
            "position": {"x": 10.5, "y": -3},
            "variableConnections": [sample_connection()._toDict()],
            "variableConnectionsReference": [sample_connection(2)._toDict()],
            "extraData": {"runs": 1},
            "extensionsToOpen": [{"path": "report.html"}],
            "selectedInputGroup": "g1",
        }
    )
    block.flow = PlacedFlow()
    return block
