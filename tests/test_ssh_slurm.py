"""A Slurm block run through the SSH remote on the test cluster, as from a workstation.

Needs the test sshd (NIMBO_SSH, NIMBO_SSH_CONFIG) and the test cluster (NIMBO_SLURM=1); the
daemon and the cluster run on this machine, so the SSH remote logs in to the cluster's submit
host.  tools/test.sh starts both as root in CI.
"""

import json
import os
import subprocess
import sys

import pytest

from NimboAPI.devhost import load_plugin, run_block
from NimboAPI.plugins import Status
from plugin_dirs import make_plugin_dir
from ssh_testbed import SSH_URL, kill_master, needs_sshd

pytestmark = [
    needs_sshd,
    pytest.mark.slurm,
    pytest.mark.skipif(
        os.environ.get("NIMBO_SLURM") != "1",
        reason="needs the test cluster: run tools/slurm-testbed.sh start as root, then set NIMBO_SLURM=1",
    ),
]

NIMBO_DEV = os.path.join(os.path.dirname(sys.executable), "nimbo-dev")

# One job per chain as an array: the inputs go up, each task counts its chain's atoms, the final
# action brings the counts back.  The input names hold spaces and shell characters on purpose.
CHAINS_PLUGIN = r'''
import os
from NimboAPI.plugins import Plugin, PluginVariable, SlurmBlock, VariableTypes

SCRIPT = """#!/bin/sh
#SBATCH --job-name=count-chains
#SBATCH --output=task_%a.out
name=$(sed -n "$((SLURM_ARRAY_TASK_ID + 1))p" chains.txt)
sleep 1
grep -c '^ATOM' "chain $name (x\\$1).pdb" > "count $name.txt"
echo "task $SLURM_ARRAY_TASK_ID counted chain $name"
"""


def submit(block):
    chains = block.variables["chains"].split(",")
    local = block.unique_block_dir_local
    run = block.unique_block_dir_remote
    os.makedirs(local, exist_ok=True)
    for index, name in enumerate(chains):
        path = os.path.join(local, f"chain {name} (x$1).pdb")
        with open(path, "w") as handle:
            handle.write("ATOM\n" * (index + 1) + "HETATM\n")
        block.remote.sendData(path, run + "/")
    with open(os.path.join(local, "chains.txt"), "w") as handle:
        handle.write("\n".join(chains) + "\n")
    with open(os.path.join(local, "count.sh"), "w") as handle:
        handle.write(SCRIPT)
    block.remote.sendData(os.path.join(local, "chains.txt"), run + "/")
    script = block.remote.sendData(os.path.join(local, "count.sh"), run + "/")
    block.extraData["run"] = run
    block.extraData["chains"] = chains
    block.remote.submitJob(script, arguments=[f"--array=0-{len(chains) - 1}"])


def collect(block):
    counts = {}
    back = os.path.join(os.path.dirname(block.flow.path), "results")
    for name in block.extraData["chains"]:
        path = block.remote.getData(block.extraData["run"] + f"/count {name}.txt", back + "/")
        with open(path) as handle:
            counts[name] = int(handle.read())
    block.setOutput("counts", counts)
    block.setOutput("logs", sorted({job.stdout_content.strip() for job in block.jobs if job.stdout_content}))


plugin = Plugin()
plugin.addBlock(SlurmBlock("Count chains", "Counts atoms per chain on the cluster", submit, collect, id="chains",
    variables=[PluginVariable("chains", "Chains", "comma-separated", VariableTypes.STRING, "A,B,C")],
    outputs=[PluginVariable("counts", "Counts", "per chain", VariableTypes.OBJECT),
             PluginVariable("logs", "Logs", "task output", VariableTypes.LIST)]))
'''

EXPECTED = {"A": 1, "B": 2, "C": 3}


@pytest.fixture
def chains_plugin(tmp_path):
    return make_plugin_dir(tmp_path, code=CHAINS_PLUGIN)


@pytest.fixture
def remote_url(tmp_path):
    folder = tmp_path / "cluster-side"
    return SSH_URL + str(folder)


def test_array_through_ssh_survives_a_dropped_connection(tmp_path, chains_plugin, remote_url):
    block = load_plugin(chains_plugin).blocks[0]
    seen = []

    def progress(placed):
        seen.append([str(job.state) for job in placed.jobs])
        if len(seen) == 1:
            # A network drop between two readings: the next reading must reconnect.
            kill_master(placed.remote._remote)

    result = run_block(
        block, remote=remote_url, workdir=str(tmp_path / "flow"), poll=0.5, timeout=120, progress=progress
    )
    remote = result.block.remote._remote
    assert result.outputs["counts"] == EXPECTED
    assert result.outputs["logs"] == [f"task {i} counted chain {n}" for i, n in enumerate("ABC")]
    assert result.status is Status.COMPLETED
    assert {"PENDING", "RUNNING"} & set(seen[0]), "the connection dropped while the jobs were waiting"
    assert remote.masterStarts >= 2, "the dropped master was started again"
    assert len(result.jobs) == 4 and all(job.state is Status.COMPLETED for job in result.jobs[1:])
    # The inputs really went through the remote's folder.
    run = result.block.extraData["run"]
    assert run.startswith(str(tmp_path / "cluster-side") + "/")
    assert sorted(os.listdir(run))[:3] == ["chain A (x$1).pdb", "chain B (x$1).pdb", "chain C (x$1).pdb"]


def nimbo_dev(*args, cwd):
    return subprocess.run([NIMBO_DEV, *args], cwd=str(cwd), capture_output=True, text=True, timeout=180)


def test_detach_then_continue_from_the_flow(tmp_path, chains_plugin, remote_url):
    flow = tmp_path / "work" / "chains.flow"
    flow.parent.mkdir()
    first = nimbo_dev(
        "run", chains_plugin, "chains", "--remote", remote_url, "--flow", str(flow), "--detach", cwd=tmp_path
    )
    assert first.returncode == 0, first.stderr
    assert "detached: jobs" in first.stdout and "outputs:" not in first.stdout
    saved = json.loads(flow.read_text())["blocks"][0]
    assert saved["selectedRemote"] == remote_url
    assert saved["finishedExecution"] is False and len(saved["jobs"]) >= 1
    assert "continue with: nimbo-dev run" in first.stdout

    # Later, from the flow alone: the same jobs, through the remote the flow names.
    second = nimbo_dev("run", chains_plugin, "chains", "--flow", str(flow), "--poll", "0.5", cwd=tmp_path)
    assert second.returncode == 0, second.stderr
    outputs = json.loads(second.stdout.split("outputs:\n")[1].split("viewer actions")[0])
    assert outputs["counts"] == EXPECTED
    resumed = json.loads(flow.read_text())["blocks"][0]
    assert [job["JobId"] for job in resumed["jobs"]][0] == saved["jobs"][0]["JobId"]
    assert resumed["finishedExecution"] is True
