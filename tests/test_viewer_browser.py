"""Previews drawn in a real headless Chromium (one shared by the session; skipped without it):
the example's scene is drawn with its box, a scene with one bad colour is reported and still
drawn, and the browser primitives other browser tests use."""

import pytest

from NimboAPI.devhost.browser import BrowserError
from test_structure_toolbox import TOOLBOX, TWO_CHAINS

# A blank canvas has about 0.1% of its pixels off the background; the example's scene about 14%.
DRAWN = 0.05
BOX_COLOUR = "#FF8800"


@pytest.fixture(scope="module")
def example_run(tmp_path_factory):
    from NimboAPI.devhost import DevHost

    host = DevHost(workdir=str(tmp_path_factory.mktemp("example")))
    toolbox = host.load_plugin(TOOLBOX)
    return host.run_block(
        toolbox.getBlock("structure_toolbox.pdb_summary"), inputs={"structure": TWO_CHAINS}, plugin=toolbox
    )


def test_screenshot_of_the_example_shows_the_structure_and_the_box(browser, example_run, tmp_path):
    info = example_run.screenshot(tmp_path / "example.png", browser=browser)
    assert info.path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert 1000 < info.width <= 1024 and 750 < info.height <= 768  # the viewer keeps a thin border
    assert info.problems == []
    assert info.drawn_share > DRAWN, info
    assert info.pixels_of(BOX_COLOUR) > 1000, info
    assert len(info.colours) > 50  # shaded atoms and bonds, not a flat shape


def test_scene_with_one_bad_colour_is_reported_and_still_drawn(browser, example_run, tmp_path):
    from NimboAPI.devhost.preview import preview_html

    # What the kit queues for setBackgroundColor("white"); alone, it makes the viewer draw nothing.
    actions = example_run.actions + [{"type": "setBackgroundColor", "data": {"color": "#white"}, "savedID": 1}]
    info = browser.screenshot(preview_html(actions, spin=False), tmp_path / "bad.png")
    assert [problem.split(":")[0] for problem in info.problems] == ["viewer action 5 (setBackgroundColor)"]
    assert "'#white' is not a colour '#RRGGBB'" in info.problems[0]
    assert browser.text("#nimbo-problems").startswith("Viewer problems")
    assert info.drawn_share > DRAWN and info.pixels_of(BOX_COLOUR) > 1000, info


def test_pages_can_be_driven(browser):
    browser.open(
        "data:text/html,<p id=out></p><input id=who><button onclick=\"out.textContent = 'Hi ' + who.value\">go</button>"
    )
    browser.fill("#who", "Ada")
    browser.click("button")
    assert browser.text("#out") == "Hi Ada"
    assert browser.evaluate("Promise.resolve(40 + 2)") == 42
    assert browser.wait_for("document.title === '' && 7") == 7
    with pytest.raises(BrowserError, match="script failed: ReferenceError: missing is not defined"):
        browser.evaluate("missing()")
    with pytest.raises(BrowserError, match="no element matches '#nothing'"):
        browser.click("#nothing")


def test_a_molecule_drawn_with_a_theme_loads(browser, tmp_path):
    from NimboAPI.devhost.preview import preview_html
    from NimboAPI.molstar import ColorTheme, MolRepresentations, MolstarThemeOptions

    theme = MolstarThemeOptions(representation=MolRepresentations.SPACEFILL, color=ColorTheme.chain_id)
    actions = [
        {
            "type": "addMolecule",
            "data": {
                "fileName": "x.pdb",
                "molContent": TWO_CHAINS,
                "options": {"label": "x", "theme": theme.model_dump()},
            },
        }
    ]
    # Before, the theme's representation hung from the structure and the viewer refused the scene.
    info = browser.screenshot(preview_html(actions, spin=False), tmp_path / "themed.png")
    assert info.problems == [] and info.drawn_share > 0.01, info
