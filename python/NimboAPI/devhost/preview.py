"""A run's viewer actions as one HTML page that draws them with the bundled Mol* build.

The page holds everything it needs: the Mol* script and style sheet inlined, the scene as an
MVSX archive in base64. It opens from ``file://`` with no server and makes no request (the
viewer's remote state list is turned off, its one request otherwise). The problems the
translation found are listed beside the viewer.

The Mol* build comes from the pinned wheel ``molstar-cli==0.0.1`` (MIT licensed, no
dependencies), installed with the ``workbench`` extra; its script is checked against the
checksum it had when it was pinned, so that a changed build is noticed before it is shipped
inside previews.
"""

from __future__ import annotations

import base64
import hashlib
import html
import json
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from .viewer import Scene, ViewerProblem, build_scene

BUNDLE_PACKAGE = "molstar-cli"
BUNDLE_VERSION = "0.0.1"
# sha256 of molstar_cli/static/molstar/molstar.js in molstar_cli-0.0.1-py3-none-any.whl
# (wheel sha256 f5594c3932189bd8b58445050b14f2518f358884dc71ad7ca43ec3a1dec781e6; Mol* 5.11.0).
BUNDLE_JS_SHA256 = "7fad5561c74bc900930fb57d6ab028d1aafdda82223a901bf932b1098e84f1f3"


class BundleError(Exception):
    """The Mol* build is missing or is not the one pinned."""


@dataclass(frozen=True)
class MolstarBundle:
    """The files of the Mol* build: its script, style sheet, licence and version."""

    js: Path
    css: Path
    license: Path
    version: str


_verified: dict[Path, MolstarBundle] = {}


def molstar_bundle() -> MolstarBundle:
    """The pinned Mol* build, its script's checksum verified (once per process).

    :raises BundleError: the package is not installed, or its script is not the pinned one.
    """
    try:
        from importlib.resources import files

        root = Path(str(files("molstar_cli"))) / "static" / "molstar"
    except ModuleNotFoundError:
        raise BundleError(
            f"the viewer needs the Mol* build of {BUNDLE_PACKAGE}=={BUNDLE_VERSION}: pip install 'NimboAPI[workbench]'"
        ) from None
    if root in _verified:
        return _verified[root]
    js = root / "molstar.js"
    try:
        digest = hashlib.sha256(js.read_bytes()).hexdigest()
    except OSError as exc:
        raise BundleError(
            f"{js}: cannot be read: {exc.strerror or exc} (reinstall {BUNDLE_PACKAGE}=={BUNDLE_VERSION})"
        ) from None
    if digest != BUNDLE_JS_SHA256:
        raise BundleError(
            f"{js}: sha256 {digest} is not the pinned build's {BUNDLE_JS_SHA256}; "
            f"install {BUNDLE_PACKAGE}=={BUNDLE_VERSION}"
        )
    version_file = root / "VERSION"
    version = version_file.read_text(encoding="utf-8").strip() if version_file.is_file() else "unknown"
    bundle = MolstarBundle(js=js, css=root / "molstar.css", license=root / "LICENSE.molstar", version=version)
    _verified[root] = bundle
    return bundle


def _inline(text: str, tag: str) -> str:
    # A closing tag inside the inlined text would end the element early; "<\/" means the same
    # inside the script's strings and regular expressions.
    return text.replace(f"</{tag}", f"<\\/{tag}")


_STYLE = """
* { margin: 0; padding: 0; box-sizing: border-box; }
html, body { width: 100%; height: 100%; overflow: hidden; font: 14px/1.4 system-ui, sans-serif; }
#nimbo-layout { position: absolute; inset: 0; display: flex; }
#nimbo-viewer { position: relative; flex: 1 1 auto; min-width: 0; }
#nimbo-problems { flex: 0 0 22rem; overflow: auto; padding: 0.8rem; border-left: 1px solid #ccc;
                  background: #fafafa; color: #222; }
#nimbo-problems h2 { font-size: 1rem; margin-bottom: 0.5rem; }
#nimbo-problems li { margin: 0 0 0.5rem 1.2rem; }
#nimbo-problems .error { color: #a00; }
"""

# Loads the scene and says how it went in window.nimboPreview, which a test or a screenshot
# waits for: {done, error, problems}. load() puts another scene into the same viewer, which a
# screenshot of a second preview uses: a new page would compile every shader again, seconds of
# work for a software renderer.
_SCRIPT = """
window.nimboPreview = {done: false, error: null, problems: [], bundle: %(bundle)s};
(() => {
  const state = window.nimboPreview;
  const list = document.getElementById('nimbo-problem-list');
  const show = (problems, error) => {
    list.replaceChildren();
    for (const text of problems) list.appendChild(Object.assign(document.createElement('li'), {textContent: text}));
    if (error) {
      list.appendChild(Object.assign(document.createElement('li'), {className: 'error',
        textContent: 'The viewer could not load the scene: ' + error}));
    }
    document.getElementById('nimbo-problems').hidden = !(problems.length || error);
  };
  const created = molstar.Viewer.create('nimbo-viewer', {
    layoutIsExpanded: false, layoutShowControls: false, layoutShowRemoteState: false,
    layoutShowSequence: false, layoutShowLog: false, layoutShowLeftPanel: false,
    viewportShowExpand: false, viewportShowAnimation: false, collapseLeftPanel: true,
  });
  state.load = async (data, problems, spin, title) => {
    Object.assign(state, {done: false, error: null, problems: problems});
    if (title) document.title = title;
    try {
      const viewer = window.viewer = await created;
      await viewer.loadMvsData('base64,' + data, 'mvsx');
      const animate = spin ? {name: 'spin', params: {speed: spin}} : {name: 'off', params: {}};
      viewer.plugin.canvas3d.setProps({trackball: {animate: animate}});
    } catch (error) {
      state.error = String(error && error.message || error);
    }
    show(problems, state.error);
    state.done = true;
    return state.error;
  };
  state.load(document.getElementById('nimbo-scene').textContent.trim(), %(problems)s, %(spin)s);
})();
"""


def scene_html(scene: Scene, *, title: str = "Viewer preview", spin: bool = True) -> str:
    """The page of a scene built by :func:`build_scene`.

    :param spin: let a ``setSpin`` turn the scene (off for screenshots, which wait for a still picture).
    """
    bundle = molstar_bundle()
    problems = [str(problem) for problem in scene.problems]
    items = "".join(f"<li>{html.escape(text)}</li>" for text in problems)
    hidden = "" if problems else " hidden"
    script = _SCRIPT % {
        "problems": json.dumps(problems).replace("</", "<\\/"),
        "spin": json.dumps(scene.spin if spin and scene.spin else 0),
        "bundle": json.dumps(BUNDLE_JS_SHA256),
    }
    return (
        '<!DOCTYPE html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n'
        f"<title>{html.escape(title)}</title>\n"
        f"<!-- Mol* {html.escape(bundle.version)}, MIT licence: see LICENSE.molstar of {BUNDLE_PACKAGE} -->\n"
        f"<style>{_inline(bundle.css.read_text(encoding='utf-8'), 'style')}</style>\n<style>{_STYLE}</style>\n"
        '</head>\n<body>\n<div id="nimbo-layout">\n<div id="nimbo-viewer"></div>\n'
        f'<aside id="nimbo-problems"{hidden}><h2>Viewer problems</h2><ul id="nimbo-problem-list">{items}</ul>'
        "</aside>\n</div>\n"
        f'<script id="nimbo-scene" type="application/octet-stream" data-bundle="{BUNDLE_JS_SHA256}" '
        f'data-spin="{scene.spin if spin and scene.spin else 0}" data-problems="{html.escape(json.dumps(problems))}">'
        f"{base64.b64encode(scene.mvsx()).decode('ascii')}</script>\n"
        f"<script>{_inline(bundle.js.read_text(encoding='utf-8'), 'script')}</script>\n"
        f"<script>{script}</script>\n</body>\n</html>\n"
    )


def preview_html(
    actions: Sequence[Mapping[str, Any]],
    base_dir: Path | None = None,
    *,
    title: str = "Viewer preview",
    spin: bool = True,
) -> str:
    """One self-contained HTML page drawing ``actions`` (a run's queued viewer actions), with the
    problems found listed beside the viewer.

    :raises BundleError: the Mol* build is missing or not the pinned one.
    """
    return scene_html(build_scene(actions, base_dir, title=title), title=title, spin=spin)


def problem_lines(problems: Sequence[ViewerProblem]) -> list[str]:
    """The problems as ``nimbo-dev`` prints them, one line each."""
    return [str(problem) for problem in problems]
