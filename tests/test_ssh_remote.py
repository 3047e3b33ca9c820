"""The SSH remote of the developer's host, against a real sshd on loopback.

``tools/ssh-testbed.sh start`` (as root) starts the daemon and prints NIMBO_SSH and
NIMBO_SSH_CONFIG; tools/test.sh does both when it runs as root in CI.  The daemon runs on this
machine, so the remote side of every transfer can be checked on the local file system.
"""

import os
import subprocess
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from NimboAPI.devhost.host.RemotesManager import CommandFailed
from NimboAPI.devhost.host.ssh import SSHRemote, parse_url, quote_path
from ssh_testbed import SSH_CONFIG, SSH_URL, kill_master, master_pid, needs_sshd


def make_remote(workdir, **kwargs):
    return SSHRemote(SSH_URL + str(workdir), configFile=SSH_CONFIG, **kwargs)


@pytest.fixture
def remote_dir(tmp_path):
    path = tmp_path / "remote side $(x) 'q'"
    path.mkdir()
    return path


@pytest.fixture
def remote(remote_dir):
    r = make_remote(remote_dir)
    yield r
    r.close()


# -- the URL and quoting, without a daemon ---------------------------------------------------------

@pytest.mark.parametrize("url, parts", [
    ("ssh://cluster", (None, "cluster", None, None)),
    ("ssh://me@cluster", ("me", "cluster", None, None)),
    ("ssh://me@login.example.org:2200", ("me", "login.example.org", 2200, None)),
    ("ssh://me@cluster/scratch/me/runs", ("me", "cluster", None, "/scratch/me/runs")),
    ("ssh://cluster/~/runs", (None, "cluster", None, "~/runs")),
    ("ssh://cluster/~", (None, "cluster", None, "~")),
    ("ssh://cluster/data/my%20runs", (None, "cluster", None, "/data/my runs")),
    ("ssh://first.last%40lab@cluster", ("first.last@lab", "cluster", None, None)),
    ("ssh://me@[::1]:22/x", ("me", "::1", 22, "/x")),
    ("ssh://cluster/", (None, "cluster", None, None)),
])
def test_url_parts(url, parts):
    assert parse_url(url) == parts


@pytest.mark.parametrize("url", [
    "cluster", "sftp://cluster", "ssh://", "ssh://me@", "ssh://@cluster", "ssh://me:secret@cluster",
    "ssh://cluster:0", "ssh://cluster:65536", "ssh://cluster:22x", "ssh://-oProxyCommand=x",
    "ssh://-l@cluster", "ssh://[::1", "ssh://clus ter",
])
def test_url_refused(url):
    with pytest.raises(ValueError):
        parse_url(url)


def test_remote_name_and_host_need_no_connection():
    r = SSHRemote("ssh://me@cluster:2200/scratch/runs")
    assert (r.name, r.host) == ("ssh://me@cluster:2200/scratch/runs", "cluster")


@pytest.mark.parametrize("path, word", [
    ("~", "~"),
    ("~/", "~/"),
    ("~/my runs", "~/'my runs'"),
    ("/data/run~2/a", "'/data/run~2/a'"),
    ("~other/x", "'~other/x'"),
    ("a b; rm -rf /", "'a b; rm -rf /'"),
    ("$(id)", "'$(id)'"),
])
def test_quote_path(path, word):
    assert quote_path(path) == word


def test_unreachable_host_fails_with_the_reason():
    r = SSHRemote("ssh://nobody@127.0.0.1:1/tmp", options=["ConnectTimeout=5"])
    with pytest.raises(CommandFailed, match=r"^Could not connect to 127\.0\.0\.1: .*refused"):
        r.command("true")


@pytest.mark.parametrize("option", ["-oProxyCommand=x", "ProxyCommand", 3])
def test_options_are_key_value(option):
    with pytest.raises(ValueError, match="Key=Value"):
        SSHRemote("ssh://cluster", options=[option])


# -- commands ----------------------------------------------------------------------------------

@needs_sshd
def test_attributes_and_working_folder(tmp_path):
    workdir = tmp_path / "new folder" / "deeper"
    r = make_remote(workdir)
    try:
        assert r.userHome == os.path.expanduser("~")
        assert r.workDir == str(workdir)
        assert workdir.is_dir(), "the working folder is created on first use"
        assert r.command("pwd") == str(workdir) + "\n"
    finally:
        r.close()


@needs_sshd
def test_command_output_and_errors(remote):
    assert remote.command("echo out; echo err >&2") == "out\n"
    assert remote.command("echo out; echo err >&2", mergeStdErr=True) == "out\nerr\n"
    with pytest.raises(CommandFailed) as failed:
        remote.command("echo partial; echo 'no such thing' >&2; exit 3")
    assert (str(failed.value), failed.value.stdout, failed.value.stderr, failed.value.returncode) == (
        "no such thing", "partial\n", "no such thing\n", 3)


@needs_sshd
def test_output_that_is_not_utf8_is_replaced(remote):
    assert remote.command(r"printf 'a\377b\n'") == "a\ufffdb\n"


@needs_sshd
def test_environment_values_reach_the_command_verbatim(remote):
    env = {"PLAIN": "x", "AWKWARD": "a b 'c' \"d\" $(id) `id` ; \\ \n é", "EMPTY": ""}
    out = remote.command('printf "%s|%s|%s" "$PLAIN" "$AWKWARD" "$EMPTY"', env=env)
    assert out == "x|" + env["AWKWARD"] + "|"


@pytest.mark.parametrize("env, error", [
    ({"1BAD": "x"}, ValueError), ({"A;id": "x"}, ValueError), ({"A": 1}, TypeError), ({3: "x"}, ValueError),
])
def test_environment_names_are_checked_before_anything_runs(env, error):
    # No daemon needed: the check comes before the connection.
    r = SSHRemote("ssh://nobody@127.0.0.1:1/tmp")
    with pytest.raises(error):
        r.command("true", env=env)


@needs_sshd
def test_timeout_ends_the_command(remote):
    remote.command("true")
    start = time.monotonic()
    with pytest.raises(CommandFailed, match="timed out after 1 s"):
        remote.command("sleep 20", timeout=1)
    assert time.monotonic() - start < 10
    assert remote.command("echo still usable") == "still usable\n"


@needs_sshd
def test_force_local_runs_here(tmp_path, remote):
    local = make_remote(tmp_path, localWorkDir=str(tmp_path))
    try:
        (tmp_path / "only-here").write_text("")
        assert "only-here" in local.command("ls", forceLocal=True)
    finally:
        local.close()


@needs_sshd
def test_one_master_for_many_commands(remote):
    for _ in range(5):
        remote.command("true")
    assert remote.masterStarts == 1


# -- folders -----------------------------------------------------------------------------------

@needs_sshd
def test_cd_nests_and_restores(remote, remote_dir):
    (remote_dir / "a dir" / "b;c").mkdir(parents=True)
    with remote.cd("a dir"):
        assert remote.command("pwd") == f"{remote_dir}/a dir\n"
        with remote.cd("b;c"):
            assert remote.command("pwd") == f"{remote_dir}/a dir/b;c\n"
        with remote.cd("~"):
            assert remote.command("pwd") == os.path.expanduser("~") + "\n"
        assert remote.command("pwd") == f"{remote_dir}/a dir\n"
    assert remote.command("pwd") == f"{remote_dir}\n"


@needs_sshd
def test_cd_into_a_missing_folder_fails_on_entry(remote):
    with pytest.raises(CommandFailed, match="No such file or directory"):
        with remote.cd("not here"):
            pytest.fail("the body must not run")
    assert remote.command("pwd").endswith("'q'\n")


@needs_sshd
def test_concurrent_commands_keep_their_own_folder(remote, remote_dir):
    names = [f"job {i} $x" for i in range(16)]
    for name in names:
        (remote_dir / name).mkdir()

    def work(name):
        with remote.cd(name):
            time.sleep(0.01)
            return remote.command("pwd; printf %s \"$N\"", env={"N": name})

    with ThreadPoolExecutor(max_workers=8) as pool:
        answers = list(pool.map(work, names))
    assert answers == [f"{remote_dir}/{name}\n{name}" for name in names]
    assert remote.masterStarts == 1


# -- transfers -----------------------------------------------------------------------------------

AWKWARD_NAMES = ["plain.txt", "with space.pdb", "quote's \"both\".txt", "$(touch pwned) `id`;x", "-dash",
                 "star*?[a].txt", "line\nbreak", "ünïcode ✓.txt"]


@needs_sshd
@pytest.mark.parametrize("name", AWKWARD_NAMES)
def test_file_round_trip_with_awkward_names(remote, remote_dir, tmp_path, name):
    source = tmp_path / "local" / name
    source.parent.mkdir()
    payload = bytes(range(256)) * 3 + name.encode()
    source.write_bytes(payload)
    sent = remote.transferTo(str(source), "in/" + name)
    assert sent == f"{remote_dir}/in/{name}"
    assert (remote_dir / "in" / name).read_bytes() == payload
    fetched = remote.transferFrom("in/" + name, str(tmp_path / "back") + "/")
    assert fetched == str(tmp_path / "back" / name)
    assert (tmp_path / "back" / name).read_bytes() == payload
    assert not (tmp_path / "pwned").exists() and not (remote_dir / "pwned").exists()


@needs_sshd
def test_transfer_into_existing_folder_keeps_the_name_and_mode(remote, remote_dir, tmp_path):
    script = tmp_path / "run job.sh"
    script.write_text("#!/bin/sh\necho ran\n")
    script.chmod(0o750)
    (remote_dir / "scripts").mkdir()
    assert remote.transferTo(str(script), "scripts") == f"{remote_dir}/scripts/run job.sh"
    assert (remote_dir / "scripts" / "run job.sh").stat().st_mode & 0o777 == 0o750
    assert remote.command("'./scripts/run job.sh'") == "ran\n"
    with remote.cd("scripts"):
        assert remote.transferTo(str(script), "renamed.sh") == f"{remote_dir}/scripts/renamed.sh"


@needs_sshd
def test_folder_round_trip(remote, remote_dir, tmp_path):
    tree = tmp_path / "inputs; x"
    (tree / "sub dir").mkdir(parents=True)
    (tree / "a.pdb").write_text("ATOM\n")
    (tree / "sub dir" / "b $HOME.txt").write_text("B\n")
    assert remote.transferTo(str(tree), "copy") == f"{remote_dir}/copy"
    assert (remote_dir / "copy" / "sub dir" / "b $HOME.txt").read_text() == "B\n"
    assert remote.transferFrom("copy", str(tmp_path / "fetched")) == str(tmp_path / "fetched")
    assert sorted(p.relative_to(tmp_path / "fetched").as_posix() for p in (tmp_path / "fetched").rglob("*")) == [
        "a.pdb", "sub dir", "sub dir/b $HOME.txt"]


@needs_sshd
def test_home_relative_destination(remote, tmp_path):
    source = tmp_path / "nimbo home test.txt"
    source.write_text("x")
    target = os.path.join(os.path.expanduser("~"), f".nimbo-ssh-test-{os.getpid()}", "f.txt")
    try:
        assert remote.transferTo(str(source), f"~/.nimbo-ssh-test-{os.getpid()}/f.txt") == target
        assert open(target).read() == "x"
    finally:
        subprocess.run(["rm", "-rf", os.path.dirname(target)], check=True)


@needs_sshd
def test_fetching_a_missing_file_fails_and_writes_nothing(remote, tmp_path):
    with pytest.raises(CommandFailed, match="No such file: missing.txt"):
        remote.transferFrom("missing.txt", str(tmp_path / "out.txt"))
    assert not (tmp_path / "out.txt").exists()


# -- a dropped connection ----------------------------------------------------------------------------

@needs_sshd
@pytest.mark.parametrize("drop", ["exit", "kill"])
def test_dropped_master_is_started_again(remote, drop):
    assert remote.command("echo first") == "first\n"
    if drop == "exit":
        pid = master_pid(remote)
        remote.close()
    else:
        pid = kill_master(remote)
    assert remote.command("echo second") == "second\n"
    assert remote.masterStarts == 2
    assert master_pid(remote) != pid


@needs_sshd
def test_concurrent_commands_after_a_drop_start_one_master(remote):
    remote.command("true")
    kill_master(remote)
    barrier = threading.Barrier(8)

    def work(i):
        barrier.wait()
        return remote.command(f"echo {i}")

    with ThreadPoolExecutor(max_workers=8) as pool:
        assert list(pool.map(work, range(8))) == [f"{i}\n" for i in range(8)]
    assert remote.masterStarts == 2


def test_the_developers_host_names_ssh_remotes_by_url(tmp_path, monkeypatch):
    from NimboAPI.devhost.host.selection import RemoteSpecError, make_remote as make

    monkeypatch.setenv("NIMBO_SSH_CONFIG", "/etc/nimbo-test/ssh_config")
    remote = make("ssh://me@cluster:2200/scratch/my runs", str(tmp_path))
    assert isinstance(remote, SSHRemote)
    assert (remote.name, remote.configFile, remote._local.workDir) == (
        "ssh://me@cluster:2200/scratch/my runs", "/etc/nimbo-test/ssh_config", str(tmp_path))
    with pytest.raises(RemoteSpecError, match="Passwords in SSH remote URLs are not supported"):
        make("ssh://me:pw@cluster")
