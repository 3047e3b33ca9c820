"""Slurm blocks against a real Slurm on this machine, through the host's local remote.

Start the cluster with ``tools/slurm-testbed.sh start`` (as root) and run with
NIMBO_SLURM=1; tools/test.sh does both when it runs as root in CI.  Every wait
polls job states with a deadline; nothing sleeps for a fixed time.
"""

import os
import subprocess
import time

import pytest
from Server.FlowManager import Flow
from Server.RemotesManager import CommandFailed, LocalRemote

from NimboAPI.plugins import PluginVariable, SlurmBlock, SlurmJob, Status

pytestmark = [
    pytest.mark.slurm,
    pytest.mark.skipif(
        os.environ.get("NIMBO_SLURM") != "1",
        reason="live Slurm tests need the test cluster: run tools/slurm-testbed.sh start as root, "
        "then set NIMBO_SLURM=1",
    ),
]

# Generous: a stopped controller alone makes clients wait 9 to 18 s.
DEADLINE = 90
TESTBED = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools", "slurm-testbed.sh")


@pytest.fixture(scope="module", autouse=True)
def cluster_is_up():
    # Asked for but absent is a failure, not a skip.
    answer = subprocess.run(["sinfo", "-h", "-o", "%T"], capture_output=True, text=True, timeout=60)
    assert answer.returncode == 0 and answer.stdout.split()[0] in ("idle", "mixed", "allocated"), (
        f"the test cluster does not answer: {answer.stdout}{answer.stderr}"
    )


def wait_until(condition, what, timeout=DEADLINE):
    end = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            pytest.fail(f"gave up after {timeout} s waiting for {what}")
        time.sleep(0.2)


def write_script(directory, name, body):
    path = directory / name
    path.write_text("#!/bin/sh\n" + body)
    path.chmod(0o755)
    return str(path)


def run_block(tmp_path, initial, final, outputs=()):
    """A placed Slurm block on the local machine that has run its first action."""
    flow = Flow(path=str(tmp_path / "live.flow"))
    block = SlurmBlock("Live", "Runs on the test cluster", initial, final, outputs=list(outputs), id="live").copy()
    flow.blocks.append(block)
    block.flow = flow
    block._setRemote(LocalRemote(workDir=str(tmp_path)))
    block._cleanRun()
    block()
    return block


def release(job_ids):
    answer = subprocess.run(["scontrol", "release", ",".join(job_ids)], capture_output=True, text=True, timeout=60)
    assert answer.returncode == 0, f"the held jobs {job_ids} could not be released: {answer.stderr}"


def wait_for_block(block):
    wait_until(lambda: not block.isWaitingForJob, f"the jobs of the block ({block.status})")
    return block.status


def scontrol_forgot(job_id):
    answer = subprocess.run(["scontrol", "show", "jobid", job_id], capture_output=True, text=True, timeout=60)
    return answer.returncode != 0


def test_a_job_from_submission_to_the_final_action(tmp_path):
    jobs = tmp_path / "jobs"
    jobs.mkdir()

    def submit(block):
        script = write_script(jobs, "hello.sh", 'echo "hello from $SLURM_JOB_ID with $NIMBO_LIVE"\necho oops >&2\n')
        block.extraData["id"] = block.remote.submitJob(
            script,
            arguments=["--job-name=live hello", "--output=hello-%j.out", "--error=hello-%j.err"],
            env={"NIMBO_LIVE": "env passed"},
        )

    def collect(block):
        job = block.jobs[0]
        block.setOutput("log", job.stdout_content.strip())

    block = run_block(tmp_path, submit, collect, [PluginVariable("log", "Log", "output", "string")])
    job_id = block.extraData["id"]
    assert [j.job_id for j in block.jobs] == [job_id] and block.jobs[0].job_name == "live_hello"
    assert block.status is Status.PENDING and block.flow.writes == 1

    assert wait_for_block(block) is Status.COMPLETED
    job = block.jobs[0]
    assert (job.state, job.exit_code) == (Status.COMPLETED, "0:0")
    assert job.stdout_path == str(jobs / f"hello-{job_id}.out") and job.start_time and job.end_time
    assert job.script_content.startswith('#!/bin/sh\necho "hello from')
    assert job.stderr_content.strip() == "oops"

    block._executeSecondAction = True
    assert block() == {"log": f"hello from {job_id} with env passed"}


def test_a_job_array_is_followed_task_by_task(tmp_path):
    jobs = tmp_path / "jobs"
    jobs.mkdir()

    def submit(block):
        script = write_script(
            jobs,
            "array.sh",
            '#SBATCH --array=0-2%2\n#SBATCH --output=task-%A_%a.out\necho "task $SLURM_ARRAY_TASK_ID"\n',
        )
        # Held until the first reading is checked: a task that starts before
        # the kit reads the array makes another (equally right) first record,
        # as on a busy machine (see the test of tasks that start before it).
        block.extraData["ids"] = block.remote.submitJob([script], arguments=["--hold"])

    block = run_block(tmp_path, submit, None)
    array_id = block.extraData["ids"][0]
    try:
        assert len(block.extraData["ids"]) == 4
        assert [(j.array_job_id, j.array_task_id) for j in block.jobs] == [
            (array_id, "0-2%2"),
            (array_id, "0"),
            (array_id, "1"),
            (array_id, "2"),
        ]
    except BaseException:
        block.cancelAllJobs()
        raise
    release([array_id])

    assert wait_for_block(block) is Status.COMPLETED
    tasks = block.jobs[1:]
    assert [(t.array_job_id, t.array_task_id, t.state) for t in tasks] == [
        (array_id, str(i), Status.COMPLETED) for i in range(3)
    ]
    assert [t.stdout_content.strip() for t in tasks] == [f"task {i}" for i in range(3)]
    # Each running task got its own job ID.
    assert len({t.job_id for t in tasks}) == 3


def test_a_failing_job_fails_the_block(tmp_path):
    def submit(block):
        block.remote.submitJob(write_script(tmp_path, "fail.sh", "echo failing >&2\nexit 3\n"))

    block = run_block(tmp_path, submit, None)
    assert wait_for_block(block) is Status.FAILED
    job = block.jobs[0]
    assert (job.state, job.exit_code) == (Status.FAILED, "3:0") and "failing" in job.stdout_content


def test_cancelling_a_long_job(tmp_path):
    def submit(block):
        block.remote.submitJob(write_script(tmp_path, "long.sh", "echo started\nsleep 300\n"))

    block = run_block(tmp_path, submit, None)
    wait_until(
        lambda: block.parseStatus() is Status.RUNNING and block.jobs[0].state is Status.RUNNING, "the long job to run"
    )
    block.cancelAllJobs()
    assert wait_for_block(block) is Status.FAILED
    assert block.jobs[0].state is Status.CANCELLED


def test_a_job_slurm_has_forgotten_counts_as_ended(tmp_path, nimbo_log):
    def submit(block):
        block.remote.submitJob(write_script(tmp_path, "quick.sh", "echo done\n"))

    block = run_block(tmp_path, submit, None)
    assert wait_for_block(block) is Status.COMPLETED
    job = block.jobs[0]
    # The controller forgets finished jobs after MinJobAge (10 s here).
    wait_until(lambda job_id=job.job_id: scontrol_forgot(job_id), "Slurm to forget the job", timeout=120)
    job.state = Status.RUNNING
    job.updateLogs(block.remote)
    assert job.state is Status.COMPLETED and job.stdout_content.strip() == "done"
    # The accounting database answers: nothing falls back to squeue.
    assert nimbo_log.records == []
    assert SlurmJob.fromJobID(block.remote, job.job_id).model_dump(exclude_none=True) == {
        "job_id": job.job_id,
        "state": Status.COMPLETED,
        "state_assumed": False,
    }


def test_accounting_reports_how_forgotten_jobs_ended(tmp_path, nimbo_log):
    def submit(block):
        block.remote.submitJob(
            [write_script(tmp_path, "fail.sh", "exit 3\n"), write_script(tmp_path, "long.sh", "sleep 300\n")]
        )

    block = run_block(tmp_path, submit, None)
    failed, cancelled = block.jobs
    wait_until(lambda: block.parseStatus() and cancelled.state is Status.RUNNING, "the long job to run")
    cancelled.cancel(block.remote)
    assert wait_for_block(block) is Status.FAILED
    assert (failed.state, cancelled.state) == (Status.FAILED, Status.CANCELLED)
    for job in block.jobs:
        wait_until(lambda job_id=job.job_id: scontrol_forgot(job_id), f"Slurm to forget job {job.job_id}", timeout=120)
        # As a host restarted since would have it: the saved state is stale.
        job.state = Status.RUNNING
    assert block.parseStatus() is Status.FAILED
    assert (failed.state, cancelled.state) == (Status.FAILED, Status.CANCELLED)
    assert nimbo_log.records == []


def test_a_forgotten_job_says_how_it_ended_or_that_this_was_assumed(tmp_path, monkeypatch, nimbo_log):
    def submit(block):
        block.remote.submitJob(write_script(tmp_path, "fail.sh", "sleep 2\nexit 3\n"))

    block = run_block(tmp_path, submit, None)
    assert wait_for_block(block) is Status.FAILED
    job = block.jobs[0]
    wait_until(lambda job_id=job.job_id: scontrol_forgot(job_id), "Slurm to forget the job", timeout=120)
    # As a host restarted since would have it: the saved record was read while the job ran.
    job.state, job.exit_code, job.elapsed_time = Status.RUNNING, "0:0", "00:00:01"
    assert block.parseStatus() is Status.FAILED
    assert (job.state, job.exit_code, job.state_assumed) == (Status.FAILED, "3:0", False)
    assert job.elapsed_time.startswith("00:00:0") and job.elapsed_time != "00:00:01"
    assert nimbo_log.records == []

    # Accounting down (slurmdbd stopped): the queue has forgotten the job too.
    tools = tmp_path / "tools"
    tools.mkdir()
    write_script(
        tools, "sacct", 'echo "sacct: error: Problem talking to the database: Connection refused" >&2\nexit 1\n'
    )
    monkeypatch.setenv("PATH", f"{tools}:{os.environ['PATH']}")
    job.state = Status.RUNNING
    assert block.parseStatus() is Status.COMPLETED and block.isWaitingForJob is False
    assert (job.state, job.state_assumed, job.exit_code, job.elapsed_time) == (Status.COMPLETED, True, None, None)
    assert block._minimalEncode()["jobs"][0]["StateAssumed"] is True
    assert [r.getMessage().split(". ")[-1] for r in nimbo_log.records] == [
        "Trying with less reliable squeue.",
        "Assuming job ended successfully.",
    ]


def run_testbed(action):
    subprocess.run(["bash", TESTBED, action], check=True, timeout=DEADLINE)


@pytest.mark.slurm_controller
def test_a_controller_that_stops_answering_does_not_end_the_waiting(tmp_path, nimbo_log):
    if os.geteuid() != 0:
        pytest.skip("stopping the Slurm controller needs root (tools/slurm-testbed.sh stop-controller)")

    def submit(block):
        block.remote.submitJob(write_script(tmp_path, "steady.sh", "echo started\nsleep 30\necho finished\n"))

    block = run_block(tmp_path, submit, None)
    job = block.jobs[0]
    wait_until(lambda: block.parseStatus() and job.state is Status.RUNNING, "the job to run")
    run_testbed("stop-controller")
    try:
        # scontrol waits for the controller before it fails; the job keeps
        # its last known state and the block goes on waiting.
        assert block.isWaitingForJob is True
        assert (block.status, job.state) == (Status.RUNNING, Status.RUNNING)
        assert "Unable to contact slurm controller" in nimbo_log.records[-1].getMessage()
    finally:
        run_testbed("start-controller")
    assert wait_for_block(block) is Status.COMPLETED
    assert job.state is Status.COMPLETED and job.stdout_content.split() == ["started", "finished"]


def test_a_refused_submission(tmp_path):
    block = run_block(tmp_path, None, None)
    with pytest.raises(Exception) as e:
        block.remote.submitJob(write_script(tmp_path, "x.sh", "true\n"), arguments=["--partition=nosuchpart"])
    assert str(e.value).startswith("Error submitting job. Does the machine 'local' have SLURM installed? ")
    assert "invalid partition" in str(e.value) and isinstance(e.value.__cause__, CommandFailed)
    assert block.jobs == [] and block.status is Status.IDLE


def slow_controller(tmp_path, monkeypatch, seconds=3):
    """scontrol first on PATH answers `seconds` late while the returned switch file exists, and keeps
    each answer it gives then (one file per call, in order)."""
    tools = tmp_path / "slow-tools"
    tools.mkdir()
    answers = tmp_path / "slow-answers"
    answers.mkdir()
    switch = tmp_path / "slow"
    switch.touch()
    real = subprocess.run(
        ["sh", "-c", "command -v scontrol"], capture_output=True, text=True, check=True
    ).stdout.strip()
    wrapper = tools / "scontrol"
    wrapper.write_text(
        "#!/bin/sh\n"
        f'if [ ! -e "{switch}" ]; then exec "{real}" "$@"; fi\n'
        f"sleep {seconds}\n"
        f'out=$(mktemp "{answers}/$(date +%s%N)-XXXX")\n'
        f'"{real}" "$@" > "$out"; status=$?\n'
        'cat "$out"; exit $status\n'
    )
    wrapper.chmod(0o755)
    monkeypatch.setenv("PATH", f"{tools}:{os.environ['PATH']}")
    return switch, answers


def test_array_tasks_that_start_before_the_first_read_are_followed(tmp_path, monkeypatch):
    # A controller that answers in 3 s: the tasks have started (one has failed)
    # by the time the kit first reads the array after sbatch.
    switch, answers = slow_controller(tmp_path, monkeypatch)
    jobs = tmp_path / "jobs"
    jobs.mkdir()

    def submit(block):
        script = write_script(
            jobs,
            "array.sh",
            "#SBATCH --array=0-2\n#SBATCH --output=task-%A_%a.out\n"
            '[ "$SLURM_ARRAY_TASK_ID" != 0 ] || exit 3\n'
            'echo "task $SLURM_ARRAY_TASK_ID"\n',
        )
        block.extraData["ids"] = block.remote.submitJob([script], arguments=["--job-name=nimbo_slow_array"])

    block = run_block(tmp_path, submit, None)
    switch.unlink()
    first_read = sorted(answers.iterdir())[0].read_text()
    assert sum(line.startswith("JobId=") for line in first_read.splitlines()) >= 2, (
        f"the tasks had not started by the first read, nothing was reproduced:\n{first_read}"
    )
    array_id = block.jobs[0].array_job_id
    assert sorted(j.array_task_id for j in block.jobs[1:]) == ["0", "1", "2"]
    assert len(block.extraData["ids"]) == 4

    assert wait_for_block(block) is Status.FAILED
    tasks = sorted(block.jobs[1:], key=lambda t: t.array_task_id)
    assert [(t.array_job_id, t.state, t.exit_code) for t in tasks] == [
        (array_id, Status.FAILED, "3:0"),
        (array_id, Status.COMPLETED, "0:0"),
        (array_id, Status.COMPLETED, "0:0"),
    ]
    assert [t.stdout_content.strip() for t in tasks[1:]] == ["task 1", "task 2"]


def queue_states(ids):
    answer = subprocess.run(
        ["squeue", "-h", "-o", "%i %T", "-j", ",".join(ids)], capture_output=True, text=True, timeout=60
    )
    return dict(line.split() for line in answer.stdout.splitlines())


def cancel_named(prefix):
    """Cancels, by their IDs, the queued jobs whose names start with `prefix` (this test's own): a run
    that fails before its jobs are recorded must not leave them held on the shared cluster."""
    answer = subprocess.run(["squeue", "-h", "-o", "%i %j"], capture_output=True, text=True, timeout=60)
    ids = [line.split(" ", 1)[0] for line in answer.stdout.splitlines() if line.split(" ", 1)[-1].startswith(prefix)]
    if ids:
        subprocess.run(["scancel", ",".join(ids)], timeout=60)


def test_names_and_paths_that_hold_keys_give_no_field(tmp_path):
    # Held jobs whose name, folder and script hold Slurm's keys: their records
    # are their own, and cancelling them cancels them and nothing else.
    folder = tmp_path / "w JobId=1 JobState=COMPLETED"
    folder.mkdir()
    own = f"nimbo{os.getpid()}"
    names = [f"{own} JobId=1 JobState=COMPLETED", f"{own} UserId=x JobState=COMPLETED ExitCode=0:0"]

    def submit(block):
        scripts = [
            write_script(
                folder, f"s{i} JobId=1 StartTime=2020-01-01T00:00:00.sh", f'#SBATCH --job-name="{name}"\ntrue\n'
            )
            for i, name in enumerate(names)
        ]
        scripts.append(write_script(folder, f"{own} JobId=1 JobState=COMPLETED.sh", "true\n"))
        block.extraData["ids"] = block.remote.submitJob(scripts, arguments=["--hold"])

    try:
        block = run_block(tmp_path, submit, None)
    except BaseException:
        cancel_named(own)  # not recorded: the jobs are in no flow
        raise
    ids = block.extraData["ids"]
    try:
        assert [j.job_id for j in block.jobs] == ids and len(set(ids)) == 3 and "1" not in ids
        assert [j.job_name for j in block.jobs] == names + [f"{own} JobId=1 JobState=COMPLETED.sh"]
        assert all(j.state is Status.PENDING and j.start_time is None for j in block.jobs)
        assert [j.work_dir for j in block.jobs] == [str(folder)] * 3
        assert block.jobs[0].command == str(folder / "s0 JobId=1 StartTime=2020-01-01T00:00:00.sh")
        assert block.parseStatus(skipCompleted=False) is Status.PENDING
        assert [j.job_id for j in block.jobs] == ids
    finally:
        block.cancelAllJobs()
    wait_until(lambda: not set(queue_states(ids)).intersection(ids), "the held jobs to be cancelled")


def test_a_thousand_scripts_in_one_call(tmp_path):
    # About 75 characters per path: one line for all of them would exceed
    # what the kernel passes to the shell as one argument.
    folder = tmp_path / "flows" / "virtual-screen-of-a-thousand-ligands"
    folder.mkdir(parents=True)
    script = write_script(folder, "run.sh", "true\n")
    sent = []

    class Recording(LocalRemote):
        def command(self, command, *args, **kwargs):
            sent.append(command)
            return super().command(command, *args, **kwargs)

    own = f"nimbo{os.getpid()}_thousand"

    def submit(block):
        block.extraData["ids"] = block.remote.submitJob([script] * 1000, arguments=["--hold", f"--job-name={own}"])

    flow = Flow(path=str(tmp_path / "live.flow"))
    block = SlurmBlock("Live", "A thousand jobs", submit, None, id="live").copy()
    flow.blocks.append(block)
    block.flow = flow
    block._setRemote(Recording(workDir=str(tmp_path)))
    block._cleanRun()
    try:
        block()
    except BaseException:
        cancel_named(own)  # not recorded: the jobs are in no flow
        raise
    ids = block.extraData["ids"]
    try:
        assert len(ids) == 1000 and len(set(ids)) == 1000 and [j.job_id for j in block.jobs] == ids
        assert all(j.state is Status.PENDING and j.job_name == own for j in block.jobs)
        assert max(len(line.encode()) for line in sent) <= 32 * 1024 and len(sent) > 1
        assert flow.writes == len(sent)
    finally:
        block.cancelAllJobs()
    wait_until(lambda: not set(queue_states(ids)).intersection(ids), "the held jobs to be cancelled")
