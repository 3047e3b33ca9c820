"""A remote machine reached over SSH, through the system's OpenSSH client.

Using the ``ssh`` program rather than a library means the user's own set-up applies unchanged:
``~/.ssh/config`` (host aliases, ``ProxyJump``, ``User``, ``Port``), the agent and their keys.

One connection per remote: the first command starts a background master (``ControlMaster``) on
a socket in a private folder, and every later command and transfer opens a session inside it, so
no command pays a new handshake.  A master that went away (network drop, ``ssh -O exit``, killed)
is noticed before the next command and started again; a command caught in flight by the drop
fails with :class:`CommandFailed` and is never repeated, since it may not be safe to run twice
(an ``sbatch``).

Commands run in the remote user's login shell, which must be a POSIX shell (as on a cluster's
login node).  Every path the remote composes into a command line is quoted as one shell word; a
leading ``~`` (alone or before ``/``) is left to the remote shell, so it still means the home
folder there.

Transfers stream through sessions of the same connection (``cat`` for a file, ``tar`` for a
folder), so a path only ever meets the remote shell's quoting, which :func:`shlex.quote` covers
for any name, including spaces, quotes, ``$``, ``*`` and line breaks.
"""

from __future__ import annotations

import contextlib
import os
import re
import shlex
import shutil
import socket
import subprocess
import tarfile
import tempfile
import threading
import weakref
from typing import Iterator
from urllib.parse import unquote

from .RemotesManager import CommandFailed, LocalRemote, RemotesAPI, thread_folder

SCHEME = "ssh://"
# Run folders of the developer's host go here when the URL names no folder, not loose in home.
DEFAULT_WORKDIR = "~/nimbo-dev"

# How long an idle master waits for another session before it exits by itself: the master
# outlives a process that died without closing it, but not for long.
CONTROL_PERSIST = 300
CONNECT_TIMEOUT = 20
# sshd accepts 10 sessions per connection by default (MaxSessions); the refresh pool runs 8.
MAX_SESSIONS = 8

_ENV_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")


def parse_url(url: str) -> tuple[str | None, str, int | None, str | None]:
    """Split ``ssh://[user@]host[:port][/workdir]`` into user, host, port and working folder.

    The folder is absolute (``/data/runs``) or below the remote home (``/~/runs`` gives
    ``~/runs``); percent escapes are decoded in the user and the folder.

    :raises ValueError: for anything that is not such a URL.
    """
    if not isinstance(url, str) or not url.startswith(SCHEME):
        raise ValueError(f"Not an SSH remote (expected ssh://[user@]host[:port][/workdir]): {url!r}")
    rest = url[len(SCHEME):]
    authority, slash, path = rest.partition("/")
    user = None
    if "@" in authority:
        user, _, authority = authority.rpartition("@")
        if ":" in user:
            raise ValueError("Passwords in SSH remote URLs are not supported (use a key or the agent): " + url)
        user = unquote(user)
        if not user:
            raise ValueError("Empty user name in SSH remote URL: " + url)
    port_text = None
    if authority.startswith("["):
        host, bracket, after = authority[1:].partition("]")
        if not bracket or (after and not after.startswith(":")):
            raise ValueError("Malformed host in SSH remote URL: " + url)
        port_text = after[1:] if after else None
    else:
        host, colon, port_text = authority.partition(":")
        if not colon:
            port_text = None
    if not host or host.startswith("-") or any(c.isspace() or c in "/@" for c in host):
        raise ValueError("Malformed host in SSH remote URL: " + url)
    port = None
    if port_text is not None:
        if not port_text.isdigit() or not 0 < int(port_text) < 65536:
            raise ValueError("Malformed port in SSH remote URL: " + url)
        port = int(port_text)
    workdir = None
    if slash and path:
        workdir = unquote(path)
        workdir = workdir if workdir == "~" or workdir.startswith("~/") else "/" + workdir
        if "\0" in workdir:
            raise ValueError("Malformed working folder in SSH remote URL: " + url)
    if user is not None and (user.startswith("-") or "\0" in user):
        raise ValueError("Malformed user in SSH remote URL: " + url)
    return user, host, port, workdir


def quote_path(path: str) -> str:
    """One shell word for ``path``; a leading ``~`` (alone or before ``/``) stays for the shell."""
    if path == "~":
        return "~"
    if path.startswith("~/"):
        rest = path[2:]
        return "~/" + shlex.quote(rest) if rest else "~/"
    return shlex.quote(path)


def _text(data: bytes | str | None) -> str:
    if data is None:
        return ""
    return data.decode("utf-8", errors="replace") if isinstance(data, bytes) else data


class _Connection:
    """The master connection of one remote: its private socket folder and the ``ssh`` arguments
    that reach it.  Kept apart from the remote so that it can be closed when the remote is
    collected or the interpreter exits."""

    def __init__(self, baseArgs: list[str], target: str):
        self.controlDir = tempfile.mkdtemp(prefix="nimbo-ssh-")
        self.socket = os.path.join(self.controlDir, "master")
        self.baseArgs = baseArgs + ["-o", "ControlPath=" + self.socket]
        self.target = target
        self.lock = threading.Lock()
        self.starts = 0

    def alive(self) -> bool:
        # Connecting to the socket is enough to tell a listening master from a stale socket
        # file (a killed master leaves it behind), and costs no process.
        probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        probe.settimeout(2)
        try:
            probe.connect(self.socket)
            return True
        except OSError:
            return False
        finally:
            probe.close()

    def ensure(self) -> None:
        if self.alive():
            return
        with self.lock:
            if self.alive():
                return
            with contextlib.suppress(FileNotFoundError):
                os.unlink(self.socket)
            log = os.path.join(self.controlDir, "master.log")
            # -f sends the master to the background once it is logged in; its output goes to a
            # file, never to a pipe of ours, or reading that pipe would wait for the master.
            with open(log, "wb") as errors:
                try:
                    proc = subprocess.run(
                        ["ssh", *self.baseArgs, "-o", "ControlMaster=yes",
                         "-o", f"ControlPersist={CONTROL_PERSIST}", "-f", "-N", "--", self.target],
                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=errors,
                        timeout=CONNECT_TIMEOUT + 10)
                except subprocess.TimeoutExpired as exc:
                    raise CommandFailed(f"Could not connect to {self.target}: no login within "
                                        f"{CONNECT_TIMEOUT + 10} s") from exc
                except OSError as exc:
                    raise CommandFailed(f"Could not run ssh: {exc}") from exc
            with open(log, "rb") as errors:
                message = _text(errors.read()).strip()
            if proc.returncode != 0:
                raise CommandFailed(f"Could not connect to {self.target}: "
                                    f"{message or 'ssh exit status ' + str(proc.returncode)}",
                                    stderr=message, returncode=proc.returncode)
            self.starts += 1

    def stop(self) -> None:
        if self.alive():
            with contextlib.suppress(OSError, subprocess.SubprocessError):
                subprocess.run(["ssh", *self.baseArgs, "-O", "exit", "--", self.target],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, timeout=10)

    def dispose(self) -> None:
        self.stop()
        shutil.rmtree(self.controlDir, ignore_errors=True)


class SSHRemote(RemotesAPI):
    """A remote machine reached with ``ssh``.

    :param url: ``ssh://[user@]host[:port][/workdir]``; the host may be an alias of the user's
        ``~/.ssh/config``.  Without a folder, the working folder is ``~/nimbo-dev``.  The
        working folder is created on first use.
    :param name: the remote's name (default: the URL).
    :param configFile: an ``ssh_config`` file read instead of ``~/.ssh/config`` (``ssh -F``).
    :param options: more ``ssh`` options, each ``Key=Value`` (``ssh -o``).
    :param localWorkDir: the folder where commands run with ``forceLocal`` run.
    """

    def __init__(self, url: str, name: str | None = None, configFile: str | None = None,
                 options: list[str] | tuple[str, ...] = (), localWorkDir: str | None = None):
        user, host, port, workdir = parse_url(url)
        self.url = url
        self.user = user
        self.port = port
        # The whole URL, folder included: a flow saved with this name reopens the same remote.
        self.name = name or url
        self.host = host
        self.configFile = configFile
        self._requestedWorkDir = workdir or DEFAULT_WORKDIR
        args = ["-F", configFile] if configFile else []
        # ssh keeps the first value it reads for an option: the caller's come before the defaults.
        for option in options:
            if not isinstance(option, str) or option.startswith("-") or "=" not in option:
                raise ValueError(f"SSH options are given as Key=Value: {option!r}")
            args += ["-o", option]
        # Never a prompt: a password question would hang a command run from the refresh pool.
        args += ["-o", "BatchMode=yes", "-o", f"ConnectTimeout={CONNECT_TIMEOUT}",
                 "-o", "ServerAliveInterval=15", "-o", "ServerAliveCountMax=3", "-o", "LogLevel=ERROR"]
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

    def __repr__(self) -> str:
        return f"SSHRemote({self.url!r})"

    # -- what the remote is -------------------------------------------------------------------

    def _learn(self) -> tuple[str, str]:
        # The home folder and the working folder (created if missing) in one round trip.
        if self._facts is None:
            with self._factsLock:
                if self._facts is None:
                    script = ('printf "%s\\n" "$HOME" && mkdir -p -- {0} && cd -- {0} && pwd'
                              .format(quote_path(self._requestedWorkDir)))
                    lines = self._run(script, cwd=None).splitlines()
                    if len(lines) < 2:
                        raise CommandFailed(f"{self.name}: could not read the home and working folders")
                    self._facts = (lines[0], lines[-1])
        return self._facts

    @property
    def userHome(self) -> str:
        return self._learn()[0]

    @property
    def workDir(self) -> str:
        return self._learn()[1]

    @property
    def masterStarts(self) -> int:
        """How many times a master connection was started (reconnections included)."""
        return self._connection.starts

    def close(self) -> None:
        """Close the master connection; a later command opens a new one."""
        self._connection.stop()

    # -- folders --------------------------------------------------------------------------------

    def _cwd(self) -> str:
        stack = getattr(self._thread, "stack", None)
        return stack[-1] if stack else self.workDir

    @contextlib.contextmanager
    def cd(self, path: str) -> Iterator[None]:
        """Commands and transfers inside the ``with`` act relative to ``path``.

        The folder is kept per thread, so concurrent commands never see another thread's
        ``cd``.  A folder that does not exist raises :class:`CommandFailed` on entry.
        """
        if not isinstance(path, str):
            raise TypeError(f"cd needs a path (str), got {type(path).__name__}")
        target = self._run("cd -- " + quote_path(path) + " && pwd", cwd=self._cwd()).rstrip("\n")
        with thread_folder(self._thread, target):
            yield

    # -- commands -------------------------------------------------------------------------------

    def command(self, command, timeout=None, forceLocal=False, mergeStdErr=False, env=None) -> str:
        """Run ``command`` with the remote shell in the current folder and return its output.

        :param timeout: seconds before the command is abandoned (``None``: no limit).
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
        return self._run("\n".join(lines), cwd=self._cwd(), timeout=timeout)

    def _ssh(self, remoteCommand: str) -> list[str]:
        return ["ssh", *self._connection.baseArgs, "-o", "ControlMaster=no", "-T", "--",
                self._connection.target, remoteCommand]

    def _run(self, script: str, cwd: str | None, timeout: float | None = None,
             stdin=subprocess.DEVNULL, inputData: bytes | None = None, binary: bool = False):
        if cwd is not None:
            # Runs the script only once the folder is entered; a failed cd ends it.
            script = "cd -- " + quote_path(cwd) + " || exit\n" + script
        self._connection.ensure()
        with self._sessions:
            try:
                proc = subprocess.run(self._ssh(script), input=inputData,
                                      stdin=None if inputData is not None else stdin,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
            except subprocess.TimeoutExpired as exc:
                raise CommandFailed(f"Command timed out after {timeout} s on {self.name}",
                                    stdout=_text(exc.stdout), stderr=_text(exc.stderr)) from exc
            except OSError as exc:
                raise CommandFailed(f"Could not run ssh: {exc}") from exc
        stdout = proc.stdout if binary else _text(proc.stdout)
        stderr = _text(proc.stderr)
        if proc.returncode != 0:
            reason = stderr.strip() or ("" if binary else stdout.strip()) or f"exit status {proc.returncode}"
            if proc.returncode == 255 and not stderr.strip():
                reason = f"{self.name}: connection lost (ssh exit status 255)"
            raise CommandFailed(reason, stdout=_text(proc.stdout), stderr=stderr, returncode=proc.returncode)
        return stdout

    # -- transfers ------------------------------------------------------------------------------

    def transferTo(self, source: str, destination: str) -> str | None:
        """Send a local file or folder; return the absolute path it has on the remote.

        A destination that is an existing folder, or ends in ``/``, receives the source under its
        own name, as a copy on the local machine does.
        """
        source = os.path.expanduser(source)
        if not os.path.exists(source):
            raise CommandFailed("No such file or directory: " + source)
        name = shlex.quote(os.path.basename(os.path.normpath(source)))
        # A destination ending in / names a folder, made if missing.
        place = ('d={dest}\ncase "$d" in */) mkdir -p -- "$d" || exit ;; esac\n'
                 'if [ -d "$d" ]; then d="${{d%/}}"/{name}; into=1; else into=0; fi\n'
                 .format(dest=quote_path(destination), name=name))
        if os.path.isdir(source):
            script = place + 'mkdir -p -- "$d" && tar -x -o -f - -C "$d" && cd -- "$d" && pwd'
            with tempfile.TemporaryFile() as archive:
                with tarfile.open(fileobj=archive, mode="w") as tar:
                    tar.add(source, arcname=".")
                archive.seek(0)
                return self._run(script, cwd=self._cwd(), stdin=archive)[:-1]
        # The folder is printed by pwd, the name is known here: no command substitution, which
        # would eat a line break at the end of a name.
        script = place + ('case "$d" in */*) p="${{d%/*}}/" ;; *) p=./ ;; esac\n'
                          'mkdir -p -- "$p" && cat > "$d" && chmod {mode:o} "$d" && cd -- "$p" && pwd && echo $into'
                          .format(mode=os.stat(source).st_mode & 0o777))
        with open(source, "rb") as data:
            out = self._run(script, cwd=self._cwd(), stdin=data)
        folder, _, into = out[:-1].rpartition("\n")
        name = os.path.basename(os.path.normpath(source)) if into == "1" else destination.rpartition("/")[2]
        return folder.rstrip("/") + "/" + name

    def transferFrom(self, source: str, destination: str) -> str | None:
        """Fetch a remote file or folder; return the absolute local path it was written to.

        A destination that is an existing folder, or ends in ``/``, receives the source under its
        own name.
        """
        intoFolder = destination.endswith("/")
        destination = os.path.abspath(os.path.expanduser(destination))
        # The first byte says what follows: F and the file's bytes, or D and a tar of the folder.
        script = ('s={src}\nif [ -d "$s" ]; then printf D && tar -c -f - -C "$s" .; '
                  'else test -r "$s" -a -f "$s" || {{ echo "No such file: $s" >&2; exit 1; }}; '
                  'printf F && cat -- "$s"; fi'.format(src=quote_path(source)))
        data = self._run(script, cwd=self._cwd(), binary=True)
        kind, payload = data[:1], data[1:]
        name = os.path.basename(os.path.normpath(source))
        if intoFolder or os.path.isdir(destination):
            destination = os.path.join(destination, name)
        parent = os.path.dirname(destination)
        if parent:
            os.makedirs(parent, exist_ok=True)
        if kind == b"D":
            os.makedirs(destination, exist_ok=True)
            with tempfile.TemporaryFile() as archive:
                archive.write(payload)
                archive.seek(0)
                with tarfile.open(fileobj=archive, mode="r") as tar:
                    # Only plain members below the destination: a remote cannot write elsewhere.
                    tar.extractall(destination, filter="data")
        elif kind == b"F":
            handle, partial = tempfile.mkstemp(prefix=".nimbo-", dir=parent or ".")
            try:
                with os.fdopen(handle, "wb") as out:
                    out.write(payload)
                os.replace(partial, destination)
            except BaseException:
                with contextlib.suppress(OSError):
                    os.unlink(partial)
                raise
        else:
            raise CommandFailed(f"{self.name}: unexpected answer while fetching {source}")
        return destination
