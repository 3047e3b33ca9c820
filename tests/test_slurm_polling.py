"""Readings of many unfinished Slurm jobs: one look at the queue for all of them, then one command that
reads in full (record, script, output, error) every job that changed state or left the queue."""

import os
import re
import subprocess
import threading
import time

import pytest
from Server.FlowManager import Flow
from Server.RemotesManager import CommandFailed, LocalRemote

from NimboAPI.plugins import SlurmBlock, SlurmJob, Status
from NimboAPI.utils import ResetRemoteException
from slurm_fakes import batch_answer, batch_ids

S = SlurmJob.SEPARATOR
SCONTROL = re.compile(r"scontrol show jobid (\S+) -d --oneline")


class QueueRemote:
    """A cluster in a table.  ``queue`` is what squeue lists (query ID -> state), ``records``
    what scontrol answers for a job (a state); every command is recorded."""

    def __init__(self, queue, records):
        self.queue = queue
        self.records = records
        self.commands = []
        self.squeue = None  # an exception to raise for squeue, or None
        self.name, self.host, self.userHome, self.workDir = "cluster", "cluster.example.org", "/home/ana", "/scratch"
        self._lock = threading.Lock()

    def command(self, command, timeout=None, forceLocal=False, mergeStdErr=False, env=None):
        with self._lock:
            self.commands.append(command)
        if command.startswith("squeue "):
            if self.squeue is not None:
                raise self.squeue
            asked = command.rsplit(" ", 1)[1].split(",")
            lines = [f"{qid} {state}" for qid, state in self.queue.items() if qid.split("_")[0] in asked]
            return "squeue: warning: merged into the answer\n" + "\n".join(lines) + "\n"
        return batch_answer(command, self.read)

    def read(self, qid):
        array, _, task = qid.partition("_")
        line = f"JobId={array} ArrayJobId={array} ArrayTaskId={task or '0-9'} JobState={self.records[qid]}"
        return {"scontrol": line, "script": "#!/bin/sh\n", "out": f"out of {qid}\n"}

    def cd(self, path):
        raise AssertionError("not used")

    def reading(self, block):
        before = len(self.commands)
        block.parseStatus()
        return self.commands[before:]


def array(n, state="PENDING"):
    """The records of an n-task array as submission leaves them: the array's own, then one per task."""

    def record(task):
        return SlurmJob(
            JobId="58",
            ArrayJobId="58",
            ArrayTaskId=task,
            JobState=state,
            Command="/s/run.sh",
            StdOut=f"/s/58_{task}.out",
            StdErr=f"/s/58_{task}.err",
        )

    return [record(f"0-{n - 1}")] + [record(str(i)) for i in range(n)]


def plain(n, state="PENDING"):
    return [
        SlurmJob(
            JobId=str(100 + i),
            JobState=state,
            Command="/s/run.sh",
            StdOut=f"/s/{100 + i}.out",
            StdErr=f"/s/{100 + i}.err",
        )
        for i in range(n)
    ]


def query_ids(jobs):
    return [
        f"{j.array_job_id}_{j.array_task_id}" if j.array_task_id and j.array_task_id.isdigit() else j.job_id
        for j in jobs
    ]


def placed_with(jobs, remote):
    block = SlurmBlock("Many", "Many jobs", None, None, id="many").copy()
    block._setRemote(remote)
    block.flow = Flow()
    block.jobs = jobs
    block.status = Status.PENDING
    return block


def cluster_for(jobs, state="PENDING"):
    ids = query_ids(jobs)
    return QueueRemote({i: state for i in ids if "-" not in i and i != "58"}, {i: state for i in ids})


@pytest.mark.parametrize(
    "jobs, squeues, read",
    [
        (plain(1), 0, ["100"]),
        (plain(2), 1, []),
        (plain(100), 1, []),
        (plain(1000), 4, []),
        (array(100), 1, ["58"]),
        (array(1000), 1, ["58"]),
        (array(1000) + plain(300), 2, ["58"]),
    ],
    ids=["1 job", "2 jobs", "100 jobs", "1,000 jobs", "array of 100", "array of 1,000", "array and 300 jobs"],
)
def test_unchanged_jobs_cost_a_bounded_number_of_commands(jobs, squeues, read):
    remote = cluster_for(jobs)
    block = placed_with(jobs, remote)
    for _ in range(3):
        sent = remote.reading(block)
        assert sum(c.startswith("squeue -h -r -o '%i %T' -j ") for c in sent) == squeues
        assert batch_ids(sent) == read
        assert len(sent) == squeues + (1 if read else 0)
        assert block.status is Status.PENDING
    # The jobs the queue showed unchanged were not read: the array's own record aside, no output.
    assert sum(job.stdout_content is not None for job in block.jobs) == len(read)


def test_only_jobs_that_changed_or_left_the_queue_are_read():
    jobs = array(1000)
    remote = cluster_for(jobs)
    block = placed_with(jobs, remote)
    remote.reading(block)
    for task in range(5):
        remote.queue[f"58_{task}"] = remote.records[f"58_{task}"] = "RUNNING"
    for task in (5, 6):
        del remote.queue[f"58_{task}"]
        remote.records[f"58_{task}"] = "COMPLETED"
    sent = remote.reading(block)
    assert sorted(batch_ids(sent)) == ["58"] + [f"58_{t}" for t in range(7)]
    # One look at the queue, one command that reads the seven that changed and the array's own record.
    assert len(sent) == 2 and sent[0].startswith("squeue")
    by_task = {job.array_task_id: job for job in block.jobs[1:]}
    assert [by_task[str(t)].state for t in range(8)] == [Status.RUNNING] * 5 + [Status.COMPLETED] * 2 + [Status.PENDING]
    assert by_task["6"].stdout_content.strip() == "out of 58_6" and by_task["7"].stdout_content is None
    assert block.status is Status.RUNNING
    # Next reading: the running ones are unchanged again, the completed ones are not asked about.
    sent = remote.reading(block)
    assert batch_ids(sent) == ["58"] and len(sent) == 2


@pytest.mark.parametrize(
    "failure",
    [
        CommandFailed("squeue: error: slurm_receive_msg: Socket timed out"),
        UnicodeDecodeError("utf-8", b"\xff", 0, 1, "invalid start byte"),
    ],
)
def test_a_queue_that_cannot_be_listed_falls_back_to_reading_every_job(failure):
    jobs = plain(20)
    remote = cluster_for(jobs, "RUNNING")
    remote.squeue = failure
    block = placed_with(jobs, remote)
    sent = remote.reading(block)
    assert len(sent) == 2 and sent[0].startswith("squeue") and batch_ids(sent) == query_ids(jobs)
    assert all(job.state is Status.RUNNING and job.stdout_content for job in block.jobs)


def test_a_remote_reset_during_the_look_reaches_the_host():
    remote = cluster_for(plain(3))
    remote.squeue = ResetRemoteException("reset")
    block = placed_with(plain(3), remote)
    with pytest.raises(ResetRemoteException):
        block.parseStatus()


def test_without_skipping_completed_jobs_every_job_is_refreshed():
    jobs = plain(5, "COMPLETED") + plain(1)
    remote = cluster_for(jobs)
    remote.records.update({i: "COMPLETED" for i in query_ids(jobs[:5])})
    block = placed_with(jobs, remote)
    sent = block.parseStatus(skipCompleted=False) and remote.commands
    assert len(sent) == 1 and batch_ids(sent) == query_ids(jobs)


def test_saved_form_is_unchanged_by_a_reading_that_only_looked():
    jobs = array(50)
    remote = cluster_for(jobs)
    block = placed_with(jobs, remote)
    before = [job.toDict() for job in block.jobs[1:]]
    remote.reading(block)
    assert [job.toDict() for job in block.jobs[1:]] == before


def unread(jobs, state="COMPLETED"):
    """Jobs as a restored flow may hold them: ended at submission, never read."""
    for job in jobs:
        job.state = Status(state)
    return jobs


@pytest.mark.parametrize("ended", [3, 1000], ids=["3 of 1,000 ended", "all 1,000 ended"])
def test_a_restored_array_with_tasks_ended_unread_costs_no_command_per_task(ended):
    jobs = array(1000)
    unread(jobs[1 : ended + 1])
    remote = cluster_for(jobs)
    for qid in query_ids(jobs[1 : ended + 1]):
        remote.queue.pop(qid)
        remote.records[qid] = "COMPLETED"
    if ended == 1000:
        remote.records["58"] = "COMPLETED"
    block = placed_with(jobs, remote)
    sent = remote.reading(block)
    assert sorted(batch_ids(sent)) == sorted(["58"] + query_ids(jobs[1 : ended + 1]))
    assert all(len(c) <= 32 * 1024 for c in sent)
    # A look at the queue (when any task may still be in it) and the reads, in as few lines as fit.
    assert len(sent) == (2 if ended == 3 else 3)
    assert all(
        job.stdout_content == f"\nout of {qid}\n"
        for job, qid in zip(jobs[1 : ended + 1], query_ids(jobs[1:]), strict=False)
    )
    assert block.status is (Status.RUNNING if ended == 3 else Status.COMPLETED)


def test_a_thousand_tasks_ending_at_once_cost_a_few_commands():
    jobs = array(1000)
    remote = cluster_for(jobs, "RUNNING")
    block = placed_with(jobs, remote)
    for job in jobs[1:]:
        job.state = Status.RUNNING
    remote.queue.clear()
    remote.records.update({qid: "COMPLETED" for qid in remote.records})
    sent = remote.reading(block)
    assert len(sent) == 3 and sorted(batch_ids(sent)) == sorted(query_ids(jobs))
    assert all(len(c) <= 32 * 1024 for c in sent)
    assert block.status is Status.COMPLETED and all(job.state is Status.COMPLETED for job in block.jobs)


@pytest.mark.parametrize("failure", [CommandFailed("Command timed out after 30 s"), OSError("connection lost")])
def test_a_failed_command_leaves_every_record_and_logs_each_job(failure, nimbo_log):
    jobs = plain(3, "RUNNING")
    remote = cluster_for(jobs, "COMPLETED")
    remote.queue.clear()
    block = placed_with(jobs, remote)
    before = [job.toDict() for job in jobs]
    real = remote.command
    remote.command = lambda command, *args, **kw: (
        (_ for _ in ()).throw(failure) if command.startswith("nimbo_down=") else real(command, *args, **kw)
    )
    assert block.parseStatus() is Status.RUNNING
    assert [job.toDict() for job in jobs] == before
    assert [r.getMessage() for r in nimbo_log.records] == [
        f"Could not parse job status status for JobID {job.job_id}: {failure}" for job in jobs
    ]
    remote.command = lambda command, *args, **kw: (
        (_ for _ in ()).throw(ResetRemoteException("reset"))
        if command.startswith("nimbo_down=")
        else real(command, *args, **kw)
    )
    with pytest.raises(ResetRemoteException):
        block.parseStatus()
    assert [job.toDict() for job in jobs] == before


# -- the reading's own shell line, run by a shell against stand-in tools --------------------


def stand_ins(tmp_path, monkeypatch, **tools):
    folder = tmp_path / "tools"
    folder.mkdir()
    calls = tmp_path / "calls.log"
    for name, body in tools.items():
        (folder / name).write_text(f'#!/bin/sh\necho "{name} $*" >> {calls}\n{body}')
        (folder / name).chmod(0o755)
    monkeypatch.setenv("PATH", f"{folder}:{os.environ['PATH']}")
    return lambda: calls.read_text().splitlines() if calls.exists() else []


class CountingRemote(LocalRemote):
    def __init__(self, workDir):
        super().__init__(workDir)
        self.commands = []

    def command(self, command, timeout=None, forceLocal=False, mergeStdErr=False, env=None):
        self.commands.append(command)
        return super().command(command, timeout, forceLocal, mergeStdErr, env)


def test_one_command_reads_running_forgotten_and_assumed_jobs(tmp_path, monkeypatch, nimbo_log):
    calls = stand_ins(
        tmp_path,
        monkeypatch,
        scontrol='case "$3" in\n'
        '31) echo "JobId=31 JobState=RUNNING ExitCode=0:0 RunTime=00:00:05";;\n'
        '34) echo "JobId=34 JobState=COMPLETED ExitCode=0:0";;\n'
        '33_1) echo "Job 33_1 not found"; exit 1;;\n'
        '*) echo "slurm_load_jobs error: Invalid job id specified" >&2; exit 1;;\nesac\n',
        sacct='case "$2" in 32) echo "FAILED|3:0|00:00:20";;\n'
        '*) echo "sacct: error: Slurm accounting storage is disabled" >&2; exit 1;;\nesac\n',
        squeue='if [ "$1" = -h ]; then echo "31 RUNNING"; exit 0; fi\n'
        'echo "slurm_load_jobs error: Invalid job id specified" >&2; exit 1\n',
    )
    (tmp_path / "31.out").write_text("working\n")
    (tmp_path / "run.sh").write_text("#!/bin/sh\nsleep $1\n")
    files = {
        "StdOut": str(tmp_path / "31.out"),
        "StdErr": str(tmp_path / "none.err"),
        "Command": str(tmp_path / "run.sh") + " 25",
    }
    jobs = [
        SlurmJob(JobId="31", JobState="PENDING", **files),
        SlurmJob(JobId="32", JobState="RUNNING", ExitCode="0:0", RunTime="00:02:37"),
        SlurmJob(JobId="33", ArrayJobId="33", ArrayTaskId="1", JobState="RUNNING", ExitCode="0:0", RunTime="00:02:37"),
        SlurmJob(JobId="34", JobState="RUNNING", StdOut=str(tmp_path / "gone.out")),
    ]
    remote = CountingRemote(str(tmp_path))
    block = placed_with(jobs, remote)
    assert block.parseStatus() is Status.RUNNING
    assert len(remote.commands) == 2
    running, failed, assumed, gone = jobs
    assert (running.state, running.exit_code, running.stdout_content, running.stderr_content) == (
        Status.RUNNING,
        "0:0",
        "\nworking\n",
        "\n",
    )
    assert running.script_content == "#!/bin/sh\nsleep $1\n"
    assert (failed.state, failed.exit_code, failed.elapsed_time, failed.state_assumed) == (
        Status.FAILED,
        "3:0",
        "00:00:20",
        False,
    )
    assert (assumed.state, assumed.exit_code, assumed.elapsed_time, assumed.state_assumed) == (
        Status.COMPLETED,
        None,
        None,
        True,
    )
    assert (gone.state, gone.script_content, gone.stdout_content) == (Status.COMPLETED, "", "\n")
    # Accounting only for the jobs scontrol had forgotten; the queue only where accounting failed.
    assert [c for c in calls() if not c.startswith("scontrol")] == [
        "squeue -h -r -o %i %T -j 31,32,33,34",
        "sacct -j 32 -o State,ExitCode,Elapsed -P -n -X",
        "sacct -j 33_1 -o State,ExitCode,Elapsed -P -n -X",
        "squeue -j 33_1 --format=%T --noheader",
    ]
    assert [r.getMessage() for r in nimbo_log.records] == [
        "Failed to check sactt state for job 33_1. sacct: error: Slurm accounting storage is disabled. "
        "Trying with less reliable squeue.",
        "Failed to check Slurm state for job 33_1. slurm_load_jobs error: Invalid job id specified. "
        "Assuming job ended successfully.",
    ]


def test_a_controller_that_does_not_answer_is_asked_once_per_reading(tmp_path, monkeypatch, nimbo_log):
    # Each scontrol then takes many seconds to fail: the jobs after the first are not asked.
    down = "slurm_load_jobs error: Unable to contact slurm controller (connect failure)"
    calls = stand_ins(
        tmp_path, monkeypatch, scontrol=f'echo "{down}" >&2; exit 1\n', squeue=f'echo "{down}" >&2; exit 1\n'
    )
    jobs = plain(5, "RUNNING")
    for job in jobs:
        job.stdout_content = "\nstarted\n"
    before = [job.toDict() for job in jobs]
    remote = CountingRemote(str(tmp_path))
    block = placed_with(jobs, remote)
    assert block.isWaitingForJob is True and block.status is Status.RUNNING
    assert [job.toDict() for job in jobs] == before
    assert sum(c.startswith("scontrol") for c in calls()) == 1 and len(remote.commands) == 2
    assert [r.getMessage() for r in nimbo_log.records] == [
        f"Could not parse job status status for JobID {job.job_id}: {down}" for job in jobs
    ]


def test_jobs_not_asked_are_never_taken_as_forgotten(tmp_path, monkeypatch, nimbo_log):
    # An answer the line's own test does not know as "forgotten" stops the asking; the reader
    # still knows it, and asks accounting for that one job only.  The others were not asked.
    answer = "slurm_load_jobs error: INVALID JOB ID SPECIFIED"
    calls = stand_ins(
        tmp_path,
        monkeypatch,
        scontrol=f'echo "{answer}" >&2; exit 1\n',
        sacct='echo "COMPLETED|0:0|00:00:01"\n',
        squeue="true\n",
    )
    jobs = plain(3, "RUNNING")
    block = placed_with(jobs, CountingRemote(str(tmp_path)))
    assert block.parseStatus() is Status.RUNNING
    assert [(job.state, job.exit_code) for job in jobs] == [
        (Status.COMPLETED, "0:0"),
        (Status.RUNNING, None),
        (Status.RUNNING, None),
    ]
    assert [c.split()[0] for c in calls()] == ["squeue", "scontrol", "sacct"]
    assert [r.getMessage() for r in nimbo_log.records] == [
        f"Could not parse job status status for JobID {job.job_id}: {answer}" for job in jobs[1:]
    ]


# -- the live cluster ------------------------------------------------------------------------


@pytest.mark.slurm
@pytest.mark.skipif(
    os.environ.get("NIMBO_SLURM") != "1",
    reason="live Slurm tests need the test cluster: run tools/slurm-testbed.sh start as root, then set NIMBO_SLURM=1",
)
def test_a_pending_array_on_the_cluster_costs_two_commands_per_reading(tmp_path):
    script = tmp_path / "wait.sh"
    script.write_text("#!/bin/sh\nsleep 600\n")
    remote = CountingRemote(str(tmp_path))
    block = SlurmBlock("Many", "Many jobs", None, None, id="many").copy()
    block.flow = Flow(path=str(tmp_path / "many.flow"))
    block._setRemote(remote)
    block._cleanRun()
    # More CPUs than the test node has: accepted, and pending for good.
    block.remote.submitJob(str(script), arguments=["--cpus-per-task=64", "--array=0-199"])
    try:
        assert len(block.jobs) == 201
        for _ in range(2):
            before = len(remote.commands)
            assert block.isWaitingForJob
            assert len(remote.commands) - before == 2
            assert block.status is Status.PENDING
    finally:
        subprocess.run(["scancel", block.jobs[0].job_id], capture_output=True, timeout=60)
    deadline = time.monotonic() + 90
    while block.isWaitingForJob:
        assert time.monotonic() < deadline, f"still waiting: {block.status}"
        time.sleep(0.5)
    assert block.status is Status.FAILED
    # Every task left the queue and was read once more (by scontrol, or sacct once forgotten).
    assert all(job.completed for job in block.jobs), {str(job.state) for job in block.jobs}
    assert any(job.state is Status.CANCELLED for job in block.jobs[1:])
