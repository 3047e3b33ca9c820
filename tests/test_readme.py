"""Every code snippet of the README runs as written.

Python snippets run one by one, each saved as a file and run in a fresh interpreter, from a folder that holds the
repository's examples (as a reader's checkout does); a ``print(...)  # value`` line must print
that value. Shell snippets run line by line with the kit's commands on PATH; the one that needs
the Slurm test cluster runs only when the cluster is there.
"""

import os
import re
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as handle:
    README = handle.read()
SNIPPETS = re.findall(r"^```(python|sh)\n(.*?)^```", README, flags=re.S | re.M)
PYTHON = [code for kind, code in SNIPPETS if kind == "python"]
SHELL = [code for kind, code in SNIPPETS if kind == "sh"]


@pytest.fixture
def checkout(tmp_path):
    os.symlink(os.path.join(ROOT, "examples"), tmp_path / "examples")
    os.symlink(os.path.join(ROOT, "README.md"), tmp_path / "README.md")
    return tmp_path


def expected_prints(code):
    """The values that ``print(...)  # value`` lines announce (comments that are prose are skipped)."""
    values = []
    for line in code.splitlines():
        match = re.match(r"\s*print\(.*\)\s+# (.*)$", line)
        if match and (match.group(1)[0] in "{['" or " " not in match.group(1)):
            values.append(match.group(1).strip())
    return values


def test_readme_has_the_snippets_it_promises():
    assert len(PYTHON) >= 3 and len(SHELL) >= 3
    assert any("nimbo-dev new" in code for code in SHELL)


@pytest.mark.parametrize("code", PYTHON, ids=[f"python{i}" for i in range(len(PYTHON))])
def test_python_snippet_runs(checkout, code):
    # Saved as a file, as a reader does: a Plugin finds its folder from the calling file.
    (checkout / "snippet.py").write_text(code)
    result = subprocess.run(
        [sys.executable, "snippet.py"], cwd=str(checkout), capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, result.stderr
    printed = result.stdout.splitlines()
    for value in expected_prints(code):
        assert value in printed, (value, printed)
        printed = printed[printed.index(value) + 1 :]


@pytest.mark.parametrize(
    "code",
    [pytest.param(code, marks=[pytest.mark.slurm] if "--remote slurm" in code else []) for code in SHELL],
    ids=[f"sh{i}" for i in range(len(SHELL))],
)
def test_shell_snippet_runs(checkout, code):
    if "--remote slurm" in code and os.environ.get("NIMBO_SLURM") != "1":
        pytest.skip("needs the Slurm test cluster: tools/slurm-testbed.sh start as root, then NIMBO_SLURM=1")
    env = {**os.environ, "PATH": os.path.dirname(sys.executable) + os.pathsep + os.environ["PATH"]}
    for line in code.strip().splitlines():
        result = subprocess.run(
            ["bash", "-c", line.replace("python ", sys.executable + " ", 1)],
            cwd=str(checkout),
            env=env,
            capture_output=True,
            text=True,
            timeout=300,
        )
        assert result.returncode == 0, (line, result.stdout, result.stderr)
