"""``nimbo-dev serve`` over plain HTTP: the token, the routes, the endpoint contract, the forms'
checks, runs and reloading the plugin folder."""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import sys
import urllib.request

import pytest

pytest.importorskip("starlette", reason="the workbench extra is not installed")
pytest.importorskip("uvicorn", reason="the workbench extra is not installed")

from NimboAPI.devhost.cli import main
from NimboAPI.devhost.serve import Workbench
from serve_helpers import make_probe, request, rewrite, run_form

EXAMPLE = os.path.join(os.path.dirname(__file__), os.pardir, "examples", "structure_toolbox")


@pytest.fixture(scope="module")
def example():
    with Workbench(EXAMPLE, echo=False) as workbench:
        yield workbench


@pytest.fixture
def probe(tmp_path):
    # Each test has a probe folder of its own, all in one process: the helper module of an
    # earlier one must not stand in for this one's (a served folder is alone in its process).
    sys.modules.pop("helper", None)
    with Workbench(make_probe(tmp_path), echo=False) as workbench:
        yield workbench


# -- the token -------------------------------------------------------------------------------

ROUTES = [
    "/",
    "/api/plugin",
    "/api/files",
    "/static/gallery.js",
    "/plugins/pages/structure_toolbox.samples",
    "/plugins/pages/structure_toolbox.samples/samples",
]


@pytest.mark.parametrize("path", ROUTES)
def test_every_route_needs_the_token(example, path):
    assert request(example, path, token=None).status == 403
    assert request(example, path, token="not-the-token").status == 403
    good = request(example, path)
    assert good.status == 200
    # The cookie that the token sets lets the page's own requests through without the token.
    cookie = good.headers["set-cookie"].split(";")[0]
    assert "HttpOnly" in good.headers["set-cookie"] and "SameSite=Strict" in good.headers["set-cookie"]
    assert request(example, path, token=None, headers={"Cookie": cookie}).status == 200
    assert request(example, path, token=None, headers={"Cookie": cookie.split("=")[0] + "=wrong"}).status == 403


def test_a_host_name_other_than_the_loopback_is_refused(example):
    # A name of the attacker's that resolves to 127.0.0.1 (DNS rebinding) carries the cookie of that name only.
    assert request(example, "/api/plugin", headers={"Host": f"attacker.example:{example.port}"}).status == 403
    assert request(example, "/api/plugin", headers={"Host": f"localhost:{example.port}"}).status == 200


def test_a_run_needs_the_token_too(example):
    form = {"inputs": {"structure": os.path.join(EXAMPLE, "data", "two_chains_ligand.pdb")}}
    runs = len(example.runs)
    assert request(example, "/api/blocks/structure_toolbox.pdb_summary/run", "POST", form, token=None).status == 403
    assert len(example.runs) == runs


# -- routes and methods ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "method, path, status, kind",
    [
        ("GET", "/", 200, "text/html"),
        ("GET", "/plugins/pages/structure_toolbox.samples", 200, "text/html"),
        ("GET", "/plugins/pages/structure_toolbox.samples/", 200, "text/html"),
        ("GET", "/plugins/pages/structure_toolbox.samples/samples", 200, "application/json"),
        ("POST", "/plugins/pages/structure_toolbox.samples/samples", 405, "application/json"),
        ("DELETE", "/plugins/pages/structure_toolbox.samples/samples", 405, "application/json"),
        ("POST", "/plugins/pages/structure_toolbox.samples", 405, "application/json"),
        ("GET", "/plugins/pages/structure_toolbox.nothing", 404, "application/json"),
        ("GET", "/plugins/pages/structure_toolbox.samples/nothing", 404, "application/json"),
        ("GET", "/api/runs/12345", 404, "application/json"),
        ("GET", "/api/blocks/structure_toolbox.pdb_summary/run", 405, None),
        ("POST", "/api/blocks/structure_toolbox.no_such_block/run", 404, "application/json"),
        ("GET", "/static/other.txt", 404, "application/json"),
    ],
)
def test_routes_and_methods(example, method, path, status, kind):
    answer = request(example, path, method, raw=b"" if method != "GET" else None)
    assert answer.status == status, answer.body
    if kind is not None:
        assert answer.headers["content-type"].startswith(kind)
    if status == 405 and path.startswith("/plugins/pages/structure_toolbox.samples/"):
        assert answer.headers["allow"] == "GET"


def test_the_example_page_and_its_endpoint(example):
    page = request(example, "/plugins/pages/structure_toolbox.samples")
    with open(os.path.join(EXAMPLE, "Pages", "samples.html"), "rb") as handle:
        assert page.body == handle.read()
    assert request(example, "/plugins/pages/structure_toolbox.samples/samples").json() == {
        "samples": ["three_chains.pdb", "two_chains_ligand.pdb"]
    }


def test_the_plugin_as_the_front_end_receives_it(example):
    plugin = request(example, "/api/plugin").json()
    assert plugin["ok"] and plugin["id"] == "structure_toolbox"
    summary = next(block for block in plugin["blocks"] if block["id"] == "structure_toolbox.pdb_summary")
    assert [group["id"] for group in summary["inputs"]] == ["default"]
    assert summary["variables"][0]["id"] == "ligand" and summary["variables"][0]["type"] == "string"
    assert plugin["pages"] == [
        {
            "id": "structure_toolbox.samples",
            "name": "Sample structures",
            "description": "The structures that come with the toolbox",
            "hidden": False,
            "html": "samples.html",
            "path": "/",
            "url": "/plugins/pages/structure_toolbox.samples",
            "endpoints": [{"url": "/plugins/pages/structure_toolbox.samples/samples", "methods": ["GET"]}],
        }
    ]
    files = request(example, "/api/files").json()["files"]
    assert "data/two_chains_ligand.pdb" in files and not any("__pycache__" in name for name in files)


# -- the endpoint contract -------------------------------------------------------------------


@pytest.mark.parametrize(
    "method, path, body, status, answer",
    [
        ("GET", "/add?a=2&b=3", None, 200, {"sum": 5.0}),
        ("GET", "/add?a=2", None, 200, {"sum": 2.0}),
        ("POST", "/add?a=1", {"b": 4}, 200, {"sum": 5.0}),
        ("POST", "/add?a=1&b=9", {"b": 4}, 200, {"sum": 5.0}),  # the body's member wins
        ("POST", "/all?tag=x&tag=y", {"n": [1, 2]}, 200, {"tag": ["x", "y"], "n": [1, 2]}),
        ("GET", "/add", None, 400, {"error": "missing argument(s) 'a'"}),
        ("GET", "/add?a=1&c=2", None, 400, {"error": "unexpected argument(s) 'c' (the function takes: a, b)"}),
        ("POST", "/add", [1, 2], 400, {"error": "a JSON body must be an object of arguments, got list"}),
        ("GET", "/all", None, 405, {"error": "GET is not a method of this endpoint (it takes POST)"}),
        ("GET", "/odd", None, 500, None),
    ],
)
def test_endpoint_arguments_and_answers(probe, method, path, body, status, answer):
    got = request(probe, "/plugins/pages/probe.tools" + path, method, body, raw=b"" if method == "POST" else None)
    assert got.status == status, got.body
    if answer is not None:
        assert got.json() == answer
    else:
        assert "JSON cannot encode" in got.json()["error"]


def test_endpoint_errors_empty_answers_bytes_and_form_bodies(probe, capfd):
    failed = request(probe, "/plugins/pages/probe.tools/fails")
    assert failed.status == 500
    assert failed.json()["error"] == "ValueError: no such structure"
    assert 'raise ValueError("no such structure")' in failed.json()["traceback"]
    assert "serve" not in failed.json()["traceback"]  # the plugin's frames only
    assert "no such structure" in capfd.readouterr().err
    nothing = request(probe, "/plugins/pages/probe.tools/nothing")
    assert nothing.status == 204 and nothing.body == b""
    data = request(probe, "/plugins/pages/probe.tools/bytes")
    assert data.body == b"\x00\x01" and data.headers["content-type"] == "application/octet-stream"
    form = request(
        probe,
        "/plugins/pages/probe.tools/add",
        "POST",
        raw=b"a=1&b=2",
        headers={"Content-Type": "application/x-www-form-urlencoded"},
    )
    assert form.json() == {"sum": 3.0}
    text = request(probe, "/plugins/pages/probe.tools/add", "POST", raw=b"a", headers={"Content-Type": "text/plain"})
    assert text.status == 415


# -- forms and runs --------------------------------------------------------------------------


def _set_message(tmp_path, capsys, plugin_dir, block, option):
    """What ``nimbo-dev run`` says for ``option`` (an --set or --input argument)."""
    assert main(["run", plugin_dir, block, *option, "--workdir", str(tmp_path / "cli")]) == 1
    return capsys.readouterr().err.removeprefix("nimbo-dev: error: ").strip()


@pytest.mark.parametrize(
    "form, option",
    [
        ({"settings": {"count": "abc"}}, ["--set", "count=abc"]),
        ({"settings": {"steps": "2.5"}}, ["--set", "steps=2.5"]),
        ({"settings": {"mode": {"value": "medium"}}}, ["--set", "mode=medium"]),
        ({"settings": {"box": {"group": {"size": "big"}}}}, ["--set", 'box={"size": "big"}']),
        ({"settings": {"rows": {"rows": [{"name": "a", "n": "x"}]}}}, ["--set", 'rows=[{"name": "a", "n": "x"}]']),
        ({"settings": {"nope": "1"}}, ["--set", "nope=1"]),
        ({"inputGroup": "by_code", "inputs": {"code": {"value": 5}}}, None),
    ],
)
def test_a_bad_value_gets_the_message_of_set(probe, tmp_path, capsys, form, option):
    answer = request(probe, "/api/blocks/probe.probe/run", "POST", form)
    assert answer.status == 400
    if option is not None:
        assert answer.json()["error"] == _set_message(tmp_path, capsys, probe.folder.directory, "probe", option)
    else:
        assert answer.json()["error"] == "input 'code': expects text (string), got 5"
    assert not probe.runs.running


def test_a_form_runs_the_block_with_each_kind_of_field(probe):
    state = run_form(
        probe,
        "probe.probe",
        {
            "settings": {
                "count": "2.5",
                "steps": "4",
                "mode": {"value": "slow"},
                "verbose": {"value": True},
                "box": {"group": {"size": "12"}},
                "rows": {"rows": [{"name": "a", "n": "1"}]},
            },
            "inputGroup": "by_code",
            "inputs": {"code": "XYZ"},
        },
    )
    assert state["state"] == "finished", state["error"]
    echo = state["result"]["outputs"]["echo"]
    assert echo == {
        "settings": {
            "count": 2.5,
            "steps": 4,
            "mode": "slow",
            "verbose": True,
            "box": {"size": 12},
            "rows": [{"name": "a", "n": 1}],
        },
        "inputs": {"code": "XYZ"},
    }
    assert state["result"]["printed"] == "hello 2.5\n"
    assert {"kind": "print", "text": "hello 2.5"} in state["events"]
    # An emptied number field is no value: the declared default stays.
    state = run_form(probe, "probe.probe", {"settings": {"count": ""}})
    assert state["result"]["outputs"]["echo"]["settings"]["count"] == 1


def test_the_example_block_runs_from_its_form(example):
    form = {
        "inputs": {"structure": os.path.join(os.path.abspath(EXAMPLE), "data", "two_chains_ligand.pdb")},
        "remote": "local",
    }
    state = run_form(example, "structure_toolbox.pdb_summary", form)
    assert state["state"] == "finished", state["error"]
    result = state["result"]
    assert result["outputs"]["chains"] == ["A", "B"]
    assert "two_chains_ligand.pdb:" in result["printed"]
    assert [action["type"] for action in result["actions"]][:1] == ["addMolecule"]
    preview = request(example, f"/api/runs/{state['id']}/preview")
    assert preview.status == 200 and preview.headers["content-type"].startswith("text/html")


@pytest.mark.parametrize(
    "form, error",
    [
        ({"inputs": {}}, "required value missing: structure (block structure_toolbox.pdb_summary)"),
        ({"inputs": {"structure": "/nonexistent/x.pdb"}, "remote": "nowhere"}, "remote"),
    ],
)
def test_a_run_that_cannot_start_says_why(example, form, error):
    state = run_form(example, "structure_toolbox.pdb_summary", form)
    assert state["state"] == "failed"
    assert error in state["error"]


def test_an_unknown_input_group_is_refused(probe):
    answer = request(probe, "/api/blocks/probe.probe/run", "POST", {"inputGroup": "by_mail"})
    assert answer.status == 400
    assert answer.json()["error"] == "no input group 'by_mail' (groups: by_file, by_code)"


def test_an_upload_lands_in_the_work_folder_not_the_plugin(probe):
    answer = request(probe, "/api/upload?name=../../x.pdb", "POST", raw=b"ATOM\n")
    path = answer.json()["path"]
    assert os.path.basename(path) == "x.pdb" and path.startswith(probe.workdir + os.sep)
    with open(path, "rb") as handle:
        assert handle.read() == b"ATOM\n"
    generation = request(probe, "/api/plugin").json()["generation"]
    request(probe, "/api/upload?name=x.pdb", "POST", raw=b"ATOM\n")
    assert request(probe, "/api/plugin").json()["generation"] == generation


# -- reloading -------------------------------------------------------------------------------


def test_a_change_is_picked_up_and_a_plugin_that_stops_loading_shows_the_findings(probe):
    directory = probe.folder.directory
    code_path = os.path.join(directory, "probe.py")
    with open(code_path, encoding="utf-8") as handle:
        code = handle.read()
    first = request(probe, "/api/plugin").json()
    assert first["blocks"][0]["name"] == "Probe"

    rewrite(code_path, code.replace('"Probe", "Echoes its values"', '"Probe two", "Echoes its values"'))
    second = request(probe, "/api/plugin").json()
    assert second["blocks"][0]["name"] == "Probe two" and second["generation"] == first["generation"] + 1

    # A helper module beside the plugin file is read again too.
    rewrite(os.path.join(directory, "helper.py"), 'GREETING = "bonjour"\n')
    assert run_form(probe, "probe.probe", {})["result"]["printed"].startswith("bonjour")

    rewrite(code_path, code + "\nraise RuntimeError('half-written')\n")
    broken = request(probe, "/api/plugin").json()
    assert not broken["ok"]
    assert re.search(r"loading probe\.py failed \(probe\.py, line \d+\): RuntimeError: half-written", broken["report"])
    assert broken["report"].startswith(f"Plugin folder {directory}: could not be loaded.")
    assert request(probe, "/plugins/pages/probe.tools/add?a=1").status == 503
    assert request(probe, "/api/blocks/probe.probe/run", "POST", {}).status == 409

    rewrite(code_path, code)
    assert request(probe, "/api/plugin").json()["ok"]
    assert request(probe, "/plugins/pages/probe.tools/add?a=1").json() == {"sum": 1.0}


def test_the_findings_are_those_of_check(tmp_path, capsys):
    directory = make_probe(tmp_path)
    rewrite(os.path.join(directory, "plugin.meta"), '{"id": "probe", "pluginFile": "gone.py"}')
    with Workbench(directory, echo=False) as workbench:
        report = request(workbench, "/api/plugin").json()["report"]
    assert main(["check", directory]) == 1
    assert capsys.readouterr().out.strip() == report


# -- the command -----------------------------------------------------------------------------


def test_the_command_prints_an_address_that_works(tmp_path):
    plugin = shutil.copytree(EXAMPLE, tmp_path / "toolbox")
    command = [sys.executable, "-m", "NimboAPI.devhost", "serve", str(plugin)]
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as server:
        try:
            line = server.stdout.readline()
            url = re.search(r"at (http://127\.0\.0\.1:\d+/\?token=\S+)", line).group(1)
            with urllib.request.urlopen(url.replace("/?", "/api/plugin?"), timeout=30) as answer:
                assert b'"id":"structure_toolbox"' in answer.read()
        finally:
            server.terminate()
        # SIGTERM ends it as it ends `run`: the server stops, then the command with 128 + 15.
        assert server.wait(30) == 143


def test_the_command_refuses_a_missing_folder_in_one_line(tmp_path, capsys):
    assert main(["serve", str(tmp_path / "nothing")]) == 1
    assert capsys.readouterr().err == f"nimbo-dev: error: no such plugin folder: {tmp_path / 'nothing'}\n"


def test_a_slurm_block_on_the_standin_cluster_reports_its_jobs_while_it_waits(example):
    form = {
        "inputs": {"structure": os.path.join(os.path.abspath(EXAMPLE), "data", "three_chains.pdb")},
        "remote": "standin",
    }
    state = run_form(example, "structure_toolbox.chain_jobs", form, timeout=120)
    assert state["state"] == "finished", state["error"]
    assert [row["chain"] for row in state["result"]["outputs"]["per_chain"]] == ["A", "B", "C"]
    progress = [event["text"] for event in state["events"] if event["kind"] == "progress"]
    assert progress and progress[-1].startswith("slurm: block COMPLETED; jobs: 3 COMPLETED;")
    assert state["result"]["slurm"].startswith("COMPLETED")


def test_the_configuration_saved_from_the_page_reaches_the_next_run_and_survives_a_reload(tmp_path):
    plugin = shutil.copytree(EXAMPLE, tmp_path / "toolbox")
    config = tmp_path / "toolbox.config"
    with Workbench(str(plugin), echo=False, config=str(config)) as workbench:
        described = request(workbench, "/api/plugin").json()["configs"]
        assert [c["id"] for c in described] == ["structure_toolbox.config.settings"]
        bad = request(
            workbench, "/api/config/structure_toolbox.config.settings", "POST", {"settings": {"box_margin": "wide"}}
        )
        assert bad.status == 400
        assert bad.json()["error"] == "setting 'box_margin': expects a number (number), got 'wide'"
        saved = request(
            workbench,
            "/api/config/structure_toolbox.config.settings",
            "POST",
            {"settings": {"box_margin": "5", "water_names": "HOH"}},
        )
        assert saved.json()["config"] == {"water_names": "HOH", "box_margin": 5}
        assert json.loads(config.read_text()) == {"water_names": "HOH", "box_margin": 5}

        rewrite(str(plugin / "structure_toolbox.py"), (plugin / "structure_toolbox.py").read_text() + "\n# changed\n")
        after = request(workbench, "/api/plugin").json()["configs"][0]["variables"]
        assert {v["id"]: v["value"] for v in after} == {"water_names": "HOH", "box_margin": 5}

        def box_corner() -> float:
            form = {"inputs": {"structure": str(plugin / "data" / "two_chains_ligand.pdb")}}
            actions = run_form(workbench, "structure_toolbox.pdb_summary", form)["result"]["actions"]
            return next(action for action in actions if action["type"] == "addBox")["data"]["position"]["x0"]

        # The ligand's box starts the margin before the ligand: 3 further out with 5 than with 2.
        wide = box_corner()
        request(workbench, "/api/config/structure_toolbox.config.settings", "POST", {"settings": {"box_margin": "2"}})
        assert box_corner() - wide == pytest.approx(3)


def test_a_port_in_use_is_refused_in_one_line_and_leaves_no_folder(example, capsys, tmp_path, monkeypatch):
    monkeypatch.setattr("tempfile.tempdir", str(tmp_path))
    assert main(["serve", EXAMPLE, "--port", str(example.port)]) == 1
    assert capsys.readouterr().err.startswith(f"nimbo-dev: error: cannot listen on 127.0.0.1:{example.port}: ")
    assert os.listdir(tmp_path) == []
