"""Turning a remote as the developer names it (``--remote local``) into a host remote object.

The desktop application picks remotes from its own configuration; the developer's host names
them on the command line and in tests instead. Every way of naming a remote goes through
:func:`make_remote`, so the command, the testing API and the pytest plugin accept the same
names.
"""

from __future__ import annotations

import os
import re
import shutil
from collections.abc import Mapping
from typing import Any

from .RemotesManager import LocalRemote, RemotesAPI, RemotesManager
from .ssh import SCHEME, SSHRemote


class RemoteSpecError(ValueError):
    """A remote name that the developer's host cannot turn into a remote."""


#: The names accepted by :func:`make_remote`, with what each one means (shown in help texts).
REMOTE_KINDS = {
    "local": "this machine, commands through /bin/sh",
    "slurm": "this machine as the submit host of the Slurm cluster it belongs to",
    "standin": "this machine with a stand-in Slurm cluster kept in the work folder (tries Slurm blocks "
    "without a cluster: jobs run here, answers as a real Slurm gives them)",
    "ssh://[user@]host[:port][/workdir]": "a machine reached with ssh (~/.ssh/config, agent and keys apply; "
    "NIMBO_SSH_CONFIG names another ssh_config file); the working "
    "folder defaults to ~/nimbo-dev there",
}

SLURM_TOOLS = ("sbatch", "scontrol", "scancel")

#: The folder of a work folder that holds the stand-in cluster of ``standin``: beside the flow,
#: so that a run continued from the flow finds the jobs it submitted.
STANDIN_FOLDER = "standin-slurm"


def _slurm_conf_cluster() -> str | None:
    """ "cluster 'NAME' (controller HOST)" from the Slurm configuration this machine's tools read,
    or None where it cannot be read (the tools may still reach a cluster through DNS records)."""
    path = os.environ.get("SLURM_CONF") or "/etc/slurm/slurm.conf"
    try:
        with open(path, encoding="utf-8", errors="replace") as handle:
            text = handle.read(1 << 20)
    except OSError:
        return None
    found = {}
    for key in ("ClusterName", "SlurmctldHost", "ControlMachine"):
        match = re.search(rf"^\s*{key}\s*=\s*(\S+)", text, flags=re.M | re.I)
        if match:
            found[key] = match.group(1)
    if "ClusterName" not in found:
        return None
    controller = found.get("SlurmctldHost") or found.get("ControlMachine")
    return f"cluster '{found['ClusterName']}'" + (f" (controller {controller})" if controller else "")


class SlurmSubmitHost(LocalRemote):
    """This machine used as a Slurm submit host: commands run here and ``sbatch`` queues them.

    It is the local machine (same name, same folders), so a block's local and remote run
    folders coincide; it only checks up front that the Slurm tools are there.

    :ivar submitsTo: what its jobs go to, for people: the cluster named in the Slurm
        configuration, and the ``sbatch`` that submits them.
    """

    def __init__(self, workDir: str | None = None):
        missing = [tool for tool in SLURM_TOOLS if shutil.which(tool) is None]
        if missing:
            raise RemoteSpecError(
                "remote 'slurm': " + ", ".join(missing) + " not found on PATH; this machine is not a Slurm "
                "submit host: install Slurm's client tools configured for your cluster, or try the block "
                "against a stand-in cluster with the remote 'standin'"
            )
        super().__init__(workDir)
        cluster = _slurm_conf_cluster() or "the Slurm cluster"
        self.submitsTo = f"Slurm {cluster} through {shutil.which('sbatch')}"


class StandinSlurmHost(LocalRemote):
    """This machine as the submit host of a stand-in Slurm cluster
    (:class:`~NimboAPI.devhost.fakeslurm.FakeSlurm`), as ``nimbo_host.fake_slurm()`` gives a test.

    The cluster lives in ``clusterDir`` (default: ``standin-slurm`` in the work folder) and is
    reused when it is there already, so a run continued from a flow finds the jobs it
    submitted. Only this remote's commands see the cluster's tools: the process's own PATH is
    left alone.

    :ivar submitsTo: what its jobs go to, for people.
    """

    def __init__(self, workDir: str | None = None, clusterDir: str | None = None):
        from ..fakeslurm import FakeSlurm

        super().__init__(workDir)
        self.cluster = FakeSlurm(clusterDir or os.path.join(self.workDir, STANDIN_FOLDER), reuse=True)
        self.submitsTo = f"the stand-in Slurm cluster in {self.cluster.directory} (jobs run on this machine)"

    def command(
        self,
        command: Any,
        timeout: Any = None,
        forceLocal: bool = False,
        mergeStdErr: bool = False,
        env: Mapping[str, str] | None = None,
    ) -> str:
        return super().command(command, timeout, forceLocal, mergeStdErr, {**self.cluster.environ(), **(env or {})})


def describe_remote(remote: Any) -> str | None:
    """What a remote's Slurm jobs go to, for the line a run starts with; None for a remote that
    only runs commands."""
    text = getattr(remote, "submitsTo", None)
    return text if isinstance(text, str) and text else None


def make_remote(name: str, workdir: str | None = None) -> RemotesAPI:
    """A host remote object for ``name``.

    :param name: ``local`` (this machine), ``slurm`` (this machine as a Slurm submit host),
        ``standin`` (this machine with a stand-in Slurm cluster in the work folder, see
        :class:`StandinSlurmHost`) or ``ssh://[user@]host[:port][/workdir]`` (another machine,
        see :class:`SSHRemote`).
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
    if name == "standin":
        return StandinSlurmHost(workdir)
    if name.startswith(SCHEME):
        try:
            return SSHRemote(name, configFile=os.environ.get("NIMBO_SSH_CONFIG") or None, localWorkDir=workdir)
        except ValueError as exc:
            raise RemoteSpecError(str(exc)) from None
    raise RemoteSpecError("unknown remote '" + name + "': use one of " + ", ".join(REMOTE_KINDS))
