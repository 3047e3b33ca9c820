"""Remote commands (over SSH: sessions) that a Slurm block's readings cost, on the test cluster.

    .venv/bin/python tools/bench_polling.py [--sizes 1,100,1000] [--readings R] [--life N]
                                            [--interval S] [--remote URL]

Unchanged jobs: for each size N a Slurm block submits N jobs that stay pending (one job, or an
array of N tasks, each asking for more CPUs than the test node has), then the host's reading
(``isWaitingForJob``) is repeated R times through a remote that counts the commands it is
given.  In the same run, the same jobs are refreshed the way a reading did it job by job
(``updateLogs`` of every unfinished job in a pool of 8 threads) as the reference.  Printed:
commands per reading for both ways, and the wall time of a reading as a ratio to the job-by-job
reading of the same jobs (and to one job's reading).  The jobs are cancelled afterwards.

The life of an array (``--life N``, 0 to skip): two arrays of N short tasks are submitted at
once and followed to their end, one reading of each every S seconds: one by the block's own
readings, the other by readings as they were before one command read many jobs (one look at the
queue, then one ``updateLogs`` command per job that changed or left it).  Printed for both:
readings, commands in all, commands per reading (median and largest) and per task.

Needs the test cluster (tools/slurm-testbed.sh start) on this machine; with ``--remote
ssh://...`` the commands go through the SSH remote instead of /bin/sh here, one SSH session each.
"""

import argparse
import copy
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

from NimboAPI.devhost import host

host.install()

from Server.FlowManager import Flow  # noqa: E402
from Server.RemotesManager import LocalRemote  # noqa: E402

from NimboAPI.plugins import SlurmBlock, Status  # noqa: E402

# More CPUs than the test node has: Slurm accepts the job and keeps it pending.
PENDING_FOREVER = ["--cpus-per-task=64", "--job-name=nimbo-bench-polling"]


class CountingRemote:
    """Forwards to a host remote and counts the commands run through it."""

    def __init__(self, remote):
        self._remote = remote
        self._lock = threading.Lock()
        self.commands = 0
        self.name, self.host = remote.name, remote.host

    userHome = property(lambda self: self._remote.userHome)
    workDir = property(lambda self: self._remote.workDir)

    def cd(self, path):
        return self._remote.cd(path)

    def command(self, command, timeout=None, forceLocal=False, mergeStdErr=False, env=None):
        with self._lock:
            self.commands += 1
        return self._remote.command(command, timeout, forceLocal, mergeStdErr, env)

    def transferTo(self, source, destination):
        return self._remote.transferTo(source, destination)

    def transferFrom(self, source, destination):
        return self._remote.transferFrom(source, destination)


def job_by_job(block):
    """A reading as it was before the batched queries: one refresh per unfinished job."""
    with ThreadPoolExecutor(max_workers=8) as pool:
        futures = [pool.submit(job.updateLogs, block.remote) for job in block.jobs if not job.completed]
    for future in futures:
        future.exception()


def measure(block, counter, reading, readings):
    times, commands = [], []
    for _ in range(readings):
        before = counter.commands
        start = time.perf_counter()
        reading(block)
        times.append(time.perf_counter() - start)
        commands.append(counter.commands - before)
    return statistics.median(times), statistics.median(commands)


def submit_block(folder, size, remote):
    script = os.path.join(folder, "wait.sh")
    with open(script, "w") as handle:
        handle.write("#!/bin/sh\nsleep 600\n")
    flow = Flow(path=os.path.join(folder, "bench.flow"))
    block = SlurmBlock("Bench", "Polling benchmark", None, None, id="bench").copy()
    flow.blocks.append(block)
    block.flow = flow
    block._setRemote(remote)
    block._cleanRun()
    arguments = PENDING_FOREVER + ([f"--array=0-{size - 1}"] if size > 1 else [])
    try:
        block.remote.submitJob(script, arguments=arguments)
    except Exception:
        cancel(block)
        raise
    return block


def cancel(block):
    """Cancel what the block submitted (the jobs are recorded even when a later query failed)."""
    ids = sorted({job.job_id for job in block.jobs or []})
    if ids:
        subprocess.run(["scancel", *ids], capture_output=True)


def submitted(folder, size, remote, attempts=3):
    # A busy test controller sometimes answers a task query with nothing; try again.
    for attempt in range(attempts):
        try:
            return submit_block(folder, size, remote)
        except Exception as exc:
            if attempt == attempts - 1:
                raise
            print(f"submission of {size} jobs failed ({type(exc).__name__}); again", file=sys.stderr)


# -- the life of an array -----------------------------------------------------------------


def query_id(job):
    if job.array_job_id and job.array_task_id and job.array_task_id.isdigit():
        return f"{job.array_job_id}_{job.array_task_id}"
    return job.job_id


def unread(job):
    return (
        job.completed
        and job.state is not Status.UNKNOWN
        and job.script_content is None
        and job.stdout_content is None
        and job.stderr_content is None
    )


def job_by_job_reading(block, remote):
    """A reading as it was before one command read many jobs: a look at the queue, then one
    updateLogs command per job that changed state or left the queue.  True while waiting."""
    candidates = [job for job in block.jobs if not job.completed or unread(job)]
    changed = candidates
    asked = [job for job in candidates if not unread(job)]
    if len(candidates) >= 2 and asked:
        arrays = sorted({query_id(job).split("_")[0] for job in asked})
        try:
            answer = remote.command("squeue -h -r -o '%i %T' -j " + ",".join(arrays))
            queue = dict(line.split() for line in answer.splitlines() if len(line.split()) == 2)
            changed = [job for job in candidates if unread(job) or queue.get(query_id(job)) != str(job.state)]
        except Exception:
            pass
    with ThreadPoolExecutor(max_workers=8) as pool:
        futures = [pool.submit(job.updateLogs, remote) for job in changed]
    for future in futures:
        future.exception()
    return any(not job.completed or unread(job) for job in block.jobs)


def life_block(folder, tasks, remote, name):
    script = os.path.join(folder, "task.sh")
    with open(script, "w") as handle:
        handle.write("#!/bin/sh\necho task $SLURM_ARRAY_TASK_ID\n")
    flow = Flow(path=os.path.join(folder, "life.flow"))
    block = SlurmBlock("Life", "Polling benchmark", None, None, id="life").copy()
    flow.blocks.append(block)
    block.flow = flow
    block._setRemote(remote)
    block._cleanRun()
    block.remote.submitJob(script, arguments=[f"--array=0-{tasks - 1}", f"--job-name={name}"])
    return block


def remote_for(args, folder):
    if args.remote:
        from NimboAPI.devhost.host.selection import make_remote

        return make_remote(args.remote.rstrip("/") + folder, folder)
    return LocalRemote(workDir=folder)


def life_of_an_array(args):
    """One array, followed by both ways at once: each way keeps its own copy of the job records."""
    ways = ["one command", "job by job"]
    with tempfile.TemporaryDirectory(prefix="nimbo-bench-") as folder:
        counters = {way: CountingRemote(remote_for(args, folder)) for way in ways}
        block = life_block(folder, args.life, counters["one command"], "nimbo-bench-life")
        try:
            submitted = counters["one command"].commands
            counters["one command"].commands = 0
            twin = SlurmBlock("Life", "Polling benchmark", None, None, id="life").copy()
            twin.jobs = copy.deepcopy(block.jobs)
            blocks = {"one command": block, "job by job": twin}
            readings = {way: [] for way in ways}
            waiting = set(ways)
            start = time.monotonic()
            while waiting:
                for way in ways:
                    if way not in waiting:
                        continue
                    counter = counters[way]
                    before = counter.commands
                    if way == "one command":
                        still = blocks[way].isWaitingForJob
                    else:
                        still = job_by_job_reading(blocks[way], counter)
                    readings[way].append(counter.commands - before)
                    if not still:
                        waiting.discard(way)
                if time.monotonic() - start > args.life * 5 + 600:
                    sys.exit("the array did not end in time")
                time.sleep(args.interval)
        finally:
            cancel(block)
    where = "over SSH (one session per command)" if args.remote else "through /bin/sh"
    print(f"\nThe life of an array of {args.life} tasks, a reading every {args.interval:g} s, {where}")
    print(f"(submission: {submitted} commands, not counted below):")
    print(f"{'':>12} {'readings':>9} {'commands':>9} {'per reading':>12} {'largest':>8} {'per task':>9}")
    for way in ways:
        assert all(job.completed for job in blocks[way].jobs), way
        counts = readings[way]
        print(
            f"{way:>12} {len(counts):>9} {sum(counts):>9} {statistics.median(counts):>12g} {max(counts):>8} "
            f"{sum(counts) / args.life:>9.2f}"
        )


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="1,100,1000")
    parser.add_argument("--readings", type=int, default=5)
    parser.add_argument("--life", type=int, default=1000, help="tasks of the array followed to its end (0: skip)")
    parser.add_argument("--interval", type=float, default=2.0, help="seconds between two readings of an array")
    parser.add_argument("--remote", default=None, help="ssh://... to poll through the SSH remote")
    args = parser.parse_args()
    sizes = [int(n) for n in args.sizes.split(",") if n]
    if subprocess.run(["sinfo", "-h"], capture_output=True).returncode != 0:
        sys.exit("the test cluster does not answer: start it with tools/slurm-testbed.sh start")

    rows = []
    base_time = None
    for size in sizes:
        with tempfile.TemporaryDirectory(prefix="nimbo-bench-") as folder:
            counter = CountingRemote(remote_for(args, folder))
            block = submitted(folder, size, counter)
            try:
                unfinished = sum(1 for job in block.jobs if not job.completed)
                readings = args.readings if size <= 100 else 1
                # One reading first, so neither way pays for the first look at fresh jobs.
                _ = block.isWaitingForJob
                old_time, old_commands = measure(block, counter, job_by_job, readings)
                new_time, new_commands = measure(block, counter, lambda b: b.isWaitingForJob, readings)
                base_time = base_time or new_time
                rows.append((size, unfinished, old_commands, new_commands, old_time / new_time, new_time / base_time))
            finally:
                cancel(block)

    if rows:
        print(f"{'jobs':>6} {'unfinished':>10} {'commands/reading':>18} {'':>8} {'speed-up':>9} {'time vs 1 job':>14}")
        print(f"{'':>6} {'':>10} {'job by job':>10} {'block':>8} {'':>8} {'':>9} {'':>14}")
        for size, unfinished, old_c, new_c, speedup, relative in rows:
            print(
                f"{size:>6} {unfinished:>10} {old_c:>10.0f} {new_c:>8.0f} {'':>8} {speedup:>8.2f}x {relative:>13.1f}x"
            )
    if args.life:
        life_of_an_array(args)


if __name__ == "__main__":
    main()
