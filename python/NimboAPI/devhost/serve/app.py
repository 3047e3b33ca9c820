"""The workbench's web application: routes, the token guard and the server around them."""

from __future__ import annotations

import asyncio
import html
import json
import os
import re
import secrets
import shutil
import socket
import tempfile
import threading
from collections.abc import Awaitable, Callable, MutableMapping
from importlib import resources
from pathlib import Path
from typing import Any

from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import HTMLResponse, JSONResponse, Response
from starlette.routing import Route
from starlette.websockets import WebSocket

from ..values import BlockValueError
from .common import TOKEN_PARAMETER
from .endpoints import call_endpoint, endpoint_path
from .forms import form_values
from .reload import Loaded, PluginFolder
from .runs import Runs

Scope = MutableMapping[str, Any]
Message = MutableMapping[str, Any]
Receive = Callable[[], Awaitable[Message]]
Send = Callable[[Message], Awaitable[None]]
ASGIApp = Callable[[Scope, Receive, Send], Awaitable[None]]

# The plugin's files offered in a file field: enough for a plugin's sample data, never a whole disk.
_MOST_LISTED = 2000


class TokenGuard:
    """Refuses every request that carries neither the token (``?token=``) nor the cookie that a
    request with the token set. Endpoints run the plugin's code: without this any web page the
    author visits could call them. The cookie is ``SameSite=Strict``, so other sites' pages do
    not send it; the Host header must name this server, so a name that resolves to 127.0.0.1
    (DNS rebinding) does not get through either."""

    def __init__(self, app: ASGIApp, token: str, port: Callable[[], int]):
        self.app = app
        self.token = token
        self.port = port

    @property
    def cookie(self) -> str:
        # Cookies do not tell ports apart: one name per server, so two workbenches do not clash.
        return f"nimbo_dev_{self.port()}"

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] not in ("http", "websocket"):
            await self.app(scope, receive, send)
            return
        request = Request(scope) if scope["type"] == "http" else WebSocket(scope, receive, send)
        port = self.port()
        refusal = None
        given = request.query_params.get(TOKEN_PARAMETER)
        cookie = request.cookies.get(self.cookie)
        if request.headers.get("host", "") not in (f"127.0.0.1:{port}", f"localhost:{port}"):
            refusal = "unexpected Host header"
        elif given is not None and secrets.compare_digest(given, self.token):
            send = self._setting_cookie(send)
        elif cookie is None or not secrets.compare_digest(cookie, self.token):
            refusal = "missing or wrong token: open the URL that nimbo-dev serve printed"
        if refusal is None:
            await self.app(scope, receive, send)
        elif scope["type"] == "http":
            await JSONResponse({"error": refusal}, status_code=403)(scope, receive, send)
        else:
            await send({"type": "websocket.close", "code": 1008, "reason": refusal})

    def _setting_cookie(self, send: Send) -> Send:
        header = (f"{self.cookie}={self.token}; Path=/; HttpOnly; SameSite=Strict").encode("latin-1")

        async def sending(message: Message) -> None:
            if message["type"] == "http.response.start":
                message["headers"] = list(message.get("headers", [])) + [(b"set-cookie", header)]
            await send(message)

        return sending


def _read_bytes(path: str) -> bytes:
    with open(path, "rb") as handle:
        return handle.read()


def _static(name: str) -> str:
    return resources.files("NimboAPI.devhost.serve").joinpath("static", name).read_text(encoding="utf-8")


def _block_dicts(plugin: Any) -> list[dict[str, Any]]:
    blocks = []
    for block in plugin.blocks:
        # As the front-end receives it; what JSON cannot carry goes as text.
        blocks.append(json.loads(json.dumps(block._toDict(), default=str)))
    return blocks


def _page_dicts(loaded: Loaded) -> list[dict[str, Any]]:
    pages = []
    for page in loaded.pages.values():
        described = dict(page._toDict())
        described["url"] = f"/plugins/pages/{page.id}"
        described["endpoints"] = [
            {"url": endpoint_path(page.id, str(e.url)), "methods": [str(m) for m in e.methods]} for e in page.endpoints
        ]
        pages.append(described)
    return pages


class Workbench:
    """``nimbo-dev serve``: the application for one plugin folder and the server that runs it.

    :param plugin_dir: the plugin folder; read again whenever one of its files changes.
    :param remote: the remote the forms offer first (a name as ``run --remote`` takes).
    :param port: the port on 127.0.0.1; 0 for a free one.
    :param workdir: folder for the runs and uploads; default a new temporary folder, removed by
        :meth:`close` unless a run is still going on.
    :param echo: pass what blocks print on to this process's standard output too.
    :param config: the plugin's configuration file, read (and created) as ``run --config`` reads
        it and written when the page saves the configuration; default one in the work folder.
    """

    def __init__(
        self,
        plugin_dir: str,
        remote: str = "local",
        port: int = 0,
        workdir: str | None = None,
        echo: bool = True,
        config: str | None = None,
    ):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            # Loopback only: the endpoints run the plugin's code.
            self.socket.bind(("127.0.0.1", port))
            # Listening from here on: a request sent as soon as the address is printed waits for the server.
            self.socket.listen(128)
        except OSError:
            self.socket.close()
            raise
        self.port: int = self.socket.getsockname()[1]
        self.token = secrets.token_urlsafe(24)
        self.remote = remote
        self.temporary = workdir is None
        self.workdir = os.path.abspath(workdir) if workdir else tempfile.mkdtemp(prefix="nimbo-serve-")
        self.config = os.path.abspath(config) if config else os.path.join(self.workdir, "config.json")
        self.folder = PluginFolder(plugin_dir, self.config)
        self.uploads = os.path.join(self.workdir, "uploads")
        self.runs = Runs(self.workdir, remote, echo)
        self.app = TokenGuard(self._routes(), self.token, lambda: self.port)
        self._server: Any = None
        self._thread: threading.Thread | None = None

    @property
    def url(self) -> str:
        """The address to open, token included."""
        return f"http://127.0.0.1:{self.port}/?token={self.token}"

    # -- routes ------------------------------------------------------------------------------

    def _routes(self) -> Starlette:
        return Starlette(
            routes=[
                Route("/", self.gallery, methods=["GET"]),
                Route("/static/{name}", self.static, methods=["GET"]),
                Route("/api/plugin", self.plugin, methods=["GET"]),
                Route("/api/files", self.files, methods=["GET"]),
                Route("/api/upload", self.upload, methods=["POST"]),
                Route("/api/blocks/{block_id}/run", self.run, methods=["POST"]),
                Route("/api/config/{block_id}", self.save_config, methods=["POST"]),
                Route("/api/runs/{run_id}", self.run_state, methods=["GET"]),
                Route("/api/runs/{run_id}/preview", self.preview, methods=["GET"]),
                Route(
                    "/plugins/pages/{rest:path}",
                    self.page,
                    methods=["GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"],
                ),
            ]
        )

    async def _loaded(self) -> Loaded:
        # Loading runs the plugin's code: off the server's loop.
        return await asyncio.to_thread(self.folder.current)

    async def gallery(self, request: Request) -> Response:
        return HTMLResponse(_static("gallery.html"))

    async def static(self, request: Request) -> Response:
        name = request.path_params["name"]
        kinds = {".js": "text/javascript", ".css": "text/css"}
        kind = kinds.get(os.path.splitext(name)[1])
        if kind is None or not re.fullmatch(r"[a-z_]+\.[a-z]+", name):
            return JSONResponse({"error": "no such file"}, status_code=404)
        return Response(_static(name), media_type=kind)

    async def plugin(self, request: Request) -> Response:
        loaded = await self._loaded()
        answer: dict[str, Any] = {
            "ok": loaded.plugin is not None,
            "generation": loaded.generation,
            "directory": self.folder.directory,
            "remote": self.remote,
            "warnings": list(loaded.loaded.warnings),
        }
        if loaded.plugin is None:
            assert loaded.report is not None
            answer["report"] = loaded.report.text()
            answer["problems"] = list(loaded.report.problems)
            return JSONResponse(answer)
        plugin = loaded.plugin
        try:
            answer.update(
                id=plugin.id,
                name=plugin.pluginMeta.name,
                blocks=_block_dicts(plugin),
                configs=json.loads(json.dumps(plugin._configToDict(), default=str)),
                pages=_page_dicts(loaded),
            )
        except Exception as exc:  # a variable whose dictionary form fails is the plugin's
            answer.update(
                ok=False, report=f"the blocks cannot be described: {type(exc).__name__}: {exc}", problems=[str(exc)]
            )
        return JSONResponse(answer)

    async def files(self, request: Request) -> Response:
        root = self.folder.directory
        found: list[str] = []
        for folder, folders, names in os.walk(root):
            folders[:] = sorted(f for f in folders if f != "__pycache__" and not f.startswith("."))
            found += [os.path.relpath(os.path.join(folder, name), root) for name in sorted(names)]
            if len(found) >= _MOST_LISTED:
                break
        return JSONResponse({"directory": root, "files": found[:_MOST_LISTED]})

    async def upload(self, request: Request) -> Response:
        name = os.path.basename(request.query_params.get("name", ""))
        if not name or name in (".", ".."):
            return JSONResponse({"error": "an upload needs ?name=FILE_NAME"}, status_code=400)
        # A folder per upload: two uploads with one name do not overwrite each other.
        os.makedirs(self.uploads, exist_ok=True)
        folder = tempfile.mkdtemp(dir=self.uploads)
        path = os.path.join(folder, name)
        with open(path, "wb") as handle:
            async for chunk in request.stream():
                handle.write(chunk)
        return JSONResponse({"path": path})

    async def run(self, request: Request) -> Response:
        loaded = await self._loaded()
        if loaded.plugin is None:
            return JSONResponse({"error": "the plugin does not load; see its findings"}, status_code=409)
        block = next((b for b in loaded.plugin.blocks if b.id == request.path_params["block_id"]), None)
        if block is None:
            return JSONResponse({"error": f"no block {request.path_params['block_id']!r}"}, status_code=404)
        try:
            form = await request.json()
        except ValueError:
            return JSONResponse({"error": "the form must be sent as JSON"}, status_code=400)
        if not isinstance(form, dict):
            return JSONResponse({"error": "the form must be a JSON object"}, status_code=400)
        group = form.get("inputGroup")
        if group not in (None, "") and block._inputGroups:
            if group not in block._inputGroups:
                return JSONResponse(
                    {"error": f"no input group {group!r} (groups: {', '.join(block._inputGroups)})"}, status_code=400
                )
            if group != block.selectedInputGroup:
                # The runner applies the inputs to the selected group of the copy it places.
                block = block.copy()
                block.selectedInputGroup = group
        selected = block._inputGroups.get(block.selectedInputGroup) if block._inputGroups else None
        try:
            settings = form_values(block._getVariables(), form.get("settings", {}), "setting")
            inputs = form_values(selected.variables if selected is not None else [], form.get("inputs", {}), "input")
        except BlockValueError as exc:
            return JSONResponse({"error": str(exc)}, status_code=400)
        remote = form.get("remote") or None
        if remote is not None and not isinstance(remote, str):
            return JSONResponse({"error": "the remote must be a name, as run --remote takes"}, status_code=400)
        config = self.config if loaded.plugin._getConfigs() else None
        run = self.runs.start(block, loaded.plugin, settings, inputs, remote, config)
        return JSONResponse({"run": run.id}, status_code=202)

    async def save_config(self, request: Request) -> Response:
        loaded = await self._loaded()
        if loaded.plugin is None:
            return JSONResponse({"error": "the plugin does not load; see its findings"}, status_code=409)
        block = next((c for c in loaded.plugin._getConfigs() if c.id == request.path_params["block_id"]), None)
        if block is None:
            return JSONResponse(
                {"error": f"no configuration block {request.path_params['block_id']!r}"}, status_code=404
            )
        try:
            form = await request.json()
            values = form_values(
                block._getVariables(), form.get("settings", {}) if isinstance(form, dict) else form, "setting"
            )
        except ValueError as exc:  # not JSON, or a value the checker refuses
            return JSONResponse({"error": str(exc)}, status_code=400)
        try:
            # As the host saves the configuration page: into the file, then applied to the variables.
            await asyncio.to_thread(loaded.plugin._saveConfig, self.config, values)
        except (OSError, ValueError) as exc:
            return JSONResponse({"error": f"configuration file {self.config}: {exc}"}, status_code=500)
        return JSONResponse({"config": json.loads(json.dumps(loaded.plugin.config, default=str))})

    async def run_state(self, request: Request) -> Response:
        run = self.runs.get(request.path_params["run_id"])
        if run is None:
            return JSONResponse({"error": "no such run"}, status_code=404)
        try:
            since = max(0, int(request.query_params.get("since", "0")))
        except ValueError:
            since = 0
        return JSONResponse(run.view(since))

    async def preview(self, request: Request) -> Response:
        run = self.runs.get(request.path_params["run_id"])
        if run is None or run.state not in ("finished", "failed"):
            return JSONResponse({"error": "no such run, or it has not ended"}, status_code=404)
        from ..preview import BundleError, preview_html

        try:
            page = await asyncio.to_thread(
                preview_html, run.actions, Path(run.workdir), title=f"run {run.id}: {run.block_id}"
            )
        except BundleError as exc:
            return HTMLResponse(
                f"<!doctype html><meta charset='utf-8'><p>No viewer: {html.escape(str(exc))}</p>", status_code=503
            )
        return HTMLResponse(page)

    async def page(self, request: Request) -> Response:
        rest = request.path_params["rest"]
        loaded = await self._loaded()
        if loaded.plugin is None:
            return JSONResponse(
                {"error": "the plugin does not load", "problems": loaded.report.problems if loaded.report else []},
                status_code=503,
            )
        target = f"/plugins/pages/{rest}"
        for candidate in loaded.pages.values():
            for endpoint in candidate.endpoints:
                if endpoint_path(candidate.id, str(endpoint.url)) == target:
                    return await call_endpoint(endpoint, request)
        page = loaded.pages.get(rest.rstrip("/"))
        if page is None:
            return JSONResponse({"error": f"no page or endpoint at {target}"}, status_code=404)
        if request.method not in ("GET", "HEAD"):
            return JSONResponse({"error": "a page is read with GET"}, status_code=405, headers={"Allow": "GET, HEAD"})
        return self._page_html(page)

    def _page_html(self, page: Any) -> Response:
        pages = os.path.join(self.folder.directory, "Pages")
        path = os.path.abspath(os.path.join(pages, str(page.html)))
        if not page.html or os.path.commonpath([path, os.path.abspath(pages)]) != os.path.abspath(pages):
            return JSONResponse(
                {"error": f"page {page.id}: its HTML file lies outside the Pages folder"}, status_code=404
            )
        try:
            body = _read_bytes(path)
        except OSError as exc:
            return JSONResponse({"error": f"page {page.id}: Pages/{page.html}: {exc.strerror or exc}"}, status_code=404)
        return Response(body, media_type="text/html")

    # -- serving -----------------------------------------------------------------------------

    def _make_server(self) -> Any:
        import uvicorn

        config = uvicorn.Config(self.app, log_level="warning", lifespan="off")
        return uvicorn.Server(config)

    def serve_forever(self) -> None:
        """Serve until Ctrl-C (or SIGTERM) in this thread."""
        self._server = self._make_server()
        self._server.run(sockets=[self.socket])

    def start(self) -> Workbench:
        """Serve in a thread of its own (for tests and scripts); :meth:`close` stops it."""
        self._server = self._make_server()
        self._thread = threading.Thread(
            target=self._server.run, kwargs={"sockets": [self.socket]}, name="nimbo-serve", daemon=True
        )
        self._thread.start()
        while not self._server.started and self._thread.is_alive():
            threading.Event().wait(0.01)
        return self

    def close(self) -> None:
        """Stop serving and remove the temporary work folder (kept while a run goes on)."""
        if self._server is not None:
            self._server.should_exit = True
        if self._thread is not None:
            self._thread.join(10)
        self.socket.close()
        if self.temporary and not self.runs.running:
            shutil.rmtree(self.workdir, ignore_errors=True)

    def __enter__(self) -> Workbench:
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.close()
