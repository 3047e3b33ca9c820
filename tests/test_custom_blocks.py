"""Custom blocks: definitions written in the host's editor, stored as JSON files with the action
as Python source text, turned into variables, blocks and the one-block plugin that holds each."""

import json
import os

import pytest
from pydantic import ValidationError
from Server.FlowManager import Flow
from Server.RemotesManager import LocalRemote

from helpers import type_error
from NimboAPI.plugins import (
    CustomBlockParser,
    CustomInputsParser,
    CustomVariableParser,
    InputBlock,
    Plugin,
    PluginBlock,
    PluginBlockTypes,
    PluginVariable,
    SlurmBlock,
    Status,
    UniqueVariableIDException,
)
from slurm_fakes import CannedRemote, fixture
from strategies import EqualsEverything

BAD_ID = "Block ID must be alphanumeric and can only contain underscores."


@pytest.fixture
def custom_blocks(tmp_path):
    """The custom-blocks folder, as the host passes it."""
    folder = tmp_path / "CustomBlocks"
    folder.mkdir()
    return str(folder)


COUNT_ACTION = """
import shlex

def blockAction(block):
    text = block.inputs["text"]
    out = block.remote.command("printf '%s' " + shlex.quote(text) + " | wc -l")
    block.setOutput("lines", int(out.strip()) + block.variables["offset"])
"""


def variable_json(id, type="string", **fields):
    return {"id": id, "name": id.title(), "description": "The " + id, "type": type, **fields}


def definition(**overrides):
    """A plain custom block as the front-end sends it."""
    block = {
        "id": "Line_Count",
        "name": "Line Count",
        "description": "Counts the lines of a text",
        "action": COUNT_ACTION,
        "variables": [variable_json("offset", "integer", defaultValue=0)],
        "inputs": [variable_json("text", required=True)],
        "outputs": [variable_json("lines", "number")],
        "category": "Text",
    }
    block.update(overrides)
    return block


def stored(folder, block):
    """Writes the definition to the block's own folder and reads it back, as the host keeps it."""
    path = os.path.join(folder, str(block["id"]), "block.json")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as handle:
        json.dump(block, handle)
    with open(path, encoding="utf-8") as handle:
        return json.load(handle)


def run(block, remote, *, second=False):
    placed = block.copy()
    placed._cleanRun()
    placed._setRemote(remote)
    placed.flow = Flow()
    if second:
        placed._executeSecondAction = True
    return placed, placed()


def tree(folder):
    return sorted(
        os.path.relpath(os.path.join(d, n), folder) for d, dirs, files in os.walk(folder) for n in dirs + files
    )


# -- variables ---------------------------------------------------------------------------------------

PARSERS = [CustomVariableParser, CustomInputsParser]


class TestVariableParser:
    def test_allowed_fields(self):
        assert CustomVariableParser.ALLOWED_FIELDS == [
            "name",
            "id",
            "description",
            "type",
            "defaultValue",
            "category",
            "disabled",
            "required",
            "placeholder",
            "showInCanvas",
        ]
        assert CustomInputsParser.ALLOWED_FIELDS is CustomVariableParser.ALLOWED_FIELDS

    @pytest.mark.parametrize("parser", PARSERS, ids=lambda p: p.__name__)
    def test_every_field_becomes_the_argument_of_its_name(self, parser, nimbo_log):
        given = {
            "name": "Cut-off",
            "id": "cutoff",
            "description": "Score cut-off",
            "type": "float",
            "defaultValue": 0.5,
            "category": "Scoring",
            "disabled": 1,
            "required": "yes",
            "placeholder": "0.0 - 1.0",
            "showInCanvas": True,
        }
        v = parser.parse(dict(given))
        assert type(v) is PluginVariable
        assert v.toDict() == {
            "id": "cutoff",
            "value": 0.5,
            "type": "float",
            "defaultValue": 0.5,
            "name": "Cut-off",
            "category": "Scoring",
            "description": "Score cut-off",
            "allowedValues": None,
            "disabled": True,
            "required": True,
            "placeholder": "0.0 - 1.0",
            "placedID": 0,
            "showInCanvas": True,
        }
        assert nimbo_log.records == []

    def test_other_keys_are_removed_from_the_callers_dict(self, nimbo_log):
        given = variable_json("mode", "string[]", allowedValues=["fast", "exact"], options={"x": 1}, value="fast")
        v = CustomVariableParser.parse(given)
        assert given == variable_json("mode", "string[]")
        assert v.allowedValues is None and v.value is None
        assert [(r.levelname, r.getMessage()) for r in nimbo_log.records] == [
            (
                "WARNING",
                "No allowed values provided for STRING_LIST or NUMBER_LIST variable with id 'mode'. "
                "This variable may not work as expected.",
            )
        ]

    @pytest.mark.parametrize(
        "missing, named",
        [
            (["id"], "id"),
            (["name"], "name"),
            (["type"], "type"),
            (["type", "name"], "name"),
            (["id", "name", "type"], "id"),
        ],
    )
    @pytest.mark.parametrize("parser", PARSERS, ids=lambda p: p.__name__)
    def test_required_fields(self, parser, missing, named):
        given = {k: v for k, v in variable_json("v", extra=1).items() if k not in missing}
        before = dict(given)
        with pytest.raises(ValueError) as e:
            parser.parse(given)
        assert str(e.value) == "Variable is missing required field: " + named
        assert given == before  # refused before anything is removed

    @pytest.mark.parametrize(
        "bad",
        [None, [("id", "v")], "{}", type("DictSub", (dict,), {})(variable_json("v"))],
        ids=["None", "list", "str", "dict-subclass"],
    )
    @pytest.mark.parametrize("parser", PARSERS, ids=lambda p: p.__name__)
    def test_argument_type(self, parser, bad):
        with pytest.raises(TypeError) as e:
            parser.parse(bad)
        assert str(e.value) == type_error("variable", "dict", type(bad).__name__)

    @pytest.mark.parametrize(
        "given, exc_type, message",
        [
            (variable_json("v", "strings"), Exception, "Invalid type strings."),
            (
                variable_json("v", "group"),
                Exception,
                "You cannot use VariableTypes._GROUP in PluginVariable. Use VariableGroup class instead. "
                "(While loading variable ID: v, name: V, description: The v)",
            ),
            (variable_json("v", name=5), TypeError, type_error("name", "str", "int")),
            (variable_json("v", category=["a"]), TypeError, type_error("category", "str", "list")),
            (
                {"id": "v", "name": "V", "type": "string"},
                TypeError,
                "PluginVariable.__init__() missing 1 required positional argument: 'description'",
            ),
            ({**variable_json("v"), EqualsEverything(): 1}, TypeError, "keywords must be strings"),
        ],
        ids=["unknown-type", "group-type", "name-int", "category-list", "no-description", "non-str-key"],
    )
    def test_the_variables_own_errors_reach_the_caller(self, given, exc_type, message):
        with pytest.raises(exc_type) as e:
            CustomVariableParser.parse(given)
        assert type(e.value) is exc_type and str(e.value) == message

    def test_a_subclass_cannot_widen_the_allowed_fields(self):
        class Wider(CustomVariableParser):
            ALLOWED_FIELDS = CustomVariableParser.ALLOWED_FIELDS + ["allowedValues"]

        v = Wider.parse(variable_json("mode", "string[]", allowedValues=["fast", "exact"]))
        assert v.allowedValues is None

    @pytest.mark.parametrize(
        "extra, outcome",
        [
            ("allowedValues", ["fast", "exact"]),
            ("options", "PluginVariable.__init__() got an unexpected keyword argument 'options'"),
        ],
    )
    def test_the_list_is_read_when_parsing(self, monkeypatch, extra, outcome):
        monkeypatch.setattr(CustomVariableParser, "ALLOWED_FIELDS", CustomVariableParser.ALLOWED_FIELDS + [extra])
        given = variable_json("mode", "string[]", **{extra: ["fast", "exact"]})
        if isinstance(outcome, list):
            assert CustomInputsParser.parse(given).allowedValues == outcome
            return
        with pytest.raises(TypeError) as e:
            CustomInputsParser.parse(given)
        assert str(e.value) == outcome

    def test_inputs_parser_goes_through_super(self):
        seen = []

        class Recording(CustomVariableParser):
            @classmethod
            def parse(cls, variable):
                seen.append(variable["id"])
                return super().parse(variable)

        class Inputs(CustomInputsParser, Recording):
            pass

        assert Inputs.parse(variable_json("text")).id == "text"
        assert seen == ["text"]


# -- blocks ------------------------------------------------------------------------------------------


class TestBlockParser:
    def test_a_stored_definition_becomes_a_block_whose_action_runs(self, custom_blocks, tmp_path, nimbo_log):
        block_json = stored(custom_blocks, definition())
        block = CustomBlockParser.parse(block_json, custom_blocks)

        assert type(block) is PluginBlock and block.TYPE == PluginBlockTypes.BASE
        assert (block.id, block.name, block.category) == ("line_count", "Line Count", "Text")
        assert block.isCustom is True and block.rawBlock is block_json
        assert PluginBlock.isCustom is False and PluginBlock.rawBlock is None
        assert [v.id for v in block._getVariables()] == ["offset"]
        assert list(block.inputs) == ["text"] and list(block.outputs) == ["lines"]
        assert nimbo_log.records == []

        placed = block.copy()
        placed._parseInternalVariables({"variables": [{"id": "offset", "value": 10, "type": "integer"}]})
        placed._inputGroups["default"].variables[0].value = "one\ntwo\nthree\n"
        placed._cleanRun()
        placed._setRemote(LocalRemote(workDir=str(tmp_path)))
        assert placed() == {"lines": 13}
        assert placed.isCustom is True and placed.rawBlock == block_json

    def test_the_block_keeps_the_definition_without_the_removed_keys(self, custom_blocks):
        block_json = definition(outputs=[variable_json("lines", "number", allowedValues=[1, 2])], colour="#f00")
        block = CustomBlockParser.parse(block_json, custom_blocks)
        assert block.rawBlock["outputs"] == [variable_json("lines", "number")]
        assert block.rawBlock["colour"] == "#f00"  # unknown block keys stay

    @pytest.mark.parametrize(
        "missing, named",
        [
            (["id"], "id"),
            (["name"], "name"),
            (["description"], "description"),
            (["action"], "action"),
            (["variables"], "variables"),
            (["inputs", "outputs"], "inputs"),
            (["outputs"], "outputs"),
            (["id", "name", "description", "action", "variables", "inputs", "outputs"], "id"),
        ],
    )
    def test_required_fields(self, custom_blocks, missing, named):
        given = {k: v for k, v in definition().items() if k not in missing}
        with pytest.raises(ValueError) as e:
            CustomBlockParser.parse(given, custom_blocks)
        assert str(e.value) == "Block is missing required field: " + named

    @pytest.mark.parametrize("block_id", ["my-block", "my block", "", "line_count\n", "../up", "a/b", "é", "x.y"])
    def test_refused_ids(self, custom_blocks, block_id):
        with pytest.raises(ValueError) as e:
            CustomBlockParser.parse(definition(id=block_id), custom_blocks)
        assert str(e.value) == BAD_ID

    @pytest.mark.parametrize("block_id, parsed", [("My_Block_2", "my_block_2"), ("_", "_"), ("0", "0")])
    def test_accepted_ids(self, custom_blocks, block_id, parsed):
        assert CustomBlockParser.parse(definition(id=block_id), custom_blocks).id == parsed

    @pytest.mark.parametrize(
        "block_id, message",
        [
            (5, "expected string or bytes-like object, got 'int'"),
            (None, "expected string or bytes-like object, got 'NoneType'"),
            (b"abc", "cannot use a string pattern on a bytes-like object"),
        ],
    )
    def test_an_id_that_is_not_text(self, custom_blocks, block_id, message):
        with pytest.raises(TypeError) as e:
            CustomBlockParser.parse(definition(id=block_id), custom_blocks)
        assert str(e.value) == message

    @pytest.mark.parametrize(
        "call",
        [
            lambda path: CustomBlockParser.parse(None, path),
            lambda path: CustomBlockParser.parse([definition()], path),
            lambda path: CustomBlockParser.getFakePlugin("Line_Count", path),
        ],
        ids=["parse-None", "parse-list", "fake-str"],
    )
    def test_block_argument_type(self, custom_blocks, call):
        with pytest.raises(TypeError, match=r"^Argument 'block' has incorrect type \(expected dict, got "):
            call(custom_blocks)

    @pytest.mark.parametrize(
        "method", [CustomBlockParser.parse, CustomBlockParser.getFakePlugin], ids=["parse", "getFakePlugin"]
    )
    @pytest.mark.parametrize(
        "path", [None, b"/tmp", type("PathText", (str,), {})("/tmp")], ids=["None", "bytes", "str-subclass"]
    )
    def test_path_argument_type(self, tmp_path, method, path):
        with pytest.raises(TypeError) as e:
            method(definition(), path)
        assert str(e.value) == type_error("customBlocksPath", "str", type(path).__name__)
        assert list(tmp_path.iterdir()) == []

    @pytest.mark.parametrize(
        "source",
        [
            "blockAction = lambda block: block.setOutput('lines', 7)",
            "def blockAction(block):\n    block.setOutput('lines', 7)",
            "def helper(block):\n    block.setOutput('lines', 7)\nblockAction = helper",
            b"def blockAction(block):\n    block.setOutput('lines', 7)",
        ],
        ids=["lambda", "def", "alias", "bytes"],
    )
    def test_action_sources(self, custom_blocks, tmp_path, source):
        block = CustomBlockParser.parse(definition(action=source), custom_blocks)
        assert run(block, LocalRemote(workDir=str(tmp_path)))[1] == {"lines": 7}

    @pytest.mark.parametrize(
        "source, exc_type, message",
        [
            (
                "def action(block):\n    pass",
                ValueError,
                "No function named 'blockAction' was defined in the action code.",
            ),
            ("blockAction = None", ValueError, "No function named 'blockAction' was defined in the action code."),
            ("", ValueError, "No function named 'blockAction' was defined in the action code."),
            ("raise RuntimeError('no cluster today')", RuntimeError, "no cluster today"),
            ("import no_such_module_here", ModuleNotFoundError, "No module named 'no_such_module_here'"),
            (5, TypeError, "exec() arg 1 must be a string, bytes or code object"),
        ],
        ids=["other-name", "bound-to-None", "empty", "raises", "import-fails", "not-source"],
    )
    def test_failing_action_sources(self, custom_blocks, source, exc_type, message):
        with pytest.raises(exc_type) as e:
            CustomBlockParser.parse(definition(action=source), custom_blocks)
        assert type(e.value) is exc_type and str(e.value) == message

    def test_a_syntax_error_reaches_the_caller_unchanged(self, custom_blocks):
        with pytest.raises(SyntaxError) as e:
            CustomBlockParser.parse(definition(action="def blockAction(block)\n    pass"), custom_blocks)
        assert (e.value.filename, e.value.lineno, e.value.msg) == ("<string>", 1, "expected ':'")

    def test_a_non_callable_action_is_not_refused(self, custom_blocks):
        assert CustomBlockParser.parse(definition(action="blockAction = 3"), custom_blocks).action == 3

    def test_every_parse_runs_in_a_namespace_of_its_own(self, custom_blocks):
        source = "runs = []\ndef blockAction(block):\n    runs.append(block.id)"
        first = CustomBlockParser.parse(definition(action=source), custom_blocks)
        second = CustomBlockParser.parse(definition(action=source), custom_blocks)
        assert first.action.__globals__ is not second.action.__globals__
        assert first.action.__globals__["__builtins__"] is not None
        assert "blockAction" not in globals()

    def test_variable_lists_are_parsed_inputs_then_outputs_then_variables(self, custom_blocks):
        inputs = [variable_json("a", extra=1)]
        outputs = [variable_json("b", extra=1), variable_json("c", "no-such-type"), variable_json("d", extra=1)]
        variables = [variable_json("e", extra=1)]
        with pytest.raises(Exception, match=r"^Invalid type no-such-type\.$"):
            CustomBlockParser.parse(definition(inputs=inputs, outputs=outputs, variables=variables), custom_blocks)
        # What ran before the failure stays cleaned; what came after was not touched.
        assert "extra" not in inputs[0] and "extra" not in outputs[0]
        assert "extra" in outputs[2] and "extra" in variables[0]

    @pytest.mark.parametrize(
        "overrides, exc_type, message",
        [
            (dict(inputs={"text": {}}), TypeError, type_error("variable", "dict", "str")),
            (dict(outputs=3), TypeError, "'int' object is not iterable"),
            (dict(variables=[variable_json("x", name=None)]), TypeError, type_error("name", "str", "NoneType")),
            (dict(variables=[variable_json("x")], outputs=[]), None, None),
            (
                dict(variables=[variable_json("x"), variable_json("x")]),
                UniqueVariableIDException,
                "Variable 'x' is used more than once on block 'line_count'. Variable IDs must be unique.",
            ),
            (dict(category=5), TypeError, type_error("category", "str", "int")),
            (dict(name=["Line Count"]), TypeError, type_error("name", "str", "list")),
        ],
        ids=["inputs-dict", "outputs-int", "variable-name-None", "valid", "duplicate-ids", "category-int", "name-list"],
    )
    def test_block_constructor_and_list_errors(self, custom_blocks, overrides, exc_type, message):
        if exc_type is None:
            CustomBlockParser.parse(definition(**overrides), custom_blocks)
            return
        with pytest.raises(exc_type) as e:
            CustomBlockParser.parse(definition(**overrides), custom_blocks)
        assert type(e.value) is exc_type and str(e.value) == message

    @pytest.mark.parametrize("block_type", [None, "slurm"])
    def test_category_must_be_present_except_for_input_blocks(self, custom_blocks, block_type):
        given = definition(type=block_type)
        del given["category"]
        with pytest.raises(KeyError) as e:
            CustomBlockParser.parse(given, custom_blocks)
        assert e.value.args == ("category",)

    def test_a_null_category_is_the_plain_default(self, custom_blocks):
        assert CustomBlockParser.parse(definition(category=None), custom_blocks).category is None

    @pytest.mark.parametrize("block_type", ["base", "action", "SLURM", "Input", 7, ["slurm"]])
    def test_other_types_make_plain_blocks(self, custom_blocks, block_type):
        block = CustomBlockParser.parse(definition(type=block_type, finalAction="raise SystemExit"), custom_blocks)
        assert type(block) is PluginBlock and block.TYPE == PluginBlockTypes.BASE

    def test_a_raising_type_comparison_reaches_the_caller(self, custom_blocks):
        class Odd:
            def __eq__(self, other):
                raise LookupError("compared")

            __hash__ = object.__hash__

        with pytest.raises(LookupError, match=r"^compared$"):
            CustomBlockParser.parse(definition(type=Odd()), custom_blocks)


# -- Slurm and input blocks ----------------------------------------------------------------------------

SUBMIT = """
def blockAction(block):
    block.extraData["submitted"] = block.remote.submitJob(block.variables["script"])
"""

COLLECT = """
def finalAction(block):
    job = block.jobs[0]
    block.setOutput("state", job.state.value)
"""


def slurm_definition(**overrides):
    return definition(
        **{
            "id": "Cluster_Run",
            "name": "Cluster Run",
            "description": "Runs a script on the cluster",
            "type": "slurm",
            "action": SUBMIT,
            "finalAction": COLLECT,
            "variables": [variable_json("script", defaultValue="/w/run.sh")],
            "inputs": [],
            "outputs": [variable_json("state")],
            "category": "Cluster",
            **overrides,
        }
    )


class TestSlurmBlocks:
    def test_a_slurm_block_submits_then_collects(self, custom_blocks):
        block = CustomBlockParser.parse(stored(custom_blocks, slurm_definition()), custom_blocks)
        assert type(block) is SlurmBlock and block.TYPE == PluginBlockTypes.SLURM
        assert (block.id, block.category, block.failOnSlurmError) == ("cluster_run", "Cluster", True)
        assert block.action is block.initalAction and block.isCustom is True

        remote = CannedRemote(fixture("s2_scontrol_running").stdout)
        placed, outputs = run(block, remote)
        assert placed.extraData["submitted"] == "6" and placed.status is Status.PENDING
        assert remote.commands[0].startswith("cd /w && jobid=$(sbatch  /w/run.sh |")

        placed._executeSecondAction = True
        assert placed() == {"state": "RUNNING"}
        assert placed._executeSecondAction is False

    def test_both_sources_share_one_namespace(self, custom_blocks):
        action = "def blockAction(block):\n    pass\ndef finalAction(block):\n    block.setOutput('state', 'done')"
        block = CustomBlockParser.parse(slurm_definition(action=action, finalAction=""), custom_blocks)
        assert block.finalAction.__name__ == "finalAction"
        assert block.finalAction.__globals__ is block.initalAction.__globals__
        assert run(block, CannedRemote(""), second=True)[1] == {"state": "done"}

    def test_final_source_sees_the_first(self, custom_blocks):
        action = "LABEL = 'collected'\ndef blockAction(block):\n    pass"
        final = "def finalAction(block):\n    block.setOutput('state', LABEL)"
        block = CustomBlockParser.parse(slurm_definition(action=action, finalAction=final), custom_blocks)
        assert run(block, CannedRemote(""), second=True)[1] == {"state": "collected"}

    @pytest.mark.parametrize(
        "overrides, fails_on_error",
        [
            ({}, True),
            ({"failOnSlurmError": False}, False),
            ({"failOnSlurmError": 0}, False),
            ({"failOnSlurmError": None}, False),
            ({"type": PluginBlockTypes.SLURM}, True),
        ],
        ids=["default", "false", "zero", "null", "member"],
    )
    def test_fail_on_slurm_error(self, custom_blocks, overrides, fails_on_error):
        block = CustomBlockParser.parse(slurm_definition(**overrides), custom_blocks)
        assert type(block) is SlurmBlock and block.failOnSlurmError is fails_on_error

    def test_without_final_action(self, custom_blocks):
        given = slurm_definition()
        del given["finalAction"]
        assert CustomBlockParser.parse(given, custom_blocks).finalAction is None

    @pytest.mark.parametrize("final", ["", "def collect(block):\n    pass", "finalAction = None"])
    def test_a_final_source_without_final_action(self, custom_blocks, final):
        with pytest.raises(ValueError) as e:
            CustomBlockParser.parse(slurm_definition(finalAction=final), custom_blocks)
        assert str(e.value) == "No function named 'finalAction' was defined in the finalAction code."

    def test_the_final_source_runs_after_the_first_was_accepted(self, custom_blocks):
        with pytest.raises(ValueError, match="'blockAction'"):
            CustomBlockParser.parse(slurm_definition(action="", finalAction="raise SystemExit"), custom_blocks)


class TestInputBlocks:
    def test_an_input_block_shows_its_first_variable(self, custom_blocks, nimbo_log):
        given = definition(
            type="input",
            action="blockAction = None\nblockAction = lambda block: None",
            variables=[variable_json("path", "file", defaultValue="/data/a.pdb"), variable_json("ignored")],
            outputs=[],
            inputs=[variable_json("unused")],
            category="Files",
        )
        block = CustomBlockParser.parse(given, custom_blocks)
        assert type(block) is InputBlock and block.TYPE == PluginBlockTypes.INPUT
        # Its ID comes from its name; its category and inputs are not used.
        assert (block.id, block.category) == ("line_count", None)
        assert block.variables == {"path": "/data/a.pdb"} and block.outputs == {"path": "/data/a.pdb"}
        assert block.isCustom is True and block.rawBlock is given
        assert [(r.levelname, r.getMessage()) for r in nimbo_log.records] == [
            (
                "WARNING",
                "Block 'Line Count' does not have a unique ID assigned. The name of the block will be used "
                "instead. For consistency, please define an ID for your block.",
            )
        ]

    def test_an_input_block_whose_action_parses_the_value(self, custom_blocks, tmp_path):
        action = "def blockAction(block):\n    block.setOutput('count', len(block.inputs['names'].split(',')))"
        given = definition(
            type="input",
            action=action,
            variables=[variable_json("names", defaultValue="a,b,c")],
            outputs=[variable_json("count", "integer")],
        )
        block = CustomBlockParser.parse(given, custom_blocks)
        assert run(block, LocalRemote(workDir=str(tmp_path)))[1] == {"count": 3}

    def test_an_input_block_needs_a_variable(self, custom_blocks):
        with pytest.raises(IndexError) as e:
            CustomBlockParser.parse(definition(type="input", variables=[]), custom_blocks)
        assert str(e.value) == "list index out of range"


# -- the plugin that holds a custom block -------------------------------------------------------------


class TestFakePlugin:
    def test_the_plugin_of_a_custom_block(self, custom_blocks):
        block_json = stored(custom_blocks, definition(id="Abc"))
        plugin = CustomBlockParser.getFakePlugin(block_json, custom_blocks)
        assert type(plugin) is Plugin and plugin.id == "Abc"
        assert plugin._path == os.path.join(custom_blocks, "Abc") and os.path.isdir(plugin._path)
        assert plugin._filename == os.path.basename(__file__)
        assert plugin.pluginMeta.model_dump() == {
            "id": "Abc",
            "name": "Line Count",
            "description": "Counts the lines of a text",
            "author": "Custom",
            "version": "1.0.0",
            "pluginFile": "Abc.py",
            "minNimboVersion": None,
            "maxNimboVersion": None,
            "platforms": ["universal"],
            "externalURL": None,
            "dependencies": [],
            "pluginRequires": [],
        }
        assert plugin.blocks == [] and plugin.logo is None and str(plugin) == "Abc"

        # The host adds the parsed block itself.
        block = CustomBlockParser.parse(block_json, custom_blocks)
        plugin.addBlock(block)
        assert plugin.getBlock("abc.abc") is block

    def test_an_existing_folder_and_missing_parents_are_fine(self, tmp_path):
        path = str(tmp_path / "not" / "yet")
        first = CustomBlockParser.getFakePlugin(definition(id="Abc"), path)
        second = CustomBlockParser.getFakePlugin(definition(id="Abc"), path)
        assert first._path == second._path == os.path.join(path, "Abc") and os.path.isdir(first._path)
        assert first.pluginMeta.dependencies is not second.pluginMeta.dependencies

    def test_link_and_dependencies_are_passed_on(self, custom_blocks):
        plugin = CustomBlockParser.getFakePlugin(
            definition(externalURL="https://example.org/doc", dependencies=["numpy", "rdkit"]), custom_blocks
        )
        assert plugin.pluginMeta.externalURL == "https://example.org/doc"
        assert plugin.pluginMeta.dependencies == ["numpy", "rdkit"]

    @pytest.mark.parametrize("block_id", ["../escape", "/tmp/elsewhere", "a/b", "..", "", "Abc\n"])
    def test_an_id_that_is_no_plain_name_makes_no_folder(self, tmp_path, block_id):
        path = str(tmp_path / "CustomBlocks" / "inner")
        with pytest.raises(ValueError) as e:
            CustomBlockParser.getFakePlugin(definition(id=block_id), path)
        assert str(e.value) == BAD_ID
        assert tree(tmp_path) == [] and not os.path.exists("/tmp/elsewhere")

    @pytest.mark.parametrize(
        "overrides, exc_type",
        [
            (dict(name=5), ValidationError),
            (dict(dependencies="numpy"), ValidationError),
            (dict(externalURL=["x"]), ValidationError),
            (dict(description=None), ValidationError),
        ],
    )
    def test_invalid_metadata_makes_no_folder(self, custom_blocks, overrides, exc_type):
        with pytest.raises(exc_type):
            CustomBlockParser.getFakePlugin(definition(**overrides), custom_blocks)
        assert tree(custom_blocks) == []

    @pytest.mark.parametrize("missing", ["id", "name", "description"])
    def test_missing_keys(self, custom_blocks, missing):
        given = definition()
        del given[missing]
        with pytest.raises(KeyError) as e:
            CustomBlockParser.getFakePlugin(given, custom_blocks)
        assert e.value.args == (missing,)
        assert tree(custom_blocks) == []


# -- a folder of custom blocks, as the host loads it ------------------------------------------------------


def test_the_host_loads_its_custom_blocks_folder(custom_blocks, tmp_path):
    stored(custom_blocks, definition())
    stored(custom_blocks, slurm_definition())
    stored(custom_blocks, definition(id="Broken", action="def blockAction(block:\n    pass"))
    stored(custom_blocks, definition(id="Names", type="input", variables=[variable_json("names")], outputs=[]))

    loaded, failed = {}, {}
    for name in sorted(os.listdir(custom_blocks)):
        with open(os.path.join(custom_blocks, name, "block.json"), encoding="utf-8") as handle:
            block_json = json.load(handle)
        try:
            block = CustomBlockParser.parse(block_json, custom_blocks)
            plugin = CustomBlockParser.getFakePlugin(block_json, custom_blocks)
        except Exception as exc:  # the host reports a broken definition and goes on
            failed[name] = type(exc).__name__
            continue
        plugin.addBlock(block)
        loaded[plugin.id] = [(b.id, type(b).__name__) for b in plugin.blocks]

    assert failed == {"Broken": "SyntaxError"}
    assert loaded == {
        "Cluster_Run": [("cluster_run.cluster_run", "SlurmBlock")],
        "Line_Count": [("line_count.line_count", "PluginBlock")],
        "Names": [("names.line_count", "InputBlock")],
    }
    assert sorted(os.listdir(custom_blocks)) == ["Broken", "Cluster_Run", "Line_Count", "Names"]
