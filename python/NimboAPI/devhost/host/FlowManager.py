"""Stand-in for the host's flow manager."""

from __future__ import annotations

import contextlib
import json
import os
import stat
from typing import Any


class FlowValueError(ValueError):
    """A value of a placed block that a flow file cannot store; the message names the block and
    the key, and the file was left as it was."""


class FlowFileError(ValueError):
    """A flow file that cannot be read: missing, not a regular file, not UTF-8 or not JSON."""


# Deeper than any flow a person builds, well under the interpreter's recursion limit.
MAX_DEPTH = 200


class Flow:
    """A flow: blocks placed on a canvas, saved to a ``.flow`` file.

    Only what the kit relies on is implemented: ``path``, ``write()``,
    ``savedID``, ``pendingActions`` and the class helpers ``flowWorkDir``,
    ``read`` and ``flowProperties``.
    """

    def __init__(
        self, path: str | None = None, blocks: list[Any] | None = None, name: str = "Untitled", base: Any = None
    ):
        self.path = path
        # What the file held when the flow was opened: its other blocks and keys are saved again.
        self.base = base
        self.name = name
        self.blocks: list[Any] = list(blocks or [])
        saved_id = base.get("savedID") if isinstance(base, dict) else None
        self.savedID = saved_id if isinstance(saved_id, int) and not isinstance(saved_id, bool) else 0
        # The document of the last write that reached the file.
        self.saved: dict[str, Any] | None = None
        self.pendingActions: list[Any] = []
        # The document read by read(), for flowProperties.
        self.data: dict[str, Any] = {}
        self.writes = 0

    @classmethod
    def flowWorkDir(cls, path: str) -> str:
        """Working directory on the local machine of the flow saved at ``path``."""
        base, _ = os.path.splitext(os.path.abspath(path))
        return base + "_files"

    @classmethod
    def read(cls, path: str) -> Flow:
        try:
            data = read_json(path)
        except FlowFileError as exc:
            # The JSON error itself, as the host reports it for a preset flow.
            raise (exc.__cause__ or exc) from None
        if not isinstance(data, dict):
            raise ValueError("Not a flow file: " + path)
        flow = cls(path=path, name=data.get("name", os.path.basename(path)), base=data)
        flow.savedID = data.get("savedID", 0)
        flow.data = data
        return flow

    @classmethod
    def flowProperties(cls, flow: Flow, pluginID: str = "", pluginName: str = "") -> dict[str, Any]:
        data = getattr(flow, "data", {})
        return {
            "name": flow.name,
            "path": flow.path,
            "pluginID": pluginID,
            "pluginName": pluginName,
            "description": data.get("description", ""),
            "blocks": len(data.get("blocks", [])),
        }

    def write(self) -> None:
        """Save the flow: each placed block's minimal dictionary, and the run folder name of each
        block that has one (``runFolders``, by :func:`run_folder_key`), so that a block whose
        run goes on after a restart finds the files of its run where it left them.

        A flow read from a file (``base``) keeps every key and every other block entry it had:
        only the entries of this flow's blocks (matched by placed ID) are replaced or added.

        :raises FlowValueError: a value of a block that JSON cannot store; the file is not
            touched, so its last good save (with the jobs recorded at submission) stays.
        """
        self.writes += 1
        if not self.path:
            return
        data = self._document()
        text = json_text(data)
        # Written beside and then put in place: a write cut short (Ctrl-C, SIGTERM, a full disk,
        # a crash of the machine) leaves the previous flow, never half of one, and the flow is
        # how the jobs are found again.
        _replace_file(os.path.realpath(self.path), text)  # a linked flow file stays linked
        self.savedID += 1
        self.saved = data

    def _document(self) -> dict[str, Any]:
        base = self.base if isinstance(self.base, dict) else {}
        data: dict[str, Any] = dict(base)
        data.setdefault("name", self.name)
        data["savedID"] = self.savedID + 1
        saved = base.get("blocks")
        entries = list(saved) if isinstance(saved, list) else []
        position: dict[int, int] = {}
        for number, entry in enumerate(entries):
            placed_id = entry.get("placedID") if isinstance(entry, dict) else None
            if isinstance(placed_id, int) and not isinstance(placed_id, bool):
                position.setdefault(placed_id, number)
        for block in self.blocks:
            entry = block._minimalEncode()
            placed_id = getattr(block, "_placedID", None)
            at = position.get(placed_id) if isinstance(placed_id, int) else None
            if at is None:
                # An entry saved without a placed ID is the block's own entry all the same.
                at = next(
                    (
                        n
                        for n, saved in enumerate(entries)
                        if isinstance(saved, dict) and "placedID" not in saved and saved.get("id") == block.id
                    ),
                    None,
                )
            if at is None:
                entries.append(entry)
            else:
                entries[at] = entry
        data["blocks"] = entries
        folders = dict(base["runFolders"]) if isinstance(base.get("runFolders"), dict) else {}
        folders.update(
            {
                run_folder_key(block): block._unique_dir
                for block in self.blocks
                if isinstance(getattr(block, "_unique_dir", None), str) and block._unique_dir
            }
        )
        if folders:
            data["runFolders"] = folders
        return data


def run_folder_key(block: Any) -> str:
    """The key of a placed block's run folder in a saved flow: its ID and placed ID."""
    return f"{block.id}#{getattr(block, '_placedID', None)}"


def saved_run_folder(path: str, block: Any) -> str | None:
    """The run folder name saved for the placed ``block`` in the flow file ``path``, if any."""
    try:
        folders = read_json(path).get("runFolders")
    except (ValueError, AttributeError):
        return None
    name = folders.get(run_folder_key(block)) if isinstance(folders, dict) else None
    # Only a plain folder name: a path from an edited file must not move the run elsewhere.
    if isinstance(name, str) and name and os.sep not in name and name not in (".", ".."):
        return name
    return None


# -- reading and writing flow files ---------------------------------------------------------


def read_json(path: str) -> Any:
    """The JSON document of the flow file ``path``.

    Only a regular file is opened, and without waiting: a FIFO or a device given as a flow
    would otherwise block the command forever.

    :raises FlowFileError: one line saying why the file cannot be read (the caller names the
        file); a JSON error is its cause.
    """
    try:
        fd = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0))
    except OSError as exc:
        raise FlowFileError(f"cannot be read: {exc.strerror or exc}") from None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise FlowFileError("not a regular file")
        chunks = []
        while chunk := os.read(fd, 1 << 20):
            chunks.append(chunk)
    except OSError as exc:
        raise FlowFileError(f"cannot be read: {exc.strerror or exc}") from None
    finally:
        os.close(fd)
    try:
        text = b"".join(chunks).decode("utf-8")
    except UnicodeDecodeError as exc:
        raise FlowFileError(f"not UTF-8 text (byte {exc.start})") from exc
    try:
        return json.loads(text)
    except RecursionError:
        raise FlowFileError("not JSON: nested too deeply") from None
    except ValueError as exc:
        raise FlowFileError(f"not JSON: {exc}") from exc


def unstorable(value: Any) -> tuple[str, str] | None:
    """The first part of ``value`` that a flow file cannot store, as (key path, why), or None.

    Walked without recursion, so that a deeply nested value is reported instead of crashing.
    """
    pending: list[tuple[str, Any, int]] = [("", value, 0)]
    while pending:
        path, item, depth = pending.pop()
        if depth > MAX_DEPTH:
            return path[:60] + "...", f"nested more than {MAX_DEPTH} levels deep (or contains itself)"
        if item is None or isinstance(item, (str, int, float)):  # bool is an int
            continue
        if isinstance(item, dict):
            children = []
            for key, child in item.items():
                if not (key is None or isinstance(key, (str, int, float))):
                    return path or "(value)", f"a key of type {type(key).__name__} is not stored in a flow"
                children.append((f"{path}.{key}" if path else str(key), child, depth + 1))
            pending.extend(reversed(children))
        elif isinstance(item, (list, tuple)):
            pending.extend(reversed([(f"{path}[{number}]", child, depth + 1) for number, child in enumerate(item)]))
        else:
            return path or "(value)", f"{type(item).__name__} is not stored in a flow"
    return None


def json_text(data: dict[str, Any]) -> str:
    """The text of the flow ``data``, made whole before any file is touched.

    :raises FlowValueError: for a value JSON cannot store, naming the block and the key.
    """
    try:
        return json.dumps(data, indent=2)
    except (TypeError, ValueError, RecursionError):
        pass
    for entry in data.get("blocks", []) if isinstance(data.get("blocks"), list) else []:
        problem = unstorable(entry)
        if problem is not None:
            block_id = entry.get("id") if isinstance(entry, dict) else None
            raise FlowValueError(f"block {block_id}: {problem[0]}: {problem[1]}")
    problem = unstorable(data)
    if problem is not None:
        raise FlowValueError(f"flow: {problem[0]}: {problem[1]}")
    raise FlowValueError("flow: a value is not stored in a flow")


def _replace_file(target: str, text: str) -> None:
    """Put ``text`` in ``target`` in one step: a new file beside it, flushed to disk, renamed
    over it, and the folder synced so that the rename itself survives a crash."""
    folder = os.path.dirname(target) or "."
    partial = os.path.join(folder, f".{os.path.basename(target)}.{os.getpid()}.{os.urandom(4).hex()}.partial")
    fd = os.open(partial, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    try:
        with contextlib.suppress(FileNotFoundError):
            os.chmod(partial, stat.S_IMODE(os.stat(target).st_mode))  # the file keeps its permissions
        data = text.encode("utf-8")
        while data:
            data = data[os.write(fd, data) :]
        os.fsync(fd)
        os.close(fd)
        fd = -1
        os.replace(partial, target)
    except BaseException:
        if fd >= 0:
            os.close(fd)
        with contextlib.suppress(OSError):
            os.unlink(partial)
        raise
    try:
        folder_fd = os.open(folder, os.O_RDONLY)
    except OSError:
        return  # where a folder cannot be opened, the file is written all the same
    try:
        os.fsync(folder_fd)
    except OSError:
        pass
    finally:
        os.close(folder_fd)
