"""NoteBlock, GhostBlock, PluginConfig and InputBlock."""

import logging

import pytest

from helpers import nimbo_records, type_error, var
from NimboAPI.plugins import (
    GhostBlock,
    InputBlock,
    NoteBlock,
    OutputIDNotFound,
    PluginBlock,
    PluginBlockTypes,
    PluginConfig,
    VariableGroup,
    VariableTypes,
)

MISSING = "Missing or unavailable block."
NO_ID = (
    "Block '{}' does not have a unique ID assigned. The name of the block will be used instead. "
    "For consistency, please define an ID for your block."
)


def test_classes():
    for cls, doc in [
        (NoteBlock, "A block used to write notes in the flow."),
        (GhostBlock, "A block used to represent missing or unavailable blocks in a flow."),
    ]:
        assert cls.__bases__ == (PluginBlock,) and cls.__doc__ == doc
    for cls in (PluginConfig, InputBlock):
        assert cls.__bases__ == (PluginBlock,) and cls.__module__ == "NimboAPI.plugins"
    assert NoteBlock.contents == "" and GhostBlock.error is True and GhostBlock.blockLogs == MISSING
    assert PluginBlock.error is False and PluginBlock.blockLogs == ""


class TestNoteBlock:
    def test_construction(self, nimbo_log):
        n = NoteBlock("My Note", "A note")
        assert (n.id, n.name, n.TYPE, n.contents) == ("my_note", "My Note", PluginBlockTypes.NOTE, "")
        assert n._variables == [] and n._outputs == [] and n.action is None
        assert nimbo_records(nimbo_log) == [(logging.WARNING, NO_ID.format("My Note"))]

    def test_argument_types(self):
        with pytest.raises(TypeError) as e:
            NoteBlock("N", "d", id=1)
        assert str(e.value) == type_error("id", "str", "int")

    def test_cannot_run(self):
        with pytest.raises(Exception) as e:
            NoteBlock("N", "d", id="n")(1, x=2)
        assert type(e.value) is Exception and str(e.value) == "Cannot execute a note block."

    def test_dictionaries(self):
        n = NoteBlock("N", "d", id="n")
        n.contents = "text"
        d = n._toDict()
        assert list(d)[-1] == "contents" and len(d) == 28 and d["contents"] == "text" and d["type"] == "note"
        assert "contents" not in n._minimalEncode()

    @pytest.mark.parametrize("entry, contents", [({"contents": "saved"}, "saved"), ({}, "")])
    def test_restore(self, entry, contents):
        n = NoteBlock("N", "d", id="n").copy()
        n.contents = "before"
        n._parseInternalVariables(dict(entry, placedID=3, position={"x": 4}))
        assert n.contents == contents and n._placedID == 3 and n._position == [4.0, 0.0]

    def test_restore_argument_type(self):
        with pytest.raises(TypeError) as e:
            NoteBlock("N", "d", id="n")._parseInternalVariables([])
        assert str(e.value) == type_error("blockJSON", "dict", "list")


class TestGhostBlock:
    def test_keeps_the_exact_id(self):
        g = GhostBlock("Legacy Block-1")
        assert (g.id, g.name, g.description, g.TYPE) == (
            "Legacy Block-1",
            "Legacy Block-1",
            MISSING,
            PluginBlockTypes.GHOST,
        )
        assert g._parseID("A B") == "A B"
        d = g._toDict()
        assert (d["error"], d["blockLogs"], d["type"], d["id"]) == (True, MISSING, "ghost", "Legacy Block-1")

    @pytest.mark.parametrize("args, error", [((), TypeError), (("a", "b"), TypeError)])
    def test_exactly_one_argument(self, args, error):
        with pytest.raises(error):
            GhostBlock(*args)

    def test_id_type(self):
        for call in (lambda: GhostBlock(5), lambda: GhostBlock("g")._parseID(5)):
            with pytest.raises(TypeError) as e:
                call()
            assert str(e.value) == type_error("id", "str", "int")

    def test_cannot_run(self):
        with pytest.raises(Exception) as e:
            GhostBlock("g")()
        assert str(e.value) == "Cannot execute a ghost block."

    def test_restored_ghost_keeps_place_and_links_and_reports_failure(self):
        g = GhostBlock("Missing").copy()
        end = {"placedID": 1, "blockID": "Missing", "variableID": "v", "variableType": "string"}
        g._parseInternalVariables(
            {
                "placedID": 4,
                "position": {"x": 1, "y": 2},
                "error": False,
                "blockLogs": "ran fine",
                "variables": [{"id": "v", "value": 1}],
                "outputs": [{"id": "o", "value": 2}],
                "variableConnections": [{"origin": end, "destination": end}],
                "extraData": {"k": 1},
                "selectedRemote": "cluster",
            }
        )
        assert (g._placedID, g._position, g.extraData, g.selectedRemote) == (4, [1.0, 2.0], {"k": 1}, "cluster")
        assert len(g._variableConnections) == 1
        assert g.error is False and g.blockLogs == "ran fine"
        d = g._toDict()
        assert (d["error"], d["blockLogs"], d["placedID"]) == (True, MISSING, 4)
        assert (g.error, g.blockLogs) == (True, MISSING)
        assert d["variableConnections"] == g._connectionsToDict()


class TestPluginConfig:
    def test_needs_a_variable(self):
        for call in (lambda: PluginConfig("C", "d"), lambda: PluginConfig("C", "d", None, [])):
            with pytest.raises(Exception) as e:
                call()
            assert type(e.value) is Exception and str(e.value) == "A PluginConfig must have at least one variable."

    def test_construction(self):
        act = lambda b: None  # noqa: E731
        c = PluginConfig("Settings", "d", act, [var("key", "x")], id="cfg")
        assert (c.id, c.TYPE, c.action, c.variables) == ("cfg", PluginBlockTypes.CONFIG, act, {"key": "x"})
        assert c._toDict()["type"] == "config"

    @pytest.mark.parametrize(
        "kwargs, message",
        [
            ({"name": 1}, type_error("name", "str", "int")),
            ({"variables": (var("a"),)}, type_error("variables", "list", "tuple")),
            ({"id": 2}, type_error("id", "str", "int")),
        ],
    )
    def test_argument_types(self, kwargs, message):
        args = {"name": "C", "description": "d", "variables": [var("a")]}
        args.update(kwargs)
        with pytest.raises(TypeError) as e:
            PluginConfig(**args)
        assert str(e.value) == message


class TestInputBlock:
    def test_without_action_copies_the_value(self):
        b = InputBlock("Input", "d", var("v", 5, VariableTypes.NUMBER), id="in")
        assert b._variables[0] is not b._outputs[0]
        assert b() == {"v": 5}
        b._variables[0].value = 7
        assert b.outputs == {"v": 5} and b() == {"v": 7}

    def test_with_action(self):
        def parse(blk, scale=1):
            blk.setOutput("n", int(blk.inputs["text"]) * scale)

        b = InputBlock("Input", "d", var("text", "21"), output=var("n", 0, VariableTypes.NUMBER), action=parse, id="in")
        assert b(scale=2) == {"n": 42}

    def test_action_that_sets_nothing(self):
        b = InputBlock("Input", "d", var("v", 1), output=var("o", "declared"), action=lambda blk: None, id="in")
        assert b() == {"o": "declared"}

    def test_output_with_another_id_needs_an_action(self):
        b = InputBlock("Input", "d", var("v", 1), output=var("o"), id="in")
        with pytest.raises(OutputIDNotFound) as e:
            b()
        assert str(e.value) == "Output ID 'v' not found."

    def test_inputs_are_the_variables(self):
        b = InputBlock("Input", "d", var("v", 1), id="in")
        assert b.inputs == b.variables == {"v": 1}
        d = b._toDict()
        assert d["inputs"] == [] and d["type"] == "input"
        assert [x["id"] for x in d["variables"]] == ["v"] and [x["id"] for x in d["outputs"]] == ["v"]

    def test_inputs_must_be_a_dict(self):
        class Odd(InputBlock):
            variables = property(lambda self: [1])

        with pytest.raises(TypeError):
            Odd("I", "d", var("v"), id="i").inputs

    @pytest.mark.parametrize("variable", [[var("a"), var("b")], "v", None])
    def test_single_variable(self, variable):
        with pytest.raises(Exception) as e:
            InputBlock("My Input", "d", variable)
        assert type(e.value) is Exception
        assert str(e.value) == "The input variable of block My Input must be a single PluginVariable instance."

    def test_variable_subclasses_pass(self):
        g = VariableGroup("g", "G", "d", [var("m", 1)])
        assert InputBlock("I", "d", g, id="i")() == {"g": {"m": 1}}

    def test_keywords(self):
        b = InputBlock("I", "d", var("v"), externalURL="u", category="c", color="red", id="x")
        assert (b.externalURL, b.category, b.color, b.id) == ("u", "c", "red", "x")

    @pytest.mark.parametrize(
        "kwargs, message",
        [
            ({"name": None}, type_error("name", "str", "NoneType")),
            ({"color": 1}, type_error("color", "str", "int")),
        ],
    )
    def test_argument_types(self, kwargs, message):
        args = {"name": "I", "description": "d", "variable": var("v"), "id": "i"}
        args.update(kwargs)
        with pytest.raises(TypeError) as e:
            InputBlock(**args)
        assert str(e.value) == message
