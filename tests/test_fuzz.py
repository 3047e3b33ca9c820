"""Arbitrary Python objects into every public entry point of the native modules.

The only acceptable outcomes are a result or a Python exception: never a
crash, a SystemError (a C API contract broken), or nanobind's own
"incompatible function arguments" refusal where the declared-type checks
should have answered with their exact message.

A new class family joins by adding rows to ENTRY_POINTS (valid values per
parameter; the fuzzer mixes them with anything at all) and, where its
contract is sharper than "no crash", a property of its own below, built on
the strategies of tests/strategies.py.
"""

from __future__ import annotations

import atexit
import copy
import json
import os
import shutil
import tempfile
from collections.abc import Callable
from dataclasses import dataclass
from datetime import datetime
from typing import Any

import pytest
from hypothesis import assume, given, settings
from hypothesis import strategies as st
from Server.FlowManager import Flow
from Server.RemotesManager import CommandFailed

from NimboAPI.molstar import (
    ColorTheme,
    MolecularSelection,
    MolRepresentations,
    MolstarAPI,
    MolstarThemeOptions,
    SelectionLanguage,
    SizeTheme,
)
from NimboAPI.plugins import (
    BlockConnection,
    BlockNotFoundError,
    BlockVarPair,
    CustomBlockParser,
    CustomInputsParser,
    CustomVariable,
    CustomVariableParser,
    GhostBlock,
    InputBlock,
    NimboPydanticModel,
    NoteBlock,
    OutputIDNotFound,
    Plugin,
    PluginBlock,
    PluginBlockTypes,
    PluginConfig,
    PluginEndpoint,
    PluginPage,
    PluginRemote,
    PluginVariable,
    SlurmBlock,
    SlurmJob,
    Status,
    UniqueVariableIDException,
    VariableGroup,
    VariableList,
    VariableTypes,
)
from samples import (
    VARIABLE_FORM_KEYS,
    PlacedFlow,
    QueueingFlow,
    RecordingRemote,
    placed_copy,
    sample_block,
    sample_connection,
    sample_custom,
    sample_group,
    sample_list,
    sample_page,
    sample_pair,
    set_output_action,
    variable,
)
from slurm_fakes import CannedRemote, fixture
from strategies import (
    MUTATIONS,
    SLURM_STATES,
    Boom,
    Mutator,
    any_value,
    builtin_subclasses,
    coordinates,
    front_end_values,
    hostile_class,
    hostile_objects,
    identifiers,
    json_values,
    maybe,
    mutation_points,
    not_exactly,
    numbers_or_not,
    outcome,
    saved_block_entries,
    scontrol_lines,
    sectioned_output,
    variable_types,
)

TYPE_ERROR = "Argument '{}' has incorrect type (expected {}, got {})"
NANOBIND_REFUSAL = "incompatible function arguments"


@dataclass(frozen=True)
class EntryPoint:
    name: str
    call: Callable[..., Any]
    # (parameter name, strategy of valid values), in positional order.
    params: tuple[tuple[str, st.SearchStrategy[Any]], ...] = ()
    # Leading parameters without a default.
    required: int = 0


def _variable(**overrides: Any) -> PluginVariable:
    args = dict(id="v", name="Name", description="Help", type=VariableTypes.STRING)
    args.update(overrides)
    return PluginVariable(**args)


def _variable_with(attributes: dict[str, Any]) -> PluginVariable:
    v = _variable()
    for name, value in attributes.items():
        setattr(v, name, value)
    return v


VARIABLE_ATTRIBUTES = (*VARIABLE_FORM_KEYS, "_isOriginal")

odd_variables = st.dictionaries(st.sampled_from(VARIABLE_ATTRIBUTES), any_value(8), max_size=4).map(_variable_with)
texts = st.text(max_size=10)
texts_or_none = st.none() | texts

PLUGIN_VARIABLE_PARAMS = (
    ("id", identifiers),
    ("name", texts),
    ("description", texts),
    ("type", st.sampled_from(list(VariableTypes)) | st.sampled_from([m.value for m in VariableTypes])),
    ("defaultValue", any_value(8)),
    ("allowedValues", st.none() | st.lists(st.sampled_from(list(VariableTypes)) | texts, max_size=3)),
    ("category", texts_or_none),
    ("disabled", st.booleans()),
    ("required", st.booleans()),
    ("placeholder", texts_or_none),
    ("showInCanvas", st.booleans()),
)

# A folder that does not exist: plugins drawn here read no plugin.meta and no
# preset flows, and having no configuration blocks they never write a file.
NO_PLUGIN_DIR = os.path.join(tempfile.gettempdir(), "nimbo-fuzz-no-such-plugin")


def _bare_plugin() -> Plugin:
    p = Plugin(noMetaLoad=True)
    p._path = NO_PLUGIN_DIR
    return p


plugins = st.builds(_bare_plugin)
plugin_blocks = st.builds(lambda: PluginBlock("B", "d", id="b"))
plugin_pages = st.builds(lambda: PluginPage("p", "P", "d", "p.html"))
plugin_configs = st.builds(lambda: PluginConfig("C", "d", variables=[_variable()], id="c"))


def _property(name: str) -> Callable[[Any], Any]:
    return getattr(Plugin, name).fget


# Custom block definitions as the front-end sends them, each sometimes damaged
# in one place (a key dropped or its value replaced by anything).  The action
# sources come from a fixed set: the parser runs them.
def _damaged(definitions: st.SearchStrategy[dict], keys: list[str]) -> st.SearchStrategy[dict]:
    def damage(definition: dict, key: str | None, drop: bool, value: Any) -> dict:
        if key is not None:
            if drop:
                definition.pop(key, None)
            else:
                definition[key] = value
        return definition

    return st.builds(damage, definitions, st.none() | st.sampled_from(keys), st.booleans(), any_value(4))


VARIABLE_KEYS = [
    "id",
    "name",
    "description",
    "type",
    "defaultValue",
    "category",
    "disabled",
    "required",
    "placeholder",
    "showInCanvas",
    "allowedValues",
]
variable_definitions = _damaged(
    st.fixed_dictionaries(
        {
            "id": identifiers,
            "name": texts,
            "description": texts,
            "type": st.sampled_from([m.value for m in VariableTypes]),
        },
        optional={
            "defaultValue": json_values(),
            "category": texts_or_none,
            "disabled": st.booleans(),
            "required": st.booleans(),
            "placeholder": texts_or_none,
            "showInCanvas": st.booleans(),
            "allowedValues": st.lists(texts, max_size=2),
            "extra": json_values(),
        },
    ),
    VARIABLE_KEYS,
)
ACTION_SOURCES = st.sampled_from(
    [
        "def blockAction(block):\n    block.setOutput('o', 1)",
        "blockAction = lambda block: None",
        "blockAction = None",
        "def finalAction(block):\n    pass\nblockAction = finalAction",
        "",
        "def blockAction(block:",
        "raise KeyError('k')",
    ]
)
BLOCK_KEYS = [
    "id",
    "name",
    "description",
    "action",
    "variables",
    "inputs",
    "outputs",
    "type",
    "finalAction",
    "failOnSlurmError",
    "category",
    "externalURL",
    "dependencies",
]
block_definitions = _damaged(
    st.fixed_dictionaries(
        {
            "id": st.from_regex(r"[A-Za-z0-9_]{1,8}", fullmatch=True) | identifiers,
            "name": texts,
            "description": texts,
            "action": ACTION_SOURCES,
            "variables": st.lists(variable_definitions, max_size=2),
            "inputs": st.lists(variable_definitions, max_size=2),
            "outputs": st.lists(variable_definitions, max_size=2),
            "category": texts_or_none,
        },
        optional={
            "type": st.sampled_from(["slurm", "input", "base", PluginBlockTypes.SLURM]),
            "finalAction": ACTION_SOURCES | st.just("def finalAction(block):\n    pass"),
            "failOnSlurmError": any_value(4),
            "externalURL": texts_or_none,
            "dependencies": st.lists(texts, max_size=2),
            "extra": json_values(),
        },
    ),
    BLOCK_KEYS,
)
# getFakePlugin creates a folder under the path it is given: every text path
# is moved under one scratch folder, so the fuzzer never writes elsewhere.  One
# folder per process: runs side by side (xdist workers, test lanes, other users)
# must not share it.
CUSTOM_BLOCKS_DIR = tempfile.mkdtemp(prefix="nimbo-fuzz-custom-blocks-")
atexit.register(shutil.rmtree, CUSTOM_BLOCKS_DIR, ignore_errors=True)


def _fake_plugin(block: Any, customBlocksPath: Any) -> Any:
    if type(customBlocksPath) is str:
        customBlocksPath = os.path.join(CUSTOM_BLOCKS_DIR, f"p{hash(customBlocksPath) % 8}")
    return CustomBlockParser.getFakePlugin(block, customBlocksPath)


ENTRY_POINTS = [
    EntryPoint("PluginVariable", PluginVariable, PLUGIN_VARIABLE_PARAMS, required=4),
    EntryPoint(
        "PluginVariable.__init__",
        lambda self, *a, **k: PluginVariable.__init__(self, *a, **k),
        (("self", odd_variables),) + PLUGIN_VARIABLE_PARAMS,
        required=5,
    ),
    EntryPoint(
        "PluginVariable.toDict", PluginVariable.toDict, (("self", odd_variables), ("minimal", st.booleans())), 1
    ),
    EntryPoint("PluginVariable.__str__", PluginVariable.__str__, (("self", odd_variables),), 1),
    EntryPoint("PluginVariable.copy", PluginVariable.copy, (("self", odd_variables),), 1),
    EntryPoint("deepcopy(PluginVariable)", copy.deepcopy, (("x", odd_variables),), 1),
    EntryPoint("VariableTypes", VariableTypes, (("value", variable_types(VariableTypes)),), 1),
    EntryPoint("VariableTypes.getTypes", VariableTypes.getTypes),
    EntryPoint(
        "VariableTypes.__eq__",
        VariableTypes.__eq__,
        (("self", st.sampled_from(list(VariableTypes))), ("other", variable_types(VariableTypes))),
        2,
    ),
    EntryPoint("VariableTypes.__hash__", VariableTypes.__hash__, (("self", st.sampled_from(list(VariableTypes))),), 1),
    EntryPoint("VariableTypes.__str__", VariableTypes.__str__, (("self", st.sampled_from(list(VariableTypes))),), 1),
    EntryPoint("VariableTypes.__repr__", VariableTypes.__repr__, (("self", st.sampled_from(list(VariableTypes))),), 1),
    EntryPoint(
        "PluginBlockTypes", PluginBlockTypes, (("value", st.sampled_from([m.value for m in PluginBlockTypes])),), 1
    ),
    EntryPoint(
        "PluginBlockTypes.__str__", PluginBlockTypes.__str__, (("self", st.sampled_from(list(PluginBlockTypes))),), 1
    ),
    EntryPoint("UniqueVariableIDException", UniqueVariableIDException, (("message", texts), ("variableId", texts)), 1),
    EntryPoint("BlockNotFoundError", BlockNotFoundError, (("blockID", texts),), 1),
    EntryPoint("OutputIDNotFound", OutputIDNotFound, (("message", texts),), 0),
    EntryPoint("Plugin", Plugin, (("id", texts_or_none), ("noMetaLoad", st.booleans())), 0),
    EntryPoint("Plugin.loadPluginMeta", Plugin.loadPluginMeta, (("self", plugins),), 1),
    EntryPoint("Plugin.addBlock", Plugin.addBlock, (("self", plugins), ("block", plugin_blocks)), 2),
    EntryPoint("Plugin.getBlock", Plugin.getBlock, (("self", plugins), ("id", texts)), 2),
    EntryPoint("Plugin.addPage", Plugin.addPage, (("self", plugins), ("page", plugin_pages)), 2),
    EntryPoint("Plugin.getPage", Plugin.getPage, (("self", plugins), ("id", texts)), 2),
    EntryPoint("Plugin.addConfig", Plugin.addConfig, (("self", plugins), ("config", plugin_configs)), 2),
    EntryPoint("Plugin._getConfig", Plugin._getConfig, (("self", plugins), ("id", texts)), 2),
    EntryPoint("Plugin._createConfig", Plugin._createConfig, (("self", plugins), ("configPath", texts)), 2),
    EntryPoint("Plugin._updateConfigs", Plugin._updateConfigs, (("self", plugins), ("configPath", texts)), 2),
    EntryPoint(
        "Plugin._saveConfig",
        Plugin._saveConfig,
        (("self", plugins), ("configPath", texts), ("valuesToSave", st.dictionaries(texts, json_values()))),
        3,
    ),
    EntryPoint("Plugin._addBlocks", Plugin._addBlocks, (("self", plugins),), 1),
    EntryPoint("Plugin._addPages", Plugin._addPages, (("self", plugins),), 1),
    EntryPoint("Plugin.__eq__", Plugin.__eq__, (("self", plugins), ("other", plugins)), 2),
    EntryPoint("Plugin.__ne__", Plugin.__ne__, (("self", plugins), ("other", plugins)), 2),
    EntryPoint("Plugin.__str__", Plugin.__str__, (("self", plugins),), 1),
    EntryPoint("Plugin.config", _property("config"), (("self", plugins),), 1),
    EntryPoint("Plugin._flows", _property("_flows"), (("self", plugins),), 1),
    EntryPoint("Plugin.blocks", _property("blocks"), (("self", plugins),), 1),
    EntryPoint("CustomVariableParser.parse", CustomVariableParser.parse, (("variable", variable_definitions),), 1),
    EntryPoint("CustomInputsParser.parse", CustomInputsParser.parse, (("variable", variable_definitions),), 1),
    EntryPoint(
        "CustomBlockParser.parse",
        CustomBlockParser.parse,
        (("block", block_definitions), ("customBlocksPath", texts)),
        2,
    ),
    EntryPoint(
        "CustomBlockParser.getFakePlugin",
        _fake_plugin,
        (("block", block_definitions), ("customBlocksPath", st.just(CUSTOM_BLOCKS_DIR))),
        2,
    ),
]


# ---------------------------------------------------------------------------
# Odd instances: real objects of each class with a few attributes replaced by
# anything at all, as plugin code or a damaged flow can leave them
# ---------------------------------------------------------------------------


def _with_attributes(make: Callable[[], Any], attributes: dict[str, Any]) -> Any:
    obj = make()
    for name, value in attributes.items():
        setattr(obj, name, value)
    return obj


def odd(
    make: Callable[[], Any], names: tuple[str, ...], values: st.SearchStrategy[Any] | None = None, max_size: int = 3
) -> st.SearchStrategy[Any]:
    """Fresh objects from ``make`` with up to ``max_size`` of ``names`` set to ``values`` (default: anything)."""
    values = any_value(6) if values is None else values
    return st.dictionaries(st.sampled_from(names), values, max_size=max_size).map(
        lambda attributes: _with_attributes(make, attributes)
    )


SAMPLE_VARIABLES = (lambda: variable("v", "x"), sample_group, sample_list, sample_custom)
variable_likes = st.one_of(st.sampled_from(SAMPLE_VARIABLES).map(lambda make: make()), odd_variables, any_value(3))
CONTAINER_ATTRIBUTES = VARIABLE_ATTRIBUTES + ("variables", "prototypes", "customPage", "buttonTitle", "_isCustom")
container_values = st.one_of(any_value(6), st.lists(variable_likes, max_size=3))
odd_groups = odd(sample_group, CONTAINER_ATTRIBUTES, container_values)
odd_lists = odd(sample_list, CONTAINER_ATTRIBUTES, container_values)
odd_customs = odd(sample_custom, CONTAINER_ATTRIBUTES, container_values)
member_lists = st.lists(variable_likes, max_size=4)
rows = st.none() | st.lists(st.dictionaries(st.sampled_from(["p1", "p2", "x"]), json_values(3), max_size=3), max_size=3)
pages = st.builds(sample_page) | texts

CONTAINER_TAIL = (
    ("allowedValues", st.none() | st.lists(texts, max_size=2)),
    ("category", texts_or_none),
    ("disabled", st.booleans()),
    ("required", st.booleans()),
    ("showInCanvas", st.booleans()),
)
CONTAINER_ENTRY_POINTS = [
    EntryPoint(
        "CustomVariable",
        CustomVariable,
        PLUGIN_VARIABLE_PARAMS[:4]
        + (("customPage", pages),)
        + PLUGIN_VARIABLE_PARAMS[4:9]
        + (("showInCanvas", st.booleans()),),
        required=5,
    ),
    EntryPoint("CustomVariable.toDict", CustomVariable.toDict, (("self", odd_customs), ("minimal", st.booleans())), 1),
    EntryPoint(
        "VariableGroup",
        VariableGroup,
        (("id", identifiers), ("name", texts), ("description", texts), ("variables", member_lists)) + CONTAINER_TAIL,
        required=4,
    ),
    EntryPoint("VariableGroup.toDict", VariableGroup.toDict, (("self", odd_groups), ("minimal", st.booleans())), 1),
    EntryPoint(
        "VariableGroup._updateVariablesInGroup",
        VariableGroup._updateVariablesInGroup,
        (("self", odd_groups), ("values", st.none() | front_end_values(st.sampled_from(["m1", "m2", "x"])))),
        2,
    ),
    EntryPoint(
        "VariableList",
        VariableList,
        (
            ("id", identifiers),
            ("name", texts),
            ("description", texts),
            ("prototypes", member_lists),
            ("defaultValue", rows),
        )
        + CONTAINER_TAIL,
        required=4,
    ),
    EntryPoint("VariableList.toDict", VariableList.toDict, (("self", odd_lists), ("minimal", st.booleans())), 1),
    EntryPoint(
        "VariableList._updateVariablesInList",
        VariableList._updateVariablesInList,
        (("self", odd_lists), ("value", rows)),
        2,
    ),
    EntryPoint("VariableGroup.copy", VariableGroup.copy, (("self", odd_groups),), 1),
]

odd_pages = odd(sample_page, ("id", "name", "description", "html", "hidden", "path", "endpoints"))
PAGE_ENTRY_POINTS = [
    EntryPoint(
        "PluginEndpoint",
        PluginEndpoint,
        (("url", texts), ("methods", st.lists(texts, max_size=3)), ("function", any_value(3))),
        3,
    ),
    EntryPoint(
        "PluginPage",
        PluginPage,
        (
            ("id", texts),
            ("name", texts),
            ("description", texts),
            ("html", texts),
            ("hidden", st.booleans()),
            ("path", texts),
        ),
        4,
    ),
    EntryPoint("PluginPage.addEndpoint", PluginPage.addEndpoint, (("self", odd_pages), ("endpoint", any_value(3))), 2),
    EntryPoint("PluginPage._toDict", PluginPage._toDict, (("self", odd_pages),), 1),
]


def _raises_boom() -> BaseException:
    return Boom("host")


class _NotAnException(Exception):
    """An exception class whose construction does not give an exception."""

    def __new__(cls, *args: Any) -> Any:
        return 5


REMOTE_ATTRIBUTES = (
    "name",
    "host",
    "userHome",
    "workDir",
    "result",
    "exit_result",
    "enter_error",
    "exit_error",
    "cd",
    "command",
    "transferTo",
    "transferFrom",
)
remote_values = st.one_of(any_value(5), st.sampled_from([None, _raises_boom, ValueError, _NotAnException]))
odd_hosts = odd(RecordingRemote, REMOTE_ATTRIBUTES, remote_values)
odd_remotes = st.one_of(
    st.builds(PluginRemote, odd_hosts, st.none()),
    odd(lambda: PluginRemote(RecordingRemote(), None), ("_remote", "cd", "block")),
)
paths = st.sampled_from(["~", "~/a/~", "/tmp/x", "", "a~b"]) | texts


def _with_cd(remote: Any, path: Any) -> None:
    with PluginRemote.cd(remote, path):
        pass


def _cd_step(remote: Any, state: str) -> Any:
    """The object contextlib drives for PluginRemote.cd, fresh, entered or finished."""
    step = PluginRemote.cd(remote, "/work").gen
    if state != "fresh":
        outcome(next, step)
    if state == "finished":
        outcome(next, step)
    return step


steps = st.builds(_cd_step, odd_remotes, st.sampled_from(["fresh", "entered", "entered", "finished"]))
thrown = st.one_of(
    st.sampled_from([ValueError, Boom, StopIteration, _NotAnException, TypeError("t")]), st.builds(ValueError, texts)
)


def _property(cls: type, name: str) -> Callable[[Any], Any]:
    return vars(cls)[name].fget


REMOTE_ENTRY_POINTS = [
    EntryPoint("PluginRemote", PluginRemote, (("remote", odd_hosts), ("block", any_value(3))), 2),
    EntryPoint(
        "PluginRemote.command",
        PluginRemote.command,
        (
            ("self", odd_remotes),
            ("command", texts),
            ("timeout", st.none() | numbers_or_not()),
            ("forceLocal", st.booleans()),
            ("mergeStdErr", st.booleans()),
            ("env", st.none() | st.dictionaries(texts, texts, max_size=2)),
        ),
        2,
    ),
    EntryPoint(
        "PluginRemote.sendData",
        PluginRemote.sendData,
        (("self", odd_remotes), ("source", paths), ("destination", paths)),
        3,
    ),
    EntryPoint(
        "PluginRemote.getData",
        PluginRemote.getData,
        (("self", odd_remotes), ("source", paths), ("destination", paths)),
        3,
    ),
    EntryPoint("PluginRemote.cd (with)", _with_cd, (("self", odd_remotes), ("path", paths)), 2),
    EntryPoint("PluginRemote.cd step.__next__", lambda self: next(self), (("self", steps),), 1),
    EntryPoint(
        "PluginRemote.cd step.send", lambda self, value: self.send(value), (("self", steps), ("value", st.none())), 2
    ),
    EntryPoint(
        "PluginRemote.cd step.throw",
        lambda self, *a, **k: self.throw(*a, **k),
        (("self", steps), ("typ", thrown), ("val", st.none() | texts), ("tb", st.none())),
        2,
    ),
    EntryPoint("PluginRemote.cd step.close", lambda self: self.close(), (("self", steps),), 1),
] + [
    EntryPoint(f"PluginRemote.{name}", _property(PluginRemote, name), (("self", odd_remotes),), 1)
    for name in ("userHome", "workDir", "name", "host", "isLocal")
]

# Blocks: copies of declared samples, placed on a flow with a remote.
SAMPLE_PLACED = placed_copy(sample_block())
SAMPLE_PLACED._setRemote(RecordingRemote())
SAMPLE_NOTE = NoteBlock("Note", "A note", "note").copy()
SAMPLE_GHOST = GhostBlock("Legacy Block-1").copy()
SAMPLE_INPUT = InputBlock("Ask", "Asks", variable("text", "x"), action=None).copy()
SAMPLE_CONFIG = PluginConfig("Config", "Settings", None, [variable("text")]).copy()

BLOCK_ATTRIBUTES = (
    "id",
    "name",
    "description",
    "action",
    "externalURL",
    "category",
    "color",
    "selectedRemote",
    "selectedInputGroup",
    "_variables",
    "_outputs",
    "_inputGroups",
    "TYPE",
    "_position",
    "_isPlaced",
    "_isRunning",
    "error",
    "blockLogs",
    "_placedID",
    "_finishedExecution",
    "_variableConnections",
    "_variableConnectionsReferences",
    "_extensionsToOpen",
    "time",
    "extraData",
    "dirty",
    "isCustom",
    "rawBlock",
    "flow",
    "remote",
    "_unique_dir",
    "_isOriginal",
    "contents",
    "_parseID",
    "setOutput",
    "_minimalEncode",
    "_updateVariables",
    "__deepcopy__",
)
connection_likes = st.one_of(st.builds(sample_connection), any_value(3))
block_values = st.one_of(
    any_value(6),
    st.lists(variable_likes, max_size=3),
    st.dictionaries(st.sampled_from(["g1", "g2", "x"]), variable_likes, max_size=2),
    st.lists(connection_likes, max_size=2),
    st.builds(PlacedFlow, paths | st.none()),
)


def odd_blocks(sample: Any) -> st.SearchStrategy[Any]:
    return odd(sample.copy, BLOCK_ATTRIBUTES, block_values)


any_blocks = st.one_of(
    odd_blocks(SAMPLE_PLACED),
    odd_blocks(SAMPLE_PLACED),
    odd_blocks(SAMPLE_NOTE),
    odd_blocks(SAMPLE_GHOST),
    odd_blocks(SAMPLE_INPUT),
    odd_blocks(SAMPLE_CONFIG),
)
block_ids = st.sampled_from(["out", "outgrp", "outrows", "locked", "text", "grp"]) | identifiers
BLOCK_PARAMS = (
    ("name", texts),
    ("description", texts),
    ("action", st.none() | st.just(set_output_action)),
    ("variables", member_lists),
    ("inputs", member_lists),
    ("inputGroups", st.lists(variable_likes, max_size=2)),
    ("outputs", member_lists),
    ("blockType", st.sampled_from(list(PluginBlockTypes)) | texts),
    ("id", texts_or_none),
    ("externalURL", texts_or_none),
    ("category", texts_or_none),
    ("color", texts_or_none),
)


def _call(self: Any, *args: Any, **kwargs: Any) -> Any:
    # A block through its own class (notes and ghosts refuse to run), anything else through PluginBlock's.
    call = type(self).__call__ if isinstance(self, PluginBlock) else PluginBlock.__call__
    return call(self, *args, **kwargs)


BLOCK_ENTRY_POINTS = [
    EntryPoint("PluginBlock", PluginBlock, BLOCK_PARAMS, 2),
    EntryPoint(
        "PluginBlock.__init__",
        lambda self, *a, **k: PluginBlock.__init__(self, *a, **k),
        (("self", any_blocks),) + BLOCK_PARAMS,
        3,
    ),
    EntryPoint("PluginBlock._parseID", PluginBlock._parseID, (("self", any_blocks), ("id", texts)), 2),
    EntryPoint("PluginBlock.__call__", _call, (("self", any_blocks), ("arg", any_value(3)), ("key", any_value(3))), 1),
    EntryPoint("PluginBlock.__eq__", PluginBlock.__eq__, (("self", any_blocks), ("other", any_blocks)), 2),
    EntryPoint("PluginBlock._getVariables", PluginBlock._getVariables, (("self", any_blocks),), 1),
    EntryPoint(
        "PluginBlock._parseVariablesForBlockAccess",
        PluginBlock._parseVariablesForBlockAccess,
        (("variable", variable_likes),),
        1,
    ),
    EntryPoint(
        "PluginBlock.setOutput",
        PluginBlock.setOutput,
        (("self", any_blocks), ("id", block_ids), ("value", json_values(4))),
        3,
    ),
    EntryPoint(
        "PluginBlock._cleanRun",
        PluginBlock._cleanRun,
        (("self", any_blocks), ("cleanCycles", st.booleans()), ("cleanDirty", st.booleans())),
        1,
    ),
    EntryPoint("PluginBlock._setRemote", PluginBlock._setRemote, (("self", any_blocks), ("remote", odd_hosts)), 2),
    EntryPoint("PluginBlock.copy", PluginBlock.copy, (("self", any_blocks),), 1),
    EntryPoint(
        "PluginBlock.__deepcopy__",
        PluginBlock.__deepcopy__,
        (("self", any_blocks), ("memo", st.none() | st.just({}))),
        2,
    ),
    EntryPoint("deepcopy(PluginBlock)", copy.deepcopy, (("x", any_blocks),), 1),
    EntryPoint(
        "PluginBlock._variablesToDict",
        PluginBlock._variablesToDict,
        (("self", any_blocks), ("vars", member_lists), ("minimal", st.booleans())),
        2,
    ),
    EntryPoint(
        "PluginBlock._inputGroupsToDict",
        PluginBlock._inputGroupsToDict,
        (("self", any_blocks), ("inputGroups", st.dictionaries(texts, variable_likes, max_size=2))),
        2,
    ),
    EntryPoint(
        "PluginBlock._connectionsToDict",
        PluginBlock._connectionsToDict,
        (("self", any_blocks), ("references", st.booleans())),
        1,
    ),
    EntryPoint("PluginBlock._minimalEncode", PluginBlock._minimalEncode, (("self", any_blocks),), 1),
    EntryPoint("PluginBlock._toDict", PluginBlock._toDict, (("self", any_blocks),), 1),
    EntryPoint("PluginBlock.__str__", PluginBlock.__str__, (("self", any_blocks),), 1),
    EntryPoint(
        "PluginBlock._parseInternalVariables",
        PluginBlock._parseInternalVariables,
        (("self", any_blocks), ("blockJSON", saved_block_entries(block_ids))),
        2,
    ),
    EntryPoint(
        "PluginBlock._updateVariables",
        PluginBlock._updateVariables,
        (("self", any_blocks), ("values", front_end_values(block_ids))),
        2,
    ),
    EntryPoint(
        "PluginBlock._updateInputs",
        PluginBlock._updateInputs,
        (("self", any_blocks), ("values", front_end_values(st.sampled_from(["a", "b", "c"])))),
        2,
    ),
] + [
    EntryPoint(f"PluginBlock.{name}", _property(PluginBlock, name), (("self", any_blocks),), 1)
    for name in ("variables", "inputs", "outputs", "unique_block_dir_local", "unique_block_dir_remote")
]

odd_pairs = odd(sample_pair, ("blockPlacedID", "blockID", "variableID", "variableType", "variableAllowedValues"))
odd_connections = odd(
    sample_connection,
    ("origin", "destination", "isCyclic", "cycles", "currentCycle"),
    st.one_of(any_value(5), odd_pairs),
)
CONNECTION_ENTRY_POINTS = [
    EntryPoint(
        "BlockVarPair",
        BlockVarPair,
        (
            ("blockPlacedID", numbers_or_not()),
            ("blockID", texts),
            ("variableID", texts),
            ("variableType", texts_or_none),
            ("variableAllowedValues", st.none() | st.lists(texts, max_size=2)),
        ),
        3,
    ),
    EntryPoint("BlockVarPair._toDict", BlockVarPair._toDict, (("self", odd_pairs),), 1),
    EntryPoint("BlockVarPair.__str__", BlockVarPair.__str__, (("self", odd_pairs),), 1),
    EntryPoint(
        "BlockConnection",
        BlockConnection,
        (
            ("origin", odd_pairs),
            ("destination", odd_pairs),
            ("isCyclic", st.booleans()),
            ("cycles", numbers_or_not()),
            ("currentCycle", numbers_or_not()),
        ),
        3,
    ),
    EntryPoint("BlockConnection._toDict", BlockConnection._toDict, (("self", odd_connections),), 1),
    EntryPoint("BlockConnection.__str__", BlockConnection.__str__, (("self", odd_connections),), 1),
    EntryPoint(
        "BlockConnection.__eq__", BlockConnection.__eq__, (("self", odd_connections), ("other", odd_connections)), 2
    ),
]

SPECIAL_ENTRY_POINTS = [
    EntryPoint("NoteBlock", NoteBlock, (("name", texts), ("description", texts), ("id", texts_or_none)), 2),
    EntryPoint("NoteBlock.__call__", NoteBlock.__call__, (("self", odd_blocks(SAMPLE_NOTE)),), 1),
    EntryPoint("NoteBlock._toDict", NoteBlock._toDict, (("self", any_blocks),), 1),
    EntryPoint(
        "NoteBlock._parseInternalVariables",
        NoteBlock._parseInternalVariables,
        (("self", any_blocks), ("blockJSON", saved_block_entries(block_ids))),
        2,
    ),
    EntryPoint("GhostBlock", GhostBlock, (("id", texts),), 1),
    EntryPoint("GhostBlock._parseID", GhostBlock._parseID, (("self", any_blocks), ("id", texts)), 2),
    EntryPoint("GhostBlock.__call__", GhostBlock.__call__, (("self", any_blocks),), 1),
    EntryPoint("GhostBlock._toDict", GhostBlock._toDict, (("self", any_blocks),), 1),
    EntryPoint(
        "PluginConfig",
        PluginConfig,
        (
            ("name", texts),
            ("description", texts),
            ("action", st.none()),
            ("variables", member_lists),
            ("id", texts_or_none),
        ),
        2,
    ),
    EntryPoint(
        "InputBlock",
        InputBlock,
        (
            ("name", texts),
            ("description", texts),
            ("variable", variable_likes),
            ("output", st.none() | variable_likes),
            ("action", st.none() | st.just(set_output_action)),
            ("id", texts_or_none),
            ("externalURL", texts_or_none),
            ("category", texts_or_none),
            ("color", texts_or_none),
        ),
        3,
    ),
    EntryPoint("InputBlock.__call__", _call, (("self", odd_blocks(SAMPLE_INPUT)), ("arg", any_value(3))), 1),
    EntryPoint("InputBlock.inputs", _property(InputBlock, "inputs"), (("self", any_blocks),), 1),
]


class _Record(NimboPydanticModel):
    job_id: int = 1
    tags: list = []


records = st.builds(_Record, job_id=st.integers(), tags=st.lists(texts, max_size=2))
MODEL_ENTRY_POINTS = [
    EntryPoint(
        "NimboPydanticModel.update",
        NimboPydanticModel.update,
        (("self", records | any_value(3)), ("newValues", records)),
        2,
    ),
    EntryPoint("NimboPydanticModel.toDict", NimboPydanticModel.toDict, (("self", records | any_value(3)),), 1),
]


class _FuzzedViewer(MolstarAPI):
    """A shared instance of its own, so that MolstarAPI's stays untouched."""


def _viewer(flow: Any) -> Any:
    api = _FuzzedViewer()
    api._flow = flow
    return api


viewers = st.builds(
    _viewer, st.one_of(st.builds(QueueingFlow, any_value(3)), st.builds(QueueingFlow), st.none(), any_value(3))
)
selections = st.sampled_from([MolecularSelection(), MolecularSelection(type="ligand", chain="B")])
themes = st.none() | st.sampled_from([MolstarThemeOptions(), MolstarThemeOptions(color="uniform")])
colors_ = st.none() | st.sampled_from(["#00FF00", "ff0000", ""])
floats_ = st.floats(-1e3, 1e3) | st.integers(-10, 10)
triples = st.lists(floats_, min_size=3, max_size=3)
VIEWER_ENTRY_POINTS = [
    EntryPoint("ColorTheme", ColorTheme, (("value", st.sampled_from([m.value for m in ColorTheme]) | texts),), 1),
    EntryPoint("SizeTheme", SizeTheme, (("value", st.sampled_from([m.value for m in SizeTheme])),), 1),
    EntryPoint(
        "MolRepresentations",
        MolRepresentations,
        (("value", st.sampled_from([m.value for m in MolRepresentations])),),
        1,
    ),
    EntryPoint(
        "SelectionLanguage", SelectionLanguage, (("value", st.sampled_from([m.value for m in SelectionLanguage])),), 1
    ),
    EntryPoint(
        "MolstarThemeOptions",
        MolstarThemeOptions,
        (
            ("representation", st.sampled_from(list(MolRepresentations))),
            ("color", texts_or_none),
            ("size", texts_or_none),
            ("colorParams", st.none() | st.dictionaries(texts, json_values(2))),
        ),
        0,
    ),
    EntryPoint(
        "MolecularSelection",
        MolecularSelection,
        (
            ("script", texts_or_none),
            ("residue", st.none() | st.integers()),
            ("type", st.none() | st.just("ion")),
            ("within_distance", st.none() | st.dictionaries(texts, json_values(2))),
        ),
        0,
    ),
    EntryPoint(
        "MolstarAPI._emitAction",
        MolstarAPI._emitAction,
        (("self", viewers), ("action", texts), ("data", st.dictionaries(texts, json_values(2)))),
        3,
    ),
    EntryPoint(
        "MolstarAPI.addMolecule",
        MolstarAPI.addMolecule,
        (("self", viewers), ("filePath", texts), ("label", texts_or_none), ("theme", themes)),
        2,
    ),
    EntryPoint(
        "MolstarAPI.addComponent",
        MolstarAPI.addComponent,
        (("self", viewers), ("label", texts), ("selectionLabel", texts), ("selection", selections), ("theme", themes)),
        4,
    ),
    EntryPoint(
        "MolstarAPI.loadTrajectory",
        MolstarAPI.loadTrajectory,
        (("self", viewers), ("topology", texts), ("trajectory", texts), ("label", texts_or_none)),
        3,
    ),
    EntryPoint(
        "MolstarAPI.focusResidue",
        MolstarAPI.focusResidue,
        (
            ("self", viewers),
            ("residue", numbers_or_not()),
            ("structureLabel", texts_or_none),
            ("chain", texts_or_none),
            ("nearRadius", numbers_or_not()),
        ),
        2,
    ),
    EntryPoint(
        "MolstarAPI.addSphere",
        MolstarAPI.addSphere,
        (
            ("self", viewers),
            ("center", triples | coordinates()),
            ("radius", floats_),
            ("color", colors_),
            ("opacity", floats_),
        ),
        3,
    ),
    EntryPoint(
        "MolstarAPI.addBox",
        MolstarAPI.addBox,
        (
            ("self", viewers),
            ("center", triples | coordinates()),
            ("sides", st.none() | triples | coordinates()),
            ("lineSize", floats_),
            ("color", colors_),
            ("opacity", floats_),
        ),
        2,
    ),
    EntryPoint(
        "MolstarAPI.setBackgroundColor",
        MolstarAPI.setBackgroundColor,
        (("self", viewers), ("color", st.sampled_from(["#00FF00", "ff0000", ""]) | texts)),
        2,
    ),
    EntryPoint("MolstarAPI.setSpin", MolstarAPI.setSpin, (("self", viewers), ("speed", floats_)), 1),
    EntryPoint("MolstarAPI.reset", MolstarAPI.reset, (("self", viewers),), 1),
]

# Slurm: remotes that answer every command with one drawn answer (Slurm's
# recorded output, damaged text, non-text, or a failure raised fresh each
# time), never a shell.
SEPARATOR = SlurmJob.SEPARATOR
SLURM_RECORDINGS = [
    fixture(name).stdout
    for name in (
        "s2_scontrol_running",
        "s2_scontrol_pending_held",
        "s3_scontrol_array_just_submitted",
        "s3_scontrol_array_mixed_completed_running",
        "s4_scontrol_failed",
        "dbd_sacct_multi",
        "s2_squeue_running",
    )
]
slurm_texts = st.one_of(st.sampled_from(SLURM_RECORDINGS), scontrol_lines(), sectioned_output(SEPARATOR), texts)


class _Answering(CannedRemote):
    """One answer for every command, calls not recorded (examples would pile them up)."""

    def command(self, command, timeout=None, forceLocal=False, mergeStdErr=False, env=None):
        answer = self.answers[0]
        if callable(answer):
            answer = answer(command)
        if isinstance(answer, BaseException):
            raise answer
        return answer


def _failing(kind: type, message: str, stdout: str) -> Callable[[str], BaseException]:
    if kind is CommandFailed:
        return lambda command: CommandFailed(message, stdout=stdout, stderr=message)
    return lambda command: kind(message)


slurm_answers = st.one_of(
    slurm_texts,
    slurm_texts,
    builtin_subclasses(slurm_texts),
    any_value(3),
    st.builds(_failing, st.sampled_from([CommandFailed, CommandFailed, OSError, Boom]), texts, slurm_texts),
)
slurm_remotes = st.one_of(
    st.builds(_Answering, slurm_answers), st.builds(_Answering, slurm_answers), odd_hosts, any_value(3)
)
SLURM_JOB_FIELDS = tuple(SlurmJob.model_fields)
slurm_field_values = st.one_of(texts, st.none(), st.sampled_from(list(Status)), any_value(4))


def _sample_job(text: str = SLURM_RECORDINGS[0]) -> Any:
    return SlurmJob.parseScontrolToSlurmJob(text)


slurm_jobs = st.one_of(
    st.builds(_sample_job, st.sampled_from(SLURM_RECORDINGS[:5])),
    odd(_sample_job, SLURM_JOB_FIELDS, slurm_field_values),
)
job_ids = st.sampled_from(["6", "9_3", "1; rm -rf ~", ""]) | texts
slurm_states = st.sampled_from(list(Status)) | st.sampled_from(["RUNNING", " completed ", "CANCELLED+", "x"]) | texts
times = st.one_of(
    st.none(),
    st.sampled_from(["Unknown", "N/A", "2024-05-01T10:20:30", "yesterday"]),
    st.integers(),
    st.floats(),
    st.datetimes(),
)


def _slurm_job(JobId: Any, JobState: Any, StartTime: Any = None, ArrayTaskId: Any = None, **extra: Any) -> Any:
    return SlurmJob(JobId=JobId, JobState=JobState, StartTime=StartTime, ArrayTaskId=ArrayTaskId, **extra)


SLURM_DECLARED = SlurmBlock("Cluster Run", "Runs a script", None, None, outputs=[_variable(id="log")], id="cluster_run")


def _slurm_block(answer: Any, jobs: list) -> Any:
    block = SLURM_DECLARED.copy()
    block._setRemote(_Answering(answer))
    block.flow = Flow()
    block.jobs = jobs
    return block


SLURM_BLOCK_ATTRIBUTES = (
    "jobs",
    "status",
    "_executeSecondAction",
    "initalAction",
    "finalAction",
    "remote",
    "flow",
    "failOnSlurmError",
    "_remote",
)
slurm_block_values = st.one_of(
    any_value(4), st.lists(slurm_jobs | any_value(2), max_size=3), slurm_states, st.builds(_Answering, slurm_answers)
)
placed_slurm_blocks = st.builds(_slurm_block, slurm_answers, st.lists(slurm_jobs, max_size=3))
odd_slurm_blocks = st.one_of(
    placed_slurm_blocks,
    st.builds(
        _with_attributes,
        st.builds(lambda b: lambda: b, placed_slurm_blocks),
        st.dictionaries(st.sampled_from(SLURM_BLOCK_ATTRIBUTES), slurm_block_values, max_size=3),
    ),
    any_blocks,
)
slurm_submitters = st.one_of(
    st.builds(lambda b: PluginRemote(b.remote._remote, b), placed_slurm_blocks),
    st.builds(PluginRemote, st.builds(_Answering, slurm_answers), odd_slurm_blocks | any_value(2)),
    odd_remotes,
)
scripts = st.lists(st.sampled_from(["/w/run.sh", "run.sh", "/my jobs/a b.sh", "~/x.sh"]) | texts, max_size=3)
sbatch_options = st.none() | st.lists(
    st.sampled_from(["--exclusive", "--job-name=a 'b'", "--x$(id)=1"]) | texts, max_size=3
)
slurm_env = st.none() | st.dictionaries(texts, texts, max_size=2)


def _is_waiting(self: Any) -> Any:
    return vars(SlurmBlock)["isWaitingForJob"].fget(self)


SLURM_ENTRY_POINTS = [
    EntryPoint("Status", Status, (("value", slurm_states),), 1),
    EntryPoint("Status._missing_", Status._missing_, (("value", slurm_states),), 1),
    EntryPoint("Status.RUNNING_STATUSES", Status.RUNNING_STATUSES),
    EntryPoint(
        "SlurmJob",
        _slurm_job,
        (
            ("JobId", job_ids),
            ("JobState", slurm_states),
            ("StartTime", times),
            ("ArrayTaskId", texts_or_none),
            ("EndTime", times),
            ("SubmitTime", times),
            ("StdOut", texts_or_none),
        ),
        2,
    ),
    EntryPoint("SlurmJob.parse_datetime", SlurmJob.parse_datetime, (("value", times),), 1),
    EntryPoint("SlurmJob.parse_status", SlurmJob.parse_status, (("value", slurm_states),), 1),
    EntryPoint("SlurmJob.SCONTROL_COMMAND", SlurmJob.SCONTROL_COMMAND, (("jid", job_ids),), 1),
    EntryPoint("SlurmJob.parseScontrolToSlurmJob", SlurmJob.parseScontrolToSlurmJob, (("scontrol", slurm_texts),), 1),
    EntryPoint("SlurmJob.getSacctStatus", SlurmJob.getSacctStatus, (("remote", slurm_remotes), ("jobID", job_ids)), 2),
    EntryPoint("SlurmJob.fromJobID", SlurmJob.fromJobID, (("remote", slurm_remotes), ("jobID", job_ids)), 2),
    EntryPoint(
        "SlurmJob._submitJob",
        SlurmJob._submitJob,
        (
            ("remote", slurm_remotes),
            ("scripts", scripts),
            ("changeDir", st.booleans()),
            ("arguments", sbatch_options),
            ("env", slurm_env),
        ),
        2,
    ),
    EntryPoint("SlurmJob.cancel", SlurmJob.cancel, (("self", slurm_jobs), ("remote", slurm_remotes)), 2),
    EntryPoint("SlurmJob.updateLogs", SlurmJob.updateLogs, (("self", slurm_jobs), ("remote", slurm_remotes)), 2),
    EntryPoint("SlurmJob.completed", vars(SlurmJob)["completed"].fget, (("self", slurm_jobs | any_value(2)),), 1),
    EntryPoint("SlurmJob.toDict", SlurmJob.toDict, (("self", slurm_jobs),), 1),
    EntryPoint(
        "SlurmBlock",
        SlurmBlock,
        (
            ("name", texts),
            ("description", texts),
            ("initialAction", st.none() | st.just(set_output_action)),
            ("finalAction", st.none() | st.just(set_output_action)),
            ("variables", member_lists),
            ("inputs", member_lists),
            ("inputGroups", st.lists(variable_likes, max_size=2)),
            ("outputs", member_lists),
            ("id", texts_or_none),
            ("failOnSlurmError", any_value(2)),
            ("externalURL", texts_or_none),
            ("category", texts_or_none),
            ("color", texts_or_none),
        ),
        4,
    ),
    EntryPoint(
        "SlurmBlock.__call__",
        lambda self, *a, **k: SlurmBlock.__call__(self, *a, **k),
        (("self", odd_slurm_blocks), ("arg", any_value(3))),
        1,
    ),
    EntryPoint(
        "SlurmBlock.parseStatus",
        SlurmBlock.parseStatus,
        (("self", odd_slurm_blocks), ("skipCompleted", any_value(2))),
        1,
    ),
    EntryPoint("SlurmBlock.isWaitingForJob", _is_waiting, (("self", odd_slurm_blocks),), 1),
    EntryPoint("SlurmBlock.cancelAllJobs", SlurmBlock.cancelAllJobs, (("self", odd_slurm_blocks),), 1),
    EntryPoint("SlurmBlock._minimalEncode", SlurmBlock._minimalEncode, (("self", odd_slurm_blocks),), 1),
    EntryPoint(
        "SlurmBlock._parseInternalVariables",
        SlurmBlock._parseInternalVariables,
        (("self", odd_slurm_blocks), ("blockJSON", saved_block_entries(block_ids))),
        2,
    ),
    EntryPoint(
        "SlurmBlock._cleanRun",
        SlurmBlock._cleanRun,
        (("self", odd_slurm_blocks), ("cleanCycles", st.booleans()), ("cleanDirty", st.booleans())),
        1,
    ),
    EntryPoint(
        "PluginRemote.submitJob",
        PluginRemote.submitJob,
        (
            ("self", slurm_submitters),
            ("script", st.sampled_from(["/w/run.sh"]) | scripts),
            ("changeDir", any_value(2)),
            ("arguments", sbatch_options),
            ("env", slurm_env),
        ),
        2,
    ),
]

ENTRY_POINTS += (
    CONTAINER_ENTRY_POINTS
    + PAGE_ENTRY_POINTS
    + REMOTE_ENTRY_POINTS
    + BLOCK_ENTRY_POINTS
    + CONNECTION_ENTRY_POINTS
    + SPECIAL_ENTRY_POINTS
    + MODEL_ENTRY_POINTS
    + VIEWER_ENTRY_POINTS
    + SLURM_ENTRY_POINTS
)


@st.composite
def calls(draw, entry: EntryPoint):
    """Arguments for ``entry``: each one valid or anything, passed by position or by keyword."""
    values = [draw(maybe(strategy, weight_valid=2)) for _, strategy in entry.params]
    positional = draw(st.integers(0, len(values)))
    args = tuple(values[:positional])
    kwargs = {}
    for i in range(positional, len(values)):
        name = entry.params[i][0]
        if i >= entry.required and draw(st.booleans()):
            continue  # left at its default
        kwargs[name] = values[i]
    if "self" in kwargs:  # methods take self by position only
        args, kwargs = (kwargs.pop("self"),) + args, kwargs
    return args, kwargs


# Odd job records cannot be serialised cleanly; pydantic says so with a warning.
@pytest.mark.filterwarnings("ignore:Pydantic serializer warnings")
@pytest.mark.parametrize("entry", ENTRY_POINTS, ids=lambda e: e.name)
@given(data=st.data())
def test_entry_point_survives_arbitrary_arguments(entry, data):
    args, kwargs = data.draw(calls(entry), label="arguments")
    kind, result = outcome(entry.call, *args, **kwargs)
    # None as self of a method called through its class is refused by the
    # binding layer; every declared parameter must reach its own check.
    none_self = bool(entry.params) and entry.params[0][0] == "self" and args[0] is None
    if kind == "raised" and not none_self:
        # The exception may carry a hostile argument (a thrown one, for instance): its text may not exist.
        text = outcome(str, result)
        assert text[0] == "raised" or NANOBIND_REFUSAL not in text[1], (
            "a declared parameter refused a value before its own check"
        )


# ---------------------------------------------------------------------------
# Declared argument types: the exact TypeError for every wrong type, None too
# ---------------------------------------------------------------------------

STR_PARAMS = {"id": str, "name": str, "description": str}
OPTIONAL_PARAMS = {"allowedValues": list, "category": str, "placeholder": str}


@given(param=st.sampled_from(sorted(STR_PARAMS) + sorted(OPTIONAL_PARAMS)), data=st.data())
def test_plugin_variable_refuses_wrong_argument_types(param, data):
    expected = STR_PARAMS.get(param) or OPTIONAL_PARAMS[param]
    refused = (expected,) if param in STR_PARAMS else (expected, type(None))
    bad = data.draw(
        st.one_of(st.none(), builtin_subclasses(), not_exactly(*refused)).filter(lambda v: type(v) not in refused)
    )
    with pytest.raises(TypeError) as info:
        _variable(**{param: bad})
    assert str(info.value) == TYPE_ERROR.format(param, expected.__name__, type(bad).__name__)


@pytest.mark.parametrize(
    "make, param",
    [
        (lambda bad: UniqueVariableIDException(bad), "message"),
        (lambda bad: UniqueVariableIDException("m", bad), "variableId"),
        (lambda bad: UniqueVariableIDException("m", variableId=bad), "variableId"),
        (lambda bad: BlockNotFoundError(bad), "blockID"),
        (lambda bad: BlockNotFoundError(blockID=bad), "blockID"),
    ],
    ids=["message", "variableId", "variableId-keyword", "blockID", "blockID-keyword"],
)
@given(bad=st.one_of(st.none(), builtin_subclasses(), not_exactly(str)))
def test_exceptions_refuse_wrong_argument_types(make, param, bad):
    with pytest.raises(TypeError) as info:
        make(bad)
    assert str(info.value) == TYPE_ERROR.format(param, "str", type(bad).__name__)


@given(param=st.sampled_from(["disabled", "required", "showInCanvas"]), value=any_value(8))
def test_plugin_variable_bool_parameters_store_the_truth_value(param, value):
    expected = outcome(bool, value)
    got = outcome(_variable, **{param: value})
    if expected[0] == "raised":
        assert got[0] == "raised" and type(got[1]) is type(expected[1])
    else:
        assert got[0] == "ok", got[1]
        assert getattr(got[1], param) is expected[1]


@given(type_=variable_types(VariableTypes))
def test_plugin_variable_type_check_matches_membership(type_):
    member = outcome(lambda: type_ in VariableTypes.getTypes())
    got = outcome(_variable, type=type_)
    if member[0] == "raised":
        assert got[0] == "raised" and type(got[1]) is type(member[1])
    elif not member[1]:
        text = outcome(str, type_)
        assert got[0] == "raised"
        if text[0] == "raised":
            assert type(got[1]) is type(text[1])
        else:
            assert type(got[1]) is Exception and got[1].args == ("Invalid type " + text[1] + ".",)


# ---------------------------------------------------------------------------
# Python code that changes the caller's containers in the middle of a call
# ---------------------------------------------------------------------------


class MutatingSubclass(PluginVariable):
    """Runs a mutator on every attribute assignment of the constructor."""

    hook: Mutator | None = None

    def __setattr__(self, name: str, value: Any) -> None:
        if MutatingSubclass.hook is not None:
            str(MutatingSubclass.hook)
        super().__setattr__(name, value)


@given(
    where=st.sampled_from(["type", "element", "default", "subclass"]),
    how=st.sampled_from(MUTATIONS),
    list_type=st.sampled_from(["string[]", "number[]", "list", "string"]),
    initial=st.lists(
        st.sampled_from(["string", "number", "a"]) | st.sampled_from(list(VariableTypes)), min_size=1, max_size=3
    ),
    position=st.integers(0, 3),
    equals=st.booleans(),
)
def test_plugin_variable_survives_allowed_values_changing_during_construction(
    where, how, list_type, initial, position, equals
):
    def construct(mutator: Mutator, allowed: list) -> PluginVariable:
        kwargs: dict[str, Any] = {"type": list_type, "allowedValues": allowed}
        cls = PluginVariable
        if where == "type":
            kwargs["type"] = mutator
        elif where == "element":
            allowed.insert(position, mutator)
        elif where == "default":
            kwargs["defaultValue"] = mutator
        else:
            cls = MutatingSubclass
            MutatingSubclass.hook = mutator
        try:
            return cls("v", "n", "d", **kwargs)
        finally:
            MutatingSubclass.hook = None

    # As the type, the mutator passes for list_type; elsewhere it answers equals.
    answer = list_type if where == "type" else equals
    for _, (kind, result) in mutation_points(lambda: list(initial), how, answer, construct):
        if kind == "ok":
            assert result.allowedValues is None or type(result.allowedValues) is list


# ---------------------------------------------------------------------------
# VariableTypes: equality and hashing are those of the value string
# ---------------------------------------------------------------------------


def _same(a: tuple[str, Any], b: tuple[str, Any]) -> bool:
    if a[0] != b[0]:
        return False
    if a[0] == "raised":
        return type(a[1]) is type(b[1])
    if isinstance(a[1], bool) and isinstance(b[1], bool):
        return a[1] is b[1]
    return type(a[1]) is type(b[1])  # a comparison that returned a non-bool object


@given(member=st.sampled_from(list(VariableTypes)), other=variable_types(VariableTypes))
def test_variable_types_compare_like_their_value(member, other):
    plain = other.value if isinstance(other, VariableTypes) else other
    assert _same(outcome(lambda: member == other), outcome(lambda: member.value == plain))
    assert _same(outcome(lambda: other == member), outcome(lambda: plain == member.value))
    assert _same(outcome(lambda: member in [other]), outcome(lambda: member.value in [plain]))
    assert hash(member) == hash(member.value)


@given(self_=any_value(6), other=any_value(6))
def test_variable_types_methods_on_foreign_objects_raise_cleanly(self_, other):
    assume(not isinstance(self_, VariableTypes))
    for call in (
        lambda: VariableTypes.__eq__(self_, other),
        lambda: VariableTypes.__hash__(self_),
        lambda: VariableTypes.__str__(self_),
        lambda: VariableTypes.__repr__(self_),
    ):
        outcome(call)


# ---------------------------------------------------------------------------
# Dictionary form and copies of variables holding odd values
# ---------------------------------------------------------------------------


@given(v=odd_variables, minimal=any_value(4))
def test_to_dict_passes_attributes_through_unchanged(v, minimal):
    kind, d = outcome(v.toDict, minimal)
    if kind == "raised":
        return
    assert list(d)[:3] == ["id", "value", "type"]
    assert d["id"] is v.id
    assert d["value"] is (v.value if v.value is not None else v.defaultValue)
    if type(v.type) is str:
        assert d["type"] is v.type
    else:
        assert d["type"] == str(v.type)
    if len(d) > 3:
        for key in (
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
        ):
            assert d[key] is getattr(v, key)


@given(v=odd_variables)
def test_copy_of_odd_values_is_detached_or_raises(v):
    original = v.__dict__.get("_isOriginal", "absent")
    kind, c = outcome(v.copy)
    assert v.__dict__.get("_isOriginal", "absent") is original
    if kind == "ok":
        assert c is not v and type(c) is type(v)
        assert c._isOriginal is False


@given(value=hostile_objects())
def test_str_of_variable_with_hostile_value_raises(value):
    v = _variable(defaultValue=value)
    with pytest.raises(TypeError, match="is not JSON serializable"):
        str(v)


# ---------------------------------------------------------------------------
# Known hostile inputs, one by one, with the exact exception each must end in
# ---------------------------------------------------------------------------


class EmptiesOnSecondListTypeMatch:
    """Passes as "string[]" and empties ``allowed`` when compared with it the second time,
    that is after the constructor took the list's length and before it reads the first item."""

    def __init__(self, allowed: list):
        self.allowed = allowed
        self.matches = 0

    def __eq__(self, other: object) -> bool:
        if other == "string[]":
            self.matches += 1
            if self.matches == 2:
                self.allowed.clear()
            return True
        return False

    __hash__ = object.__hash__


def _emptied_during_construction():
    allowed = ["a", "b"]
    return _variable(type=EmptiesOnSecondListTypeMatch(allowed), allowedValues=allowed)


RaisesEq = hostile_class(("__eq__",))
RaisesStr = hostile_class(("__str__",))
RaisesBool = hostile_class(("__bool__",))


@pytest.mark.parametrize(
    "call, exc_type, message",
    [
        (lambda: _variable(type=RaisesEq()), Boom, "__eq__"),
        (lambda: _variable(type=RaisesStr()), Boom, "__str__"),
        (lambda: _variable(type=None), Exception, "Invalid type None."),
        (lambda: _variable(type=VariableTypes.LIST, allowedValues=[RaisesEq()]), Boom, "__eq__"),
        (
            lambda: _variable(type=VariableTypes.LIST, allowedValues=["string", RaisesStr()]),
            ValueError,
            "Variable 'v' has invalid allowedValues. Allowed values for LIST variables can only include values from "
            "the VariableTypes enum. ",
        ),
        (lambda: _variable(type=VariableTypes.LIST, allowedValues=[RaisesStr(), "string"]), Boom, "__str__"),
        (lambda: _variable(disabled=RaisesBool()), Boom, "__bool__"),
        (lambda: _variable(showInCanvas=RaisesBool()), Boom, "__bool__"),
        (lambda: _variable().toDict(RaisesBool()), Boom, "__bool__"),
        (lambda: _variable_with({"type": RaisesStr()}).toDict(), Boom, "__str__"),
        (lambda: _variable(defaultValue=hostile_class(("__deepcopy__",))()).copy(), Boom, "__deepcopy__"),
        (_emptied_during_construction, IndexError, "list index out of range"),
        (lambda: VariableTypes.STRING == RaisesEq(), Boom, "__eq__"),
        (lambda: RaisesEq() in [VariableTypes.STRING], Boom, "__eq__"),
        (lambda: _variable(id=None), TypeError, TYPE_ERROR.format("id", "str", "NoneType")),
        (lambda: UniqueVariableIDException(None), TypeError, TYPE_ERROR.format("message", "str", "NoneType")),
        (lambda: BlockNotFoundError(None), TypeError, TYPE_ERROR.format("blockID", "str", "NoneType")),
    ],
    ids=[
        "type-eq-raises",
        "type-str-raises",
        "type-None",
        "list-allowed-eq-raises",
        "list-second-not-a-type",
        "list-first-str-raises",
        "disabled-bool-raises",
        "showInCanvas-bool-raises",
        "minimal-bool-raises",
        "toDict-type-str-raises",
        "copy-deepcopy-raises",
        "allowed-emptied-meanwhile",
        "member-eq-raises",
        "member-in-list-eq-raises",
        "id-None",
        "exception-message-None",
        "blockID-None",
    ],
)
def test_hostile_argument_ends_in_its_exception(call, exc_type, message, nimbo_log):
    with pytest.raises(exc_type) as info:
        call()
    assert type(info.value) is exc_type
    assert str(info.value) == message


# ---------------------------------------------------------------------------
# Slurm: any answer into every reader of Slurm's output; saved blocks reopen
# ---------------------------------------------------------------------------

any_slurm_text = st.one_of(st.text(), scontrol_lines(), sectioned_output(SEPARATOR))


def _forgotten_then(answer: str) -> Callable[[str], Any]:
    """scontrol fails as for a purged job, with `answer` as its output; accounting answers `answer` too."""

    def command(line: str) -> Any:
        if "scontrol show jobid" in line:
            return CommandFailed("scontrol failed", stdout=answer, stderr=answer)
        return answer

    return command


@settings(max_examples=60)
@given(text=any_slurm_text)
def test_every_reader_of_slurm_answers_ends_in_a_result_or_an_exception(text):
    for lookup in (Status, Status._missing_, SlurmJob.parse_status):
        assert type(lookup(text)) is Status
    for answer in (text, _forgotten_then(text)):
        assert type(SlurmJob.getSacctStatus(_Answering(answer), "6")) is Status
        kind, result = outcome(SlurmJob.fromJobID, _Answering(answer), "6")
        assert kind == "raised" or type(result) is SlurmJob
        # A refresh logs what it cannot read and never raises for text; a
        # failed line that is not Slurm's answer for a forgotten job comes
        # back as it failed, the record untouched for the next reading.
        job = _sample_job()
        before = job.toDict()
        kind, result = outcome(job.updateLogs, _Answering(answer))
        assert type(job.state) is Status
        assert kind == "ok" or (type(result) is CommandFailed and job.toDict() == before)
    kind, result = outcome(SlurmJob.parse_datetime, text)
    assert isinstance(result, ValueError) if kind == "raised" else result is None or type(result) is datetime
    kind, result = outcome(SlurmJob.parseScontrolToSlurmJob, text)
    assert kind == "raised" or (type(result) is SlurmJob and type(result.job_id) is str)
    kind, result = outcome(SlurmJob._submitJob, _Answering(text), ["/w/run.sh", "/w/b.sh"], True, ["--exclusive"])
    assert kind == "raised" or all(type(j) is SlurmJob for j in result)


saved_job_entries = st.one_of(
    st.dictionaries(
        st.sampled_from(
            (
                "JobId",
                "JobState",
                "StartTime",
                "EndTime",
                "SubmitTime",
                "ArrayTaskId",
                "StdOutContent",
                "job_id",
                "state",
                "start_time",
                "extra",
            )
        ),
        st.one_of(slurm_field_values, times),
        max_size=6,
    ),
    st.builds(lambda j: j.toDict(), st.builds(_sample_job, st.sampled_from(SLURM_RECORDINGS[:5]))),
    any_value(2),
)
saved_slurm_parts = st.fixed_dictionaries(
    {},
    optional={
        "jobs": st.none() | st.lists(saved_job_entries, max_size=3) | any_value(2),
        "status": slurm_states | any_value(2),
        "executeSecondAction": any_value(2),
    },
)


@settings(max_examples=60)
@given(entry=saved_block_entries(block_ids), slurm=saved_slurm_parts)
def test_restoring_any_saved_slurm_entry_ends_in_a_block_or_an_exception(entry, slurm):
    entry.update(slurm)
    block = SLURM_DECLARED.copy()
    kind, _ = outcome(block._parseInternalVariables, entry)
    if kind == "ok":
        assert type(block.status) is Status and all(type(j) is SlurmJob for j in block.jobs)


def _job_text(job_id: str, state: str, rest: str) -> str:
    return f"JobId={job_id} JobState={state} {rest}"


restorable_jobs = (
    st.builds(
        _job_text,
        st.from_regex(r"[0-9]{1,6}(_[0-9]{1,3})?", fullmatch=True),
        st.sampled_from(SLURM_STATES),
        scontrol_lines(),
    )
    .map(lambda text: outcome(SlurmJob.parseScontrolToSlurmJob, text))
    .filter(lambda o: o[0] == "ok")
    .map(lambda o: o[1])
)


@settings(max_examples=40)
@given(
    jobs=st.lists(restorable_jobs, max_size=3),
    status=st.sampled_from(list(Status)),
    contents=st.lists(st.none() | st.text(), min_size=3, max_size=3),
    second=st.booleans(),
)
def test_a_saved_slurm_block_reopens_with_the_same_encoding(jobs, status, contents, second):
    block = placed_copy(SLURM_DECLARED)
    for job in jobs:
        job.script_content, job.stdout_content, job.stderr_content = contents
    block.jobs, block.status, block._executeSecondAction = jobs, status, second
    saved = json.loads(json.dumps(block._minimalEncode()))
    restored = SLURM_DECLARED.copy()
    restored._parseInternalVariables(saved)
    again = json.loads(json.dumps(restored._minimalEncode()))
    # Whether the final action is due is the host's to set again; it is not read back.
    assert again.pop("executeSecondAction") is False and saved.pop("executeSecondAction") is second
    assert again == saved
