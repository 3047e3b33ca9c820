"""A stand-in Slurm cluster for testing Slurm blocks on a machine without one.

:class:`FakeSlurm` puts ``sbatch``, ``scontrol``, ``sacct``, ``squeue`` and ``scancel`` first on
PATH. They answer as Slurm 22.05 does: the ``scontrol`` lines are real recorded answers (in
``recorded/``) with this cluster's job fields filled in, ``sbatch`` refuses what the real one
refuses with its recorded messages. Jobs run on this machine: a job is PENDING when submitted
and runs its script, to COMPLETED or FAILED by its exit status, the next time anything asks
about it, so a block sees its jobs queued first and finished at its first refresh. Job arrays
(``--array`` or ``#SBATCH --array``) run one task per index with ``SLURM_ARRAY_TASK_ID`` set,
as many at a time as the array's limit (``--array=0-9%2``) allows; ``scontrol`` then answers
for the array as Slurm does, with one record for the tasks still pending and one for each task
started. With ``slow_controller`` the controller answers more slowly than jobs start, as a busy
one does: a job has had its turn on the node by the time the first question about it (the one
that follows ``sbatch``) is answered.

The cluster's state is one JSON file in its folder, locked while a tool changes it, so the
concurrent refreshes of a Slurm block see one consistent cluster. ``calls`` lists every tool
call, for tests that check what reached "Slurm".
"""

from __future__ import annotations

import contextlib
import fcntl
import json
import os
import re
import shlex
import subprocess
import sys
from collections.abc import Callable, Iterator
from datetime import datetime
from typing import Any

RECORDED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "recorded")
TOOLS = ("sbatch", "scontrol", "sacct", "squeue", "scancel")
ACTIVE = ("PENDING", "RUNNING")


class Recording:
    """One recorded answer of a real Slurm tool: NAME.stdout, NAME.stderr and NAME.rc."""

    def __init__(self, name: str, directory: str = RECORDED):
        self.name = name
        with open(os.path.join(directory, name + ".stdout"), encoding="utf-8") as handle:
            self.stdout = handle.read()
        with open(os.path.join(directory, name + ".stderr"), encoding="utf-8") as handle:
            self.stderr = handle.read()
        with open(os.path.join(directory, name + ".rc"), encoding="utf-8") as handle:
            self.rc = int(handle.read().strip())


def write_tool_shims(bin_dir: str, command: list[str], tools: tuple[str, ...] = TOOLS) -> None:
    """Executables named after the Slurm tools in ``bin_dir`` that run ``command`` + tool + arguments."""
    os.makedirs(bin_dir, exist_ok=True)
    runner = " ".join(shlex.quote(part) for part in command)
    for tool in tools:
        path = os.path.join(bin_dir, tool)
        with open(path, "w", encoding="utf-8") as handle:
            handle.write(f'#!/bin/sh\nexec {runner} {tool} "$@"\n')
        os.chmod(path, 0o755)


@contextlib.contextmanager
def locked_json(path: str) -> Iterator[dict[str, Any]]:
    """The JSON object in ``path``, locked against other processes; written back on exit."""
    with open(path, "r+", encoding="utf-8") as handle:
        fcntl.flock(handle, fcntl.LOCK_EX)
        data = json.load(handle)
        yield data
        handle.seek(0)
        handle.truncate()
        json.dump(data, handle)


class FakeSlurm:
    """A stand-in cluster in ``directory`` (created).

    :param first_job_id: the ID of the first job submitted.
    :param fail_on_submit: when true, ``sbatch`` refuses every job with a real "invalid
        partition" answer.
    :param slow_controller: when true, jobs and array tasks start before the first question
        about them is answered.
    :param reuse: a cluster already in ``directory`` keeps its jobs (the other options then
        change nothing); by default the folder gets a new, empty cluster.
    """

    def __init__(
        self,
        directory: str,
        first_job_id: int = 1001,
        fail_on_submit: bool = False,
        slow_controller: bool = False,
        reuse: bool = False,
    ):
        self.directory = os.path.abspath(directory)
        self.bin = os.path.join(self.directory, "bin")
        self.state_path = os.path.join(self.directory, "cluster.json")
        os.makedirs(self.directory, exist_ok=True)
        write_tool_shims(self.bin, [sys.executable, "-m", "NimboAPI.devhost.fakeslurm"])
        if reuse and os.path.isfile(self.state_path):
            return
        with open(self.state_path, "w", encoding="utf-8") as handle:
            json.dump(
                {
                    "next_id": first_job_id,
                    "jobs": {},
                    "calls": [],
                    "fail_on_submit": fail_on_submit,
                    "slow_controller": slow_controller,
                },
                handle,
            )

    def environ(self) -> dict[str, str]:
        """The environment under which the tools answer: PATH first, and where the cluster lives."""
        return {"PATH": self.bin + os.pathsep + os.environ.get("PATH", ""), "NIMBO_FAKE_SLURM": self.directory}

    def _state(self) -> dict[str, Any]:
        with open(self.state_path, encoding="utf-8") as handle:
            state: dict[str, Any] = json.load(handle)
        return state

    @property
    def calls(self) -> list[str]:
        """Every tool call so far, as a command line."""
        calls: list[str] = self._state()["calls"]
        return calls

    @property
    def jobs(self) -> dict[str, dict[str, Any]]:
        """The cluster's jobs by job ID: state, exit code, script, output files, array task."""
        jobs: dict[str, dict[str, Any]] = self._state()["jobs"]
        return jobs


# -- the tools -----------------------------------------------------------------------------

_VALUE_OPTIONS = {
    "-a": "array",
    "--array": "array",
    "-J": "job_name",
    "--job-name": "job_name",
    "-o": "output",
    "--output": "output",
    "-e": "error",
    "--error": "error",
    "-D": "chdir",
    "--chdir": "chdir",
}
_SHORT_WITH_VALUE = {"-p", "-t", "-n", "-c", "-N", "-A", "-q", "-w", "-x", "-d", "-G", "-M", "-L", "-C"}


def _now() -> str:
    return datetime.now().replace(microsecond=0).isoformat()


def _parse_sbatch(argv: list[str]) -> tuple[dict[str, Any], str | None, list[str]]:
    options: dict[str, str] = {}
    index = 0
    while index < len(argv) and argv[index].startswith("-"):
        arg = argv[index]
        key, sep, value = arg.partition("=")
        if key in _VALUE_OPTIONS:
            if not sep:
                index += 1
                value = argv[index] if index < len(argv) else ""
            options[_VALUE_OPTIONS[key]] = value
        elif key in _SHORT_WITH_VALUE and not sep:
            index += 1
        index += 1
    script = argv[index] if index < len(argv) else None
    return options, script, argv[index + 1 :]


def _script_directives(text: str) -> list[str]:
    directives = []
    for line in text.splitlines()[1:]:
        stripped = line.strip()
        if stripped.startswith("#SBATCH"):
            directives += shlex.split(stripped[len("#SBATCH") :])
        elif stripped and not stripped.startswith("#"):
            break
    return directives


def _array_indices(ranges: str) -> list[int]:
    ranges = ranges.split("%", 1)[0]
    indices: list[int] = []
    for part in ranges.split(","):
        rng, _, step = part.partition(":")
        start, _, end = rng.partition("-")
        first, last = int(start), int(end or start)
        indices += range(first, last + 1, int(step or 1))
    return indices


def _path_pattern(pattern: str, job: dict[str, Any]) -> str:
    text = (
        pattern.replace("%A", str(job.get("array_id") or job["id"]))
        .replace("%a", str(job.get("task") or 0))
        .replace("%j", job["id"])
        .replace("%x", job["name"])
    )
    return text if os.path.isabs(text) else os.path.join(job["workdir"], text)


def _sbatch(state: dict[str, Any], argv: list[str]) -> tuple[str, str, int]:
    if state.get("fail_on_submit"):
        refused = Recording("err_sbatch_bad_partition")
        return refused.stdout, refused.stderr, refused.rc
    options, script, arguments = _parse_sbatch(argv)
    if script is None:
        return "", "sbatch: error: Batch script is empty!\n", 1
    path = os.path.abspath(script)
    try:
        with open(path, encoding="utf-8") as handle:
            text = handle.read()
    except OSError:
        return "", f"sbatch: error: Unable to open file {script}\n", 1
    if not text.startswith("#!"):
        refused = Recording("err_sbatch_no_shebang")
        return refused.stdout, refused.stderr, refused.rc
    directives, _, _ = _parse_sbatch(_script_directives(text) + ["script"])
    options = {**directives, **options}
    job_id = str(state["next_id"])
    workdir = os.path.abspath(options.get("chdir") or os.getcwd())
    base = {
        "script": path,
        "arguments": arguments,
        "workdir": workdir,
        "env": dict(os.environ),
        "name": options.get("job_name") or os.path.basename(path),
        "submit_time": _now(),
        "start_time": None,
        "end_time": None,
        "exit_code": "0:0",
        "queries": 0,
    }
    jobs = state["jobs"]
    if "array" in options:
        try:
            indices = _array_indices(options["array"])
        except ValueError:
            return "", "sbatch: error: Invalid job array specification\n", 1
        state["next_id"] += len(indices)
        parent = {
            **base,
            "id": job_id,
            "array_id": job_id,
            "task": None,
            "array_spec": options["array"],
            "tasks": [],
            "state": "PENDING",
        }
        for offset, index in enumerate(indices):
            # As Slurm numbers them: the last task takes the array's own ID, the others the next IDs.
            task_id = job_id if offset == len(indices) - 1 else str(int(job_id) + 1 + offset)
            task = {**base, "id": task_id, "array_id": job_id, "task": index, "state": "PENDING"}
            task["stdout"] = _path_pattern(options.get("output", "slurm-%A_%a.out"), task)
            task["stderr"] = _path_pattern(options.get("error", options.get("output", "slurm-%A_%a.out")), task)
            parent["tasks"].append(f"{job_id}_{index}")
            jobs[f"{job_id}_{index}"] = task
        parent["stdout"] = _path_pattern(options.get("output", "slurm-%A_%a.out"), {**parent, "task": 4294967294})
        parent["stderr"] = parent["stdout"]
        jobs[job_id] = parent
    else:
        state["next_id"] += 1
        job = {**base, "id": job_id, "array_id": None, "task": None, "state": "PENDING"}
        job["stdout"] = _path_pattern(options.get("output", "slurm-%j.out"), job)
        job["stderr"] = _path_pattern(options.get("error", options.get("output", "slurm-%j.out")), job)
        jobs[job_id] = job
    return f"Submitted batch job {job_id}\n", "", 0


def _run(job: dict[str, Any]) -> None:
    """Run a pending job's script now, as the node would."""
    job["state"] = "RUNNING"
    job["start_time"] = _now()
    env = dict(job["env"])
    env.update(SLURM_JOB_ID=job["id"], SLURM_JOB_NAME=job["name"], SLURM_SUBMIT_DIR=job["workdir"])
    if job.get("array_id"):
        env.update(SLURM_ARRAY_JOB_ID=job["array_id"], SLURM_ARRAY_TASK_ID=str(job["task"]))
    with open(job["script"], encoding="utf-8") as handle:
        interpreter = shlex.split(handle.readline()[2:].strip())
    os.makedirs(os.path.dirname(job["stdout"]), exist_ok=True)
    with contextlib.ExitStack() as files:
        out = files.enter_context(open(job["stdout"], "w"))
        err = out if job["stderr"] == job["stdout"] else files.enter_context(open(job["stderr"], "w"))
        try:
            status = subprocess.run(
                [*interpreter, job["script"], *job["arguments"]],
                cwd=job["workdir"],
                env=env,
                stdin=subprocess.DEVNULL,
                stdout=out,
                stderr=err,
            ).returncode
        except OSError as exc:
            err.write(f"slurmstepd: error: execve(): {job['script']}: {exc.strerror}\n")
            status = 127
    job["state"] = "COMPLETED" if status == 0 else "FAILED"
    job["exit_code"] = f"{status}:0"
    job["end_time"] = _now()


def _limit(job: dict[str, Any]) -> int | None:
    """How many tasks of an array may run at once (``--array=0-9%2``), or None."""
    _, _, limit = job.get("array_spec", "").partition("%")
    return int(limit) if limit.isdigit() and int(limit) > 0 else None


def _advance(state: dict[str, Any], job: dict[str, Any]) -> None:
    """Count a question about ``job``; from the second one on (the first, with a slow
    controller) each question finds it run, or the next tasks of an array up to its limit."""
    jobs = state["jobs"]
    members = [jobs[t] for t in job.get("tasks", [])] or [job]
    job["queries"] += 1
    if job["queries"] >= (1 if state.get("slow_controller") else 2):
        pending = [member for member in members if member["state"] == "PENDING"]
        for member in pending[: _limit(job) or len(pending)]:
            _run(member)
    if job.get("tasks"):
        states = [member["state"] for member in members]
        job["state"] = (
            "PENDING"
            if all(s == "PENDING" for s in states)
            else ("RUNNING" if any(s in ACTIVE for s in states) else states[-1])
        )


def _ranges(indices: list[int]) -> str:
    """Task indices as Slurm writes a range: ``0-2,5``."""
    parts, start = [], None
    for position, index in enumerate(indices):
        if start is None:
            start = index
        if position + 1 == len(indices) or indices[position + 1] != index + 1:
            parts.append(str(start) if start == index else f"{start}-{index}")
            start = None
    return ",".join(parts)


def _line(job: dict[str, Any], template: str, **shown: str) -> str:
    fields = {
        "JobId": job["id"],
        "JobName": job["name"],
        "JobState": job["state"],
        "ExitCode": job["exit_code"],
        "SubmitTime": job["submit_time"],
        "StartTime": job["start_time"] or "Unknown",
        "EndTime": job["end_time"] or "Unknown",
        "NodeList": "localhost" if job["start_time"] else "",
        "Command": job["script"],
        "WorkDir": job["workdir"],
        "StdOut": job["stdout"],
        "StdErr": job["stderr"],
        "RunTime": "00:00:00",
    }
    if job.get("array_id"):
        fields["ArrayJobId"] = job["array_id"]
        fields["ArrayTaskId"] = job["array_spec"] if job.get("tasks") else str(job["task"])
    fields.update(shown)
    line = template.rstrip("\n")
    for key, value in fields.items():
        line = re.sub(rf"(?<= ){re.escape(key)}=\S*|^{re.escape(key)}=\S*", _constant(f"{key}={value}"), line)
    return line


def _constant(text: str) -> Callable[[re.Match[str]], str]:
    """A replacement for re.sub that puts ``text`` in as it is (a template would read its backslashes)."""
    return lambda _: text


def _lookup(jobs: dict[str, dict[str, Any]], key: str) -> dict[str, Any] | None:
    if key in jobs:
        return jobs[key]
    return next((job for job in jobs.values() if job["id"] == key and not job.get("tasks")), None)


def _scontrol(state: dict[str, Any], argv: list[str]) -> tuple[str, str, int]:
    if argv[:2] != ["show", "jobid"] or len(argv) < 3:
        return "", "scontrol: error: this stand-in answers 'scontrol show jobid ID' only\n", 1
    jobs = state["jobs"]
    job = _lookup(jobs, argv[2])
    if job is None:
        purged = Recording("dbd_scontrol_purged")
        return purged.stdout, purged.stderr, purged.rc
    _advance(state, job)
    if job.get("tasks"):
        if job["state"] == "PENDING":
            return _line(job, Recording("live_scontrol_array_just_submitted").stdout) + "\n", "", 0
        # As Slurm prints a started array: a record for the tasks still pending (the task itself
        # when one is left), then one per task started, newest first; the last task to start
        # takes the array's own ID.
        template = Recording("live_scontrol_array_task0_running").stdout
        members = [jobs[t] for t in job["tasks"]]
        pending = [member for member in members if member["state"] == "PENDING"]
        lines = []
        if len(pending) > 1:
            limit = _limit(job)
            rest = _ranges([member["task"] for member in pending]) + (f"%{limit}" if limit else "")
            lines.append(
                _line(job, Recording("live_scontrol_array_just_submitted").stdout, ArrayTaskId=rest, JobState="PENDING")
            )
        lines += [_line(member, template) for member in pending[-1:] if len(pending) == 1]
        lines += [_line(member, template) for member in reversed(members) if member["state"] != "PENDING"]
        return "\n".join(lines) + "\n", "", 0
    template = Recording(
        "live_scontrol_array_task0_running" if job.get("array_id") else "live_scontrol_life_completed"
    ).stdout
    return _line(job, template) + "\n", "", 0


def _job_arg(argv: list[str]) -> str | None:
    for index, arg in enumerate(argv):
        if arg == "-j" and index + 1 < len(argv):
            return argv[index + 1]
        if arg.startswith("--jobs="):
            return arg.split("=", 1)[1]
    return None


def _sacct(state: dict[str, Any], argv: list[str]) -> tuple[str, str, int]:
    job = _lookup(state["jobs"], _job_arg(argv) or "")
    if job is None:
        return "", "", 0
    _advance(state, job)
    columns = next((argv[i + 1] for i, arg in enumerate(argv[:-1]) if arg in ("-o", "--format")), "State")
    if "-P" in argv or "--parsable2" in argv:
        # Unpadded, one column after another: State,ExitCode,Elapsed as the kit asks for them.
        values = {"State": job["state"], "ExitCode": job["exit_code"], "Elapsed": "00:00:00"}
        return "|".join(values.get(column, "") for column in columns.split(",")) + "\n", "", 0
    return f" {job['state']:<10} \n", "", 0


def _squeue(state: dict[str, Any], argv: list[str]) -> tuple[str, str, int]:
    """``squeue -j IDS [-o FORMAT] [-r] [-h]``: one line per job still queued or running."""
    fmt, tasks = "%T", "-r" in argv or "--array" in argv
    for index, arg in enumerate(argv):
        if arg in ("-o", "--format") and index + 1 < len(argv):
            fmt = argv[index + 1]
        elif arg.startswith("--format="):
            fmt = arg.split("=", 1)[1]
    jobs = state["jobs"]
    lines = []
    for key in (_job_arg(argv) or "").split(","):
        job = _lookup(jobs, key)
        if job is None:
            if "," not in (_job_arg(argv) or ""):
                purged = Recording("dbd_scontrol_purged")
                return purged.stdout, purged.stderr, purged.rc
            continue
        _advance(state, job)
        listed = [jobs[t] for t in job.get("tasks", [])] if job.get("tasks") and tasks else [job]
        for member in listed:
            if member["state"] not in ACTIVE:
                continue
            shown = (
                f"{member['array_id']}_{member['task']}"
                if member.get("array_id") and not member.get("tasks")
                else member["id"]
            )
            lines.append(
                fmt.replace("%i", shown)
                .replace("%T", member["state"])
                .replace("%A", str(member.get("array_id") or member["id"]))
                .replace("%a", str(member.get("task") if member.get("task") is not None else "N/A"))
            )
    return "".join(line + "\n" for line in lines), "", 0


def _scancel(state: dict[str, Any], argv: list[str]) -> tuple[str, str, int]:
    jobs = state["jobs"]
    for key in ",".join(a for a in argv if not a.startswith("-")).split(","):
        job = _lookup(jobs, key)
        for member in [jobs[t] for t in job.get("tasks", [])] + [job] if job else []:
            if member["state"] in ACTIVE:
                member["state"] = "CANCELLED"
                member["end_time"] = _now()
    return "", "", 0


def main(argv: list[str]) -> int:
    tool, args = argv[0], argv[1:]
    handlers = {"sbatch": _sbatch, "scontrol": _scontrol, "sacct": _sacct, "squeue": _squeue, "scancel": _scancel}
    with locked_json(os.path.join(os.environ["NIMBO_FAKE_SLURM"], "cluster.json")) as state:
        state["calls"].append(" ".join([tool, *args]))
        stdout, stderr, status = handlers[tool](state, args)
    sys.stdout.write(stdout)
    sys.stderr.write(stderr)
    return status
