"""What the developer reads while a Slurm block waits and once it ends: the progress display, job
IDs as ranges, assumed states, Ctrl-C and SIGTERM while the jobs run, and the run folder of a
block that continues from its flow."""

import io
import json
import logging
import os
import queue
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from datetime import datetime, timedelta

import pytest

from helpers import WITH_CTRL_C
from NimboAPI.devhost import slurmtext
from NimboAPI.devhost.cli import SlurmProgress
from NimboAPI.devhost.host.RemotesManager import CommandFailed, LocalRemote
from NimboAPI.devhost.runner import BlockResult, Interrupted, SlurmJobsFailed, SlurmWaitTimeout, job_elapsed
from NimboAPI.plugins import PluginVariable, SlurmBlock, SlurmJob, Status, VariableTypes
from plugin_dirs import make_plugin_dir
from slurm_fakes import recording_file
from ssh_testbed import SSH_URL, needs_sshd

NIMBO_DEV = os.path.join(os.path.dirname(sys.executable), "nimbo-dev")
UNREACHABLE = "ssh: connect to host cluster port 22: Connection refused"
NO_LOGIN = f"Could not connect to cluster: {UNREACHABLE}"  # what the SSH remote raises then

try:
    SlurmJob(JobId="1", JobState="COMPLETED").state_assumed = True
    Job = SlurmJob
except (ValueError, AttributeError):  # a record that cannot say yet that its state was assumed

    class Job(SlurmJob):  # type: ignore[no-redef]
        """A job record that can say its state was assumed, until SlurmJob itself can."""

        state_assumed: bool = False


def assumed(job):
    job.state_assumed = True
    return job


def array(array_id, states, parent=True, **fields):
    """The records of a job array as a block holds them: the array's own, then one per task."""
    records = (
        [Job(JobId=str(array_id), JobState=states[0], ArrayJobId=str(array_id), ArrayTaskId=f"0-{len(states) - 1}%50")]
        if parent
        else []
    )
    for index, state in enumerate(states):
        records.append(
            Job(
                JobId=str(array_id + 1 + index),
                JobState=state,
                ArrayJobId=str(array_id),
                ArrayTaskId=str(index),
                **fields,
            )
        )
    return records


class Waiting:
    """What the progress display reads of a block."""

    def __init__(self, jobs, status=Status.RUNNING, remote="ssh://cluster"):
        self.jobs = jobs
        self.status = status
        self.remote = type("Remote", (), {"name": remote})()


class Terminal(io.StringIO):
    def isatty(self):
        return True


# -- ID ranges and counts -------------------------------------------------------------------


@pytest.mark.parametrize(
    "labels, ranges",
    [
        ([f"1070_{i}" for i in range(1000)], "1070_[0-999]"),
        (["1070_0", "1070_1", "1070_2", "1070_3", "1070_5", "1070_7", "1070_8", "1070_9"], "1070_[0-3,5,7-9]"),
        (["1005", "1001", "1002", "1003"], "1001-1003,1005"),
        (["1071_0", "1070_1", "1070_0", "1070_1", "1069"], "1069,1070_[0-1],1071_0"),
        (["1070_4"], "1070_4"),
        ([], "none"),
    ],
)
def test_job_ids_fold_into_ranges(labels, ranges):
    assert slurmtext.id_ranges(labels) == ranges


def test_an_array_is_counted_by_its_tasks():
    jobs = array(1070, ["COMPLETED", "FAILED", "RUNNING", "PENDING"])
    assert slurmtext.job_ids(jobs) == "1070_[0-3]"
    assert slurmtext.state_counts(jobs) == "1 COMPLETED, 1 FAILED, 1 RUNNING, 1 PENDING"
    # Refreshed, the array's own record reads as its last task: still one job.
    jobs[0] = Job(JobId="1070", JobState="PENDING", ArrayJobId="1070", ArrayTaskId="3")
    assert slurmtext.state_counts(jobs) == "1 COMPLETED, 1 FAILED, 1 RUNNING, 1 PENDING"
    # An array whose tasks were never listed is named by its range.
    assert slurmtext.job_ids(array(1070, ["PENDING"] * 4)[:1]) == "1070_[0-3]"


NOW = datetime(2026, 12, 13, 12, 0, 0)


@pytest.mark.parametrize(
    "fields, elapsed",
    [
        (dict(JobState="PENDING"), "-"),
        (dict(JobState="RUNNING", StartTime=(NOW - timedelta(seconds=75)).isoformat()), "0:01:15"),
        (dict(JobState="COMPLETED", RunTime="00:00:20", StartTime=(NOW - timedelta(hours=3)).isoformat()), "0:00:20"),
        (dict(JobState="FAILED", RunTime="1-02:03:04"), "26:03:04"),
        (
            dict(
                JobState="COMPLETED",
                StartTime=(NOW - timedelta(seconds=90)).isoformat(),
                EndTime=(NOW - timedelta(seconds=30)).isoformat(),
            ),
            "0:01:00",
        ),
        # Forgotten by the controller: its start time is known, its end is not; never "until now".
        (dict(JobState="COMPLETED", StartTime=(NOW - timedelta(hours=3)).isoformat()), "unknown"),
        (
            dict(
                JobState="COMPLETED",
                assumed=True,
                StartTime=(NOW - timedelta(seconds=90)).isoformat(),
                EndTime=(NOW - timedelta(seconds=30)).isoformat(),
            ),
            "unknown",
        ),
    ],
)
def test_elapsed_time_of_a_job(fields, elapsed):
    job = Job(JobId="7", **{key: value for key, value in fields.items() if key != "assumed"})
    assert job_elapsed(assumed(job) if fields.get("assumed") else job, now=NOW) == elapsed


# -- the progress display -------------------------------------------------------------------


@pytest.mark.parametrize("tasks", [3, 60, 1000])
def test_the_live_line_fits_the_terminal_however_many_jobs(monkeypatch, tasks):
    monkeypatch.setenv("COLUMNS", "120")
    monkeypatch.setenv("TERM", "xterm")
    stream = Terminal()
    progress = SlurmProgress(stream)
    block = Waiting(array(1070, ["RUNNING"] * (tasks // 2) + ["PENDING"] * (tasks - tasks // 2)))
    for _ in range(3):
        progress(block)
    assert "\n" not in stream.getvalue()  # redrawn in place, never a new line
    block.jobs, block.status = array(1070, ["COMPLETED"] * tasks), Status.COMPLETED
    progress(block)
    progress.end()
    drawn = stream.getvalue()
    # Once the jobs have ended the line is left as it is, so the final action prints below it.
    assert drawn.endswith("\n") and drawn.count("\n") == 1
    lines = drawn[:-1].split("\r")[1:]
    assert len(lines) == 4 and all(len(line.replace("\x1b[K", "")) < 120 for line in lines)
    assert lines[0].startswith(f"slurm: block RUNNING; jobs: {tasks // 2} RUNNING, {tasks - tasks // 2} PENDING [")
    assert lines[-1].startswith(f"slurm: block COMPLETED; jobs: {tasks} COMPLETED [####################] ")


def test_plain_lines_come_only_with_a_change_and_stay_short(monkeypatch):
    clock = iter(range(0, 1000, 7))
    stream = io.StringIO()
    progress = SlurmProgress(stream, clock=lambda: next(clock))
    states = ["PENDING"] * 1000
    block = Waiting(array(1070, states))
    progress(block)
    progress(block)  # nothing changed but the clock
    block.jobs = array(1070, ["COMPLETED"] * 400 + ["RUNNING"] * 600)
    block.status = Status.RUNNING
    progress(block)
    lines = stream.getvalue().splitlines()
    assert lines == [
        "slurm: block RUNNING; jobs: 1000 PENDING [--------------------] 0/1000 ended, 0:00:00; 1070_[0-999]",
        "slurm: block RUNNING; jobs: 400 COMPLETED, 600 RUNNING [########------------] 400/1000 ended, 0:00:14; "
        "1070_[0-999]",
    ]


def test_a_failed_job_is_named_once_as_it_fails():
    stream = io.StringIO()
    progress = SlurmProgress(stream)
    jobs = array(1070, ["RUNNING"] * 10)
    block = Waiting(jobs)
    progress(block)
    jobs[6] = Job(
        JobId="1076", JobState="FAILED", ArrayJobId="1070", ArrayTaskId="5", ExitCode="2:0", RunTime="00:00:20"
    )
    progress(block)
    for index in (8, 9):
        jobs[index] = Job(JobId=str(1070 + index), JobState="OUT_OF_ME", ArrayJobId="1070", ArrayTaskId=str(index - 1))
    progress(block)
    progress(block)
    named = [line for line in stream.getvalue().splitlines() if not line.startswith("slurm: block")]
    assert named == [
        "slurm: job 1070_5 FAILED (exit 2:0, ran 0:00:20)",
        "slurm: job 1070_[7-8] OUT_OF_ME (exit unknown)",
    ]


def test_assumed_states_are_said_where_the_user_looks(tmp_path):
    jobs = array(1070, ["COMPLETED"] * 3)
    for job in jobs[2:]:
        assumed(job)
    stream = io.StringIO()
    SlurmProgress(stream)(Waiting(jobs, Status.COMPLETED))
    assert "jobs: 3 COMPLETED (2 assumed) [" in stream.getvalue()
    assert slurmtext.summary(Status.COMPLETED, jobs) == (
        "COMPLETED; jobs 1070_[0-2]: 3 COMPLETED (2 assumed); assumed for 1070_[1-2]: they left the queue and "
        "accounting did not answer"
    )
    block = SlurmBlock("Held", "A block", None, None, id="held")
    block.jobs = jobs
    result = BlockResult(outputs={}, actions=[], printed="", logs=[], block=block, flow=None)
    assert [job.array_task_id for job in result.assumed_jobs] == ["1", "2"]


# -- through the runner, on the stand-in cluster ---------------------------------------------


class FlakyRemote(LocalRemote):
    """This machine, unreachable while ``down`` is true: every command fails as ssh does."""

    down = False

    def command(self, command, timeout=None, forceLocal=False, mergeStdErr=False, env=None):
        if self.down:
            raise CommandFailed(NO_LOGIN, stderr=UNREACHABLE, returncode=255)
        return super().command(command, timeout, forceLocal, mergeStdErr, env)


def write_job(block, body):
    os.makedirs(block.unique_block_dir_local, exist_ok=True)
    path = os.path.join(block.unique_block_dir_local, "job.sh")
    with open(path, "w") as handle:
        handle.write("#!/bin/sh\n" + body)
    return path


def array_block(body="echo task $SLURM_ARRAY_TASK_ID > out_$SLURM_ARRAY_TASK_ID.txt\n", tasks=3, submitted=None):
    def submit(block):
        block.remote.submitJob(write_job(block, body), arguments=[f"--array=0-{tasks - 1}"])
        if submitted is not None:
            submitted()

    def collect(block):
        # The jobs wrote into the run folder; the final action finds them there.
        folder = block.unique_block_dir_local
        block.setOutput("lines", [open(os.path.join(folder, f"out_{i}.txt")).read().strip() for i in range(tasks)])

    return SlurmBlock(
        "Tasks",
        "An array",
        submit,
        collect,
        id="tasks",
        outputs=[PluginVariable("lines", "Lines", "l", VariableTypes.LIST)],
    )


def test_trouble_reaching_the_remote_is_shown_live_and_cleared(nimbo_host, tmp_path):
    nimbo_host.fake_slurm()
    remote = FlakyRemote(str(tmp_path / "work"))
    os.makedirs(remote.workDir)
    stream = io.StringIO()
    display = SlurmProgress(stream)
    told = []

    def submitted():
        remote.down = True  # gone once the jobs are in: the first readings fail

    class Progress:
        calls = 0

        def __call__(self, block):
            display(block)
            self.calls += 1
            remote.down = len(told) < 2 and self.calls < 5  # and it is back for the third

        def trouble(self, seconds, reason):
            told.append((seconds is not None, reason))
            display.trouble(seconds, reason)

    result = nimbo_host.run_block(
        array_block(submitted=submitted), remote=remote, workdir=str(tmp_path / "work"), progress=Progress()
    )
    assert result.outputs == {"lines": ["task 0", "task 1", "task 2"]}
    assert told == [(True, NO_LOGIN), (True, NO_LOGIN), (False, "")]
    lines = stream.getvalue().splitlines()
    troubled = [line for line in lines if "cannot reach local since " in line]
    assert len(troubled) == 1 and troubled[0].endswith(f"({NO_LOGIN})")
    assert "cannot reach" not in lines[-1] and lines[-1].startswith("slurm: block COMPLETED; jobs: 3 COMPLETED [")


@pytest.mark.parametrize("reachable", [True, False])
def test_ctrl_c_cancels_or_says_the_jobs_keep_running(nimbo_host, tmp_path, reachable):
    cluster = nimbo_host.fake_slurm()
    remote = FlakyRemote(str(tmp_path))
    flow = tmp_path / "tasks.flow"

    def ctrl_c(block):
        remote.down = not reachable
        raise KeyboardInterrupt

    with pytest.raises(Interrupted) as info:
        nimbo_host.run_block(array_block(), remote=remote, flow=str(flow), progress=ctrl_c)
    assert info.value.cancelled is reachable and info.value.jobs == "1001_[0-2]"
    saved = json.loads(flow.read_text())["blocks"][0]
    assert saved["finishedExecution"] is False and len(saved["jobs"]) == 4
    if reachable:
        assert str(info.value) == "interrupted: cancelled the jobs of block tasks (1001_[0-2])"
        assert cluster.calls[-1].startswith("scancel 1001")
    else:
        assert str(info.value) == (
            f"interrupted: could not cancel the jobs of block tasks ({NO_LOGIN}); jobs "
            f"1001_[0-2] keep running; the flow is saved in {flow}"
        )
        assert info.value.cancel_ids == ["1001"] and not any(c.startswith("scancel") for c in cluster.calls)


def test_a_wait_that_times_out_names_the_jobs(nimbo_host, tmp_path):
    nimbo_host.fake_slurm()
    remote = FlakyRemote(str(tmp_path))

    def submitted():
        remote.down = True

    with pytest.raises(SlurmWaitTimeout) as info:
        nimbo_host.run_block(array_block(submitted=submitted), remote=remote, timeout=0.2)
    assert str(info.value).startswith("block tasks: jobs 1001_[0-2] still ")


def test_failed_jobs_are_named_as_ranges(nimbo_host):
    nimbo_host.fake_slurm()
    block = array_block('[ "$SLURM_ARRAY_TASK_ID" -lt 4 ] && exit 3\necho fine\n', tasks=6)
    with pytest.raises(SlurmJobsFailed) as info:
        nimbo_host.run_block(block)
    assert str(info.value) == "block tasks: Slurm jobs failed: job 1001_[0-3] FAILED (exit 3:0)"


def test_a_continued_block_keeps_its_run_folder(nimbo_host, tmp_path):
    cluster = nimbo_host.fake_slurm()
    flow = tmp_path / "tasks.flow"
    first = nimbo_host.run_block(array_block(), flow=str(flow), detach=True)
    folder = first.block.unique_block_dir_local
    assert first.detached and os.path.isfile(os.path.join(folder, "job.sh"))

    later = nimbo_host.run_block(array_block(), flow=str(flow))
    assert later.resumed and later.block.unique_block_dir_local == folder
    assert later.outputs == {"lines": ["task 0", "task 1", "task 2"]}
    assert sum(call.startswith("sbatch") for call in cluster.calls) == 1
    # A new run of the finished block starts in a new folder, as every run does.
    again = nimbo_host.run_block(array_block(), flow=str(flow))
    assert not again.resumed and again.block.unique_block_dir_local != folder


# -- nimbo-dev, as the user runs it --------------------------------------------------------


def records(level, message, *args):
    return logging.LogRecord("Nimbo", level, __file__, 1, message, args, None)


def test_repeated_log_records_are_one_line_each():
    from NimboAPI.devhost.cli import _log_lines

    failed = "Could not parse job status status for JobID %s: %s"
    logged = [records(logging.ERROR, failed, f"1070_{i}", UNREACHABLE) for i in range(1000) for _ in range(3)]
    logged += [
        records(logging.WARNING, "careful"),
        records(logging.WARNING, "careful"),
        records(logging.DEBUG, "quiet"),
    ]
    assert _log_lines(logged) == [
        f"log ERROR: {failed % ('1070_[0-999]', UNREACHABLE)} (3000 times)",
        "log WARNING: careful (2 times)",
    ]


def test_standard_error_of_failed_jobs_is_shown_once_per_text(capsys):
    from NimboAPI.devhost.cli import _print_job_errors

    jobs = array(1070, ["FAILED"] * 1000, StdErrContent="\nno structure\n")
    jobs[-1].stderr_content = "segmentation fault"
    _print_job_errors(jobs)
    assert capsys.readouterr().err == (
        "--- job 1070_[0-998] standard error:\nno structure\n--- job 1070_999 standard error:\nsegmentation fault\n"
    )


HELD_PLUGIN = """
import atexit, os, shlex
from NimboAPI.plugins import Plugin, PluginVariable, SlurmBlock, VariableTypes

def submit(block):
    os.makedirs(block.unique_block_dir_local, exist_ok=True)
    script = os.path.join(block.unique_block_dir_local, "job.sh")
    with open(script, "w") as handle:
        handle.write("#!/bin/sh\\necho hi\\n")
    script = block.remote.sendData(script, block.unique_block_dir_remote + "/")
    block.remote.submitJob(script, arguments=shlex.split(os.environ.get("HELD_SBATCH", "")) or None)

def collect(block):
    block.setOutput("state", str(block.status))

# Exit handlers run only when the command ends as a normal exit does.
atexit.register(lambda: open(os.environ["EXIT_MARKER"], "w").close())

plugin = Plugin()
plugin.addBlock(SlurmBlock("Held", "Waits for a held job", submit, collect, id="held",
                           outputs=[PluginVariable("state", "State", "s", VariableTypes.STRING)]))
"""

# Stand-ins for the Slurm tools: job 9 is held (pending for ever, a real recorded answer); with
# the file "down" in the cluster's folder every tool fails as ssh does when the host is gone.
TOOL = """#!/bin/sh
echo "$(basename "$0") $*" >> "$CLUSTER/calls"
if [ -e "$CLUSTER/down" ]; then echo "{unreachable}" >&2; exit 255; fi
{answer}
"""


@pytest.fixture
def held(tmp_path, monkeypatch):
    cluster = tmp_path / "cluster"
    (cluster / "bin").mkdir(parents=True)
    with open(recording_file("live_scontrol_life_pending")) as handle:
        pending = handle.read().replace("/tmp/sl/", f"{cluster}/")
    (cluster / "pending.txt").write_text(pending)
    (cluster / "sleep.sh").write_text("#!/bin/sh\nsleep 2\n")
    (cluster / "slurm-9.out").write_text("")
    answers = {
        "sbatch": "cat " + shlex.quote(recording_file("live_sbatch_life")),
        "scontrol": f"cat {cluster}/pending.txt",
        "scancel": "exit 0",
        "sacct": "exit 1",
        "squeue": "exit 1",
    }
    for tool, answer in answers.items():
        path = cluster / "bin" / tool
        path.write_text(TOOL.format(unreachable=UNREACHABLE, answer=answer))
        path.chmod(0o755)
    monkeypatch.setenv("PATH", f"{cluster / 'bin'}{os.pathsep}{os.environ['PATH']}")
    monkeypatch.setenv("CLUSTER", str(cluster))
    monkeypatch.setenv("EXIT_MARKER", str(tmp_path / "exited"))
    make_plugin_dir(tmp_path, code=HELD_PLUGIN)
    return cluster


class HeldRun:
    """``nimbo-dev run`` of the held block, its standard error read as it comes."""

    def __init__(self, tmp_path, *options):
        self.process = subprocess.Popen(
            [*WITH_CTRL_C, NIMBO_DEV, "run", "my_plugin", "held", "--flow", "held.flow", "--poll", "0.1", *options],
            cwd=str(tmp_path),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stderr:
            self.lines.put(line)
        self.lines.put(None)

    def wait_for(self, fragment, seconds=30):
        seen = []
        deadline = time.monotonic() + seconds
        while not (seen and seen[-1] is not None and fragment in seen[-1]):
            try:
                seen.append(self.lines.get(timeout=max(0.0, deadline - time.monotonic())))
            except queue.Empty:
                seen.append(None)
            if seen[-1] is None:
                self.process.kill()
                pytest.fail(f"no line with {fragment!r}: {''.join(line for line in seen if line)}")

    def stop(self, signum):
        """Send ``signum``; the rest of standard error once the command has ended."""
        self.process.send_signal(signum)
        self.process.wait(timeout=60)
        rest = []
        while (line := self.lines.get(timeout=10)) is not None:
            rest.append(line)
        return "".join(rest)


def test_ctrl_c_while_the_remote_is_unreachable_ends_in_one_line(tmp_path, held):
    run = HeldRun(tmp_path)
    run.wait_for("slurm: block PENDING")
    (held / "down").touch()
    run.wait_for("cannot reach local since")
    rest = run.stop(signal.SIGINT)
    lines = [line for line in rest.splitlines() if not line.startswith("slurm: ")]
    assert run.process.returncode == 130 and "Traceback" not in rest
    flow = tmp_path / "held.flow"
    assert lines == [
        f"nimbo-dev: interrupted; could not cancel jobs 9 ({UNREACHABLE}): they keep running; to "
        f"cancel them later: nimbo-dev run my_plugin held --flow {flow}, then Ctrl-C "
        f"(or on the cluster: scancel 9)"
    ]
    assert json.loads(flow.read_text())["blocks"][0]["finishedExecution"] is False


@pytest.mark.parametrize("signum, status", [(signal.SIGTERM, 143), (signal.SIGHUP, 129)])
def test_sigterm_leaves_the_jobs_running_and_exits_cleanly(tmp_path, held, signum, status):
    if signal.getsignal(signum) is signal.SIG_IGN:
        pytest.skip("the tests run with this signal ignored (nohup), and so does the command")
    run = HeldRun(tmp_path)
    run.wait_for("slurm: block PENDING")
    rest = run.stop(signum)
    flow = tmp_path / "held.flow"
    assert run.process.returncode == status and "Traceback" not in rest
    assert rest.splitlines()[-1] == (
        f"nimbo-dev: terminated; jobs 9 keep running; saved in {flow}; continue with: "
        f"nimbo-dev run my_plugin held --flow {flow}"
    )
    assert (tmp_path / "exited").exists(), "the exit handlers ran"
    assert not any(call.startswith("scancel") for call in (held / "calls").read_text().splitlines())
    saved = json.loads(flow.read_text())
    assert saved["blocks"][0]["finishedExecution"] is False and saved["blocks"][0]["jobs"][0]["JobId"] == "9"
    assert list(saved["runFolders"]) == ["my_plugin.held#1"]


TOOLBOX = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples", "structure_toolbox")
THREE_CHAINS = os.path.join(TOOLBOX, "data", "three_chains.pdb")


def test_nimbo_dev_names_jobs_as_ranges_when_detached_and_when_done(nimbo_host, tmp_path):
    nimbo_host.fake_slurm(first_job_id=1070)
    flow = tmp_path / "chains.flow"
    command = [
        NIMBO_DEV,
        "run",
        TOOLBOX,
        "chain_jobs",
        "--input",
        f"structure={THREE_CHAINS}",
        "--flow",
        str(flow),
        "--poll",
        "0.05",
    ]
    detached = subprocess.run(command + ["--detach"], capture_output=True, text=True, timeout=120)
    assert detached.returncode == 0, detached.stderr
    assert detached.stdout.splitlines()[0] == f"detached: jobs 1070_[0-2] left running; saved in {flow}"
    done = subprocess.run(command, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == "slurm: COMPLETED; jobs 1070_[0-2]: 3 COMPLETED"
    assert done.stderr.splitlines()[-1].startswith("slurm: block COMPLETED; jobs: 3 COMPLETED [####")


@needs_sshd
@pytest.mark.slurm
@pytest.mark.skipif(os.environ.get("NIMBO_SLURM") != "1", reason="needs the test cluster (NIMBO_SLURM=1)")
def test_sigterm_over_ssh_closes_the_connection_and_leaves_the_job_queued(tmp_path, monkeypatch):
    make_plugin_dir(tmp_path, code=HELD_PLUGIN)
    # Where the connection keeps its socket folder: short, as a socket's path must be.
    private = tempfile.mkdtemp(prefix="nd-", dir="/tmp")
    monkeypatch.setenv("TMPDIR", private)
    monkeypatch.setenv("EXIT_MARKER", str(tmp_path / "exited"))
    monkeypatch.setenv("HELD_SBATCH", "--hold --job-name=nimbo-dev-sigterm-test")
    run = HeldRun(tmp_path, "--remote", SSH_URL + str(tmp_path / "cluster-side"))
    job = None
    try:
        run.wait_for("slurm: block PENDING")
        job = json.loads((tmp_path / "held.flow").read_text())["blocks"][0]["jobs"][0]["JobId"]
        rest = run.stop(signal.SIGTERM)
        assert run.process.returncode == 143 and f"jobs {job} keep running" in rest.splitlines()[-1]
        assert not [name for name in os.listdir(private) if name.startswith("nimbo-ssh-")]
        masters = [pid for pid in os.listdir("/proc") if pid.isdigit() and private.encode() in _cmdline(pid)]
        assert not masters, "the connection's master process went away with the command"
        queued = subprocess.run(
            ["scontrol", "show", "jobid", job, "-d", "--oneline"], capture_output=True, text=True, timeout=60
        ).stdout
        assert "JobState=PENDING" in queued
    finally:
        if run.process.poll() is None:
            run.process.kill()
        if job is not None:
            subprocess.run(["scancel", job], capture_output=True, timeout=60)
        for pid in [pid for pid in os.listdir("/proc") if pid.isdigit() and private.encode() in _cmdline(pid)]:
            os.kill(int(pid), signal.SIGTERM)  # a master this test's command left behind
        shutil.rmtree(private, ignore_errors=True)


def _cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as handle:
            return handle.read()
    except OSError:
        return b""
