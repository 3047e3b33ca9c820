"""Throughput and memory of the SSH remote's transfers, against scp and rsync over the same sshd.

    .venv/bin/python tools/bench_transfer.py [--size-mb 200] [--rounds 5] [--remote URL] [--config FILE]
                                             [--own-connections]

A file of random bytes (incompressible) goes up with ``transferTo`` and comes back with
``transferFrom``; in the same run, the same file goes up and down with ``scp`` and ``rsync``.
Rounds interleave the six transfers so that a busy machine slows them alike; the median of each
is kept, and the best (on a busy machine, the least disturbed).  By default scp and rsync ride
the remote's own master connection (same connection, same cipher, no handshake for anyone);
``--own-connections`` lets them log in by themselves.

Printed: each transfer's time as a ratio to scp's and rsync's in the same direction (1.00 is as
fast; above is slower), and the peak memory of a fresh process that sends and fetches the file
(the resident size before the first transfer, the peak, and Python's own peak allocation
during the transfers).

Needs an SSH remote, by default the test sshd: NIMBO_SSH and NIMBO_SSH_CONFIG as
``tools/ssh-testbed.sh env`` prints them; scp and rsync on both sides; Linux (the resident
sizes come from /proc).
"""

import argparse
import os
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

from NimboAPI.devhost.host.ssh import SSHRemote, parse_url

# A fresh interpreter measures its own memory: the resident peak only grows, so the parent's
# earlier work would hide it.
MEMORY_PROBE = textwrap.dedent("""
    import sys, tracemalloc
    from NimboAPI.devhost.host.ssh import SSHRemote
    url, config, source, back = sys.argv[1:5]
    remote = SSHRemote(url, configFile=config or None)
    remote.command("true")

    def peak_resident():
        # VmHWM starts afresh with the program; ru_maxrss would carry the parent's peak over exec.
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))

    before = peak_resident()
    tracemalloc.start()
    remote.transferTo(source, "up-memory.bin")
    remote.transferFrom("up-memory.bin", back)
    python_peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    after = peak_resident()
    remote.close()
    print(before * 1024, after * 1024, python_peak)
""")


def timed(action):
    start = time.perf_counter()
    action()
    return time.perf_counter() - start


def run(args):
    subprocess.run(args, check=True, stdin=subprocess.DEVNULL)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size-mb", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--remote", default=os.environ.get("NIMBO_SSH"))
    parser.add_argument("--config", default=os.environ.get("NIMBO_SSH_CONFIG"))
    parser.add_argument(
        "--own-connections",
        action="store_true",
        help="scp and rsync log in by themselves instead of using the remote's master",
    )
    options = parser.parse_args()
    if not options.remote:
        parser.error("no remote: pass --remote ssh://... or export $(bash tools/ssh-testbed.sh env)")
    missing = [tool for tool in ("scp", "rsync") if shutil.which(tool) is None]
    if missing:
        parser.error(" and ".join(missing) + " not found (apt-get install openssh-client rsync)")

    user, host, port, _ = parse_url(options.remote)
    login = f"{user}@{host}" if user else host
    base = options.remote.split("/", 3)
    probe = SSHRemote("/".join(base[:3]), configFile=options.config)
    folder = probe.command('mktemp -d "${TMPDIR:-/tmp}/nimbo-bench-transfer.XXXXXX"').strip()
    probe.close()
    url = "/".join(base[:3]) + folder
    remote = SSHRemote(url, configFile=options.config)
    local = tempfile.mkdtemp(prefix="nimbo-bench-transfer-")
    try:
        source = os.path.join(local, "source.bin")
        block = os.urandom(1 << 20)
        with open(source, "wb") as handle:
            for _ in range(options.size_mb):
                handle.write(block)
        remote.command("true")

        ssh_options = ["-F", options.config] if options.config else []
        if not options.own_connections:
            ssh_options += ["-o", "ControlMaster=no", "-o", "ControlPath=" + remote._connection.socket]
        scp = ["scp", "-q", *ssh_options] + (["-P", str(port)] if port else [])
        rsync_ssh = shlex.join(["ssh", *ssh_options] + (["-p", str(port)] if port else []))
        rsync = ["rsync", "-q", "--whole-file", "-e", rsync_ssh]
        back = os.path.join(local, "back.bin")

        transfers = {
            ("up", "kit"): lambda: remote.transferTo(source, "up.bin"),
            ("up", "scp"): lambda: run(scp + [source, f"{login}:{folder}/up-scp.bin"]),
            ("up", "rsync"): lambda: run(rsync + [source, f"{login}:{folder}/up-rsync.bin"]),
            ("down", "kit"): lambda: remote.transferFrom("up.bin", back),
            ("down", "scp"): lambda: run(scp + [f"{login}:{folder}/up.bin", back]),
            ("down", "rsync"): lambda: run(rsync + [f"{login}:{folder}/up.bin", back]),
        }
        times = {key: [] for key in transfers}
        for _ in range(options.rounds):
            for key, action in transfers.items():
                # Every transfer writes a new file, as the first transfer of a result does.
                if key == ("up", "kit"):
                    remote.command("rm -f up.bin up-scp.bin up-rsync.bin")
                if os.path.exists(back):
                    os.unlink(back)
                times[key].append(timed(action))
                if key[0] == "down" and os.path.getsize(back) != os.path.getsize(source):
                    raise SystemExit(f"{key}: the file came back with the wrong size")

        print(
            f"{options.size_mb} MB, {options.rounds} rounds, "
            f"scp and rsync {'on their own connections' if options.own_connections else 'through the same master'}"
        )
        print("  ratio          median  best")
        for direction, verb in (("up", "transferTo"), ("down", "transferFrom")):
            kit = times[(direction, "kit")]
            for other in ("scp", "rsync"):
                theirs = times[(direction, other)]
                print(
                    f"  {verb:12} / {other:5} {statistics.median(kit) / statistics.median(theirs):.2f}  "
                    f"{min(kit) / min(theirs):.2f}"
                )

        answer = subprocess.run(
            [sys.executable, "-c", MEMORY_PROBE, url, options.config or "", source, os.path.join(local, "memory.bin")],
            check=True,
            capture_output=True,
            text=True,
        )
        before, after, python_peak = (int(value) for value in answer.stdout.split())
        mb = 1 << 20
        print(
            f"  memory: resident {before / mb:.0f} MB before the transfers, peak {after / mb:.0f} MB "
            f"(+{(after - before) / mb:.0f} MB); Python allocations peak {python_peak / mb:.1f} MB"
        )
    finally:
        remote.command("rm -rf -- " + shlex.quote(folder))
        remote.close()
        shutil.rmtree(local, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
