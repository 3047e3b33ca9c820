"""How ``nimbo-dev serve`` calls a plugin page's endpoint: the whole contract, in one place.

A page added with ``plugin.addPage(page)`` has the full ID plugin ID + "." + page ID (lower
case). Its HTML file, ``Pages/<page.html>``, is served at ``/plugins/pages/<full ID>``; each
``PluginEndpoint`` of the page at ``/plugins/pages/<full ID>`` + its ``url`` (a missing
leading "/" is added), for the HTTP methods it declares (case does not matter). A request with
another method gets 405 with an ``Allow`` header naming the declared ones.

Arguments. The function is called with keyword arguments only:

- each query-string parameter, as text (a parameter given more than once: a list of texts),
  except ``token``, the workbench's own (in the host a page is reached without it);
- for a body sent as ``application/json``: the members of the JSON object, as JSON decodes
  them (a member that is also in the query string wins over it); a JSON body that is not an
  object is refused (400);
- for a body sent as ``application/x-www-form-urlencoded``: its fields, as the query string's.
  Any other non-empty body is refused (415).

A function that declares ``**kwargs`` receives every argument; otherwise an argument it has no
parameter for is refused (400, naming it and the parameters there are), and so is a request
that leaves out a parameter without a default. A function without parameters is called with
none, so a page can call ``fetch(url)`` and nothing else.

Return value. Whatever the function returns is sent as JSON (``application/json``, status
200); ``None`` as an empty answer (204); ``bytes`` as they are (``application/octet-stream``).
A value JSON cannot encode is an error of the function (500, saying so).

Errors. An exception raised by the function gives status 500 with the JSON object
``{"error": "<type>: <message>", "traceback": "<the plugin's frames>"}``; the same is printed
on the server's terminal. Refused requests (400, 405, 415) carry ``{"error": "<why>"}``.

The function runs in a worker thread, so a slow endpoint does not stop the server (an
``async def`` function is awaited on the server's loop instead). It is the function of the
plugin as loaded for this request: a change to the plugin's files is picked up first.
"""

from __future__ import annotations

import inspect
import json
import sys
from typing import Any
from urllib.parse import parse_qs

from starlette.concurrency import run_in_threadpool
from starlette.requests import Request
from starlette.responses import JSONResponse, Response

from .common import TOKEN_PARAMETER, plugin_traceback


def endpoint_path(page_id: str, url: str) -> str:
    """The path a page's endpoint is served at."""
    return f"/plugins/pages/{page_id}/{url.lstrip('/')}"


def _refused(status: int, text: str, headers: dict[str, str] | None = None) -> JSONResponse:
    return JSONResponse({"error": text}, status_code=status, headers=headers)


def _accepted_names(function: Any) -> tuple[set[str] | None, list[str]]:
    """(keyword names the function takes, or None for any; the names it cannot go without)."""
    try:
        parameters = inspect.signature(function).parameters.values()
    except (TypeError, ValueError):  # a builtin or an object without a readable signature
        return None, []
    names: set[str] = set()
    required = []
    takes_any = False
    for parameter in parameters:
        if parameter.kind is parameter.VAR_KEYWORD:
            takes_any = True
        elif parameter.kind in (parameter.POSITIONAL_OR_KEYWORD, parameter.KEYWORD_ONLY):
            names.add(parameter.name)
            if parameter.default is parameter.empty:
                required.append(parameter.name)
    return (None if takes_any else names), required


async def call_endpoint(endpoint: Any, request: Request) -> Response:
    """Answer ``request`` with ``endpoint.function`` as the module docstring says."""
    methods = [str(method).upper() for method in endpoint.methods]
    if request.method.upper() not in methods:
        return _refused(
            405,
            f"{request.method} is not a method of this endpoint (it takes {', '.join(methods)})",
            {"Allow": ", ".join(methods)},
        )

    arguments: dict[str, Any] = {}
    for key in request.query_params:
        if key == TOKEN_PARAMETER:
            continue
        values = request.query_params.getlist(key)
        arguments[key] = values[0] if len(values) == 1 else values
    body = await request.body()
    kind = request.headers.get("content-type", "").split(";")[0].strip().lower()
    if body:
        if kind == "application/json":
            try:
                data = json.loads(body)
            except (ValueError, RecursionError) as exc:
                return _refused(400, f"the body is not JSON: {exc}")
            if not isinstance(data, dict):
                return _refused(400, f"a JSON body must be an object of arguments, got {type(data).__name__}")
            arguments.update(data)
        elif kind == "application/x-www-form-urlencoded":
            fields = parse_qs(body.decode("utf-8", errors="replace"), keep_blank_values=True)
            for key, values in fields.items():
                arguments[key] = values[0] if len(values) == 1 else values
        else:
            return _refused(415, f"a body of type {kind or 'unknown'!r}: send JSON or form fields")

    function = endpoint.function
    names, required = _accepted_names(function)
    if names is not None:
        unexpected = sorted(key for key in arguments if key not in names)
        if unexpected:
            return _refused(
                400,
                f"unexpected argument(s) {', '.join(map(repr, unexpected))} "
                f"(the function takes: {', '.join(sorted(names)) or 'none'})",
            )
    missing = [name for name in required if name not in arguments]
    if missing:
        return _refused(400, f"missing argument(s) {', '.join(map(repr, missing))}")

    try:
        if inspect.iscoroutinefunction(function):
            result = await function(**arguments)
        else:
            result = await run_in_threadpool(function, **arguments)
    except Exception as exc:  # the plugin's code may raise anything
        trace = plugin_traceback(exc)
        sys.stderr.write(f"endpoint {request.url.path} failed:\n{trace}")
        return JSONResponse({"error": f"{type(exc).__name__}: {exc}", "traceback": trace}, status_code=500)

    if result is None:
        return Response(status_code=204)
    if isinstance(result, (bytes, bytearray)):
        return Response(bytes(result), media_type="application/octet-stream")
    try:
        text = json.dumps(result, allow_nan=False)
    except (TypeError, ValueError, RecursionError) as exc:
        return _refused(500, f"the endpoint returned a value that JSON cannot encode: {exc}")
    return Response(text, media_type="application/json")
