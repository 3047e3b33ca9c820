"""``nimbo-dev`` driven as a user drives it: a subprocess, its exit status and its output."""

import json
import os
import re
import subprocess
import sys

import pytest

from plugin_dirs import make_plugin_dir, meta

NIMBO_DEV = os.path.join(os.path.dirname(sys.executable), "nimbo-dev")


def nimbo_dev(*args, cwd, timeout=120):
    return subprocess.run([NIMBO_DEV, *args], cwd=str(cwd), capture_output=True, text=True, timeout=timeout)


def assert_one_line_error(result, *fragments):
    assert result.returncode == 1, result
    assert "Traceback" not in result.stderr
    lines = result.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("nimbo-dev: error: "), result.stderr
    for fragment in fragments:
        assert fragment in lines[0]


def test_new_plugin_checks_runs_and_passes_its_own_test(tmp_path):
    created = nimbo_dev("new", "demo", cwd=tmp_path)
    assert created.returncode == 0, created.stderr
    assert sorted(os.listdir(tmp_path / "demo")) == ["Flows", "Pages", "demo.py", "plugin.meta", "tests"]

    checked = nimbo_dev("check", "demo", cwd=tmp_path)
    assert checked.returncode == 0, checked.stdout
    assert "Plugin demo: 'Demo' version 0.1.0" in checked.stdout
    assert "demo.hello  [base]  'Hello'" in checked.stdout and "No problems found." in checked.stdout

    ran = nimbo_dev("run", "demo", "hello", "--set", "name=Ada", cwd=tmp_path)
    assert ran.returncode == 0, ran.stderr
    assert ran.stdout.startswith("outputs:\n")
    assert json.loads(ran.stdout.split("outputs:\n")[1].split("viewer actions")[0]) == {"greeting": "Hello, Ada!"}

    tested = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "demo/tests"],
                            cwd=str(tmp_path), capture_output=True, text=True, timeout=120)
    assert tested.returncode == 0, tested.stdout
    assert "3 passed" in tested.stdout


def test_module_entry_point_is_the_command(tmp_path):
    result = subprocess.run([sys.executable, "-m", "NimboAPI.devhost", "new", "p2"], cwd=str(tmp_path),
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0 and os.path.isfile(tmp_path / "p2" / "plugin.meta")


TYPED_PLUGIN = '''
from NimboAPI.plugins import Plugin, PluginBlock, PluginVariable, VariableList, VariableTypes

def act(block):
    block.setOutput("echo", {"count": block.variables["count"], "mode": block.variables["mode"],
                             "file": block.inputs["file"], "rows": block.variables["rows"]})

plugin = Plugin()
plugin.addBlock(PluginBlock("Typed", "Typed settings", action=act, id="typed",
    variables=[PluginVariable("count", "Count", "n", VariableTypes.INTEGER, 1),
               PluginVariable("mode", "Mode", "m", VariableTypes.STRING_LIST, allowedValues=["fast", "slow"]),
               VariableList("rows", "Rows", "r", [PluginVariable("x", "X", "x", VariableTypes.NUMBER)])],
    inputs=[PluginVariable("file", "File", "f", VariableTypes.FILE, required=True)],
    outputs=[PluginVariable("echo", "Echo", "e", VariableTypes.OBJECT)]))
'''


@pytest.fixture
def typed(tmp_path):
    make_plugin_dir(tmp_path, code=TYPED_PLUGIN)
    return tmp_path


def test_run_reads_typed_values(typed):
    result = nimbo_dev("run", "my_plugin", "typed", "--set", "count=3", "--set", "mode=slow",
                       "--set", 'rows=[{"x": 1.5}]', "--input", "file=/data/a b.pdb", cwd=typed)
    assert result.returncode == 0, result.stderr
    outputs = json.loads(result.stdout.split("outputs:\n")[1].split("viewer actions")[0])
    assert outputs == {"echo": {"count": 3, "mode": "slow", "file": "/data/a b.pdb", "rows": [{"x": 1.5}]}}


@pytest.mark.parametrize("args, fragments", [
    (["run", "nowhere", "typed"], ["no such plugin folder", "nowhere"]),
    (["run", "my_plugin", "nosuch", "--input", "file=a"], ["no block 'nosuch'", "my_plugin.typed"]),
    (["run", "my_plugin", "typed", "--set", "colour=red", "--input", "file=a"], ["no setting 'colour'", "count"]),
    (["run", "my_plugin", "typed", "--input", "path=a"], ["no input 'path'", "file"]),
    (["run", "my_plugin", "typed", "--set", "count", "--input", "file=a"], ["--set expects ID=VALUE"]),
    (["run", "my_plugin", "typed", "--set", "count=many", "--input", "file=a"], ["setting 'count'", "whole number"]),
    (["run", "my_plugin", "typed", "--set", "count=2.5", "--input", "file=a"], ["whole number", "2.5"]),
    (["run", "my_plugin", "typed", "--set", "mode=medium", "--input", "file=a"], ["'medium' is not one of", "fast"]),
    (["run", "my_plugin", "typed", "--set", 'rows=[{"y": 1}]', "--input", "file=a"], ["row 1 has no column 'y'"]),
    (["run", "my_plugin", "typed"], ["required value missing: file"]),
    (["run", "my_plugin", "typed", "--input", "file=a", "--remote", "mars"], ["unknown remote 'mars'", "local"]),
    (["run", "my_plugin", "typed", "--input", "file=a", "--config", "c.json"], ["no configuration blocks"]),
    (["run", "my_plugin"], ["the following arguments are required: BLOCK_ID"]),
    (["check", "nowhere"], []),
    (["list", "nowhere"], ["no such plugin folder"]),
    (["new", "my_plugin"], ["already exists"]),
    (["frobnicate"], ["invalid choice"]),
])
def test_bad_input_ends_in_one_line(typed, args, fragments):
    result = nimbo_dev(*args, cwd=typed)
    if args[0] == "check":
        # check reports, it does not fail on the spot: the report names the problem.
        assert result.returncode == 1 and "no such plugin folder" in result.stdout and not result.stderr
        return
    assert_one_line_error(result, *fragments)


def test_list_json_is_what_the_front_end_receives(typed):
    result = nimbo_dev("list", "my_plugin", "--json", cwd=typed)
    assert result.returncode == 0
    (listed,) = json.loads(result.stdout)
    assert listed["id"] == "my_plugin.typed" and listed["type"] == "base"
    assert [v["id"] for v in listed["variables"]] == ["count", "mode", "rows"]
    assert [g["id"] for g in listed["inputs"]] == ["default"] and len(listed) == 27


BROKEN_PLUGIN = '''
from NimboAPI.plugins import Plugin, PluginBlock, PluginPage, PluginVariable, VariableTypes

plugin = Plugin()
plugin.addBlock(PluginBlock("Idle", "Has no action", id="idle"))
plugin.addBlock(PluginBlock("Idle again", "Same ID", action=print, id="idle"))
plugin.addBlock(PluginBlock("Unnamed", "No ID given", action=print))
plugin.addPage(PluginPage("view", "View", "A page", "missing.html"))
'''


@pytest.mark.parametrize("setup, problems", [
    (dict(meta_text="{not json"), ["plugin.meta: cannot be read: JSONDecodeError"]),
    (dict(meta_data=False), ["plugin.meta: not found"]),
    (dict(meta_data=meta(pluginFile="other.py")), ["pluginFile: 'other.py' does not exist"]),
    # plugin.meta's own mistakes blame plugin.meta, field by field, not the plugin file's Plugin() call.
    (dict(meta_data=meta(platforms=["amiga"])), ["plugin.meta: 'platforms' entry 1 must be one of 'universal', "
                                                 "'linux', 'macos_intel' or 'macos_arm', found \"amiga\""]),
    (dict(meta_data={k: v for k, v in meta().items() if k != "pluginFile"}), ["'pluginFile' is missing"]),
    (dict(code="raise RuntimeError('boom')\n"), ["loading my_plugin.py failed (my_plugin.py, line 1): RuntimeError: boom"]),
    (dict(code="x = 1\n"), ["builds no Plugin object"]),
    (dict(code=BROKEN_PLUGIN), ["block my_plugin.idle: no action",
                                "Block with ID 'my_plugin.idle' already exists. Skipping.",
                                "Block 'Unnamed' does not have a unique ID assigned",
                                "page my_plugin.view: its HTML file Pages/missing.html does not exist"]),
])
def test_check_lists_each_problem(tmp_path, setup, problems):
    make_plugin_dir(tmp_path, **setup)
    result = nimbo_dev("check", "my_plugin", cwd=tmp_path)
    assert result.returncode == 1 and "Traceback" not in result.stdout + result.stderr
    # Warnings (listed first) and problems: each finding one line, each list as long as its heading says.
    lists = re.findall(r"^(?:Warnings|Problems) \((\d+)\):\n((?:  - .*\n)*)", result.stdout, flags=re.M)
    assert lists and all(int(count) == len(found.splitlines()) for count, found in lists)
    findings = "".join(found for _, found in lists)
    for problem in problems:
        assert problem in findings
