"""The host stand-ins and NimboAPI.utils behave as the kit relies on."""

import os
import threading

import pytest
from Server.FlowManager import Flow
from Server.RemotesManager import CommandFailed, LocalRemote, RemotesManager

from NimboAPI.utils import SingletonMeta, get_unique_dir_name


def test_local_remote_runs_real_commands(tmp_path):
    remote = LocalRemote(str(tmp_path))
    assert remote.command("echo hi", None, False, False, None) == "hi\n"
    assert remote.command("echo $X; echo err >&2", 5, False, True, {"X": "1"}) == "1\nerr\n"
    os.mkdir(tmp_path / "sub")
    with remote.cd("sub"):
        assert remote.command("pwd", None, False, False, None).strip() == str(tmp_path / "sub")
    assert remote.command("pwd", None, False, False, None).strip() == str(tmp_path)


def test_local_remote_failure_carries_output(tmp_path):
    remote = LocalRemote(str(tmp_path))
    with pytest.raises(CommandFailed) as info:
        remote.command("echo out; echo bad >&2; exit 3", None, False, False, None)
    assert info.value.stdout == "out\n" and info.value.stderr == "bad\n" and "bad" in str(info.value)


def test_local_remote_transfers(tmp_path):
    remote = LocalRemote(str(tmp_path / "work"))
    os.makedirs(remote.workDir)
    src = tmp_path / "a.txt"
    src.write_text("data")
    sent = remote.transferTo(str(src), "b.txt")
    assert sent == os.path.join(remote.workDir, "b.txt") and open(sent).read() == "data"
    back = remote.transferFrom("b.txt", str(tmp_path / "c.txt"))
    assert open(back).read() == "data"


def test_remotes_manager():
    manager = RemotesManager(None)
    assert manager.remoteExists(RemotesManager.LOCAL_REMOTE_NAME)
    assert not manager.remoteExists("cluster")


def test_flow_work_dir_is_stable(tmp_path):
    path = str(tmp_path / "f.flow")
    assert Flow.flowWorkDir(path) == Flow.flowWorkDir(path)


def test_singleton_meta_threads():
    class One(metaclass=SingletonMeta):
        pass

    seen = []
    threads = [threading.Thread(target=lambda: seen.append(One())) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(s is seen[0] for s in seen) and One() is seen[0]


def test_unique_dir_names_differ():
    a, b = get_unique_dir_name(object(), "align_3"), get_unique_dir_name(object(), "align_3")
    assert a != b and a.startswith("align_3") and os.sep not in a


def test_local_transfers_onto_the_same_file_are_no_ops(tmp_path):
    # On the local machine a block's remote and local run folders coincide; fetching a result
    # into the folder it already lies in must neither fail nor touch it.
    remote = LocalRemote(str(tmp_path))
    result = tmp_path / "result.txt"
    result.write_text("kept")
    assert remote.transferFrom("result.txt", str(tmp_path)) == str(result)
    assert remote.transferTo(str(result), str(result)) == str(result)
    os.symlink(result, tmp_path / "link.txt")
    assert remote.transferFrom(str(tmp_path / "link.txt"), str(result)) == str(result)
    assert result.read_text() == "kept"


def test_make_remote_names(tmp_path, monkeypatch):
    from NimboAPI.devhost.host.selection import RemoteSpecError, make_remote

    local = make_remote("local", str(tmp_path))
    assert (local.name, local.workDir) == (RemotesManager.LOCAL_REMOTE_NAME, str(tmp_path))
    with pytest.raises(RemoteSpecError, match="unknown remote 'mars': use one of local, slurm"):
        make_remote("mars")
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(RemoteSpecError, match="sbatch, scontrol, scancel not found on PATH"):
        make_remote("slurm")


class _Placed:
    """A placed block as the flow saves it."""

    def __init__(self, block_id, placed_id, unique_dir):
        self.id, self._placedID, self._unique_dir = block_id, placed_id, unique_dir

    def _minimalEncode(self):
        return {"id": self.id, "placedID": self._placedID}


def test_a_flow_write_cut_short_leaves_the_previous_flow(tmp_path, monkeypatch):
    import json

    from NimboAPI.devhost.host import FlowManager

    path = tmp_path / "f.flow"
    flow = Flow(path=str(path), blocks=[_Placed("p.run", 1, "p_run_1_ab12")])
    flow.write()
    saved = path.read_text()

    write = os.write

    def cut_short(fd, data):
        write(fd, b'{"name": ')
        raise KeyboardInterrupt  # Ctrl-C or SIGTERM in the middle of the write

    monkeypatch.setattr(FlowManager.os, "write", cut_short)
    with pytest.raises(KeyboardInterrupt):
        flow.write()
    assert path.read_text() == saved and os.listdir(tmp_path) == ["f.flow"]
    # Beside the block entries, the name of each block's run folder.
    assert json.loads(saved)["runFolders"] == {"p.run#1": "p_run_1_ab12"}


@pytest.mark.parametrize(
    "saved, found",
    [
        ({"p.run#1": "p_run_1_ab12"}, "p_run_1_ab12"),
        ({"p.run#2": "p_run_2_ab12"}, None),
        ({"p.run#1": "../elsewhere"}, None),
        ({"p.run#1": 7}, None),
        (["p_run_1_ab12"], None),
    ],
)
def test_the_saved_run_folder_of_a_placed_block(tmp_path, saved, found):
    import json

    from NimboAPI.devhost.host.FlowManager import saved_run_folder

    path = tmp_path / "f.flow"
    path.write_text(json.dumps({"name": "f", "blocks": [], "runFolders": saved}))
    assert saved_run_folder(str(path), _Placed("p.run", 1, None)) == found
    assert saved_run_folder(str(tmp_path / "missing.flow"), _Placed("p.run", 1, None)) is None
