"""A Slurm block's jobs in text that stays short however many jobs there are.

A block with a job array of 1,000 tasks holds 1,001 records (the array and each task); every
line and message about them names the jobs as ID ranges (``1070_[0-999]``) and counts them per
state, so what the developer reads does not grow with the array.
"""

from __future__ import annotations

import re
from collections import Counter
from collections.abc import Iterable
from datetime import datetime
from typing import Any

_PLAIN = re.compile(r"\d+\Z")
_TASK = re.compile(r"(\d+)_(\d+)\Z")

# States listed in this order in counts: what ended well, what failed, then what still waits.
_FIRST, _FAILED, _OTHER_ENDED, _RUNNING, _PENDING = range(5)


def _digits(text: Any) -> bool:
    return isinstance(text, str) and bool(_PLAIN.match(text))


def job_label(job: Any) -> str:
    """The name Slurm knows ``job`` by: ``1070_5`` for a task of an array, ``1070_[0-999]`` for
    the array itself, the job ID otherwise."""
    array_id, task = job.array_job_id, job.array_task_id
    if array_id and _digits(task):
        return f"{array_id}_{task}"
    if array_id and task:
        # The array's own record; what follows "%" limits the tasks running at once.
        return f"{array_id}_[{str(task).split('%', 1)[0]}]"
    return str(job.job_id)


def shown_jobs(jobs: Iterable[Any]) -> list[Any]:
    """The records a person counts, one per job: an array's own record is left out when its
    tasks are listed, since it only repeats their states; of two records of one job (the array's
    record once refreshed reads as its last task) the later one is kept."""
    jobs = list(jobs)
    arrays_with_tasks = {job.array_job_id for job in jobs if job.array_job_id and _digits(job.array_task_id)}
    by_label: dict[str, Any] = {}
    for job in jobs:
        if not (job.array_job_id in arrays_with_tasks and not _digits(job.array_task_id)):
            by_label[job_label(job)] = job
    return list(by_label.values())


def _spans(numbers: Iterable[int]) -> list[str]:
    spans: list[str] = []
    ordered = sorted(set(numbers))
    start = previous = None
    for number in ordered + [None]:
        if previous is not None and number == previous + 1:
            previous = number
            continue
        if start is not None:
            spans.append(str(start) if start == previous else f"{start}-{previous}")
        start = previous = number
    return spans


def id_ranges(labels: Iterable[str]) -> str:
    """Job names folded into ranges: ``1070_0`` ... ``1070_999`` give ``1070_[0-999]``, gaps
    ``1070_[0-3,5,7-9]``, plain IDs ``1001-1003``; "none" for no jobs."""
    tasks: dict[int, list[int]] = {}
    plain: list[int] = []
    others: list[str] = []
    for label in labels:
        task = _TASK.match(label)
        if task:
            tasks.setdefault(int(task.group(1)), []).append(int(task.group(2)))
        elif _digits(label):
            plain.append(int(label))
        elif label not in others:
            others.append(label)
    items: list[tuple[int, str]] = []
    for array_id, indices in tasks.items():
        spans = _spans(indices)
        items.append((array_id, f"{array_id}_{spans[0]}" if len(indices) == 1 else f"{array_id}_[{','.join(spans)}]"))
    for span in _spans(plain):
        items.append((int(span.split("-", 1)[0]), span))
    items.sort(key=lambda item: item[0])
    return ",".join([text for _, text in items] + others) or "none"


def job_ids(jobs: Iterable[Any]) -> str:
    """The shown jobs of ``jobs`` as ID ranges."""
    return id_ranges(job_label(job) for job in shown_jobs(jobs))


def cancel_ids(jobs: Iterable[Any]) -> list[str]:
    """The IDs that ``scancel`` takes to cancel all of ``jobs``: an array once, by its own ID."""
    ids: list[str] = []
    for job in jobs:
        job_id = str(job.array_job_id or job.job_id)
        if job_id not in ids:
            ids.append(job_id)
    return ids


def state_assumed(job: Any) -> bool:
    """True when the job left the queue and neither accounting nor the queue could say how it
    ended, so its state is an assumption."""
    return bool(getattr(job, "state_assumed", False))


def _rank(state: Any) -> int:
    from NimboAPI.plugins import Status

    if state is Status.COMPLETED:
        return _FIRST
    if state in Status.FAILED_STATUSES():
        return _FAILED
    if state is Status.PENDING:
        return _PENDING
    if state in Status.RUNNING_STATUSES():
        return _RUNNING
    return _OTHER_ENDED


def state_counts(jobs: Iterable[Any]) -> str:
    """``400 COMPLETED (2 assumed), 12 FAILED, 88 RUNNING, 500 PENDING``: the shown jobs per state,
    ended states first; "no jobs" for none."""
    shown = shown_jobs(jobs)
    counts = Counter(job.state for job in shown)
    assumed = Counter(job.state for job in shown if state_assumed(job))
    order = sorted(counts, key=lambda state: (_rank(state), str(state)))
    parts = [f"{counts[state]} {state}" + (f" ({assumed[state]} assumed)" if assumed[state] else "") for state in order]
    return ", ".join(parts) or "no jobs"


def ended_count(jobs: Iterable[Any]) -> tuple[int, int]:
    """How many of the shown jobs have ended, and how many there are."""
    shown = shown_jobs(jobs)
    return sum(1 for job in shown if job.completed), len(shown)


def exit_text(job: Any) -> str:
    return job.exit_code or "unknown"


def _seconds(text: str) -> int | None:
    """Seconds of a Slurm duration: ``[D-]HH:MM:SS``, ``MM:SS`` (fractions dropped)."""
    days, _, clock = text.strip().rpartition("-")
    parts = clock.split(".", 1)[0].split(":")
    if not days.isdigit() and days:
        return None
    if not 1 <= len(parts) <= 3 or not all(part.isdigit() for part in parts):
        return None
    seconds = 0
    for part in parts:
        seconds = seconds * 60 + int(part)
    return seconds + int(days or 0) * 86400


def _clock(seconds: int) -> str:
    return f"{seconds // 3600}:{seconds // 60 % 60:02d}:{seconds % 60:02d}"


def job_elapsed(job: Any, now: datetime | None = None) -> str:
    """How long ``job`` has run, as H:MM:SS: "-" before it starts, "unknown" when it ended and
    nothing says how long it ran.

    An ended job's time is the one Slurm reported (``elapsed_time``); its start and end times
    are used only when both are known, never "now": the record of a job Slurm has forgotten
    keeps the start time of its last reading, and counting from there would grow for ever.
    """
    if job.completed:
        if job.elapsed_time:
            seconds = _seconds(job.elapsed_time)
            return job.elapsed_time if seconds is None else _clock(seconds)
        if not state_assumed(job) and job.start_time is not None and job.end_time is not None:
            return _clock(max(0, int((job.end_time - job.start_time).total_seconds())))
        return "unknown"
    if job.start_time is None:
        return "-"
    return _clock(max(0, int(((now or datetime.now()) - job.start_time).total_seconds())))


def failed_groups(jobs: Iterable[Any]) -> list[str]:
    """``job 1070_[3,7] FAILED (exit 1:0)``: the failed shown jobs, one text per state and exit code."""
    from NimboAPI.plugins import Status

    groups: dict[tuple[str, str], list[Any]] = {}
    for job in shown_jobs(jobs):
        if job.state in Status.FAILED_STATUSES():
            groups.setdefault((str(job.state), exit_text(job)), []).append(job)
    texts = []
    for (state, code), members in groups.items():
        text = f"job {id_ranges(job_label(job) for job in members)} {state} (exit {code}"
        if len(members) == 1:
            text += f", ran {job_elapsed(members[0])}"
        texts.append(text + ")")
    return texts


def summary(status: Any, jobs: Iterable[Any]) -> str:
    """``COMPLETED; jobs 1070_[0-999]: 1000 COMPLETED``, saying which states were assumed."""
    jobs = list(jobs)
    text = f"{status}; jobs {job_ids(jobs)}: {state_counts(jobs)}"
    assumed = [job for job in shown_jobs(jobs) if state_assumed(job)]
    if assumed:
        text += (
            f"; assumed for {id_ranges(job_label(job) for job in assumed)}: they left the queue and "
            f"accounting did not answer"
        )
    return text
