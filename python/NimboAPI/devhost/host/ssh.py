"""A remote machine reached over SSH, through the system's OpenSSH client.

Using the ``ssh`` program rather than a library means the user's own set-up applies unchanged:
``~/.ssh/config`` (host aliases, ``ProxyJump``, ``User``, ``Port``), the agent and their keys.

One connection per remote: the first command starts a master (``ControlMaster``) on a socket in
a private folder, and every later command and transfer opens a session inside it, so no command
pays a new handshake.  A master that went away (network drop, ``ssh -O exit``, killed) is noticed
before the next command and started again; a command caught in flight by the drop fails with
:class:`CommandFailed` and is never repeated, since it may not be safe to run twice (an
``sbatch``).

The master is a child of this process and holds one idle session whose input is a pipe from
here: however this process ends, even by ``SIGKILL``, the pipe closes, that session ends and the
master exits as soon as the sessions in flight are done.  A normal exit closes it at once.  The
socket folder is named after the process that owns it, so the next start removes folders that
such an end left behind.

Commands run in the remote user's login shell, which must be a POSIX shell (as on a cluster's
login node).  Every path the remote composes into a command line is quoted as one shell word; a
leading ``~`` (alone or before ``/``) is left to the remote shell, so it still means the home
folder there.  Whatever the login's startup files print (a banner, a notice) comes before a
marker line that each session prints first, and is dropped.

Transfers stream through sessions of the same connection (``cat`` for a file, ``tar`` for a
folder) in chunks, so memory stays small whatever the size.  A fetched folder is unpacked only
after every member of its archive was checked, into a scratch folder beside the destination, and
moved into place: a remote cannot write outside the destination, and a refused archive leaves
nothing behind.

Every operation is bounded in time: connecting, the first look at the remote's folders and
``cd`` by the remote's ``timeout``; a command by its own ``timeout`` when given (the connection
and the first look included); a transfer fails once no byte moved for ``timeout`` seconds, so a
large transfer that keeps moving is never cut short.
"""

from __future__ import annotations

import contextlib
import fcntl
import io
import os
import re
import secrets
import selectors
import shlex
import shutil
import socket
import stat
import subprocess
import tarfile
import tempfile
import threading
import time
import weakref
from collections.abc import Iterator, Mapping
from typing import IO, Protocol
from urllib.parse import unquote, urlsplit

from .RemotesManager import CommandFailed, LocalRemote, RemotesAPI, thread_folder

SCHEME = "ssh://"
# Run folders of the developer's host go here when the URL names no folder, not loose in home.
DEFAULT_WORKDIR = "~/nimbo-dev"

# Seconds the remote may keep an operation waiting without answering: connecting, the first look
# at its folders, cd, and a transfer during which no byte moves.
DEFAULT_TIMEOUT = 60.0
CONNECT_TIMEOUT = 20
# sshd accepts 10 sessions per connection by default (MaxSessions); the refresh pool runs 8 and
# the master holds one of its own.
MAX_SESSIONS = 8
# Bytes moved per read or write of a transfer; also the pipe size asked of the kernel.
CHUNK = 1 << 20
# Socket folders are named nimbo-ssh-<pid>-<process start time>-<random>, so that a later start
# can tell the folders of dead processes from those of live ones even when a PID was reused.
_FOLDER_PREFIX = "nimbo-ssh-"
_FOLDER_NAME = re.compile(re.escape(_FOLDER_PREFIX) + r"(\d+)-(\d+)-[^/]+\Z")
# Hops through symbolic links allowed while resolving one link of a fetched folder (the
# kernel's own limit).
_MAX_LINK_HOPS = 40

_ENV_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")


def parse_url(url: str) -> tuple[str | None, str, int | None, str | None]:
    """Split ``ssh://[user@]host[:port][/workdir]`` into user, host, port and working folder.

    The folder is absolute (``/data/runs``) or below the remote home (``/~/runs`` gives
    ``~/runs``); percent escapes are decoded in the user and the folder (bytes that are not
    UTF-8 come back as :func:`os.fsdecode` gives them, so they reach the remote unchanged).

    :raises ValueError: for anything that is not such a URL, and for a working folder with a
        line break (job scripts and their logs name the folder one per line).
    """
    if not isinstance(url, str) or not url.startswith(SCHEME):
        raise ValueError(f"Not an SSH remote (expected ssh://[user@]host[:port][/workdir]): {url!r}")
    if any(c in "\t\r\n" for c in url[len(SCHEME) :].partition("/")[0]):
        # urlsplit drops these wherever they stand; the folder below is read from the URL itself.
        raise ValueError(f"Malformed host in SSH remote URL: {url!r}")
    try:
        parts = urlsplit(url, allow_fragments=False)
        port = parts.port
    except ValueError:  # a port that is not a number up to 65535, an unclosed or non-address "[...]"
        raise ValueError("Malformed host or port in SSH remote URL: " + url) from None
    if parts.password is not None:
        raise ValueError("Passwords in SSH remote URLs are not supported (use a key or the agent): " + url)
    user = None if parts.username is None else unquote(parts.username)
    if user == "":
        raise ValueError("Empty user name in SSH remote URL: " + url)
    if user is not None and (user.startswith("-") or "\0" in user):
        raise ValueError("Malformed user in SSH remote URL: " + url)
    # hostname is lower-cased, but a Host alias of ssh_config is matched as written: keep its case.
    hostinfo = parts.netloc.rpartition("@")[2]
    bracketed = hostinfo.startswith("[")
    host = hostinfo[int(bracketed) : int(bracketed) + len(parts.hostname or "")]
    if not host or host.startswith("-") or any(c.isspace() or c in "/@" for c in host):
        raise ValueError("Malformed host in SSH remote URL: " + url)
    # What urlsplit lets pass after the host: text after "]", and ":" with no port.
    port_text = hostinfo[len(host) + 2 * bracketed :]
    if port_text and (port is None or not port_text[1:].isdigit()):
        raise ValueError("Malformed host or port in SSH remote URL: " + url)
    if port == 0:
        raise ValueError("Malformed port in SSH remote URL: " + url)
    # The folder is everything after the host, "?" and "#" included: they are folder name characters here.
    path = url[len(SCHEME) + len(parts.netloc) :]
    if path and not path.startswith("/"):
        raise ValueError("Malformed host in SSH remote URL: " + url)
    workdir = None
    if len(path) > 1:
        workdir = unquote(path[1:], errors="surrogateescape")
        workdir = workdir if workdir == "~" or workdir.startswith("~/") else "/" + workdir
        if "\0" in workdir:
            raise ValueError(f"Malformed working folder in SSH remote URL: {url!r}")
        _refuse_line_break(workdir)
    return user, host, port, workdir


def _refuse_line_break(workdir: str) -> None:
    if "\n" in workdir:
        raise ValueError(f"Working folders with a line break are not supported: {workdir!r}")


def quote_path(path: str) -> str:
    """One shell word for ``path``; a leading ``~`` (alone or before ``/``) stays for the shell."""
    if path == "~":
        return "~"
    if path.startswith("~/"):
        rest = path[2:]
        return "~/" + shlex.quote(rest) if rest else "~/"
    return shlex.quote(path)


def _operand(path: str) -> str:
    """A shell word for ``path`` that no command takes for an option or an operator.

    A relative name gets ``./`` in front: ``-eq``, ``=``, ``!`` or ``-`` then name files for
    ``test``, ``chmod`` and ``cd`` too, and ``cd`` never searches ``CDPATH``.
    """
    if path.startswith("/") or path == "~" or path.startswith("~/"):
        return quote_path(path)
    return "./" + shlex.quote(path)


def _text(data: bytes | str | None) -> str:
    if data is None:
        return ""
    return data.decode("utf-8", errors="replace") if isinstance(data, bytes) else data


def _one_path(data: bytes) -> str:
    """A path the remote printed on a line of its own (``pwd``), byte for byte."""
    return os.fsdecode(data[:-1] if data.endswith(b"\n") else data)


# -- the master connection ------------------------------------------------------------------------


def _process_start(pid: int | str) -> str | None:
    """When a process started (clock ticks since boot, from /proc), ``None`` when it is gone or a
    zombie; ``""`` where /proc cannot tell."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as handle:
            fields = handle.read().rpartition(b")")[2].split()
    except FileNotFoundError:
        return None if os.path.isdir("/proc/self") else ""
    except OSError:
        return ""
    if fields[0] in (b"Z", b"X"):
        return None
    return fields[19].decode()


def _owner_alive(pid: int, started: str) -> bool:
    now = _process_start(pid)
    if now is None:
        return False
    if now:
        return now == started
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


def _listening(path: str) -> bool:
    # Connecting to the socket tells a listening master from a stale socket file (a killed master
    # leaves it behind), and costs no process.
    probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    probe.settimeout(2)
    try:
        probe.connect(path)
        return True
    except OSError:
        return False
    finally:
        probe.close()


_swept = False
_sweepLock = threading.Lock()


def _sweep_stale_folders() -> None:
    """Remove the socket folders of processes that ended without removing them (killed)."""
    global _swept
    with _sweepLock:
        if _swept:
            return
        _swept = True
    root = tempfile.gettempdir()
    try:
        names = os.listdir(root)
    except OSError:
        return
    for name in names:
        match = _FOLDER_NAME.match(name)
        if not match:
            continue
        path = os.path.join(root, name)
        try:
            info = os.lstat(path)
        except OSError:
            continue
        if not stat.S_ISDIR(info.st_mode) or info.st_uid != os.getuid():
            continue
        if _owner_alive(int(match.group(1)), match.group(2)):
            continue
        # A master still listening belongs to someone (a forked child of the dead process).
        if _listening(os.path.join(path, "master")):
            continue
        shutil.rmtree(path, ignore_errors=True)


class _Connection:
    """The master connection of one remote: its private socket folder, the master process and
    the ``ssh`` arguments that reach it.  Kept apart from the remote so that it can be closed
    when the remote is collected or the interpreter exits."""

    def __init__(self, baseArgs: list[str], target: str):
        _sweep_stale_folders()
        owner = f"{_FOLDER_PREFIX}{os.getpid()}-{_process_start('self') or 0}-"
        self.controlDir = tempfile.mkdtemp(prefix=owner)
        self.socket = os.path.join(self.controlDir, "master")
        self.baseArgs = baseArgs + ["-o", "ControlPath=" + self.socket]
        self.target = target
        self.lock = threading.Lock()
        self.master: subprocess.Popen[bytes] | None = None
        self.starts = 0

    def alive(self) -> bool:
        return _listening(self.socket)

    def ensure(self, deadline: float) -> None:
        """Have a listening master, started if needed, by ``deadline`` (a monotonic time)."""
        if self.alive():
            return
        if not self.lock.acquire(timeout=max(0.0, deadline - time.monotonic())):
            raise CommandFailed(f"Could not connect to {self.target}: no login in time")
        try:
            if not self.alive():
                self._start(deadline)
        finally:
            self.lock.release()

    def _start(self, deadline: float) -> None:
        self._reap()
        with contextlib.suppress(FileNotFoundError):
            os.unlink(self.socket)
        log = os.path.join(self.controlDir, "master.log")
        # The master's own session reads a pipe from this process (see the module's notes); its
        # errors go to a file, never to a pipe of ours that nobody reads.  A session of its own
        # keeps the terminal's Ctrl-C from ending the connection under running commands.
        with open(log, "wb") as errors:
            try:
                master = subprocess.Popen(
                    [
                        "ssh",
                        *self.baseArgs,
                        "-o",
                        "ControlMaster=yes",
                        "-o",
                        "ControlPersist=no",
                        "-T",
                        "--",
                        self.target,
                        "exec cat >/dev/null",
                    ],
                    stdin=subprocess.PIPE,
                    stdout=subprocess.DEVNULL,
                    stderr=errors,
                    start_new_session=True,
                )
            except OSError as exc:
                raise CommandFailed(f"Could not run ssh: {exc}") from exc
        stdin = master.stdin
        assert stdin is not None  # stdin=PIPE
        begun = time.monotonic()
        while not self.alive():
            if master.poll() is not None:
                with open(log, "rb") as errors:
                    message = _text(errors.read()).strip()
                stdin.close()
                raise CommandFailed(
                    f"Could not connect to {self.target}: {message or 'ssh exit status ' + str(master.returncode)}",
                    stderr=message,
                    returncode=master.returncode,
                )
            if time.monotonic() >= deadline:
                master.kill()
                master.wait()
                stdin.close()
                raise CommandFailed(
                    f"Could not connect to {self.target}: no login within {time.monotonic() - begun:.2g} s"
                )
            time.sleep(0.01)
        self.master = master
        self.starts += 1

    def _reap(self) -> None:
        master, self.master = self.master, None
        if master is None:
            return
        with contextlib.suppress(OSError):
            if master.stdin is not None:
                master.stdin.close()
        try:
            master.wait(timeout=5)
        except subprocess.TimeoutExpired:
            master.kill()
            master.wait()

    def stop(self) -> None:
        if self.alive():
            with contextlib.suppress(OSError, subprocess.SubprocessError):
                subprocess.run(
                    ["ssh", *self.baseArgs, "-O", "exit", "--", self.target],
                    stdin=subprocess.DEVNULL,
                    stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL,
                    timeout=10,
                )
        self._reap()

    def dispose(self) -> None:
        self.stop()
        shutil.rmtree(self.controlDir, ignore_errors=True)


# -- one session: bytes in and out, bounded in time -------------------------------------------------


class _Expired(Exception):
    """The deadline passed, or no byte moved for the allowed time."""


class _Sink(Protocol):
    """Where a session's output goes: anything with ``write``; one that also has ``target()``
    may receive the rest of the stream spliced to that descriptor."""

    def write(self, chunk: bytes, /) -> object: ...


class _AfterMarker:
    """Passes on what a stream carries after the marker line; what came before it is the
    login's own output (a banner) and is kept apart."""

    def __init__(self, marker: bytes, sink: _Sink):
        self.marker = marker
        self.sink = sink
        self.head = bytearray()
        self.found = False

    def write(self, chunk: bytes) -> None:
        if self.found:
            self.sink.write(chunk)
            return
        # Only the end of what came before can hold the start of the marker.
        start = max(0, len(self.head) - len(self.marker) + 1)
        self.head += chunk
        at = self.head.find(self.marker, start)
        if at >= 0:
            self.found = True
            rest = bytes(self.head[at + len(self.marker) :])
            self.head = bytearray()
            if rest:
                self.sink.write(rest)

    def target(self) -> int | None:
        """Where the rest may go without being read, once the marker passed: the descriptor of
        the sink's file, if it has one (Linux)."""
        if not self.found or not _SPLICE:
            return None
        target = getattr(self.sink, "target", None)
        return target() if target else None


_SPLICE = hasattr(os, "splice")


def _widen(fd: int) -> None:
    # A pipe the size of a chunk lets each read or write move a whole chunk (Linux only).
    with contextlib.suppress(AttributeError, OSError):
        fcntl.fcntl(fd, fcntl.F_SETPIPE_SZ, CHUNK)


def _pump(
    sinks: dict[int, _AfterMarker], deadline: float | None, idle: float | None, upload: IO[bytes] | None = None
) -> None:
    """Hand a session's outputs to their sinks until both end.

    ``upload`` is the file the session reads as its input.  ssh hands that descriptor on to the
    master, which reads the file itself; the file's offset, shared by every copy of the
    descriptor, tells how far it got.

    :raises _Expired: once ``deadline`` passes or no byte moved for ``idle`` seconds.
    """
    selector = selectors.DefaultSelector()
    for fd in sinks:
        _widen(fd)
        selector.register(fd, selectors.EVENT_READ)
    open_outputs = len(sinks)
    moved = time.monotonic()
    upload_fd = None if upload is None else upload.fileno()
    sent = None if upload_fd is None else os.lseek(upload_fd, 0, os.SEEK_CUR)
    try:
        while open_outputs:
            now = time.monotonic()
            if deadline is not None and now >= deadline:
                raise _Expired
            if idle is not None and now >= moved + idle:
                if upload_fd is None or os.lseek(upload_fd, 0, os.SEEK_CUR) == sent:
                    raise _Expired
                sent = os.lseek(upload_fd, 0, os.SEEK_CUR)
                moved = now
            limits = [limit for limit in (deadline, None if idle is None else moved + idle) if limit is not None]
            wait = max(0.0, min(limits) - now) if limits else None
            for key, _ in selector.select(wait):
                sink = sinks[key.fd]
                target = sink.target()
                if target is not None:
                    # Straight from the pipe into the file, never through this process's memory.
                    ended = os.splice(key.fd, target, CHUNK) == 0
                else:
                    chunk = os.read(key.fd, CHUNK)
                    ended = not chunk
                    if chunk:
                        sink.write(chunk)
                if ended:
                    selector.unregister(key.fd)
                    open_outputs -= 1
                    continue
                moved = time.monotonic()
    finally:
        selector.close()


class SSHRemote(RemotesAPI):
    """A remote machine reached with ``ssh``.

    :param url: ``ssh://[user@]host[:port][/workdir]``; the host may be an alias of the user's
        ``~/.ssh/config``.  Without a folder, the working folder is ``~/nimbo-dev``.  The
        working folder is created on first use.
    :param name: the remote's name (default: the URL).
    :param configFile: an ``ssh_config`` file read instead of ``~/.ssh/config`` (``ssh -F``).
    :param options: more ``ssh`` options, each ``Key=Value`` (``ssh -o``).
    :param localWorkDir: the folder where commands run with ``forceLocal`` run.
    :param timeout: seconds the remote may leave an operation without an answer: connecting, the
        first look at its folders, ``cd``, and a transfer during which no byte moves.
    """

    def __init__(
        self,
        url: str,
        name: str | None = None,
        configFile: str | None = None,
        options: list[str] | tuple[str, ...] = (),
        localWorkDir: str | None = None,
        timeout: float = DEFAULT_TIMEOUT,
    ):
        user, host, port, workdir = parse_url(url)
        if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or not timeout > 0:
            raise ValueError(f"timeout must be a positive number of seconds, got {timeout!r}")
        self.url = url
        self.user = user
        self.port = port
        # The whole URL, folder included: a flow saved with this name reopens the same remote.
        self.name = name or url
        self.host = host
        self.configFile = configFile
        self.timeout = float(timeout)
        self._requestedWorkDir = workdir or DEFAULT_WORKDIR
        args = ["-F", configFile] if configFile else []
        # ssh keeps the first value it reads for an option: the caller's come before the defaults.
        for option in options:
            if not isinstance(option, str) or option.startswith("-") or "=" not in option:
                raise ValueError(f"SSH options are given as Key=Value: {option!r}")
            args += ["-o", option]
        # Never a prompt: a password question would hang a command run from the refresh pool.
        args += [
            "-o",
            "BatchMode=yes",
            "-o",
            f"ConnectTimeout={CONNECT_TIMEOUT}",
            "-o",
            "ServerAliveInterval=15",
            "-o",
            "ServerAliveCountMax=3",
            "-o",
            "LogLevel=ERROR",
        ]
        if user is not None:
            args += ["-l", user]
        if port is not None:
            args += ["-p", str(port)]
        self._connection = _Connection(args, host)
        weakref.finalize(self, self._connection.dispose)
        self._local = LocalRemote(localWorkDir)
        self._thread = threading.local()
        self._sessions = threading.BoundedSemaphore(MAX_SESSIONS)
        self._facts: tuple[str, str] | None = None
        self._factsLock = threading.Lock()
        # Printed first by every session, in two parts so that a shell tracing its commands
        # (set -x) does not print it whole before the session does.
        token = secrets.token_hex(8)
        self._marker = f"nimbo-{token}\n".encode()
        self._markScript = f"printf '%s%s\\n' nimbo- {token}; printf '%s%s\\n' nimbo- {token} >&2\n"

    def __repr__(self) -> str:
        return f"SSHRemote({self.url!r})"

    # -- what the remote is -------------------------------------------------------------------

    def _learn(self, deadline: float) -> tuple[str, str]:
        # The home folder and the working folder (created if missing) in one round trip.
        if self._facts is None:
            if not self._factsLock.acquire(timeout=max(0.0, deadline - time.monotonic())):
                raise _Expired
            try:
                if self._facts is None:
                    self._facts = self._lookup(deadline)
            finally:
                self._factsLock.release()
        return self._facts

    def _lookup(self, deadline: float) -> tuple[str, str]:
        folder = quote_path(self._requestedWorkDir)
        script = f'printf "%s\\0" "$HOME" && mkdir -p -- {folder} && cd -- {folder} && pwd'
        home, sep, work = self._run(script, cwd=None, deadline=deadline).partition(b"\0")
        if not sep or not work.endswith(b"\n"):
            raise CommandFailed(f"{self.name}: could not read the home and working folders")
        workDir = _one_path(work)
        try:
            _refuse_line_break(workDir)
        except ValueError as exc:
            raise CommandFailed(str(exc)) from None
        return os.fsdecode(home), workDir

    def _facts_in_time(self) -> tuple[str, str]:
        deadline = time.monotonic() + self.timeout
        try:
            self._connection.ensure(deadline)
            return self._learn(deadline)
        except _Expired:
            raise CommandFailed(self._no_answer()) from None

    def _no_answer(self) -> str:
        return f"{self.name}: no answer within {self.timeout:g} s"

    # Read-only here: learnt from the remote on first use, where the base class holds them as
    # plain attributes set once.
    @property
    def userHome(self) -> str:  # type: ignore[override]
        return self._facts_in_time()[0]

    @property
    def workDir(self) -> str:  # type: ignore[override]
        return self._facts_in_time()[1]

    @property
    def masterStarts(self) -> int:
        """How many times a master connection was started (reconnections included)."""
        return self._connection.starts

    def close(self) -> None:
        """Close the master connection; a later command opens a new one."""
        self._connection.stop()

    # -- folders --------------------------------------------------------------------------------

    def _cwd(self, deadline: float) -> str:
        """The current folder; connects and looks the remote's folders up first, by ``deadline``."""
        self._connection.ensure(deadline)
        stack = getattr(self._thread, "stack", None)
        return stack[-1] if stack else self._learn(deadline)[1]

    @contextlib.contextmanager
    def cd(self, path: str) -> Iterator[None]:
        """Commands and transfers inside the ``with`` act relative to ``path``.

        The folder is kept per thread, so concurrent commands never see another thread's
        ``cd``.  A folder that does not exist raises :class:`CommandFailed` on entry.
        """
        if not isinstance(path, str):
            raise TypeError(f"cd needs a path (str), got {type(path).__name__}")
        deadline = time.monotonic() + self.timeout
        try:
            answer = self._run("cd -- " + _operand(path) + " && pwd", cwd=self._cwd(deadline), deadline=deadline)
        except _Expired:
            raise CommandFailed(f"cd timed out after {self.timeout:g} s on {self.name}") from None
        with thread_folder(self._thread, _one_path(answer)):
            yield

    # -- commands -------------------------------------------------------------------------------

    def command(
        self,
        command: str,
        timeout: float | None = None,
        forceLocal: bool = False,
        mergeStdErr: bool = False,
        env: Mapping[str, str] | None = None,
    ) -> str:
        """Run ``command`` with the remote shell in the current folder and return its output.

        :param timeout: seconds before the command is abandoned, connecting included (``None``:
            no limit on the command itself; connecting still has the remote's ``timeout``).
        :param forceLocal: run it on this machine instead.
        :param mergeStdErr: append standard error to the output, as the command wrote it.
        :param env: environment variables for the command.
        :raises CommandFailed: when it fails, times out or the remote cannot be reached; the
            exception holds the output so far and the exit status.
        """
        if forceLocal:
            return self._local.command(command, timeout, False, mergeStdErr, env)
        if not isinstance(command, str):
            raise TypeError(f"command needs shell text (str), got {type(command).__name__}")
        lines = []
        if env:
            for key, value in env.items():
                if not isinstance(key, str) or not _ENV_NAME.match(key):
                    raise ValueError(f"Not an environment variable name: {key!r}")
                if not isinstance(value, str):
                    raise TypeError(f"Environment variable {key} needs a str value, got {type(value).__name__}")
                lines.append(f"export {key}={shlex.quote(value)}")
        if mergeStdErr:
            lines.append("exec 2>&1")
        lines.append(command)
        start = time.monotonic()
        deadline = None if timeout is None else start + timeout
        try:
            cwd = self._cwd(start + self.timeout if deadline is None else deadline)
            return _text(self._run("\n".join(lines), cwd=cwd, deadline=deadline))
        except _Expired as late:
            raise CommandFailed(
                f"Command timed out after {timeout} s on {self.name}" if timeout is not None else self._no_answer(),
                stdout=_text(late.args[0] if late.args else b""),
                stderr=_text(late.args[1] if late.args else b""),
            ) from None

    def _ssh(self, remoteCommand: str) -> list[str]:
        return [
            "ssh",
            *self._connection.baseArgs,
            "-o",
            "ControlMaster=no",
            "-T",
            "--",
            self._connection.target,
            remoteCommand,
        ]

    def _session(
        self,
        script: str,
        cwd: str | None,
        deadline: float | None = None,
        idle: float | None = None,
        upload: IO[bytes] | None = None,
        sink: _Sink | None = None,
    ) -> tuple[int, bytes, bytes]:
        """Run ``script`` in a new session of the master: its exit status, output and errors,
        without what the login printed before the script began.  The output goes to ``sink``
        (an object with ``write``) when given, and comes back empty.

        :raises _Expired: past ``deadline`` or after ``idle`` seconds without a byte moved; its
            arguments are the output and errors so far.
        """
        head = self._markScript
        if cwd is not None:
            # Runs the script only once the folder is entered; a failed cd ends it.
            head += "cd -- " + quote_path(cwd) + " || exit\n"
        collected = io.BytesIO()
        errors = io.BytesIO()
        out = _AfterMarker(self._marker, sink or collected)
        err = _AfterMarker(self._marker, errors)
        if not self._sessions.acquire(timeout=None if deadline is None else max(0.0, deadline - time.monotonic())):
            raise _Expired(b"", b"")
        try:
            try:
                proc = subprocess.Popen(
                    self._ssh(head + script),
                    bufsize=0,
                    stdin=subprocess.DEVNULL if upload is None else upload,
                    stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE,
                )
            except OSError as exc:
                raise CommandFailed(f"Could not run ssh: {exc}") from exc
            stdout, stderr = proc.stdout, proc.stderr
            assert stdout is not None and stderr is not None  # both PIPE
            with proc:
                try:
                    _pump({stdout.fileno(): out, stderr.fileno(): err}, deadline, idle, upload)
                    proc.wait()
                except BaseException as exc:
                    proc.kill()
                    proc.wait()
                    if isinstance(exc, _Expired):
                        raise _Expired(collected.getvalue(), errors.getvalue() or bytes(err.head)) from None
                    raise
        finally:
            self._sessions.release()
        # Without the marker the script never began: what came is ssh's own complaint.
        return proc.returncode, collected.getvalue(), errors.getvalue() if err.found else bytes(err.head)

    def _run(
        self,
        script: str,
        cwd: str | None,
        deadline: float | None = None,
        idle: float | None = None,
        upload: IO[bytes] | None = None,
        sink: _Sink | None = None,
        outputInReason: bool = True,
    ) -> bytes:
        """:meth:`_session`, with a failure raised as :class:`CommandFailed`."""
        status, stdout, stderrBytes = self._session(script, cwd, deadline, idle, upload, sink)
        if status != 0:
            stderr = _text(stderrBytes)
            reason = stderr.strip() or (_text(stdout).strip() if outputInReason else "") or f"exit status {status}"
            if status == 255 and not stderr.strip():
                reason = f"{self.name}: connection lost (ssh exit status 255)"
            raise CommandFailed(reason, stdout=_text(stdout), stderr=stderr, returncode=status)
        return stdout

    def _transfer(self, script: str, what: str, upload: IO[bytes] | None = None, sink: _Sink | None = None) -> bytes:
        """Run a transfer's script in the current folder, abandoned once no byte moves for the
        remote's ``timeout``."""
        try:
            cwd = self._cwd(time.monotonic() + self.timeout)
        except _Expired:
            raise CommandFailed(self._no_answer()) from None
        try:
            return self._run(script, cwd=cwd, idle=self.timeout, upload=upload, sink=sink, outputInReason=False)
        except _Expired:
            raise CommandFailed(f"{what} on {self.name} stalled: no data moved for {self.timeout:g} s") from None

    # -- transfers ------------------------------------------------------------------------------

    def transferTo(self, source: str, destination: str) -> str | None:
        """Send a local file or folder; return the absolute path it has on the remote.

        A destination that is an existing folder, or ends in ``/``, receives the source under its
        own name, as a copy on the local machine does.
        """
        source = os.path.expanduser(source)
        if not os.path.exists(source):
            raise CommandFailed("No such file or directory: " + source)
        sourceName = os.path.basename(os.path.normpath(source))
        # A destination ending in / names a folder, made if missing.
        place = (
            'd={dest}\ncase "$d" in */) mkdir -p -- "$d" || exit ;; esac\n'
            'if [ -d "$d" ]; then d="${{d%/}}"/{name}; into=1; else into=0; fi\n'.format(
                dest=_operand(destination), name=shlex.quote(sourceName)
            )
        )
        if os.path.isdir(source):
            script = place + 'mkdir -p -- "$d" && tar -x -o -f - -C "$d" && cd -- "$d" && pwd'
            with tempfile.TemporaryFile() as archive:
                with tarfile.open(fileobj=archive, mode="w") as tar:
                    tar.add(source, arcname=".")
                archive.seek(0)
                return _one_path(self._transfer(script, f"Sending {source}", upload=archive))
        # The folder is printed by pwd, the name is known here: no command substitution, which
        # would eat a line break at the end of a name.  d always holds a / (see _operand).
        script = place + (
            'p="${{d%/*}}/"\n'
            'mkdir -p -- "$p" && cat > "$d" && chmod {mode:o} "$d" && cd -- "$p" && pwd && echo $into'.format(
                mode=os.stat(source).st_mode & 0o777
            )
        )
        with open(source, "rb") as data:
            out = self._transfer(script, f"Sending {source}", upload=data)
        folder, _, into = out[:-1].rpartition(b"\n")
        name = sourceName if into == b"1" else destination.rpartition("/")[2]
        return os.fsdecode(folder).rstrip("/") + "/" + name

    def transferFrom(self, source: str, destination: str) -> str | None:
        """Fetch a remote file or folder; return the absolute local path it was written to.

        A destination that is an existing folder, or ends in ``/``, receives the source under its
        own name.  A fetched folder is merged into an existing folder of that name.

        :raises CommandFailed: when the source is missing, the transfer fails or stalls, or a
            folder's archive holds anything that could land outside the destination (absolute
            names, ``..``, links leaving the tree, devices); nothing is written then.
        """
        intoFolder = destination.endswith("/")
        destination = os.path.abspath(os.path.expanduser(destination))
        name = os.path.basename(os.path.normpath(source))
        if intoFolder or os.path.isdir(destination):
            destination = os.path.join(destination, name)
        parent = os.path.dirname(destination)
        # The first byte says what follows: F and the file's bytes, or D and a tar of the folder.
        script = (
            's={src}\nif [ -d "$s" ]; then printf D && tar -c -f - -C "$s" .\n'
            'elif [ -f "$s" ] && [ -r "$s" ]; then printf F && cat -- "$s"\n'
            "else printf '%s\\n' {message} >&2; exit 1; fi".format(
                src=_operand(source), message=shlex.quote("No such file: " + source)
            )
        )
        incoming = _Incoming(_existing_folder(parent))
        try:
            self._transfer(script, f"Fetching {source}", sink=incoming)
            kind, received = incoming.finish()
            if received is None or kind not in (b"F", b"D"):
                raise CommandFailed(f"{self.name}: unexpected answer while fetching {source}")
            if kind == b"F":
                os.makedirs(parent, exist_ok=True)
                os.replace(received, destination)
            else:
                try:
                    unpack_folder(received, destination)
                except RefusedArchive as exc:
                    raise RefusedArchive(
                        f"{self.name}: refused the folder {source!r}: {exc}; nothing was written"
                    ) from None
        finally:
            incoming.discard()
        return destination


# -- fetching ---------------------------------------------------------------------------------------


def _existing_folder(path: str) -> str:
    """``path``, or its nearest ancestor that exists: scratch files go there, so a failed fetch
    creates no folder."""
    while not os.path.isdir(path):
        up = os.path.dirname(path)
        if up == path:
            break
        path = up
    return path


class _Incoming:
    """A fetch's bytes, streamed to a scratch file beside where they go; the first byte (the
    kind of source) is kept apart."""

    def __init__(self, folder: str):
        self.folder = folder
        self.kind = b""
        self.path: str | None = None
        self.file: io.FileIO | None = None

    def write(self, chunk: bytes) -> None:
        if self.file is None:
            self.kind, chunk = chunk[:1], chunk[1:]
            handle, self.path = tempfile.mkstemp(prefix=".nimbo-", dir=self.folder)
            # Unbuffered: the rest may be spliced to the descriptor straight after.
            self.file = os.fdopen(handle, "wb", buffering=0)
        if chunk:
            self.file.write(chunk)

    def target(self) -> int | None:
        return None if self.file is None else self.file.fileno()

    def finish(self) -> tuple[bytes, str | None]:
        if self.file is not None:
            self.file.close()
        return self.kind, self.path

    def discard(self) -> None:
        if self.file is not None:
            self.file.close()
        if self.path is not None:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(self.path)


class RefusedArchive(CommandFailed):
    """A fetched folder's archive holds a member that could land outside the destination."""


def _parts(name: str) -> list[str]:
    return [part for part in name.split("/") if part not in ("", ".")]


def check_members(members: list[tarfile.TarInfo]) -> None:
    """Refuse an archive unless every member stays inside the folder it is unpacked into.

    Judged from the names alone, whatever is on disk and whatever the interpreter's own
    extraction filter checks: no absolute names, no ``..``, no devices or FIFOs, no member below
    a symbolic link, no name twice, and links whose targets, resolved through the archive's own
    links, stay inside the tree.

    :raises RefusedArchive: naming the first member at fault.
    """
    links: dict[str, str] = {}
    files: set[str] = set()
    seen: set[str] = set()
    for member in members:
        name = member.name
        if name.startswith("/"):
            raise RefusedArchive(f"absolute name {name!r}")
        parts = _parts(name)
        if ".." in parts:
            raise RefusedArchive(f"name with '..' {name!r}")
        key = "/".join(parts)
        if not parts:
            if not member.isdir():
                raise RefusedArchive(f"top folder {name!r} that is not a folder")
            continue
        if key in seen:
            raise RefusedArchive(f"name given twice {name!r}")
        seen.add(key)
        if member.issym():
            if member.linkname.startswith("/"):
                raise RefusedArchive(f"link {name!r} to an absolute path")
            links[key] = member.linkname
        elif member.islnk():
            target = member.linkname
            if target.startswith("/") or ".." in _parts(target) or "/".join(_parts(target)) not in files:
                raise RefusedArchive(f"hard link {name!r} to {target!r}, not an earlier file of the folder")
            files.add(key)
        elif member.isreg():
            files.add(key)
        elif not member.isdir():
            raise RefusedArchive(f"special file {name!r}")
    for key in seen:
        parts = key.split("/")
        for end in range(1, len(parts)):
            if "/".join(parts[:end]) in links:
                raise RefusedArchive(f"member {key!r} below the link {'/'.join(parts[:end])!r}")
    for key, target in links.items():
        hops = [0]
        if _resolve(key.split("/")[:-1], target, links, hops) is None:
            raise RefusedArchive(f"link {key!r} to {target!r}, outside the folder")


def _resolve(folder: list[str], target: str, links: dict[str, str], hops: list[int]) -> list[str] | None:
    """Where ``target``, read in ``folder``, leads within the archive's tree; ``None`` when it
    leaves the tree or loops.  Only names are used: nothing on disk is consulted."""
    path = list(folder)
    for part in _parts(target):
        if part == "..":
            if not path:
                return None
            path.pop()
            continue
        path.append(part)
        link = links.get("/".join(path))
        if link is not None:
            hops[0] += 1
            if hops[0] > _MAX_LINK_HOPS:
                return None
            resolved = _resolve(path[:-1], link, links, hops)
            if resolved is None:
                return None
            path = resolved
    return path


def unpack_folder(archive: str, destination: str) -> None:
    """Unpack the tar file ``archive`` into the folder ``destination`` (made or merged into).

    Every member is checked (:func:`check_members`) before anything is written; the archive is
    unpacked into a scratch folder beside the destination and then moved into place, so a refused
    or broken archive leaves nothing behind.  Members replace files and links of the same name
    in an existing destination, and are never written through a link found there.

    :raises RefusedArchive: for an archive with a member that could land outside, or one that
        cannot be unpacked.
    """
    workspace = _existing_folder(os.path.dirname(destination))
    try:
        with tarfile.open(archive, mode="r:") as tar:
            members = tar.getmembers()
            check_members(members)
            scratch = tempfile.mkdtemp(prefix=".nimbo-", dir=workspace)
            try:
                # A folder made by mkdir, not mkdtemp, gets the user's usual mode.
                tree = os.path.join(scratch, "tree")
                os.mkdir(tree)
                # Every member was checked by check_members above, whatever the interpreter's filter
                # does; the filter also drops owners and special mode bits.
                tar.extractall(tree, members=members, filter="data")
                # The destination itself is the caller's: a link to a folder there is followed.
                if os.path.isdir(destination):
                    _conflicts(tree, destination)
                    _merge(tree, destination)
                elif os.path.lexists(destination):
                    raise RefusedArchive(f"{destination!r} exists and is not a folder")
                else:
                    os.makedirs(os.path.dirname(destination), exist_ok=True)
                    os.rename(tree, destination)
            finally:
                shutil.rmtree(scratch, ignore_errors=True)
    except (tarfile.TarError, OSError) as exc:
        raise RefusedArchive(f"could not unpack: {exc}") from exc


def _conflicts(tree: str, destination: str) -> None:
    """Refuse, before anything moves, a merge that would replace a folder by a file.  Walks the
    destination as :func:`_merge` will: into its real folders only."""
    for entry in os.scandir(tree):
        target = os.path.join(destination, entry.name)
        try:
            existing = os.lstat(target).st_mode
        except FileNotFoundError:
            continue
        if entry.is_dir(follow_symlinks=False):
            if stat.S_ISDIR(existing):
                _conflicts(entry.path, target)
        elif stat.S_ISDIR(existing):
            raise RefusedArchive(f"{target!r} is a folder; the fetched folder has a file there")


def _merge(tree: str, destination: str) -> None:
    for entry in os.scandir(tree):
        target = os.path.join(destination, entry.name)
        try:
            existing = os.lstat(target).st_mode
        except FileNotFoundError:
            os.rename(entry.path, target)
            continue
        if entry.is_dir(follow_symlinks=False):
            if stat.S_ISDIR(existing):
                _merge(entry.path, target)
                continue
            # A file or a link (perhaps to a folder elsewhere) gives way; never written through.
            os.unlink(target)
            os.rename(entry.path, target)
        else:
            os.replace(entry.path, target)
