"""Versions and requirement strings as Python packaging writes them, judged without a dependency.

The host installs a plugin's ``dependencies`` with the packaging tools, so a requirement those
tools refuse fails the plugin's installation on the user's machine, long after the author
shipped it. The kit must not depend on more than pydantic at run time, so this module holds the
grammar itself: public versions with epochs, pre-, post-, development and local parts; names,
extras, version specifiers, URLs and environment markers of a requirement. Each function
returns the reason a text is refused, or None for a text the packaging tools take.
"""

from __future__ import annotations

import re
from collections.abc import Callable

_VERSION_BODY = r"""
    v?
    (?:(?P<epoch>[0-9]+)!)?
    (?P<release>[0-9]+(?:\.[0-9]+)*)
    (?P<pre>[-_.]?(?:a|b|c|rc|alpha|beta|pre|preview)[-_.]?[0-9]*)?
    (?P<post>-[0-9]+|[-_.]?(?:post|rev|r)[-_.]?[0-9]*)?
    (?P<dev>[-_.]?dev[-_.]?[0-9]*)?
"""
_LOCAL = r"(?:\+[a-z0-9]+(?:[-_.][a-z0-9]+)*)"
_VERSION = re.compile(rf"\s*{_VERSION_BODY}{_LOCAL}?\s*\Z", re.VERBOSE | re.IGNORECASE)

# What may follow each comparison operator in a version specifier.
_ORDERED = re.compile(rf"{_VERSION_BODY}\Z", re.VERBOSE | re.IGNORECASE)  # no local part, no wildcard
_EQUAL = re.compile(
    rf"(?:{_VERSION_BODY}{_LOCAL}?|v?(?:[0-9]+!)?[0-9]+(?:\.[0-9]+)*\.\*)\Z", re.VERBOSE | re.IGNORECASE
)
_COMPATIBLE = re.compile(rf"{_VERSION_BODY}\Z", re.VERBOSE | re.IGNORECASE)
_OPERATORS = ("===", "~=", "==", "!=", "<=", ">=", "<", ">")

_NAME = re.compile(r"[A-Za-z0-9](?:[A-Za-z0-9._-]*[A-Za-z0-9])?")
_MARKER_NAMES = {
    "python_version",
    "python_full_version",
    "os_name",
    "sys_platform",
    "platform_release",
    "platform_system",
    "platform_version",
    "platform_machine",
    "platform_python_implementation",
    "implementation_name",
    "implementation_version",
    "extra",
}
_MARKER_TOKEN = re.compile(
    r"""\s*(?:(?P<op>===|~=|==|!=|<=|>=|<|>)|(?P<paren>[()])|(?P<string>'[^']*'|"[^"]*")"""
    r"""|(?P<word>[A-Za-z_][A-Za-z0-9_.]*))"""
)


def version_problem(text: str) -> str | None:
    """Why ``text`` is no version (such as "1.0.0", "2.1rc1" or "1!3.0.post2"), or None."""
    if _VERSION.match(text) is None:
        return f"{text!r} is not a version (such as 1.0.0 or 2.1rc1)"
    return None


def _specifier_problem(text: str) -> str | None:
    text = text.strip()
    operator = next((op for op in _OPERATORS if text.startswith(op)), None)
    if operator is None:
        return f"{text!r} does not start with a comparison (==, !=, <=, >=, <, >, ~= or ===)"
    version = text[len(operator) :].strip()
    if operator == "===":
        good = bool(version) and not any(ch.isspace() or ch in ",;" for ch in version)
    elif operator in ("==", "!="):
        good = _EQUAL.match(version) is not None
    elif operator == "~=":
        match = _COMPATIBLE.match(version)
        good = match is not None and "." in match.group("release")  # ~= needs two release numbers
    else:
        good = _ORDERED.match(version) is not None
    return None if good else f"{version!r} is no version that {operator} takes"


def _marker_problem(text: str) -> str | None:
    tokens: list[tuple[str, str]] = []
    position = 0
    text = text.rstrip()
    while position < len(text):
        match = _MARKER_TOKEN.match(text, position)
        if match is None or match.end() == position:
            return f"environment marker {text!r}: cannot read {text[position:].strip()!r}"
        kind = match.lastgroup or ""
        tokens.append((kind, match.group(kind)))
        position = match.end()

    def value(at: int) -> int:
        if at < len(tokens) and (tokens[at][0] == "string" or tokens[at][1] in _MARKER_NAMES):
            return at + 1
        found = repr(tokens[at][1]) if at < len(tokens) else "the end"
        raise ValueError(
            f"expected a quoted text or a marker name such as python_version or sys_platform, found {found}"
        )

    def comparison(at: int) -> int:
        if at < len(tokens) and tokens[at] == ("paren", "("):
            at = disjunction(at + 1)
            if at >= len(tokens) or tokens[at] != ("paren", ")"):
                raise ValueError("a '(' is not closed")
            return at + 1
        at = value(at)
        if at < len(tokens) and tokens[at][0] == "op":
            return value(at + 1)
        if at < len(tokens) and tokens[at][1] == "in":
            return value(at + 1)
        if at + 1 < len(tokens) and tokens[at][1] == "not" and tokens[at + 1][1] == "in":
            return value(at + 2)
        raise ValueError("expected a comparison (==, <, in, not in, ...)")

    def chain(at: int, word: str, part: Callable[[int], int]) -> int:
        at = part(at)
        while at < len(tokens) and tokens[at] == ("word", word):
            at = part(at + 1)
        return at

    def conjunction(at: int) -> int:
        return chain(at, "and", comparison)

    def disjunction(at: int) -> int:
        return chain(at, "or", conjunction)

    try:
        end = disjunction(0)
        if end != len(tokens):
            raise ValueError(f"unexpected {tokens[end][1]!r}")
    except ValueError as exc:
        return f"environment marker {text.strip()!r}: {exc}"
    return None


def requirement_problem(text: str) -> str | None:
    """Why ``text`` is no requirement string (such as "numpy>=1.26", "rdkit; sys_platform == 'linux'"
    or "pkg[extra] @ https://host/pkg.whl"), or None."""
    rest = text.strip()
    name = _NAME.match(rest)
    if name is None:
        return f"{text!r} does not start with a package name"
    rest = rest[name.end() :].lstrip()
    if rest.startswith("["):
        close = rest.find("]")
        if close < 0:
            return f"{text!r}: the extras' '[' is not closed"
        extras = [extra.strip() for extra in rest[1:close].split(",")]
        if rest[1:close].strip() and not all(_NAME.fullmatch(extra) for extra in extras):
            return f"{text!r}: the extras {rest[: close + 1]!r} are not package-style names"
        rest = rest[close + 1 :].lstrip()
    marker = None
    if rest.startswith("@"):
        url, _, after = rest[1:].strip().partition(" ")
        if not re.match(r"[A-Za-z][A-Za-z0-9+.-]*://\S+\Z|file:\S+\Z", url):
            return f"{text!r}: {url!r} is not a URL"
        after = after.strip()
        if after:
            if not after.startswith(";"):
                return f"{text!r}: unexpected {after!r} after the URL"
            marker = after[1:]
    else:
        specifiers, semicolon, marker_text = rest.partition(";")
        marker = marker_text if semicolon else None
        specifiers = specifiers.strip()
        if specifiers.startswith("(") and specifiers.endswith(")"):
            specifiers = specifiers[1:-1]
        if specifiers.strip():
            # A comma after the last specifier is taken by the packaging tools.
            for specifier in specifiers.rstrip().rstrip(",").split(","):
                problem = _specifier_problem(specifier)
                if problem is not None:
                    return f"{text!r}: {problem}"
    if marker is not None:
        if not marker.strip():
            return f"{text!r}: nothing follows ';' (an environment marker was expected)"
        problem = _marker_problem(marker)
        if problem is not None:
            return f"{text!r}: {problem}"
    return None


__all__ = ["requirement_problem", "version_problem"]
