"""Helpers for tests that use the test sshd (tools/ssh-testbed.sh)."""

import os
import re
import signal
import subprocess
import time

import pytest

SSH_URL = os.environ.get("NIMBO_SSH")
SSH_CONFIG = os.environ.get("NIMBO_SSH_CONFIG")

needs_sshd = pytest.mark.skipif(
    not SSH_URL, reason="SSH remote tests need the test sshd: run tools/ssh-testbed.sh start as root and "
                        "export the NIMBO_SSH and NIMBO_SSH_CONFIG it prints")


def master_pid(remote):
    """The process ID of the remote's master connection, as ``ssh -O check`` reports it."""
    conn = remote._connection
    answer = subprocess.run(["ssh", *conn.baseArgs, "-O", "check", "--", conn.target],
                            capture_output=True, text=True, timeout=10)
    match = re.search(r"pid=(\d+)", answer.stderr)
    assert match, answer.stderr
    return int(match.group(1))


def kill_master(remote):
    """Kill the remote's master connection as a network drop would, and wait until it is gone."""
    pid = master_pid(remote)
    os.kill(pid, signal.SIGKILL)
    # The master is not our child; it is gone once its stat shows a zombie or disappears.
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/stat") as stat:
                if stat.read().rpartition(")")[2].split()[0] in ("Z", "X"):
                    break
        except FileNotFoundError:
            break
        time.sleep(0.02)
    return pid
