"""Small helpers the workbench's modules share."""

from __future__ import annotations

import os
import traceback

# The query parameter of the workbench's token; never passed on to an endpoint.
TOKEN_PARAMETER = "token"

# The developer's host's own frames say nothing to the plugin's author.
_DEVHOST = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_SERVER_PACKAGES = tuple(os.sep + name + os.sep for name in ("starlette", "anyio", "uvicorn"))


def plugin_traceback(exc: BaseException) -> str:
    """The traceback of an exception raised by plugin code, limited to the plugin's frames."""
    frames = [
        frame
        for frame in traceback.extract_tb(exc.__traceback__)
        if not os.path.abspath(frame.filename).startswith(_DEVHOST)
        and not any(part in frame.filename for part in _SERVER_PACKAGES)
    ]
    return (
        "Traceback (plugin code):\n"
        + "".join(traceback.format_list(frames))
        + "".join(traceback.format_exception_only(type(exc), exc))
    )
