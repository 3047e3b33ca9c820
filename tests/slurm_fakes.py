"""Fake Slurm clusters for the Slurm tests, answering from recorded real outputs.

``fixture(name)`` reads one recording of tests/fixtures/slurm (NAME.stdout,
NAME.stderr, NAME.rc: what a real Slurm 22.05 printed), or of the package's own
recordings (the stand-in cluster's answers), which are kept there only.

``CannedRemote`` is a host remote that records every call and answers each
command from a list the test gives, for tests that check command lines
exactly.

``FakeCluster`` puts stand-ins for sbatch, scontrol, sacct, squeue and scancel
first on PATH; a real shell runs the kit's command lines through the host's
LocalRemote, and each tool answers from the recordings the test assigns to its
exact arguments, in order (the last answer repeats).  Every tool call is
logged, so tests see what reached "Slurm".

Run as a script, this file is that tool stand-in.
"""

from __future__ import annotations

import json
import os
import re
import shlex
import sys
import threading

from NimboAPI.devhost.fakeslurm import RECORDED, Recording, locked_json, write_tool_shims

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "slurm")
TOOLS = ("sbatch", "scontrol", "sacct", "squeue", "scancel")


def recording_folder(name):
    """The folder that holds the recording `name`: the tests' own, or the package's."""
    return FIXTURES if os.path.exists(os.path.join(FIXTURES, name + ".rc")) else RECORDED


def recording_file(name, stream="stdout"):
    """The path of one stream of the recording `name` ("stdout", "stderr" or "rc")."""
    return os.path.join(recording_folder(name), f"{name}.{stream}")


def fixture(name):
    return Recording(name, recording_folder(name))


# One job's reading inside a refresh of many jobs: ID, script, output, error.
BATCH_CALL = re.compile(
    r"; nimbo_read ((?:'[^']*'|[^ ;'])+) ((?:'[^']*'|[^ ;'])+) ((?:'[^']*'|[^ ;'])+) "
    r"((?:'[^']*'|[^ ;'])+)"
)


def batch_calls(command):
    """The (query ID, script, output path, error path) of every job a refresh command reads, in order."""
    return [tuple(shlex.split(word)[0] for word in call) for call in BATCH_CALL.findall(command)]


def batch_ids(commands):
    """The query IDs read by the refresh commands among `commands`, in order."""
    return [call[0] for command in commands if command.startswith("nimbo_down=") for call in batch_calls(command)]


def batch_answer(command, read):
    """What the shell prints for a refresh of many jobs.  `read(query_id)` describes one job's reading:
    a dict with ``scontrol`` (its answer) and optionally ``rc`` (scontrol's status, 0), ``script``,
    ``out``, ``err`` (file texts), ``sacct`` and ``squeue`` ((status, answer) when the command ran)."""
    from NimboAPI.plugins import SlurmJob

    sections = [""]
    for query_id, *_ in batch_calls(command):
        job = read(query_id)
        ran = [f"{job[tool][0]}\n{job[tool][1]}\n" if job.get(tool) else "" for tool in ("sacct", "squeue")]
        sections += [
            "\n" + text
            for text in (
                f"{job.get('rc', 0)}\n{job['scontrol']}\n",
                job.get("script", ""),
                job.get("out", ""),
                job.get("err", ""),
                *ran,
            )
        ]
    return SlurmJob.SEPARATOR.join(sections + ["\n"])


class CannedRemote:
    """A host remote whose command answers come from a list: text, or an exception to raise."""

    def __init__(self, *answers, name="cluster"):
        self.answers = list(answers)
        self.calls = []
        self.name = name
        self.host = "cluster.example.org"
        self.userHome = "/home/ana"
        self.workDir = "/scratch/ana"
        self._lock = threading.Lock()

    def command(self, command, timeout=None, forceLocal=False, mergeStdErr=False, env=None):
        with self._lock:
            self.calls.append({"command": command, "timeout": timeout, "env": env})
            answer = self.answers.pop(0) if len(self.answers) > 1 else self.answers[0]
        if callable(answer):
            answer = answer(command)
        if isinstance(answer, BaseException):
            raise answer
        return answer

    @property
    def commands(self):
        return [call["command"] for call in self.calls]

    def cd(self, path):
        raise AssertionError("not used")


class FakeCluster:
    """Stand-in Slurm tools on PATH, answering from recordings."""

    def __init__(self, directory):
        self.directory = str(directory)
        self.bin = os.path.join(self.directory, "bin")
        self.scenario_path = os.path.join(self.directory, "scenario.json")
        self.log_path = os.path.join(self.directory, "calls.log")
        write_tool_shims(self.bin, [sys.executable, os.path.abspath(__file__)], TOOLS)
        self.answers = {}
        self._save()

    def answer(self, command, *fixture_names):
        """`command` (the tool and its arguments, as one line) answers with these recordings in turn."""
        self.answers[command] = list(fixture_names)
        self._save()
        return self

    def _save(self):
        with open(self.scenario_path, "w", encoding="utf-8") as handle:
            json.dump({"answers": self.answers, "used": {}}, handle)

    @property
    def calls(self):
        """Every tool call so far, as its command line."""
        if not os.path.exists(self.log_path):
            return []
        with open(self.log_path, encoding="utf-8") as handle:
            return [line.rstrip("\n") for line in handle]

    def environ(self):
        return {"PATH": self.bin + os.pathsep + os.environ.get("PATH", ""), "FAKE_SLURM_DIR": self.directory}


def _run_tool(argv):
    directory = os.environ["FAKE_SLURM_DIR"]
    command = " ".join(argv)
    with locked_json(os.path.join(directory, "scenario.json")) as scenario:
        names = scenario["answers"].get(command)
        used = scenario["used"].get(command, 0)
        scenario["used"][command] = used + 1
        with open(os.path.join(directory, "calls.log"), "a", encoding="utf-8") as log:
            log.write(command + "\n")
    if not names:
        sys.stderr.write(f"fake slurm: no answer for: {command}\n")
        return 99
    recording = fixture(names[min(used, len(names) - 1)])
    sys.stdout.write(recording.stdout)
    sys.stderr.write(recording.stderr)
    return recording.rc


if __name__ == "__main__":
    sys.exit(_run_tool(sys.argv[1:]))
