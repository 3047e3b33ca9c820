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


def test_main_job_report():
    result = subprocess.run([sys.executable, "run_demo_plugin.py"], cwd=EXAMPLES, capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "Plugin 'demo_plugin': Demo plugin 1.0.0 by NimboAPI examples, platforms linux, macos_intel, " \
                       "macos_arm"
    assert lines[3].split()[:2] == ["demo_plugin.text_file", "input"]
    assert lines[4].split()[:2] == ["demo_plugin.count_lines", "base"]
    assert "structures.txt has 2 lines containing 'pdb'" in lines[6]
    assert lines[-1].endswith("identical to the saved block")
