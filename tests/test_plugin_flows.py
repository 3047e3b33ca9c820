"""Preset flows of a plugin, read through the host's Flow class."""

import json
import logging
import os
import sys

import pytest
from Server.FlowManager import Flow

from helpers import nimbo_records
from NimboAPI.plugins import Plugin
from plugin_dirs import load_plugin


def write_flow(folder, name, content=None):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "w", encoding="utf-8") as handle:
        handle.write(json.dumps(content if content is not None else {"name": name, "blocks": [{}, {}]}))
    return os.path.join(folder, name)


@pytest.fixture
def plugin(tmp_path):
    return load_plugin(tmp_path)


@pytest.fixture
def flows_dir(plugin):
    return os.path.join(plugin._path, "Flows")


@pytest.fixture
def read_calls(monkeypatch):
    calls = []
    original = Flow.read.__func__

    def read(cls, path):
        calls.append(path)
        return original(cls, path)

    monkeypatch.setattr(Flow, "read", classmethod(read))
    return calls


def test_only_flow_files_are_read_and_described(plugin, flows_dir, read_calls):
    path = write_flow(flows_dir, "a.flow", {"name": "Docking", "description": "Dock one ligand", "blocks": [{}]})
    write_flow(flows_dir, "b.txt")
    write_flow(flows_dir, "c.FLOW")
    os.makedirs(os.path.join(flows_dir, "nested"))
    write_flow(os.path.join(flows_dir, "nested"), "d.flow")
    assert plugin._flows == [
        {
            "name": "Docking",
            "path": path,
            "pluginID": "my_plugin",
            "pluginName": "My plugin",
            "description": "Dock one ligand",
            "blocks": 1,
        }
    ]
    assert read_calls == [path]


def test_unreadable_flow_is_logged_and_left_out(plugin, flows_dir, nimbo_log):
    good = [write_flow(flows_dir, name) for name in ("one.flow", "two.flow")]
    broken = write_flow(flows_dir, "broken.flow", [1])
    flows = plugin._flows
    assert sorted(f["path"] for f in flows) == good
    assert nimbo_records(nimbo_log) == [
        (logging.ERROR, f"Error reading preset flow file {broken}: Not a flow file: {broken}")
    ]
    error = [r for r in nimbo_log.records if r.name == "Nimbo"][0]
    assert error.args[0] == broken and isinstance(error.args[1], ValueError)


def test_read_afresh_each_time(plugin, flows_dir):
    assert plugin._flows == []
    write_flow(flows_dir, "a.flow")
    first = plugin._flows
    assert len(first) == 1 and plugin._flows is not first


def test_host_is_imported_only_when_the_folder_exists(plugin, flows_dir, monkeypatch):
    monkeypatch.setitem(sys.modules, "Server.FlowManager", None)  # importing it now fails
    assert plugin._flows == []
    os.makedirs(flows_dir)
    with pytest.raises(ImportError):
        plugin._flows


def test_description_failure_propagates(plugin, flows_dir, monkeypatch):
    write_flow(flows_dir, "a.flow")

    def fail(cls, flow, pluginID="", pluginName=""):
        raise RuntimeError("cannot describe " + pluginID)

    monkeypatch.setattr(Flow, "flowProperties", classmethod(fail))
    with pytest.raises(RuntimeError, match="cannot describe my_plugin"):
        plugin._flows


def test_without_metadata_flows_cannot_be_described(tmp_path):
    bare = Plugin(noMetaLoad=True)
    bare._path = str(tmp_path)
    write_flow(os.path.join(str(tmp_path), "Flows"), "a.flow")
    with pytest.raises(AttributeError):
        bare._flows


def test_flows_entry_that_is_a_file(plugin, flows_dir):
    with open(flows_dir, "w", encoding="utf-8") as handle:
        handle.write("")
    with pytest.raises(NotADirectoryError):
        plugin._flows


def test_collecting_blocks_reads_the_flows_too(plugin, flows_dir, nimbo_log):
    broken = write_flow(flows_dir, "broken.flow", [])
    plugin._addBlocks()
    assert (logging.ERROR, f"Error reading preset flow file {broken}: Not a flow file: {broken}") in nimbo_records(
        nimbo_log
    )
