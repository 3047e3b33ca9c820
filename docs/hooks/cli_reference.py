"""The command-line reference, written from ``nimbo-dev``'s own parser so that it cannot drift.

Used as a hook of the documentation build: on the page that holds the marker below, the marker
becomes the help of the command and of each subcommand. Run as a script, it prints the same
Markdown.
"""

from __future__ import annotations

import argparse
import os
from typing import Any

MARKER = "<!-- nimbo-dev reference -->"


def _subcommands(parser: argparse.ArgumentParser) -> dict[str, argparse.ArgumentParser]:
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            return dict(action.choices)
    return {}


def reference() -> str:
    """Markdown: the help of ``nimbo-dev`` and of every subcommand, as ``--help`` prints them."""
    from NimboAPI.devhost.cli import _parser

    # A fixed width: the text must not depend on the terminal the build runs in.
    os.environ["COLUMNS"] = "100"
    parser = _parser()
    parts = ["## nimbo-dev", "", "```text", parser.format_help().rstrip(), "```", ""]
    for name, sub in _subcommands(parser).items():
        parts += [f"## nimbo-dev {name}", "", "```text", sub.format_help().rstrip(), "```", ""]
    return "\n".join(parts)


def on_page_markdown(markdown: str, page: Any, **kwargs: Any) -> str:
    if MARKER in markdown:
        return markdown.replace(MARKER, reference())
    return markdown


if __name__ == "__main__":
    print(reference())
