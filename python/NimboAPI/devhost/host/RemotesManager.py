"""Stand-in for the host's remote manager, with a local remote that really
runs shell commands."""

from __future__ import annotations

import contextlib
import json
import os
import shutil
import subprocess
import threading
from collections.abc import Iterator, Mapping
from contextlib import AbstractContextManager


class CommandFailed(Exception):
    """A command failed or could not run.  ``stdout``/``stderr`` hold its output."""

    def __init__(self, message: str, stdout: str = "", stderr: str = "", returncode: int | None = None):
        super().__init__(message)
        self.stdout = stdout
        self.stderr = stderr
        self.returncode = returncode


class RemotesAPI:
    """Interface of a remote machine as the kit uses it."""

    name: str
    host: str
    userHome: str
    workDir: str

    def command(
        self,
        command: str,
        timeout: float | None = None,
        forceLocal: bool = False,
        mergeStdErr: bool = False,
        env: Mapping[str, str] | None = None,
    ) -> str:
        raise NotImplementedError

    def cd(self, path: str) -> AbstractContextManager[None]:
        raise NotImplementedError

    def transferTo(self, source: str, destination: str) -> str | None:
        raise NotImplementedError

    def transferFrom(self, source: str, destination: str) -> str | None:
        raise NotImplementedError


@contextlib.contextmanager
def thread_folder(local: threading.local, target: str) -> Iterator[None]:
    """Make ``target`` the current folder of this thread (kept in ``local.stack``) for the block.

    Kept per thread so that concurrent commands from a job refresh pool never see another
    thread's ``cd``.
    """
    stack = getattr(local, "stack", None)
    if stack is None:
        stack = local.stack = []
    stack.append(target)
    try:
        yield
    finally:
        stack.pop()


class LocalRemote(RemotesAPI):
    """The local machine: commands run through ``/bin/sh -c``; transfers copy files."""

    def __init__(self, workDir: str | None = None, name: str | None = None):
        self.name = name or RemotesManager.LOCAL_REMOTE_NAME
        self.host = "localhost"
        self.userHome = os.path.expanduser("~")
        self.workDir = os.path.abspath(workDir or os.getcwd())
        self._local = threading.local()

    # The current directory is kept per thread so concurrent commands from a
    # job refresh pool never see another thread's ``cd``.
    def _cwd(self) -> str:
        stack = getattr(self._local, "stack", None)
        return stack[-1] if stack else self.workDir

    def _resolve(self, path: str) -> str:
        path = os.path.expanduser(path)
        return path if os.path.isabs(path) else os.path.join(self._cwd(), path)

    @contextlib.contextmanager
    def cd(self, path: str) -> Iterator[None]:
        target = self._resolve(path)
        if not os.path.isdir(target):
            raise CommandFailed("No such directory: " + target)
        with thread_folder(self._local, target):
            yield

    def command(
        self,
        command: str,
        timeout: float | None = None,
        forceLocal: bool = False,
        mergeStdErr: bool = False,
        env: Mapping[str, str] | None = None,
    ) -> str:
        full_env = None
        if env is not None:
            full_env = dict(os.environ)
            full_env.update(env)
        try:
            proc = subprocess.run(
                ["/bin/sh", "-c", command],
                cwd=self._cwd(),
                env=full_env,
                stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT if mergeStdErr else subprocess.PIPE,
                timeout=timeout,
                text=True,
                # Job output is whatever the job wrote: bytes that are not
                # UTF-8 must not make every command that reads it fail.
                errors="replace",
            )
        except subprocess.TimeoutExpired as exc:
            raise CommandFailed(
                f"Command timed out after {timeout} s: {command}", stdout=_text(exc.stdout), stderr=_text(exc.stderr)
            ) from exc
        except OSError as exc:
            raise CommandFailed(f"Command could not run: {exc}") from exc
        stdout = proc.stdout or ""
        stderr = "" if mergeStdErr else (proc.stderr or "")
        if proc.returncode != 0:
            reason = (stderr or stdout).strip() or f"exit status {proc.returncode}"
            raise CommandFailed(reason, stdout=stdout, stderr=stderr, returncode=proc.returncode)
        return stdout

    def transferTo(self, source: str, destination: str) -> str | None:
        return self._copy(os.path.expanduser(source), self._resolve(destination))

    def transferFrom(self, source: str, destination: str) -> str | None:
        return self._copy(self._resolve(source), os.path.expanduser(destination))

    @staticmethod
    def _copy(source: str, destination: str) -> str:
        # A destination that is a folder, or ends in / (a folder, made if missing), receives the
        # source under its own name, as on an SSH remote.
        if destination.endswith("/") or os.path.isdir(destination):
            destination = os.path.join(destination, os.path.basename(os.path.normpath(source)))
        destination = os.path.abspath(destination)
        # On the local machine a block's remote and local run folders are often the same
        # folder, so fetching a result "back" names the file it already is: nothing to copy.
        if _same_path(source, destination):
            return os.path.abspath(destination)
        parent = os.path.dirname(destination)
        if parent:
            os.makedirs(parent, exist_ok=True)
        if os.path.isdir(source):
            shutil.copytree(source, destination, dirs_exist_ok=True)
        else:
            shutil.copyfile(source, destination)
        return os.path.abspath(destination)


def _same_path(source: str, destination: str) -> bool:
    if os.path.abspath(source) == os.path.abspath(destination):
        return True
    try:
        return os.path.samefile(source, destination)
    except OSError:
        return False


def _text(value: str | bytes | None) -> str:
    if value is None:
        return ""
    return value.decode(errors="replace") if isinstance(value, bytes) else value


class RemotesManager:
    """Remotes configured under an application-support directory.

    ``remotes.json`` in that directory lists remote names; the local remote
    always exists.
    """

    LOCAL_REMOTE_NAME = "local"

    def __init__(self, flowAppSupportDir: str | None = None):
        self.flowAppSupportDir = flowAppSupportDir
        self._names: set[str] = {self.LOCAL_REMOTE_NAME}
        if flowAppSupportDir:
            path = os.path.join(flowAppSupportDir, "remotes.json")
            try:
                with open(path, encoding="utf-8") as handle:
                    self._names.update(str(n) for n in json.load(handle))
            except (OSError, ValueError, TypeError):
                pass

    def remoteExists(self, name: str) -> bool:
        return name in self._names

    def addRemote(self, name: str) -> None:
        self._names.add(name)
