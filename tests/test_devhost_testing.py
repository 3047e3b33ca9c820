"""The testing API as a plugin's own tests use it: the ``nimbo_host`` fixture, its stand-in
Slurm, and what a run collects."""

import logging
import os
import re

import pytest

from NimboAPI.plugins import InputBlock, PluginBlock, PluginVariable, SlurmBlock, VariableTypes


def write_script(directory, body):
    path = os.path.join(directory, "job.sh")
    with open(path, "w") as handle:
        handle.write("#!/bin/sh\n" + body)
    return path


def submit(block):
    script = write_script(block.unique_block_dir_local, 'echo "$GREETING from job $SLURM_JOB_ID"\n')
    block.extraData["job"] = block.remote.submitJob(script, env={"GREETING": block.variables["greeting"]})


def collect(block):
    (job,) = block.jobs
    block.setOutput("log", job.stdout_content.strip())


def slurm_block():
    return SlurmBlock(
        "Echo",
        "One job",
        submit,
        collect,
        id="echo",
        variables=[PluginVariable("greeting", "Greeting", "g", VariableTypes.STRING, "hi")],
        outputs=[PluginVariable("log", "Log", "l", VariableTypes.STRING)],
    )


def test_a_slurm_job_runs_on_the_stand_in_cluster_with_its_environment(nimbo_host):
    cluster = nimbo_host.fake_slurm(first_job_id=41)
    result = nimbo_host.run_block(slurm_block(), settings={"greeting": "salut"})
    assert result.outputs == {"log": "salut from job 41"}
    assert str(result.status) == "COMPLETED" and result.block.extraData["job"] == "41"
    assert cluster.jobs["41"]["state"] == "COMPLETED" and cluster.calls[0].startswith("sbatch ")


def test_tasks_that_start_before_the_first_read_are_followed(nimbo_host):
    # A busy controller answers after the first tasks have run: the answer to
    # the submission holds the task still pending and each task started, and
    # the one that failed must fail the block.
    from NimboAPI.devhost.runner import SlurmJobsFailed

    def submit_array(block):
        script = write_script(
            block.unique_block_dir_local, '#SBATCH --array=0-2%2\n[ "$SLURM_ARRAY_TASK_ID" != 0 ] || exit 3\n'
        )
        block.extraData["ids"] = block.remote.submitJob([script])

    cluster = nimbo_host.fake_slurm(first_job_id=50, slow_controller=True)
    block = SlurmBlock("Array", "Three tasks", submit_array, None, id="array")
    with pytest.raises(SlurmJobsFailed, match="Slurm jobs failed") as info:
        nimbo_host.run_block(block)
    jobs = info.value.result.jobs
    assert [(job.array_task_id, str(job.state)) for job in jobs] == [
        ("2", "COMPLETED"),
        ("0", "FAILED"),
        ("1", "COMPLETED"),
        ("2", "COMPLETED"),
    ]
    assert info.value.result.block.extraData["ids"] == ["50", "51", "52", "50"]
    # The stand-in answered as Slurm does: the pending task, then each task started.
    assert cluster.calls[:2] == [
        f"sbatch {info.value.result.block.unique_block_dir_local}/job.sh",
        "scontrol show jobid 50 -d --oneline",
    ]


def test_a_refused_submission_names_the_machine(nimbo_host):
    nimbo_host.fake_slurm(fail_on_submit=True)
    with pytest.raises(
        Exception, match=re.escape("Error submitting job. Does the machine 'local' have SLURM installed?")
    ):
        nimbo_host.run_block(slurm_block())


def test_a_run_collects_prints_logs_and_viewer_actions(nimbo_host, tmp_path):
    from NimboAPI.molstar import MolstarAPI

    def act(block):
        print("working on", block.inputs["n"])
        logging.getLogger("Nimbo").warning("careful with %s", block.inputs["n"])
        MolstarAPI().setSpin(0.5)
        block.setOutput("twice", 2 * block.inputs["n"])

    block = PluginBlock(
        "Twice",
        "Doubles",
        action=act,
        id="twice",
        inputs=[PluginVariable("n", "N", "n", VariableTypes.INTEGER, required=True)],
        outputs=[PluginVariable("twice", "Twice", "t", VariableTypes.INTEGER)],
    )
    result = nimbo_host.run_block(block, inputs={"n": 21})
    assert result.outputs == {"twice": 42} and result.printed == "working on 21\n"
    assert "WARNING: careful with 21" in result.messages
    assert [(a["type"], a["data"]) for a in result.actions] == [("setSpin", {"speed": 0.5})]
    assert block._isOriginal and block.outputs == {"twice": None}  # the declared block never runs itself
    with pytest.raises(ValueError, match=r"required value missing: n \(block twice\)"):
        nimbo_host.run_block(block)


def test_an_input_block_takes_its_value_as_input_or_setting(nimbo_host):
    block = InputBlock("Pick", "A number", variable=PluginVariable("v", "V", "v", VariableTypes.NUMBER))
    assert nimbo_host.run_block(block, inputs={"v": 5}).outputs == {"v": 5}
    assert nimbo_host.run_block(block, settings={"v": 2.5}).outputs == {"v": 2.5}
    with pytest.raises(ValueError, match="expects a number"):
        nimbo_host.run_block(block, inputs={"v": "five"})


def test_host_modules_are_published_only_by_the_developers_host():
    import subprocess
    import sys

    code = (
        "import sys, NimboAPI, NimboAPI.plugins, NimboAPI.molstar, NimboAPI.devhost; "
        "assert 'Server' not in sys.modules and 'App' not in sys.modules; "
        "from NimboAPI.devhost import DevHost; DevHost(); "
        "assert sys.modules['Server.FlowManager'].__nimbo_devhost__"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr


def test_a_run_leaves_the_viewers_running_flow_as_it_found_it(nimbo_host):
    from NimboAPI.molstar import MolstarAPI

    block = PluginBlock("Spin", "Spins", action=lambda b: MolstarAPI().setSpin(), id="spin")
    nimbo_host.run_block(block)
    assert "_flow" not in vars(MolstarAPI()) and MolstarAPI()._flow is None
    sentinel = type("Flow", (), {"savedID": 0, "pendingActions": []})()
    MolstarAPI._flow = sentinel
    try:
        nimbo_host.run_block(block)
        assert MolstarAPI()._flow is sentinel and sentinel.pendingActions == []
    finally:
        MolstarAPI._flow = None


def test_a_required_input_block_value_is_asked_for(nimbo_host):
    block = InputBlock("Pick", "A number", variable=PluginVariable("v", "V", "v", VariableTypes.NUMBER, required=True))
    with pytest.raises(ValueError, match=r"required value missing: v \(block"):
        nimbo_host.run_block(block)
    assert nimbo_host.run_block(block, inputs={"v": 0}).outputs == {"v": 0}


# -- the values a run takes, by the kind of value each variable type holds ---------------------


def test_every_variable_type_has_a_kind_of_value():
    from NimboAPI.devhost.values import VALUE_KINDS, value_kind

    unclassified = [member.name for member in VariableTypes if member not in VALUE_KINDS]
    assert unclassified == []
    assert all(value_kind(member.value) is VALUE_KINDS[member] for member in VariableTypes)


@pytest.mark.parametrize(
    "kind, taken, refused",
    [
        (VariableTypes.INTEGER, 3.0, "3"),
        (VariableTypes.FLOAT, 2.5, True),
        (VariableTypes.BOOLEAN, False, 0),
        (VariableTypes.FILE, "in.pdb", 5),
        (VariableTypes.CONSTRAINED_NUMBER_RANGE, [0, 10, 1, True], [0, 10]),
        (VariableTypes.NUMBER_LIST, 2, "2"),
        # Free-form types take what their widget gives, whatever its shape.
        (VariableTypes.BOX, {"center": [0, 0, 0], "size": [1, 1, 1]}, None),
        (VariableTypes.CHECKBOX, ["a", "b"], None),
        (VariableTypes.RESIDUE_RANGE, {"start": 1, "end": 9}, None),
    ],
)
def test_a_setting_takes_what_its_type_holds(nimbo_host, kind, taken, refused):
    block = PluginBlock(
        "Keep",
        "Keeps its setting",
        id="keep",
        action=lambda b: b.setOutput("out", b.variables["v"]),
        variables=[PluginVariable("v", "V", "v", kind)],
        outputs=[PluginVariable("out", "Out", "o", VariableTypes.ANY)],
    )
    assert nimbo_host.run_block(block, settings={"v": taken}).outputs["out"] == taken
    if refused is not None:
        with pytest.raises(ValueError, match=f"setting 'v': expects .*{re.escape(kind.value)}"):
            nimbo_host.run_block(block, settings={"v": refused})


# -- what the pytest plugin leaves behind ----------------------------------------------------------

HOST_NAMES = ("Server", "Server.FlowManager", "Server.RemotesManager", "App")


def run_pytest(folder, *files):
    """pytest in a fresh interpreter on ``files`` (name -> text) written into ``folder``, with the
    kit's pytest plugin as an installed kit gives it and none of this suite's set-up."""
    import subprocess
    import sys

    for name, text in files:
        (folder / name).write_text(text)
    return subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", str(folder)],
        cwd=folder,
        capture_output=True,
        text=True,
        timeout=300,
    )


def test_the_fixture_takes_the_host_modules_out_after_the_test(tmp_path):
    test = f"""
import sys

NAMES = {HOST_NAMES!r}

def test_a_uses_the_host(nimbo_host):
    assert all(sys.modules[name].__nimbo_devhost__ for name in NAMES)

def test_b_runs_after_it():
    assert [name for name in NAMES if name in sys.modules] == []
"""
    result = run_pytest(tmp_path, ("test_order.py", test))
    assert result.returncode == 0, result.stdout + result.stderr


def test_the_fixture_never_replaces_a_real_host_module(tmp_path):
    conftest = """
import sys, types

REAL = {name: types.ModuleType(name) for name in ("Server", "App")}
sys.modules.update(REAL)
"""
    test = """
import sys
from conftest import REAL

def test_with_the_host(nimbo_host):
    assert all(sys.modules[name] is module for name, module in REAL.items())

def test_after_it():
    assert all(sys.modules[name] is module for name, module in REAL.items())
    assert "Server.FlowManager" not in sys.modules
"""
    result = run_pytest(tmp_path, ("conftest.py", conftest), ("test_real.py", test))
    assert result.returncode == 0, result.stdout + result.stderr


# -- what the kit ships ----------------------------------------------------------------------------


def test_no_shipped_text_points_into_the_repository():
    # The kit is installed without the repository's tools/ folder: a message must say what the
    # user can do instead.
    import ast
    import pathlib

    import NimboAPI

    package = pathlib.Path(NimboAPI.__file__).parent
    found = [
        f"{path.relative_to(package)}:{node.lineno}"
        for path in sorted(package.rglob("*.py"))
        for node in ast.walk(ast.parse(path.read_text()))
        if isinstance(node, ast.Constant) and isinstance(node.value, str) and "tools/" in node.value
    ]
    assert found == []


def test_each_slurm_recording_is_kept_once():
    import pathlib

    from NimboAPI.devhost.fakeslurm import RECORDED

    tests = pathlib.Path(__file__).parent / "fixtures" / "slurm"
    assert sorted(path.name for path in pathlib.Path(RECORDED).iterdir() if (tests / path.name).exists()) == []
