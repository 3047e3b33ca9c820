"""Slurm: Status, SlurmJob (answers read, stored form, submission, cancel, refresh), SlurmBlock and
PluginRemote.submitJob, against remotes answering from recorded Slurm output."""

from Server.FlowManager import Flow
from Server.RemotesManager import CommandFailed

from leakcases import LeakCase
from NimboAPI import plugins
from NimboAPI.plugins import PluginRemote, PluginVariable, SlurmBlock, SlurmJob, Status
from slurm_fakes import CannedRemote, fixture

S = SlurmJob.SEPARATOR
RUNNING = fixture("s2_scontrol_running").stdout
ARRAY = fixture("s3_scontrol_array_just_submitted").stdout
MIXED = fixture("s3_scontrol_array_mixed_completed_running").stdout
TASK = fixture("s3_scontrol_array_task3_pending").stdout
PURGED = fixture("dbd_scontrol_purged")


class Answering(CannedRemote):
    """Answers as CannedRemote does but keeps no record of the calls, which would grow with the rounds."""

    def command(self, command, timeout=None, forceLocal=False, mergeStdErr=False, env=None):
        answer = self.answers[0]
        if callable(answer):
            answer = answer(command)
        if isinstance(answer, BaseException):
            raise answer
        return answer


def refresh_answer(scontrol):
    return f"script{S}\nout{S}\nerr{S}\n{scontrol}"


def failed(s):
    # A fresh failure each round: an exception keeps its traceback, and with it the frames.
    return lambda command: CommandFailed(s.text)


def job(s, **fields):
    return SlurmJob(
        JobId=s.job_id, JobState="RUNNING", Command=s.other_text, StdOut=s.text, StdErr=s.other_text, **fields
    )


def with_job(s):
    return job(s)


def stored(s):
    return SlurmJob.parseScontrolToSlurmJob(RUNNING).toDict(), s.mapping


def declared():
    return SlurmBlock(
        "Cluster Run",
        "Runs a script",
        None,
        None,
        outputs=[PluginVariable("log", "Log", "job output", "string")],
        id="cluster_run",
    )


ORIGINAL = declared()


def placed(s, *answers):
    block = ORIGINAL.copy()
    block._setRemote(Answering(*answers))
    block.flow = Flow()
    return block


def block_with_jobs(*answers, states=("RUNNING", "PENDING")):
    def setup(s):
        block = placed(s, *answers)
        block.jobs = [SlurmJob(JobId=str(i), JobState=state) for i, state in enumerate(states)]
        return block

    return setup


def refreshed_to(state):
    def answer(command):
        job_id = command.rsplit("scontrol show jobid ", 1)[1].split()[0]
        return refresh_answer(f"JobId={job_id} JobState={state}")

    return answer


def waiting(s):
    # Each round starts from running jobs, so that every round asks the remote.
    for j in s.fixture.jobs:
        j.state = Status.RUNNING
    return s.fixture.isWaitingForJob


def parse_status(s, skip=True):
    for j in s.fixture.jobs:
        j.state = Status.RUNNING
    return s.fixture.parseStatus(skip)


def submit(s, script, **kwargs):
    s.fixture.jobs = []
    return s.fixture.remote.submitJob(script, **kwargs)


def round_trip(s):
    block, entry = s.fixture
    restored = ORIGINAL.copy()
    restored._parseInternalVariables(entry)
    return restored._minimalEncode()


def saved_block(s):
    block = placed(s, "")
    block.jobs = [
        SlurmJob.parseScontrolToSlurmJob(fixture(name).stdout) for name in ("s2_scontrol_running", "s4_scontrol_failed")
    ]
    block.status = Status.RUNNING
    return block, block._minimalEncode()


class Mapping:
    """Not a dict, but with keys(): read as a mapping."""

    def __init__(self, s):
        self.data = {"JobId": s.job_id, "JobState": s.other_text}

    def keys(self):
        return self.data.keys()

    def __getitem__(self, key):
        return self.data[key]


def second_action(s):
    s.fixture._executeSecondAction = True
    return s.fixture(s.obj)


def final_raises(s):
    block = placed(s, "")
    block.finalAction = lambda b, x: int(x)
    return block


def clean_run(s):
    s.fixture.jobs = [SlurmJob(JobId=s.text, JobState="RUNNING")]
    s.fixture._cleanRun(cleanDirty=True)


CASES = [
    # Status
    LeakCase("Status(value)", lambda s: Status("RUNNING")),
    LeakCase("Status(lenient text)", lambda s: Status(s.text + " COMPLETED")),
    LeakCase("Status(non-text)", lambda s: Status(s.obj), raises=TypeError),
    LeakCase("Status._missing_(non-text)", lambda s: Status._missing_(s.number), raises=TypeError),
    LeakCase(
        "Status state sets", lambda s: (Status.RUNNING_STATUSES(), Status.FAILED_STATUSES(), Status.FINISHED_STATUSES())
    ),
    # SlurmJob: the record and its validators
    LeakCase("SlurmJob(aliases)", lambda s: job(s, StartTime="2024-01-02T03:04:05", EndTime=1700000000)),
    LeakCase("SlurmJob(names)", lambda s: SlurmJob(job_id=s.text, state=Status.PENDING, job_name=s.other_text)),
    LeakCase("SlurmJob(bad time)", lambda s: job(s, StartTime=s.text), raises=ValueError),
    LeakCase("SlurmJob(time out of range)", lambda s: job(s, EndTime=10**30), raises=ValueError),
    LeakCase("SlurmJob(no id)", lambda s: SlurmJob(JobState=s.text), raises=ValueError),
    LeakCase("SlurmJob(state object)", lambda s: SlurmJob(JobId=s.text, JobState=s.obj), raises=TypeError),
    LeakCase("SlurmJob.parse_datetime", lambda s: SlurmJob.parse_datetime("2024-01-02T03:04:05")),
    LeakCase("SlurmJob.parse_datetime(object)", lambda s: SlurmJob.parse_datetime(s.obj), raises=ValueError),
    LeakCase("SlurmJob.parse_status", lambda s: SlurmJob.parse_status(s.text)),
    LeakCase("SlurmJob.completed", lambda s: s.fixture.completed, setup=with_job),
    LeakCase("SlurmJob.toDict", lambda s: s.fixture.toDict(), setup=with_job),
    LeakCase(
        "SlurmJob.toDict(lone surrogate)",
        lambda s: s.fixture.toDict(),
        setup=lambda s: job(s, StdOutContent=s.text + "\udcff"),
    ),
    LeakCase("SlurmJob.parseScontrolToSlurmJob(indented)", lambda s: SlurmJob.parseScontrolToSlurmJob("\t" + RUNNING)),
    LeakCase("SlurmJob(**stored)", lambda s: SlurmJob(**s.fixture[0]), setup=stored),
    LeakCase("SlurmJob.SCONTROL_COMMAND", lambda s: SlurmJob.SCONTROL_COMMAND(s.job_id)),
    LeakCase("SlurmJob.SCONTROL_COMMAND(unsafe)", lambda s: SlurmJob.SCONTROL_COMMAND(s.text), raises=ValueError),
    LeakCase("SlurmJob.SCONTROL_COMMAND(list)", lambda s: SlurmJob.SCONTROL_COMMAND(s.items), raises=TypeError),
    # Answers read
    LeakCase("SlurmJob.parseScontrolToSlurmJob", lambda s: SlurmJob.parseScontrolToSlurmJob(RUNNING)),
    LeakCase("SlurmJob.parseScontrolToSlurmJob(array lines)", lambda s: SlurmJob.parseScontrolToSlurmJob(MIXED)),
    LeakCase(
        "SlurmJob.parseScontrolToSlurmJob(garbage)",
        lambda s: SlurmJob.parseScontrolToSlurmJob(s.text + "=x y"),
        raises=ValueError,
    ),
    LeakCase(
        "SlurmJob.parseScontrolToSlurmJob(bad time)",
        lambda s: SlurmJob.parseScontrolToSlurmJob("JobId=1 JobState=RUNNING StartTime=" + s.text),
        raises=ValueError,
    ),
    LeakCase(
        "SlurmJob.parseScontrolToSlurmJob(None)", lambda s: SlurmJob.parseScontrolToSlurmJob(None), raises=TypeError
    ),
    LeakCase(
        "SlurmJob.getSacctStatus",
        lambda s: SlurmJob.getSacctStatus(s.fixture, s.job_id),
        setup=lambda s: Answering(" COMPLETED \n CANCELLED+\n"),
    ),
    LeakCase(
        "SlurmJob.getSacctStatus(squeue after sacct failed)",
        lambda s: SlurmJob.getSacctStatus(s.fixture, s.job_id),
        setup=lambda s: Answering(lambda c: CommandFailed(c) if c.startswith("sacct") else "RUNNING\n"),
    ),
    LeakCase(
        "SlurmJob.getSacctStatus(both failed)",
        lambda s: SlurmJob.getSacctStatus(s.fixture, s.job_id),
        setup=lambda s: Answering(failed(s)),
    ),
    LeakCase(
        "SlurmJob.getSacctStatus(not text)",
        lambda s: SlurmJob.getSacctStatus(s.fixture, s.job_id),
        setup=lambda s: Answering(lambda c: s.number),
        raises=TypeError,
    ),
    LeakCase(
        "SlurmJob.getSacctStatus(remote error)",
        lambda s: SlurmJob.getSacctStatus(s.fixture, s.job_id),
        setup=lambda s: Answering(lambda c: OSError(s.text)),
        raises=OSError,
    ),
    LeakCase(
        "SlurmJob.getSacctStatus(jobID list)", lambda s: SlurmJob.getSacctStatus(s.obj, s.items), raises=TypeError
    ),
    LeakCase("SlurmJob.fromJobID", lambda s: SlurmJob.fromJobID(s.fixture, "6"), setup=lambda s: Answering(RUNNING)),
    LeakCase(
        "SlurmJob.fromJobID(forgotten)",
        lambda s: SlurmJob.fromJobID(s.fixture, s.job_id),
        setup=lambda s: Answering(
            lambda c: CommandFailed(PURGED.stderr) if c.startswith("scontrol") else "COMPLETED\n"
        ),
    ),
    LeakCase(
        "SlurmJob.fromJobID(garbage)",
        lambda s: SlurmJob.fromJobID(s.fixture, s.job_id),
        setup=lambda s: Answering("Segmentation fault"),
        raises=ValueError,
    ),
    LeakCase(
        "SlurmJob.fromJobID(not text)",
        lambda s: SlurmJob.fromJobID(s.fixture, s.job_id),
        setup=lambda s: Answering(lambda c: s.items),
        raises=TypeError,
    ),
    LeakCase("SlurmJob.fromJobID(jobID number)", lambda s: SlurmJob.fromJobID(s.obj, s.number), raises=TypeError),
    # Submission
    LeakCase(
        "SlurmJob._submitJob",
        lambda s: SlurmJob._submitJob(
            s.fixture, ["/w/a.sh", s.text], True, ["--exclusive", "--job-name=" + s.text], {s.text: s.other_text}
        ),
        setup=lambda s: Answering((S + "\n").join([RUNNING, RUNNING])),
    ),
    LeakCase(
        "SlurmJob._submitJob(array)",
        lambda s: SlurmJob._submitJob(s.fixture, [s.text], False),
        setup=lambda s: Answering(lambda c: TASK if c.count(S) else ARRAY),
    ),
    LeakCase(
        "SlurmJob._submitJob(failed)",
        lambda s: SlurmJob._submitJob(s.fixture, [s.text]),
        setup=lambda s: Answering(failed(s)),
        raises=Exception,
    ),
    LeakCase(
        "SlurmJob._submitJob(garbage answer)",
        lambda s: SlurmJob._submitJob(s.fixture, [s.text]),
        setup=lambda s: Answering("sbatch: error: invalid partition"),
        raises=Exception,
    ),
    LeakCase(
        "SlurmJob._submitJob(bad array range)",
        lambda s: SlurmJob._submitJob(s.fixture, [s.text]),
        setup=lambda s: Answering("JobId=9 JobState=PENDING ArrayJobId=9 ArrayTaskId=0-" + str(s.number)[:9]),
        raises=ValueError,
    ),
    LeakCase("SlurmJob._submitJob(scripts tuple)", lambda s: SlurmJob._submitJob(s.obj, (s.text,)), raises=TypeError),
    LeakCase(
        "SlurmJob._submitJob(env list)",
        lambda s: SlurmJob._submitJob(s.obj, [s.text], True, None, s.items),
        raises=TypeError,
    ),
    # Cancel and refresh
    LeakCase("SlurmJob.cancel", lambda s: s.fixture.cancel(Answering("")), setup=with_job),
    LeakCase(
        "SlurmJob.cancel(failed)",
        lambda s: s.fixture.cancel(Answering(failed(s))),
        setup=with_job,
        raises=CommandFailed,
    ),
    LeakCase("SlurmJob.updateLogs", lambda s: s.fixture.updateLogs(Answering(refresh_answer(RUNNING))), setup=with_job),
    LeakCase(
        "SlurmJob.updateLogs(array task)",
        lambda s: s.fixture.updateLogs(Answering(refresh_answer(MIXED))),
        setup=lambda s: job(s, ArrayJobId="9", ArrayTaskId="3"),
    ),
    LeakCase(
        "SlurmJob.updateLogs(forgotten)",
        lambda s: s.fixture.updateLogs(
            Answering(
                lambda c: (
                    CommandFailed(c, stdout=refresh_answer(""), stderr=PURGED.stderr)
                    if c.startswith("nimbo_job")
                    else "COMPLETED\n"
                )
            )
        ),
        setup=with_job,
    ),
    LeakCase(
        "SlurmJob.updateLogs(garbage)",
        lambda s: s.fixture.updateLogs(Answering(refresh_answer(s.text))),
        setup=with_job,
    ),
    LeakCase("SlurmJob.updateLogs(no sections)", lambda s: s.fixture.updateLogs(Answering(s.text)), setup=with_job),
    LeakCase(
        "SlurmJob.updateLogs(not text)", lambda s: s.fixture.updateLogs(Answering(lambda c: s.mapping)), setup=with_job
    ),
    LeakCase(
        "SlurmJob.updateLogs(remote error)",
        lambda s: s.fixture.updateLogs(Answering(lambda c: OSError(s.text))),
        setup=with_job,
        raises=OSError,
    ),
    # SlurmBlock
    LeakCase(
        "SlurmBlock()", lambda s: SlurmBlock(s.text, s.other_text, None, None, id=s.text, failOnSlurmError=s.number)
    ),
    LeakCase(
        "SlurmBlock(variables None)", lambda s: SlurmBlock(s.text, s.text, None, None, variables=None), raises=TypeError
    ),
    LeakCase("SlurmBlock.copy", lambda s: ORIGINAL.copy()),
    LeakCase("SlurmBlock.__call__", lambda s: s.fixture(s.obj), setup=lambda s: placed(s, "")),
    LeakCase("SlurmBlock.__call__(second action)", second_action, setup=lambda s: placed(s, "")),
    LeakCase("SlurmBlock.__call__(second action raises)", second_action, setup=final_raises, raises=TypeError),
    LeakCase("SlurmBlock.parseStatus", parse_status, setup=block_with_jobs(refreshed_to("COMPLETED"))),
    LeakCase(
        "SlurmBlock.parseStatus(refresh fails)",
        parse_status,
        setup=block_with_jobs(lambda c: OSError("connection lost")),
    ),
    LeakCase(
        "SlurmBlock.parseStatus(skipCompleted=False)",
        lambda s: parse_status(s, False),
        setup=block_with_jobs(refreshed_to("FAILED"), states=("COMPLETED",)),
    ),
    LeakCase("SlurmBlock.isWaitingForJob", waiting, setup=block_with_jobs(refreshed_to("RUNNING"))),
    LeakCase("SlurmBlock.isWaitingForJob(no jobs)", lambda s: s.fixture.isWaitingForJob, setup=lambda s: placed(s, "")),
    LeakCase(
        "SlurmBlock.isWaitingForJob(reset)",
        waiting,
        setup=block_with_jobs(lambda c: plugins.ResetRemoteException(c)),
        raises=Exception,
    ),
    LeakCase("SlurmBlock.cancelAllJobs", lambda s: s.fixture.cancelAllJobs(), setup=block_with_jobs("")),
    LeakCase(
        "SlurmBlock.cancelAllJobs(failed)",
        lambda s: s.fixture.cancelAllJobs(),
        setup=block_with_jobs(lambda c: CommandFailed(c)),
        raises=CommandFailed,
    ),
    LeakCase("SlurmBlock._minimalEncode", lambda s: s.fixture[0]._minimalEncode(), setup=saved_block),
    LeakCase("SlurmBlock._toDict", lambda s: s.fixture[0]._toDict(), setup=saved_block),
    LeakCase("SlurmBlock._parseInternalVariables", round_trip, setup=saved_block),
    LeakCase(
        "SlurmBlock._parseInternalVariables(mapping entry)",
        lambda s: ORIGINAL.copy()._parseInternalVariables({"jobs": [Mapping(s)], "status": s.text}),
    ),
    LeakCase(
        "SlurmBlock._parseInternalVariables(unsafe job ID)",
        lambda s: ORIGINAL.copy()._parseInternalVariables({"jobs": [{"JobId": s.text, "JobState": "RUNNING"}]}),
        raises=ValueError,
    ),
    LeakCase(
        "SlurmBlock._parseInternalVariables(entry not a mapping)",
        lambda s: ORIGINAL.copy()._parseInternalVariables({"jobs": [s.obj]}),
        raises=TypeError,
    ),
    LeakCase(
        "SlurmBlock._parseInternalVariables(bad entry)",
        lambda s: ORIGINAL.copy()._parseInternalVariables({"jobs": [s.mapping]}),
        raises=ValueError,
    ),
    LeakCase(
        "SlurmBlock._parseInternalVariables(list)",
        lambda s: ORIGINAL.copy()._parseInternalVariables(s.items),
        raises=TypeError,
    ),
    LeakCase("SlurmBlock._cleanRun", clean_run, setup=lambda s: placed(s, "")),
    LeakCase(
        "SlurmBlock._cleanRun(unknown keyword)",
        lambda s: s.fixture._cleanRun(unknown=s.obj),
        setup=lambda s: placed(s, ""),
        raises=TypeError,
    ),
    # PluginRemote.submitJob
    LeakCase("PluginRemote.submitJob", lambda s: submit(s, s.text), setup=lambda s: placed(s, RUNNING)),
    LeakCase(
        "PluginRemote.submitJob(list)",
        lambda s: submit(s, [s.text, s.other_text], changeDir=False, arguments=[s.text], env={s.text: s.other_text}),
        setup=lambda s: placed(s, (S + "\n").join([RUNNING, RUNNING])),
    ),
    LeakCase(
        "PluginRemote.submitJob(failed)",
        lambda s: submit(s, s.text),
        setup=lambda s: placed(s, failed(s)),
        raises=Exception,
    ),
    LeakCase(
        "PluginRemote.submitJob(not a Slurm block)",
        lambda s: PluginRemote(CannedRemote(""), s.obj).submitJob(s.text),
        raises=ValueError,
    ),
    LeakCase(
        "PluginRemote.submitJob(script dict)",
        lambda s: submit(s, s.mapping),
        setup=lambda s: placed(s, RUNNING),
        raises=TypeError,
    ),
    LeakCase(
        "PluginRemote.submitJob(arguments text)",
        lambda s: submit(s, s.text, arguments=s.text),
        setup=lambda s: placed(s, RUNNING),
        raises=TypeError,
    ),
]

WATCHED = {
    "Status.RUNNING": Status.RUNNING,
    "Status.COMPLETED": Status.COMPLETED,
    "Status.UNKNOWN": Status.UNKNOWN,
    "Status.PENDING": Status.PENDING,
    "Status.IDLE": Status.IDLE,
    "SlurmJob": SlurmJob,
    "SlurmBlock": SlurmBlock,
    "SlurmJob.SEPARATOR": SlurmJob.SEPARATOR,
}
