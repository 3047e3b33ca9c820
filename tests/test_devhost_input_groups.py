"""A block whose input groups have IDs of their own (not the "default" group that plain inputs
make) runs with inputs of the group it selects, through the testing API and ``nimbo-dev run``."""

from __future__ import annotations

import json

import pytest

from NimboAPI.devhost.cli import main
from NimboAPI.devhost.runner import run_block
from plugin_dirs import make_plugin_dir, meta

CODE = """
from NimboAPI.plugins import Plugin, PluginBlock, PluginVariable, VariableGroup, VariableTypes

plugin = Plugin()


def act(block):
    block.setOutput("got", block.inputs)


plugin.addBlock(PluginBlock(
    "Two ways", "one input group or the other", action=act,
    inputGroups=[
        VariableGroup("by_file", "By file", "", [PluginVariable("path", "Path", "", VariableTypes.FILE)]),
        VariableGroup("by_code", "By code", "", [PluginVariable("code", "Code", "", VariableTypes.STRING)]),
    ],
    outputs=[PluginVariable("got", "Got", "", VariableTypes.OBJECT)],
    id="two_ways",
))
"""


@pytest.fixture
def plugin_dir(tmp_path):
    return make_plugin_dir(tmp_path, "grouped", meta_data=meta(id="grouped", pluginFile="grouped.py"), code=CODE)


def test_inputs_go_to_the_selected_group(plugin_dir, tmp_path):
    from NimboAPI.devhost.loader import load_plugin

    block = load_plugin(plugin_dir).blocks[0]
    assert run_block(block, inputs={"path": "a.pdb"}, workdir=str(tmp_path / "w1")).outputs == {
        "got": {"path": "a.pdb"}
    }
    other = block.copy()
    other.selectedInputGroup = "by_code"
    assert run_block(other, inputs={"code": "XYZ"}, workdir=str(tmp_path / "w2")).outputs == {"got": {"code": "XYZ"}}


def test_the_command_runs_it_with_an_input(plugin_dir, tmp_path, capsys):
    assert main(["run", plugin_dir, "two_ways", "--input", "path=a.pdb", "--workdir", str(tmp_path / "w")]) == 0
    printed = capsys.readouterr().out
    assert json.loads(printed[printed.index("{") : printed.index("viewer actions")]) == {"got": {"path": "a.pdb"}}
