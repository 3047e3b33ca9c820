import contextlib
import copy
import os
from collections import OrderedDict
from fractions import Fraction

import pytest
from Server.RemotesManager import CommandFailed, LocalRemote, RemotesManager

from helpers import type_error
from NimboAPI.plugins import PluginRemote


class RecordingRemote:
    """A host remote that records every call it gets."""

    def __init__(self, name="cluster", home="/home/ana", result="output"):
        self.calls = []
        self.result = result
        self.name = name
        self.host = "cluster.example.org"
        self.workDir = "/scratch/ana"
        self._home = home
        self.home_reads = 0
        self.exit_result = False
        self.enter_error = None

    @property
    def userHome(self):
        self.home_reads += 1
        return self._home

    def command(self, *args, **kwargs):
        self.calls.append(("command", args, kwargs))
        return self.result

    def transferTo(self, *args, **kwargs):
        self.calls.append(("transferTo", args, kwargs))
        return self.result

    def transferFrom(self, *args, **kwargs):
        self.calls.append(("transferFrom", args, kwargs))
        return self.result

    def cd(self, path):
        remote = self

        class Directory:
            def __enter__(self):
                remote.calls.append(("enter", path))
                if remote.enter_error:
                    raise remote.enter_error
                return "ignored"

            def __exit__(self, *exc_info):
                remote.calls.append(("exit", path, exc_info))
                return remote.exit_result

        return Directory()


@pytest.fixture
def host():
    return RecordingRemote()


@pytest.fixture
def remote(host):
    return PluginRemote(host, "the block")


class TestConstruction:
    def test_attributes(self, host):
        remote = PluginRemote(block="the block", remote=host)
        assert list(vars(remote)) == ["_remote", "cd", "block"]
        assert remote._remote is host
        assert remote.block == "the block"
        # The instance attribute is the host remote's own cd.
        assert remote.cd == host.cd
        assert remote.cd.__self__ is host

    def test_remote_without_cd(self):
        with pytest.raises(AttributeError):
            PluginRemote(object(), None)

    def test_deepcopy_rebinds_cd_to_the_copied_remote(self, remote):
        clone = copy.deepcopy(remote)
        assert clone._remote is not remote._remote
        assert clone.cd.__self__ is clone._remote
        with clone.cd("/x"):
            pass
        assert remote._remote.calls == []


class TestCommand:
    @pytest.mark.parametrize(
        "kwargs, forwarded",
        [
            ({}, (None, False, True, None)),
            ({"timeout": 2.9}, (2, False, True, None)),
            ({"timeout": -1.5}, (-1, False, True, None)),
            ({"timeout": Fraction(7, 2)}, (3, False, True, None)),
            ({"timeout": True}, (1, False, True, None)),
            ({"timeout": 30}, (30, False, True, None)),
            ({"forceLocal": 1, "mergeStdErr": 0}, (None, True, False, None)),
            ({"forceLocal": "yes", "mergeStdErr": ""}, (None, True, False, None)),
            ({"forceLocal": [], "mergeStdErr": [0]}, (None, False, True, None)),
            ({"env": {"A": "1"}}, (None, False, True, {"A": "1"})),
        ],
    )
    def test_forwards_five_positional_values(self, remote, host, kwargs, forwarded):
        assert remote.command("ls -l", **kwargs) == "output"
        ((kind, args, extra),) = host.calls
        assert (kind, extra) == ("command", {})
        assert args == ("ls -l",) + forwarded
        # Exact types: the flags are real booleans, the timeout a plain int.
        assert [type(a) for a in args] == [type(v) for v in ("ls -l",) + forwarded]

    def test_positional_call_and_identity_of_env_and_result(self, remote, host):
        env = {"PATH": "/bin"}
        host.result = object()
        assert remote.command("env", 5, 0, 1, env) is host.result
        assert host.calls[0][1] == ("env", 5, False, True, env)
        assert host.calls[0][1][4] is env

    @pytest.mark.parametrize(
        "kwargs, message",
        [
            ({"command": None}, type_error("command", "str", "NoneType")),
            ({"command": b"ls"}, type_error("command", "str", "bytes")),
            ({"command": "ls", "timeout": "5"}, type_error("timeout", "int", "str")),
            ({"command": "ls", "timeout": [5]}, type_error("timeout", "int", "list")),
            ({"command": "ls", "env": ["A=1"]}, type_error("env", "dict", "list")),
            ({"command": "ls", "env": OrderedDict(A="1")}, type_error("env", "dict", "OrderedDict")),
        ],
    )
    def test_argument_types(self, remote, host, kwargs, message):
        with pytest.raises(TypeError) as info:
            remote.command(**kwargs)
        assert str(info.value) == message
        assert host.calls == []

    def test_host_errors_propagate_unchanged(self, remote, host):
        error = CommandFailed("boom", stdout="o", stderr="e")

        def fail(*args):
            raise error

        host.command = fail
        with pytest.raises(CommandFailed) as info:
            remote.command("false")
        assert info.value is error


class TestTransfers:
    @pytest.mark.parametrize(
        "method, source, destination, forwarded",
        [
            ("sendData", "a.txt", "~/data/a.txt", ("transferTo", "a.txt", "/home/ana/data/a.txt")),
            ("sendData", "a.txt", "~", ("transferTo", "a.txt", "/home/ana")),
            # Only a leading ~ is the home folder; elsewhere it is part of a name.
            ("sendData", "a.txt", "~/x/~/y", ("transferTo", "a.txt", "/home/ana/x/~/y")),
            ("sendData", "a.txt", "/data/run~2/a.txt", ("transferTo", "a.txt", "/data/run~2/a.txt")),
            ("sendData", "a.txt", "~ana/a.txt", ("transferTo", "a.txt", "~ana/a.txt")),
            ("sendData", "a.txt", "~~/a.txt", ("transferTo", "a.txt", "~~/a.txt")),
            ("sendData", "~/a.txt", "/tmp/a.txt", ("transferTo", "~/a.txt", "/tmp/a.txt")),
            ("getData", "~/out.log", "~/local", ("transferFrom", "/home/ana/out.log", "~/local")),
            ("getData", "/data/run~2/out.log", "here", ("transferFrom", "/data/run~2/out.log", "here")),
            ("getData", "/abs/out.log", "here", ("transferFrom", "/abs/out.log", "here")),
        ],
    )
    def test_home_expansion(self, remote, host, method, source, destination, forwarded):
        assert getattr(remote, method)(source, destination) == "output"
        ((kind, args, kwargs),) = host.calls
        assert (kind,) + args == forwarded and kwargs == {}
        # userHome is read once, and only when there is something to expand.
        path = destination if method == "sendData" else source
        expanded = path == "~" or path.startswith("~/")
        assert host.home_reads == (1 if expanded else 0)

    def test_expansion_goes_through_the_user_home_property(self, host):
        class Remote(PluginRemote):
            @property
            def userHome(self):
                return "/override"

        Remote(host, None).sendData("a", "~/b")
        assert host.calls[0][1] == ("a", "/override/b")

    @pytest.mark.parametrize("method", ["sendData", "getData"])
    @pytest.mark.parametrize(
        "source, destination, message",
        [
            (None, "b", type_error("source", "str", "NoneType")),
            ("a", 3, type_error("destination", "str", "int")),
        ],
    )
    def test_argument_types(self, remote, host, method, source, destination, message):
        with pytest.raises(TypeError) as info:
            getattr(remote, method)(source, destination)
        assert str(info.value) == message
        assert host.calls == []


class TestResults:
    @pytest.mark.parametrize("value", ["/srv/x", None])
    @pytest.mark.parametrize("attribute", ["userHome", "workDir", "name", "host"])
    def test_text_or_none_passes(self, attribute, value):
        host = RecordingRemote()
        host._home = host.workDir = host.name = host.host = value
        assert getattr(PluginRemote(host, None), attribute) == value

    @pytest.mark.parametrize("value, got", [(5, "int"), (b"/x", "bytes"), (["/x"], "list")])
    @pytest.mark.parametrize("attribute", ["userHome", "workDir", "name", "host"])
    def test_other_values_are_refused(self, attribute, value, got):
        host = RecordingRemote()
        host._home = host.workDir = host.name = host.host = value
        with pytest.raises(TypeError) as info:
            getattr(PluginRemote(host, None), attribute)
        assert str(info.value) == f"Expected str, got {got}"

    @pytest.mark.parametrize("method", ["sendData", "getData"])
    def test_transfer_results(self, remote, host, method):
        host.result = None
        assert getattr(remote, method)("a", "b") is None
        host.result = 7
        with pytest.raises(TypeError) as info:
            getattr(remote, method)("a", "b")
        assert str(info.value) == "Expected str, got int"

    def test_properties_are_read_only(self, remote):
        with pytest.raises(AttributeError):
            remote.name = "other"

    def test_is_local_compares_with_the_hosts_name_at_call_time(self, host, monkeypatch):
        remote = PluginRemote(host, None)
        assert remote.isLocal is False
        host.name = RemotesManager.LOCAL_REMOTE_NAME
        assert remote.isLocal is True
        monkeypatch.setattr(RemotesManager, "LOCAL_REMOTE_NAME", "this-machine")
        assert remote.isLocal is False


class TestClassLevelCd:
    def test_is_a_context_manager_function(self):
        assert PluginRemote.cd.__qualname__ == "PluginRemote.cd"
        assert PluginRemote.cd.__module__ == "NimboAPI.plugins"
        assert hasattr(PluginRemote.cd, "__wrapped__")

    def test_enters_lazily_and_leaves_around_the_body(self, remote, host):
        manager = PluginRemote.cd(remote, "/work")
        assert host.calls == []
        with manager as entered:
            assert entered is None
            assert host.calls == [("enter", "/work")]
            remote.command("pwd")
        assert host.calls[1][0] == "command"
        assert host.calls[2] == ("exit", "/work", (None, None, None))

    @pytest.mark.parametrize("suppress", [False, 0, True, "yes"])
    def test_body_exception_goes_to_the_hosts_exit(self, remote, host, suppress):
        host.exit_result = suppress
        error = KeyError("k")
        with contextlib.ExitStack() as stack:
            if not suppress:
                stack.enter_context(pytest.raises(KeyError))
            with PluginRemote.cd(remote, "/work"):
                raise error
        kind, path, (exc_type, exc, tb) = host.calls[-1]
        assert (kind, path, exc_type, exc) == ("exit", "/work", KeyError, error)
        assert tb is error.__traceback__ is not None

    def test_error_raised_by_the_hosts_exit_propagates(self, remote, host):
        def exit_fails(*exc_info):
            raise RuntimeError("cannot leave")

        class Directory:
            def __enter__(self):
                return None

            __exit__ = staticmethod(exit_fails)

        host.cd = lambda path: Directory()
        with pytest.raises(RuntimeError, match="cannot leave") as info:
            with PluginRemote.cd(remote, "/work"):
                raise ValueError("body")
        assert isinstance(info.value.__context__, ValueError)

    def test_failed_enter_skips_the_body(self, remote, host):
        host.enter_error = CommandFailed("No such directory: /nope")
        ran = []
        with pytest.raises(CommandFailed):
            with PluginRemote.cd(remote, "/nope"):
                ran.append(1)
        assert ran == []
        assert host.calls == [("enter", "/nope")]

    def test_host_cd_result_must_be_a_context_manager(self, remote, host):
        host.cd = lambda path: 42
        with pytest.raises(TypeError, match="'int' object does not support the context manager protocol"):
            with PluginRemote.cd(remote, "/work"):
                pass

    def test_path_type(self, remote):
        with pytest.raises(TypeError) as info:
            PluginRemote.cd(remote, 3)
        assert str(info.value) == type_error("path", "str", "int")

    def test_nested_uses(self, remote, host):
        with PluginRemote.cd(remote, "/a"):
            with PluginRemote.cd(remote, "/b"):
                pass
        assert [c[:2] for c in host.calls] == [("enter", "/a"), ("enter", "/b"), ("exit", "/b"), ("exit", "/a")]

    @pytest.mark.parametrize("state", ["fresh", "entered", "finished"])
    def test_thrown_class_that_builds_no_exception_is_refused(self, remote, host, state):
        # contextlib's generator object is reachable (manager.gen); throw()
        # with such a class used to leave an int as the raised exception.
        class NotAnException(Exception):
            def __new__(cls, *args):
                return 5

        step = PluginRemote.cd(remote, "/work").gen
        for _ in range(["fresh", "entered", "finished"].index(state)):
            next(step, None)
        calls = list(host.calls)
        with pytest.raises(TypeError) as info:
            step.throw(NotAnException)
        assert str(info.value) == (
            f"calling {NotAnException!r} should have returned an instance of BaseException, not int"
        )
        assert host.calls == calls
        if state == "entered":  # still inside: leaving is still possible
            step.close()
            assert host.calls[-1][:2] == ("exit", "/work")


class TestLocalRoundTrip:
    """One real trip through the host's local remote."""

    @pytest.fixture
    def local(self, tmp_path):
        host = LocalRemote(workDir=str(tmp_path))
        # Keep transfers out of the real home directory.
        host.userHome = str(tmp_path / "home")
        os.makedirs(host.userHome)
        return PluginRemote(host, None)

    def test_shell_command_with_env_and_stderr(self, local, tmp_path):
        assert local.command("pwd") == f"{tmp_path}\n"
        assert local.command('printf %s "$NIMBO_X"', env={"NIMBO_X": "set"}) == "set"
        assert local.command("echo out; echo err >&2") == "out\nerr\n"
        assert local.command("echo out; echo err >&2", mergeStdErr=False) == "out\n"
        with pytest.raises(CommandFailed) as info:
            local.command("echo bad >&2; exit 3", mergeStdErr=0)
        assert info.value.stderr == "bad\n"

    @pytest.mark.parametrize("via_class", [False, True])
    def test_cd_is_honoured(self, local, tmp_path, via_class):
        sub = tmp_path / "sub"
        sub.mkdir()
        manager = PluginRemote.cd(local, str(sub)) if via_class else local.cd(str(sub))
        with manager:
            assert local.command("pwd") == f"{sub}\n"
            local.command("echo inside > made.txt")
        assert local.command("pwd") == f"{tmp_path}\n"
        assert (sub / "made.txt").read_text() == "inside\n"

    def test_transfers_expand_home(self, local, tmp_path):
        source = tmp_path / "input.txt"
        source.write_text("payload")
        home = tmp_path / "home"

        sent = local.sendData(str(source), "~/inbox/input.txt")
        assert sent == str(home / "inbox" / "input.txt")
        assert (home / "inbox" / "input.txt").read_text() == "payload"

        fetched = local.getData("~/inbox/input.txt", str(tmp_path / "back.txt"))
        assert fetched == str(tmp_path / "back.txt")
        assert (tmp_path / "back.txt").read_text() == "payload"
