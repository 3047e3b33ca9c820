"""``nimbo-dev`` driven as a user drives it: a subprocess, its exit status and its output."""

import json
import os
import re
import subprocess
import sys

import pytest

from plugin_dirs import make_plugin_dir, meta

NIMBO_DEV = os.path.join(os.path.dirname(sys.executable), "nimbo-dev")


def nimbo_dev(*args, cwd, timeout=120, env=None):
    return subprocess.run(
        [NIMBO_DEV, *args],
        cwd=str(cwd),
        capture_output=True,
        text=True,
        timeout=timeout,
        env=None if env is None else {**os.environ, **env},
    )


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

    tested = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "demo/tests"],
        cwd=str(tmp_path),
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert tested.returncode == 0, tested.stdout
    assert "3 passed" in tested.stdout


def test_module_entry_point_is_the_command(tmp_path):
    result = subprocess.run(
        [sys.executable, "-m", "NimboAPI.devhost", "new", "p2"],
        cwd=str(tmp_path),
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert result.returncode == 0 and os.path.isfile(tmp_path / "p2" / "plugin.meta")


TYPED_PLUGIN = """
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
"""


@pytest.fixture
def typed(tmp_path):
    make_plugin_dir(tmp_path, code=TYPED_PLUGIN)
    return tmp_path


def test_run_reads_typed_values(typed):
    result = nimbo_dev(
        "run",
        "my_plugin",
        "typed",
        "--set",
        "count=3",
        "--set",
        "mode=slow",
        "--set",
        'rows=[{"x": 1.5}]',
        "--input",
        "file=/data/a b.pdb",
        cwd=typed,
    )
    assert result.returncode == 0, result.stderr
    outputs = json.loads(result.stdout.split("outputs:\n")[1].split("viewer actions")[0])
    assert outputs == {"echo": {"count": 3, "mode": "slow", "file": "/data/a b.pdb", "rows": [{"x": 1.5}]}}


@pytest.mark.parametrize(
    "args, fragments",
    [
        (["run", "nowhere", "typed"], ["no such plugin folder", "nowhere"]),
        (["run", "my_plugin", "nosuch", "--input", "file=a"], ["no block 'nosuch'", "my_plugin.typed"]),
        (["run", "my_plugin", "typed", "--set", "colour=red", "--input", "file=a"], ["no setting 'colour'", "count"]),
        (["run", "my_plugin", "typed", "--input", "path=a"], ["no input 'path'", "file"]),
        (["run", "my_plugin", "typed", "--set", "count", "--input", "file=a"], ["--set expects ID=VALUE"]),
        (
            ["run", "my_plugin", "typed", "--set", "count=many", "--input", "file=a"],
            ["setting 'count'", "whole number"],
        ),
        (["run", "my_plugin", "typed", "--set", "count=2.5", "--input", "file=a"], ["whole number", "2.5"]),
        (
            ["run", "my_plugin", "typed", "--set", "mode=medium", "--input", "file=a"],
            ["'medium' is not one of", "fast"],
        ),
        (["run", "my_plugin", "typed", "--set", 'rows=[{"y": 1}]', "--input", "file=a"], ["row 1 has no column 'y'"]),
        (["run", "my_plugin", "typed"], ["required value missing: file"]),
        (["run", "my_plugin", "typed", "--input", "file=a", "--remote", "mars"], ["unknown remote 'mars'", "local"]),
        (["run", "my_plugin", "typed", "--input", "file=a", "--config", "c.json"], ["no configuration blocks"]),
        (["run", "my_plugin"], ["the following arguments are required: BLOCK_ID"]),
        (["check", "nowhere"], []),
        (["list", "nowhere"], ["no such plugin folder"]),
        (["new", "my_plugin"], ["already exists"]),
        (["frobnicate"], ["invalid choice"]),
    ],
)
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


BROKEN_PLUGIN = """
from NimboAPI.plugins import Plugin, PluginBlock, PluginPage, PluginVariable, VariableTypes

plugin = Plugin()
plugin.addBlock(PluginBlock("Idle", "Has no action", id="idle"))
plugin.addBlock(PluginBlock("Idle again", "Same ID", action=print, id="idle"))
plugin.addBlock(PluginBlock("Unnamed", "No ID given", action=print))
plugin.addPage(PluginPage("view", "View", "A page", "missing.html"))
"""


@pytest.mark.parametrize(
    "setup, problems",
    [
        (dict(meta_text="{not json"), ["plugin.meta: cannot be read: JSONDecodeError"]),
        (dict(meta_data=False), ["plugin.meta: not found"]),
        (dict(meta_data=meta(pluginFile="other.py")), ["pluginFile: 'other.py' does not exist"]),
        # plugin.meta's own mistakes blame plugin.meta, field by field, not the plugin file's Plugin() call.
        (
            dict(meta_data=meta(platforms=["amiga"])),
            [
                "plugin.meta: 'platforms' entry 1 must be one of 'universal', "
                "'linux', 'macos_intel' or 'macos_arm', found \"amiga\""
            ],
        ),
        (dict(meta_data={k: v for k, v in meta().items() if k != "pluginFile"}), ["'pluginFile' is missing"]),
        (
            dict(code="raise RuntimeError('boom')\n"),
            ["loading my_plugin.py failed (my_plugin.py, line 1): RuntimeError: boom"],
        ),
        (dict(code="x = 1\n"), ["builds no Plugin object"]),
        (
            dict(code=BROKEN_PLUGIN),
            [
                "block my_plugin.idle: no action",
                "Block with ID 'my_plugin.idle' already exists. Skipping.",
                "Block 'Unnamed' does not have a unique ID assigned",
                "page my_plugin.view: its HTML file Pages/missing.html does not exist",
            ],
        ),
    ],
)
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


# -- where a run works and what it submits to -----------------------------------------------

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOLBOX = os.path.join(ROOT, "examples", "structure_toolbox")
THREE_CHAINS = os.path.join(TOOLBOX, "data", "three_chains.pdb")
CHAIN_ROWS = [
    {"chain": "A", "residues": 3, "atoms": 22},
    {"chain": "B", "residues": 5, "atoms": 38},
    {"chain": "C", "residues": 2, "atoms": 10},
]


@pytest.fixture
def system_tmp(tmp_path):
    """A system temporary folder of the test's own (TMPDIR), to see what a run leaves there."""
    folder = tmp_path / "system-tmp"
    folder.mkdir()
    return folder


def outputs_of(stdout):
    return json.loads(stdout.split("outputs:\n")[1].split("viewer actions")[0])


@pytest.mark.parametrize(
    "extra, left",
    [
        ([], []),
        (["--keep"], ["nimbo-dev-"]),
    ],
)
def test_temporary_work_folder_is_removed_unless_kept(typed, system_tmp, extra, left):
    result = nimbo_dev(
        "run", "my_plugin", "typed", "--input", "file=a", *extra, cwd=typed, env={"TMPDIR": str(system_tmp)}
    )
    assert result.returncode == 0, result.stderr
    assert [name[:10] for name in os.listdir(system_tmp)] == left
    assert f"(work folder {system_tmp}{os.sep}nimbo-dev-" in result.stderr


def test_given_work_folder_stays(typed, system_tmp):
    result = nimbo_dev(
        "run", "my_plugin", "typed", "--input", "file=a", "--workdir", "wd", cwd=typed, env={"TMPDIR": str(system_tmp)}
    )
    assert result.returncode == 0, result.stderr
    assert os.path.isfile(typed / "wd" / "run.flow") and os.listdir(system_tmp) == []


def test_standin_remote_runs_a_slurm_block(tmp_path, system_tmp):
    result = nimbo_dev(
        "run",
        TOOLBOX,
        "chain_jobs",
        "--remote",
        "standin",
        "--poll",
        "0.1",
        "--input",
        f"structure={THREE_CHAINS}",
        cwd=tmp_path,
        env={"TMPDIR": str(system_tmp)},
    )
    assert result.returncode == 0, result.stderr
    assert outputs_of(result.stdout) == {"per_chain": CHAIN_ROWS}
    assert "slurm: COMPLETED; jobs 1001_[0-2]: 3 COMPLETED" in result.stdout
    assert f"on remote 'local' (submits to the stand-in Slurm cluster in {system_tmp}" in result.stderr
    assert os.listdir(system_tmp) == []


def test_detached_run_keeps_its_folder_and_continues_on_the_standin(tmp_path, system_tmp):
    env = {"TMPDIR": str(system_tmp)}
    detached = nimbo_dev(
        "run",
        TOOLBOX,
        "chain_jobs",
        "--remote",
        "standin",
        "--detach",
        "--input",
        f"structure={THREE_CHAINS}",
        cwd=tmp_path,
        env=env,
    )
    assert detached.returncode == 0, detached.stderr
    # The jobs write into the run folder and the flow names it: it stays.
    (folder,) = os.listdir(system_tmp)
    flow = os.path.join(system_tmp, folder, "run.flow")
    assert f"saved in {flow}" in detached.stdout
    again = detached.stdout.split("continue with: ")[1].strip()
    assert again.endswith(f"--flow {flow} --remote standin")
    finished = nimbo_dev(*again.split()[1:], "--poll", "0.1", cwd=tmp_path, env=env)
    assert finished.returncode == 0, finished.stderr
    assert outputs_of(finished.stdout) == {"per_chain": CHAIN_ROWS}


def test_slurm_remote_without_slurm_tools_says_what_to_use(typed):
    result = nimbo_dev(
        "run",
        "my_plugin",
        "typed",
        "--input",
        "file=a",
        "--remote",
        "slurm",
        cwd=typed,
        env={"PATH": os.path.dirname(sys.executable)},
    )
    assert_one_line_error(result, "sbatch, scontrol, scancel not found on PATH", "'standin'")
    assert "tools/" not in result.stderr


def test_slurm_remote_says_what_it_submits_to(typed, tmp_path):
    tools = tmp_path / "slurm-bin"
    tools.mkdir()
    for tool in ("sbatch", "scontrol", "scancel"):
        (tools / tool).write_text("#!/bin/sh\nexit 1\n")
        (tools / tool).chmod(0o755)
    conf = tmp_path / "slurm.conf"
    conf.write_text("# a cluster\nClusterName=bench\nSlurmctldHost=head1(10.0.0.1)\n")
    result = nimbo_dev(
        "run",
        "my_plugin",
        "typed",
        "--input",
        "file=a",
        "--remote",
        "slurm",
        "--workdir",
        "wd",
        cwd=typed,
        env={"PATH": f"{tools}{os.pathsep}{os.environ['PATH']}", "SLURM_CONF": str(conf)},
    )
    assert result.returncode == 0, result.stderr
    assert (
        f"Running my_plugin.typed on remote 'local' (submits to Slurm cluster 'bench' (controller "
        f"head1(10.0.0.1)) through {tools}/sbatch; work folder {typed}/wd)"
    ) in result.stderr


@pytest.mark.parametrize(
    "args",
    [
        ["list", "examples/structure_toolbox", "--json"],
        [
            "run",
            "examples/structure_toolbox",
            "pdb_summary",
            "--input",
            "structure=examples/structure_toolbox/data/two_chains_ligand.pdb",
        ],
    ],
    ids=["list", "run"],
)
def test_a_reader_that_closes_the_pipe_ends_the_command_quietly(args):
    # As `nimbo-dev ... | head` or `| grep -q` do: the reader is gone before the output is written.
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        result = subprocess.run(
            [NIMBO_DEV, *args], cwd=root, stdout=write_end, stderr=subprocess.PIPE, text=True, timeout=120
        )
    finally:
        os.close(write_end)
    assert "Traceback" not in result.stderr and "BrokenPipeError" not in result.stderr, result.stderr
    assert result.returncode == 141  # as a shell reports a command ended by SIGPIPE
