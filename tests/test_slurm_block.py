"""The Slurm block: submitting from its first action, waiting, the final action,
cancelling, and carrying its jobs through a saved flow."""

import copy
import json
import threading
import time
import tracemalloc

import pytest
from Server.FlowManager import Flow
from Server.RemotesManager import CommandFailed, LocalRemote

from helpers import type_error
from NimboAPI import plugins
from NimboAPI.plugins import PluginBlock, PluginBlockTypes, PluginVariable, SlurmBlock, SlurmJob, Status
from slurm_fakes import CannedRemote, FakeCluster, batch_answer, batch_ids, fixture

S = SlurmJob.SEPARATOR


def declare(initial=None, final=None, **kwargs):
    return SlurmBlock(
        "Cluster Run",
        "Runs a script on the cluster",
        initial,
        final,
        outputs=[PluginVariable("log", "Log", "job output", "string")],
        id="cluster_run",
        **kwargs,
    )


def placed(host_remote, initial=None, final=None, flow=None):
    block = declare(initial, final).copy()
    block._setRemote(host_remote)
    block.flow = flow or Flow()
    return block


def job(job_id, state, **fields):
    return SlurmJob(JobId=job_id, JobState=state, **fields)


def refreshed(state):
    """A remote that reads jobs whose scontrol record is in `state` (one for all, or a dict by job ID), and
    cannot list its queue (so every job is read)."""

    def answer(command):
        if not command.startswith("nimbo_down="):
            return CommandFailed("squeue: error: no queue here")
        return batch_answer(
            command,
            lambda job_id: {
                "scontrol": f"JobId={job_id} JobState={state[job_id] if isinstance(state, dict) else state}"
            },
        )

    return answer


def failed_reading(scontrol):
    """A remote whose scontrol fails for every job with this answer (and cannot list its queue)."""

    def answer(command):
        if not command.startswith("nimbo_down="):
            return CommandFailed("squeue: error: no queue here")
        return batch_answer(command, lambda job_id: {"rc": 1, "scontrol": scontrol})

    return answer


# -- the block itself --------------------------------------------------------------------


class TestDeclaration:
    def test_a_new_block(self):
        def first(block):
            pass

        def second(block):
            pass

        block = declare(first, second)
        assert block.TYPE is PluginBlockTypes.SLURM and block.action is first
        assert (block.initalAction, block.finalAction, block.failOnSlurmError) == (first, second, True)
        assert block.status is Status.IDLE and block.jobs == [] and block._executeSecondAction is False
        assert "status" not in vars(block)
        assert isinstance(block, PluginBlock) and type(SlurmBlock) is type
        assert SlurmBlock.__doc__.splitlines()[0] == (
            "The SlurmBlock class is a special type of block that is used to run an action"
        )

    def test_arguments(self):
        block = SlurmBlock(
            "N", "D", None, None, failOnSlurmError=0, externalURL="https://x", category="C", color="#fff", id="Some ID"
        )
        assert (block.failOnSlurmError, block.externalURL, block.category, block.color, block.id) == (
            False,
            "https://x",
            "C",
            "#fff",
            "some_id",
        )
        with pytest.raises(TypeError) as e:
            SlurmBlock("N", "D", None)
        with pytest.raises(TypeError) as e:
            SlurmBlock("N", "D", None, None, variables=None)
        assert str(e.value) == type_error("variables", "list", "NoneType")

    def test_copies_are_independent(self):
        block = declare().copy()
        block.jobs = [job("1", "RUNNING")]
        twin = copy.deepcopy(block)
        twin.jobs[0].state = Status.FAILED
        assert block.jobs[0].state is Status.RUNNING and twin.jobs[0] is not block.jobs[0]


class TestOwnJobLists:
    """A job added to one block's list never shows in another block or in its saved entry."""

    def test_fresh_copied_and_restored_blocks_each_own_their_list(self):
        class Bare(SlurmBlock):
            def __init__(self):  # skips SlurmBlock.__init__
                pass

        restored = declare().copy()
        restored._parseInternalVariables({"status": "IDLE", "jobs": []})
        blocks = [declare(), declare().copy(), restored, Bare()]
        for i, block in enumerate(blocks):
            block.jobs.append(job(str(i), "RUNNING"))
        assert [[j.job_id for j in b.jobs] for b in blocks] == [["0"], ["1"], ["2"], ["3"]]
        assert SlurmBlock.jobs == [] and declare().jobs == [] and declare().copy()._minimalEncode()["jobs"] == []

    def test_a_copy_does_not_share_the_originals_list(self):
        block = declare().copy()
        block.jobs.append(job("1", "RUNNING"))
        twin = block.copy()
        twin.jobs.append(job("2", "RUNNING"))
        assert [j.job_id for j in block.jobs] == ["1"] and [j.job_id for j in twin.jobs] == ["1", "2"]


class TestCalling:
    def test_first_then_final_action(self):
        calls = []
        block = placed(
            CannedRemote(""), lambda b, x: calls.append(("first", x)), lambda b, x: calls.append(("final", x))
        )
        assert block(1) == {"log": None}
        block._executeSecondAction = True
        block(2)
        assert calls == [("first", 1), ("final", 2)] and block._executeSecondAction is False
        block(3)
        assert calls[-1] == ("first", 3)

    def test_a_failing_final_action_can_run_again(self):
        def final(block):
            raise RuntimeError("collect failed")

        block = placed(CannedRemote(""), None, final)
        block._executeSecondAction = True
        with pytest.raises(RuntimeError):
            block()
        assert block._executeSecondAction is True

    def test_clean_run(self):
        block = placed(CannedRemote(""))
        block.jobs, block.status, block._executeSecondAction, block.error = (
            [job("1", "RUNNING")],
            Status.RUNNING,
            True,
            True,
        )
        block._cleanRun(cleanDirty=True)
        assert (block.status, block.jobs, block._executeSecondAction, block.error) == (Status.IDLE, [], False, False)
        with pytest.raises(TypeError):
            block._cleanRun(unknown=1)


# -- submission from the first action ---------------------------------------------------------


class TestSubmitJob:
    def test_one_script_gives_one_id(self):
        remote = CannedRemote(fixture("s2_scontrol_running").stdout)
        flow = Flow()
        block = placed(remote, flow=flow)
        assert block.remote.submitJob("/w/run.sh") == "6"
        assert [j.job_id for j in block.jobs] == ["6"] and block.status is Status.PENDING
        assert flow.writes == 1
        assert remote.commands[0].startswith("cd /w && jobid=$(sbatch  /w/run.sh |")

    def test_a_list_gives_a_list_and_calls_add_up(self):
        remote = CannedRemote(
            fixture("s2_scontrol_running").stdout,
            (S + "\n").join(
                [fixture("s2_scontrol_pending_resources").stdout, fixture("s3_scontrol_array_just_submitted").stdout]
            ),
            (S + "\n").join([fixture("s3_scontrol_array_task3_pending").stdout] * 4),
        )
        block = placed(remote)
        block.jobs = []
        block.remote.submitJob("/w/a.sh")
        first = block.jobs
        ids = block.remote.submitJob(
            ["/w/b.sh", "/w/array.sh"], changeDir=False, arguments=["--exclusive"], env={"OMP_NUM_THREADS": "4"}
        )
        assert ids == ["7", "9", "9", "9", "9", "9"]
        assert [j.job_id for j in block.jobs] == ["6", "7", "9", "9", "9", "9", "9"] and block.jobs is first
        assert remote.calls[1]["env"] == {"OMP_NUM_THREADS": "4"} and '"--exclusive" /w/b.sh' in remote.commands[1]
        assert SlurmBlock.jobs == []

    def test_only_a_slurm_block_submits(self):
        remote = CannedRemote("unused")
        plain = PluginBlock("Plain", "Not Slurm", id="plain").copy()
        plain._setRemote(remote)
        with pytest.raises(ValueError) as e:
            plain.remote.submitJob("/w/run.sh")
        assert str(e.value) == "In order to submit jobs a SlurmBlock instance must be used."
        assert remote.calls == []

    @pytest.mark.parametrize(
        "kwargs, message",
        [
            (dict(script=("/w/a.sh",)), type_error("script", "list", "tuple")),
            (dict(script=None), type_error("scripts", "list", "NoneType")),
            (dict(script="/w/a.sh", arguments="--exclusive"), type_error("arguments", "list", "str")),
            (dict(script="/w/a.sh", env=["A=1"]), type_error("env", "dict", "list")),
        ],
    )
    def test_argument_types(self, kwargs, message):
        remote = CannedRemote("unused")
        block = placed(remote)
        with pytest.raises(TypeError) as e:
            block.remote.submitJob(**kwargs)
        assert str(e.value) == message
        assert remote.calls == [] and block.jobs == [] and block.status is Status.IDLE

    def test_a_failed_submission_changes_nothing(self):
        flow = Flow()
        block = placed(CannedRemote(CommandFailed("sbatch: error: Batch job submission failed")), flow=flow)
        with pytest.raises(Exception, match=r"^Error submitting job"):
            block.remote.submitJob("/w/run.sh")
        assert (block.jobs, block.status, flow.writes) == ([], Status.IDLE, 0)

    def test_a_flow_that_cannot_be_written_keeps_the_jobs_in_memory(self):
        class BrokenFlow(Flow):
            def write(self):
                raise OSError("disk full")

        block = placed(CannedRemote(fixture("s2_scontrol_running").stdout), flow=BrokenFlow())
        with pytest.raises(OSError):
            block.remote.submitJob("/w/run.sh")
        assert [j.job_id for j in block.jobs] == ["6"] and block.status is Status.PENDING


class RecordingFlow(Flow):
    """A flow that notes, at each write, the job IDs the block had and how many commands had run."""

    def __init__(self, remote):
        super().__init__()
        self.remote, self.block, self.saved = remote, None, []

    def write(self):
        super().write()
        self.saved.append(([j.job_id for j in self.block.jobs], len(self.remote.calls)))


def recorded(remote):
    flow = RecordingFlow(remote)
    flow.block = placed(remote, flow=flow)
    return flow.block, flow


def array_answers(tasks, job_id="9"):
    """sbatch accepts an array of `tasks` tasks; each line of task queries gets one scontrol line per query."""

    def answer(command):
        if command.startswith("cd "):
            return f"JobId={job_id} ArrayJobId={job_id} ArrayTaskId=0-{tasks - 1} JobState=PENDING JobName=big"
        # One argument of sh -c: Linux refuses more than 128 KiB (E2BIG).
        if len(command.encode()) >= 128 * 1024:
            return CommandFailed("Command could not run: [Errno 7] Argument list too long")
        asked = [part.split()[0] for part in command.split("scontrol show jobid ")[1:]]
        return (S + "\n").join(
            f"JobId={job_id} ArrayJobId={job_id} ArrayTaskId={a.split('_')[1]} JobState=PENDING" for a in asked
        )

    return answer


def submissions_answers(fail_line=None):
    """sbatch accepts every script of a line with the next IDs from 100; line `fail_line` (counting
    from 1) fails as a dropped connection does, and a line the kernel would refuse fails as it does."""
    lines = []

    def answer(command):
        lines.append(command)
        if len(command.encode()) >= 128 * 1024:
            return CommandFailed("Command could not run: [Errno 7] Argument list too long")
        if len(lines) == fail_line:
            return CommandFailed("Connection reset by peer")
        first = 100 + sum(line.count("sbatch ") for line in lines[:-1])
        return (S + "\n").join(f"JobId={first + i} JobState=PENDING" for i in range(command.count("sbatch ")))

    return answer


# About 75 characters, as a flow's folder under a user's home gives them.
SCRIPTS = [f"/home/a.user/projects/docking-2026/flows/screen_{i:04d}/ligand_{i:04d}/run.sh" for i in range(1000)]


class TestAcceptedJobsAreKept:
    """Every job Slurm accepted is recorded and the flow written before anything else can fail."""

    @pytest.mark.parametrize(
        "scripts", [SCRIPTS, [s.replace("ligand", "配体") for s in SCRIPTS]], ids=["ascii", "wide"]
    )
    def test_many_scripts_go_in_bounded_lines(self, scripts):
        remote = CannedRemote(submissions_answers())
        block, flow = recorded(remote)
        ids = block.remote.submitJob(scripts)
        assert ids == [str(100 + i) for i in range(len(scripts))] and [j.job_id for j in block.jobs] == ids
        # What the kernel counts: bytes.
        assert max(len(c.encode()) for c in remote.commands) <= 32 * 1024 and len(remote.commands) > 2
        assert "".join(remote.commands).count("sbatch ") == len(scripts)
        # Recorded and saved line by line, each before the next line is sent.
        assert [saved for saved in flow.saved] == [
            (ids[: sum(c.count("sbatch ") for c in remote.commands[: k + 1])], k + 1)
            for k in range(len(remote.commands))
        ]

    def test_a_failing_line_keeps_the_jobs_of_the_lines_before(self):
        remote = CannedRemote(submissions_answers(fail_line=2))
        block, flow = recorded(remote)
        with pytest.raises(Exception) as e:
            block.remote.submitJob(SCRIPTS)
        assert str(e.value) == (
            "Error submitting job. Does the machine 'cluster' have SLURM installed? Connection reset by peer"
        )
        first_line = remote.commands[0].count("sbatch ")
        assert [j.job_id for j in block.jobs] == [str(100 + i) for i in range(first_line)]
        assert flow.saved == [([str(100 + i) for i in range(first_line)], 1)] and len(remote.commands) == 2
        assert block.status is Status.PENDING

    def test_a_later_script_refused_keeps_the_earlier_jobs(self):
        accepted = fixture("s2_scontrol_running").stdout
        refused = CommandFailed(
            "sbatch: error: invalid partition specified: nosuchpart",
            stdout=f"{accepted}{S}\nsbatch: error: invalid partition specified: nosuchpart\n",
        )
        remote = CannedRemote(refused)
        block, flow = recorded(remote)
        with pytest.raises(Exception) as e:
            block.remote.submitJob(["/w/a.sh", "/w/b.sh", "/w/c.sh"])
        assert str(e.value) == (
            "Error submitting job. Does the machine 'cluster' have SLURM installed? "
            "sbatch: error: invalid partition specified: nosuchpart"
        )
        assert e.value.__cause__ is refused
        assert [j.job_id for j in block.jobs] == ["6"] and block.status is Status.PENDING
        assert flow.saved == [(["6"], 1)]

    def test_through_a_shell_the_accepted_job_is_in_the_saved_flow(self, tmp_path, monkeypatch):
        cluster = FakeCluster(tmp_path / "cluster")
        for key, value in cluster.environ().items():
            monkeypatch.setenv(key, value)
        cluster.answer(f"sbatch {tmp_path}/a.sh", "s2_sbatch_running")
        cluster.answer(f"sbatch {tmp_path}/b.sh", "err_sbatch_bad_partition")
        cluster.answer("scontrol show jobid 6 -d --oneline", "s2_scontrol_running")
        flow = Flow(path=str(tmp_path / "run.flow"))
        block = placed(LocalRemote(workDir=str(tmp_path)), flow=flow)
        flow.blocks.append(block)
        with pytest.raises(Exception, match="invalid partition specified"):
            block.remote.submitJob([f"{tmp_path}/a.sh", f"{tmp_path}/b.sh", f"{tmp_path}/c.sh"])
        saved = json.loads((tmp_path / "run.flow").read_text())["blocks"][0]
        assert [j["JobId"] for j in saved["jobs"]] == ["6"] and saved["status"] == "PENDING"
        assert cluster.calls == [
            f"sbatch {tmp_path}/a.sh",
            "scontrol show jobid 6 -d --oneline",
            f"sbatch {tmp_path}/b.sh",
        ]

    def test_an_unreadable_answer_keeps_the_jobs_read(self):
        remote = CannedRemote(f"{fixture('s2_scontrol_running').stdout}{S}\nSegmentation fault\n")
        block, flow = recorded(remote)
        with pytest.raises(Exception, match=r"^Error submitting job"):
            block.remote.submitJob(["/w/a.sh", "/w/b.sh"])
        assert [j.job_id for j in block.jobs] == ["6"] and flow.saved == [(["6"], 1)]

    def test_a_large_array_is_recorded_before_its_tasks_are_asked_for(self):
        tasks = 10_000
        remote = CannedRemote(array_answers(tasks))
        block, flow = recorded(remote)
        tracemalloc.start()
        try:
            ids = block.remote.submitJob(["/w/big.sh"])
            peak = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
        assert len(ids) == tasks + 1 and len(block.jobs) == tasks + 1
        assert [j.array_task_id for j in block.jobs[1:]] == [str(i) for i in range(tasks)]
        # The array itself is in the flow before the first task query runs.
        assert flow.saved[0] == (["9"], 1) and len(flow.saved) == 2 and len(flow.saved[1][0]) == tasks + 1
        assert max(len(c.encode()) for c in remote.commands) <= 32 * 1024
        # Batched: a few dozen lines, not one command per task.
        assert len(remote.calls) < 1 + tasks // 100
        # About 1 KiB per record: nothing grows with the square of the tasks.
        assert peak < 40 * 1024 * 1024

    def test_tasks_asked_for_before_a_failure_are_kept(self):
        answer = array_answers(2_000)
        lines = []

        def failing_second_line(command):
            if not command.startswith("cd "):
                lines.append(command)
                if len(lines) == 2:
                    return CommandFailed("Connection reset by peer")
            return answer(command)

        remote = CannedRemote(failing_second_line)
        block, flow = recorded(remote)
        with pytest.raises(CommandFailed):
            block.remote.submitJob("/w/big.sh")
        first_line = lines[0].count("scontrol show jobid")
        assert len(block.jobs) == 1 + first_line and block.jobs[-1].array_task_id == str(first_line - 1)
        assert [len(ids) for ids, _ in flow.saved] == [1, 1 + first_line]


# -- the state of the block ----------------------------------------------------------------


class TestParseStatus:
    @pytest.mark.parametrize(
        "states, overall",
        [
            (["PENDING"], Status.PENDING),
            (["PENDING", "PENDING"], Status.PENDING),
            (["PENDING", "COMPLETED"], Status.RUNNING),
            (["RUNNING", "FAILED"], Status.RUNNING),
            (["COMPLETING"], Status.RUNNING),
            (["COMPLETED", "FAILED"], Status.FAILED),
            (["CANCELLED"], Status.FAILED),
            (["OUT_OF_MEMORY"], Status.FAILED),
            (["COMPLETED", "IDLE"], Status.COMPLETED),
            (["COMPLETED", "SUSPENDED"], Status.UNKNOWN),
            (["UNKNOWN"], Status.UNKNOWN),
        ],
    )
    def test_overall_state(self, states, overall):
        remote = CannedRemote(refreshed({str(i): s for i, s in enumerate(states)}))
        block = placed(remote)
        block.jobs = [job(str(i), "PENDING") for i in range(len(states))]
        assert block.parseStatus(skipCompleted=False) is overall and block.status is overall
        # Every job read, all in one command.
        assert len(remote.calls) == 1 and batch_ids(remote.commands) == [str(i) for i in range(len(states))]

    @pytest.mark.parametrize(
        "states, overall",
        [
            (["COMPLETED", "FAILED"], Status.FAILED),
            (["COMPLETED", "IDLE"], Status.COMPLETED),
            (["COMPLETED", "SUSPENDED"], Status.UNKNOWN),
            (["CANCELLED"], Status.FAILED),
        ],
    )
    def test_ended_jobs_are_not_asked_again(self, states, overall):
        remote = CannedRemote("unused")
        block = placed(remote)
        block.jobs = [job(str(i), s, StdOutContent="read") for i, s in enumerate(states)]
        assert block.parseStatus() is overall and block.status is overall
        assert remote.calls == []

    def test_unfinished_jobs_are_refreshed(self):
        remote = CannedRemote(refreshed("COMPLETED"))
        block = placed(remote)
        block.jobs = [job("11", "RUNNING"), job("12", "COMPLETED", StdOutContent="read"), job("13", "PENDING")]
        assert block.parseStatus() is Status.COMPLETED
        # (The look at the queue that comes first gets no answer it can read: each job is read.)
        assert batch_ids(remote.commands) == ["11", "13"]

    def test_every_job_without_skipping(self):
        remote = CannedRemote(refreshed("FAILED"))
        block = placed(remote)
        block.jobs = [job("11", "COMPLETED"), job("12", "COMPLETED")]
        assert block.parseStatus(skipCompleted=False) is Status.FAILED and batch_ids(remote.commands) == ["11", "12"]

    def test_no_jobs_is_completed(self):
        block = placed(CannedRemote("unused"))
        assert block.parseStatus() is Status.COMPLETED and block.status is Status.COMPLETED
        assert block.isWaitingForJob is False

    def test_a_failed_refresh_is_logged_and_keeps_the_record(self, nimbo_log):
        block = placed(CannedRemote(OSError("connection lost")))
        block.jobs = [job("11", "RUNNING"), job("11", "PENDING")]
        assert block.parseStatus() is Status.RUNNING
        assert [(r.levelname, r.getMessage()) for r in nimbo_log.records] == [
            ("ERROR", "Could not parse job status status for JobID 11: connection lost")
        ] * 2

    def test_a_remote_reset_reaches_the_host(self):
        block = placed(CannedRemote(plugins.ResetRemoteException("reconnect")))
        block.status = Status.RUNNING
        block.jobs = [job("11", "RUNNING")]
        with pytest.raises(plugins.ResetRemoteException):
            block.isWaitingForJob
        assert block.status is Status.RUNNING

    def test_many_jobs_are_read_in_one_command_done_on_return(self):
        lock = threading.Lock()
        running, peak, finished = [0], [0], []

        def slow(command):
            with lock:
                running[0] += 1
                peak[0] = max(peak[0], running[0])
            time.sleep(0.05)
            with lock:
                running[0] -= 1
                finished.append(command)
            return refreshed("COMPLETED")(command)

        block = placed(CannedRemote(slow))
        block.jobs = [job(str(i), "RUNNING") for i in range(20)]
        before = threading.active_count()
        assert block.parseStatus() is Status.COMPLETED
        assert peak[0] == 1 and batch_ids(finished) == [str(i) for i in range(20)] and len(finished) == 2
        assert threading.active_count() == before
        assert all(j.state is Status.COMPLETED for j in block.jobs)

    def test_the_pool_is_the_module_one(self, monkeypatch):
        made = []

        class Pool(plugins.ThreadPoolExecutor):
            def __init__(self, *args, **kwargs):
                made.append(kwargs)
                super().__init__(*args, **kwargs)

        monkeypatch.setattr(plugins, "ThreadPoolExecutor", Pool)
        block = placed(CannedRemote(refreshed("RUNNING")))
        block.jobs = [job("1", "PENDING")]
        assert block.parseStatus() is Status.RUNNING and made == [{"max_workers": 8}]


class TestFailedRefresh:
    """A refresh that fails in the remote call says nothing about the job: it keeps its state and is asked again."""

    @staticmethod
    def controller_down(command):
        down = fixture("down_scontrol")
        # The line captures scontrol's error with 2>&1 and prints it last.
        return CommandFailed(down.stderr.strip(), stdout=f"{S}\n{S}\n{S}\n{down.stderr}", stderr="")

    @pytest.mark.parametrize(
        "failure",
        [
            lambda c: CommandFailed("Command timed out after 30 s", stdout="", stderr=""),
            lambda c: CommandFailed("Connection reset by peer"),
            controller_down,
        ],
        ids=["timeout", "dropped connection", "controller down"],
    )
    def test_a_running_job_stays_running_until_slurm_answers(self, failure, nimbo_log):
        remote = CannedRemote(failure, failure, refreshed("COMPLETED"))
        block = placed(remote)
        block.jobs = [job("11", "RUNNING", StdOutContent="\nstarted\n")]
        assert block.isWaitingForJob is True and block.isWaitingForJob is True
        assert block.status is Status.RUNNING and block.jobs[0].state is Status.RUNNING
        assert block.jobs[0].stdout_content == "\nstarted\n"
        assert [r.getMessage().split(":")[0] for r in nimbo_log.records] == [
            "Could not parse job status status for JobID 11"
        ] * 2
        assert block.isWaitingForJob is False and block.status is Status.COMPLETED
        assert len(remote.calls) == 3

    def test_only_a_forgotten_job_goes_on_to_accounting(self):
        purged = fixture("dbd_scontrol_purged")
        remote = CannedRemote(
            lambda command: batch_answer(
                command,
                lambda job_id: {
                    "rc": 1,
                    "scontrol": purged.stderr,
                    "sacct": (0, fixture("live_sacct_failed_parsable").stdout),
                },
            )
        )
        block = placed(remote)
        block.jobs = [job("3", "RUNNING")]
        assert block.isWaitingForJob is False and block.status is Status.FAILED
        # Accounting is asked within the same command, for the jobs scontrol has forgotten only.
        assert len(remote.calls) == 1
        assert "*[Ii]nvalid\\ job\\ id\\ specified*|[Jj]ob\\ *\\ not\\ found) nimbo_gone=1" in remote.commands[0]
        assert 'sacct -j "$1" -o State,ExitCode,Elapsed -P -n -X' in remote.commands[0]

    def test_a_controller_that_does_not_answer_keeps_every_record(self, nimbo_log):
        down = fixture("down_scontrol").stderr
        remote = CannedRemote(failed_reading(down))
        block = placed(remote)
        block.jobs = [job("11", "RUNNING", StdOutContent="\nstarted\n"), job("12", "PENDING")]
        assert block.isWaitingForJob is True and block.status is Status.RUNNING
        assert [(j.state, j.stdout_content) for j in block.jobs] == [
            (Status.RUNNING, "\nstarted\n"),
            (Status.PENDING, None),
        ]
        assert [r.getMessage() for r in nimbo_log.records] == [
            f"Could not parse job status status for JobID {i}: {down.strip()}" for i in (11, 12)
        ]


class TestFirstRead:
    """A job that ended before any refresh gets its output read once before waiting ends."""

    def test_a_job_ended_at_submission_is_read_before_the_final_action(self):
        seen = []
        remote = CannedRemote(
            fixture("s1_scontrol_completed").stdout,
            lambda command: batch_answer(
                command,
                lambda job_id: {
                    "scontrol": fixture("s1_scontrol_completed").stdout,
                    "script": "#!/bin/sh\necho hello\n",
                    "out": "hello\n",
                },
            ),
        )
        block = placed(
            remote, lambda b: b.remote.submitJob("/w/hello.sh"), lambda b: seen.append(b.jobs[0].stdout_content)
        )
        block()
        assert block.jobs[0].state is Status.COMPLETED and block.jobs[0].stdout_content is None
        assert block.isWaitingForJob is False and len(remote.calls) == 2
        block._executeSecondAction = True
        block()
        assert seen == ["\nhello\n"]
        # Read once: ended jobs with their output are not asked again.
        assert block.isWaitingForJob is False and len(remote.calls) == 2

    def test_waiting_goes_on_until_the_read_succeeds(self):
        remote = CannedRemote(CommandFailed("Connection reset by peer"), refreshed("COMPLETED"))
        block = placed(remote)
        block.jobs = [job("4", "COMPLETED")]
        assert block.isWaitingForJob is True and block.jobs[0].state is Status.COMPLETED
        assert block.isWaitingForJob is False and block.jobs[0].stdout_content == "\n"

    def test_an_answer_that_cannot_be_read_ends_the_waiting(self, nimbo_log):
        # Not text in the remote's encoding: the same at every reading.
        remote = CannedRemote(UnicodeDecodeError("utf-8", b"\xff", 0, 1, "invalid start byte"))
        block = placed(remote)
        block.jobs = [job("4", "RUNNING"), job("5", "COMPLETED")]
        assert block.isWaitingForJob is False and block.status is Status.UNKNOWN
        assert [j.state for j in block.jobs] == [Status.UNKNOWN, Status.UNKNOWN]
        assert nimbo_log.records[0].getMessage() == (
            "Could not update the logs for job 4: 'utf-8' codec can't decode byte 0xff in position 0: "
            "invalid start byte"
        )
        calls = len(remote.calls)
        assert block.isWaitingForJob is False and len(remote.calls) == calls


class TestWaiting:
    @pytest.mark.parametrize(
        "state, waiting",
        [
            ("PENDING", True),
            ("RUNNING", True),
            ("COMPLETED", False),
            ("FAILED", False),
            ("UNKNOWN", False),
            ("TIMEOUT", False),
        ],
    )
    def test_waiting_follows_the_refreshed_state(self, state, waiting):
        block = placed(CannedRemote(refreshed(state)))
        block.jobs = [job("1", "PENDING")]
        assert block.isWaitingForJob is waiting

    def test_errors_of_the_test_are_wrapped(self, nimbo_log):
        class Odd:
            # Not a finished state; asking whether it is a running one fails.
            def __eq__(self, other):
                if other is Status.RUNNING:
                    raise KeyError("odd")
                return False

        class Block(SlurmBlock):
            def parseStatus(self, skipCompleted=True):
                self.status = Odd()
                return self.status

        block = Block("B", "D", None, None, id="b")
        with pytest.raises(Exception) as e:
            block.isWaitingForJob
        assert str(e.value) == "An error occurred while checking if the job is finished."
        assert isinstance(e.value.__cause__, KeyError)
        assert nimbo_log.records[-1].getMessage() == (
            "An error occurred while checking if the job is finished for block B: 'odd'"
        )


class TestCancel:
    def test_one_scancel_for_every_job(self):
        remote = CannedRemote("")
        block = placed(remote)
        block.jobs = [job("11", "RUNNING"), job("12", "COMPLETED"), job("13", "PENDING")]
        block.cancelAllJobs()
        assert remote.calls == [{"command": "scancel 11,12,13", "timeout": 20, "env": None}]
        assert [j.state for j in block.jobs] == [Status.RUNNING, Status.COMPLETED, Status.PENDING]

    def test_nothing_to_cancel(self):
        remote = CannedRemote("")
        placed(remote).cancelAllJobs()
        assert remote.calls == []

    def test_errors_pass(self):
        block = placed(CannedRemote(CommandFailed("Command timed out after 20 s")))
        block.jobs = [job("11", "RUNNING")]
        with pytest.raises(CommandFailed):
            block.cancelAllJobs()


# -- saving and restoring ---------------------------------------------------------------------


class TestJobIDs:
    """IDs from a flow file reach scancel, scontrol, sacct and squeue: only Slurm's forms are accepted."""

    @pytest.mark.parametrize(
        "field, value, message",
        [
            ("JobId", "--me", "Invalid Slurm job ID '--me'"),
            ("JobId", "--user=root", "Invalid Slurm job ID '--user=root'"),
            ("JobId", "12; rm -rf ~", "Invalid Slurm job ID '12; rm -rf ~'"),
            ("JobId", "", "Invalid Slurm job ID ''"),
            ("JobId", "12_", "Invalid Slurm job ID '12_'"),
            ("job_id", "١٢", "Invalid Slurm job ID '١٢'"),
            ("ArrayJobId", "-1", "Invalid Slurm array job ID '-1'"),
            ("ArrayTaskId", "$(id)", "Invalid Slurm array task ID '$(id)'"),
        ],
    )
    def test_a_saved_job_with_another_id_is_refused(self, field, value, message):
        block = declare().copy()
        entry = {"JobState": "RUNNING", field: value}
        if field not in ("JobId", "job_id"):
            entry["JobId"] = "12"
        with pytest.raises(ValueError) as e:
            block._parseInternalVariables({"status": "RUNNING", "jobs": [entry]})
        assert str(e.value) == "Could not restore the Slurm jobs of block 'cluster_run': " + message
        assert block.jobs == []

    @pytest.mark.parametrize(
        "fields",
        [
            dict(JobId="12"),
            dict(JobId="12_3"),
            dict(JobId="12_[1-5]"),
            dict(JobId="12_[1,3-7:2%2]"),
            dict(JobId="13", ArrayJobId="12", ArrayTaskId="1"),
            dict(JobId="12", ArrayJobId="12", ArrayTaskId="0-3%2"),
            dict(JobId="12", ArrayJobId="12", ArrayTaskId="1,3,5"),
        ],
    )
    def test_slurms_forms_are_restored(self, fields):
        block = declare().copy()
        block._parseInternalVariables({"jobs": [dict(fields, JobState="RUNNING")]})
        assert block.jobs[0].job_id == fields["JobId"]

    def test_cancelling_runs_nothing_for_an_id_set_by_code(self):
        remote = CannedRemote("")
        block = placed(remote)
        block.jobs = [job("11", "RUNNING"), job("--me", "RUNNING")]
        with pytest.raises(ValueError) as e:
            block.cancelAllJobs()
        assert str(e.value) == "Invalid Slurm job ID '--me'" and remote.calls == []
        with pytest.raises(ValueError):
            block.jobs[1].cancel(remote)
        assert remote.calls == []

    def test_a_refresh_runs_nothing_for_an_id_set_by_code(self, nimbo_log):
        remote = CannedRemote(refreshed("RUNNING"))
        block = placed(remote)
        block.jobs = [job("--me", "RUNNING")]
        assert block.isWaitingForJob is False and block.jobs[0].state is Status.UNKNOWN
        assert remote.calls == []
        assert (
            nimbo_log.records[0].getMessage() == "Could not update the logs for job --me: Invalid Slurm job ID '--me'"
        )


class TestSavedFlow:
    def test_minimal_and_full_forms(self):
        block = placed(CannedRemote(""))
        block.status = Status.RUNNING
        block.jobs = [SlurmJob.parseScontrolToSlurmJob(fixture("s2_scontrol_running").stdout)]
        minimal = block._minimalEncode()
        assert list(minimal)[-3:] == ["status", "jobs", "executeSecondAction"]
        assert (minimal["status"], minimal["executeSecondAction"]) == ("RUNNING", False)
        assert minimal["jobs"] == [block.jobs[0].toDict()]
        full = block._toDict()
        assert full["jobs"] == minimal["jobs"] and full["status"] == "RUNNING" and full["type"] == "slurm"
        json.dumps(full)

    def test_round_trip_through_a_flow_file(self, tmp_path):
        block = placed(CannedRemote(""))
        block.status = Status.RUNNING
        block.jobs = [
            SlurmJob.parseScontrolToSlurmJob(fixture(name).stdout)
            for name in ("s2_scontrol_running", "s4_scontrol_failed", "s2_scontrol_pending_held")
        ]
        block.jobs[0].stdout_content = "partial output\n"
        block._executeSecondAction = True
        path = tmp_path / "run.flow"
        Flow(path=str(path), blocks=[block]).write()
        entry = json.loads(path.read_text())["blocks"][0]

        restored = declare().copy()
        restored._parseInternalVariables(entry)
        assert restored.status is Status.RUNNING and restored._executeSecondAction is False
        for old, new in zip(block.jobs, restored.jobs, strict=True):
            for name in SlurmJob.model_fields:
                assert getattr(new, name) == getattr(old, name), name
        first = restored.jobs[0]
        assert first.start_time - first.submit_time == block.jobs[0].start_time - block.jobs[0].submit_time

    def test_a_flow_with_text_that_is_not_unicode_still_saves(self, tmp_path):
        # "\udcff" in a flow file comes back as a lone surrogate; so does output
        # a remote decoded with surrogateescape.
        block = declare().copy()
        block._parseInternalVariables(
            {
                "status": "RUNNING",
                "jobs": [{"JobId": "1", "JobState": "RUNNING", "JobName": "r\udcffun", "StdOutContent": "x"}],
            }
        )
        block.jobs[0].stderr_content = b"caf\xe9".decode("utf-8", "surrogateescape")
        for form in (block._minimalEncode(), block._toDict()):
            (stored,) = form["jobs"]
            assert (stored["JobName"], stored["StdErrContent"]) == ("r\ufffdun", "caf\ufffd")
            json.dumps(form, ensure_ascii=False).encode()
        path = tmp_path / "run.flow"
        block.flow = Flow(path=str(path), blocks=[block])
        block.flow.write()
        reopened = declare().copy()
        reopened._parseInternalVariables(json.loads(path.read_text(encoding="utf-8"))["blocks"][0])
        assert reopened.jobs[0].job_name == "r\ufffdun"

    @pytest.mark.parametrize(
        "entry, status",
        [
            ({}, Status.IDLE),
            ({"status": "COMPLETED"}, Status.COMPLETED),
            ({"status": "weird"}, Status.UNKNOWN),
            ({"status": "running\n"}, Status.RUNNING),
        ],
    )
    def test_status_defaults_and_lenient_text(self, entry, status):
        block = declare().copy()
        block._parseInternalVariables(entry)
        assert block.status is status

    def test_empty_jobs_keep_the_current_ones(self):
        block = declare().copy()
        block.jobs = kept = [job("1", "RUNNING")]
        block._parseInternalVariables({"jobs": []})
        assert block.jobs is kept
        block._parseInternalVariables({"jobs": None})
        assert block.jobs is kept

    @pytest.mark.parametrize(
        "entries, message",
        [
            ([None], "SlurmJob() argument after ** must be a mapping, not NoneType"),
            ([["JobId", "1"]], "SlurmJob() argument after ** must be a mapping, not list"),
        ],
    )
    def test_job_entries_must_be_mappings(self, entries, message):
        block = declare().copy()
        with pytest.raises(TypeError) as e:
            block._parseInternalVariables({"jobs": entries})
        assert str(e.value) == message and block.jobs == []

    def test_argument_type(self):
        with pytest.raises(TypeError) as e:
            declare().copy()._parseInternalVariables([])
        assert str(e.value) == type_error("blockJSON", "dict", "list")


# -- a block's life ----------------------------------------------------------------------------


def test_life_of_a_slurm_block(tmp_path, monkeypatch):
    """submit -> pending -> running -> completed -> final action, against recorded answers."""
    cluster = FakeCluster(tmp_path / "cluster")
    for key, value in cluster.environ().items():
        monkeypatch.setenv(key, value)
    jobs_dir = tmp_path / "jobs"
    jobs_dir.mkdir()
    script = jobs_dir / "sleep.sh"
    script.write_text("#!/bin/sh\nsleep $1\n")
    cluster.answer(f"sbatch --job-name=life {script}", "live_sbatch_life")
    cluster.answer(
        "scontrol show jobid 9 -d --oneline",
        "live_scontrol_life_pending",
        "live_scontrol_life_pending",
        "live_scontrol_life_running",
        "live_scontrol_life_completed",
    )

    def submit(block):
        block.extraData["job"] = block.remote.submitJob(str(script), arguments=["--job-name=life"])

    def collect(block):
        finished = block.jobs[0]
        block.setOutput("log", f"{finished.job_id} {finished.state} {finished.exit_code}")

    flow_path = tmp_path / "life.flow"
    flow = Flow(path=str(flow_path))
    block = declare(submit, collect).copy()
    # A placed block has its own extraData (restoring gives it one); without it the action
    # would write into the class's shared dictionary and leak into every later test.
    block.extraData = {}
    flow.blocks.append(block)
    block.flow = flow
    block._setRemote(LocalRemote(workDir=str(tmp_path)))
    block._cleanRun()
    block()
    assert block.extraData["job"] == "9" and block.status is Status.PENDING
    saved = json.loads(flow_path.read_text())["blocks"][0]
    assert saved["status"] == "PENDING" and saved["jobs"][0]["JobId"] == "9"

    # The host restarts between polls: the flow file carries the job on.
    block = declare(submit, collect).copy()
    block._parseInternalVariables(saved)
    block.flow = flow
    block._setRemote(LocalRemote(workDir=str(tmp_path)))
    states = []
    while block.isWaitingForJob:
        states.append(block.status)
        assert len(states) < 10
    assert states == [Status.PENDING, Status.RUNNING] and block.status is Status.COMPLETED
    # The recording names the script as the cluster saw it (/tmp/sl/sleep.sh 2).
    assert block.jobs[0].job_name == "life" and block.jobs[0].command == "/tmp/sl/sleep.sh 2"

    block._executeSecondAction = True
    assert block() == {"log": "9 COMPLETED 0:0"}
    assert block._executeSecondAction is False
    assert cluster.calls.count("scontrol show jobid 9 -d --oneline") == 4
