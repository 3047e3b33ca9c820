"""``nimbo-dev serve``: a plugin shown as the host's front-end shows it, on this machine.

A local web server (127.0.0.1 only, every request carrying a random token) with:

- the block gallery (``/``): a form per block, built in the page from the block's dictionary
  as the front-end receives it; the values go through the checks of ``run --set``; Run places
  a copy of the block through the same lifecycle as ``nimbo-dev run`` and the page follows its
  progress, then shows its outputs, printed text, log records and the viewer;
- the plugin's pages at ``/plugins/pages/<full page ID>`` and their endpoints below them (the
  calling contract: :mod:`.endpoints`);
- the plugin folder read again on the first request after any of its files changed, with
  ``check``'s findings in the gallery when it no longer loads.

Built on Starlette (routing, requests, responses) served by uvicorn: both small, widely used,
maintained, pure Python on top of the standard ASGI interface, and needed only with the
``workbench`` extra.
"""

from __future__ import annotations

from .app import TokenGuard, Workbench

__all__ = ["TokenGuard", "Workbench"]
