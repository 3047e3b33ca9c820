"""Real plugin directories for the Plugin tests.

A plugin directory holds plugin.meta, optionally logo.png, and a Python file
that builds the Plugin; the file is imported the way the host imports it, so
the Plugin constructor finds the directory from a real call stack.
"""

import importlib.util
import itertools
import json
import os

DEFAULT_CODE = "from NimboAPI.plugins import Plugin\n\nplugin = Plugin()\n"
_names = itertools.count()


def meta(**overrides):
    """The contents of a valid plugin.meta, as a dict."""
    data = {
        "id": "my_plugin",
        "name": "My plugin",
        "description": "A plugin for tests",
        "author": "Tests",
        "version": "1.0.0",
        "pluginFile": "my_plugin.py",
    }
    data.update(overrides)
    return data


def make_plugin_dir(parent, name="my_plugin", meta_data=None, meta_text=None, logo=None, code=DEFAULT_CODE):
    """Create a plugin directory under `parent` and return its path.

    `meta_text` (str or bytes) is written as given; otherwise `meta_data` (a
    dict, default `meta()`) as JSON. `meta_data=False` leaves plugin.meta out.
    """
    directory = os.path.join(str(parent), name)
    os.makedirs(directory, exist_ok=True)
    meta_path = os.path.join(directory, "plugin.meta")
    if meta_text is not None:
        with open(meta_path, "wb") as handle:
            handle.write(meta_text if isinstance(meta_text, bytes) else meta_text.encode("utf-8"))
    elif meta_data is not False:
        with open(meta_path, "w", encoding="utf-8") as handle:
            json.dump(meta() if meta_data is None else meta_data, handle)
    if logo is not None:
        with open(os.path.join(directory, "logo.png"), "wb") as handle:
            handle.write(logo)
    with open(os.path.join(directory, name + ".py"), "w", encoding="utf-8") as handle:
        handle.write(code)
    return directory


def import_plugin_file(directory, name="my_plugin"):
    """Import the plugin file of `directory` as the host does; return the module."""
    path = os.path.join(directory, name + ".py")
    loader_info = importlib.util.spec_from_file_location(f"nimbo_test_plugin_{next(_names)}", path)
    module = importlib.util.module_from_spec(loader_info)
    loader_info.loader.exec_module(module)
    return module


def load_plugin(parent, **kwargs):
    """Make a plugin directory and return the Plugin its file builds (module attribute `plugin`)."""
    name = kwargs.get("name", "my_plugin")
    return import_plugin_file(make_plugin_dir(parent, **kwargs), name).plugin
