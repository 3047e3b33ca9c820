"""Plugin: construction, metadata, block/page/configuration registries, configuration file, preset flows."""

import copy
import json
import os
import tempfile

from leakcases import LeakCase
from NimboAPI.plugins import (
    GhostBlock,
    Plugin,
    PluginBlock,
    PluginConfig,
    PluginMetaModel,
    PluginPage,
    PluginVariable,
    VariableGroup,
    VariableTypes,
)
from strategies import Boom

META = {
    "id": "Leak Plugin",
    "name": "Leak plugin",
    "description": "d",
    "author": "a",
    "version": "1",
    "pluginFile": "leak.py",
}


def _write(path, data):
    with open(path, "w" if isinstance(data, str) else "wb") as handle:
        handle.write(data)


def plugin_dir(meta_text=None, logo=b"\x89PNG", flows=()):
    directory = tempfile.mkdtemp(prefix="nimbo-leak-")
    _write(os.path.join(directory, "plugin.meta"), json.dumps(META) if meta_text is None else meta_text)
    if logo is not None:
        _write(os.path.join(directory, "logo.png"), logo)
    if flows:
        os.mkdir(os.path.join(directory, "Flows"))
        for name, text in flows:
            _write(os.path.join(directory, "Flows", name), text)
    return directory


def logo_directory():
    directory = plugin_dir(logo=None)
    os.mkdir(os.path.join(directory, "logo.png"))
    return directory


def bare(directory=None):
    p = Plugin(noMetaLoad=True)
    p._path = directory or tempfile.mkdtemp(prefix="nimbo-leak-")
    return p


def loaded(**kwargs):
    p = bare(plugin_dir(**kwargs))
    p.loadPluginMeta()
    return p


def config_block(s, id="settings"):
    return PluginConfig(
        "Settings",
        "d",
        variables=[
            PluginVariable("threads", "Threads", "d", VariableTypes.INTEGER, 4),
            VariableGroup("box", "Box", "d", [PluginVariable("size", "Size", "d", VariableTypes.NUMBER, 1)]),
        ],
        id=id,
    )


def configured(s):
    p = loaded()
    p.addConfig(config_block(s))
    return p, os.path.join(p._path, "config.json")


def add_block_fresh(s):
    plugin, block = s.fixture
    plugin._blocks.clear()
    block.id = s.text
    plugin.addBlock(block)
    return plugin.getBlock(block.id)


def add_duplicate(s):
    plugin, first, second = s.fixture
    plugin._blocks[:] = [first]
    second.id = s.text
    first.id = plugin.id + "." + s.text
    plugin.addBlock(second)


def add_page_fresh(s):
    plugin, page = s.fixture
    plugin._pages.clear()
    page.id = s.text
    plugin.addPage(page)
    plugin.addPage(page)
    return plugin.getPage(page.id)


def add_config_fresh(s):
    plugin, config = s.fixture
    plugin._configs.clear()
    config.id = s.text
    plugin.addConfig(config)
    plugin.addConfig(config)
    return plugin._getConfig(config.id)


def corrupt_then_update(s):
    plugin, path = s.fixture
    _write(path, "not json")
    plugin._updateConfigs(path)


def corrupt_then_save(s):
    plugin, path = s.fixture
    _write(path, "{broken")
    plugin._saveConfig(path, {s.text: s.number})


def corrupt_bytes_then_save(s):
    plugin, path = s.fixture
    with open(path, "wb") as handle:
        handle.write(b'{"threads": "\xff"}')
    plugin._saveConfig(path, {s.text: s.number})


def deep_then_update(s):
    plugin, path = s.fixture
    _write(path, "[" * 100000 + "]" * 100000)
    plugin._updateConfigs(path)


def linked(s):
    """The configuration file as a link to a file in a folder of its own."""
    plugin, path = configured(s)
    os.symlink(os.path.join(tempfile.mkdtemp(prefix="nimbo-leak-"), "config.json"), path)
    return plugin, path


def linked_lock(s):
    plugin, path = configured(s)
    os.symlink(os.path.join(os.path.dirname(path), "elsewhere"), path + ".lock")
    return plugin, path


class Collected(Plugin):
    first = PluginBlock("First", "d", id="first")
    page = PluginPage("page", "Page", "d", "page.html")

    def __init__(self):
        super().__init__(noMetaLoad=True)
        self._path = tempfile.mkdtemp(prefix="nimbo-leak-")


class RaisingProperty(Plugin):
    @property
    def broken(self):
        raise Boom("broken")


CASES = [
    LeakCase("PluginMetaModel(fields)", lambda s: PluginMetaModel(**{**META, "id": s.text}).model_dump()),
    LeakCase("Plugin(noMetaLoad)", lambda s: Plugin(noMetaLoad=s.obj)),
    LeakCase("Plugin(id) warns", lambda s: Plugin(id=s.text, noMetaLoad=True)),
    LeakCase("Plugin(id=non-str)", lambda s: Plugin(id=s.number), raises=TypeError),
    LeakCase("Plugin(noMetaLoad=raising bool)", lambda s: Plugin(noMetaLoad=s.hostile), raises=Boom),
    LeakCase("Plugin.loadPluginMeta", lambda s: s.fixture.loadPluginMeta(), setup=lambda s: loaded()),
    LeakCase(
        "Plugin.loadPluginMeta(missing file)",
        lambda s: s.fixture.loadPluginMeta(),
        raises=Exception,
        setup=lambda s: bare(),
    ),
    LeakCase(
        "Plugin.loadPluginMeta(invalid file)",
        lambda s: s.fixture.loadPluginMeta(),
        raises=Exception,
        setup=lambda s: bare(plugin_dir(meta_text='{"id": 3}')),
    ),
    LeakCase(
        "Plugin.loadPluginMeta(logo not a regular file)",
        lambda s: s.fixture.loadPluginMeta(),
        setup=lambda s: bare(logo_directory()),
    ),
    LeakCase("Plugin.addBlock/getBlock", add_block_fresh, setup=lambda s: (loaded(), PluginBlock("B", "d", id="b"))),
    LeakCase(
        "Plugin.addBlock(duplicate)",
        add_duplicate,
        setup=lambda s: (loaded(), PluginBlock("B", "d", id="b"), PluginBlock("C", "d", id="c")),
    ),
    LeakCase(
        "Plugin.addBlock(refused)",
        lambda s: [s.fixture[0].addBlock(x) for x in (s.fixture[1], s.fixture[2], s.obj, s.text)],
        setup=lambda s: (loaded(), GhostBlock("ghost"), config_block(s)),
    ),
    LeakCase(
        "Plugin.getBlock(missing)", lambda s: s.fixture.getBlock(s.obj), raises=Exception, setup=lambda s: loaded()
    ),
    LeakCase(
        "Plugin._addBlocks/_addPages",
        lambda s: (s.fixture._addBlocks(), s.fixture._addPages()),
        setup=lambda s: Collected(),
    ),
    LeakCase(
        "Plugin._addBlocks(raising property)",
        lambda s: s.fixture._addBlocks(),
        raises=Boom,
        setup=lambda s: RaisingProperty(noMetaLoad=True),
    ),
    LeakCase(
        "Plugin ==, !=, str",
        lambda s: (s.fixture[0] == s.fixture[1], s.fixture[0] != s.obj, str(s.fixture[0])),
        setup=lambda s: (loaded(), loaded()),
    ),
    LeakCase(
        "Plugin == without metadata", lambda s: s.fixture == s.fixture, raises=AttributeError, setup=lambda s: bare()
    ),
    LeakCase("hash(Plugin)", lambda s: hash(s.fixture), raises=TypeError, setup=lambda s: bare()),
    LeakCase("deepcopy(Plugin)", lambda s: copy.deepcopy(s.fixture), setup=lambda s: loaded()),
    LeakCase("Plugin.addPage/getPage", add_page_fresh, setup=lambda s: (loaded(), PluginPage("p", "P", "d", "p.html"))),
    LeakCase(
        "Plugin.getPage(missing)", lambda s: s.fixture.getPage(s.text), raises=Exception, setup=lambda s: loaded()
    ),
    LeakCase("Plugin.addConfig/_getConfig", add_config_fresh, setup=lambda s: (loaded(), config_block(s))),
    LeakCase(
        "Plugin._getConfig(missing)", lambda s: s.fixture[0]._getConfig(s.text), raises=Exception, setup=configured
    ),
    LeakCase(
        "Plugin._getConfig(non-str)", lambda s: s.fixture[0]._getConfig(s.obj), raises=TypeError, setup=configured
    ),
    LeakCase(
        "Plugin.config/_configToDict", lambda s: (s.fixture[0].config, s.fixture[0]._configToDict()), setup=configured
    ),
    LeakCase("Plugin._updateConfigs", lambda s: s.fixture[0]._updateConfigs(s.fixture[1]), setup=configured),
    LeakCase(
        "Plugin._saveConfig",
        lambda s: s.fixture[0]._saveConfig(s.fixture[1], {"threads": s.number, s.text: [s.other_text, s.real]}),
        setup=configured,
    ),
    LeakCase("Plugin._updateConfigs(corrupt file)", corrupt_then_update, setup=configured),
    LeakCase("Plugin._saveConfig(corrupt file)", corrupt_then_save, raises=json.JSONDecodeError, setup=configured),
    LeakCase("Plugin._saveConfig(not UTF-8)", corrupt_bytes_then_save, raises=json.JSONDecodeError, setup=configured),
    LeakCase("Plugin._updateConfigs(nested too deeply)", deep_then_update, setup=configured),
    LeakCase(
        "Plugin._saveConfig(through a link)",
        lambda s: s.fixture[0]._saveConfig(s.fixture[1], {s.text: 1}),
        setup=linked,
    ),
    LeakCase(
        "Plugin._updateConfigs(linked lock file)",
        lambda s: s.fixture[0]._updateConfigs(s.fixture[1]),
        raises=OSError,
        setup=linked_lock,
    ),
    LeakCase(
        "Plugin._saveConfig(unencodable)",
        lambda s: s.fixture[0]._saveConfig(s.fixture[1], {s.text: s.obj}),
        raises=TypeError,
        setup=configured,
    ),
    LeakCase(
        "Plugin._saveConfig(non-dict)",
        lambda s: s.fixture[0]._saveConfig(s.fixture[1], s.items),
        raises=TypeError,
        setup=configured,
    ),
    LeakCase(
        "Plugin._flows",
        lambda s: s.fixture._flows,
        setup=lambda s: loaded(flows=[("a.flow", '{"name": "a"}'), ("b.flow", "[1]"), ("c.txt", "")]),
    ),
]

WATCHED = {"Plugin": Plugin, "PluginMetaModel": PluginMetaModel}
