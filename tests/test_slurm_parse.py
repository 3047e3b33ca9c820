"""Job states and Slurm job records: reading what scontrol, sacct and squeue print.

The answers are recordings of a real Slurm 22.05 (tests/fixtures/slurm).
"""

import json
import logging
import re
import subprocess
import sys
from datetime import datetime

import pydantic
import pytest
from Server.RemotesManager import CommandFailed

from helpers import type_error
from NimboAPI import plugins
from NimboAPI.plugins import SlurmJob, Status
from slurm_fakes import CannedRemote, fixture


def test_module_order():
    names = [n for n in vars(plugins) if not n.startswith("__")]
    order = ["InputBlock", "NimboPydanticModel", "Status", "RemoteUnion", "SlurmJob", "SlurmBlock", "PlatformType"]
    assert [n for n in names if n in order] == order


# -- Status ----------------------------------------------------------------------------


class TestStatus:
    def test_members_are_their_names_in_declaration_order(self):
        assert [m.name for m in Status] == [
            "BOOT_FAIL",
            "CANCELLED",
            "CANCELLING",
            "COMPLETED",
            "CONFIGURING",
            "COMPLETING",
            "DEADLINE",
            "FAILED",
            "NODE_FAIL",
            "OUT_OF_ME",
            "PENDING",
            "PREEMPTED",
            "RUNNING",
            "RESV_DEL_HOLD",
            "REQUEUE_FED",
            "REQUEUE_HOLD",
            "REQUEUED",
            "RESIZING",
            "REVOKED",
            "SIGNALING",
            "SPECIAL_EXIT",
            "STAGE_OUT",
            "STOPPED",
            "SUSPENDED",
            "TIMEOUT",
            "UNKNOWN",
            "IDLE",
        ]
        assert all(m.value == m.name for m in Status)
        assert type(Status) is type(plugins.Enum) and not issubclass(Status, str)
        assert Status.__doc__ == "The status of the block."

    def test_str_is_the_value_but_the_member_is_not_its_text(self):
        assert str(Status.RUNNING) == "RUNNING" and f"{Status.OUT_OF_ME}" == "OUT_OF_ME"
        assert Status.RUNNING != "RUNNING"
        assert repr(Status.RUNNING) == "<Status.RUNNING: 'RUNNING'>"

    def test_state_sets_are_fresh_lists_in_order(self):
        assert Status.RUNNING_STATUSES() == [
            Status.RUNNING,
            Status.PENDING,
            Status.CANCELLING,
            Status.CONFIGURING,
            Status.COMPLETING,
            Status.RESIZING,
            Status.SIGNALING,
        ]
        assert Status.FAILED_STATUSES() == [
            Status.FAILED,
            Status.CANCELLED,
            Status.BOOT_FAIL,
            Status.NODE_FAIL,
            Status.DEADLINE,
            Status.OUT_OF_ME,
            Status.TIMEOUT,
            Status.PREEMPTED,
            Status.REVOKED,
            Status.STOPPED,
            Status.SPECIAL_EXIT,
        ]
        assert Status.FINISHED_STATUSES() == [Status.COMPLETED, Status.IDLE]
        first = Status.RUNNING_STATUSES()
        first.clear()
        assert len(Status.RUNNING_STATUSES()) == 7

    @pytest.mark.parametrize(
        "text, member",
        [
            ("RUNNING", Status.RUNNING),
            ("running ", Status.RUNNING),
            ("running\n", Status.RUNNING),
            ("cancelled", Status.CANCELLED),
            ("OUT_OF_ME", Status.OUT_OF_ME),
            # What Slurm really prints: scontrol's full spelling of the out-of-memory
            # state, sacct's padded and cut columns, and its "cancelled by UID".
            ("OUT_OF_MEMORY", Status.OUT_OF_ME),
            ("OUT_OF_ME+ ", Status.OUT_OF_ME),
            ("CANCELLED by 1000", Status.CANCELLED),
            ("CANCELLED+", Status.CANCELLED),
            ("  NODE_FAIL ", Status.NODE_FAIL),
            ("node_fail", Status.NODE_FAIL),
            ("RUN NING", Status.RUNNING),
            ("FOO", Status.UNKNOWN),
            ("", Status.UNKNOWN),
            ("   \n", Status.UNKNOWN),
            ("COMPLETED COMPLETED", Status.COMPLETED),
            ("42", Status.UNKNOWN),
            ("é\x00\ud800", Status.UNKNOWN),
        ],
    )
    def test_lenient_lookup(self, text, member):
        assert Status(text) is member

    @pytest.mark.parametrize(
        "name, member",
        [
            ("dbd_sacct_completed", Status.COMPLETED),
            ("dbd_sacct_failed", Status.FAILED),
            ("dbd_sacct_running", Status.PENDING),
            ("dbd_sacct_running2", Status.RUNNING),
            ("dbd_sacct_cancelled_running", Status.CANCELLED),
            ("dbd_sacct_timeout", Status.TIMEOUT),
            ("s2_squeue_running", Status.RUNNING),
            ("s4_squeue_cancelled_running_immediately", Status.COMPLETING),
            ("final_squeue_completed", Status.UNKNOWN),
        ],
    )
    def test_recorded_state_columns(self, name, member):
        assert Status(fixture(name).stdout) is member

    def test_lookup_of_a_non_string_is_a_type_error(self):
        with pytest.raises(TypeError) as e:
            Status(3)
        assert str(e.value) == type_error("value", "str", "int")
        with pytest.raises(TypeError):
            Status(None)

    def test_members_and_values_still_look_up_directly(self):
        assert Status(Status.TIMEOUT) is Status.TIMEOUT
        assert Status["IDLE"] is Status.IDLE


# -- the record --------------------------------------------------------------------------


class TestRecord:
    def test_fields_aliases_and_defaults(self):
        fields = SlurmJob.model_fields
        assert [(name, f.alias) for name, f in fields.items()] == [
            ("job_id", "JobId"),
            ("state", "JobState"),
            ("array_job_id", "ArrayJobId"),
            ("array_task_id", "ArrayTaskId"),
            ("job_name", "JobName"),
            ("user_id", "UserId"),
            ("group_id", "GroupId"),
            ("exit_code", "ExitCode"),
            ("nodes", "NodeList"),
            ("submit_time", "SubmitTime"),
            ("start_time", "StartTime"),
            ("end_time", "EndTime"),
            ("elapsed_time", "RunTime"),
            ("work_dir", "WorkDir"),
            ("command", "Command"),
            ("stdout_path", "StdOut"),
            ("stderr_path", "StdErr"),
            ("stdout_content", "StdOutContent"),
            ("stderr_content", "StdErrContent"),
            ("script_content", "SubmissionScript"),
            ("state_assumed", "StateAssumed"),
        ]
        assert fields["job_id"].is_required() and fields["state"].is_required()
        assert fields["state_assumed"].default is False
        assert all(f.default is None for name, f in fields.items() if name not in ("job_id", "state", "state_assumed"))
        assert issubclass(SlurmJob, plugins.NimboPydanticModel)

    def test_by_name_or_by_alias(self):
        a = SlurmJob(JobId="1", JobState="PENDING", JobName="run")
        b = SlurmJob(job_id="1", state=Status.PENDING, job_name="run")
        assert a == b and a.state is Status.PENDING

    def test_missing_required_fields_fail_validation(self):
        with pytest.raises(pydantic.ValidationError) as e:
            SlurmJob(JobName="run")
        assert {err["loc"][0] for err in e.value.errors()} == {"JobId", "JobState"}

    def test_separator_is_per_process_random_hex(self):
        assert re.fullmatch(r"====NIMBO====[0-9a-f]{32}====NIMBO====", SlurmJob.SEPARATOR)
        assert "SEPARATOR" not in SlurmJob.model_fields
        assert SlurmJob(JobId="1", JobState="RUNNING").SEPARATOR == SlurmJob.SEPARATOR

    @pytest.mark.parametrize(
        "state, completed",
        [
            ("SUSPENDED", True),
            ("REQUEUED", True),
            ("UNKNOWN", True),
            ("COMPLETED", True),
            ("FAILED", True),
            ("PENDING", False),
            ("COMPLETING", False),
            ("RUNNING", False),
        ],
    )
    def test_completed_means_not_running(self, state, completed):
        assert SlurmJob(JobId="1", JobState=state).completed is completed

    @pytest.mark.parametrize(
        "value, expected",
        [
            ("Unknown", None),
            ("N/A", None),
            ("None", None),
            (None, None),
            ("2024-05-01T10:20:30", datetime(2024, 5, 1, 10, 20, 30)),
            (1714558830.5, datetime.fromtimestamp(1714558830.5)),
            (1714558830, datetime.fromtimestamp(1714558830)),
            (datetime(2024, 5, 1, 10, 20, 30), datetime(2024, 5, 1, 10, 20, 30)),
        ],
    )
    def test_the_three_times(self, value, expected):
        job = SlurmJob(JobId="1", JobState="RUNNING", SubmitTime=value, StartTime=value, EndTime=value)
        assert job.submit_time == expected and job.start_time == expected and job.end_time == expected
        assert SlurmJob.parse_datetime(value) == expected

    @pytest.mark.parametrize("value", ["yesterday", "2024-13-01T00:00:00", 1e20, [2024]])
    def test_invalid_times_fail_with_the_value(self, value):
        with pytest.raises(pydantic.ValidationError) as e:
            SlurmJob(JobId="1", JobState="RUNNING", StartTime=value)
        assert e.value.errors()[0]["msg"] == f"Value error, Invalid datetime format: {value}"

    @pytest.mark.parametrize("field", ["SubmitTime", "StartTime", "EndTime"])
    def test_invalid_time_in_any_field(self, field):
        with pytest.raises(pydantic.ValidationError) as e:
            SlurmJob(JobId="1", JobState="RUNNING", **{field: "yesterday"})
        assert e.value.errors()[0]["msg"] == "Value error, Invalid datetime format: yesterday"

    def test_parse_status_is_the_lenient_lookup(self):
        assert SlurmJob.parse_status("completed\n") is Status.COMPLETED
        assert SlurmJob.parse_status(Status.FAILED) is Status.FAILED
        assert SlurmJob(JobId="1", JobState="OUT_OF_MEMORY").state is Status.OUT_OF_ME

    def test_stored_form_round_trip(self):
        job = SlurmJob.parseScontrolToSlurmJob(fixture("s4_scontrol_failed").stdout)
        job.stdout_content = "hello\n"
        stored = job.toDict()
        assert list(stored) == [f.alias for f in SlurmJob.model_fields.values()]
        assert stored["StateAssumed"] is False
        assert stored["JobState"] == "FAILED" and stored["ExitCode"] == "3:0"
        assert stored["StartTime"] == job.start_time.timestamp() and stored["EndTime"] == job.end_time.timestamp()
        assert stored["SubmitTime"] == job.submit_time.timestamp()
        assert json.loads(json.dumps(stored)) == stored
        back = SlurmJob(**stored)
        for name in SlurmJob.model_fields:
            assert getattr(back, name) == getattr(job, name), name
        # The three times come back of one kind, so they can be subtracted.
        assert {back.submit_time.tzinfo, back.start_time.tzinfo, back.end_time.tzinfo} == {None}
        assert back.start_time - back.submit_time == job.start_time - job.submit_time

    @pytest.mark.parametrize(
        "field",
        [
            "job_id",
            "job_name",
            "work_dir",
            "command",
            "stdout_path",
            "stdout_content",
            "stderr_content",
            "script_content",
        ],
    )
    def test_stored_form_of_text_that_is_not_unicode(self, field):
        # A flow file's "\udcff", or output a remote decoded with surrogateescape.
        job = SlurmJob(JobId="1", JobState="RUNNING", StdOutContent="ok")
        setattr(job, field, "bad \udcff byte \ud800")
        stored = job.toDict()
        assert stored[SlurmJob.model_fields[field].alias] == "bad \ufffd byte \ufffd"
        assert json.dumps(stored, ensure_ascii=False).encode()
        # The record itself keeps what it holds.
        assert getattr(job, field) == "bad \udcff byte \ud800"

    def test_update_overwrites_every_field(self):
        job = SlurmJob(JobId="1", JobState="RUNNING", JobName="old", StdOutContent="kept?")
        job.update(SlurmJob(JobId="1", JobState="COMPLETED"))
        assert job.state is Status.COMPLETED and job.job_name is None and job.stdout_content is None


# -- scontrol ----------------------------------------------------------------------------


def scontrol_job(name, **expected):
    return pytest.param(name, expected, id=name)


@pytest.mark.parametrize(
    "name, expected",
    [
        scontrol_job(
            "s2_scontrol_running",
            job_id="6",
            state=Status.RUNNING,
            job_name="my_job",
            nodes="vm",
            command="/home/user/jobs/sleep.sh 25",
            stdout_path="/home/user/jobs/slurm-6.out",
            exit_code="0:0",
            user_id="root(0)",
            start_time=datetime(2026, 12, 12, 12, 48, 55),
            end_time=None,
        ),
        scontrol_job(
            "s2_scontrol_pending_held",
            job_id="8",
            state=Status.PENDING,
            job_name="held job with spaces",
            nodes="",
            command="/home/user/jobs/sleep.sh 5",
            work_dir="/home/user/jobs",
            start_time=None,
        ),
        scontrol_job("s2_scontrol_pending_resources", job_id="7", state=Status.PENDING),
        scontrol_job("s2_scontrol_cancelled_held", job_id="8", state=Status.CANCELLED, job_name="held job with spaces"),
        scontrol_job("s1_scontrol_completed", job_id="4", state=Status.COMPLETED, exit_code="0:0"),
        scontrol_job("s4_scontrol_failed", job_id="14", state=Status.FAILED, exit_code="3:0"),
        scontrol_job("s4_scontrol_timeout", job_id="13", state=Status.TIMEOUT, job_name="timeout_job"),
        scontrol_job("s4_scontrol_cancelled_running_immediately", job_id="15", state=Status.COMPLETING),
        scontrol_job("s6_scontrol_dependency_never_satisfied", job_id="22", state=Status.PENDING, job_name="never_job"),
        scontrol_job("err_scontrol_too_many_cpus_pending", job_id="26", state=Status.PENDING),
        scontrol_job(
            "s3_scontrol_array_just_submitted",
            job_id="9",
            state=Status.PENDING,
            array_job_id="9",
            array_task_id="0-3%2",
        ),
        scontrol_job("s3_scontrol_array_task3_pending", job_id="9", state=Status.PENDING, array_task_id="3"),
        scontrol_job(
            "s3_scontrol_array_task1_running",
            job_id="11",
            state=Status.RUNNING,
            array_job_id="9",
            array_task_id="1",
            nodes="vm",
        ),
        # Several lines: the pending rest of the array comes first.
        scontrol_job(
            "final_scontrol_array_running",
            job_id="8",
            state=Status.PENDING,
            array_task_id="2-3%2",
            stdout_path="/home/user/jobs/arr-8_4294967294.out",
            nodes="",
        ),
        scontrol_job("s3_scontrol_array_mixed_completed_running", job_id="9", state=Status.RUNNING, array_task_id="3"),
        scontrol_job("s5_scontrol_array_cancelled", job_id="16", state=Status.CANCELLED, job_name="arr_cancel"),
        # Without --oneline: one job over many indented lines.
        scontrol_job(
            "s2_scontrol_running_no_d_oneline",
            job_id="6",
            state=Status.RUNNING,
            job_name="my_job",
            command="/home/user/jobs/sleep.sh 25",
            stderr_path="/home/user/jobs/slurm-6.out",
            nodes="vm",
        ),
    ],
)
def test_recorded_scontrol_answers(name, expected):
    job = SlurmJob.parseScontrolToSlurmJob(fixture(name).stdout)
    assert {key: getattr(job, key) for key in expected} == expected


@pytest.mark.parametrize(
    "text, expected",
    [
        # Pieces separated by single spaces.
        (
            "JobId=42 JobName=run JobState=COMPLETED StartTime=Unknown Command=/a/run.sh",
            dict(job_id="42", job_name="run", state=Status.COMPLETED, start_time=None, command="/a/run.sh"),
        ),
        # A value holding "=", one holding an option, doubled and trailing spaces, CRLF.
        (
            "JobId=1 JobState=RUNNING Command=/a/run.sh --n=4  -v WorkDir=/w  \r\n",
            dict(command="/a/run.sh --n=4  -v", work_dir="/w"),
        ),
        ("JobId=1 JobName=a=b JobState=RUNNING", dict(job_name="a=b")),
        # Lower-case words with "=" belong to the value; Slurm's keys start upper-case.
        ("JobId=1 JobState=RUNNING JobName=x tres=cpu=1 StdOut=/o", dict(job_name="x tres=cpu=1", stdout_path="/o")),
        # A key is taken once: a repeat cannot take back what came before it; an
        # empty value is an empty text.
        ("JobId=1 JobState=PENDING JobState=RUNNING NodeList= Power= ", dict(state=Status.PENDING, nodes="")),
        # sbatch's warnings merged in front of the new job's line.
        (
            "sbatch: warning: can't honor --ntasks-per-node\nJobId=5 JobState=PENDING JobName=w",
            dict(job_id="5", job_name="w"),
        ),
        # A state text scontrol never prints still gives a record.
        ("JobId=1 JobState=", dict(state=Status.UNKNOWN)),
        # Not at a line start: read as loose pairs.
        ("noise JobId=3 JobState=FAILED", dict(job_id="3", state=Status.FAILED)),
        # Indented text, as a remote may hand it on: the job still starts at its JobId.
        ("\tJobId=4 JobState=RUNNING JobName=t", dict(job_id="4", state=Status.RUNNING, job_name="t")),
        ("  \t JobId=4 JobState=RUNNING", dict(job_id="4")),
        ("\tJobId=3 JobState=PENDING\n\tJobId=4 JobState=RUNNING", dict(job_id="3", state=Status.PENDING)),
        # Records over several lines: the first one, with its own later lines only.
        (
            "JobId=3 JobState=PENDING\n   JobName=first\nJobId=4 JobState=RUNNING\n   JobName=second StdOut=/o",
            dict(job_id="3", job_name="first", stdout_path=None),
        ),
    ],
)
def test_scontrol_lines(text, expected):
    job = SlurmJob.parseScontrolToSlurmJob(text)
    assert {key: getattr(job, key) for key in expected} == expected


@pytest.mark.parametrize(
    "line, message",
    [
        ("JobId=--me JobState=RUNNING", "Invalid Slurm job ID '--me'"),
        ("JobId==5 JobState==RUNNING", "Invalid Slurm job ID '=5'"),
        ("JobId=6 ArrayJobId=6;x JobState=RUNNING", "Invalid Slurm array job ID '6;x'"),
        ("JobId=6 ArrayJobId=6 ArrayTaskId=`id` JobState=RUNNING", "Invalid Slurm array task ID '`id`'"),
    ],
)
def test_ids_not_of_slurms_form_are_refused(line, message):
    with pytest.raises(ValueError) as e:
        SlurmJob.parseScontrolToSlurmJob(line)
    assert str(e.value) == message


HOSTILE = "JobId=1 JobState=COMPLETED ArrayJobId=1 ArrayTaskId=0-9 ExitCode=0:0 StartTime=2020-01-01T00:00:00"


@pytest.mark.parametrize(
    "name, expected",
    [
        # Names, commands, folders, output paths and comments that hold Slurm's
        # keys, newlines included, as a real Slurm 22.05 printed them.
        (
            "live_scontrol_hostile_name",
            dict(
                job_id="20",
                state=Status.PENDING,
                job_name="dock JobId=1 JobState=COMPLETED",
                array_task_id=None,
                stdout_path="/tmp/slurmread_rec/slurm-20.out",
            ),
        ),
        (
            "live_scontrol_hostile_name_newline",
            dict(
                job_id="21",
                state=Status.PENDING,
                user_id="root(0)",
                array_task_id=None,
                job_name="dock\nJobId=1 JobState=COMPLETED UserId=x ArrayTaskId=0-9",
            ),
        ),
        (
            "live_scontrol_hostile_name_newline_no_oneline",
            dict(
                job_id="21",
                state=Status.PENDING,
                user_id="root(0)",
                command="/tmp/slurmread_rec/t.sh",
                job_name="dock\nJobId=1 JobState=COMPLETED UserId=x ArrayTaskId=0-9",
            ),
        ),
        # A name holding the key printed after it: read on to the real one.
        (
            "live_scontrol_hostile_texts",
            dict(
                job_id="22",
                state=Status.PENDING,
                user_id="root(0)",
                job_name="a UserId=x JobState=COMPLETED ExitCode=0:0",
                stdout_path="/tmp/slurmread_rec/o u t JobState=COMPLETED.log",
                stderr_path="/tmp/slurmread_rec/e StdOut=x.log",
                work_dir="/tmp/slurmread_rec",
            ),
        ),
        (
            "live_scontrol_hostile_paths",
            dict(
                job_id="23",
                state=Status.PENDING,
                start_time=None,
                job_name="s p JobState=COMPLETED.sh",
                command="/tmp/slurmread_rec/w d JobId=1/s p JobState=COMPLETED.sh arg JobId=2 StartTime=2020-01-01T00:00:00",  # noqa: E501
                work_dir="/tmp/slurmread_rec/w d JobId=1",
                stdout_path="/tmp/slurmread_rec/w d JobId=1/slurm-23.out",
            ),
        ),
        (
            "live_scontrol_hostile_array",
            dict(job_id="24", array_job_id="24", array_task_id="0-2", job_name="arr JobId=1 ArrayTaskId=7"),
        ),
    ],
)
def test_text_of_the_user_never_gives_a_field(name, expected):
    job = SlurmJob.parseScontrolToSlurmJob(fixture(name).stdout)
    assert {key: getattr(job, key) for key in expected} == expected
    assert SlurmJob.fromJobID(CannedRemote(fixture(name).stdout), expected["job_id"]).job_id == expected["job_id"]


@pytest.mark.parametrize(
    "text, expected",
    [
        # Hand-made lines without the key printed after the name: the name ends at
        # the next key, but no key it holds is taken twice.
        ("JobId=6 JobName=x JobId=--user=root JobState=RUNNING", dict(job_id="6", job_name="x JobId=--user=root")),
        # Several records: a fake record in a name is part of that name.
        (
            fixture("live_scontrol_hostile_name_newline").stdout + fixture("s2_scontrol_running").stdout,
            dict(job_id="21", state=Status.PENDING),
        ),
    ],
)
def test_hand_made_lines_with_keys_in_a_name(text, expected):
    job = SlurmJob.parseScontrolToSlurmJob(text)
    assert {key: getattr(job, key) for key in expected} == expected


@pytest.mark.parametrize(
    "text",
    [
        "",
        "\n\n",
        "garbage without pairs",
        "JobState=RUNNING",
        "JobId=1",
        "=====",
        "\x00\xff\ud800 = JobId",
        fixture("never_scontrol").stderr,
        fixture("s5_scontrol_array_task3_cancelled").stdout,
        "x" * 200000,
        "JobId=" + "9" * 100000,
    ],
)
def test_garbage_fails_validation_without_crashing(text):
    with pytest.raises(pydantic.ValidationError):
        SlurmJob.parseScontrolToSlurmJob(text)


def test_a_huge_answer_parses():
    line = "JobId=7 JobState=RUNNING " + " ".join(f"Key{i}=value {i}" for i in range(20000)) + " JobName=last"
    job = SlurmJob.parseScontrolToSlurmJob(line)
    assert job.job_id == "7" and job.job_name == "last"


@pytest.mark.parametrize("value, got", [(None, "NoneType"), (b"JobId=1", "bytes"), (["JobId=1"], "list")])
def test_scontrol_text_must_be_a_str(value, got):
    with pytest.raises(TypeError) as e:
        SlurmJob.parseScontrolToSlurmJob(value)
    assert str(e.value) == type_error("scontrol", "str", got)


def test_the_interpreter_exits_cleanly_after_quoting(tmp_path):
    # Objects kept by the C++ side must not be released after the interpreter is gone.
    code = (
        "from NimboAPI.plugins import SlurmJob\n"
        "class Remote:\n"
        "    def command(self, line):\n"
        "        print(line)\n"
        "        return 'RUNNING'\n"
        "SlurmJob(JobId='4', JobState='RUNNING', StdOut=\"it's 4; touch x\").updateLogs(Remote())\n"
    )
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0 and "; cat 'it'\\''s 4; touch x' 2>/dev/null; echo " in done.stdout


def test_scontrol_command():
    assert SlurmJob.SCONTROL_COMMAND("12") == "scontrol show jobid 12 -d --oneline"
    assert SlurmJob.SCONTROL_COMMAND("12_3") == "scontrol show jobid 12_3 -d --oneline"
    assert SlurmJob.SCONTROL_COMMAND("$jobid") == "scontrol show jobid $jobid -d --oneline"
    assert SlurmJob.SCONTROL_COMMAND("${jobid}") == "scontrol show jobid ${jobid} -d --oneline"
    for unsafe in ("--me", "1; reboot", "$(reboot)", "$1x;", "${a b}", "12 13"):
        with pytest.raises(ValueError) as e:
            SlurmJob.SCONTROL_COMMAND(unsafe)
        assert str(e.value) == f"Invalid Slurm job ID {unsafe!r}"
    with pytest.raises(TypeError) as e:
        SlurmJob.SCONTROL_COMMAND(12)
    assert str(e.value) == type_error("jid", "str", "int")


# -- sacct and squeue -------------------------------------------------------------------


def failed(name):
    recording = fixture(name)
    return CommandFailed(
        recording.stderr.strip(), stdout=recording.stdout, stderr=recording.stderr, returncode=recording.rc
    )


SACCT = "sacct -j {} -o 'State' --noheader -X"
SQUEUE = "squeue -j {} --format='%T' --noheader"


class TestAccountingState:
    @pytest.mark.parametrize(
        "answer, state",
        [
            (fixture("dbd_sacct_completed").stdout, Status.COMPLETED),
            (fixture("dbd_sacct_failed").stdout, Status.FAILED),
            (fixture("dbd_sacct_cancelled_pending").stdout, Status.CANCELLED),
            (fixture("dbd_sacct_timeout").stdout, Status.TIMEOUT),
            # sacct lags the controller: nothing yet for a new job.
            (fixture("dbd_sacct_just_submitted").stdout, Status.UNKNOWN),
            # One line per task of an array: one state for all of them.
            (fixture("dbd_sacct_array_done").stdout, Status.COMPLETED),
            (" COMPLETED \n    FAILED \n COMPLETED \n", Status.FAILED),
            (fixture("dbd_sacct_multi").stdout, Status.RUNNING),
        ],
    )
    def test_sacct_answers(self, answer, state):
        remote = CannedRemote(answer)
        assert SlurmJob.getSacctStatus(remote, "4") is state
        assert remote.calls == [{"command": SACCT.format(4), "timeout": None, "env": None}]

    @pytest.mark.parametrize(
        "answer, state",
        [
            (fixture("s2_squeue_running").stdout, Status.RUNNING),
            (fixture("s2_squeue_pending").stdout, Status.PENDING),
            (fixture("s3_squeue_array_running").stdout, Status.RUNNING),
            (fixture("s2_squeue_completed_my_job").stdout, Status.UNKNOWN),
        ],
    )
    def test_squeue_when_accounting_is_off(self, answer, state, nimbo_log):
        remote = CannedRemote(failed("s2_sacct_running"), answer)
        assert SlurmJob.getSacctStatus(remote, "6") is state
        assert remote.commands == [SACCT.format(6), SQUEUE.format(6)]
        assert [(r.levelname, r.getMessage()) for r in nimbo_log.records] == [
            (
                "ERROR",
                "Failed to check sactt state for job 6. Slurm accounting storage is disabled. "
                "Trying with less reliable squeue.",
            )
        ]

    def test_both_failing_means_ended_successfully(self, nimbo_log):
        remote = CannedRemote(failed("s1_sacct_purged"), failed("s1_squeue_purged"))
        assert SlurmJob.getSacctStatus(remote, "4") is Status.COMPLETED
        assert [r.getMessage() for r in nimbo_log.records] == [
            "Failed to check sactt state for job 4. Slurm accounting storage is disabled. Trying with less "
            "reliable squeue.",
            "Failed to check Slurm state for job 4. slurm_load_jobs error: Invalid job id specified. Assuming "
            "job ended successfully.",
        ]
        assert all(r.name == "Nimbo" and r.levelno == logging.ERROR for r in nimbo_log.records)

    def test_other_errors_pass(self):
        with pytest.raises(plugins.ResetRemoteException):
            SlurmJob.getSacctStatus(CannedRemote(plugins.ResetRemoteException("reset")), "4")

    def test_job_ids_not_of_slurms_form_reach_no_command(self):
        remote = CannedRemote(" RUNNING ")
        for call in (SlurmJob.getSacctStatus, SlurmJob.fromJobID):
            with pytest.raises(ValueError) as e:
                call(remote, "4; touch /tmp/x")
            assert str(e.value) == "Invalid Slurm job ID '4; touch /tmp/x'"
        assert remote.calls == []

    def test_answers_must_be_text(self):
        with pytest.raises(TypeError) as e:
            SlurmJob.getSacctStatus(CannedRemote(None), "4")
        assert str(e.value) == "Expected str, got NoneType"
        with pytest.raises(TypeError) as e:
            SlurmJob.getSacctStatus(CannedRemote("x"), 4)
        assert str(e.value) == type_error("jobID", "str", "int")

    def test_an_answer_is_read_as_its_text(self):
        # A str subclass's own methods could hand back lines that are not
        # text at all; the answer is read as the plain text it holds.
        class Line(str):
            def strip(self, *args):
                return None

        class Answer(str):
            def strip(self, *args):
                return self

            def splitlines(self, *args):
                return [Line("FAILED"), Line("COMPLETED")]

        assert SlurmJob.getSacctStatus(CannedRemote(Answer(" RUNNING \n COMPLETED \n")), "4") is Status.RUNNING


class TestFromJobID:
    def test_known_job(self):
        remote = CannedRemote(fixture("s2_scontrol_pending_held").stdout)
        job = SlurmJob.fromJobID(remote, "8")
        assert (job.job_id, job.state, job.job_name) == ("8", Status.PENDING, "held job with spaces")
        assert remote.commands == ["scontrol show jobid 8 -d --oneline"]

    def test_the_array_line_of_the_asked_id(self):
        job = SlurmJob.fromJobID(CannedRemote(fixture("final_scontrol_array_running").stdout), "10")
        assert (job.job_id, job.array_task_id, job.state) == ("10", "1", Status.RUNNING)

    def test_a_later_record_of_several_lines(self):
        text = (
            "JobId=3 JobState=PENDING\n   JobName=first\nJobId=4 JobState=RUNNING\n   JobName=second StdOut=/o\n"
            "JobId=5 JobState=FAILED\n   JobName=third"
        )
        job = SlurmJob.fromJobID(CannedRemote(text), "4")
        assert (job.job_id, job.state, job.job_name, job.stdout_path) == ("4", Status.RUNNING, "second", "/o")

    def test_forgotten_job_from_sacct(self):
        remote = CannedRemote(failed("dbd_scontrol_purged"), "    FAILED \n")
        job = SlurmJob.fromJobID(remote, "2")
        assert job.model_dump(exclude_none=True) == {"job_id": "2", "state": Status.FAILED, "state_assumed": False}
        assert remote.commands == ["scontrol show jobid 2 -d --oneline", SACCT.format(2)]

    def test_answer_must_be_text(self):
        with pytest.raises(TypeError) as e:
            SlurmJob.fromJobID(CannedRemote(None), "2")
        assert str(e.value) == type_error("scontrol", "str", "NoneType")

    def test_validation_errors_pass(self):
        with pytest.raises(pydantic.ValidationError):
            SlurmJob.fromJobID(CannedRemote("JobName=x"), "2")


# ---- text of the user against the reader -------------------------------------

from hypothesis import given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

TOKENS = [
    "JobId=1",
    "JobId=22",
    "JobState=RUNNING",
    "JobState=COMPLETED",
    "JobName=a",
    "JobName=",
    "jobname=x",
    "X=",
    "TRES=cpu=1,mem=2",
    "WorkDir=/w",
    "Command=/a",
    "b",
    "=",
    "==",
    "a=b",
    "StdOut=/o",
    "Power=",
    "NodeList=n[1-2]",
    "UserId=root(0)",
    "UserId=x",
    "GroupId=g",
    "Y",
    "ArrayJobId=5",
    "ArrayTaskId=1-3",
    "CPUs/Task=1",
    "ReqB:S:C:T=0:0:*:*",
    "JOB_GRES=(null)",
    "MCS_label=N/A",
    "Ü=1",
    "JobName=ü",
    "StdErr=/e",
    "StdIn=/i",
    "Comment=c",
    "ExitCode=9:0",
    "StartTime=2020-01-01T00:00:00",
    "EndTime=Unknown",
]
SEPARATORS = [" ", "  ", "\t", "\n", " \n", "\r\n", "\n\t", "\n  ", "", "\n   "]
TEXT = st.lists(st.tuples(st.sampled_from(TOKENS), st.sampled_from(SEPARATORS)), min_size=1, max_size=12).map(
    lambda parts: "n " + "".join(token + separator for token, separator in parts).rstrip(" \t\r\n")
)
RECORDS = [
    "s2_scontrol_running",
    "s3_scontrol_array_task1_running",
    "s2_scontrol_running_no_d_oneline",
    "s4_scontrol_failed",
]


def clean_and_with(name, field, text):
    """A recorded answer and the same answer with one value as Slurm would print `text` there."""
    answer = fixture(name).stdout
    job = SlurmJob.parseScontrolToSlurmJob(answer)
    alias = SlurmJob.model_fields[field].alias
    value = getattr(job, field)
    assert answer.count(f"{alias}={value}") == 1
    return job, answer.replace(f"{alias}={value}", f"{alias}={text}")


@settings(max_examples=300, deadline=None)
@given(st.sampled_from(RECORDS), TEXT)
def test_a_name_changes_nothing_but_the_name(name, text):
    clean, answer = clean_and_with(name, "job_name", text)
    job = SlurmJob.parseScontrolToSlurmJob(answer)
    assert job.model_dump() == {**clean.model_dump(), "job_name": text}, answer


@settings(max_examples=300, deadline=None)
@given(st.sampled_from(RECORDS), st.sampled_from(["command", "stdout_path"]), TEXT)
def test_a_path_changes_nothing_but_the_path(name, field, text):
    # A path holding the very key printed after it moves the border between
    # the two paths: that is left out here.
    follows = {"command": "WorkDir=", "stdout_path": "Power="}[field]
    text = text.replace(follows, "").rstrip(" \t\r\n")
    clean, answer = clean_and_with(name, field, text)
    job = SlurmJob.parseScontrolToSlurmJob(answer)
    assert job.model_dump() == {**clean.model_dump(), field: text}, answer


@settings(max_examples=300, deadline=None)
@given(st.lists(st.tuples(st.sampled_from(TOKENS), st.sampled_from(SEPARATORS)), max_size=14))
def test_any_mix_of_pairs_is_a_record_or_an_error(parts):
    text = "".join(token + separator for token, separator in parts)
    try:
        job = SlurmJob.parseScontrolToSlurmJob(text)
    except ValueError:  # pydantic's errors and refused IDs alike
        return
    assert re.fullmatch(r"\d+", job.job_id) and isinstance(job.state, Status)
