"""Plugin: locating the plugin, its metadata and logo, its blocks, equality."""

import base64
import copy
import errno
import importlib.util
import inspect
import io
import json
import logging
import os
import re
import subprocess
import sys
import types
import typing

import pydantic
import pytest

from helpers import FailingFile, nimbo_records, type_error
from NimboAPI.plugins import (
    GhostBlock,
    Plugin,
    PluginBlock,
    PluginConfig,
    PluginMetaModel,
    PluginVariable,
    VariableTypes,
)
from plugin_dirs import import_plugin_file, load_plugin, make_plugin_dir, meta

ID_WARNING = (
    "Plugins must define the ID in the plugin.meta file. Please remove the ID parameter from the Plugin "
    "class initialization."
)
NO_PATH = "Could not find the path of the plugin. Please check the plugin installation."


class Text(str):
    pass


def block(id, name="Block"):
    return PluginBlock(name, "A block", id=id, variables=[PluginVariable("v", "V", "d", VariableTypes.STRING)])


def frames(*filenames):
    return lambda: [types.SimpleNamespace(filename=f) for f in filenames]


@pytest.fixture
def plugin(tmp_path):
    return load_plugin(tmp_path)


@pytest.fixture
def bare():
    """A plugin whose metadata is not loaded, with the final ID assigned by hand."""
    p = Plugin(noMetaLoad=True)
    p.id = "my_plugin"
    return p


# -- PluginMetaModel -----------------------------------------------------------


class TestMetaModel:
    def test_fields_defaults_and_ignored_keys(self):
        assert type(PluginMetaModel) is type(pydantic.BaseModel)
        assert PluginMetaModel.__bases__ == (pydantic.BaseModel,)
        assert PluginMetaModel.__doc__ == "The metadata of a plugin"
        assert list(PluginMetaModel.model_fields) == [
            "id",
            "name",
            "description",
            "author",
            "version",
            "pluginFile",
            "minNimboVersion",
            "maxNimboVersion",
            "platforms",
            "externalURL",
            "dependencies",
            "pluginRequires",
        ]
        first = PluginMetaModel.model_validate_json(json.dumps(meta(unknown=1)))
        second = PluginMetaModel(**meta())
        assert first.model_dump() == {
            **meta(),
            "minNimboVersion": None,
            "maxNimboVersion": None,
            "platforms": ["universal"],
            "externalURL": None,
            "dependencies": [],
            "pluginRequires": [],
        }
        assert first.platforms is not second.platforms and first.dependencies is not second.dependencies

    @pytest.mark.parametrize("field", ["id", "name", "description", "author", "version", "pluginFile"])
    def test_required_fields(self, field):
        data = meta()
        del data[field]
        with pytest.raises(pydantic.ValidationError, match=field):
            PluginMetaModel(**data)

    @pytest.mark.parametrize(
        "platforms, valid",
        [
            (["linux", "macos_arm"], True),
            (None, True),
            (["windows"], False),
            ("linux", False),
        ],
    )
    def test_platforms(self, platforms, valid):
        if valid:
            assert PluginMetaModel(**meta(platforms=platforms)).platforms == platforms
        else:
            with pytest.raises(pydantic.ValidationError):
                PluginMetaModel(**meta(platforms=platforms))

    def test_assignment_is_not_validated(self):
        m = PluginMetaModel(**meta())
        m.id = 5
        assert m.id == 5


# -- construction ------------------------------------------------------------


class TestConstruction:
    def test_class(self):
        assert (
            Plugin.__bases__ == (object,) and type(Plugin) is type and Plugin.__doc__ == "Base class for all plugins."
        )
        assert Plugin.__annotations__ == {
            "pluginMeta": PluginMetaModel,
            "logo": typing.Optional[str],
            "default": bool,
            "dev": bool,
        }
        assert (Plugin.logo, Plugin.default, Plugin.dev, Plugin.__hash__) == (None, False, False, None)
        assert not hasattr(Plugin, "pluginMeta")

    def test_relative_file_name_becomes_absolute(self, tmp_path, monkeypatch):
        directory = make_plugin_dir(tmp_path)
        monkeypatch.chdir(tmp_path)
        loader_info = importlib.util.spec_from_file_location(
            "relative_plugin", os.path.join("my_plugin", "my_plugin.py")
        )
        module = importlib.util.module_from_spec(loader_info)
        loader_info.loader.exec_module(module)
        assert module.plugin._path == directory and module.plugin.id == "my_plugin"

    def test_loaded_from_its_own_directory(self, tmp_path, caplog):
        caplog.set_level(logging.DEBUG)
        directory = make_plugin_dir(tmp_path, logo=b"\x89PNG\r\n")
        p = import_plugin_file(directory).plugin
        assert list(vars(p)) == [
            "id",
            "actions",
            "views",
            "_blocks",
            "_pages",
            "_configs",
            "_filename",
            "_path",
            "pluginMeta",
            "logo",
        ]
        assert (p.id, p._filename, p._path) == ("my_plugin", "my_plugin.py", directory)
        assert (p.actions, p.views, p._blocks, p._pages, p._configs) == (None, [], [], [], [])
        assert (p.default, p.dev) == (False, False) and "default" not in vars(p)
        assert p.pluginMeta.name == "My plugin"
        assert p.logo == "data:image/png;base64," + base64.b64encode(b"\x89PNG\r\n").decode()
        assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
            ("root", logging.DEBUG, "Assigned ID 'my_plugin' to plugin 'My plugin'")
        ]

    def test_subclass_constructed_in_the_plugin_file(self, tmp_path):
        code = (
            "from NimboAPI.plugins import Plugin\n\n"
            "class Docking(Plugin):\n"
            "    def __init__(self):\n"
            "        super().__init__()\n"
            "        self.extra = 1\n\n"
            "plugin = Docking()\n"
        )
        directory = make_plugin_dir(tmp_path, name="docking", code=code)
        p = import_plugin_file(directory, "docking").plugin
        assert (p._path, p._filename, p.id, p.extra) == (directory, "docking.py", "my_plugin", 1)
        assert type(p).__mro__[1] is Plugin and type(Plugin) is type

    def test_subclass_from_a_module_in_another_folder(self, tmp_path):
        # A base class shared by several plugins: the plugin is the file that builds it,
        # not the file its __init__ lives in.
        shared = tmp_path / "shared"
        shared.mkdir()
        (shared / "base.py").write_text(
            "from NimboAPI.plugins import Plugin\n\n"
            "class SharedPlugin(Plugin):\n"
            "    def __init__(self):\n"
            "        super().__init__()\n"
        )
        code = (
            "import importlib.util\n"
            f"found = importlib.util.spec_from_file_location('shared_base', {str(shared / 'base.py')!r})\n"
            "base = importlib.util.module_from_spec(found)\n"
            "found.loader.exec_module(base)\n"
            "plugin = base.SharedPlugin()\n"
        )
        directory = make_plugin_dir(tmp_path, code=code)
        p = import_plugin_file(directory).plugin
        assert (p._path, p._filename, p.id) == (directory, "my_plugin.py", "my_plugin")

    def test_built_by_a_function_of_the_plugin_file(self, tmp_path):
        code = "from NimboAPI.plugins import Plugin\n\ndef build():\n    return Plugin()\n\nplugin = build()\n"
        directory = make_plugin_dir(tmp_path, code=code)
        assert import_plugin_file(directory).plugin._path == directory

    @pytest.mark.parametrize(
        "stack, plugin_file",
        [
            # The caller is module-level code of a real file: that file.
            ([("/p/plugin.py", "<module>"), ("/host/loader.py", "load")], "/p/plugin.py"),
            # Anything else is passed over: the next frame with a real file.
            ([("/lib/base.py", "__init__"), ("/p/plugin.py", "<module>")], "/p/plugin.py"),
            ([("/p/plugin.py", "build"), ("/p/plugin.py", "<module>")], "/p/plugin.py"),
            (
                [("<string>", "<module>"), ("<frozen importlib._bootstrap>", "_call"), ("/p/plugin.py", "<module>")],
                "/p/plugin.py",
            ),
            ([("/lib/base.py", "__init__"), ("/host/loader.py", "load")], "/host/loader.py"),
        ],
    )
    def test_which_frame_is_the_plugin_file(self, monkeypatch, stack, plugin_file):
        monkeypatch.setattr(
            inspect, "stack", lambda: [types.SimpleNamespace(filename=f, function=fn) for f, fn in stack]
        )
        p = Plugin(noMetaLoad=True)
        assert (p._path, p._filename) == os.path.split(plugin_file)

    def test_frames_without_a_file_are_passed_over(self, tmp_path):
        code = (
            "from NimboAPI.plugins import Plugin\n"
            "exec(compile('plugin = Plugin(noMetaLoad=True)', '<generated>', 'exec'))\n"
        )
        directory = make_plugin_dir(tmp_path, code=code)
        p = import_plugin_file(directory).plugin
        assert (p._path, p._filename) == (directory, "my_plugin.py")

    def test_frozen_bundle_takes_the_calling_frame_as_it_is(self, tmp_path, monkeypatch):
        monkeypatch.setattr(sys, "frozen", None, raising=False)  # any value counts
        code = (
            "from NimboAPI.plugins import Plugin\n"
            "exec(compile('plugin = Plugin(noMetaLoad=True)', '<generated>', 'exec'))\n"
        )
        p = import_plugin_file(make_plugin_dir(tmp_path, code=code)).plugin
        assert (p._path, p._filename) == (os.getcwd(), "<generated>")

    @pytest.mark.parametrize("stack", [frames(), frames("<stdin>", "<frozen importlib._bootstrap>")])
    def test_no_usable_frame(self, monkeypatch, stack):
        monkeypatch.setattr(inspect, "stack", stack)
        with pytest.raises(ValueError) as info:
            Plugin()
        assert str(info.value) == NO_PATH

    def test_id_argument_only_warns(self, tmp_path, nimbo_log):
        code = "from NimboAPI.plugins import Plugin\nplugin = Plugin(id='Ignored')\n"
        assert load_plugin(tmp_path, code=code).id == "my_plugin"
        assert nimbo_records(nimbo_log) == [(logging.WARNING, ID_WARNING)]

    @pytest.mark.parametrize("value, got", [(3, "int"), (Text("x"), "Text"), (b"x", "bytes")])
    def test_id_argument_type(self, value, got, nimbo_log):
        with pytest.raises(TypeError) as info:
            Plugin(id=value)
        assert str(info.value) == type_error("id", "str", got)
        assert nimbo_records(nimbo_log) == []

    def test_no_meta_load_reads_nothing(self, tmp_path):
        code = "from NimboAPI.plugins import Plugin\nplugin = Plugin(noMetaLoad=1)\n"
        p = load_plugin(tmp_path, meta_text="not json", logo=b"x", code=code)
        assert p.id == "undefined" and p.logo is None and "pluginMeta" not in vars(p)
        with pytest.raises(AttributeError):
            p.pluginMeta
        with pytest.raises(AttributeError):
            str(p)
        with pytest.raises(AttributeError):
            p == Plugin(noMetaLoad=True)

    def test_load_is_dispatched_through_the_instance(self, tmp_path):
        class Custom(Plugin):
            def loadPluginMeta(self):
                self.id = "custom"

        assert Custom().id == "custom"


# -- plugin.meta and logo --------------------------------------------------------


class TestMetadata:
    @pytest.mark.parametrize(
        "raw, normalised",
        [
            ("My Plugin-2.0", "my_plugin_2_0"),
            ("plain_id", "plain_id"),
            ("  a..b  ", "__a__b__"),
            ("Ärger", "_rger"),
            ("ID", "id"),
        ],
    )
    def test_id_normalised(self, tmp_path, raw, normalised):
        p = load_plugin(tmp_path, meta_data=meta(id=raw))
        assert p.id == normalised and p.pluginMeta.id == normalised

    def test_missing_file(self, tmp_path):
        directory = make_plugin_dir(tmp_path, meta_data=False)
        with pytest.raises(Exception) as info:
            import_plugin_file(directory)
        meta_file = os.path.join(directory, "plugin.meta")
        assert type(info.value) is Exception
        assert str(info.value) == f"plugin.meta file not found at '{meta_file}'."
        assert info.value.__cause__ is None

    @pytest.mark.parametrize(
        "meta_text, cause_type",
        [
            ("not json", pydantic.ValidationError),
            (json.dumps({k: v for k, v in meta().items() if k != "author"}), pydantic.ValidationError),
            (json.dumps(meta(id=3)), pydantic.ValidationError),
            (json.dumps(meta(platforms=["universal", "windows"])), pydantic.ValidationError),
            (b'{"id": "\xff"}', UnicodeDecodeError),
        ],
    )
    def test_unusable_file_is_reported_with_its_cause(self, tmp_path, meta_text, cause_type):
        directory = make_plugin_dir(tmp_path, meta_text=meta_text)
        with pytest.raises(Exception) as info:
            import_plugin_file(directory)
        cause = info.value.__cause__
        assert type(info.value) is Exception and type(cause) is cause_type
        assert info.value.__context__ is cause
        assert str(info.value) == f"Error loading plugin.meta file ({directory}/plugin.meta): {cause}"

    def test_reload_keeps_old_metadata_on_failure_and_block_ids_always(self, plugin):
        plugin.addBlock(block("run"))
        old = plugin.pluginMeta
        meta_file = os.path.join(plugin._path, "plugin.meta")
        with open(meta_file, "w", encoding="utf-8") as handle:
            handle.write("{")
        with pytest.raises(Exception, match=re.escape("Error loading plugin.meta file")):
            plugin.loadPluginMeta()
        assert plugin.pluginMeta is old and plugin.id == "my_plugin"

        with open(meta_file, "w", encoding="utf-8") as handle:
            json.dump(meta(id="Renamed"), handle)
        plugin.loadPluginMeta()
        assert (plugin.id, plugin.pluginMeta.id) == ("renamed", "renamed")
        assert plugin.getBlocks()[0].id == "my_plugin.run"

    def test_logo_absent_keeps_class_value_and_reload_picks_it_up(self, plugin):
        assert plugin.logo is None and "logo" not in vars(plugin)
        with open(os.path.join(plugin._path, "logo.png"), "wb") as handle:
            handle.write(b"not really a png")
        plugin.loadPluginMeta()
        assert plugin.logo == "data:image/png;base64," + base64.b64encode(b"not really a png").decode()

    @pytest.mark.parametrize(
        "kind, problem",
        [
            ("fifo", "is not a regular file"),  # would hang the import
            ("device", "is not a regular file"),  # a link to /dev/zero would fill the memory
            ("directory", "is not a regular file"),
            ("too large", "is larger than 5 MiB"),
        ],
    )
    def test_a_logo_that_is_no_small_regular_file_is_left_out(self, tmp_path, kind, problem):
        directory = make_plugin_dir(tmp_path)
        logo = os.path.join(directory, "logo.png")
        if kind == "fifo":
            os.mkfifo(logo)
        elif kind == "device":
            os.symlink("/dev/zero", logo)
        elif kind == "directory":
            os.mkdir(logo)
        else:
            with open(logo, "wb") as handle:
                handle.truncate(5 * 1024 * 1024 + 1)
        # In a child process with bounded time and memory, so that a fault
        # fails the test instead of hanging or exhausting the machine.
        # (The sanitizer build reserves address space beyond any such bound.)
        script = (
            "import json, logging, os, resource, sys\n"
            "if 'ASAN_OPTIONS' not in os.environ:\n"
            "    resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))\n"
            f"sys.path.insert(0, {os.path.dirname(__file__)!r})\n"
            "from plugin_dirs import import_plugin_file\n"
            "records = []\n"
            "handler = logging.Handler()\n"
            "handler.emit = lambda record: records.append((record.levelno, record.getMessage()))\n"
            "logging.getLogger('Nimbo').addHandler(handler)\n"
            "plugin = import_plugin_file(sys.argv[1]).plugin\n"
            "print(json.dumps([plugin.id, plugin.logo, records]))\n"
        )
        done = subprocess.run([sys.executable, "-c", script, directory], capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        assert json.loads(done.stdout) == [
            "my_plugin",
            None,
            [[logging.WARNING, f"The logo {logo} {problem}. The plugin is loaded without a logo."]],
        ]

    def test_a_failing_read_of_the_meta_file_is_reported_over_a_failing_close(self, plugin, monkeypatch):
        opened = []

        def failing_open(*args, **kwargs):
            opened.append(real_open(*args, **kwargs))
            return FailingFile(opened[-1], "read")

        real_open = io.open
        monkeypatch.setattr(io, "open", failing_open)
        with pytest.raises(Exception) as info:
            plugin.loadPluginMeta()
        monkeypatch.undo()
        cause = info.value.__cause__
        assert type(cause) is OSError and str(cause) == f"[Errno {errno.EIO}] read failed"
        assert str(info.value) == f"Error loading plugin.meta file ({plugin._path}/plugin.meta): {cause}"
        assert len(opened) == 1 and opened[0].closed

    def test_a_failing_read_of_the_logo_is_reported_over_a_failing_close(self, plugin, monkeypatch):
        with open(os.path.join(plugin._path, "logo.png"), "wb") as handle:
            handle.write(b"\x89PNG")
        closed = []

        def failing_read(fd, size):
            raise OSError(errno.EIO, "read failed")

        def failing_close(fd):
            real_close(fd)
            closed.append(fd)
            raise OSError(errno.EIO, "close failed")

        real_close = os.close
        monkeypatch.setattr(os, "read", failing_read)
        monkeypatch.setattr(os, "close", failing_close)
        with pytest.raises(OSError) as raised:
            plugin.loadPluginMeta()
        monkeypatch.undo()
        assert str(raised.value) == f"[Errno {errno.EIO}] read failed" and raised.value.__context__ is None
        assert len(closed) == 1 and plugin.logo is None

    def test_a_logo_of_exactly_the_limit_is_read(self, tmp_path):
        content = b"\x89PNG" + bytes(5 * 1024 * 1024 - 4)
        p = load_plugin(tmp_path, logo=content)
        assert p.logo == "data:image/png;base64," + base64.b64encode(content).decode()


# -- blocks ----------------------------------------------------------------------


class TestBlocks:
    @pytest.mark.parametrize(
        "plugin_id, block_id, full_id",
        [
            ("my_plugin", "Run Step", "my_plugin.run_step"),
            ("my_plugin", "A-b", "my_plugin.a-b"),
            ("My Plugin", "x", "my_plugin.x"),
            ("undefined", "run", "undefined.run"),
        ],
    )
    def test_id_is_prefixed(self, bare, plugin_id, block_id, full_id):
        b = block("x")
        b.id = block_id
        bare.id = plugin_id
        bare.addBlock(b)
        assert b.id == full_id and bare.getBlock(full_id) is b

    def test_duplicate_id_is_skipped_with_a_warning(self, plugin, nimbo_log):
        first, second = block("run"), block("run", name="Other")
        plugin.addBlock(first)
        plugin.addBlock(second)
        assert plugin.getBlocks() == [first] and plugin.getBlocks()[0] is first
        assert second.id == "my_plugin.run"
        assert nimbo_records(nimbo_log) == [
            (logging.WARNING, "Block with ID 'my_plugin.run' already exists. Skipping.")
        ]

    def test_same_block_twice_keeps_its_id(self, plugin, nimbo_log):
        b = block("run")
        plugin.addBlock(b)
        plugin.addBlock(b)
        assert b.id == "my_plugin.run" and len(plugin.blocks) == 1
        assert nimbo_records(nimbo_log) == [
            (logging.WARNING, "Block with ID 'my_plugin.run' already exists. Skipping.")
        ]

    @pytest.mark.parametrize(
        "make, record",
        [
            (lambda: GhostBlock("Legacy"), (logging.ERROR, "Cannot add a GhostBlock to the plugin as a block.")),
            (
                lambda: PluginConfig(
                    "Settings", "d", variables=[PluginVariable("v", "V", "d", VariableTypes.STRING)], id="s"
                ),
                (
                    logging.ERROR,
                    "Cannot add a PluginConfig to the plugin as a block. Use addConfig instead of addBlock.",
                ),
            ),
            (lambda: "not a block", None),
            (lambda: None, None),
        ],
    )
    def test_refused(self, plugin, nimbo_log, make, record):
        item = make()
        before = getattr(item, "id", None)
        plugin.addBlock(item)
        assert plugin.blocks == [] and getattr(item, "id", None) == before
        assert nimbo_records(nimbo_log) == ([record] if record else [])

    @pytest.mark.parametrize(
        "wanted, message", [("my_plugin.nope", "Block my_plugin.nope not found."), (3, "Block 3 not found.")]
    )
    def test_get_block_not_found(self, plugin, wanted, message):
        plugin.addBlock(block("run"))
        with pytest.raises(Exception) as info:
            plugin.getBlock(wanted)
        assert type(info.value) is Exception and str(info.value) == message

    def test_block_lists_are_live(self, plugin):
        b = block("run")
        plugin.getBlocks().append(b)
        assert plugin.blocks is plugin.getBlocks() is plugin._blocks
        assert plugin.getBlock("run") is b

    def test_add_blocks_collects_attributes_alphabetically(self, tmp_path, nimbo_log):
        code = (
            "from NimboAPI.plugins import Plugin, PluginBlock\n\n"
            "class Tools(Plugin):\n"
            "    zeta = PluginBlock('Zeta', 'd', id='zeta')\n"
            "    alpha = PluginBlock('Alpha', 'd', id='alpha')\n\n"
            "plugin = Tools()\n"
            "plugin.middle = PluginBlock('Middle', 'd', id='middle')\n"
        )
        p = load_plugin(tmp_path, code=code)
        nimbo_log.clear()
        p._addBlocks()
        assert [b.id for b in p.blocks] == ["my_plugin.alpha", "my_plugin.middle", "my_plugin.zeta"]
        records = nimbo_records(nimbo_log)
        at = records.index((logging.DEBUG, "Checking attribute alpha"))
        assert records[at + 1] == (logging.DEBUG, "Attribute type: <class 'NimboAPI.plugins.PluginBlock'>")
        assert (logging.DEBUG, "Checking attribute _flows") in records
        # Walking again finds every block registered already.
        nimbo_log.clear()
        p._addBlocks()
        assert len(p.blocks) == 3 and p.alpha.id == "my_plugin.alpha"

    def test_add_blocks_stops_at_a_failing_attribute(self):
        class Broken(Plugin):
            a_block = PluginBlock("A", "d", id="a")

            @property
            def b_broken(self):
                raise RuntimeError("broken property")

            z_block = PluginBlock("Z", "d", id="z")

        p = Broken(noMetaLoad=True)
        with pytest.raises(RuntimeError, match="broken property"):
            p._addBlocks()
        assert [b.id for b in p.blocks] == ["undefined.a"]


# -- equality, text, copies ------------------------------------------------------


class TestEquality:
    def test_by_metadata_id(self, tmp_path):
        a = load_plugin(tmp_path / "a")
        b = load_plugin(tmp_path / "b", meta_data=meta(name="Other name"))
        c = load_plugin(tmp_path / "c", meta_data=meta(id="other"))
        assert (a == b, a != b, a == c, a != c) == (True, False, False, True)
        assert str(a) == "my_plugin"

    @pytest.mark.parametrize("other", ["my_plugin", None, 3, types.SimpleNamespace(pluginMeta=None)])
    def test_non_plugins_are_unequal(self, plugin, other):
        assert (plugin == other) is False and (plugin != other) is True

    def test_unhashable(self, plugin):
        with pytest.raises(TypeError):
            hash(plugin)

    def test_ne_follows_an_overridden_eq(self, plugin):
        class Always(Plugin):
            def __eq__(self, other):
                return True

        class Undecided(Plugin):
            def __eq__(self, other):
                return NotImplemented

        assert (Always(noMetaLoad=True) != plugin) is False
        assert Plugin.__ne__(Undecided(noMetaLoad=True), plugin) is NotImplemented

    def test_deepcopy(self, plugin):
        plugin.addBlock(block("run"))
        clone = copy.deepcopy(plugin)
        assert clone == plugin and clone.pluginMeta is not plugin.pluginMeta
        assert clone.blocks[0] is not plugin.blocks[0] and clone.blocks[0].id == "my_plugin.run"
