"""The documentation site: its variable-type table covers the kit's types, its command-line
reference is the parser's, and it builds in strict mode (when the docs extra is installed)."""

import importlib.util
import os
import re
import subprocess
import sys

import pytest

from NimboAPI.plugins import VariableTypes

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DOCS = os.path.join(ROOT, "docs")


def read(*parts):
    with open(os.path.join(DOCS, *parts), encoding="utf-8") as handle:
        return handle.read()


def test_the_variable_type_table_has_one_row_per_member_with_its_value():
    rows = re.findall(
        r"^\| `VariableTypes\.(\w+)` \| `([^`]*)` \| ([^|]+) \| ([^|]+) \|$",
        read("guide", "plugin-model.md"),
        flags=re.M,
    )
    assert [name for name, *_ in rows] == list(VariableTypes.__members__)
    assert {name: value for name, value, *_ in rows} == {name: m.value for name, m in VariableTypes.__members__.items()}
    assert all(control.strip() and shape.strip() for _, _, control, shape in rows)


def cli_reference():
    found = importlib.util.spec_from_file_location("cli_reference", os.path.join(DOCS, "hooks", "cli_reference.py"))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def test_the_command_line_reference_is_written_from_the_parser():
    hook = cli_reference()
    from NimboAPI.devhost.cli import _parser

    text = hook.reference()
    commands = hook._subcommands(_parser())
    assert {"new", "check", "list", "run", "pack"} <= set(commands)
    for name, parser in commands.items():
        assert f"## nimbo-dev {name}\n" in text
        for action in parser._actions:
            for option in action.option_strings:
                assert option in text, (name, option)
    page = hook.on_page_markdown(read("reference", "cli.md"), page=None)
    assert hook.MARKER not in page and "## nimbo-dev pack" in page


def test_the_site_builds_in_strict_mode(tmp_path):
    pytest.importorskip("mkdocs", reason="the docs extra is not installed (pip install '.[docs]')")
    pytest.importorskip("mkdocstrings")
    result = subprocess.run(
        [sys.executable, "-m", "mkdocs", "build", "--strict", "--site-dir", str(tmp_path / "site")],
        cwd=ROOT,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert result.returncode == 0, result.stderr[-4000:]
    built = (tmp_path / "site" / "guide" / "plugin-model" / "index.html").read_text(encoding="utf-8")
    assert "CONSTRAINED_NUMBER_RANGE" in built
    assert "nimbo-dev pack" in (tmp_path / "site" / "reference" / "cli" / "index.html").read_text(encoding="utf-8")


def test_the_viewer_guide_has_every_action_with_the_pictures_it_names():
    from NimboAPI.molstar import MolstarAPI

    guide = read("guide", "viewer.md")
    sections = dict(re.findall(r"^### `(\w+)`\n(.*?)(?=^### |^The argument types|\Z)", guide, flags=re.S | re.M))
    actions = sorted(name for name in dir(MolstarAPI) if not name.startswith("_"))
    assert sorted(sections) == actions
    for name, text in sections.items():
        assert f"`{name}(" in text, name  # its signature
    shown = re.findall(r"!\[[^\]]+\]\(\.\./images/viewer/([^)]+)\)", guide)
    # Only the actions that draw nothing may go without a picture, and say so.
    assert {name for name in actions if not re.search(r"!\[", sections[name])} <= {"setSpin"}
    assert "no picture" in sections["setSpin"]
    folder = os.path.join(DOCS, "images", "viewer")
    kept = sorted(os.listdir(folder))
    assert sorted(shown) == kept  # every picture named is there, and none is left over
    for name in kept:
        with open(os.path.join(folder, name), "rb") as handle:
            assert handle.read(8) == b"\x89PNG\r\n\x1a\n", name
    assert sum(os.path.getsize(os.path.join(folder, name)) for name in kept) < 1_500_000


def test_each_picture_is_made_by_a_block_that_queues_its_action_and_nothing_the_preview_cannot_draw(
    nimbo_host, tmp_path
):
    found = importlib.util.spec_from_file_location("viewer_shots", os.path.join(ROOT, "tools", "viewer-shots.py"))
    shots = importlib.util.module_from_spec(found)
    found.loader.exec_module(shots)
    assert sorted(f"{name}.png" for name in shots.SHOTS) == sorted(os.listdir(os.path.join(DOCS, "images", "viewer")))
    shots.make_plugin(tmp_path / "viewer_tour")
    plugin = nimbo_host.load_plugin(str(tmp_path / "viewer_tour"))
    for name in shots.SHOTS:
        block = plugin.getBlock("viewer_tour." + shots.block_id(name))
        result = nimbo_host.run_block(block, inputs={"structure": str(shots.SAMPLE)})
        action = name.split("-")[0]
        assert {"focusResidue": "focus"}.get(action, action) in [queued["type"] for queued in result.actions], name
        assert result.viewer_problems == [], name
