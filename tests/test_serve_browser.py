"""``nimbo-dev serve`` in a real browser: the gallery's form runs the example's block and shows
its outputs, a bad value shows the checker's message, a page's own script calls its endpoint,
and nothing loads without the token. One browser for the session (the ``browser`` fixture)."""

from __future__ import annotations

import json
import os
import sys

import pytest

pytest.importorskip("starlette", reason="the workbench extra is not installed")

from NimboAPI.devhost.serve import Workbench
from serve_helpers import make_probe

EXAMPLE = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir, "examples", "structure_toolbox"))


@pytest.fixture(scope="module")
def example():
    with Workbench(EXAMPLE, echo=False) as workbench:
        yield workbench


def test_without_the_token_the_browser_gets_nothing(browser, tmp_path):
    # A workbench the browser has never visited: it holds no cookie for it.
    with Workbench(make_probe(tmp_path), echo=False) as workbench:
        browser.open(f"http://127.0.0.1:{workbench.port}/")
        text = browser.wait_for("document.body && document.body.innerText")
        assert "missing or wrong token" in text
        assert "Probe" not in text


def test_a_bad_value_shows_the_checkers_message_and_every_kind_of_field_runs(browser, tmp_path):
    sys.modules.pop("helper", None)
    with Workbench(make_probe(tmp_path), echo=False) as workbench:
        browser.open(workbench.url)
        browser.wait_for("document.body.dataset.ready === 'true'")
        browser.fill("section[data-block='probe.probe'] input[name=count]", "abc")
        browser.click("section[data-block='probe.probe'] button.run")
        message = browser.wait_for("document.querySelector(\"section[data-block='probe.probe'] .error\").textContent")
        assert message == "setting 'count': expects a number (number), got 'abc'"
        assert len(workbench.runs) == 0

        # Mended, with a field of every other kind set, the same form runs.
        probe = "section[data-block='probe.probe']"
        browser.fill(f"{probe} input[name=count]", "2")
        browser.fill(f"{probe} select[name=mode]", "1")  # the second allowed value
        browser.click(f"{probe} input[name=verbose]")
        browser.fill(f"{probe} fieldset[data-variable=box] input[name=size]", "12")
        browser.click(f"{probe} button.add-row")
        browser.fill(f"{probe} table[data-variable=rows] tr:last-child input[name=name]", "a")
        browser.fill(f"{probe} table[data-variable=rows] tr:last-child input[name=n]", "1")
        browser.fill(f"{probe} select[name=inputGroup]", "by_code")
        browser.fill(f"{probe} input[name=code]", "XYZ")
        browser.click(f"{probe} button.run")
        outputs = browser.wait_for(f'document.querySelector("{probe} pre.outputs")?.textContent')
        assert json.loads(outputs)["echo"] == {
            "settings": {
                "count": 2,
                "steps": 3,
                "mode": "slow",
                "verbose": True,
                "box": {"size": 12},
                "rows": [{"name": "a", "n": 1}],
            },
            "inputs": {"code": "XYZ"},
        }
        assert browser.text(f"{probe} .error") == ""


def test_a_page_script_calls_its_endpoint_and_shows_the_answer(browser, example):
    browser.open(f"http://127.0.0.1:{example.port}/plugins/pages/structure_toolbox.samples?token={example.token}")
    items = browser.wait_for("[...document.querySelectorAll('#samples li')].map(li => li.textContent).join(',')")
    assert items == "three_chains.pdb,two_chains_ligand.pdb"


# Last: leaving a page whose viewer draws takes the browser a few seconds.
def test_the_form_runs_the_example_block_and_shows_its_outputs(browser, example):
    browser.open(example.url)
    browser.wait_for("document.body.dataset.ready === 'true'")
    block = "section[data-block='structure_toolbox.pdb_summary']"
    # A path relative to the plugin folder, as the file field's list offers it.
    browser.fill(f"{block} input[name=structure]", "data/two_chains_ligand.pdb")
    browser.click(f"{block} button.run")
    outputs = browser.wait_for(f'document.querySelector("{block} pre.outputs")?.textContent')
    assert json.loads(outputs)["chains"] == ["A", "B"]
    assert "75 atoms" in browser.evaluate(f'document.querySelector("{block} pre.printed").textContent')
    assert browser.evaluate(f'document.querySelector("{block} .state").textContent') == "finished"
    # The viewer beside them: the preview page of the run, the Mol* viewer started in it.
    viewer = f'document.querySelector("{block} iframe.viewer")'
    assert browser.evaluate(f"{viewer}.getAttribute('src')").endswith("/preview")
    assert browser.wait_for(f"{viewer}.contentDocument?.querySelector('canvas') !== null", timeout=60)
    # A spinning scene keeps the software renderer busy: the shared browser is left on an empty page.
    browser.open("about:blank")
