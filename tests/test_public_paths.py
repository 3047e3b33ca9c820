"""The public paths beside the ones fenced for newer interpreters (NIMBO_NEWER_API=0): the tests of the
code that has such paths, run again down the path older interpreters take."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

# The files whose tests reach every fenced path: copies of instances, optional attribute reads.
FILES = ["test_blocks_copy.py", "test_blocks_dict.py", "test_plugin.py"]


@pytest.mark.skipif(sys.version_info < (3, 13), reason="3.12 has only the public paths, which every run takes")
def test_the_public_paths_pass_the_same_tests():
    tests = Path(__file__).parent
    env = dict(os.environ, NIMBO_NEWER_API="0")
    result = subprocess.run(
        [
            sys.executable,
            "-m",
            "pytest",
            "-q",
            "-p",
            "no:cacheprovider",
            *(str(tests / name) for name in FILES),
            "-k",
            "not without_the_class and not without_kept",
        ],
        cwd=tests.parent,
        env=env,
        capture_output=True,
        text=True,
        timeout=900,
    )
    assert result.returncode == 0, result.stdout[-4000:] + result.stderr[-2000:]
