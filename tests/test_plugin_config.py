"""Plugin configuration: configuration blocks and the configuration file."""

import errno
import io
import json
import logging
import os
import signal
import subprocess
import sys

import pytest

from helpers import FailingFile, nimbo_records, type_error
from NimboAPI.plugins import PluginBlock, PluginConfig, PluginVariable, VariableGroup, VariableList, VariableTypes
from plugin_dirs import load_plugin


class Text(str):
    pass


def var(id, value=None, type=VariableTypes.STRING):
    return PluginVariable(id, id.title(), "about " + id, type, value)


def settings(id="Main Settings", variables=None):
    return PluginConfig(
        "Settings", "Tool settings", variables=variables or [var("threads", 4, VariableTypes.INTEGER)], id=id
    )


def read(path):
    with open(path, encoding="utf-8") as handle:
        return handle.read()


def write(path, text):
    with open(path, "w", encoding="utf-8") as handle:
        handle.write(text)


# A child process with a plugin of one configuration block holding the
# variables named on its command line; it works on the file sys.argv[1].
CHILD_PROLOGUE = """\
import sys
from NimboAPI.devhost import host
host.install()
from NimboAPI.plugins import Plugin, PluginConfig, PluginVariable, VariableTypes

path, key = sys.argv[1], sys.argv[2]
plugin = Plugin(noMetaLoad=True)
plugin.id = "my_plugin"
plugin.addConfig(PluginConfig("Settings", "d", variables=[
    PluginVariable(name, name, "d", VariableTypes.ANY, -1) for name in sys.argv[2:]], id="main"))
"""


def start_child(script, *args):
    return subprocess.Popen(
        [sys.executable, str(script), *args],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"},
    )


def run_child(script, *args):
    child = start_child(script, *args)
    out, err = child.communicate(timeout=60)
    return subprocess.CompletedProcess(child.args, child.returncode, out, err)


@pytest.fixture
def plugin(tmp_path):
    return load_plugin(tmp_path / "plugins")


@pytest.fixture
def configured(plugin):
    """A plugin with two configuration blocks: a plain variable, a group and a list."""
    plugin.addConfig(
        settings(
            variables=[
                var("threads", 4, VariableTypes.INTEGER),
                VariableGroup("box", "Box", "Search box", [var("center", [0, 0, 0]), var("size", 20)]),
            ]
        )
    )
    plugin.addConfig(
        settings(
            "Paths",
            [
                var("vina", "/usr/bin/vina"),
                VariableList("hosts", "Hosts", "Cluster hosts", [var("host")], [{"host": "a"}]),
            ],
        )
    )
    return plugin


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "config.json")


CURRENT = {"threads": 4, "box": {"center": [0, 0, 0], "size": 20}, "vina": "/usr/bin/vina", "hosts": [{"host": "a"}]}


class TestRegistry:
    def test_id_is_prefixed(self, plugin):
        config = settings()
        plugin.addConfig(config)
        assert config.id == "my_plugin.config.main_settings"
        assert plugin._getConfig("my_plugin.config.main_settings") is config
        assert plugin._getConfigs() is plugin._configs == [config]

    def test_id_spaces_and_case_after_prefixing(self, plugin):
        config = settings()
        config.id = "Raw Name"
        plugin.id = "My Plugin"
        plugin.addConfig(config)
        assert config.id == "my_plugin.config.raw_name"

    @pytest.mark.parametrize("item", [PluginBlock("B", "d", id="b"), "settings", None])
    def test_only_configuration_blocks(self, plugin, nimbo_log, item):
        plugin.addConfig(item)
        assert plugin._configs == [] and nimbo_records(nimbo_log) == []

    def test_duplicates_are_skipped_silently(self, plugin, nimbo_log):
        first, second = settings(), settings()
        plugin.addConfig(first)
        plugin.addConfig(second)
        plugin.addConfig(first)
        assert plugin._configs == [first] and plugin._configs[0] is first
        assert (first.id, second.id) == ("my_plugin.config.main_settings",) * 2
        assert nimbo_records(nimbo_log) == []

    @pytest.mark.parametrize(
        "wanted, error, message",
        [
            ("my_plugin.config.none", Exception, "Config my_plugin.config.none not found."),
            (None, TypeError, type_error("id", "str", "NoneType")),
            (Text("x"), TypeError, type_error("id", "str", "Text")),
        ],
    )
    def test_get_config_errors(self, configured, wanted, error, message):
        with pytest.raises(error) as info:
            configured._getConfig(wanted)
        assert type(info.value) is error and str(info.value) == message

    def test_config_values_over_all_blocks(self, configured):
        assert configured.config == CURRENT
        configured.addConfig(settings("Override", [var("threads", 16, VariableTypes.INTEGER)]))
        assert configured.config["threads"] == 16 and list(configured.config) == list(CURRENT)

    def test_config_to_dict(self, configured):
        dicts = configured._configToDict()
        assert dicts == [c._toDict() for c in configured._configs]
        assert [d["id"] for d in dicts] == ["my_plugin.config.main_settings", "my_plugin.config.paths"]
        assert dicts[0]["type"] == "config"

    def test_empty_plugin(self, plugin):
        assert plugin.config == {} and plugin._configToDict() == []


class TestFile:
    def test_first_update_creates_the_file_from_current_values(self, configured, path, nimbo_log):
        configured._updateConfigs(path)
        assert read(path) == json.dumps(CURRENT, indent=4)
        assert configured.config == CURRENT
        assert nimbo_records(nimbo_log) == [(logging.DEBUG, f"Creating config file for plugin my_plugin at {path}")]

    def test_stored_values_are_applied(self, configured, path):
        write(
            path,
            json.dumps({"threads": "eight", "box": {"size": 30}, "hosts": [{"host": "b"}, {"host": "c"}], "stale": 1}),
        )
        configured._updateConfigs(path)
        # Plain variables take the stored value unchanged; groups and lists update their members.
        assert configured.config == {
            "threads": "eight",
            "box": {"center": [0, 0, 0], "size": 30},
            "vina": "/usr/bin/vina",
            "hosts": [{"host": "b"}, {"host": "c"}],
        }
        assert json.loads(read(path))["stale"] == 1

    def test_corrupt_file_is_backed_up_and_recreated(self, configured, path, nimbo_log):
        write(path, "not json")
        configured._configs[0]._variables[0].value = 6
        configured._updateConfigs(path)
        assert read(path + ".bak") == "not json"
        assert json.loads(read(path)) == {**CURRENT, "threads": 6}
        assert configured.config["threads"] == 6
        assert nimbo_records(nimbo_log) == [
            (logging.DEBUG, f"Creating config file for plugin my_plugin at {path}"),
            (
                logging.ERROR,
                f"Error reading config file {path}.The config file has been moved to {path}.bak and a "
                "new config file has been created",
            ),
        ]

    def test_earlier_backups_are_never_overwritten(self, configured, path, nimbo_log):
        write(path + ".bak", "an older backup")
        for corrupt in ("second", "third"):
            write(path, corrupt)
            configured._updateConfigs(path)
        assert [read(path + suffix) for suffix in (".bak", ".bak.1", ".bak.2")] == [
            "an older backup",
            "second",
            "third",
        ]
        assert [m for level, m in nimbo_records(nimbo_log) if level == logging.ERROR] == [
            f"Error reading config file {path}.The config file has been moved to {path}{suffix} and a new config "
            "file has been created"
            for suffix in (".bak.1", ".bak.2")
        ]

    def test_the_file_is_replaced_whole_and_keeps_its_permissions(self, configured, path):
        configured._updateConfigs(path)
        os.chmod(path, 0o600)
        before = os.stat(path).st_ino
        configured._saveConfig(path, {"threads": 9})
        assert os.stat(path).st_ino != before and os.stat(path).st_mode & 0o777 == 0o600
        assert sorted(n for n in os.listdir(os.path.dirname(path)) if n.startswith("config")) == [
            "config.json",
            "config.json.lock",
        ]

    @pytest.mark.parametrize("xfsz", ["killed", "refused"])
    def test_a_write_cut_short_leaves_the_previous_file(self, configured, path, tmp_path, xfsz):
        # A full disk, played by a file-size limit: the writer is killed by
        # SIGXFSZ, or (with the signal ignored) its write fails.
        configured._saveConfig(path, {"threads": 8, "note": "kept"})
        before = read(path)
        script = tmp_path / "writer.py"
        script.write_text(
            CHILD_PROLOGUE
            + (
                "import resource, signal\n"
                # The interpreter ignores SIGXFSZ unless told otherwise.
                f"signal.signal(signal.SIGXFSZ, signal.{'SIG_DFL' if xfsz == 'killed' else 'SIG_IGN'})\n"
                "resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))\n"
                "try:\n"
                "    plugin._saveConfig(path, {'threads': 'x' * 200000})\n"
                "except OSError as e:\n"
                "    print('refused', e.errno)\n"
            )
        )
        done = run_child(script, path, "threads")
        if xfsz == "killed":
            assert done.returncode == -signal.SIGXFSZ
        else:
            assert (done.returncode, done.stdout) == (0, f"refused {errno.EFBIG}\n"), done.stderr
            assert not os.path.exists(path + ".tmp")
        assert read(path) == before
        configured._updateConfigs(path)
        assert configured.config["threads"] == 8 and not os.path.exists(path + ".bak")

    def test_two_processes_saving_at_once_lose_no_value(self, plugin, path, tmp_path):
        plugin.addConfig(settings(variables=[var("a", -1, VariableTypes.INTEGER), var("b", -1, VariableTypes.INTEGER)]))
        plugin._updateConfigs(path)
        script = tmp_path / "saver.py"
        script.write_text(
            CHILD_PROLOGUE
            + (
                "for i in range(200):\n"
                "    plugin._saveConfig(path, {key: i})\n"
                "    assert plugin.config[key] == i, (i, plugin.config)\n"
                "print('done')\n"
            )
        )
        savers = [start_child(script, path, key) for key in ("a", "b")]
        for saver in savers:
            out, err = saver.communicate(timeout=120)
            assert (saver.returncode, out) == (0, "done\n"), err
        assert json.loads(read(path)) == {"a": 199, "b": 199}
        assert not [name for name in os.listdir(tmp_path) if ".bak" in name]

    def test_save_rewrites_given_keys_and_keeps_the_rest(self, configured, path):
        write(path, json.dumps({"threads": 2, "stale": "kept"}))
        configured._saveConfig(path, {"vina": "/opt/vina", "new": True})
        assert json.loads(read(path)) == {"threads": 2, "stale": "kept", "vina": "/opt/vina", "new": True}
        assert read(path).startswith('{\n    "threads": 2,\n')
        assert configured.config["vina"] == "/opt/vina" and configured.config["threads"] == 2

    def test_save_creates_a_missing_file_first(self, configured, path):
        configured._saveConfig(path, {"threads": 1})
        assert json.loads(read(path)) == {**CURRENT, "threads": 1}
        assert configured.config["threads"] == 1

    def test_save_on_a_corrupt_file_writes_nothing(self, configured, path):
        write(path, "{broken")
        with pytest.raises(json.JSONDecodeError):
            configured._saveConfig(path, {"threads": 1})
        assert read(path) == "{broken" and configured.config == CURRENT
        assert not os.path.exists(path + ".bak")

    def test_value_json_cannot_encode_leaves_the_file_intact(self, configured, path):
        configured._updateConfigs(path)
        before = read(path)
        with pytest.raises(TypeError):
            configured._saveConfig(path, {"threads": object()})
        assert read(path) == before and configured.config == CURRENT

    def test_unencodable_current_value_creates_no_file(self, configured, path):
        configured._configs[0]._variables[0].value = {1, 2}
        with pytest.raises(TypeError):
            configured._createConfig(path)
        assert not os.path.exists(path)

    @pytest.mark.parametrize(
        "operation, error",
        [
            (lambda p, path: p._updateConfigs(path), AttributeError),
            (lambda p, path: p._saveConfig(path, {"threads": 1}), TypeError),
        ],
    )
    def test_file_that_is_not_an_object(self, configured, path, operation, error):
        write(path, "[1, 2]")
        with pytest.raises(error):
            operation(configured, path)
        assert read(path) == "[1, 2]"

    def test_missing_folder_error_propagates(self, configured, tmp_path):
        with pytest.raises(FileNotFoundError):
            configured._updateConfigs(str(tmp_path / "missing" / "config.json"))

    def test_without_configuration_blocks_no_file_is_touched(self, plugin, path, nimbo_log):
        plugin._createConfig(path)
        plugin._updateConfigs(path)
        plugin._saveConfig(path, {"x": 1})
        assert not os.path.exists(path)
        write(path, "not json")
        plugin._updateConfigs(path)
        plugin._saveConfig(path, {"x": 1})
        assert read(path) == "not json" and nimbo_records(nimbo_log) == []

    def test_non_ascii_values_are_escaped(self, plugin, path):
        plugin.addConfig(settings(variables=[var("label", "Ångström")]))
        plugin._createConfig(path)
        assert read(path) == '{\n    "label": "\\u00c5ngstr\\u00f6m"\n}'

    @pytest.mark.parametrize(
        "call, name, expected, got",
        [
            (lambda p: p._createConfig(None), "configPath", "str", "NoneType"),
            (lambda p: p._updateConfigs(b"c.json"), "configPath", "str", "bytes"),
            (lambda p: p._saveConfig(Text("c.json"), {}), "configPath", "str", "Text"),
            (lambda p: p._saveConfig("c.json", None), "valuesToSave", "dict", "NoneType"),
            (lambda p: p._saveConfig("c.json", [("a", 1)]), "valuesToSave", "dict", "list"),
        ],
    )
    def test_argument_types(self, plugin, call, name, expected, got):
        with pytest.raises(TypeError) as info:
            call(plugin)
        assert str(info.value) == type_error(name, expected, got)


@pytest.fixture
def deadline():
    """Turns a call that would block forever (opening a FIFO) into a failure after 10 s."""

    def expired(signum, frame):
        raise TimeoutError("blocked")

    previous = signal.signal(signal.SIGALRM, expired)
    signal.alarm(10)
    yield
    signal.alarm(0)
    signal.signal(signal.SIGALRM, previous)


# Files that are corrupt in ways other than bad JSON syntax.
CORRUPT_BYTES = {
    "not UTF-8": (b'{"threads": "\xff\xfe"}', "Not UTF-8 text (invalid start byte): line 1 column 14 (char 13)"),
    "nested too deeply": (
        b"  " + b"[" * 200000 + b"]" * 200000,
        "Nested too deeply to be read: line 1 column 3 (char 2)",
    ),
}


class TestFileEdges:
    @pytest.mark.parametrize("content", [c for c, _ in CORRUPT_BYTES.values()], ids=list(CORRUPT_BYTES))
    def test_corrupt_content_is_backed_up_as_bad_json_is(self, configured, path, content, nimbo_log):
        with open(path, "wb") as handle:
            handle.write(content)
        configured._updateConfigs(path)
        with open(path + ".bak", "rb") as handle:
            assert handle.read() == content
        assert json.loads(read(path)) == CURRENT and configured.config == CURRENT
        assert (
            logging.ERROR,
            f"Error reading config file {path}.The config file has been moved to {path}.bak and "
            "a new config file has been created",
        ) in nimbo_records(nimbo_log)

    @pytest.mark.parametrize("content, message", list(CORRUPT_BYTES.values()), ids=list(CORRUPT_BYTES))
    def test_save_on_corrupt_content_raises_the_decode_error(self, configured, path, content, message):
        with open(path, "wb") as handle:
            handle.write(content)
        with pytest.raises(json.JSONDecodeError) as raised:
            configured._saveConfig(path, {"threads": 1})
        assert str(raised.value) == message and raised.value.__cause__ is not None
        with open(path, "rb") as handle:
            assert handle.read() == content
        assert not os.path.exists(path + ".bak") and configured.config == CURRENT

    @pytest.fixture
    def linked(self, tmp_path, path):
        """The configuration file as a link to a file in another folder."""
        target = tmp_path / "kept" / "settings.json"
        target.parent.mkdir()
        os.symlink(target, path)
        return str(target)

    def test_save_through_a_link_writes_its_target(self, configured, path, linked):
        configured._saveConfig(path, {"threads": 2})
        configured._saveConfig(path, {"vina": "/opt/vina"})
        assert os.readlink(path) == linked
        assert json.loads(read(linked)) == {**CURRENT, "threads": 2, "vina": "/opt/vina"}
        assert sorted(os.listdir(os.path.dirname(linked))) == ["settings.json"]

    def test_corrupt_target_of_a_link_is_backed_up_and_the_link_kept(self, configured, path, linked):
        write(linked, "not json")
        configured._updateConfigs(path)
        assert os.readlink(path) == linked and json.loads(read(linked)) == CURRENT
        assert read(path + ".bak") == "not json" and not os.path.islink(path + ".bak")

    @pytest.mark.parametrize("kind", ["dangling link", "link to a file", "fifo"])
    def test_odd_lock_file_is_refused(self, configured, path, tmp_path, kind, deadline):
        victim = tmp_path / "elsewhere"
        if kind == "fifo":
            os.mkfifo(path + ".lock")
        else:
            if kind == "link to a file":
                victim.write_text("keep")
            os.symlink(victim, path + ".lock")
        expected = "is not a regular file" if kind == "fifo" else "is a symbolic link, which is not followed"
        for operation in (lambda: configured._updateConfigs(path), lambda: configured._saveConfig(path, {"a": 1})):
            with pytest.raises(OSError) as raised:
                operation()
            assert str(raised.value) == (
                f"[Errno {errno.EINVAL}] The configuration lock file {expected}; remove it "
                f"so that a new one is made: '{path}.lock'"
            )
        assert not os.path.exists(path)
        assert (victim.read_text() == "keep") if kind == "link to a file" else not os.path.lexists(victim)

    @pytest.mark.parametrize("failing", ["read", "write"])
    def test_a_failing_step_is_reported_over_its_failing_clean_up(self, configured, path, monkeypatch, failing):
        configured._updateConfigs(path)
        before = read(path)
        opened = []

        def failing_open(*args, **kwargs):
            opened.append(real_open(*args, **kwargs))
            return FailingFile(opened[-1], failing)

        real_open = io.open
        monkeypatch.setattr(io, "open", failing_open)
        with pytest.raises(OSError) as raised:
            configured._saveConfig(path, {"threads": 9})
        monkeypatch.undo()
        assert str(raised.value) == f"[Errno {errno.EIO}] {failing} failed"
        assert opened and all(file.closed for file in opened)
        assert read(path) == before
        assert sorted(n for n in os.listdir(os.path.dirname(path)) if n.startswith("config")) == [
            "config.json",
            "config.json.lock",
        ]

    def test_config_file_that_is_a_fifo_is_refused(self, configured, path, deadline):
        os.mkfifo(path)
        with pytest.raises(OSError, match="The configuration file is not a regular file"):
            configured._updateConfigs(path)
        with pytest.raises(OSError, match="The configuration file is not a regular file"):
            configured._saveConfig(path, {"threads": 1})
