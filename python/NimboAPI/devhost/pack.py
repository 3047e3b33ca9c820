"""``nimbo-dev pack``: a plugin folder as one zip archive to ship, and the safe way back.

The archive holds one folder named after the plugin's ID, as the host keeps an installed plugin:
the plugin file, ``plugin.meta``, the logo, Pages/, Flows/ and every other file of the folder
the plugin may read at run time (helper modules beside the plugin file, data folders), less
what only the author's machine needs: tests, caches, version-control and editor files, hidden
files, virtual environments and earlier archives of the same plugin.

Zip, not tar: its central directory lists every member before any of them is read, so the
unpacking side can judge all names and sizes first; it carries no owner, group or user names
to strip; it is read by the standard library and by the file managers of every platform a
plugin may name.

The same folder gives the same bytes: members in sorted order, one fixed timestamp, no owner,
mode 644 (755 for a file its owner may execute), no extra fields. A link to a file inside the
plugin folder is stored as that file's content under the link's name; any other link is refused,
and so is every file that is neither regular nor a folder (a FIFO would block the packing).
"""

from __future__ import annotations

import fnmatch
import glob
import json
import os
import re
import shutil
import stat
import tempfile
import zipfile
from dataclasses import dataclass, field

from .check import IMPORT_TIMEOUT, Report, normalised_id, run_check
from .loader import read_regular_text

# The earliest time a zip archive can hold: no clock, no time zone in the bytes.
FIXED_TIME = (1980, 1, 1, 0, 0, 0)
UNIX = 3  # the "made by" system of the members, so that their modes are read as Unix modes

# Bounds of what `check` unpacks: far above any plugin, far below a disk filled by a crafted file.
MAX_MEMBERS = 10_000
MAX_UNPACKED = 1 << 30

# Folders and files that are the author's, never the plugin's (matched against each name).
EXCLUDED_FOLDERS = ("tests", "test", "__pycache__", "node_modules", "*.egg-info")
EXCLUDED_FILES = (
    "*.pyc",
    "*.pyo",
    "*~",
    "*.swp",
    "*.swo",
    "*.bak",
    "*.orig",
    "*.rej",
    "#*#",
    "Thumbs.db",
    "desktop.ini",
    "conftest.py",
    "test_*.py",
    "*_test.py",
)


class PackError(Exception):
    """The folder cannot be packed, or the archive cannot be unpacked safely; one line."""


@dataclass(frozen=True)
class Member:
    """A file to pack: its name inside the plugin folder (with "/"), where its content is read, and
    whether its owner may execute it (scripts a block sends to a remote)."""

    name: str
    source: str
    executable: bool


def _excluded(name: str, patterns: tuple[str, ...]) -> bool:
    return name.startswith(".") or any(fnmatch.fnmatchcase(name, pattern) for pattern in patterns)


def _inside(path: str, folder: str) -> bool:
    return os.path.commonpath([path, folder]) == folder


def plugin_members(directory: str, keep: tuple[str, ...] = (), skip: tuple[str, ...] = ()) -> list[Member]:
    """The files of the plugin in ``directory``, sorted by name. ``keep`` names files (relative,
    with "/") packed even where a pattern would leave them out, as the plugin file and
    ``plugin.meta`` always are; ``skip`` holds patterns of names (relative, with "/") never packed,
    such as the plugin's earlier archives."""
    root = os.path.realpath(directory)
    members: list[Member] = []
    for folder, folders, files in os.walk(root, onerror=_raise, followlinks=False):
        relative = os.path.relpath(folder, root).replace(os.sep, "/")
        prefix = "" if relative == "." else relative + "/"
        kept_folders = []
        for name in sorted(folders):
            path = os.path.join(folder, name)
            if _excluded(name, EXCLUDED_FOLDERS) or os.path.isfile(os.path.join(path, "pyvenv.cfg")):
                continue
            if os.path.islink(path):
                raise PackError(f"{prefix}{name}: is a link to a folder; copy the folder in, or move it out")
            kept_folders.append(name)
        folders[:] = kept_folders
        for name in files:
            path = os.path.join(folder, name)
            if (_excluded(name, EXCLUDED_FILES) and prefix + name not in keep) or any(
                fnmatch.fnmatchcase(prefix + name, pattern) for pattern in skip
            ):
                continue
            members.append(_member(prefix + name, path, root))
    members.sort(key=lambda member: member.name)
    folded: dict[str, str] = {}
    for member in members:
        other = folded.setdefault(member.name.lower(), member.name)
        if other != member.name:
            raise PackError(
                f"{other} and {member.name}: names that differ only in case become one file on "
                "the file systems of some platforms; rename one"
            )
    return members


def _raise(error: OSError) -> None:
    raise PackError(f"cannot read {error.filename}: {error.strerror}")


def _member(name: str, path: str, root: str) -> Member:
    source = path
    if os.path.islink(path):
        source = os.path.realpath(path)
        if not _inside(source, root):
            raise PackError(
                f"{name}: is a link to {os.readlink(path)}, outside the plugin folder; copy the file in instead"
            )
        if not os.path.exists(source):
            raise PackError(f"{name}: is a link to {os.readlink(path)}, which does not exist")
    try:
        info = os.stat(source)
    except OSError as exc:
        raise PackError(f"{name}: cannot be read: {exc.strerror}") from None
    if not stat.S_ISREG(info.st_mode):
        raise PackError(f"{name}: is not a regular file (a FIFO, socket or device); remove it from the plugin folder")
    return Member(name, source, bool(info.st_mode & stat.S_IXUSR))


def write_archive(members: list[Member], top: str, output: str) -> None:
    """Write ``members`` under the folder ``top`` into the zip archive ``output``; a failure leaves
    no half-written archive behind (and an earlier one at ``output`` as it was)."""
    folder = os.path.dirname(os.path.abspath(output))
    handle, scratch = tempfile.mkstemp(prefix=".nimbo-pack-", suffix=".zip", dir=folder)
    try:
        with os.fdopen(handle, "wb") as raw, zipfile.ZipFile(raw, "w") as archive:
            for member in members:
                info = zipfile.ZipInfo(f"{top}/{member.name}", FIXED_TIME)
                info.create_system = UNIX
                info.external_attr = (stat.S_IFREG | (0o755 if member.executable else 0o644)) << 16
                info.compress_type = zipfile.ZIP_DEFLATED
                info.file_size = os.path.getsize(member.source)
                with open(member.source, "rb") as source, archive.open(info, "w") as target:
                    shutil.copyfileobj(source, target, 1 << 20)
        os.chmod(scratch, 0o644)
        os.replace(scratch, output)
    except BaseException:
        os.unlink(scratch)
        raise


def default_output(plugin_id: str, version: str) -> str:
    """``<id>-<version>.zip`` in the current folder, with nothing in the name a shell must quote."""
    return re.sub(r"[^A-Za-z0-9._+-]", "_", f"{plugin_id}-{version}") + ".zip"


@dataclass
class Packed:
    """What ``pack`` did: the check's report, and the archive with its members (none when the
    check found problems)."""

    report: Report
    output: str | None = None
    members: list[Member] = field(default_factory=list)


def pack_plugin(directory: str, output: str | None = None, timeout: float = IMPORT_TIMEOUT) -> Packed:
    """Check the plugin in ``directory`` as ``nimbo-dev check`` does and, without problems, pack it
    into ``output`` (default: :func:`default_output` in the current folder)."""
    report = run_check(directory, None, timeout)
    if report.problems:
        return Packed(report)
    # The check read plugin.meta already: what it holds is known to be valid here.
    meta = json.loads(read_regular_text(os.path.join(directory, "plugin.meta")))
    top = normalised_id(meta["id"])
    output = os.path.abspath(output or default_output(top, meta["version"]))
    root = os.path.realpath(directory)
    # The archive being written, and earlier ones written into the plugin folder, are no part of it.
    skip = [f"{glob.escape(top)}-*.zip"]
    if _inside(os.path.realpath(output), root):
        skip.append(glob.escape(os.path.relpath(os.path.realpath(output), root).replace(os.sep, "/")))
    members = plugin_members(directory, keep=(meta["pluginFile"].replace(os.sep, "/"), "plugin.meta"), skip=tuple(skip))
    write_archive(members, top, output)
    return Packed(report, output, members)


# -- unpacking for `check` ---------------------------------------------------------------


def _member_problem(info: zipfile.ZipInfo, seen: set[str]) -> str | None:
    name = info.filename
    if "\\" in name or "\x00" in name:
        return "holds a backslash or NUL in its name"
    if name.startswith("/") or re.match(r"[A-Za-z]:", name):
        return "has an absolute path"
    parts = name.rstrip("/").split("/")
    if ".." in parts:
        return "climbs out of the archive with '..'"
    if any(part in ("", ".") for part in parts):
        return "has an empty or '.' part in its path"
    mode = info.external_attr >> 16
    if info.create_system == UNIX and stat.S_ISLNK(mode):
        return "is a symbolic link"
    # Many tools store the permission bits alone: only a stated file type other than these is refused.
    if info.create_system == UNIX and stat.S_IFMT(mode) not in (0, stat.S_IFREG, stat.S_IFDIR):
        return "is not a regular file or folder"
    if info.flag_bits & 0x1:
        return "is encrypted"
    key = name.rstrip("/").lower()  # case-folding file systems would merge names differing by case
    if key in seen:
        return "appears twice (names differing only in case count as the same)"
    seen.add(key)
    return None


def unpack_archive(archive: str, into: str) -> str:
    """Unpack the zip ``archive`` into the folder ``into`` after judging every member (no absolute
    paths, no '..', no links, no special files, at most MAX_MEMBERS members and MAX_UNPACKED
    bytes, counted as they are written, not as the archive claims). Returns the plugin folder
    inside ``into``: the archive's top when ``plugin.meta`` is there, else its only folder."""
    try:
        with zipfile.ZipFile(archive) as opened:
            infos = opened.infolist()
            if len(infos) > MAX_MEMBERS:
                raise PackError(f"{archive}: holds {len(infos)} members, more than the {MAX_MEMBERS} a plugin may")
            seen: set[str] = set()
            for info in infos:
                problem = _member_problem(info, seen)
                if problem is not None:
                    raise PackError(f"{archive}: member {info.filename!r} {problem}; the archive is refused")
            if sum(info.file_size for info in infos) > MAX_UNPACKED:
                raise PackError(f"{archive}: would unpack to more than {MAX_UNPACKED >> 20} MiB")
            written = 0
            for info in infos:
                target = os.path.join(into, *info.filename.rstrip("/").split("/"))
                if info.is_dir():
                    os.makedirs(target, exist_ok=True)
                    continue
                os.makedirs(os.path.dirname(target), exist_ok=True)
                mode = 0o755 if (info.external_attr >> 16) & stat.S_IXUSR else 0o644
                # O_EXCL and O_NOFOLLOW: nothing already there (a link made by an earlier member) is followed.
                descriptor = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0), mode)
                with os.fdopen(descriptor, "wb") as out, opened.open(info) as source:
                    while chunk := source.read(1 << 20):
                        written += len(chunk)
                        if written > MAX_UNPACKED:
                            raise PackError(f"{archive}: unpacks to more than {MAX_UNPACKED >> 20} MiB")
                        out.write(chunk)
    except zipfile.BadZipFile as exc:
        raise PackError(f"{archive}: not a readable zip archive ({exc})") from None
    except (OSError, EOFError, NotImplementedError) as exc:
        raise PackError(f"{archive}: cannot be unpacked: {getattr(exc, 'strerror', None) or exc}") from None
    if os.path.isfile(os.path.join(into, "plugin.meta")):
        return into
    tops = os.listdir(into)
    if len(tops) == 1 and os.path.isfile(os.path.join(into, tops[0], "plugin.meta")):
        return os.path.join(into, tops[0])
    raise PackError(f"{archive}: holds no plugin.meta, neither at its top nor in one folder at its top")


__all__ = [
    "MAX_MEMBERS",
    "MAX_UNPACKED",
    "Member",
    "PackError",
    "Packed",
    "default_output",
    "pack_plugin",
    "plugin_members",
    "unpack_archive",
    "write_archive",
]
