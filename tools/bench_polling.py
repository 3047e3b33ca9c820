"""Commands and wall time of one reading of a Slurm block's jobs, on the test cluster.

    .venv/bin/python tools/bench_polling.py [--sizes 1,100,1000] [--readings R] [--remote URL]

For each size N a Slurm block submits N jobs that stay pending (one job, or an array of N
tasks, each asking for more CPUs than the test node has), then the host's reading
(``isWaitingForJob``) is repeated R times through a remote that counts the commands it is
given.  In the same run, the same jobs are refreshed the way a reading did it job by job
(``updateLogs`` of every unfinished job in a pool of 8 threads) as the reference.  Printed:
commands per reading for both ways, and the wall time of a reading as a ratio to the job-by-job
reading of the same jobs (and to one job's reading).  The jobs are cancelled afterwards.

Needs the test cluster (tools/slurm-testbed.sh start) on this machine; with ``--remote
ssh://...`` the commands go through the SSH remote instead of /bin/sh here.
"""

import argparse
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

from NimboAPI.plugins import SlurmBlock  # noqa: E402
from Server.FlowManager import Flow  # noqa: E402
from Server.RemotesManager import LocalRemote  # noqa: E402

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


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="1,100,1000")
    parser.add_argument("--readings", type=int, default=5)
    parser.add_argument("--remote", default=None, help="ssh://... to poll through the SSH remote")
    args = parser.parse_args()
    sizes = [int(n) for n in args.sizes.split(",")]
    if subprocess.run(["sinfo", "-h"], capture_output=True).returncode != 0:
        sys.exit("the test cluster does not answer: start it with tools/slurm-testbed.sh start")

    rows = []
    base_time = None
    for size in sizes:
        with tempfile.TemporaryDirectory(prefix="nimbo-bench-") as folder:
            if args.remote:
                from NimboAPI.devhost.host.selection import make_remote

                inner = make_remote(args.remote.rstrip("/") + folder, folder)
            else:
                inner = LocalRemote(workDir=folder)
            counter = CountingRemote(inner)
            block = submitted(folder, size, counter)
            try:
                unfinished = sum(1 for job in block.jobs if not job.completed)
                readings = args.readings if size <= 100 else 1
                # One reading first, so neither way pays for the first look at fresh jobs.
                block.isWaitingForJob
                old_time, old_commands = measure(block, counter, job_by_job, readings)
                new_time, new_commands = measure(block, counter, lambda b: b.isWaitingForJob, readings)
                base_time = base_time or new_time
                rows.append((size, unfinished, old_commands, new_commands, old_time / new_time, new_time / base_time))
            finally:
                cancel(block)

    print(f"{'jobs':>6} {'unfinished':>10} {'commands/reading':>18} {'':>8} {'speed-up':>9} {'time vs 1 job':>14}")
    print(f"{'':>6} {'':>10} {'job by job':>10} {'block':>8} {'':>8} {'':>9} {'':>14}")
    for size, unfinished, old_c, new_c, speedup, relative in rows:
        print(f"{size:>6} {unfinished:>10} {old_c:>10.0f} {new_c:>8.0f} {'':>8} {speedup:>8.2f}x {relative:>13.1f}x")


if __name__ == "__main__":
    main()
