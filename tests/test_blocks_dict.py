"""Connections and the two dictionary forms of a block."""

import json
import logging

import pytest
from App import AppDelegate
from Server.RemotesManager import RemotesManager

from helpers import nimbo_records, type_error, var
from NimboAPI.plugins import (
    BlockConnection,
    BlockVarPair,
    NoteBlock,
    PluginBlock,
    PluginBlockTypes,
    PluginVariable,
    VariableGroup,
    VariableTypes,
)

MINIMAL_KEYS = [
    "id",
    "isPlaced",
    "position",
    "isRunning",
    "error",
    "blockLogs",
    "placedID",
    "finishedExecution",
    "outputs",
    "variables",
    "variableConnections",
    "variableConnectionsReference",
    "selectedInputGroup",
    "selectedRemote",
    "extensionsToOpen",
    "time",
    "extraData",
    "dirty",
    "category",
    "color",
]
FULL_KEYS = MINIMAL_KEYS + ["externalURL", "name", "description", "inputs", "type", "isCustom", "rawBlock"]
NO_TYPE = (
    "While opening a flow, Nimbo has detected that the variable connection for variable '{}' of block "
    "'{}' has no type. This can cause visual bugs on the flow editor. Please re-connect the variable and "
    "save the flow to fix this issue."
)


def pair(placed=1, block="a", variable="x", type_="string", allowed=None):
    return BlockVarPair(placed, block, variable, type_, allowed)


@pytest.fixture
def app(monkeypatch):
    """The host application object with its remote configuration restored afterwards."""
    delegate = AppDelegate()
    monkeypatch.setattr(delegate, "flowAppSupportDir", None)
    monkeypatch.setattr(delegate.server, "remoteManager", RemotesManager(None))
    return delegate


class TestBlockVarPair:
    def test_attributes_and_dict(self, nimbo_log):
        p = BlockVarPair(3, "dock", "ligand", "structure", ["pdb"])
        assert list(vars(p)) == ["blockPlacedID", "blockID", "variableID", "variableType", "variableAllowedValues"]
        d = p._toDict()
        assert list(d) == ["placedID", "blockID", "variableID", "variableType", "variableAllowedValues"]
        assert d == {
            "placedID": 3,
            "blockID": "dock",
            "variableID": "ligand",
            "variableType": "structure",
            "variableAllowedValues": ["pdb"],
        }
        assert d["variableAllowedValues"] is p.variableAllowedValues
        assert str(p) == json.dumps(d, indent=4)
        assert nimbo_records(nimbo_log) == []

    def test_missing_type_warns_and_becomes_any(self, nimbo_log):
        p = BlockVarPair(0, "a", "v")
        assert p.variableType is VariableTypes.ANY and p._toDict()["variableType"] == "any"
        assert nimbo_records(nimbo_log) == [(logging.WARNING, NO_TYPE.format("v", "a"))]

    def test_placed_id_is_truncated(self):
        assert BlockVarPair(2.9, "a", "v", "string").blockPlacedID == 2
        assert type(BlockVarPair(True, "a", "v", "string").blockPlacedID) is int

    @pytest.mark.parametrize(
        "args, message",
        [
            (("1", "a", "v"), type_error("blockPlacedID", "int", "str")),
            ((None, "a", "v"), type_error("blockPlacedID", "int", "NoneType")),
            ((1j, "a", "v"), type_error("blockPlacedID", "int", "complex")),
            ((1, 2, "v"), type_error("blockID", "str", "int")),
            ((1, "a", None), type_error("variableID", "str", "NoneType")),
            ((1, "a", "v", VariableTypes.STRING), type_error("variableType", "str", "VariableTypes")),
            ((1, "a", "v", "string", ("x",)), type_error("variableAllowedValues", "list", "tuple")),
        ],
    )
    def test_argument_types(self, args, message):
        with pytest.raises(TypeError) as e:
            BlockVarPair(*args)
        assert str(e.value) == message

    def test_identity_equality(self):
        assert pair() != pair()
        hash(pair())


class TestBlockConnection:
    def test_defaults_and_dict(self):
        o, d = pair(), pair(2, "b", "y")
        c = BlockConnection(o, d, 1)
        assert (c.origin, c.destination, c.isCyclic, c.cycles, c.currentCycle) == (o, d, True, 1, 0)
        out = c._toDict()
        assert list(out) == ["origin", "destination", "isCyclic", "cycles", "currentCycle"]
        assert out["origin"] == o._toDict() and out["destination"] == d._toDict()
        assert str(c) == json.dumps(out, indent=4)

    @pytest.mark.parametrize(
        "kwargs, stored",
        [
            ({"isCyclic": 0, "cycles": 3.7, "currentCycle": 2.2}, (False, 3, 2)),
            ({"isCyclic": [1], "cycles": True}, (True, 1, 0)),
        ],
    )
    def test_conversions(self, kwargs, stored):
        c = BlockConnection(pair(), pair(), **kwargs)
        assert (c.isCyclic, c.cycles, c.currentCycle) == stored
        assert type(c.cycles) is int and type(c.currentCycle) is int

    @pytest.mark.parametrize(
        "kwargs, message",
        [
            ({"cycles": "2"}, type_error("cycles", "int", "str")),
            ({"currentCycle": None}, type_error("currentCycle", "int", "NoneType")),
        ],
    )
    def test_argument_types(self, kwargs, message):
        with pytest.raises(TypeError) as e:
            BlockConnection(pair(), pair(), False, **kwargs)
        assert str(e.value) == message

    def test_equality_through_dictionaries(self):
        a = BlockConnection(pair(), pair(2, "b"), True, 3, 1)
        b = BlockConnection(pair(), pair(2, "b"), True, 3, 1)
        assert a == b and not (a != b)
        b.currentCycle = 2
        assert a != b and not (a == b)
        blk = PluginBlock("B", "d", id="b").copy()
        blk._variableConnections = [a, b]
        blk._cleanRun()
        assert a == b

    @pytest.mark.parametrize("field, value", [("isCyclic", False), ("cycles", 4)])
    def test_every_field_counts(self, field, value):
        a = BlockConnection(pair(), pair(), True, 3, 1)
        b = BlockConnection(pair(), pair(), True, 3, 1)
        setattr(b, field, value)
        assert a != b
        b = BlockConnection(pair(), pair(variable="other"), True, 3, 1)
        assert a != b

    def test_unhashable_and_unequal_to_other_objects(self):
        c = BlockConnection(pair(), pair(), False)
        with pytest.raises(TypeError):
            hash(c)
        assert c != None and c != "x"  # noqa: E711
        assert [c].index(c) == 0 and None not in [c]

    def test_end_without_dict_form(self):
        c = BlockConnection("not a pair", pair(), False)
        with pytest.raises(AttributeError):
            c._toDict()


def sample_block(**kwargs):
    args = dict(
        variables=[var("a", 1, VariableTypes.NUMBER), VariableGroup("g", "G", "d", [var("m", "x")])],
        outputs=[var("o", "out")],
        id="sample",
        externalURL="http://doc",
        category="Cat",
        color="blue",
    )
    args.update(kwargs)
    return PluginBlock("Sample", "A sample", **args).copy()


class TestMinimalEncode:
    def test_keys_and_values(self, app):
        b = sample_block()
        b._position = [10.5, -3]
        b._variableConnections = [BlockConnection(pair(), pair(), False)]
        b._variableConnectionsReferences = [BlockConnection(pair(), pair(), True, 2, 1)]
        b._extensionsToOpen = [{"ext": 1}]
        b.extraData = {"k": [1]}
        d = b._minimalEncode()
        assert list(d) == MINIMAL_KEYS
        assert d["position"] == {"x": 10.5, "y": -3}
        assert d["outputs"] == [{"id": "o", "value": "out", "type": "string"}]
        assert d["variables"] == [
            {"id": "a", "value": 1, "type": "number"},
            {"id": "g", "value": None, "type": "group", "variables": [{"id": "m", "value": "x", "type": "string"}]},
        ]
        assert d["variableConnections"] == [b._variableConnections[0]._toDict()]
        assert d["variableConnectionsReference"] == [b._variableConnectionsReferences[0]._toDict()]
        assert d["extensionsToOpen"] is b._extensionsToOpen and d["extraData"] is b.extraData
        assert (d["id"], d["placedID"], d["selectedRemote"], d["category"], d["color"]) == (
            "sample",
            0,
            "local",
            "Cat",
            "blue",
        )
        assert "inputs" not in d

    def test_vanished_remote_is_repaired(self, app):
        b = sample_block()
        b.selectedRemote = "gone"
        assert b._minimalEncode()["selectedRemote"] == RemotesManager.LOCAL_REMOTE_NAME
        assert b.selectedRemote == RemotesManager.LOCAL_REMOTE_NAME

    def test_known_remote_of_the_running_server(self, app):
        app.server.remoteManager.addRemote("cluster")
        b = sample_block()
        b.selectedRemote = "cluster"
        assert b._minimalEncode()["selectedRemote"] == "cluster"

    def test_support_directory_configuration_wins(self, app, tmp_path):
        (tmp_path / "remotes.json").write_text(json.dumps(["hpc"]))
        app.flowAppSupportDir = str(tmp_path)
        app.server.remoteManager.addRemote("cluster")
        b = sample_block()
        b.selectedRemote = "hpc"
        assert b._minimalEncode()["selectedRemote"] == "hpc"
        b.selectedRemote = "cluster"
        assert b._minimalEncode()["selectedRemote"] == "local"

    def test_host_failure_propagates(self, app, monkeypatch):
        def broken(name):
            raise OSError("no manager")

        monkeypatch.setattr(app.server.remoteManager, "remoteExists", broken)
        with pytest.raises(OSError, match="no manager"):
            sample_block()._minimalEncode()

    def test_variable_classes_dict_forms_are_used(self, app, monkeypatch):
        class Tagged(PluginVariable):
            def toDict(self, minimal=False):
                return {"tagged": minimal}

        b = sample_block(variables=[Tagged("t", "T", "d", "string")])
        assert b._minimalEncode()["variables"] == [{"tagged": True}]
        assert b._toDict()["variables"] == [{"tagged": False}]
        monkeypatch.setattr(PluginVariable, "toDict", lambda self, minimal=False: {"patched": minimal})
        assert b._minimalEncode()["outputs"] == [{"patched": True}]

    def test_connection_end_without_dict_form(self, app):
        b = sample_block()
        b._variableConnections = [BlockConnection(object(), pair(), False)]
        with pytest.raises(AttributeError):
            b._minimalEncode()


class TestFullDict:
    def test_keys_and_values(self, app):
        b = sample_block(
            variables=[var("a", 1, VariableTypes.NUMBER)],
            inputGroups=[VariableGroup("g1", "G1", "d", [var("i", "in")])],
        )
        d = b._toDict()
        assert list(d) == FULL_KEYS and len(d) == 27
        assert d["variables"] == [b._variables[0].toDict()]
        assert d["outputs"] == [b._outputs[0].toDict()]
        assert d["inputs"] == [b._inputGroups["g1"].toDict()]
        assert (d["externalURL"], d["name"], d["description"], d["type"], d["isCustom"], d["rawBlock"]) == (
            "http://doc",
            "Sample",
            "A sample",
            "base",
            False,
            None,
        )
        assert type(d["type"]) is str
        json.dumps(d)

    @pytest.mark.parametrize("block_type, text", [(PluginBlockTypes.SLURM, "slurm"), ("note", "note")])
    def test_type_text(self, app, block_type, text):
        assert sample_block(blockType=block_type)._toDict()["type"] == text

    def test_no_input_groups(self, app):
        assert sample_block()._toDict()["inputs"] == []

    def test_subclass_minimal_keys_reach_the_full_form(self, app):
        class Extra(PluginBlock):
            def _minimalEncode(self):
                d = super()._minimalEncode()
                d["status"] = "IDLE"
                return d

        d = Extra("E", "d", id="e")._toDict()
        assert list(d) == MINIMAL_KEYS + ["status"] + FULL_KEYS[20:]

    def test_text_form(self, app):
        b = sample_block()
        assert str(b) == json.dumps(b._toDict(), indent=4)
        b.extraData = {"bad": {1, 2}}
        with pytest.raises(TypeError):
            str(b)

    def test_note_text_goes_last(self, app):
        n = NoteBlock("Note", "d", id="n")
        n.contents = "remember"
        assert list(n._toDict()) == FULL_KEYS + ["contents"]
        assert "contents" not in n._minimalEncode()


class TestHelpers:
    def test_variables_to_dict(self):
        b = sample_block()
        vs = [var("x", 1), var("y", 2)]
        assert b._variablesToDict(vs) == [v.toDict() for v in vs]
        assert b._variablesToDict(vs, minimal="yes") == [v.toDict(minimal=True) for v in vs]
        with pytest.raises(TypeError) as e:
            b._variablesToDict(tuple(vs))
        assert str(e.value) == type_error("vars", "list", "tuple")

    def test_input_groups_to_dict(self):
        b = sample_block()
        groups = {"k1": VariableGroup("g1", "G", "d", [var("a")]), "k2": VariableGroup("g2", "G", "d", [])}
        assert b._inputGroupsToDict(groups) == [groups["k1"].toDict(), groups["k2"].toDict()]
        with pytest.raises(TypeError) as e:
            b._inputGroupsToDict(list(groups.values()))
        assert str(e.value) == type_error("inputGroups", "dict", "list")

    def test_connections_to_dict(self):
        b = sample_block()
        b._variableConnections = [BlockConnection(pair(), pair(), False)]
        b._variableConnectionsReferences = [BlockConnection(pair(), pair(), True, 2, 1)]
        assert b._connectionsToDict() == [b._variableConnections[0]._toDict()]
        assert b._connectionsToDict(1) == [b._variableConnectionsReferences[0]._toDict()]
        assert b._connectionsToDict(references=[]) == b._connectionsToDict()
