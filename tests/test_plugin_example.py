"""The demo plugin of examples/ and the kit's main job that drives it."""

import os
import subprocess
import sys

import pytest
from Server.RemotesManager import LocalRemote

from plugin_dirs import import_plugin_file

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")


@pytest.fixture(scope="module")
def demo():
    return import_plugin_file(os.path.join(EXAMPLES, "demo_plugin"), "demo_plugin").plugin


def test_demo_plugin_identity(demo):
    assert (demo.id, demo.pluginMeta.name, demo._filename) == ("demo_plugin", "Demo plugin", "demo_plugin.py")
    assert demo.logo.startswith("data:image/png;base64,iVBORw0KGgo")  # the PNG signature
    assert [b.id for b in demo.blocks] == ["demo_plugin.text_file", "demo_plugin.count_lines"]


@pytest.mark.parametrize("pattern, lines", [("", 3), ("pdb", 2), ("absent", 0), ("it's", 1)])
def test_counting_block_runs_its_shell_command(demo, tmp_path, pattern, lines):
    sample = tmp_path / "sample file.txt"
    sample.write_text("pdb one\nit's two\npdb three\n")
    block = demo.getBlock("demo_plugin.count_lines").copy()
    block._setRemote(LocalRemote(str(tmp_path)))
    block._updateVariables({"pattern": pattern})
    block._updateInputs({"file": str(sample)})
    assert block() == {"lines": lines}


def test_demo_plugin_runs_saves_and_checks_clean_through_nimbo_dev(tmp_path):
    # Run, save in a flow file, then check that saved flow against the plugin: nothing dropped.
    sample = tmp_path / "structures.txt"
    sample.write_text("pdb 1abc receptor\nligand LIG\npdb 2xyz apo form\n")
    nimbo_dev = os.path.join(os.path.dirname(sys.executable), "nimbo-dev")
    flow = str(tmp_path / "demo.flow")
    demo_dir = os.path.join(EXAMPLES, "demo_plugin")
    ran = subprocess.run(
        [
            nimbo_dev,
            "run",
            demo_dir,
            "count_lines",
            "--set",
            "pattern=pdb",
            "--input",
            f"file={sample}",
            "--flow",
            flow,
        ],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert ran.returncode == 0, ran.stderr
    assert '"lines": 2' in ran.stdout
    checked = subprocess.run(
        [nimbo_dev, "check", demo_dir, "--flow", flow], capture_output=True, text=True, timeout=120
    )
    # The one finding is the warning about the ID the kit rewrites ("Demo Plugin" on purpose).
    assert checked.returncode == 0 and "Problems (" not in checked.stdout, checked.stdout
    assert checked.stdout.endswith(
        "Warnings (1):\n  - plugin.meta: id 'Demo Plugin' becomes 'demo_plugin' (the kit "
        "keeps lower-case letters, digits and '_'); block IDs start with 'demo_plugin.'\n"
        "No problems that would make the host fail.\n"
    )
