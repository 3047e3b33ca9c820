"""``nimbo-dev new``: a plugin folder that passes ``check`` and its own test as created."""

from __future__ import annotations

import json
import os
import re

_PLUGIN = '''"""{name}: a NimboAPI plugin.

The host imports this file; ``Plugin()`` reads plugin.meta beside it. Run a block with
``nimbo-dev run {folder} hello --set name=Ada``, test with ``python -m pytest {folder}/tests``.
"""

import shlex

from NimboAPI.plugins import Plugin, PluginBlock, PluginEndpoint, PluginPage, PluginVariable, VariableTypes

plugin = Plugin()


def hello(block: PluginBlock) -> None:
    """Greets through the shell of the machine the block runs on."""
    name = block.variables["name"]
    greeting = block.remote.command("printf 'Hello, %s!' " + shlex.quote(name))
    block.setOutput("greeting", greeting)


hello_block = PluginBlock(
    "Hello",
    "Greets someone on the machine the block runs on",
    action=hello,
    variables=[PluginVariable("name", "Name", "Who to greet", VariableTypes.STRING, "world", required=True)],
    outputs=[PluginVariable("greeting", "Greeting", "The greeting", VariableTypes.STRING)],
    id="hello",
    category="Examples",
)
plugin.addBlock(hello_block)


def version() -> dict:
    return {{"version": plugin.pluginMeta.version}}


about = PluginPage("about", "About {name}", "What this plugin does", "about.html")
about.addEndpoint(PluginEndpoint("/version", ["GET"], version))
plugin.addPage(about)
'''

_PAGE = '''<!doctype html>
<html>
<head><meta charset="utf-8"><title>About {name}</title></head>
<body>
<h1>{name}</h1>
<p>Version: <span id="version">?</span></p>
<script>
fetch("/plugins/pages/{plugin_id}.about/version").then(r => r.json())
  .then(data => {{ document.getElementById("version").textContent = data.version; }});
</script>
</body>
</html>
'''

_TEST = '''"""Tests of the {name} plugin, run by pytest with the developer's host fixture ``nimbo_host``."""

import os

import pytest

PLUGIN_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture
def plugin(nimbo_host):
    return nimbo_host.load_plugin(PLUGIN_DIR)


@pytest.mark.parametrize("name, greeting", [("Ada", "Hello, Ada!"), ("it's me", "Hello, it's me!")])
def test_hello_greets_through_the_shell(nimbo_host, plugin, name, greeting):
    result = nimbo_host.run_block(plugin.getBlock("{plugin_id}.hello"), settings={{"name": name}})
    assert result.outputs == {{"greeting": greeting}}


def test_hello_refuses_a_setting_it_does_not_have(nimbo_host, plugin):
    with pytest.raises(ValueError, match="no setting 'colour'"):
        nimbo_host.run_block(plugin.getBlock("{plugin_id}.hello"), settings={{"colour": "red"}})
'''


class ScaffoldError(Exception):
    """The plugin folder cannot be created; the message says why."""


def plugin_id_for(folder: str) -> str:
    """The plugin ID the host derives from a folder's name (as it does from plugin.meta)."""
    return re.sub("[^A-Za-z0-9]", "_", os.path.basename(os.path.normpath(folder)).lower())


def create_plugin(folder: str) -> tuple[str, str]:
    """Create the plugin folder ``folder``; return its absolute path and the plugin ID."""
    directory = os.path.abspath(os.path.expanduser(folder))
    base = os.path.basename(directory)
    plugin_id = plugin_id_for(directory)
    if not base or not re.search("[A-Za-z]", base):
        raise ScaffoldError(f"'{folder}' is not a usable plugin name: it needs at least one letter")
    if os.path.exists(directory) and (not os.path.isdir(directory) or os.listdir(directory)):
        raise ScaffoldError(f"{directory} already exists and is not an empty folder")
    if not os.path.isdir(os.path.dirname(directory)):
        raise ScaffoldError(f"no such folder: {os.path.dirname(directory)}")
    name = base.replace("_", " ").replace("-", " ").strip().capitalize()
    meta = {
        "id": plugin_id,
        "name": name,
        "description": f"{name}: blocks for the Nimbo host",
        "author": os.environ.get("USER", "Plugin author"),
        "version": "0.1.0",
        "pluginFile": plugin_id + ".py",
        "platforms": ["universal"],
        "dependencies": [],
        "pluginRequires": [],
    }
    files = {
        "plugin.meta": json.dumps(meta, indent=4) + "\n",
        plugin_id + ".py": _PLUGIN.format(name=name, folder=folder),
        os.path.join("Pages", "about.html"): _PAGE.format(name=name, plugin_id=plugin_id),
        os.path.join("tests", f"test_{plugin_id}.py"): _TEST.format(name=name, plugin_id=plugin_id),
    }
    for sub in ("Pages", "Flows", "tests"):
        os.makedirs(os.path.join(directory, sub), exist_ok=True)
    for relative, text in files.items():
        with open(os.path.join(directory, relative), "w", encoding="utf-8") as handle:
            handle.write(text)
    return directory, plugin_id
