"""A built wheel installs and runs where no compiler is: tools/wheel-smoke.sh on the wheel of
this interpreter in dist/ (built by tools/wheels.sh). Runs when NIMBO_WHEEL_TEST=1."""

import glob
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

pytestmark = [
    pytest.mark.wheel,
    pytest.mark.skipif(
        os.environ.get("NIMBO_WHEEL_TEST") != "1", reason="set NIMBO_WHEEL_TEST=1 after tools/wheels.sh"
    ),
]


def test_the_wheel_installs_and_runs_without_a_compiler():
    tag = f"cp{sys.version_info.major}{sys.version_info.minor}"
    wheels = glob.glob(os.path.join(ROOT, "dist", f"*-{tag}-{tag}-manylinux*.whl"))
    assert wheels, f"no {tag} manylinux wheel in dist/: run tools/wheels.sh first"
    result = subprocess.run(
        ["bash", os.path.join(ROOT, "tools", "wheel-smoke.sh"), wheels[0]], capture_output=True, text=True, timeout=900
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert "installs and runs without a compiler" in result.stdout
