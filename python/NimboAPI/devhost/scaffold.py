"""``nimbo-dev new``: a plugin folder that passes ``check`` and its own test as created."""

from __future__ import annotations

import html
import json
import os
import re
import shlex
import shutil
import tempfile
import unicodedata

_PLUGIN = '''"""{name}: a NimboAPI plugin.

The host imports this file; ``Plugin()`` reads plugin.meta beside it. Run a block with
``nimbo-dev run {folder} hello --set name=Ada``, test with ``python -m pytest {tests}``
(pytest comes with ``pip install 'NimboAPI[testing]'``).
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


def version() -> dict[str, str]:
    return {{"version": plugin.pluginMeta.version}}


about = PluginPage("about", "About {name}", "What this plugin does", "about.html")
about.addEndpoint(PluginEndpoint("/version", ["GET"], version))
plugin.addPage(about)
'''

_PAGE = """<!doctype html>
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
"""

_TEST = '''"""Tests of the {name} plugin, run by pytest with the developer's host fixture ``nimbo_host``."""

import os

import pytest
from NimboAPI.devhost.pytest_plugin import NimboHost
from NimboAPI.plugins import Plugin

PLUGIN_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture
def plugin(nimbo_host: NimboHost) -> Plugin:
    loaded: Plugin = nimbo_host.load_plugin(PLUGIN_DIR)
    return loaded


@pytest.mark.parametrize("name, greeting", [("Ada", "Hello, Ada!"), ("it's me", "Hello, it's me!")])
def test_hello_greets_through_the_shell(nimbo_host: NimboHost, plugin: Plugin, name: str, greeting: str) -> None:
    result = nimbo_host.run_block(plugin.getBlock("{plugin_id}.hello"), settings={{"name": name}})
    assert result.outputs == {{"greeting": greeting}}


def test_hello_refuses_a_setting_it_does_not_have(nimbo_host: NimboHost, plugin: Plugin) -> None:
    with pytest.raises(ValueError, match="no setting 'colour'"):
        nimbo_host.run_block(plugin.getBlock("{plugin_id}.hello"), settings={{"colour": "red"}})
'''


class ScaffoldError(Exception):
    """The plugin folder cannot be created; the message says why."""


def plugin_id_for(folder: str) -> str:
    """The plugin ID the host derives from a folder's name (as it does from plugin.meta)."""
    return re.sub("[^A-Za-z0-9]", "_", os.path.basename(os.path.normpath(folder)).lower())


def _docstring_text(text: str) -> str:
    """``text`` as it may stand inside a triple-quoted string of the generated files."""
    return text.replace("\\", "\\\\").replace('"', '\\"')


def _command_path(path: str) -> str:
    """``path`` as a shell command takes it: quoted, and never read as an option."""
    return shlex.quote(path if not path.startswith("-") else os.path.join(".", path))


def check_name(folder: str) -> None:
    """:raises ScaffoldError: for a name that cannot become a plugin folder and plugin."""
    try:
        folder.encode("utf-8")
    except UnicodeEncodeError:
        raise ScaffoldError(f"{folder!r} is not a usable plugin name: it is not valid UTF-8 text") from None
    if any(unicodedata.category(char) in ("Cc", "Cf", "Zl", "Zp") for char in folder):
        raise ScaffoldError(
            f"{folder!r} is not a usable plugin name: it holds a line break or another control character"
        )
    base = os.path.basename(os.path.normpath(os.path.abspath(os.path.expanduser(folder))))
    if not base or not re.search("[A-Za-z]", base):
        raise ScaffoldError(f"{folder!r} is not a usable plugin name: it needs at least one letter")


def plugin_files(folder: str) -> dict[str, str]:
    """The files of a new plugin folder ``folder``, by path inside it."""
    directory = os.path.abspath(os.path.expanduser(folder))
    base = os.path.basename(directory)
    plugin_id = plugin_id_for(directory)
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
    text = _docstring_text(name)
    return {
        "plugin.meta": json.dumps(meta, indent=4) + "\n",
        plugin_id + ".py": _PLUGIN.format(
            name=text,
            folder=_docstring_text(_command_path(folder)),
            tests=_docstring_text(_command_path(os.path.join(folder, "tests"))),
        ),
        os.path.join("Pages", "about.html"): _PAGE.format(name=html.escape(name), plugin_id=plugin_id),
        os.path.join("tests", f"test_{plugin_id}.py"): _TEST.format(name=text, plugin_id=plugin_id),
    }


def create_plugin(folder: str) -> tuple[str, str]:
    """Create the plugin folder ``folder``; return its absolute path and the plugin ID.

    The folder appears whole or not at all: it is written beside its place and renamed into it,
    so that a failure half-way leaves nothing that blocks the next try.

    :raises ScaffoldError: naming, in one line, why it cannot be created.
    """
    check_name(folder)
    directory = os.path.abspath(os.path.expanduser(folder))
    plugin_id = plugin_id_for(directory)
    # lexists: a symbolic link to nothing is there too, and writing through it would create its target.
    if os.path.lexists(directory) and (
        os.path.islink(directory) or not os.path.isdir(directory) or os.listdir(directory)
    ):
        raise ScaffoldError(f"{directory} already exists and is not an empty folder")
    parent = os.path.dirname(directory)
    if not os.path.isdir(parent):
        raise ScaffoldError(f"no such folder: {parent}")
    files = plugin_files(folder)
    # An empty folder already there is filled from a scratch folder inside it (the user may stand
    # in it); otherwise the scratch folder beside it becomes the plugin folder.
    into_existing = os.path.isdir(directory)
    scratch = None
    try:
        scratch = tempfile.mkdtemp(prefix=".nimbo-new-", dir=directory if into_existing else parent)
        os.chmod(scratch, 0o777 & ~_umask())
        for sub in ("Pages", "Flows", "tests"):
            os.mkdir(os.path.join(scratch, sub))
        for relative, text in files.items():
            with open(os.path.join(scratch, relative), "x", encoding="utf-8") as handle:
                handle.write(text)
        if into_existing:
            moved = []
            try:
                for entry in sorted(os.listdir(scratch)):
                    os.rename(os.path.join(scratch, entry), os.path.join(directory, entry))
                    moved.append(entry)
            except OSError:
                for entry in moved:
                    os.rename(os.path.join(directory, entry), os.path.join(scratch, entry))
                raise
            os.rmdir(scratch)
        else:
            os.rename(scratch, directory)
        scratch = None
    except OSError as exc:
        raise ScaffoldError(f"cannot create {directory}: {exc.strerror or exc}") from None
    finally:
        if scratch is not None:
            shutil.rmtree(scratch, ignore_errors=True)
    return directory, plugin_id


def _umask() -> int:
    mask = os.umask(0o022)
    os.umask(mask)
    return mask
