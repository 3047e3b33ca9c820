"""Turning a remote as the developer names it (``--remote local``) into a host remote object.

The desktop application picks remotes from its own configuration; the developer's host names
them on the command line and in tests instead. Every way of naming a remote goes through
:func:`make_remote`, so the command, the testing API and the pytest plugin accept the same
names.
"""

from __future__ import annotations

import os
import shutil

from .RemotesManager import LocalRemote, RemotesAPI, RemotesManager
from .ssh import SCHEME, SSHRemote


class RemoteSpecError(ValueError):
    """A remote name that the developer's host cannot turn into a remote."""


#: The names accepted by :func:`make_remote`, with what each one means (shown in help texts).
REMOTE_KINDS = {
    "local": "this machine, commands through /bin/sh",
    "slurm": "this machine as the submit host of the Slurm cluster it belongs to",
    "ssh://[user@]host[:port][/workdir]": "a machine reached with ssh (~/.ssh/config, agent and keys apply; "
                                          "NIMBO_SSH_CONFIG names another ssh_config file); the working "
                                          "folder defaults to ~/nimbo-dev there",
}

SLURM_TOOLS = ("sbatch", "scontrol", "scancel")


class SlurmSubmitHost(LocalRemote):
    """This machine used as a Slurm submit host: commands run here and ``sbatch`` queues them.

    It is the local machine (same name, same folders), so a block's local and remote run
    folders coincide; it only checks up front that the Slurm tools are there.
    """

    def __init__(self, workDir: str | None = None):
        missing = [tool for tool in SLURM_TOOLS if shutil.which(tool) is None]
        if missing:
            raise RemoteSpecError(
                "remote 'slurm': " + ", ".join(missing) + " not found on PATH; this machine is not a Slurm "
                "submit host (start the test cluster with: sudo bash tools/slurm-testbed.sh start)")
        super().__init__(workDir)


def make_remote(name: str, workdir: str | None = None) -> RemotesAPI:
    """A host remote object for ``name``.

    :param name: ``local`` (this machine), ``slurm`` (this machine as a Slurm submit host) or
        ``ssh://[user@]host[:port][/workdir]`` (another machine, see :class:`SSHRemote`).
    :param workdir: the system's working directory on that machine; on the local machine the
        flow's folder. Default: the current directory. For an SSH remote this is the local
        folder (commands run with ``forceLocal`` run there); its own folder is in the URL.
    :raises RemoteSpecError: for a name it does not know, or a machine that lacks what the
        name promises.
    """
    if not isinstance(name, str) or not name:
        raise RemoteSpecError("a remote must be named: one of " + ", ".join(REMOTE_KINDS))
    if workdir is not None:
        workdir = os.path.abspath(os.path.expanduser(workdir))
    if name == "local":
        return LocalRemote(workdir, name=RemotesManager.LOCAL_REMOTE_NAME)
    if name == "slurm":
        return SlurmSubmitHost(workdir)
    if name.startswith(SCHEME):
        try:
            return SSHRemote(name, configFile=os.environ.get("NIMBO_SSH_CONFIG") or None, localWorkDir=workdir)
        except ValueError as exc:
            raise RemoteSpecError(str(exc)) from None
    raise RemoteSpecError("unknown remote '" + name + "': use one of " + ", ".join(REMOTE_KINDS))
