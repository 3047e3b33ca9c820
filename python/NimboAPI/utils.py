"""Helpers shared by the kit and the host.

The host application ships its own version of this module; this one offers the
same names with behaviour good enough for plugin development and testing.
"""

from __future__ import annotations

import threading
import uuid
from typing import Any, ClassVar

__all__ = ["ResetRemoteException", "SingletonMeta", "get_unique_dir_name"]


class ResetRemoteException(Exception):
    """Raised out of a remote operation when the host must reset the connection."""


class SingletonMeta(type):
    """Metaclass whose classes have one instance: every call returns it."""

    _instances: ClassVar[dict[type, Any]] = {}
    _lock = threading.Lock()

    def __call__(cls, *args: Any, **kwargs: Any) -> Any:
        instance = SingletonMeta._instances.get(cls)
        if instance is None:
            with SingletonMeta._lock:
                instance = SingletonMeta._instances.get(cls)
                if instance is None:
                    instance = super().__call__(*args, **kwargs)
                    SingletonMeta._instances[cls] = instance
        return instance


def get_unique_dir_name(block: Any, base: str) -> str:
    """Return a directory name for ``block``'s current run.

    :param block: the block that will run.
    :param base: the base name, block ID and placed ID joined by "_".
    :return: a name (not a path) unique per call: the base name followed by a
        random suffix.
    """
    safe = "".join(c if c.isalnum() or c in "-_." else "_" for c in str(base)) or "block"
    return f"{safe}_{uuid.uuid4().hex[:12]}"
