"""Stand-in for the host's application object."""

from __future__ import annotations

from .RemotesManager import RemotesManager


class _ServerState:
    def __init__(self) -> None:
        self.remoteManager = RemotesManager(None)


class AppDelegate:
    """``AppDelegate()`` returns the one application object."""

    _instance: AppDelegate | None = None
    flowAppSupportDir: str | None
    server: _ServerState

    def __new__(cls) -> AppDelegate:
        if cls._instance is None:
            instance = super().__new__(cls)
            instance.flowAppSupportDir = None
            instance.server = _ServerState()
            cls._instance = instance
        return cls._instance
