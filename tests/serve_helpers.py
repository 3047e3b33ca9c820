"""A plugin folder and an HTTP client for the tests of ``nimbo-dev serve``."""

from __future__ import annotations

import json
import os
import time
import urllib.error
import urllib.request
from typing import Any

from plugin_dirs import make_plugin_dir, meta

# A plugin with a setting of each kind the forms handle and a page whose endpoints show the
# calling contract: arguments from the query and the body, each kind of return value, errors.
PROBE_CODE = """
from NimboAPI.plugins import (Plugin, PluginBlock, PluginEndpoint, PluginPage, PluginVariable, VariableGroup,
                              VariableList, VariableTypes)
from helper import GREETING

plugin = Plugin()


def act(block):
    print(GREETING, block.variables["count"])
    block.setOutput("echo", {"settings": block.variables, "inputs": block.inputs})


probe = PluginBlock(
    "Probe", "Echoes its values", action=act,
    variables=[
        PluginVariable("count", "Count", "a number", VariableTypes.NUMBER, 1),
        PluginVariable("steps", "Steps", "a whole number", VariableTypes.INTEGER, 3),
        PluginVariable("mode", "Mode", "a choice", VariableTypes.STRING, "fast", allowedValues=["fast", "slow"]),
        PluginVariable("verbose", "Verbose", "a flag", VariableTypes.BOOLEAN, False),
        VariableGroup("box", "Box", "a group", [PluginVariable("size", "Size", "edge", VariableTypes.NUMBER, 10)]),
        VariableList("rows", "Rows", "a table", [PluginVariable("name", "Name", "", VariableTypes.STRING),
                                                 PluginVariable("n", "N", "", VariableTypes.INTEGER)]),
    ],
    inputGroups=[
        VariableGroup("by_file", "By file", "", [PluginVariable("path", "Path", "", VariableTypes.FILE)]),
        VariableGroup("by_code", "By code", "", [PluginVariable("code", "Code", "", VariableTypes.STRING)]),
    ],
    outputs=[PluginVariable("echo", "Echo", "what the block got", VariableTypes.OBJECT)],
    id="probe",
)
plugin.addBlock(probe)


def add(a, b="0"):
    return {"sum": float(a) + float(b)}


def everything(**arguments):
    return arguments


def fails():
    raise ValueError("no such structure")


page = PluginPage("Tools", "Tools", "endpoints of every kind", "tools.html")
page.addEndpoint(PluginEndpoint("/add", ["GET", "POST"], add))
page.addEndpoint(PluginEndpoint("/all", ["post"], everything))
page.addEndpoint(PluginEndpoint("/fails", ["GET"], fails))
page.addEndpoint(PluginEndpoint("/nothing", ["GET"], lambda: None))
page.addEndpoint(PluginEndpoint("/bytes", ["GET"], lambda: b"\\x00\\x01"))
page.addEndpoint(PluginEndpoint("/odd", ["GET"], lambda: {1, 2}))
plugin.addPage(page)
"""

TOOLS_HTML = """<!doctype html><html><body><p id="answer">waiting</p>
<script>
fetch("/plugins/pages/probe.tools/add?a=2&b=3").then(r => r.json())
  .then(data => { document.getElementById("answer").textContent = "sum " + data.sum; });
</script></body></html>
"""


def make_probe(parent: Any) -> str:
    """The probe plugin's folder under ``parent``."""
    directory = make_plugin_dir(parent, "probe", meta_data=meta(id="probe", pluginFile="probe.py"), code=PROBE_CODE)
    with open(os.path.join(directory, "helper.py"), "w", encoding="utf-8") as handle:
        handle.write('GREETING = "hello"\n')
    os.makedirs(os.path.join(directory, "Pages"))
    with open(os.path.join(directory, "Pages", "tools.html"), "w", encoding="utf-8") as handle:
        handle.write(TOOLS_HTML)
    return directory


def rewrite(path: str, text: str) -> None:
    """Write ``text`` to ``path`` so that its stamp surely changes (size or time)."""
    before = os.stat(path).st_mtime_ns if os.path.exists(path) else 0
    with open(path, "w", encoding="utf-8") as handle:
        handle.write(text)
    os.utime(path, ns=(before + 10**9, before + 10**9))


class Answer:
    def __init__(self, status: int, headers: Any, body: bytes):
        self.status = status
        self.headers = headers
        self.body = body

    def json(self) -> Any:
        return json.loads(self.body)


def request(
    workbench: Any,
    path: str,
    method: str = "GET",
    body: Any = None,
    token: str | None = "",
    headers: dict[str, str] | None = None,
    raw: bytes | None = None,
) -> Answer:
    """One request to ``workbench``; ``token`` "" sends the workbench's own, None none."""
    url = f"http://127.0.0.1:{workbench.port}{path}"
    if token is not None:
        url += ("&" if "?" in path else "?") + "token=" + (token or workbench.token)
    data = raw
    headers = dict(headers or {})
    if body is not None:
        data = json.dumps(body).encode()
        headers.setdefault("Content-Type", "application/json")
    call = urllib.request.Request(url, data=data, method=method, headers=headers)
    try:
        with urllib.request.urlopen(call, timeout=30) as answer:
            return Answer(answer.status, answer.headers, answer.read())
    except urllib.error.HTTPError as error:
        return Answer(error.code, error.headers, error.read())


def run_form(workbench: Any, block_id: str, form: dict[str, Any], timeout: float = 60) -> dict[str, Any]:
    """Send a block's form and wait for the run to end; the run's last state."""
    started = request(workbench, f"/api/blocks/{block_id}/run", "POST", form)
    assert started.status == 202, started.body
    run = started.json()["run"]
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        state = request(workbench, f"/api/runs/{run}").json()
        if state["state"] in ("finished", "failed"):
            return state
        time.sleep(0.1)
    raise AssertionError(f"run {run} did not end within {timeout} s")
