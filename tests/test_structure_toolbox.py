"""The example plugin examples/structure_toolbox, through the developer's host: the testing API
(fixture ``nimbo_host``, stand-in Slurm included), ``nimbo-dev check`` on broken copies, and the
Slurm block on the real test cluster, also killed and resumed from its flow file."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time

import pytest

from helpers import WITH_CTRL_C

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOLBOX = os.path.join(ROOT, "examples", "structure_toolbox")
DATA = os.path.join(TOOLBOX, "data")
TWO_CHAINS = os.path.join(DATA, "two_chains_ligand.pdb")
THREE_CHAINS = os.path.join(DATA, "three_chains.pdb")
NIMBO_DEV = os.path.join(os.path.dirname(sys.executable), "nimbo-dev")


@pytest.fixture
def toolbox(nimbo_host):
    return nimbo_host.load_plugin(TOOLBOX)


def test_toolbox_declares_every_kind_of_part(toolbox):
    assert toolbox.id == "structure_toolbox" and toolbox.logo.startswith("data:image/png;base64,iVBORw0KGgo")
    assert [b.id.split(".", 1)[1] for b in toolbox.blocks] == [
        "structure_file",
        "pdb_summary",
        "extract_chain",
        "chain_jobs",
        "water_count",
    ]
    assert [b._toDict()["type"] for b in toolbox.blocks] == ["input", "base", "base", "slurm", "base"]
    assert toolbox.getBlock("structure_toolbox.water_count").isCustom
    assert [p.id for p in toolbox.pages] == ["structure_toolbox.samples"]
    assert toolbox.pages[0].endpoints[0].function() == {"samples": ["three_chains.pdb", "two_chains_ligand.pdb"]}
    assert toolbox.config == {"water_names": "HOH,WAT,SOL", "box_margin": 2.0}
    assert [f["name"] for f in toolbox._flows] == ["Summarise a structure"]


@pytest.mark.parametrize(
    "path, ligand, summary",
    [
        (
            TWO_CHAINS,
            "",
            {
                "atoms": 75,
                "chains": {"A": 6, "B": 4},
                "waters": 2,
                "hetero_groups": [{"name": "LIG", "chain": "A", "residue": 101}],
            },
        ),
        (
            THREE_CHAINS,
            "",
            {
                "atoms": 70,
                "chains": {"A": 3, "B": 5, "C": 2},
                "waters": 1,
                "hetero_groups": [{"name": "ATP", "chain": "B", "residue": 301}],
            },
        ),
        (
            THREE_CHAINS,
            "XYZ",
            {
                "atoms": 70,
                "chains": {"A": 3, "B": 5, "C": 2},
                "waters": 1,
                "hetero_groups": [{"name": "ATP", "chain": "B", "residue": 301}],
            },
        ),
    ],
)
def test_summary_reads_the_file_on_the_remote_and_queues_viewer_actions(nimbo_host, toolbox, path, ligand, summary):
    result = nimbo_host.run_block(
        toolbox.getBlock("structure_toolbox.pdb_summary"),
        settings={"ligand": ligand},
        inputs={"structure": path},
        plugin=toolbox,
    )
    got = result.outputs["summary"]
    expected_ligand = summary["hetero_groups"][0] if not ligand else None
    assert got == {**summary, "ligand": expected_ligand}
    assert result.outputs["chains"] == list(summary["chains"])
    kinds = [action["type"] for action in result.actions]
    assert kinds == (["addMolecule", "addComponent", "focus", "addBox"] if expected_ligand else ["addMolecule"])
    assert result.actions[0]["data"]["molContent"] == path
    assert result.printed.startswith(os.path.basename(path) + ": ")
    if expected_ligand:
        # By author fields: the ligand's label chain in the viewer is not the file's chain.
        selection = result.actions[1]["data"]["options"]["selection"]
        assert (selection["auth_chain"], selection["auth_residue"]) == (
            expected_ligand["chain"],
            expected_ligand["residue"],
        )
        assert selection["chain"] is None and selection["residue"] is None
    assert result.viewer_problems == []


def test_ligand_box_is_the_ligand_bounds_plus_the_configured_margin(nimbo_host, toolbox, tmp_path):
    config = tmp_path / "toolbox.json"
    config.write_text(json.dumps({"box_margin": 1.0}))
    result = nimbo_host.run_block(
        toolbox.getBlock("structure_toolbox.pdb_summary"),
        inputs={"structure": TWO_CHAINS},
        plugin=toolbox,
        config=str(config),
    )
    box = result.actions[-1]["data"]["position"]
    # LIG atoms span x 5.2..8.0, y 3.0..5.3, z 2.4..4.4.
    assert [round(box[k], 3) for k in ("x0", "y0", "z0", "x1", "y2", "z3")] == [4.2, 2.0, 1.4, 4.8, 4.3, 4.0]
    assert result.actions[2]["data"] == {
        "residue": 101,
        "structureLabel": "two_chains_ligand.pdb",
        "chain": "A",
        "nearRadius": 6,
    }


def test_extract_chain_keeps_only_that_chain(nimbo_host, toolbox):
    result = nimbo_host.run_block(
        toolbox.getBlock("structure_toolbox.extract_chain"), settings={"chain": "B"}, inputs={"structure": TWO_CHAINS}
    )
    lines = open(result.outputs["chain_file"]).read().splitlines()
    assert lines[-1] == "END" and {line[21] for line in lines[:-1]} == {"B"}
    assert sum(line.startswith("HETATM") for line in lines) == 1  # the chain's water
    assert os.path.dirname(result.outputs["chain_file"]) == result.block.unique_block_dir_local
    with pytest.raises(ValueError, match=re.escape("chain 'Q' is not in two_chains_ligand.pdb")):
        nimbo_host.run_block(
            toolbox.getBlock("structure_toolbox.extract_chain"),
            settings={"chain": "Q"},
            inputs={"structure": TWO_CHAINS},
        )


def test_custom_block_counts_waters(nimbo_host, toolbox):
    result = nimbo_host.run_block(toolbox.getBlock("structure_toolbox.water_count"), inputs={"structure": TWO_CHAINS})
    assert result.outputs == {"waters": 2}


def test_chain_jobs_on_the_stand_in_cluster(nimbo_host, toolbox):
    cluster = nimbo_host.fake_slurm()
    result = nimbo_host.run_block(
        toolbox.getBlock("structure_toolbox.chain_jobs"),
        settings={"partition": "short"},
        inputs={"structure": THREE_CHAINS},
    )
    assert result.outputs["per_chain"] == [
        {"chain": "A", "residues": 3, "atoms": 22},
        {"chain": "B", "residues": 5, "atoms": 38},
        {"chain": "C", "residues": 2, "atoms": 10},
    ]
    assert str(result.status) == "COMPLETED"
    assert [str(job.state) for job in result.jobs] == ["COMPLETED"] * 4
    sbatch = [call for call in cluster.calls if call.startswith("sbatch")]
    assert sbatch == [f"sbatch --array=0-2 --partition=short {result.block.extraData['workdir']}/chain_job.sh"]
    assert "3 chain job(s) done" in result.printed


def test_failed_chain_jobs_fail_the_block(nimbo_host, toolbox, tmp_path):
    from NimboAPI.devhost.runner import SlurmJobsFailed

    nimbo_host.fake_slurm()
    broken = tmp_path / "broken.pdb"
    broken.write_text(open(TWO_CHAINS).read())
    block = toolbox.getBlock("structure_toolbox.chain_jobs")
    original = block.initalAction

    def submit_then_break(placed):
        original(placed)
        # The stand-in cluster runs a job's script when asked about it next: every task fails.
        with open(os.path.join(placed.extraData["workdir"], "chain_job.sh"), "w") as handle:
            handle.write("#!/bin/sh\necho no structure >&2\nexit 3\n")

    block.initalAction = submit_then_break
    try:
        with pytest.raises(SlurmJobsFailed, match=r"Slurm jobs failed: job .* FAILED") as info:
            nimbo_host.run_block(block, inputs={"structure": str(broken)})
    finally:
        block.initalAction = original
    assert info.value.result.block.error and info.value.result.outputs["per_chain"] is None
    jobs = info.value.result.jobs
    assert {job.array_task_id for job in jobs} >= {"0", "1"}  # two chains, two tasks
    assert {(str(job.state), job.exit_code) for job in jobs} == {("FAILED", "3:0")}


# -- check on broken copies --------------------------------------------------------------


def broken_copy(tmp_path, edit):
    target = tmp_path / "structure_toolbox"
    shutil.copytree(TOOLBOX, target)
    edit(target)
    return target


def _replace(path, old, new):
    text = path.read_text()
    assert old in text
    path.write_text(text.replace(old, new))


def test_check_of_a_broken_copy_lists_each_problem(tmp_path):
    def edit(target):
        os.remove(target / "Pages" / "samples.html")
        source = target / "structure_toolbox.py"
        _replace(source, "action=extract,", "")
        _replace(source, "for declared in (structure_file,", "for declared in (pdb_summary, structure_file,")
        (target / "Flows" / "broken.flow").write_text("{")

    target = broken_copy(tmp_path, edit)
    lines = (target / "structure_toolbox.py").read_text().splitlines()
    block_line = lines.index("extract_chain = PluginBlock(") + 1
    page_line = next(n for n, line in enumerate(lines, 1) if line.startswith("samples_page = PluginPage("))
    result = subprocess.run([NIMBO_DEV, "check", str(target)], capture_output=True, text=True, timeout=120)
    assert result.returncode == 1
    # What the host goes along with is a warning; what makes it fail, a problem.
    warnings = result.stdout.split("Warnings (")[1].split("Problems (")[0].splitlines()[1:]
    assert warnings == [
        "  - warning while loading: Block with ID 'structure_toolbox.pdb_summary' already exists. Skipping.",
        f"  - structure_toolbox.py:{block_line}: block structure_toolbox.extract_chain: no action; running it only "
        "prints a warning",
    ]
    problems = result.stdout.split("Problems (")[1].splitlines()[1:]
    assert problems == [
        f"  - structure_toolbox.py:{page_line}: page structure_toolbox.samples: its HTML file Pages/samples.html does "
        "not exist",
        f"  - Error reading preset flow file {target}/Flows/broken.flow: Expecting property name enclosed in "
        "double quotes: line 1 column 2 (char 1)",
    ]


def test_check_flow_reports_saved_values_the_block_no_longer_takes(tmp_path):
    flow = {
        "blocks": [
            {
                "id": "structure_toolbox.pdb_summary",
                "variables": [
                    {"id": "ligand", "value": "LIG", "type": "string"},
                    {"id": "cutoff", "value": 4.5, "type": "number"},
                ],
                "outputs": [
                    {"id": "chains", "value": ["A"], "type": "object"},
                    {"id": "legacy", "value": 1, "type": "integer"},
                ],
            },
            {"id": "structure_toolbox.extract_chain", "variables": [{"id": "chain", "value": 2, "type": "integer"}]},
            {
                "id": "structure_toolbox.chain_jobs",
                "outputs": [
                    {
                        "id": "per_chain",
                        "type": "_list",
                        "value": [{"chain": "A", "residues": 3, "atoms": 22, "mass": 1.0}],
                    }
                ],
            },
            {"id": "structure_toolbox.renamed_block", "variables": []},
            {"id": "other_plugin.block", "variables": [{"id": "x", "value": 1}]},
        ]
    }
    path = tmp_path / "old.flow"
    path.write_text(json.dumps(flow))
    result = subprocess.run(
        [NIMBO_DEV, "check", TOOLBOX, "--flow", str(path)], capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 1
    problems = [line[4:] for line in result.stdout.split("Problems (")[1].splitlines()[1:]]
    assert problems == [
        "flow entry 1 (structure_toolbox.pdb_summary) setting: unknown variable 'cutoff' (declared: ligand); "
        "its saved value 4.5 would be dropped",
        "flow entry 1 (structure_toolbox.pdb_summary) output: unknown variable 'legacy' (declared: summary, chains); "
        "its saved value 1 would be dropped",
        "flow entry 2 (structure_toolbox.extract_chain) setting: variable 'chain' was saved as type 'integer', "
        "the block now declares 'chain'",
        "flow entry 3 (structure_toolbox.chain_jobs) output: list 'per_chain' row 1 has column(s) 'mass' that the "
        "list no longer declares (columns: atoms, chain, residues)",
        "flow entry 4 (structure_toolbox.renamed_block): the plugin declares no such block; the host would open "
        "it as a ghost block",
    ]
    clean = subprocess.run(
        [NIMBO_DEV, "check", TOOLBOX, "--flow", os.path.join(TOOLBOX, "Flows", "summarise_structure.flow")],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert clean.returncode == 0 and "No problems found." in clean.stdout


# -- the real test cluster ------------------------------------------------------------------

live = pytest.mark.skipif(
    os.environ.get("NIMBO_SLURM") != "1",
    reason="live Slurm tests need the test cluster: run tools/slurm-testbed.sh start as root, then set NIMBO_SLURM=1",
)


@pytest.fixture
def cluster_ready():
    # Other live tests stop and restart the controller; wait until it answers again.
    deadline = time.monotonic() + 120
    while True:
        answer = subprocess.run(["sinfo", "-h", "-o", "%T"], capture_output=True, text=True, timeout=60)
        if answer.returncode == 0 and answer.stdout.split()[:1] in (["idle"], ["mixed"], ["allocated"]):
            return
        assert time.monotonic() < deadline, f"the test cluster does not answer: {answer.stdout}{answer.stderr}"
        time.sleep(1)


def held_submissions(tmp_path):
    """An environment whose sbatch queues every job held: they cannot start before the test lets them."""
    wrappers = tmp_path / "held-sbatch"
    wrappers.mkdir()
    sbatch = wrappers / "sbatch"
    sbatch.write_text(f'#!/bin/sh\nexec {shutil.which("sbatch")} --hold "$@"\n')
    sbatch.chmod(0o755)
    return {**os.environ, "PATH": f"{wrappers}{os.pathsep}{os.environ['PATH']}"}


def release(job_ids):
    deadline = time.monotonic() + 60
    while subprocess.run(["scontrol", "release", ",".join(job_ids)], capture_output=True, timeout=60).returncode:
        assert time.monotonic() < deadline, f"the held jobs {job_ids} could not be released"
        time.sleep(1)


def run_chain_jobs(tmp_path, *extra, **popen):
    return subprocess.Popen(
        [
            *WITH_CTRL_C,
            NIMBO_DEV,
            "run",
            TOOLBOX,
            "chain_jobs",
            "--input",
            f"structure={THREE_CHAINS}",
            "--remote",
            "slurm",
            "--poll",
            "0.3",
            "--timeout",
            "180",
            *extra,
        ],
        cwd=str(tmp_path),
        text=True,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        **popen,
    )


def wait_for_line(process, start):
    seen = []
    deadline = time.monotonic() + 120
    while not (seen and seen[-1].startswith(start)):
        line = process.stderr.readline()
        if not line or time.monotonic() > deadline:
            process.kill()
            stdout, rest = process.communicate(timeout=30)
            pytest.fail(f"no line starting {start!r} from the run: {''.join(seen) + rest}{stdout}")
        seen.append(line)


def outputs_of(stdout):
    return json.loads(stdout.split("outputs:\n")[1].split("viewer actions")[0])


EXPECTED_ROWS = [
    {"chain": "A", "residues": 3, "atoms": 22},
    {"chain": "B", "residues": 5, "atoms": 38},
    {"chain": "C", "residues": 2, "atoms": 10},
]


@pytest.mark.slurm
@live
def test_chain_jobs_on_the_test_cluster(tmp_path, cluster_ready):
    process = run_chain_jobs(tmp_path)
    stdout, stderr = process.communicate(timeout=240)
    assert process.returncode == 0, stderr
    assert outputs_of(stdout) == {"per_chain": EXPECTED_ROWS}
    # Not a terminal: one plain line per change of the job states, the last one the end.
    progress = [line for line in stderr.splitlines() if line.startswith("slurm: block ")]
    assert progress and progress[-1].startswith("slurm: block COMPLETED; jobs: ")
    assert len(progress) == len(set(progress)) and "\r" not in stderr


@pytest.mark.slurm
@live
def test_chain_jobs_killed_while_waiting_continue_from_the_flow(tmp_path, cluster_ready):
    flow = tmp_path / "chains.flow"
    # A held array: the jobs cannot finish before the run is killed.
    first = run_chain_jobs(tmp_path, "--flow", str(flow), "--set", "partition=debug", env=held_submissions(tmp_path))
    wait_for_line(first, "slurm: block PENDING")
    first.send_signal(signal.SIGKILL)  # a crash, not Ctrl-C: the jobs stay queued
    first.communicate(timeout=30)
    saved = json.loads(flow.read_text())["blocks"][0]
    job_ids = sorted({job["JobId"] for job in saved["jobs"]})
    arrays = {job["ArrayJobId"] for job in saved["jobs"]}
    assert saved["status"] == "PENDING" and not saved["finishedExecution"]
    release(job_ids)

    second = run_chain_jobs(tmp_path, "--flow", str(flow))
    stdout, stderr = second.communicate(timeout=240)
    assert second.returncode == 0, stderr
    assert outputs_of(stdout) == {"per_chain": EXPECTED_ROWS}
    resumed = json.loads(flow.read_text())["blocks"][0]
    assert {job["ArrayJobId"] for job in resumed["jobs"]} == arrays  # the same job array, not a new one
    assert resumed["finishedExecution"] and resumed["status"] == "COMPLETED"


@pytest.mark.slurm
@live
def test_ctrl_c_while_waiting_cancels_the_jobs(tmp_path, cluster_ready):
    flow = tmp_path / "chains.flow"
    run = run_chain_jobs(tmp_path, "--flow", str(flow), env=held_submissions(tmp_path))
    wait_for_line(run, "slurm: block PENDING")
    run.send_signal(signal.SIGINT)
    _, stderr = run.communicate(timeout=60)
    assert run.returncode == 130 and "interrupted: cancelled the jobs of block structure_toolbox.chain_jobs" in stderr
    array = json.loads(flow.read_text())["blocks"][0]["jobs"][0]["JobId"]
    state = subprocess.run(
        ["scontrol", "show", "jobid", array, "-d", "--oneline"], capture_output=True, text=True, timeout=60
    ).stdout
    assert "JobState=CANCELLED" in state
