"""PluginBlock: construction checks, IDs, accessors, outputs, the run protocol, remotes, equality and
run directories."""

import logging
import os

import pytest
from Server.FlowManager import Flow
from Server.RemotesManager import LocalRemote, RemotesManager

import NimboAPI.plugins as plugins
from helpers import nimbo_records, type_error, var
from NimboAPI.plugins import (
    OutputIDNotFound,
    PluginBlock,
    PluginBlockTypes,
    UniqueVariableIDException,
    VariableGroup,
    VariableList,
    VariableTypes,
)

NO_ID = (
    "Block '{}' does not have a unique ID assigned. The name of the block will be used instead. "
    "For consistency, please define an ID for your block."
)
ON_ORIGINAL = (
    "Setting remote on original block is not allowed. This can lead to unexpected behaviour. "
    "Remember to copy the block using block.copy() if you want to use it in the pipeline."
)


def group(id, members, **kwargs):
    return VariableGroup(id, id.upper(), f"group {id}", members, **kwargs)


def block(**kwargs):
    kwargs.setdefault("id", "blk")
    return PluginBlock("Block", "A block", **kwargs)


class TestClassAttributes:
    DEFAULTS = {
        "_position": [0, 0],
        "_isPlaced": False,
        "_isRunning": False,
        "error": False,
        "blockLogs": "",
        "_placedID": 0,
        "_finishedExecution": False,
        "_variableConnections": [],
        "_variableConnectionsReferences": [],
        "selectedInputGroup": "default",
        "selectedRemote": "",
        "_extensionsToOpen": [],
        "time": 0,
        "extraData": {},
        "dirty": False,
        "category": None,
        "_unique_dir": None,
        "isCustom": False,
        "rawBlock": None,
        "color": None,
        "_isOriginal": True,
        "config": {},
    }

    def test_class_values(self):
        for name, value in self.DEFAULTS.items():
            assert getattr(PluginBlock, name) == value, name
            assert type(getattr(PluginBlock, name)) is type(value), name
        assert type(PluginBlock.time) is int

    def test_declared_order_and_declared_only_names(self):
        annotated = list(PluginBlock.__annotations__)
        assert annotated == [
            "_position",
            "_isPlaced",
            "_isRunning",
            "error",
            "blockLogs",
            "_placedID",
            "_finishedExecution",
            "_variableConnections",
            "_variableConnectionsReferences",
            "selectedInputGroup",
            "selectedRemote",
            "_extensionsToOpen",
            "time",
            "extraData",
            "flow",
            "pluginDir",
            "dirty",
            "category",
            "_unique_dir",
            "isCustom",
            "rawBlock",
            "color",
            "remote",
            "_isOriginal",
            "config",
        ]
        for name in ("flow", "pluginDir", "remote"):
            assert not hasattr(PluginBlock, name)

    def test_plain_class(self):
        assert type(PluginBlock) is type and PluginBlock.__bases__ == (object,)
        assert PluginBlock.__module__ == "NimboAPI.plugins"
        # Every plugin builds its blocks from this class: the docstring must not say otherwise.
        assert PluginBlock.__doc__.startswith("The base block class for Nimbo blocks: ")
        assert "Not to be used directly" not in PluginBlock.__doc__
        assert PluginBlock.__hash__ is None

    def test_instances_share_class_containers_until_they_assign(self):
        a, b = block(id="a"), block(id="b")
        for name in (
            "_position",
            "_variableConnections",
            "_variableConnectionsReferences",
            "_extensionsToOpen",
            "extraData",
            "config",
        ):
            assert getattr(a, name) is getattr(b, name) is getattr(PluginBlock, name)
            assert name not in vars(a)

    def test_instance_attributes_in_construction_order(self):
        b = block(inputs=[var("i")])
        assert list(vars(b)) == [
            "id",
            "name",
            "description",
            "action",
            "externalURL",
            "category",
            "selectedRemote",
            "_variables",
            "_outputs",
            "selectedInputGroup",
            "_inputGroups",
            "TYPE",
            "color",
        ]
        assert "selectedInputGroup" not in vars(block())


class TestConstructorArguments:
    @pytest.mark.parametrize(
        "kwargs, message",
        [
            ({"name": 1}, type_error("name", "str", "int")),
            ({"description": None}, type_error("description", "str", "NoneType")),
            ({"variables": None}, type_error("variables", "list", "NoneType")),
            ({"inputs": (var("a"),)}, type_error("inputs", "list", "tuple")),
            ({"inputGroups": {}}, type_error("inputGroups", "list", "dict")),
            ({"outputs": type("Vars", (list,), {})()}, type_error("outputs", "list", "Vars")),
            ({"id": 3}, type_error("id", "str", "int")),
            ({"externalURL": b"x"}, type_error("externalURL", "str", "bytes")),
            ({"category": 1.5}, type_error("category", "str", "float")),
            ({"color": ["red"]}, type_error("color", "str", "list")),
        ],
    )
    def test_argument_types(self, kwargs, message):
        args = {"name": "Block", "description": "A block", "id": "blk"}
        args.update(kwargs)
        with pytest.raises(TypeError) as e:
            PluginBlock(**args)
        assert str(e.value) == message

    def test_positional_order(self):
        act = lambda b: None  # noqa: E731
        v, i, o = var("v"), var("i"), var("o")
        b = PluginBlock("N", "D", act, [v], [i], [], [o], PluginBlockTypes.ACTION, "Id", "http://doc", "Cat", "red")
        assert (b.name, b.description, b.action, b.id, b.externalURL, b.category, b.color) == (
            "N",
            "D",
            act,
            "id",
            "http://doc",
            "Cat",
            "red",
        )
        assert b.TYPE is PluginBlockTypes.ACTION
        assert [x.id for x in b._variables] == ["v"] and [x.id for x in b._outputs] == ["o"]
        assert [x.id for x in b._inputGroups["default"].variables] == ["i"]

    def test_every_block_gets_new_lists(self):
        first = block()
        first._variables.append("x")
        first._outputs.append("y")
        first._inputGroups["g"] = "z"
        second = block()
        assert second._variables == [] and second._outputs == [] and second._inputGroups == {}
        declared = []
        assert block(variables=declared)._variables is not declared


class TestConstructionChecks:
    def test_variables_are_private_copies(self):
        declared = [var("a", "x"), var("b", 1, VariableTypes.NUMBER)]
        outputs = [var("o")]
        b = block(variables=declared, outputs=outputs)
        assert [v.id for v in b._variables] == ["a", "b"]
        assert all(c is not d for c, d in zip(b._variables + b._outputs, declared + outputs, strict=True))
        assert all(c._isOriginal is False for c in b._variables + b._outputs)
        b._variables[0].value = "changed"
        assert declared[0].value == "x" and declared[0]._isOriginal is True

    def test_input_groups_are_used_as_given(self):
        g = group("g1", [var("a")])
        assert block(inputGroups=[g])._inputGroups["g1"] is g

    @pytest.mark.parametrize(
        "kwargs, repeated",
        [
            ({"variables": [var("x"), var("y"), var("x")]}, "x"),
            ({"outputs": [var("o"), var("o")]}, "o"),
            ({"variables": [var("a"), var("a")], "outputs": [var("b"), var("b")]}, "a"),
        ],
    )
    def test_duplicate_ids(self, kwargs, repeated):
        with pytest.raises(UniqueVariableIDException) as e:
            block(**kwargs)
        assert str(e.value) == (
            f"Variable '{repeated}' is used more than once on block 'blk'. Variable IDs must be unique."
        )
        assert e.value.variableId == repeated

    def test_same_id_in_variables_and_outputs_is_accepted(self):
        b = block(variables=[var("x")], outputs=[var("x")])
        assert b.variables == {"x": None} and b.outputs == {"x": None}

    def test_group_members_of_variables_are_not_checked_for_duplicates(self):
        b = block(variables=[group("g", [var("a")]), var("a")])
        assert list(b.variables) == ["g", "a"]

    def test_duplicate_inside_an_input_group(self):
        bad = group("g1", [var("a")])
        bad.variables.append(var("a"))  # groups refuse duplicates themselves, so add one afterwards
        with pytest.raises(UniqueVariableIDException) as e:
            block(inputGroups=[group("g0", [var("z")]), bad])
        assert str(e.value) == (
            "Variable 'a' is used more than once on block 'blk' input group 'g1'. Variable IDs must be unique."
        )
        assert e.value.variableId == "g1"
        inner = e.value.__cause__
        assert isinstance(inner, UniqueVariableIDException) and inner.variableId == "a"
        assert str(inner) == "Variable 'a' is used more than once on block 'blk'. Variable IDs must be unique."

    @pytest.mark.parametrize("where", ["variables", "outputs", "inputGroups"])
    def test_nested_groups(self, where):
        inner = group("inner", [var("m")])
        outer = group("outer", [var("a")])
        outer.variables.append(inner)  # groups do not check nesting; blocks do
        arg = [group("top", [outer])] if where == "inputGroups" else [outer]
        with pytest.raises(ValueError) as e:
            block(**{where: arg})
        assert str(e.value) == (
            "Variable inner is a VariableGroup inside outer on block blk. You cannot use nested VariableGroups."
        )

    def test_one_level_of_grouping_is_allowed(self):
        b = block(variables=[group("g", [var("a", 1), var("b", 2)])], outputs=[group("og", [var("c")])])
        assert b.variables == {"g": {"a": 1, "b": 2}}

    def test_inputs_and_groups_together(self):
        with pytest.raises(Exception) as e:
            block(inputs=[var("a")], inputGroups=[group("g", [var("b")])])
        assert type(e.value) is Exception
        assert str(e.value) == "A block can only have inputs or input groups, not both."

    @pytest.mark.parametrize("block_type", [PluginBlockTypes.SLURM, "slurm", "note", PluginBlockTypes.BASE])
    def test_block_type_member_or_value_stored_as_given(self, block_type):
        assert block(blockType=block_type).TYPE is block_type

    @pytest.mark.parametrize("block_type", ["Slurm", "weird", 3, None])
    def test_invalid_block_type(self, block_type):
        with pytest.raises(Exception) as e:
            block(blockType=block_type)
        assert type(e.value) is Exception
        assert str(e.value) == f"Invalid block type {block_type}. Allowed types: <enum 'PluginBlockTypes'>"

    def test_variable_errors_come_before_the_block_type(self):
        with pytest.raises(UniqueVariableIDException):
            block(variables=[var("a"), var("a")], blockType="weird")

    def test_selected_remote(self):
        assert block().selectedRemote == RemotesManager.LOCAL_REMOTE_NAME
        assert "selectedRemote" in vars(block())

        class ClusterBlock(PluginBlock):
            selectedRemote = "cluster"

        assert ClusterBlock("B", "d", id="b").selectedRemote == "cluster"

    def test_subclass_id_parsing_is_used(self):
        class KeepIDs(PluginBlock):
            def _parseID(self, id):
                return "kept:" + id

        assert KeepIDs("B", "d", id="My ID").id == "kept:My ID"


class TestIDs:
    @pytest.mark.parametrize(
        "given, parsed",
        [
            ("Align", "align"),
            ("Dock Ligand-2", "dock_ligand_2"),
            ("ÀB", "_b"),
            ("", ""),
            ("a.b/c:d", "a_b_c_d"),
            ("İx", "i_x"),  # lower-cases to two characters, both kept in the length
            ("ẞ9", "_9"),
        ],
    )
    def test_parse_id(self, given, parsed):
        assert block()._parseID(given) == parsed
        assert block(id=given).id == parsed

    def test_parse_id_type(self):
        with pytest.raises(TypeError) as e:
            block()._parseID(5)
        assert str(e.value) == type_error("id", "str", "int")

    def test_missing_id_uses_the_name_and_warns_once(self, nimbo_log):
        b = PluginBlock("Align", "Aligns")
        assert b.id == "align"
        assert nimbo_records(nimbo_log) == [(logging.WARNING, NO_ID.format("Align"))]

    def test_given_id_logs_nothing(self, nimbo_log):
        block(id="Align")
        assert nimbo_records(nimbo_log) == []


class TestAccessors:
    def test_variables_and_outputs(self):
        b = block(
            variables=[var("a", 1, VariableTypes.NUMBER), group("grp", [var("m1", "x"), var("m2", "y")])],
            outputs=[var("o", "out")],
        )
        assert b.variables == {"a": 1, "grp": {"m1": "x", "m2": "y"}}
        assert list(b.variables["grp"]) == ["m1", "m2"]
        assert b.outputs == {"o": "out"}
        first = b.variables
        first["a"] = 99
        assert b.variables["a"] == 1 and b.variables is not first

    def test_list_variable_value(self):
        rows = [{"p": 1}]
        lst = VariableList("l", "L", "d", [var("p", type=VariableTypes.NUMBER)], rows)
        b = block(variables=[lst])
        assert b.variables == {"l": rows}

    def test_get_variables_is_the_list_itself(self):
        b = block(variables=[var("a")])
        assert b._getVariables() is b._variables

    def test_parse_variables_for_block_access_is_a_classmethod(self):
        g = group("g", [var("a", 1)])
        assert PluginBlock._parseVariablesForBlockAccess(g) == {"a": 1}
        assert PluginBlock._parseVariablesForBlockAccess(var("x", "v")) == "v"

    def test_default_input_group(self):
        b = block(inputs=[var("a", 1), var("b", 2)])
        g = b._inputGroups["default"]
        assert isinstance(g, VariableGroup)
        assert (g.id, g.name, g.description) == ("default", "Default", "The default input group")
        assert b.selectedInputGroup == "default"
        assert b.inputs == {"a": 1, "b": 2}

    def test_no_inputs(self):
        b = block()
        assert b.inputs == {} and b._inputGroups == {} and b.selectedInputGroup == "default"

    def test_first_group_is_selected(self):
        b = block(inputGroups=[group("g1", [var("a", 1)]), group("g2", [var("b", 2)])])
        assert b.selectedInputGroup == "g1" and list(b._inputGroups) == ["g1", "g2"]
        b.selectedInputGroup = "g2"
        assert b.inputs == {"b": 2}

    def test_missing_selected_group(self):
        b = block(inputGroups=[group("g1", [var("a", 1)]), group("g2", [var("b", 2)])])
        b.selectedInputGroup = "zz"
        with pytest.raises(Exception) as e:
            b.inputs
        assert type(e.value) is Exception
        assert str(e.value) == "Input group 'zz' not found in block inputs. Current block inputs are: g1, g2"
        assert isinstance(e.value.__cause__, KeyError)
        assert b.selectedInputGroup == "g1"
        assert b.inputs == {"a": 1}


class TestSetOutput:
    def test_plain_output_takes_the_value_unchanged(self):
        b = block(outputs=[var("n", 0, VariableTypes.NUMBER), var("s")])
        value = ["not", "a", "number"]
        assert b.setOutput("n", value) is None
        assert b._outputs[0].value is value and b.outputs == {"n": value, "s": None}

    def test_disabled_output_keeps_its_value(self):
        b = block(outputs=[var("o", "declared", disabled=True)])
        b.setOutput("o", "new")
        assert b.outputs == {"o": "declared"}

    def test_group_and_list_outputs_update_through_their_methods(self):
        lst = VariableList("rows", "R", "d", [var("p"), var("q", "fixed", disabled=True)])
        b = block(outputs=[group("g", [var("a"), var("b")]), lst])
        b.setOutput("g", {"a": 1, "zz": 2})
        b.setOutput("rows", [{"p": 1, "q": 2}])
        assert b.outputs == {"g": {"a": 1, "b": None}, "rows": [{"p": 1, "q": "fixed"}]}

    def test_unknown_output(self):
        b = block(outputs=[var("o")])
        with pytest.raises(OutputIDNotFound) as e:
            b.setOutput("x", 1)
        assert e.value.args == ("Output ID 'x' not found.",)
        assert b.outputs == {"o": None}

    def test_id_type(self):
        with pytest.raises(TypeError) as e:
            block(outputs=[var("1")]).setOutput(1, 1)
        assert str(e.value) == type_error("id", "str", "int")


class TestCall:
    def test_without_action_prints_a_warning(self, capsys, nimbo_log):
        b = PluginBlock("My Block", "d", outputs=[var("o", 5)], id="b")
        assert b(1, k=2) == {"o": 5}
        assert capsys.readouterr().out == "WARNING: No action defined for block My Block\n"
        assert nimbo_records(nimbo_log) == []

    def test_action_gets_the_block_and_arguments(self):
        seen = []

        def action(blk, *args, **kwargs):
            seen.append((blk, args, kwargs))
            blk.setOutput("o", sum(args))
            return "ignored"

        b = block(action=action, outputs=[var("o")])
        assert b(1, 2, mode="fast") == {"o": 3}
        assert seen == [(b, (1, 2), {"mode": "fast"})] and seen[0][0] is b

    def test_action_errors_propagate(self):
        def action(blk):
            raise KeyError("boom")

        with pytest.raises(KeyError):
            block(action=action)()

    def test_subclass_outputs_are_returned(self):
        class Custom(PluginBlock):
            @property
            def outputs(self):
                return "mine"

        assert Custom("B", "d", action=lambda b: None, id="b")() == "mine"


def connection(current=3):
    from NimboAPI.plugins import BlockConnection, BlockVarPair

    return BlockConnection(BlockVarPair(1, "a", "x", "string"), BlockVarPair(2, "b", "y", "string"), True, 5, current)


class TestCleanRun:
    @pytest.fixture
    def ran(self):
        b = block().copy()
        b._finishedExecution = b.error = b._isRunning = b.dirty = True
        b.blockLogs = "log"
        b._extensionsToOpen = [{"e": 1}]
        b.time = 12.5
        b.extraData = {"keep": 1}
        b._unique_dir = "run_1"
        b._variableConnections = [connection(), connection()]
        b._variableConnectionsReferences = [connection()]
        return b

    def test_defaults(self, ran):
        ran._cleanRun()
        assert (ran._finishedExecution, ran.error, ran.blockLogs, ran._isRunning, ran._extensionsToOpen, ran.time) == (
            False,
            False,
            "",
            False,
            [],
            0,
        )
        assert ran._extensionsToOpen is not PluginBlock._extensionsToOpen
        assert [c.currentCycle for c in ran._variableConnections] == [0, 0]
        assert ran._variableConnectionsReferences[0].currentCycle == 3
        assert ran.dirty is True and ran.extraData == {"keep": 1} and ran._unique_dir == "run_1"

    def test_flags_by_truth_value(self, ran):
        ran._cleanRun(cleanCycles=0, cleanDirty="yes")
        assert ran.dirty is False
        assert [c.currentCycle for c in ran._variableConnections] == [3, 3]

    def test_never_sets_dirty(self):
        b = block().copy()
        b._cleanRun(cleanDirty=True)
        assert b.dirty is False

    def test_outputs_are_kept(self):
        b = block(outputs=[var("o")]).copy()
        b.setOutput("o", 4)
        b._cleanRun()
        assert b.outputs == {"o": 4}


class TestSetRemote:
    def test_refused_on_original(self, nimbo_log):
        b = block()
        with pytest.raises(Exception) as e:
            b._setRemote(LocalRemote())
        assert type(e.value) is Exception and str(e.value) == ON_ORIGINAL
        assert nimbo_records(nimbo_log) == [(logging.ERROR, ON_ORIGINAL)]
        assert not hasattr(b, "remote")

    def test_copy_gets_a_plugin_remote(self, tmp_path):
        from NimboAPI.plugins import PluginRemote

        c = block().copy()
        host = LocalRemote(str(tmp_path))
        c._setRemote(host)
        assert type(c.remote) is PluginRemote and c.remote._remote is host and c.remote.block is c
        other = LocalRemote(str(tmp_path), name="other")
        c._setRemote(other)
        assert c.remote._remote is other
        assert c.remote.command("echo hi") == "hi\n"


class TestEquality:
    def test_same_id_and_placement(self):
        b = block()
        c = b.copy()
        assert c == b and not (c != b)
        c._placedID = 2
        assert c != b and not (c == b)

    def test_first_comparison_short_circuits(self):
        a, b = block(id="a"), block(id="b")
        a._placedID = b._placedID = object()  # never compared when the IDs differ
        assert (a == b) is False

    def test_unhashable(self):
        with pytest.raises(TypeError):
            hash(block())
        with pytest.raises(TypeError):
            {block()}

    def test_other_objects_need_the_attributes(self):
        with pytest.raises(AttributeError):
            block() == "blk"


class FakeFlow:
    def __init__(self, path):
        self.path = path


class TestUniqueDirectories:
    @pytest.fixture
    def namer(self, monkeypatch):
        calls = []

        def fake(blk, base):
            calls.append((blk, base))
            return f"{base}_run{len(calls)}"

        monkeypatch.setattr(plugins, "get_unique_dir_name", fake)
        return calls

    def test_local_directory(self, tmp_path, namer):
        b = block(id="align").copy()
        b._placedID = 3
        b.flow = FakeFlow(str(tmp_path / "my.flow"))
        first = b.unique_block_dir_local
        assert first == os.path.join(Flow.flowWorkDir(b.flow.path), "align_3_run1")
        assert b.unique_block_dir_local == first
        assert namer == [(b, "align_3")]
        assert not os.path.exists(first)

    def test_remote_directory_shares_the_name(self, tmp_path, namer):
        b = block(id="align").copy()
        b.flow = FakeFlow(str(tmp_path / "my.flow"))
        b.remote = type("R", (), {"workDir": "/scratch/ana"})()
        remote_dir = b.unique_block_dir_remote
        assert remote_dir == "/scratch/ana/my_files/align_0_run1"
        assert os.path.basename(b.unique_block_dir_local) == os.path.basename(remote_dir)
        assert len(namer) == 1

    @pytest.mark.parametrize("work_dir", ["/flows/my_files/", "/flows/my_files//", "/flows/my_files"])
    def test_remote_directory_from_a_str_subclass_work_dir(self, namer, monkeypatch, work_dir):
        # The host may hand back a str subclass; its own rstrip is never asked
        # (one returning a non-str was read as text).
        class HostPath(str):
            def rstrip(self, chars=None):
                return 42

        monkeypatch.setattr(Flow, "flowWorkDir", classmethod(lambda cls, path: HostPath(work_dir)))
        b = block(id="align").copy()
        b.flow = FakeFlow("/flows/my.flow")
        b.remote = type("R", (), {"workDir": "/scratch/ana"})()
        assert b.unique_block_dir_remote == "/scratch/ana/my_files/align_0_run1"

    def test_path_functions_are_looked_up_at_each_call(self, tmp_path, namer, monkeypatch):
        # As module code would: a host or a test that swaps os.path.join sees its swap.
        joined = []

        def join(*parts):
            joined.append(parts)
            return "/".join(parts)

        monkeypatch.setattr(os.path, "join", join)
        b = block(id="align").copy()
        b.flow = FakeFlow(str(tmp_path / "my.flow"))
        b.remote = type("R", (), {"workDir": "/scratch/ana"})()
        assert b.unique_block_dir_remote == "/scratch/ana/my_files/align_0_run1"
        assert ("/scratch/ana", "my_files", "align_0_run1") in joined

    def test_cleared_name_gives_a_new_directory(self, tmp_path, namer):
        b = block(id="a").copy()
        b.flow = FakeFlow(str(tmp_path / "f.flow"))
        first = b.unique_block_dir_local
        b._unique_dir = None
        assert b.unique_block_dir_local != first and len(namer) == 2

    @pytest.mark.parametrize("path", ["", None])
    def test_flow_without_path(self, path, namer):
        b = block(id="a").copy()
        b.flow = FakeFlow(path)
        for prop in ("unique_block_dir_local", "unique_block_dir_remote"):
            with pytest.raises(ValueError) as e:
                getattr(b, prop)
            assert str(e.value) == "The flow does not have a path."
        assert b._unique_dir == "a_0_run1"

    def test_missing_flow_or_remote(self, tmp_path):
        b = block().copy()
        with pytest.raises(AttributeError):
            b.unique_block_dir_local
        b.flow = FakeFlow(str(tmp_path / "f.flow"))
        with pytest.raises(AttributeError):
            b.unique_block_dir_remote

    def test_real_name_source(self, tmp_path):
        b = block(id="a").copy()
        b.flow = FakeFlow(str(tmp_path / "f.flow"))
        assert os.path.basename(b.unique_block_dir_local).startswith("a_0")
