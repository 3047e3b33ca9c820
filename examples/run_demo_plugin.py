"""Load the demo plugin the way the host does and take one of its blocks through a flow.

The host's own modules are stood in for by the developer's host layer (published below). Steps: import the plugin file, list its blocks as the front-end receives them, place
copies in a flow, run them on the local machine, save the counting block's entry as a flow file
holds it, and restore a fresh copy from that entry.

Run with the kit installed: ``bash tools/example.sh`` (or ``python examples/run_demo_plugin.py``).
"""

import importlib.util
import json
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
from NimboAPI.devhost import host  # noqa: E402

host.install()

from NimboAPI.plugins import Plugin  # noqa: E402
from Server.FlowManager import Flow  # noqa: E402
from Server.RemotesManager import LocalRemote  # noqa: E402

PLUGIN_DIR = os.path.join(HERE, "demo_plugin")
SAMPLE = "pdb 1abc receptor\nligand LIG\npdb 2xyz apo form\n"


def load_plugin(directory):
    """Import the plugin's file as the host does and return the Plugin it built."""
    with open(os.path.join(directory, "plugin.meta"), encoding="utf-8") as handle:
        plugin_file = json.load(handle)["pluginFile"]
    loader_info = importlib.util.spec_from_file_location("demo_plugin", os.path.join(directory, plugin_file))
    module = importlib.util.module_from_spec(loader_info)
    loader_info.loader.exec_module(module)
    return next(value for value in vars(module).values() if isinstance(value, Plugin))


def describe(listed):
    """One line of a block's full dictionary."""
    ids = lambda variables: ", ".join(v["id"] for v in variables) or "-"  # noqa: E731
    inputs = [v for group in listed["inputs"] for v in group["variables"]]
    return (f"{listed['id']:<26} {listed['type']:<6} {listed['name']!r:<14} settings: {ids(listed['variables'])}; "
            f"inputs: {ids(inputs)}; outputs: {ids(listed['outputs'])}")


def main():
    plugin = load_plugin(PLUGIN_DIR)
    meta = plugin.pluginMeta
    print(f"Plugin {plugin.id!r}: {meta.name} {meta.version} by {meta.author}, platforms {', '.join(meta.platforms)}")
    print(f"  loaded from {os.path.relpath(plugin._path, os.path.dirname(HERE))}/{plugin._filename}, logo {len(plugin.logo)} characters "
          f"as a data URL")
    print("Blocks:")
    for block in plugin.blocks:
        print("  " + describe(block._toDict()))

    with tempfile.TemporaryDirectory() as work:
        sample = os.path.join(work, "structures.txt")
        with open(sample, "w", encoding="utf-8") as handle:
            handle.write(SAMPLE)

        picker = plugin.getBlock("demo_plugin.text_file").copy()
        counter = plugin.getBlock("demo_plugin.count_lines").copy()
        flow = Flow(path=os.path.join(work, "demo.flow"), blocks=[picker, counter])
        remote = LocalRemote(workDir=work)
        for placed_id, block in enumerate((picker, counter), start=1):
            block._parseInternalVariables({"isPlaced": True, "placedID": placed_id,
                                           "position": {"x": 200 * placed_id, "y": 100}})
            block.flow = flow
            block._setRemote(remote)
        print(f"Placed copies in {os.path.basename(flow.path)}: "
              + ", ".join(f"#{b._placedID} {b.id}" for b in flow.blocks))

        # What the front-end sends: a chosen file and a pattern; the host passes outputs along connections.
        picker._updateVariables({"file": sample})
        picker._cleanRun()
        picked = picker()
        counter._updateVariables({"pattern": "pdb"})
        counter._updateInputs({"file": picked["file"]})
        counter._cleanRun()
        outputs = counter()
        print(f"Ran on the {remote.name!r} remote: {os.path.basename(picked['file'])} has {outputs['lines']} "
              f"lines containing {counter.variables['pattern']!r}")

        counter._finishedExecution = True
        saved = counter._minimalEncode()
        flow.write()
        print(f"Saved entry ({len(json.dumps(saved))} bytes of JSON): "
              f"variables {[(v['id'], v['value']) for v in saved['variables']]}, "
              f"outputs {[(v['id'], v['value']) for v in saved['outputs']]}")

        with open(flow.path, encoding="utf-8") as handle:
            entry = json.load(handle)["blocks"][1]
        restored = plugin.getBlock("demo_plugin.count_lines").copy()
        restored._parseInternalVariables(entry)
        same = restored._minimalEncode() == saved and restored.outputs == outputs
        print(f"Restored #{restored._placedID} {restored.id} from the flow file: outputs {restored.outputs}, "
              f"settings {restored.variables}; {'identical to' if same else 'DIFFERENT from'} the saved block")
        return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
