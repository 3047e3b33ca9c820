"""Flow files through the developer's host: what a run saves into a flow it did not create, a save
that meets a value it cannot store, and the one value checker that ``--set``, ``check --flow`` and
``run --flow`` share, with the one line each bad flow or file ends in."""

import copy
import json
import os
import shutil
import subprocess
import sys
from datetime import datetime

import pytest

from NimboAPI.devhost.host.FlowManager import Flow, FlowFileError, read_json
from NimboAPI.plugins import SlurmBlock
from plugin_dirs import make_plugin_dir

NIMBO_DEV = os.path.join(os.path.dirname(sys.executable), "nimbo-dev")
TOOLBOX = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples", "structure_toolbox")


def nimbo_dev(*args, cwd, timeout=60):
    return subprocess.run([NIMBO_DEV, *args], cwd=str(cwd), capture_output=True, text=True, timeout=timeout)


def one_line_error(result):
    assert result.returncode == 1, result
    assert "Traceback" not in result.stderr and "block failed" not in result.stderr, result.stderr
    lines = result.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("nimbo-dev: error: "), result.stderr
    return lines[0].removeprefix("nimbo-dev: error: ")


def problems_of(result):
    assert result.returncode == 1, result.stdout
    return [line[4:] for line in result.stdout.split("Problems (")[1].splitlines()[1:]]


# -- what a run saves into an existing flow ---------------------------------------------------


def test_run_flow_on_the_preset_keeps_both_blocks_and_the_description(tmp_path):
    preset = os.path.join(TOOLBOX, "Flows", "summarise_structure.flow")
    flow = tmp_path / "summarise_structure.flow"
    shutil.copy(preset, flow)
    before = json.loads(flow.read_text())
    structure = os.path.join(TOOLBOX, "data", "three_chains.pdb")

    ran = nimbo_dev(
        "run", TOOLBOX, "pdb_summary", "--flow", str(flow), "--input", f"structure={structure}", cwd=tmp_path
    )
    assert ran.returncode == 0, ran.stderr
    after = json.loads(flow.read_text())
    assert after["name"] == before["name"] and after["description"] == before["description"]
    assert after["savedID"] > before["savedID"]
    assert [(e["id"], e["placedID"]) for e in after["blocks"]] == [(e["id"], e["placedID"]) for e in before["blocks"]]
    assert after["blocks"][0] == before["blocks"][0]  # the block that did not run, untouched
    summary = after["blocks"][1]
    assert summary["finishedExecution"] is True and summary["position"] == before["blocks"][1]["position"]
    assert summary["variableConnections"] == before["blocks"][1]["variableConnections"]
    assert list(after["runFolders"]) == ["structure_toolbox.pdb_summary#2"]

    # A block the flow does not hold joins it under a placed ID of its own.
    chain = nimbo_dev(
        "run", TOOLBOX, "extract_chain", "--flow", str(flow), "--input", f"structure={structure}", cwd=tmp_path
    )
    assert chain.returncode == 0, chain.stderr
    again = json.loads(flow.read_text())
    assert [e["placedID"] for e in again["blocks"]] == [1, 2, 3]
    assert again["blocks"][:2] == after["blocks"] and again["description"] == before["description"]
    assert set(again["runFolders"]) == {"structure_toolbox.pdb_summary#2", "structure_toolbox.extract_chain#3"}


class _Placed:
    def __init__(self, block_id, placed_id, extra=None):
        self.id, self._placedID, self._unique_dir = block_id, placed_id, None
        self.extra = extra or {}

    def _minimalEncode(self):
        return {"id": self.id, "placedID": self._placedID, "extraData": self.extra}


def test_a_write_keeps_unknown_keys_and_is_synced_with_its_folder(tmp_path, monkeypatch):
    from NimboAPI.devhost.host import FlowManager

    path = tmp_path / "f.flow"
    base = {
        "name": "Mine",
        "savedID": 4,
        "zoom": 1.5,
        "blocks": [{"id": "q.other", "placedID": 1, "note": "x"}, {"id": "p.run", "placedID": 2, "old": True}],
    }
    synced = []
    fsync = os.fsync
    monkeypatch.setattr(
        FlowManager.os, "fsync", lambda fd: (synced.append(os.path.isdir(f"/proc/self/fd/{fd}")), fsync(fd))
    )
    flow = Flow(path=str(path), blocks=[_Placed("p.run", 2, {"k": 1})], name="f", base=copy.deepcopy(base))
    flow.write()
    saved = json.loads(path.read_text())
    assert saved == {
        "name": "Mine",
        "savedID": 5,
        "zoom": 1.5,
        "blocks": [base["blocks"][0], {"id": "p.run", "placedID": 2, "extraData": {"k": 1}}],
    }
    assert synced == [False, True]  # the new file, then the folder that holds the rename
    assert os.listdir(tmp_path) == ["f.flow"]


_itself: list = []
_itself.append({"me": _itself})


@pytest.mark.parametrize(
    "extra, message",
    [
        (
            {"submitted_at": datetime(2026, 1, 2)},
            "block p.run: extraData.submitted_at: datetime is not stored in a flow",
        ),
        ({"steps": [1, {"seen": {2, 3}}]}, "block p.run: extraData.steps[1].seen: set is not stored in a flow"),
        (
            {"me": _itself},
            "block p.run: " + ("extraData" + ".me[0]" * 9)[:60] + "...: nested more than 200 levels "
            "deep (or contains itself)",
        ),
    ],
)
def test_an_unstorable_value_leaves_the_file_untouched(tmp_path, extra, message):
    from NimboAPI.devhost.host.FlowManager import FlowValueError

    path = tmp_path / "f.flow"
    block = _Placed("p.run", 1)
    flow = Flow(path=str(path), blocks=[block])
    flow.write()
    saved = path.read_bytes()
    block.extra = extra
    with pytest.raises(FlowValueError) as info:
        flow.write()
    assert str(info.value) == message
    assert path.read_bytes() == saved and os.listdir(tmp_path) == ["f.flow"]


def test_a_save_interrupted_by_an_unstorable_value_keeps_the_jobs_recorded_at_submission(nimbo_host, tmp_path):
    from NimboAPI.devhost.runner import FlowNotSaved

    nimbo_host.fake_slurm()
    flow = tmp_path / "jobs.flow"
    other = {"id": "other.block", "placedID": 1}
    flow.write_text(json.dumps({"name": "Jobs", "description": "kept", "blocks": [other]}))

    def submit(block):
        os.makedirs(block.unique_block_dir_local, exist_ok=True)
        script = os.path.join(block.unique_block_dir_local, "job.sh")
        with open(script, "w") as handle:
            handle.write("#!/bin/sh\necho done\n")
        block.remote.submitJob(script)  # saves the flow with the job
        block.extraData["submitted_at"] = datetime(2026, 1, 2)  # then a value no flow stores

    block = SlurmBlock("Jobs", "One job", submit, print, id="jobs")
    with pytest.raises(FlowNotSaved) as info:
        nimbo_host.run_block(block, flow=str(flow))
    assert str(info.value) == (
        f"block jobs: extraData.submitted_at: datetime is not stored in a flow; "
        f"{flow} keeps its last save, with jobs 1001"
    )
    saved = json.loads(flow.read_text())
    assert saved["description"] == "kept" and saved["blocks"][0] == other
    entry = saved["blocks"][1]
    assert entry["placedID"] == 2 and [job["JobId"] for job in entry["jobs"]] == ["1001"]
    assert entry["finishedExecution"] is False and "submitted_at" not in entry["extraData"]
    assert not [name for name in os.listdir(tmp_path) if name.endswith(".partial")]


# -- one checker for --set, check --flow and run --flow ---------------------------------------

CHECKED_PLUGIN = """
from NimboAPI.plugins import (Plugin, PluginBlock, PluginConfig, PluginVariable, SlurmBlock, VariableGroup,
                              VariableTypes)

def act(block):
    block.setOutput("echo", {"cutoff": block.variables["cutoff"], "atoms": block.variables["atoms"]})

plugin = Plugin()
plugin.addBlock(PluginBlock("Pick", "Picks atoms", action=act, id="pick",
    variables=[PluginVariable("cutoff", "Cutoff", "c", VariableTypes.NUMBER, 5.0),
               PluginVariable("atoms", "Atoms", "a", VariableTypes.STRING, "all", allowedValues=["all", "backbone"]),
               VariableGroup("box", "Box", "b", [PluginVariable("size", "Size", "s", VariableTypes.INTEGER, 1)])],
    outputs=[PluginVariable("echo", "Echo", "e", VariableTypes.OBJECT)]))
plugin.addBlock(SlurmBlock("Jobs", "Runs jobs", print, print, id="jobs"))
plugin.addConfig(PluginConfig("Settings", "s", variables=[PluginVariable("v", "V", "v", VariableTypes.STRING, "")],
                              id="settings"))
"""

PICK = {
    "id": "my_plugin.pick",
    "placedID": 1,
    "variables": [{"id": "cutoff", "value": 4.5, "type": "number"}, {"id": "atoms", "value": "all", "type": "string"}],
}
JOBS = {
    "id": "my_plugin.jobs",
    "placedID": 2,
    "finishedExecution": False,
    "status": "RUNNING",
    "jobs": [{"JobId": "1001", "JobState": "RUNNING"}],
}


def _pick(**values):
    return {**PICK, "variables": [{"id": key, "value": value} for key, value in values.items()]}


def _jobs(*records):
    return {**JOBS, "jobs": list(records)}


# (entries, block that run --flow runs, the one line both report)
BAD_FLOWS = [
    (
        [_pick(cutoff="five")],
        "pick",
        "flow entry 1 (my_plugin.pick) setting 'cutoff': expects a number (number), got 'five'",
    ),
    (
        [_pick(atoms="sidechain")],
        "pick",
        "flow entry 1 (my_plugin.pick) setting 'atoms': 'sidechain' is not one "
        "of the allowed values ('all', 'backbone')",
    ),
    (
        [{**PICK, "variables": [{"id": "box", "type": "group", "variables": [{"id": "size", "value": 1.5}]}]}],
        "pick",
        "flow entry 1 (my_plugin.pick) setting 'box'.size: expects a whole number (integer), got 1.5",
    ),
    ([PICK, {"placedID": 2}], "pick", "flow entry 2: no 'id'; the host cannot tell which block it is"),
    ([PICK, {**PICK}], "pick", "flow entry 2 (my_plugin.pick): placed ID 1 is also the placed ID of entry 1"),
    (
        [_jobs({"JobId": "1;rm -rf ~", "JobState": "RUNNING"})],
        "jobs",
        "flow entry 1 (my_plugin.jobs) job 1: Invalid Slurm job ID '1;rm -rf ~'",
    ),
    (
        [_jobs({"JobId": "1001", "JobState": 5})],
        "jobs",
        "flow entry 1 (my_plugin.jobs) job 1: JobState: expected a state name such as 'RUNNING', got 5",
    ),
    (
        [_jobs({"JobId": "1001", "JobState": "RUNNING", "StartTime": "yesterday"})],
        "jobs",
        "flow entry 1 (my_plugin.jobs) job 1: StartTime: Value error, Invalid datetime format: yesterday",
    ),
    ([_jobs({"JobState": "RUNNING"})], "jobs", "flow entry 1 (my_plugin.jobs) job 1: JobId: Field required"),
    ([_jobs("1001")], "jobs", "flow entry 1 (my_plugin.jobs) job 1: a job record must be an object, got '1001'"),
    (
        [{**JOBS, "jobs": "1001"}],
        "jobs",
        "flow entry 1 (my_plugin.jobs): 'jobs' must be a list of job records, got '1001'",
    ),
    (
        [{**PICK, "position": None}],
        "pick",
        "flow entry 1 (my_plugin.pick): cannot be restored: 'NoneType' object has no attribute 'get'",
    ),
]


@pytest.fixture
def checked(tmp_path):
    make_plugin_dir(tmp_path, code=CHECKED_PLUGIN)
    return tmp_path


@pytest.mark.parametrize("entries, block_id, message", BAD_FLOWS, ids=[case[2][:50] for case in BAD_FLOWS])
def test_check_flow_and_run_flow_refuse_the_same_values_in_one_line(checked, entries, block_id, message):
    flow = checked / "bad.flow"
    flow.write_text(json.dumps({"name": "bad", "blocks": entries}))
    before = flow.read_bytes()
    assert problems_of(nimbo_dev("check", "my_plugin", "--flow", str(flow), cwd=checked)) == [message]
    assert one_line_error(nimbo_dev("run", "my_plugin", block_id, "--flow", str(flow), cwd=checked)) == message
    assert flow.read_bytes() == before  # refused before anything ran or was saved


@pytest.mark.parametrize(
    "option, saved",
    [
        ("cutoff=five", {"id": "cutoff", "value": "five"}),
        ("atoms=sidechain", {"id": "atoms", "value": "sidechain"}),
        ('box={"size": 1.5}', {"id": "box", "variables": [{"id": "size", "value": 1.5}]}),
    ],
)
def test_set_and_the_flow_checker_say_the_same(checked, option, saved):
    flow = checked / "one.flow"
    flow.write_text(json.dumps({"blocks": [{**PICK, "variables": [saved]}]}))
    from_flow = one_line_error(nimbo_dev("run", "my_plugin", "pick", "--flow", str(flow), cwd=checked))
    from_set = one_line_error(nimbo_dev("run", "my_plugin", "pick", "--set", option, cwd=checked))
    assert from_flow == "flow entry 1 (my_plugin.pick) " + from_set


def test_a_clean_flow_is_named_and_every_preset_flow_is_checked(checked):
    flow = checked / "good.flow"
    flow.write_text(json.dumps({"name": "good", "blocks": [PICK, JOBS]}))
    clean = nimbo_dev("check", "my_plugin", "--flow", str(flow), cwd=checked)
    assert clean.returncode == 0, clean.stdout
    assert f"Flow {flow}: every entry fits the plugin's blocks" in clean.stdout and "No problems found." in clean.stdout

    os.makedirs(checked / "my_plugin" / "Flows")
    (checked / "my_plugin" / "Flows" / "preset.flow").write_text(json.dumps({"blocks": [_pick(cutoff=[1])]}))
    assert problems_of(nimbo_dev("check", "my_plugin", cwd=checked)) == [
        "Flows/preset.flow: flow entry 1 (my_plugin.pick) setting 'cutoff': expects a number (number), got [1]"
    ]


# -- files and values that are not what they should be -----------------------------------------

DEEP = "[" * 100000 + "]" * 100000


def _bad_file(folder, kind):
    path = folder / f"bad_{kind}"
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "folder":
        os.mkdir(path)
    elif kind == "deep":
        path.write_text(DEEP)
    elif kind == "binary":
        path.write_bytes(b"\xff\xfe{")
    elif kind == "list of text":
        path.write_text('["a", "b"]')
    elif kind == "under a file":
        (folder / "plain").write_text("")
        return folder / "plain" / "f.flow"
    return path


@pytest.mark.parametrize(
    "kind, reason",
    [
        ("fifo", "not a regular file"),
        ("folder", "not a regular file"),
        ("deep", "not JSON: nested too deeply"),
        ("binary", "not UTF-8 text (byte 0)"),
        ("under a file", "cannot be read: Not a directory"),
    ],
)
def test_a_flow_file_that_cannot_be_read_ends_in_one_line(checked, kind, reason):
    path = _bad_file(checked, kind)
    ran = nimbo_dev("run", "my_plugin", "pick", "--flow", str(path), cwd=checked, timeout=30)
    if kind == "under a file":  # a flow that does not exist yet is created, in a folder that cannot be
        assert one_line_error(ran) == f"work folder {path.parent}: cannot be created: File exists"
    else:
        assert one_line_error(ran) == f"flow {path}: {reason}"
        assert problems_of(nimbo_dev("check", "my_plugin", "--flow", str(path), cwd=checked, timeout=30)) == [
            f"flow {path}: {reason}"
        ]


def test_a_flow_that_is_not_a_list_of_entries(checked):
    path = _bad_file(checked, "list of text")
    assert one_line_error(nimbo_dev("run", "my_plugin", "pick", "--flow", str(path), cwd=checked)) == (
        f"{path} is not a flow file: expected an object with a list of block entries"
    )


@pytest.mark.parametrize(
    "kind, message",
    [
        ("fifo", "--config {path}: not a regular file"),
        ("folder", "--config {path}: not a regular file"),
        ("under a file", "--config {path}: cannot be read: Not a directory"),
    ],
)
def test_a_config_file_that_cannot_be_read_ends_in_one_line(checked, kind, message):
    path = _bad_file(checked, kind)
    ran = nimbo_dev("run", "my_plugin", "pick", "--config", str(path), cwd=checked, timeout=30)
    assert one_line_error(ran) == message.format(path=path)


@pytest.mark.parametrize(
    "option, message",
    [
        # Deeper than 3.12 (1,000 levels) and 3.13 (5,000) read, and short enough to pass as one
        # argument (128 KiB); 3.14's reader, bounded by the C stack, reads it on an 8 MiB stack.
        (["--set", "cutoff=" + "[" * 60000 + "]" * 60000], "setting 'cutoff': JSON nested too deeply"),
        (["--set", "box=" + '{"size":' + "[" * 60000 + "]" * 60000 + "}"], "setting 'box': JSON nested too deeply"),
        (
            ["--set", "cutoff=" + "[" * 300 + "]" * 300],
            "setting 'cutoff': expects a number (number), got " + "[" * 77 + "...",
        ),
    ],
)
def test_deeply_nested_values_end_in_one_line(checked, option, message):
    if message.endswith("nested too deeply"):
        # The case is only as deep as it claims if this interpreter's own reader gives up on it too;
        # 3.14's reader, bounded by the C stack, reads deeper than one argument can carry.
        try:
            json.loads(option[1].partition("=")[2])
        except RecursionError:
            pass
        else:
            pytest.skip("this interpreter's json reads the deepest value one argument can carry")
    assert one_line_error(nimbo_dev("run", "my_plugin", "pick", *option, cwd=checked)) == message


def test_entries_are_matched_by_placed_id_and_odd_ones_are_kept(tmp_path):
    path = tmp_path / "f.flow"
    odd = [{"id": "q.other", "placedID": [1]}, {"id": "q.other", "placedID": True}, "not an entry"]
    base = {"blocks": [*odd, {"id": "p.run", "placedID": 3, "old": 1}, {"id": "p.run", "old": 2}]}
    Flow(path=str(path), blocks=[_Placed("p.run", 3), _Placed("p.run", 9)], base=copy.deepcopy(base)).write()
    assert json.loads(path.read_text())["blocks"] == [
        *odd,
        _Placed("p.run", 3)._minimalEncode(),
        _Placed("p.run", 9)._minimalEncode(),
    ]


def test_a_fifo_among_the_preset_flows_is_reported_not_waited_on(checked):
    os.makedirs(checked / "my_plugin" / "Flows")
    fifo = checked / "my_plugin" / "Flows" / "waiting.flow"
    os.mkfifo(fifo)
    assert problems_of(nimbo_dev("check", "my_plugin", cwd=checked, timeout=30)) == [
        "Flows/waiting.flow: not a regular file; the host would wait on it or fail when listing the preset flows"
    ]
    # check finds it before listing; the host's own reader refuses it as well, without waiting.
    with pytest.raises(FlowFileError, match="not a regular file"):
        read_json(str(fifo))
