"""Restoring a placed block from its saved flow entry, and front-end updates of variables and inputs."""

import json
import logging

import pytest
from Server.RemotesManager import RemotesManager

from helpers import nimbo_records, type_error, var
from NimboAPI.plugins import (
    BlockConnection,
    BlockVarPair,
    PluginBlock,
    VariableGroup,
    VariableList,
    VariableTypes,
)

LOCAL = RemotesManager.LOCAL_REMOTE_NAME
NO_TYPE = (
    "While opening a flow, Nimbo has detected that the variable connection for variable '{}' of block "
    "'{}' has no type. This can cause visual bugs on the flow editor. Please re-connect the variable and "
    "save the flow to fix this issue."
)


@pytest.fixture
def blk():
    """A fresh copy of a declared block, as the host restores it."""
    declared = PluginBlock(
        "Dock",
        "Docks",
        variables=[
            var("a", "A"),
            var("n", 1, VariableTypes.NUMBER),
            var("off", "kept", disabled=True),
            VariableGroup("grp", "G", "d", [var("m1", 0), var("m2", 0)]),
            VariableList("rows", "R", "d", [var("p"), var("q", "fixed", disabled=True)]),
        ],
        inputGroups=[VariableGroup("g1", "G1", "d", [var("i1", 1)]), VariableGroup("g2", "G2", "d", [var("i2", 2)])],
        outputs=[var("o1"), var("o2", "declared", disabled=True), var("o3")],
        id="dock",
        category="Docking",
        color="green",
    )
    return declared.copy()


def end(block="src", variable="out", placed=1, **extra):
    d = {
        "placedID": placed,
        "blockID": block,
        "variableID": variable,
        "variableType": "file",
        "variableAllowedValues": None,
    }
    d.update(extra)
    return d


def link(**extra):
    d = {"origin": end(), "destination": end("dock", "a", 2), "isCyclic": False, "cycles": 1, "currentCycle": 0}
    d.update(extra)
    return d


class TestDefaults:
    def test_empty_entry(self, blk):
        values = blk.variables
        blk._parseInternalVariables({})
        expected = {
            "_isPlaced": False,
            "_isRunning": False,
            "error": False,
            "blockLogs": "",
            "_placedID": 0,
            "_finishedExecution": True,
            "selectedInputGroup": "default",
            "selectedRemote": LOCAL,
            "category": None,
            "color": "green",
            "_extensionsToOpen": [],
            "time": 0,
            "extraData": {},
            "dirty": False,
            "_position": [0.0, 0.0],
            "_variableConnections": [],
            "_variableConnectionsReferences": [],
        }
        assert {name: getattr(blk, name) for name in expected} == expected
        assert all(type(x) is float for x in blk._position)
        assert blk.variables == values

    def test_new_containers_every_time(self, blk):
        blk._parseInternalVariables({})
        other = blk.copy()
        other._parseInternalVariables({})
        for name in (
            "_extensionsToOpen",
            "extraData",
            "_position",
            "_variableConnections",
            "_variableConnectionsReferences",
        ):
            assert getattr(blk, name) is not getattr(other, name)
            assert getattr(blk, name) is not getattr(PluginBlock, name)

    @pytest.mark.parametrize(
        "key, value, attribute, stored",
        [
            ("isPlaced", 1, "_isPlaced", True),
            ("isRunning", "yes", "_isRunning", True),
            ("error", [], "error", False),
            ("finishedExecution", 0, "_finishedExecution", False),
            ("blockLogs", None, "blockLogs", None),
            ("placedID", None, "_placedID", None),
            ("placedID", 3.9, "_placedID", 3),
            ("selectedInputGroup", None, "selectedInputGroup", None),
            ("selectedRemote", None, "selectedRemote", None),
            ("category", {"any": "value"}, "category", {"any": "value"}),
            ("color", None, "color", None),
            ("extensionsToOpen", None, "_extensionsToOpen", None),
            ("time", "12 s", "time", "12 s"),
            ("extraData", None, "extraData", None),
            ("dirty", "not reduced", "dirty", "not reduced"),
            ("position", {"x": 12}, "_position", [12.0, 0.0]),
            ("position", {"x": True, "y": -2.5}, "_position", [1.0, -2.5]),
            ("unknownKey", 1, "_isPlaced", False),
        ],
    )
    def test_single_keys(self, blk, key, value, attribute, stored):
        blk._parseInternalVariables({key: value})
        assert getattr(blk, attribute) == stored
        assert type(getattr(blk, attribute)) is type(stored)

    def test_entry_objects_are_taken_as_they_are(self, blk):
        extensions, extra = [{"ext": 1}], {"runs": []}
        blk._parseInternalVariables({"extensionsToOpen": extensions, "extraData": extra})
        assert blk._extensionsToOpen is extensions and blk.extraData is extra


class TestWrongEntries:
    @pytest.mark.parametrize(
        "entry, error, message",
        [
            # Read before the category and colour are written.
            ({"blockLogs": 5}, TypeError, "Expected str, got int"),
            ({"placedID": "3"}, TypeError, "Expected int, got str"),
            ({"selectedInputGroup": 1}, TypeError, "Expected str, got int"),
            ({"selectedRemote": ["x"]}, TypeError, "Expected str, got list"),
            # Read after them.
            ({"extensionsToOpen": {}}, TypeError, "Expected list, got dict"),
            ({"position": [1, 2]}, TypeError, "Expected dict, got list"),
            ({"position": None}, AttributeError, "'NoneType' object has no attribute 'get'"),
            ({"position": {"x": "1"}}, TypeError, "must be real number, not str"),
            ({"variableConnections": {}}, TypeError, "Expected list, got dict"),
            ({"variableConnectionsReference": None}, TypeError, "'NoneType' object is not iterable"),
            ({"variableConnections": [link(destination=None)]}, Exception, "Invalid flow object."),
            ({"variableConnections": [{"origin": end()}]}, Exception, "Invalid flow object."),
            (
                {"variableConnectionsReference": [link(origin={"blockID": "a", "variableID": "v"})]},
                TypeError,
                type_error("blockPlacedID", "int", "NoneType"),
            ),
            (
                {"variableConnections": [link(origin=end(block=None))]},
                TypeError,
                type_error("blockID", "str", "NoneType"),
            ),
            ({"variableConnections": [link(cycles="2")]}, TypeError, type_error("cycles", "int", "str")),
            ({"variableConnections": [["not", "a", "dict"]]}, AttributeError, "'list' object has no attribute 'get'"),
            ({"variables": "a"}, TypeError, "Expected list, got str"),
            ({"variables": None}, TypeError, "'NoneType' object is not iterable"),
            ({"variables": [{"value": 1}]}, Exception, "Invalid flow object."),
        ],
    )
    def test_rejected_before_the_block_changes(self, blk, entry, error, message):
        early = bool({"blockLogs", "placedID", "selectedInputGroup", "selectedRemote"} & set(entry))
        entry = dict(
            entry,
            category="new",
            color="red",
            isPlaced=True,
            placedID=entry.get("placedID", 5),
            selectedInputGroup=entry.get("selectedInputGroup", "g2"),
            outputs=[{"id": "o1", "value": 1}],
        )
        before = {k: v for k, v in vars(blk).items() if k not in ("category", "color")}
        values = (blk.variables, blk.outputs)
        with pytest.raises(error) as e:
            blk._parseInternalVariables(entry)
        assert type(e.value) is error and str(e.value) == message
        # At most the category and colour were written.
        assert (blk.category, blk.color) == (("Docking", "green") if early else ("new", "red"))
        assert {k: v for k, v in vars(blk).items() if k not in ("category", "color")} == before
        assert (blk.variables, blk.outputs) == values

    @pytest.mark.parametrize("output", [{"value": 1}, {"id": "o3"}])
    def test_output_without_id_or_value(self, blk, output):
        with pytest.raises(KeyError):
            blk._parseInternalVariables(
                {
                    "selectedInputGroup": "g2",
                    "isPlaced": True,
                    "variables": [{"id": "a", "value": "new"}],
                    "outputs": [{"id": "o1", "value": 1}, output],
                }
            )
        assert blk.selectedInputGroup == "g2" and blk.variables["a"] == "new" and blk.outputs["o1"] == 1
        assert blk._isPlaced is False

    @pytest.mark.parametrize("arg", [None, [], "x"])
    def test_entry_type(self, blk, arg):
        with pytest.raises(TypeError) as e:
            blk._parseInternalVariables(arg)
        assert str(e.value) == type_error("blockJSON", "dict", type(arg).__name__)
        assert blk.category == "Docking"


class TestValuesAndOutputs:
    def test_variable_values(self, blk):
        blk._parseInternalVariables(
            {
                "variables": [
                    {"id": "a", "value": ["any", "object"], "type": "string"},
                    {"id": "n"},
                    {"id": "off", "value": "changed"},
                    {"id": "grp", "type": "group", "variables": [{"id": "m1", "value": 5}, {"id": "zz", "value": 6}]},
                    {"id": "rows", "type": "_list", "value": [{"p": 1, "q": 2}]},
                    {"id": "gone", "value": 1},
                ]
            }
        )
        assert blk.variables == {
            "a": ["any", "object"],
            "n": None,
            "off": "kept",
            "grp": {"m1": 5, "m2": 0},
            "rows": [{"p": 1, "q": "fixed"}],
        }

    def test_group_entry_without_members(self, blk):
        seen = []
        grp = blk._variables[3]
        grp._updateVariablesInGroup = lambda values: seen.append(values)
        blk._parseInternalVariables(
            {
                "variables": [
                    {"id": "grp", "type": "group"},
                    {"id": "grp", "type": "group", "variables": []},
                    {"id": "x", "type": VariableTypes._GROUP},
                ]
            }
        )
        assert seen == [{}]

    def test_last_duplicate_wins(self, blk):
        blk._parseInternalVariables({"variables": [{"id": "a", "value": 1}, {"id": "a", "value": 2}]})
        assert blk.variables["a"] == 2

    def test_outputs(self, blk):
        blk._parseInternalVariables(
            {
                "outputs": [
                    {"id": "gone", "value": 0},
                    {"id": "o1", "value": [1]},
                    {"id": "o2", "value": "changed"},
                    {"id": "o3", "value": None},
                ]
            }
        )
        assert blk.outputs == {"o1": [1], "o2": "declared", "o3": None}

    def test_group_output_round_trip(self):
        declared = PluginBlock(
            "Box",
            "Finds a box",
            outputs=[
                var("plain"),
                VariableGroup(
                    "box", "Box", "d", [var("center", [0, 0, 0]), var("size", 10), var("unit", "A", disabled=True)]
                ),
            ],
            id="box",
        )
        ran = declared.copy()
        ran.setOutput("box", {"center": [1, 2, 3], "size": 22, "unit": "nm"})
        ran.setOutput("plain", "p")
        entry = json.loads(json.dumps(ran._minimalEncode()))

        reopened = declared.copy()
        reopened._parseInternalVariables(entry)
        # The members carry the values; a disabled member keeps its declared one.
        assert reopened.outputs == ran.outputs == {"plain": "p", "box": {"center": [1, 2, 3], "size": 22, "unit": "A"}}

    def test_button_titles(self, blk):
        blk._parseInternalVariables(
            {
                "variables": [
                    {"id": "a", "buttonTitle": "Pick"},
                    {"id": "n", "value": 2},
                    {"id": "gone", "buttonTitle": "x"},
                ]
            }
        )
        assert blk._variables[0].buttonTitle == "Pick"
        assert all("buttonTitle" not in vars(v) for v in blk._variables[1:])

    def test_placed_id_reaches_every_variable(self, blk):
        blk._parseInternalVariables({"placedID": 7})
        assert [v.placedID for v in blk._variables] == [7] * 5
        assert blk._toDict()["variables"][0]["placedID"] == 7

    def test_untouched_state(self, blk):
        blk._unique_dir = "run"
        blk.flow = flow = object()
        blk._inputGroups["g1"].variables[0].value = "typed"
        blk._parseInternalVariables({"variables": [{"id": "i1", "value": "saved"}]})
        assert blk._unique_dir == "run" and blk.flow is flow and blk._isOriginal is False
        assert blk._inputGroups["g1"].variables[0].value == "typed"

    def test_subclass_update_is_used(self, blk):
        class Recording(PluginBlock):
            def _updateVariables(self, values):
                self.received = values

        r = Recording("R", "d", id="r").copy()
        r._parseInternalVariables({"variables": [{"id": "a", "value": 1}]})
        assert r.received == {"a": 1}


class TestConnections:
    def test_restored_connections(self, blk, nimbo_log):
        saved = [link(isCyclic=1, cycles=3, currentCycle=2), link()]
        refs = [link(origin=end("x", "y", 9, variableAllowedValues=["pdb"]))]
        blk._parseInternalVariables({"variableConnections": saved, "variableConnectionsReference": refs})
        assert [type(c) for c in blk._variableConnections] == [BlockConnection, BlockConnection]
        assert all(type(c.origin) is BlockVarPair for c in blk._variableConnections)
        assert blk._connectionsToDict() == [dict(saved[0], isCyclic=True), saved[1]]
        assert blk._connectionsToDict(True) == refs
        assert nimbo_records(nimbo_log) == []

    def test_defaults_of_a_connection(self, blk):
        blk._parseInternalVariables({"variableConnections": [{"origin": end(), "destination": end()}]})
        c = blk._variableConnections[0]
        assert (c.isCyclic, c.cycles, c.currentCycle) == (False, 1, 0)

    def test_end_without_type(self, blk, nimbo_log):
        untyped = {"placedID": 2, "blockID": "dock", "variableID": "a"}
        blk._parseInternalVariables({"variableConnections": [link(destination=untyped)]})
        pair = blk._variableConnections[0].destination
        assert pair.variableType is VariableTypes.ANY and pair.variableAllowedValues is None
        assert nimbo_records(nimbo_log) == [(logging.WARNING, NO_TYPE.format("a", "dock"))]


class TestFrontEndUpdates:
    def test_update_variables(self, blk):
        blk._updateVariables({"a": None, "off": 1, "grp": {"m2": 3}, "rows": None, "zz": 1})
        assert blk.variables == {"a": None, "n": 1, "off": "kept", "grp": {"m1": 0, "m2": 3}, "rows": None}

    def test_update_inputs_touches_the_selected_group_only(self, blk):
        blk._updateInputs({"i1": 10, "i2": 20})
        assert blk.inputs == {"i1": 10}
        assert blk._inputGroups["g2"].variables[0].value == 2

    def test_update_inputs_without_groups(self):
        b = PluginBlock("B", "d", id="b")
        assert b._updateInputs({"x": 1}) is None

    def test_update_inputs_with_missing_group(self, blk):
        blk.selectedInputGroup = "zz"
        with pytest.raises(Exception) as e:
            blk._updateInputs({"i1": 10, "i2": 20})
        assert str(e.value) == "Input group 'zz' not found in block inputs. Current block inputs are: g1, g2"
        assert isinstance(e.value.__cause__, KeyError)
        assert blk.selectedInputGroup == "g1"
        assert blk._inputGroups["g1"].variables[0].value == 1

    @pytest.mark.parametrize("method", ["_updateVariables", "_updateInputs"])
    @pytest.mark.parametrize("arg", [None, [("a", 1)]])
    def test_argument_type(self, blk, method, arg):
        with pytest.raises(TypeError) as e:
            getattr(blk, method)(arg)
        assert str(e.value) == type_error("values", "dict", type(arg).__name__)
