"""Helpers for tests that use the test sshd (tools/ssh-testbed.sh)."""

import contextlib
import getpass
import os
import pwd
import re
import secrets
import signal
import subprocess
import time

import pytest

from NimboAPI.devhost.host.ssh import parse_url

SSH_URL = os.environ.get("NIMBO_SSH")
SSH_CONFIG = os.environ.get("NIMBO_SSH_CONFIG")

needs_sshd = pytest.mark.skipif(
    not SSH_URL,
    reason="SSH remote tests need the test sshd: run tools/ssh-testbed.sh start as root and "
    "export the NIMBO_SSH and NIMBO_SSH_CONFIG it prints",
)


def master_pid(remote):
    """The process ID of the remote's master connection, as ``ssh -O check`` reports it."""
    conn = remote._connection
    answer = subprocess.run(
        ["ssh", *conn.baseArgs, "-O", "check", "--", conn.target], capture_output=True, text=True, timeout=10
    )
    match = re.search(r"pid=(\d+)", answer.stderr)
    assert match, answer.stderr
    return int(match.group(1))


def kill_master(remote):
    """Kill the remote's master connection as a network drop would, and wait until it is gone."""
    pid = master_pid(remote)
    os.kill(pid, signal.SIGKILL)
    # The master may not be our child; it is gone once its stat shows a zombie or disappears.
    assert gone(pid)
    return pid


def gone(pid, within=10.0):
    """Whether process ``pid`` ends (or is a zombie) within ``within`` seconds."""
    deadline = time.monotonic() + within
    while True:
        try:
            with open(f"/proc/{pid}/stat") as stat:
                if stat.read().rpartition(")")[2].split()[0] in ("Z", "X"):
                    return True
        except FileNotFoundError:
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.05)


def socket_master_pid(path):
    """The process ID of the master listening on the control socket ``path``, or None."""
    answer = subprocess.run(
        ["ssh", "-F", "/dev/null", "-S", path, "-O", "check", "--", "nimbo-test"],
        capture_output=True,
        text=True,
        timeout=10,
    )
    match = re.search(r"pid=(\d+)", answer.stderr)
    return int(match.group(1)) if match else None


@contextlib.contextmanager
def login_script(text):
    """Run the shell ``text`` at the start of the test user's login shells (``~/.bashrc``) for the
    commands that mention a fresh marker, which is yielded: name a remote's folder after it.

    Other commands, and so other tests on the same daemon, never see it.  The lines are removed
    afterwards, whatever the file became meanwhile.
    """
    user, _, _, _ = parse_url(SSH_URL)
    account = pwd.getpwnam(user or getpass.getuser())
    if not account.pw_shell.endswith("/bash"):
        pytest.skip(f"the test user's login shell is {account.pw_shell}, not bash, which reads ~/.bashrc")
    marker = "nimbo-login-" + secrets.token_hex(4)
    rc = os.path.join(account.pw_dir, ".bashrc")
    block = (
        f"# {marker} begin\n"
        f'case "$BASH_EXECUTION_STRING" in\n'
        f"*{marker}-probe*) echo {marker}-fired ;;\n"
        f"*{marker}*)\n{text}\n;;\nesac\n"
        f"# {marker} end\n"
    )
    existed = os.path.exists(rc)
    with open(rc, "a+") as handle:
        handle.seek(0)
        original = handle.read()
    with open(rc, "w") as handle:
        handle.write(block + original)
    try:
        probe = subprocess.run(
            ["ssh", "-F", SSH_CONFIG, *_login_args(), f": {marker}-probe"],
            capture_output=True,
            text=True,
            timeout=30,
            stdin=subprocess.DEVNULL,
        )
        if f"{marker}-fired" not in probe.stdout:
            pytest.skip("the test user's login shell does not read ~/.bashrc for ssh commands")
        yield marker
    finally:
        with open(rc) as handle:
            lines = handle.read().split("\n")
        begin, end = lines.index(f"# {marker} begin"), lines.index(f"# {marker} end")
        rest = "\n".join(lines[:begin] + lines[end + 1 :])
        if rest or existed:
            with open(rc, "w") as handle:
                handle.write(rest)
        else:
            os.unlink(rc)


def _login_args():
    user, host, port, _ = parse_url(SSH_URL)
    return (["-l", user] if user else []) + (["-p", str(port)] if port else []) + ["--", host]
