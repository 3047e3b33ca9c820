"""The SSH remote of the developer's host, against a real sshd on loopback.

``tools/ssh-testbed.sh start`` (as root) starts the daemon and prints NIMBO_SSH and
NIMBO_SSH_CONFIG; tools/test.sh does both when it runs as root in CI.  The daemon runs on this
machine, so the remote side of every transfer can be checked on the local file system.
"""

import io
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tarfile
import textwrap
import threading
import time
import tracemalloc
from concurrent.futures import ThreadPoolExecutor

import pytest

from NimboAPI.devhost.host import ssh as ssh_module
from NimboAPI.devhost.host.RemotesManager import CommandFailed, LocalRemote
from NimboAPI.devhost.host.ssh import SSHRemote, parse_url, quote_path
from ssh_testbed import SSH_CONFIG, SSH_URL, gone, kill_master, login_script, master_pid, needs_sshd, socket_master_pid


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


@pytest.mark.parametrize(
    "url, parts",
    [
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
        # Edge forms: IPv6 with and without a port, a zone, the bounds of the port, the host's case
        # (ssh_config matches aliases as written), a user with an escaped "@", folders holding what a
        # URL would read as a query or a fragment, a tab.
        ("ssh://[2001:db8::7]", (None, "2001:db8::7", None, None)),
        ("ssh://me@[::1]", ("me", "::1", None, None)),
        ("ssh://[fe80::1%25eth0]:2222/d", (None, "fe80::1%25eth0", 2222, "/d")),
        ("ssh://cluster:1", (None, "cluster", 1, None)),
        ("ssh://cluster:65535", (None, "cluster", 65535, None)),
        ("ssh://cluster:022", (None, "cluster", 22, None)),
        ("ssh://Login-Node.Example.ORG", (None, "Login-Node.Example.ORG", None, None)),
        ("ssh://a%40b@c", ("a@b", "c", None, None)),
        ("ssh://cluster/runs?a#b", (None, "cluster", None, "/runs?a#b")),
        ("ssh://cluster//abs", (None, "cluster", None, "//abs")),
        ("ssh://cluster/a\tb", (None, "cluster", None, "/a\tb")),
        ("ssh://cluster/%FF", (None, "cluster", None, "/\udcff")),
    ],
)
def test_url_parts(url, parts):
    assert parse_url(url) == parts


@pytest.mark.parametrize(
    "url",
    [
        "cluster",
        "sftp://cluster",
        "ssh://",
        "ssh://me@",
        "ssh://@cluster",
        "ssh://me:secret@cluster",
        "ssh://cluster:0",
        "ssh://cluster:65536",
        "ssh://cluster:22x",
        "ssh://-oProxyCommand=x",
        "ssh://-l@cluster",
        "ssh://[::1",
        "ssh://clus ter",
        # Edge forms: an empty host (with a user, a port or a folder), ports out of bounds or not
        # plain ASCII digits, text after an IPv6 address, a non-address in brackets, a line break or
        # tab in the host (urlsplit would drop it silently), a query or fragment in place of a folder.
        "ssh:///data",
        "ssh://me@:22",
        "ssh://:22",
        "ssh://cluster:",
        "ssh://cluster:-1",
        "ssh://cluster:+22",
        "ssh://cluster:99999",
        "ssh://cluster:\uff12\uff12",
        "ssh://cluster: 22",
        "ssh://[::1]x",
        "ssh://[::1]:22x",
        "ssh://[::1]:",
        "ssh://[cluster]",
        "ssh://[]",
        "ssh://clus\nter",
        "ssh://clus\tter",
        "ssh://cluster\n/x",
        "ssh://cluster?x",
        "ssh://cluster#x",
        "ssh://me:@cluster",
        "ssh://me@-cluster",
    ],
)
def test_url_refused(url):
    with pytest.raises(ValueError):
        parse_url(url)


def test_remote_name_and_host_need_no_connection():
    r = SSHRemote("ssh://me@cluster:2200/scratch/runs")
    assert (r.name, r.host) == ("ssh://me@cluster:2200/scratch/runs", "cluster")


@pytest.mark.parametrize(
    "path, word",
    [
        ("~", "~"),
        ("~/", "~/"),
        ("~/my runs", "~/'my runs'"),
        ("/data/run~2/a", "'/data/run~2/a'"),
        ("~other/x", "'~other/x'"),
        ("a b; rm -rf /", "'a b; rm -rf /'"),
        ("$(id)", "'$(id)'"),
    ],
)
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
        "no such thing",
        "partial\n",
        "no such thing\n",
        3,
    )


@needs_sshd
def test_output_that_is_not_utf8_is_replaced(remote):
    assert remote.command(r"printf 'a\377b\n'") == "a\ufffdb\n"


@needs_sshd
def test_environment_values_reach_the_command_verbatim(remote):
    env = {"PLAIN": "x", "AWKWARD": "a b 'c' \"d\" $(id) `id` ; \\ \n é", "EMPTY": ""}
    out = remote.command('printf "%s|%s|%s" "$PLAIN" "$AWKWARD" "$EMPTY"', env=env)
    assert out == "x|" + env["AWKWARD"] + "|"


@pytest.mark.parametrize(
    "env, error",
    [
        ({"1BAD": "x"}, ValueError),
        ({"A;id": "x"}, ValueError),
        ({"A": 1}, TypeError),
        ({3: "x"}, ValueError),
    ],
)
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
            return remote.command('pwd; printf %s "$N"', env={"N": name})

    with ThreadPoolExecutor(max_workers=8) as pool:
        answers = list(pool.map(work, names))
    assert answers == [f"{remote_dir}/{name}\n{name}" for name in names]
    assert remote.masterStarts == 1


# -- transfers -----------------------------------------------------------------------------------

AWKWARD_NAMES = [
    "plain.txt",
    "with space.pdb",
    'quote\'s "both".txt',
    "$(touch pwned) `id`;x",
    "-dash",
    "star*?[a].txt",
    "line\nbreak",
    "ünïcode ✓.txt",
]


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
        "a.pdb",
        "sub dir",
        "sub dir/b $HOME.txt",
    ]


@needs_sshd
def test_home_relative_destination(remote, tmp_path):
    source = tmp_path / "nimbo home test.txt"
    source.write_text("x")
    target = os.path.join(os.path.expanduser("~"), f".nimbo-ssh-test-{os.getpid()}", "f.txt")
    # Read and removed through the remote: its home is this machine's /root, which a test run
    # inside another root file system (tools/sid-root.sh) does not see.
    try:
        assert remote.transferTo(str(source), f"~/.nimbo-ssh-test-{os.getpid()}/f.txt") == target
        assert remote.command(f"cat {shlex.quote(target)}") == "x"
    finally:
        remote.command(f"rm -rf {shlex.quote(os.path.dirname(target))}")


@needs_sshd
def test_fetching_a_missing_file_fails_and_writes_nothing(remote, tmp_path):
    with pytest.raises(CommandFailed, match=re.escape("No such file: missing.txt")):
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
    from NimboAPI.devhost.host.selection import RemoteSpecError
    from NimboAPI.devhost.host.selection import make_remote as make

    monkeypatch.setenv("NIMBO_SSH_CONFIG", "/etc/nimbo-test/ssh_config")
    remote = make("ssh://me@cluster:2200/scratch/my runs", str(tmp_path))
    assert isinstance(remote, SSHRemote)
    assert (remote.name, remote.configFile, remote._local.workDir) == (
        "ssh://me@cluster:2200/scratch/my runs",
        "/etc/nimbo-test/ssh_config",
        str(tmp_path),
    )
    with pytest.raises(RemoteSpecError, match="Passwords in SSH remote URLs are not supported"):
        make("ssh://me:pw@cluster")


# -- names that commands could take for options or operators -------------------------------------------

# Each name is used as a file and as a folder, on the SSH remote and on the local remote alike.
ODD_NAMES = [
    "=",
    "!=",
    "<",
    "-eq",
    "-nt",
    "-results.txt",
    "-",
    "!",
    "(",
    "line\nbreak",
    os.fsdecode(b"caf\xe9 \xff.txt"),
]


@pytest.fixture(params=["local", pytest.param("ssh", marks=needs_sshd)])
def any_remote(request, remote_dir):
    if request.param == "local":
        yield LocalRemote(str(remote_dir))
        return
    r = make_remote(remote_dir)
    yield r
    r.close()


@pytest.mark.parametrize("name", ODD_NAMES, ids=ascii)
def test_odd_names_work_alike_on_both_remotes(any_remote, remote_dir, tmp_path, name):
    source = tmp_path / "source.txt"
    source.write_bytes(b"payload \x00\xff")
    assert any_remote.transferTo(str(source), name) == f"{remote_dir}/{name}"
    assert (remote_dir / name).read_bytes() == b"payload \x00\xff"
    back = tmp_path / "back"
    assert any_remote.transferFrom(name, str(back) + "/") == str(back / name)
    assert (back / name).read_bytes() == b"payload \x00\xff"
    (remote_dir / "dirs" / name).mkdir(parents=True)
    with any_remote.cd("dirs"), any_remote.cd(name):
        assert any_remote.transferTo(str(source), "f.txt") == f"{remote_dir}/dirs/{name}/f.txt"
    assert (remote_dir / "dirs" / name / "f.txt").is_file()


@needs_sshd
def test_working_folder_that_is_not_utf8_round_trips(tmp_path):
    folder = os.path.join(os.fsencode(tmp_path), b"r\xe9sultats \xff")
    os.mkdir(folder)
    r = SSHRemote(SSH_URL + str(tmp_path) + "/r%E9sultats%20%FF", configFile=SSH_CONFIG)
    try:
        assert r.workDir == os.fsdecode(folder)
        source = tmp_path / "in.txt"
        source.write_text("x")
        assert r.transferTo(str(source), "in.txt") == os.fsdecode(folder) + "/in.txt"
        assert os.path.isfile(os.path.join(folder, b"in.txt"))
        # What a Slurm submission does with the folder it was given.
        with r.cd(r.workDir):
            assert r.command("ls") == "in.txt\n"
    finally:
        r.close()


@pytest.mark.parametrize(
    "url, folder", [("ssh://cluster/data/a%0Ab", "/data/a\nb"), ("ssh://cluster/~/runs%0A", "~/runs\n")]
)
def test_working_folder_with_a_line_break_is_refused_in_one_line(url, folder):
    from NimboAPI.devhost.host.selection import RemoteSpecError
    from NimboAPI.devhost.host.selection import make_remote as make

    message = f"Working folders with a line break are not supported: {folder!r}"
    with pytest.raises(ValueError) as refused:
        SSHRemote(url)
    assert str(refused.value) == message and "\n" not in message
    with pytest.raises(RemoteSpecError, match="^" + re.escape(message) + "$"):
        make(url)


# -- the login's own output ----------------------------------------------------------------------------


@needs_sshd
def test_a_login_banner_does_not_matter(tmp_path):
    banner = "echo 'Welcome to the cluster'; echo 'Last login: yesterday' >&2; printf 'no line end'"
    with login_script(banner) as marker:
        folder = tmp_path / marker
        r = make_remote(folder)
        try:
            assert (r.userHome, r.workDir) == (os.path.expanduser("~"), str(folder))
            assert r.command("echo out; echo err >&2") == "out\n"
            assert r.command("echo out; echo err >&2", mergeStdErr=True) == "out\nerr\n"
            with pytest.raises(CommandFailed) as failed:
                r.command("echo 'no such thing' >&2; exit 3")
            assert (str(failed.value), failed.value.stdout) == ("no such thing", "")
            (folder / "sub").mkdir()
            with r.cd("sub"):
                assert r.command("pwd") == f"{folder}/sub\n"
            source = tmp_path / "data.bin"
            source.write_bytes(bytes(range(256)))
            assert r.transferTo(str(source), "sub/") == f"{folder}/sub/data.bin"
            assert r.transferFrom("sub/data.bin", str(tmp_path / "back.bin")) == str(tmp_path / "back.bin")
            assert (tmp_path / "back.bin").read_bytes() == bytes(range(256))
            assert r.transferFrom("sub", str(tmp_path / "tree")) == str(tmp_path / "tree")
            assert (tmp_path / "tree" / "data.bin").read_bytes() == bytes(range(256))
        finally:
            r.close()


# -- time limits ---------------------------------------------------------------------------------------


@pytest.fixture
def silent_port():
    """A TCP port that accepts connections and never says a word, as a hung login node does."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        yield listener.getsockname()[1]


def within(seconds, action):
    """Run ``action``; return the CommandFailed it raised, after checking it took under ``seconds``."""
    start = time.monotonic()
    with pytest.raises(CommandFailed) as failed:
        action()
    assert time.monotonic() - start < seconds, "the operation overran its time limit"
    return failed.value


def send(r, tmp_path):
    source = tmp_path / "small.txt"
    source.write_text("x")
    return r.transferTo(str(source), "small.txt")


OPERATIONS = {
    "command": lambda r, tmp_path: r.command("true", timeout=1),
    "userHome": lambda r, tmp_path: r.userHome,
    "cd": lambda r, tmp_path: r.cd(".").__enter__(),
    "transferTo": send,
    "transferFrom": lambda r, tmp_path: r.transferFrom("there.txt", str(tmp_path / "here.txt")),
}


@pytest.mark.parametrize("operation", OPERATIONS)
def test_unreachable_remote_fails_within_the_timeout(silent_port, tmp_path, operation):
    # A command's own timeout bounds it; every other operation has the remote's.
    r = SSHRemote(f"ssh://nobody@127.0.0.1:{silent_port}/tmp", **({} if operation == "command" else {"timeout": 1}))
    failed = within(5, lambda: OPERATIONS[operation](r, tmp_path))
    assert str(failed).startswith("Could not connect to 127.0.0.1: no login within")
    r.close()


@pytest.fixture
def stalling_login(tmp_path):
    """A remote whose login shells hang (a dead file system under the home folder, say) once
    the file ``stall`` beside its folder exists."""
    flag = tmp_path / "stall"
    # Short, so that the sessions left behind end soon after the test.
    with login_script(f"[ -e '{flag}' ] && sleep 6") as marker:
        folder = tmp_path / marker
        folder.mkdir()
        (folder / "there.txt").write_text("x")
        r = make_remote(folder)
        yield r, flag
        r.close()


@needs_sshd
@pytest.mark.parametrize("operation", ["command", "userHome"])
def test_a_first_operation_on_a_stalled_remote_fails_within_the_timeout(stalling_login, tmp_path, operation):
    r, flag = stalling_login
    flag.touch()
    r.timeout = 1
    failed = within(5, lambda: OPERATIONS[operation](r, tmp_path))
    assert "1 s" in str(failed)


@needs_sshd
@pytest.mark.parametrize("operation", ["cd", "transferTo", "transferFrom"])
def test_operations_on_a_stalled_remote_fail_within_the_timeout(stalling_login, tmp_path, operation):
    r, flag = stalling_login
    assert r.command("echo ready") == "ready\n"
    flag.touch()
    r.timeout = 1
    failed = within(5, lambda: OPERATIONS[operation](r, tmp_path))
    assert "1 s" in str(failed)
    assert not (tmp_path / "here.txt").exists()


# Stand-ins for the remote's cat: one that trickles, one that stops.  Each reads its input and
# writes its output in pieces, with pauses, so that a transfer moves but slowly.
TRICKLE = """#!{python}
import sys, time
pause = {pause}
source = open(sys.argv[-1], "rb") if len(sys.argv) > 1 else sys.stdin.buffer
while True:
    piece = source.read(1 << 20)
    if not piece:
        break
    sys.stdout.buffer.write(piece)
    sys.stdout.buffer.flush()
    time.sleep(pause)
"""


@pytest.fixture
def remote_tools(tmp_path):
    """A remote whose commands call the ``cat`` and ``tar`` of the folder ``bin`` (the real ones
    until a test replaces them); yields the remote and that folder."""
    tools = tmp_path / "bin"
    tools.mkdir()
    for tool in ("cat", "tar"):
        install(tools, tool, f'#!/bin/sh\nexec {shutil.which(tool)} "$@"\n')
    # Functions rather than PATH: the startup files' own commands keep the real tools.
    with login_script(f"cat() {{ '{tools}/cat' \"$@\"; }}; tar() {{ '{tools}/tar' \"$@\"; }}") as marker:
        folder = tmp_path / marker
        folder.mkdir()
        r = make_remote(folder)
        yield r, tools
        r.close()


def install(tools, name, text):
    (tools / name).write_text(text)
    (tools / name).chmod(0o755)


@needs_sshd
@pytest.mark.parametrize("pause, moves", [(0.3, True), (8, False)], ids=["trickling", "stopped"])
@pytest.mark.parametrize("direction", ["transferTo", "transferFrom"])
def test_a_transfer_is_bounded_by_progress_not_by_size(remote_tools, tmp_path, direction, pause, moves):
    r, tools = remote_tools
    r.command("true")
    r.timeout = 1
    install(tools, "cat", TRICKLE.format(python=sys.executable, pause=pause))
    # Eight pieces at 0.3 s take 2.4 s: longer than the 1 s timeout, but never 1 s without data.
    payload = os.urandom(8 << 20) if direction == "transferTo" else os.urandom(5 << 20)
    source = tmp_path / "big.bin"
    source.write_bytes(payload)
    if direction == "transferTo":
        transfer = lambda: r.transferTo(str(source), "big.bin")  # noqa: E731
        landed = r.workDir + "/big.bin"
    else:
        (tmp_path / r.workDir / "big.bin").write_bytes(payload)
        transfer = lambda: r.transferFrom("big.bin", str(tmp_path / "back.bin"))  # noqa: E731
        landed = str(tmp_path / "back.bin")
    if moves:
        assert transfer() == landed
        assert open(landed, "rb").read() == payload
    else:
        failed = within(5, transfer)
        assert str(failed).endswith("stalled: no data moved for 1 s")
        if direction == "transferFrom":
            assert not os.path.exists(landed) and not list(tmp_path.glob(".nimbo-*"))


# -- fetched folders never write outside the destination --------------------------------------------------


def member(name, kind=tarfile.REGTYPE, link="", data=b""):
    info = tarfile.TarInfo(name)
    info.type, info.linkname, info.size, info.mode = kind, link, len(data), 0o755 if kind == tarfile.DIRTYPE else 0o644
    return info, data


def write_tar(path, members):
    with tarfile.open(path, "w", format=tarfile.GNU_FORMAT) as tar:
        for info, data in members:
            tar.addfile(info, io.BytesIO(data) if data else None)
    return path


def realpath_overflow(escape_levels=1):
    """The archive of CVE-2025-4517: links whose resolved path outgrows PATH_MAX, where
    os.path.realpath stops resolving and reads the rest as plain names, so that the extraction
    filter of the affected interpreters sees a link that stays inside while the kernel follows
    it out; a file is then written through it, ``escape_levels`` folders above the extraction."""
    folder, steps, path, members = "d" * 247, "abcdefghijklmnop", "", []
    for step in steps:
        members.append(member(os.path.join(path, folder), tarfile.DIRTYPE))
        members.append(member(os.path.join(path, step), tarfile.SYMTYPE, folder))
        path = os.path.join(path, folder)
    deep = os.path.join(*steps, "l" * 254)
    members.append(member(deep, tarfile.SYMTYPE, "../" * len(steps)))
    members.append(member("escape", tarfile.SYMTYPE, deep + "/.." * escape_levels))
    members.append(member("escape/pwned", data=b"written outside\n"))
    return members


REFUSED_ARCHIVES = {
    "absolute name": [member("/tmp/pwned", data=b"x")],
    "dot-dot name": [member("sub/../../pwned", data=b"x")],
    "character device": [member("tty", tarfile.CHRTYPE)],
    "fifo": [member("pipe", tarfile.FIFOTYPE)],
    "absolute link": [member("etc", tarfile.SYMTYPE, "/etc")],
    "link up and out": [member("up", tarfile.SYMTYPE, "../outside")],
    "link out through a folder": [member("sub", tarfile.DIRTYPE), member("sub/up", tarfile.SYMTYPE, "../../x")],
    "link out through another link": [
        member("x", tarfile.DIRTYPE),
        member("x/top", tarfile.SYMTYPE, ".."),
        member("out", tarfile.SYMTYPE, "x/top/.."),
    ],
    "file written through a link": [
        member("sub", tarfile.DIRTYPE),
        member("alias", tarfile.SYMTYPE, "sub"),
        member("alias/f", data=b"x"),
    ],
    "links in a loop": [member("a", tarfile.SYMTYPE, "b"), member("b", tarfile.SYMTYPE, "a")],
    "hard link out": [member("h", tarfile.LNKTYPE, "../outside")],
    "hard link to a missing file": [member("h", tarfile.LNKTYPE, "nowhere")],
    "hard link through a link": [
        member("sub", tarfile.DIRTYPE),
        member("sub/f", data=b"x"),
        member("alias", tarfile.SYMTYPE, "sub"),
        member("h", tarfile.LNKTYPE, "alias/f"),
    ],
    "name given twice": [member("f", data=b"x"), member("f", tarfile.SYMTYPE, "../outside")],
    "realpath overflow (CVE-2025-4517)": realpath_overflow(),
}


@pytest.mark.parametrize("members", REFUSED_ARCHIVES.values(), ids=REFUSED_ARCHIVES.keys())
def test_archives_that_reach_outside_are_refused_whole(tmp_path, members):
    archive = write_tar(tmp_path / "in.tar", members)
    inbox = tmp_path / "inbox"
    inbox.mkdir()
    with pytest.raises(ssh_module.RefusedArchive):
        ssh_module.unpack_folder(str(archive), str(inbox / "result"))
    assert list(inbox.iterdir()) == []
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.tar", "inbox"]


def test_links_and_hard_links_inside_the_folder_are_kept(tmp_path):
    archive = write_tar(
        tmp_path / "in.tar",
        [
            member(".", tarfile.DIRTYPE),
            member("sub", tarfile.DIRTYPE),
            member("sub/f", data=b"F"),
            member("sub/deeper", tarfile.DIRTYPE),
            member("sub/deeper/up", tarfile.SYMTYPE, "../f"),
            member("alias", tarfile.SYMTYPE, "sub"),
            member("via", tarfile.SYMTYPE, "alias/deeper/../f"),
            member("self", tarfile.SYMTYPE, "."),
            member("dangling", tarfile.SYMTYPE, "later/result.txt"),
            member("hard", tarfile.LNKTYPE, "sub/f"),
        ],
    )
    result = tmp_path / "result"
    ssh_module.unpack_folder(str(archive), str(result))
    assert (result / "sub" / "deeper" / "up").read_bytes() == b"F"
    assert (result / "via").read_bytes() == b"F"
    assert os.readlink(result / "alias") == "sub" and os.readlink(result / "dangling") == "later/result.txt"
    assert os.path.samefile(result / "hard", result / "sub" / "f")


def test_a_folder_merged_into_an_existing_one_never_writes_through_its_links(tmp_path):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    result = tmp_path / "result"
    result.mkdir()
    (result / "kept.txt").write_text("kept")
    (result / "sub").symlink_to(elsewhere)
    (result / "old.txt").write_text("old")
    archive = write_tar(
        tmp_path / "in.tar",
        [member("sub", tarfile.DIRTYPE), member("sub/new.txt", data=b"N"), member("old.txt", data=b"new")],
    )
    ssh_module.unpack_folder(str(archive), str(result))
    assert list(elsewhere.iterdir()) == []
    assert not (result / "sub").is_symlink() and (result / "sub" / "new.txt").read_bytes() == b"N"
    assert ((result / "kept.txt").read_text(), (result / "old.txt").read_text()) == ("kept", "new")


def test_a_folder_that_would_replace_a_folder_by_a_file_changes_nothing(tmp_path):
    result = tmp_path / "result"
    (result / "x").mkdir(parents=True)
    archive = write_tar(tmp_path / "in.tar", [member("a.txt", data=b"A"), member("x", data=b"file")])
    with pytest.raises(ssh_module.RefusedArchive, match="is a folder"):
        ssh_module.unpack_folder(str(archive), str(result))
    assert [p.name for p in result.iterdir()] == ["x"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.tar", "result"]


@needs_sshd
def test_a_hostile_remote_cannot_write_outside_the_destination(remote_tools, tmp_path):
    # The remote's tar answers with the archive of CVE-2025-4517, crafted to climb one folder
    # above the folder it is unpacked into.
    r, tools = remote_tools
    archive = write_tar(tmp_path / "hostile.tar", realpath_overflow())
    install(tools, "tar", f"#!/bin/sh\nexec cat '{archive}'\n")
    (tmp_path / r.workDir / "results").mkdir()
    inbox = tmp_path / "inbox"
    inbox.mkdir()
    with pytest.raises(CommandFailed, match=r"refused the folder 'results': .*; nothing was written"):
        r.transferFrom("results", str(inbox / "results"))
    assert list(inbox.iterdir()) == []
    assert not list(tmp_path.rglob("pwned"))


# -- memory --------------------------------------------------------------------------------------------


@needs_sshd
def test_transfers_stream_in_bounded_memory(remote, remote_dir, tmp_path):
    source = tmp_path / "big.bin"
    with open(source, "wb") as handle:
        for _ in range(64):
            handle.write(os.urandom(1 << 20))
    remote.command("true")
    tracemalloc.start()
    try:
        remote.transferTo(str(source), "big.bin")
        remote.transferFrom("big.bin", str(tmp_path / "back.bin"))
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 8 << 20, f"{peak >> 20} MB held for a 64 MB file"
    assert os.path.getsize(tmp_path / "back.bin") == 64 << 20
    assert subprocess.run(["cmp", source, tmp_path / "back.bin"]).returncode == 0


# -- the end of the process ------------------------------------------------------------------------------

OWNER = textwrap.dedent("""
    import sys
    from NimboAPI.devhost.host.ssh import SSHRemote
    remote = SSHRemote(sys.argv[1], configFile=sys.argv[2])
    remote.command("true")
    print(remote._connection.socket, flush=True)
    sys.stdin.readline()
""")


def start_owner(workdir):
    """A process that opens an SSH remote, prints its control socket and ends at a line on stdin."""
    owner = subprocess.Popen(
        [sys.executable, "-c", OWNER, SSH_URL + str(workdir), SSH_CONFIG],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    return owner, owner.stdout.readline().strip()


@needs_sshd
@pytest.mark.parametrize("end", ["exit", signal.SIGTERM, signal.SIGKILL], ids=["exit", "SIGTERM", "SIGKILL"])
def test_the_master_and_its_folder_go_with_the_process(tmp_path, end):
    owner, control = start_owner(tmp_path)
    master = socket_master_pid(control)
    assert master is not None
    if end != "exit":
        owner.send_signal(end)
    owner.communicate("\n", timeout=30)
    assert owner.returncode == (0 if end == "exit" else -end)
    assert gone(master, within=5), "the master outlived its process"
    if end != "exit":
        # Nothing ran at the end; the next process to use an SSH remote clears the folder.
        assert os.path.isdir(os.path.dirname(control))
        owner, _ = start_owner(tmp_path)
        owner.communicate("\n", timeout=30)
    assert not os.path.exists(os.path.dirname(control))
