"""Submitting, cancelling and refreshing Slurm jobs.

Command lines are checked exactly against a remote that records them
(CannedRemote); the flows run a real shell through the host's LocalRemote
against stand-in Slurm tools that answer with recordings (FakeCluster).
"""

import os
import shutil

import pydantic
import pytest
from Server.RemotesManager import CommandFailed, LocalRemote

from helpers import type_error
from NimboAPI import plugins
from NimboAPI.plugins import SlurmJob, Status
from slurm_fakes import CannedRemote, FakeCluster, fixture

S = SlurmJob.SEPARATOR
SUBMIT = (
    "jobid=$(sbatch {} {} | awk '{{print $4}}'); if [ -z \"$jobid\" ]; then exit 1; fi; "
    "scontrol show jobid $jobid -d --oneline"
)


def answers(*names):
    """What the shell prints for several scontrol answers separated by `echo SEPARATOR`."""
    return (S + "\n").join(fixture(name).stdout for name in names)


@pytest.fixture
def cluster(tmp_path, monkeypatch):
    fake = FakeCluster(tmp_path / "cluster")
    for key, value in fake.environ().items():
        monkeypatch.setenv(key, value)
    return fake


@pytest.fixture
def local(tmp_path):
    return LocalRemote(workDir=str(tmp_path))


@pytest.fixture
def jobs_dir(tmp_path):
    path = tmp_path / "jobs"
    path.mkdir()
    return path


# -- submission --------------------------------------------------------------------------


class TestSubmissionLine:
    def test_one_script_without_a_directory(self):
        remote = CannedRemote(fixture("s2_scontrol_running").stdout)
        SlurmJob._submitJob(remote, ["run.sh"])
        assert remote.calls == [{"command": "cd . && " + SUBMIT.format("", "run.sh"), "timeout": None, "env": None}]
        assert remote.commands[0].startswith("cd . && jobid=$(sbatch  run.sh |")

    def test_without_changing_directory(self):
        remote = CannedRemote(fixture("s2_scontrol_running").stdout)
        SlurmJob._submitJob(remote, ["/w/run.sh"], changeDir=0, env={"A": "1"})
        assert remote.calls == [{"command": SUBMIT.format("", "/w/run.sh"), "timeout": None, "env": {"A": "1"}}]

    def test_two_scripts_with_options_in_one_call(self):
        remote = CannedRemote(answers("s2_scontrol_running", "s2_scontrol_pending_resources"))
        jobs = SlurmJob._submitJob(remote, ["/w/a.sh", "/w/b.sh"], True, ["--time=01:00:00", "--exclusive"])
        assert remote.commands == [
            'cd /w && jobid=$(sbatch --time="01:00:00" "--exclusive" /w/a.sh | awk \'{print $4}\'); '
            'if [ -z "$jobid" ]; then exit 1; fi; scontrol show jobid $jobid -d --oneline; echo ' + S + ";"
            'cd /w && jobid=$(sbatch --time="01:00:00" "--exclusive" /w/b.sh | awk \'{print $4}\'); '
            'if [ -z "$jobid" ]; then exit 1; fi; scontrol show jobid $jobid -d --oneline'
        ]
        assert [(j.job_id, j.state) for j in jobs] == [("6", Status.RUNNING), ("7", Status.PENDING)]

    @pytest.mark.parametrize(
        "option, quoted",
        [
            ("--partition=short", '--partition="short"'),
            ("--job-name=my 'first' job", '--job-name="my_first_job"'),
            ('--job-name="quoted name"', '--job-name="quoted_name"'),
            ("--export=A=1,B=2", '--export="A=1,B=2"'),
            ("--dependency=afterok:12345", '--dependency="afterok:12345"'),
            ("--exclusive", '"--exclusive"'),
            # What a double-quoted word would still expand is passed literally.
            ("--comment=$(reboot)", '--comment="\\$(reboot)"'),
            ("--comment=`id`\\", '--comment="\\`id\\`\\\\"'),
            ("--x$(id)=1", "'--x$(id)'=\"1\""),
        ],
    )
    def test_options_are_quoted(self, option, quoted):
        remote = CannedRemote(fixture("s2_scontrol_running").stdout)
        SlurmJob._submitJob(remote, ["/w/run.sh"], False, [option])
        assert remote.commands == [SUBMIT.format(quoted, "/w/run.sh")]

    @pytest.mark.parametrize(
        "path, cd, script",
        [
            ("/my jobs/run.sh", "'/my jobs'", "'/my jobs/run.sh'"),
            ("~/jobs/run.sh", "~/jobs", "~/jobs/run.sh"),
            ("~/My Jobs/run.sh", "~/'My Jobs'", "~/'My Jobs/run.sh'"),
            ("~ana/a b/run.sh", "~ana/'a b'", "~ana/'a b/run.sh'"),
            ("~/run.sh", "~", "~/run.sh"),
            ("/w/$(touch x)/run.sh", "'/w/$(touch x)'", "'/w/$(touch x)/run.sh'"),
            ("/w/a;b`id`.sh", "/w", "'/w/a;b`id`.sh'"),
            ("/w/it's.sh", "/w", "'/w/it'\\''s.sh'"),
            ("--wrap=id", ".", "./--wrap=id"),
            ("-x/run.sh", "./-x", "./-x/run.sh"),
            ("~-/run.sh", "'~-'", "'~-/run.sh'"),
        ],
    )
    def test_a_script_path_is_one_shell_word(self, path, cd, script):
        remote = CannedRemote(fixture("s2_scontrol_running").stdout)
        SlurmJob._submitJob(remote, [path])
        assert remote.commands == [f"cd {cd} && " + SUBMIT.format("", script)]

    def test_no_scripts_submit_nothing(self):
        remote = CannedRemote("unused")
        assert SlurmJob._submitJob(remote, []) == []
        assert remote.calls == []

    @pytest.mark.parametrize(
        "args, message",
        [
            (((), None, None), type_error("scripts", "list", "tuple")),
            ((None, None, None), type_error("scripts", "list", "NoneType")),
            ((["a.sh"], "--exclusive", None), type_error("arguments", "list", "str")),
            ((["a.sh"], None, [("A", "1")]), type_error("env", "dict", "list")),
        ],
    )
    def test_argument_types_before_any_command(self, args, message):
        remote = CannedRemote("unused")
        scripts, arguments, env = args
        with pytest.raises(TypeError) as e:
            SlurmJob._submitJob(remote, scripts, True, arguments, env)
        assert str(e.value) == message and remote.calls == []

    def test_a_script_path_is_read_as_its_text(self):
        # The folder is taken from the plain text of the path: a str
        # subclass's own methods could make it something that is not text.
        class Path(str):
            def rfind(self, *args):
                return -1

            def __getitem__(self, index):
                return None

        class Script:
            def __str__(self):
                return Path("/w/run.sh")

        remote = CannedRemote(fixture("s2_scontrol_running").stdout)
        SlurmJob._submitJob(remote, [Script()])
        assert remote.commands == ["cd /w && " + SUBMIT.format("", "/w/run.sh")]


class TestSubmissionFailures:
    def test_a_failing_submission_names_the_machine(self):
        cause = CommandFailed("sbatch: error: invalid partition specified: nosuchpart")
        with pytest.raises(Exception) as e:
            SlurmJob._submitJob(CannedRemote(cause, name="hpc"), ["/w/run.sh"])
        assert type(e.value) is Exception
        assert str(e.value) == (
            "Error submitting job. Does the machine 'hpc' have SLURM installed? "
            "sbatch: error: invalid partition specified: nosuchpart"
        )
        assert e.value.__cause__ is cause

    def test_an_unreadable_answer_is_a_failed_submission(self):
        with pytest.raises(Exception) as e:
            SlurmJob._submitJob(CannedRemote("Segmentation fault\n"), ["/w/run.sh"])
        assert str(e.value).startswith(
            "Error submitting job. Does the machine 'cluster' have SLURM installed? 2 validation errors for SlurmJob"
        )
        assert isinstance(e.value.__cause__, pydantic.ValidationError)

    def test_fewer_answers_than_scripts_keep_what_was_read(self):
        jobs = SlurmJob._submitJob(CannedRemote(fixture("s2_scontrol_running").stdout), ["/w/a.sh", "/w/b.sh"])
        assert [j.job_id for j in jobs] == ["6"]


class TestJobArrays:
    def test_tasks_follow_every_script_record(self):
        remote = CannedRemote(
            answers("s3_scontrol_array_just_submitted", "s2_scontrol_running"),
            answers(
                "s3_scontrol_array_task3_pending",
                "s3_scontrol_array_task3_pending",
                "s3_scontrol_array_task3_pending",
                "s3_scontrol_array_task3_pending",
            ),
        )
        jobs = SlurmJob._submitJob(remote, ["/w/array.sh", "/w/sleep.sh"])
        assert remote.commands[1] == (f"; echo {S};").join(f"scontrol show jobid 9_{i} -d --oneline" for i in range(4))
        assert remote.calls[1]["env"] is None
        assert [(j.job_id, j.array_task_id) for j in jobs] == [
            ("9", "0-3%2"),
            ("6", None),
            ("9", "3"),
            ("9", "3"),
            ("9", "3"),
            ("9", "3"),
        ]
        assert len({id(j) for j in jobs}) == 6

    @pytest.mark.parametrize(
        "task_range, indices",
        [
            ("0-3%2", [0, 1, 2, 3]),
            ("5-5", [5]),
            ("1,3,5", [1, 3, 5]),
            ("0-6:3%1", [0, 3, 6]),
            ("1-2,8", [1, 2, 8]),
        ],
    )
    def test_task_ranges(self, task_range, indices):
        line = fixture("s3_scontrol_array_just_submitted").stdout.replace(
            "ArrayTaskId=0-3%2", "ArrayTaskId=" + task_range
        )
        remote = CannedRemote(line, answers(*["s3_scontrol_array_task3_pending"] * len(indices)))
        SlurmJob._submitJob(remote, ["/w/array.sh"])
        assert remote.commands[1] == (f"; echo {S};").join(f"scontrol show jobid 9_{i} -d --oneline" for i in indices)

    @pytest.mark.parametrize(
        "first_read, asked, tasks",
        [
            # Tasks 0 and 1 started before the first read: the pending rest 2-3
            # comes first, then one record per task started.
            ("s3_scontrol_array_running", ["9_2", "9_3"], [("10", "0", Status.RUNNING), ("11", "1", Status.RUNNING)]),
            # Every task started, two of them already ended: nothing left to ask.
            (
                "s3_scontrol_array_mixed_completed_running",
                [],
                [
                    ("10", "0", Status.COMPLETED),
                    ("11", "1", Status.COMPLETED),
                    ("12", "2", Status.RUNNING),
                    ("9", "3", Status.RUNNING),
                ],
            ),
        ],
    )
    def test_every_task_of_every_record_of_the_first_read(self, first_read, asked, tasks):
        remote = CannedRemote(fixture(first_read).stdout, answers(*["s3_scontrol_array_task3_pending"] * len(asked)))
        jobs = SlurmJob._submitJob(remote, ["/w/array.sh"])
        assert (jobs[0].job_id, jobs[0].array_job_id) == ("9", "9") and len(jobs) == 5
        assert [(j.job_id, j.array_task_id, j.state) for j in jobs[1 : len(tasks) + 1]] == tasks
        assert remote.commands[1:] == (
            [(f"; echo {S};").join(f"scontrol show jobid {a} -d --oneline" for a in asked)] if asked else []
        )

    def test_a_record_of_one_task_is_that_tasks_record(self):
        line = fixture("s3_scontrol_array_just_submitted").stdout.replace("ArrayTaskId=0-3%2", "ArrayTaskId=7")
        remote = CannedRemote(line)
        jobs = SlurmJob._submitJob(remote, ["/w/array.sh"])
        assert [(j.job_id, j.array_task_id) for j in jobs] == [("9", "7"), ("9", "7")] and jobs[0] is not jobs[1]
        assert len(remote.calls) == 1

    def test_an_empty_range_asks_for_nothing_more(self):
        line = fixture("s3_scontrol_array_just_submitted").stdout.replace("ArrayTaskId=0-3%2", "ArrayTaskId=3-1")
        remote = CannedRemote(line)
        assert [j.array_task_id for j in SlurmJob._submitJob(remote, ["/w/array.sh"])] == ["3-1"]
        assert len(remote.calls) == 1

    @pytest.mark.parametrize("task_range", ["1-2-3", "0-8:0", "1:2:3", "0-99999999", "0-9223372036854775807:9"])
    def test_a_range_that_is_no_range_fails_after_submitting(self, task_range):
        line = fixture("s3_scontrol_array_just_submitted").stdout.replace(
            "ArrayTaskId=0-3%2", "ArrayTaskId=" + task_range
        )
        remote = CannedRemote(line)
        with pytest.raises(ValueError):
            SlurmJob._submitJob(remote, ["/w/array.sh"])
        assert len(remote.calls) == 1

    def test_an_array_too_large_for_one_command_line(self, local, tmp_path, monkeypatch):
        # 1,500 task queries in one line exceed what the kernel passes as one
        # argument to sh -c; asked in batches, every task gets its record.
        tasks = 1_500
        tools = tmp_path / "tools"
        tools.mkdir()
        (tools / "sbatch").write_text('#!/bin/sh\necho "Submitted batch job 9"\n')
        (tools / "scontrol").write_text(
            "#!/bin/sh\n"
            f'if [ "$3" = 9 ]; then echo "JobId=9 ArrayJobId=9 ArrayTaskId=0-{tasks - 1} JobState=PENDING"\n'
            'else echo "JobId=9 ArrayJobId=9 ArrayTaskId=${3#9_} JobState=PENDING"; fi\n'
        )
        for tool in ("sbatch", "scontrol"):
            (tools / tool).chmod(0o755)
        monkeypatch.setenv("PATH", f"{tools}:{os.environ['PATH']}")
        jobs = SlurmJob._submitJob(local, [str(tmp_path / "big.sh")])
        assert [j.array_task_id for j in jobs] == [f"0-{tasks - 1}"] + [str(i) for i in range(tasks)]

    def test_submitting_an_array_through_a_shell(self, cluster, local, jobs_dir):
        script = jobs_dir / "array.sh"
        script.write_text("#!/bin/sh\n#SBATCH --array=0-3%2\necho task\n")
        cluster.answer(f"sbatch --job-name=arr_job {script}", "live_sbatch_array")
        cluster.answer("scontrol show jobid 5 -d --oneline", "live_scontrol_array_just_submitted")
        for i in range(4):
            cluster.answer(f"scontrol show jobid 5_{i} -d --oneline", f"live_scontrol_array_task{i}_just_submitted")
        jobs = SlurmJob._submitJob(local, [str(script)], arguments=["--job-name=arr_job"])
        assert [(j.job_id, j.array_job_id, j.array_task_id, j.state) for j in jobs] == [
            ("5", "5", "0-3%2", Status.PENDING)
        ] + [("5", "5", str(i), Status.PENDING) for i in range(4)]
        assert all(j.job_name == "arr_job" for j in jobs)


class TestSubmittingThroughAShell:
    def test_each_script_gets_its_record(self, cluster, local, jobs_dir):
        cluster.answer(f"sbatch {jobs_dir}/a.sh", "s2_sbatch_running")
        cluster.answer(f"sbatch {jobs_dir}/b.sh", "s2_sbatch_held")
        cluster.answer("scontrol show jobid 6 -d --oneline", "s2_scontrol_running")
        cluster.answer("scontrol show jobid 8 -d --oneline", "s2_scontrol_pending_held")
        jobs = SlurmJob._submitJob(local, [f"{jobs_dir}/a.sh", f"{jobs_dir}/b.sh"])
        assert [(j.job_id, j.state, j.job_name) for j in jobs] == [
            ("6", Status.RUNNING, "my_job"),
            ("8", Status.PENDING, "held job with spaces"),
        ]
        assert cluster.calls == [
            f"sbatch {jobs_dir}/a.sh",
            "scontrol show jobid 6 -d --oneline",
            f"sbatch {jobs_dir}/b.sh",
            "scontrol show jobid 8 -d --oneline",
        ]

    def test_a_refused_script_stops_the_line(self, cluster, local, jobs_dir):
        cluster.answer(f"sbatch -p nosuchpart {jobs_dir}/a.sh", "err_sbatch_bad_partition")
        with pytest.raises(Exception) as e:
            SlurmJob._submitJob(local, [f"{jobs_dir}/a.sh", f"{jobs_dir}/b.sh"], arguments=["-p nosuchpart"])
        assert str(e.value).startswith("Error submitting job. Does the machine 'local' have SLURM installed? ")
        assert "invalid partition specified: nosuchpart" in str(e.value)
        assert cluster.calls == [f"sbatch -p nosuchpart {jobs_dir}/a.sh"]

    @pytest.mark.parametrize(
        "folder, name",
        [
            ("My Jobs", "run me.sh"),
            ("$(touch PWNED)", "a.sh"),
            ("jobs", "`touch PWNED`.sh"),
            ("jobs", "a; touch PWNED; .sh"),
            ("it's", "$HOME.sh"),
        ],
    )
    @pytest.mark.parametrize("from_home", [False, True], ids=["absolute", "home"])
    def test_a_path_runs_nothing_and_reaches_sbatch_whole(self, local, tmp_path, monkeypatch, folder, name, from_home):
        # Stand-ins that print what the shell gave them: sbatch its arguments
        # one per line and the folder it ran in.
        tools = tmp_path / "tools"
        tools.mkdir()
        seen = tmp_path / "sbatch.args"
        (tools / "sbatch").write_text(
            f'#!/bin/sh\nprintf "%s\\n" "$#" "$@" "$PWD" > "{seen}"\necho "Submitted batch job 7"\n'
        )
        (tools / "scontrol").write_text("#!/bin/sh\necho 'JobId=7 JobState=PENDING'\n")
        for tool in ("sbatch", "scontrol"):
            (tools / tool).chmod(0o755)
        home = tmp_path / "home"
        (home / folder).mkdir(parents=True)
        script = home / folder / name
        script.write_text("#!/bin/sh\ntrue\n")
        monkeypatch.setenv("PATH", f"{tools}:{os.environ['PATH']}")
        monkeypatch.setenv("HOME", str(home))
        path = f"~/{folder}/{name}" if from_home else str(script)
        jobs = SlurmJob._submitJob(local, [path])
        assert [j.job_id for j in jobs] == ["7"]
        assert seen.read_text().splitlines() == ["1", str(script), str(home / folder)]
        assert not list(tmp_path.rglob("PWNED"))

    def test_no_slurm_on_the_machine(self, local, jobs_dir, tmp_path, monkeypatch):
        tools = tmp_path / "no-slurm"
        tools.mkdir()
        (tools / "awk").symlink_to(shutil.which("awk"))
        monkeypatch.setenv("PATH", str(tools))
        with pytest.raises(Exception) as e:
            SlurmJob._submitJob(local, [f"{jobs_dir}/a.sh"])
        assert str(e.value) == (
            "Error submitting job. Does the machine 'local' have SLURM installed? /bin/sh: 1: sbatch: not found"
        )


# -- cancel --------------------------------------------------------------------------


def test_cancel_runs_scancel_and_changes_nothing():
    job = SlurmJob.parseScontrolToSlurmJob(fixture("s2_scontrol_running").stdout)
    before = job.toDict()
    remote = CannedRemote("")
    job.cancel(remote)
    assert remote.calls == [{"command": "scancel 6", "timeout": None, "env": None}]
    assert job.toDict() == before
    with pytest.raises(CommandFailed):
        job.cancel(CannedRemote(CommandFailed("Unable to contact slurm controller")))


# -- refresh -----------------------------------------------------------------------------

SACCT = "sacct -j {} -o State,ExitCode,Elapsed -P -n -X"


def refresh_line(script_cat, stdout, stderr, query):
    return (
        f"nimbo_job=$(scontrol show jobid {query} -d --oneline 2>&1); nimbo_status=$?; "
        f"{script_cat} 2>/dev/null; echo {S}; cat {stdout} 2>/dev/null; echo {S}; cat {stderr} 2>/dev/null; "
        f"echo {S}; "
        'printf \'%s\\n\' "$nimbo_job"; [ "$nimbo_status" -eq 0 ]'
    )


def shell_answer(script, out, err, scontrol):
    return f"{script}{S}\n{out}{S}\n{err}{S}\n{scontrol}"


class TestRefresh:
    def test_the_line_for_a_plain_job(self):
        job = SlurmJob(JobId="4", JobState="PENDING", Command="/w/hello.sh", StdOut="/w/4.out", StdErr="/w/4.err")
        remote = CannedRemote(shell_answer("", "", "", fixture("s1_scontrol_completed").stdout))
        job.updateLogs(remote)
        assert remote.calls == [
            {"command": refresh_line("cat /w/hello.sh", "/w/4.out", "/w/4.err", "4"), "timeout": None, "env": None}
        ]

    def test_a_running_job_gets_every_field_and_the_texts(self):
        job = SlurmJob(JobId="6", JobState="PENDING", JobName="stale", StdOutContent="stale")
        remote = CannedRemote(
            shell_answer("#!/bin/sh\nsleep $1\n", "\nstarted\n", "\n", fixture("s2_scontrol_running").stdout)
        )
        job.updateLogs(remote)
        assert (job.state, job.job_name, job.nodes) == (Status.RUNNING, "my_job", "vm")
        assert job.array_job_id is None
        assert (job.script_content, job.stdout_content, job.stderr_content) == (
            "#!/bin/sh\nsleep $1\n",
            "\n\nstarted\n",
            "\n\n",
        )
        assert remote.commands == [refresh_line("cat None", "None", "None", "6")]

    def test_a_script_with_arguments_is_read_from_its_path(self):
        job = SlurmJob.parseScontrolToSlurmJob(fixture("s2_scontrol_running").stdout)
        remote = CannedRemote(shell_answer("", "", "", fixture("s2_scontrol_running").stdout))
        job.updateLogs(remote)
        assert remote.commands == [
            refresh_line(
                "cat '/home/user/jobs/sleep.sh 25' 2>/dev/null || cat /home/user/jobs/sleep.sh",
                "/home/user/jobs/slurm-6.out",
                "/home/user/jobs/slurm-6.out",
                "6",
            )
        ]

    def test_saved_values_reach_the_shell_as_single_words(self):
        job = SlurmJob(JobId="6", JobState="RUNNING", Command="/w/$(id).sh", StdOut="/w/a b.out", StdErr="/w/it's.err")
        remote = CannedRemote(shell_answer("", "", "", fixture("s2_scontrol_running").stdout))
        job.updateLogs(remote)
        assert remote.commands == [refresh_line("cat '/w/$(id).sh'", "'/w/a b.out'", "'/w/it'\\''s.err'", "6")]

    def test_an_array_task_is_asked_for_by_array_and_index(self):
        job = SlurmJob.parseScontrolToSlurmJob(fixture("live_scontrol_array_task0_just_submitted").stdout)
        assert (job.job_id, job.array_task_id) == ("5", "0")
        remote = CannedRemote(shell_answer("", "", "", fixture("live_scontrol_array_task0_running").stdout))
        job.updateLogs(remote)
        assert remote.commands[0].startswith("nimbo_job=$(scontrol show jobid 5_0 -d --oneline 2>&1);")
        assert (job.job_id, job.array_task_id, job.state) == ("6", "0", Status.RUNNING)

    def test_an_array_record_reads_its_own_line(self):
        job = SlurmJob.parseScontrolToSlurmJob(fixture("s3_scontrol_array_just_submitted").stdout)
        job.updateLogs(
            CannedRemote(shell_answer("", "", "", fixture("s3_scontrol_array_mixed_completed_running").stdout))
        )
        assert (job.job_id, job.array_task_id, job.state) == ("9", "3", Status.RUNNING)

    @pytest.mark.parametrize(
        "scontrol, sacct_state",
        [
            ("dbd_scontrol_purged", Status.COMPLETED),
            ("final_scontrol_array_task1_purged", Status.COMPLETED),
        ],
    )
    def test_a_forgotten_job_takes_its_state_from_accounting(self, scontrol, sacct_state, nimbo_log):
        recording = fixture(scontrol)
        job = SlurmJob(JobId="2", JobState="RUNNING", JobName="kept", Command="/w/x.sh")
        failure = CommandFailed(
            "scontrol failed",
            stdout=shell_answer("script\n", "out\n", "err\n", recording.stdout),
            stderr=recording.stderr,
        )
        remote = CannedRemote(failure, " COMPLETED \n")
        job.updateLogs(remote)
        assert job.state is sacct_state and job.job_name == "kept"
        assert remote.commands[1] == SACCT.format(2)
        assert (job.script_content, job.stdout_content) == ("script\n", "\nout\n")
        assert job.stderr_content == "\nerr\n"
        assert nimbo_log.records == []

    def test_a_partly_purged_array_task(self):
        job = SlurmJob(JobId="18", JobState="RUNNING", ArrayJobId="16", ArrayTaskId="3")
        recording = fixture("s5_scontrol_array_task3_cancelled")
        failure = CommandFailed("failed", stdout=shell_answer("", "", "", recording.stdout), stderr="")
        remote = CannedRemote(failure, CommandFailed("Slurm accounting storage is disabled"), "CANCELLED\n")
        job.updateLogs(remote)
        assert remote.commands[1:] == [SACCT.format("16_3"), "squeue -j 16_3 --format='%T' --noheader"]
        assert job.state is Status.CANCELLED

    @pytest.mark.parametrize(
        "output, message",
        [
            ("no markers at all", "list index out of range"),
            (f"a{S}b{S}c", "list index out of range"),
        ],
    )
    def test_an_answer_without_sections_is_logged_and_unknown(self, output, message, nimbo_log):
        job = SlurmJob(JobId="6", JobState="RUNNING")
        job.updateLogs(CannedRemote(output))
        assert job.state is Status.UNKNOWN and job.completed
        assert [(r.levelname, r.getMessage()) for r in nimbo_log.records] == [
            ("ERROR", f"Could not update the logs for job 6: {message}")
        ]

    def test_an_unreadable_record_is_logged_and_unknown(self, nimbo_log):
        job = SlurmJob(JobId="6", JobState="RUNNING")
        job.updateLogs(CannedRemote(shell_answer("s", "o", "e", "Segmentation fault")))
        assert job.state is Status.UNKNOWN and job.script_content is None
        assert (
            nimbo_log.records[0]
            .getMessage()
            .startswith("Could not update the logs for job 6: 2 validation errors for SlurmJob")
        )

    @pytest.mark.parametrize(
        "failure",
        [
            lambda: CommandFailed("Command timed out after 30 s", stdout="", stderr=""),
            lambda: CommandFailed("Connection reset by peer"),
            lambda: CommandFailed(
                "slurm_load_jobs error: Unable to contact slurm controller (connect failure)",
                stdout=shell_answer("#!/bin/sh\n", "\nnew output\n", "\n", fixture("down_scontrol").stderr),
                stderr="",
            ),
        ],
        ids=["timeout", "dropped connection", "controller down"],
    )
    def test_a_failed_line_leaves_the_record_for_the_next_reading(self, failure):
        job = SlurmJob(JobId="6", JobState="RUNNING", StdOutContent="\nold output\n")
        before = job.toDict()
        raised = failure()
        remote = CannedRemote(raised)
        with pytest.raises(CommandFailed) as e:
            job.updateLogs(remote)
        assert e.value is raised and job.toDict() == before and len(remote.calls) == 1

    def test_output_that_is_not_utf8_is_read_with_replacements(self, local, tmp_path, monkeypatch):
        tools = tmp_path / "tools"
        tools.mkdir()
        scontrol = tools / "scontrol"
        scontrol.write_text("#!/bin/sh\necho 'JobId=4 JobState=COMPLETED'\n")
        scontrol.chmod(0o755)
        monkeypatch.setenv("PATH", f"{tools}:{os.environ['PATH']}")
        output = tmp_path / "job.out"
        output.write_bytes(b"caf\xe9 \xff\n")
        job = SlurmJob(JobId="4", JobState="RUNNING", StdOut=str(output), StdErr=str(output))
        job.updateLogs(local)
        assert job.state is Status.COMPLETED and job.stdout_content == "\ncaf\ufffd \ufffd\n"

    def test_remote_errors_leave_the_record(self):
        job = SlurmJob(JobId="6", JobState="RUNNING")
        with pytest.raises(plugins.ResetRemoteException):
            job.updateLogs(CannedRemote(plugins.ResetRemoteException("reset")))
        with pytest.raises(OSError):
            job.updateLogs(CannedRemote(OSError("broken pipe")))
        assert job.state is Status.RUNNING

    def test_a_reset_during_the_accounting_query_is_not_a_job_state(self):
        job = SlurmJob(JobId="2", JobState="RUNNING")
        failure = CommandFailed("x", stdout=shell_answer("", "", "", ""), stderr=fixture("dbd_scontrol_purged").stderr)
        with pytest.raises(plugins.ResetRemoteException):
            job.updateLogs(CannedRemote(failure, plugins.ResetRemoteException("reset")))
        assert job.state is Status.RUNNING

    def test_the_state_is_read_before_the_output(self, local, tmp_path, monkeypatch):
        # A job that ends between the two reads must not be taken as ended
        # with output it had not written when its file was read.
        tools = tmp_path / "tools"
        tools.mkdir()
        output = tmp_path / "job.out"
        output.write_text("started\n")
        scontrol = tools / "scontrol"
        scontrol.write_text(f"#!/bin/sh\necho finished >> {output}\necho 'JobId=4 JobState=COMPLETED'\n")
        scontrol.chmod(0o755)
        monkeypatch.setenv("PATH", f"{tools}:{os.environ['PATH']}")
        job = SlurmJob(JobId="4", JobState="RUNNING", StdOut=str(output), StdErr=str(output))
        job.updateLogs(local)
        assert job.state is Status.COMPLETED and job.stdout_content == "\nstarted\nfinished\n"

    def test_refresh_through_a_shell(self, cluster, local, jobs_dir):
        script = jobs_dir / "hello.sh"
        script.write_text("#!/bin/sh\necho hello\n")
        (jobs_dir / "slurm-4.out").write_text("hello\n")
        cluster.answer("scontrol show jobid 4 -d --oneline", "s1_scontrol_completed", "s1_scontrol_purged")
        cluster.answer(SACCT.format(4), "s1_sacct_purged")
        cluster.answer("squeue -j 4 --format=%T --noheader", "s1_squeue_purged")
        job = SlurmJob(
            JobId="4",
            JobState="RUNNING",
            Command=str(script),
            StdOut=str(jobs_dir / "slurm-4.out"),
            StdErr=str(jobs_dir / "slurm-4.out"),
        )
        job.updateLogs(local)
        assert job.state is Status.COMPLETED and job.exit_code == "0:0"
        # The recording names its own paths; the texts are those of this run's files.
        assert job.stdout_path == "/home/user/jobs/slurm-4.out"
        assert job.script_content == "#!/bin/sh\necho hello\n" and job.stdout_content == "\nhello\n"

        job.stdout_path = job.stderr_path = str(jobs_dir / "slurm-4.out")
        job.command = str(script)
        job.updateLogs(local)
        assert job.state is Status.COMPLETED and job.stdout_content == "\nhello\n"
        assert cluster.calls[-3:] == [
            "scontrol show jobid 4 -d --oneline",
            SACCT.format(4),
            "squeue -j 4 --format=%T --noheader",
        ]


# -- how a job Slurm has forgotten ended --------------------------------------------------


def forgotten_line():
    """updateLogs' answer for a job scontrol has forgotten: the line fails, the file sections are in its output."""
    purged = fixture("dbd_scontrol_purged")
    return CommandFailed("scontrol failed", stdout=shell_answer("", "", "", purged.stdout), stderr=purged.stderr)


def stale_job():
    """A job last read while it ran: scontrol's exit code and run time of that moment."""
    return SlurmJob(JobId="2", JobState="RUNNING", ExitCode="0:0", RunTime="00:02:37")


class TestForgottenJobs:
    @pytest.mark.parametrize(
        "sacct, state, exit_code, elapsed",
        [
            (fixture("live_sacct_failed_parsable").stdout, Status.FAILED, "3:0", "00:00:02"),
            # Unpadded, a cancelled job's state names who cancelled it.
            ("CANCELLED by 0|0:0|00:01:00\n", Status.CANCELLED, "0:0", "00:01:00"),
            # An array's own record: one line per task, no single exit code.
            ("COMPLETED|0:0|00:00:01\nFAILED|1:0|00:00:03\n", Status.FAILED, None, None),
        ],
        ids=["failed", "cancelled", "array"],
    )
    def test_accounting_tells_state_exit_code_and_elapsed_time(self, sacct, state, exit_code, elapsed):
        job = stale_job()
        remote = CannedRemote(forgotten_line(), sacct)
        job.updateLogs(remote)
        assert (job.state, job.exit_code, job.elapsed_time, job.state_assumed) == (state, exit_code, elapsed, False)
        assert remote.commands[1] == SACCT.format(2)

    def test_without_accounting_or_queue_the_state_is_assumed_and_said_so(self, nimbo_log):
        job = stale_job()
        remote = CannedRemote(
            forgotten_line(),
            CommandFailed("Slurm accounting storage is disabled"),
            CommandFailed("slurm_load_jobs error: Invalid job id specified"),
        )
        job.updateLogs(remote)
        # Still COMPLETED, so the final action runs; but nothing pretends to know how the job ended.
        assert (job.state, job.state_assumed, job.exit_code, job.elapsed_time) == (Status.COMPLETED, True, None, None)
        assert [r.getMessage() for r in nimbo_log.records] == [
            "Failed to check sactt state for job 2. Slurm accounting storage is disabled. "
            "Trying with less reliable squeue.",
            "Failed to check Slurm state for job 2. slurm_load_jobs error: Invalid job id specified. "
            "Assuming job ended successfully.",
        ]
        # A resumed run still knows.
        stored = job.toDict()
        assert stored["StateAssumed"] is True and SlurmJob(**stored).state_assumed is True
        # A flow saved before the key existed reads back as a state Slurm reported.
        assert SlurmJob(**{k: v for k, v in stored.items() if k != "StateAssumed"}).state_assumed is False
        # A later reading that knows the state clears it.
        job.updateLogs(CannedRemote(shell_answer("", "", "", fixture("s4_scontrol_failed").stdout)))
        assert (job.state, job.state_assumed) == (Status.FAILED, False) and job.toDict()["StateAssumed"] is False

    def test_the_queue_answering_is_no_assumption(self):
        job = stale_job()
        job.updateLogs(
            CannedRemote(forgotten_line(), CommandFailed("Slurm accounting storage is disabled"), "CANCELLED\n")
        )
        assert (job.state, job.state_assumed, job.exit_code, job.elapsed_time) == (Status.CANCELLED, False, None, None)


class MergedOutput(LocalRemote):
    """A host remote that hands back standard error with the output, as some do."""

    def command(self, command, timeout=None, forceLocal=False, mergeStdErr=False, env=None):
        return super().command(command, timeout, forceLocal, True, env)


@pytest.mark.parametrize("reading", ["updateLogs", "parseStatus"])
def test_files_that_are_gone_read_as_empty(tmp_path, monkeypatch, reading):
    # A cat complaint is no part of a job's script, output or error.
    tools = tmp_path / "tools"
    tools.mkdir()
    (tools / "scontrol").write_text("#!/bin/sh\necho 'JobId=4 JobState=COMPLETED'\n")
    (tools / "scontrol").chmod(0o755)
    monkeypatch.setenv("PATH", f"{tools}:{os.environ['PATH']}")
    remote = MergedOutput(workDir=str(tmp_path))
    job = SlurmJob(
        JobId="4",
        JobState="RUNNING",
        Command=str(tmp_path / "gone.sh 3"),
        StdOut=str(tmp_path / "gone.out"),
        StdErr=str(tmp_path / "gone.err"),
    )
    if reading == "updateLogs":
        job.updateLogs(remote)
    else:
        block = plugins.SlurmBlock("B", "D", None, None, id="b").copy()
        block._setRemote(remote)
        block.jobs = [job]
        block.parseStatus()
    assert (job.state, job.script_content, job.stdout_content, job.stderr_content) == (Status.COMPLETED, "", "\n", "\n")
