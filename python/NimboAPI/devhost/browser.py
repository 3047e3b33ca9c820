"""Headless Chromium, driven over the DevTools protocol, for previews' screenshots and browser tests.

The protocol runs over a pair of pipes (``--remote-debugging-pipe``: the browser reads commands
on its descriptor 3 and writes answers on 4, each message JSON ended by a NUL byte). That needs
only the standard library: no driver binary that must match the browser's version, no port
another local user could connect to, and no WebSocket client. One browser process serves any
number of pages; one tab is kept and navigated, which is all a screenshot or a test needs.

    with Browser() as browser:
        info = browser.screenshot(preview_html(result.actions), "scene.png")
        browser.open("http://127.0.0.1:8000/")
        browser.click("button#run")
        browser.wait_for("document.querySelector('#outputs').textContent.length > 0")
"""

from __future__ import annotations

import base64
import contextlib
import fcntl
import html as htmllib
import json
import os
import re
import select
import shutil
import signal
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Self

# SwiftShader through ANGLE is the software WebGL that works headless here; --use-gl=swiftshader
# leaves Mol* without a WebGL context, and without --enable-unsafe-swiftshader the fallback is
# deprecated. --no-sandbox because the tests run as root in containers.
CHROMIUM_FLAGS = (
    "--headless",
    "--no-sandbox",
    "--enable-unsafe-swiftshader",
    "--use-angle=swiftshader",
    "--disable-gpu-sandbox",
    "--no-first-run",
    "--no-default-browser-check",
    "--disable-background-networking",
    "--disable-extensions",
    "--disable-sync",
    "--disable-component-update",
    "--mute-audio",
    "--hide-scrollbars",
)

_NAMES = ("chromium", "chromium-browser", "google-chrome", "google-chrome-stable", "chrome")


class BrowserError(Exception):
    """The browser could not be started, did not answer in time, or a page's script failed."""


# Variables of a sanitized test run that must not reach the browser process.
_NOT_FOR_THE_BROWSER = frozenset({"LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC"})


def find_chromium() -> str | None:
    """The Chromium to use: ``$NIMBO_CHROMIUM`` when set, else the first of the usual names on PATH."""
    given = os.environ.get("NIMBO_CHROMIUM")
    if given:
        return shutil.which(given) or (given if os.access(given, os.X_OK) else None)
    for name in _NAMES:
        found = shutil.which(name)
        if found:
            return found
    return None


@dataclass
class ScreenshotInfo:
    """What a screenshot shows, to tell a drawn scene from a blank one.

    :ivar path: the PNG written.
    :ivar width: its width in pixels; ``height`` likewise.
    :ivar drawn_share: the share of pixels that differ from the background (0 to 1); a blank canvas
        is near 0, a drawn structure a good tenth or more.
    :ivar colours: pixels per colour at 4 bits per channel (``"#F80"`` holds #FF8800 and its
        near shades), the background included.
    :ivar background: the background colour, as ``#RRGGBB``.
    :ivar seconds: how long the page took until the picture was stable.
    :ivar problems: the viewer problems the page listed (preview pages only).
    """

    path: Path
    width: int
    height: int
    drawn_share: float
    colours: dict[str, int] = field(default_factory=dict)
    background: str = ""
    seconds: float = 0.0
    problems: list[str] = field(default_factory=list)

    def pixels_of(self, colour: str) -> int:
        """How many pixels show ``colour`` (``#RRGGBB``) or a shade within one step at 4 bits per channel."""
        red, green, blue = (int(colour[i : i + 2], 16) >> 4 for i in (1, 3, 5))
        total = 0
        for key, count in self.colours.items():
            r, g, b = (int(key[i], 16) for i in (1, 2, 3))
            if abs(r - red) <= 1 and abs(g - green) <= 1 and abs(b - blue) <= 1:
                total += count
        return total


# Counts the pixels of a canvas: the background is the colour of the top-left corner (the
# scene's own background, whatever it was set to), and every colour is binned at 4 bits per
# channel so that shading does not split one colour into hundreds. ``step`` > 1 looks at every
# step-th pixel of every step-th row only (enough to see a picture settle) and skips the bins.
_CANVAS_STATS = """
((selector, step) => {
  const source = document.querySelector(selector);
  if (!source || !source.width || !source.height) return null;
  const canvas = document.createElement('canvas');
  const width = canvas.width = source.width, height = canvas.height = source.height;
  const context = canvas.getContext('2d');
  context.drawImage(source, 0, 0);
  const data = context.getImageData(0, 0, width, height).data;
  const r0 = data[0], g0 = data[1], b0 = data[2];
  const bins = new Uint32Array(4096);
  let drawn = 0, total = 0;
  for (let y = 0; y < height; y += step) {
    for (let x = 0, i = 4 * y * width; x < width; x += step, i += 4 * step) {
      const r = data[i], g = data[i + 1], b = data[i + 2];
      total++;
      if (Math.abs(r - r0) + Math.abs(g - g0) + Math.abs(b - b0) > 24) drawn++;
      if (step === 1) bins[((r >> 4) << 8) | ((g >> 4) << 4) | (b >> 4)]++;
    }
  }
  const colours = {};
  if (step === 1) {
    for (let key = 0; key < 4096; key++) {
      if (bins[key]) colours['#' + key.toString(16).padStart(3, '0').toUpperCase()] = bins[key];
    }
  }
  const hex = (v) => v.toString(16).padStart(2, '0');
  return {width, height, drawn, total, background: ('#' + hex(r0) + hex(g0) + hex(b0)).toUpperCase(), colours};
})(%s, %d)
"""

_PREVIEW_SCENE = re.compile(
    r'<script id="nimbo-scene" type="application/octet-stream" data-bundle="(\w+)" '
    r'data-spin="([^"]*)" data-problems="([^"]*)">([^<]*)</script>'
)

_NEXT_FRAME = "new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(true))))"


class Browser:
    """One headless Chromium process with one tab, for as many pages as asked.

    :param executable: the browser; default :func:`find_chromium`.
    :param width: the tab's viewport width in CSS pixels (a screenshot may set its own); ``height`` likewise.
    :param timeout: default seconds for one command or wait.
    :raises BrowserError: no browser found, or it did not start.
    """

    def __init__(self, executable: str | None = None, *, width: int = 1024, height: int = 768, timeout: float = 60.0):
        found = executable or find_chromium()
        if not found:
            raise BrowserError("no Chromium found (install Debian's 'chromium' or set NIMBO_CHROMIUM)")
        self.executable: str = found
        self.width, self.height, self.timeout = width, height, timeout
        self.console: list[str] = []  # console messages and uncaught exceptions of the pages, in order
        self._lock = threading.RLock()
        self._next_id = 0
        self._buffer = b""
        self._events: list[dict[str, Any]] = []
        self._session: str | None = None
        self._pid: int | None = None
        self._profile = tempfile.mkdtemp(prefix="nimbo-chromium-")
        self._log_path = os.path.join(self._profile, "chromium.log")
        self._start()

    # -- process -----------------------------------------------------------------------------

    def _start(self) -> None:
        to_browser_read, to_browser_write = os.pipe()
        from_browser_read, from_browser_write = os.pipe()
        # Above the descriptors the browser must see as 3 and 4, so that moving one there never
        # overwrites the other.
        child_in = fcntl.fcntl(to_browser_read, fcntl.F_DUPFD_CLOEXEC, 10)
        child_out = fcntl.fcntl(from_browser_write, fcntl.F_DUPFD_CLOEXEC, 10)
        os.close(to_browser_read)
        os.close(from_browser_write)
        log = os.open(self._log_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o600)
        devnull = os.open(os.devnull, os.O_RDONLY | os.O_CLOEXEC)
        argv = [
            self.executable,
            *CHROMIUM_FLAGS,
            "--remote-debugging-pipe",
            f"--user-data-dir={self._profile}",
            f"--window-size={self.width},{self.height}",
            "about:blank",
        ]
        actions = [
            (os.POSIX_SPAWN_DUP2, devnull, 0),
            (os.POSIX_SPAWN_DUP2, log, 1),
            (os.POSIX_SPAWN_DUP2, log, 2),
            (os.POSIX_SPAWN_DUP2, child_in, 3),
            (os.POSIX_SPAWN_DUP2, child_out, 4),
        ]
        try:
            # Its own session: closing it can end every helper process it started, and a Ctrl-C
            # meant for the tests does not reach it half-way through a frame.
            # The browser is not ours to instrument: a sanitizer runtime preloaded into this
            # interpreter (tools/sanitize.sh) keeps Chromium from starting at all.
            env = {key: value for key, value in os.environ.items() if key not in _NOT_FOR_THE_BROWSER}
            self._pid = os.posix_spawn(str(self.executable), argv, env, file_actions=actions, setsid=True)
        except OSError as exc:
            raise BrowserError(f"cannot start {self.executable}: {exc.strerror or exc}") from None
        finally:
            for fd in (child_in, child_out, log, devnull):
                os.close(fd)
        self._write_fd, self._read_fd = to_browser_write, from_browser_read
        try:
            self._attach()
        except BaseException:
            self.close()
            raise

    def _attach(self) -> None:
        targets = self._command("Target.getTargets")["targetInfos"]
        page = next((t for t in targets if t.get("type") == "page"), None)
        target_id = page["targetId"] if page else self._command("Target.createTarget", url="about:blank")["targetId"]
        self._session = self._command("Target.attachToTarget", targetId=target_id, flatten=True)["sessionId"]
        for domain in ("Page.enable", "Runtime.enable"):
            self.send(domain)
        self._viewport(self.width, self.height)

    def close(self) -> None:
        """End the browser and remove its profile folder."""
        with self._lock:
            pid, self._pid = self._pid, None
            if pid is not None:
                with contextlib.suppress(BrowserError, OSError):
                    self._command("Browser.close", timeout=5)
                self._reap(pid)
            for fd in ("_write_fd", "_read_fd"):
                if hasattr(self, fd):
                    with contextlib.suppress(OSError):
                        os.close(getattr(self, fd))
                    delattr(self, fd)
            shutil.rmtree(self._profile, ignore_errors=True)

    @staticmethod
    def _reap(pid: int) -> None:
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            done, _ = os.waitpid(pid, os.WNOHANG)
            if done:
                return
            time.sleep(0.05)
        with contextlib.suppress(OSError):
            os.killpg(pid, signal.SIGKILL)
        os.waitpid(pid, 0)

    def __enter__(self) -> Self:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_pid", None) is not None:
            self.close()

    # -- protocol ------------------------------------------------------------------------------

    def _log_tail(self) -> str:
        try:
            with open(self._log_path, encoding="utf-8", errors="replace") as handle:
                lines = [line.strip() for line in handle if line.strip()]
        except OSError:
            return ""
        return f" (browser log: {lines[-1][:300]})" if lines else ""

    def _read_message(self, deadline: float) -> dict[str, Any]:
        while b"\0" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise BrowserError("the browser did not answer in time")
            ready, _, _ = select.select([self._read_fd], [], [], left)
            if ready:
                chunk = os.read(self._read_fd, 1 << 20)
                if not chunk:
                    raise BrowserError("the browser exited" + self._log_tail())
                self._buffer += chunk
        message, _, self._buffer = self._buffer.partition(b"\0")
        parsed: dict[str, Any] = json.loads(message)
        return parsed

    def _note_event(self, message: dict[str, Any]) -> None:
        method = message.get("method")
        params = message.get("params", {})
        if method == "Runtime.consoleAPICalled":
            texts = [str(arg.get("value", arg.get("description", ""))) for arg in params.get("args", [])]
            self.console.append(f"console.{params.get('type')}: " + " ".join(texts))
        elif method == "Runtime.exceptionThrown":
            details = params.get("exceptionDetails", {})
            text = details.get("exception", {}).get("description") or details.get("text", "")
            self.console.append("exception: " + str(text))
        else:
            self._events.append(message)
            del self._events[:-200]

    def _command(
        self, method: str, *, session: str | None = None, timeout: float | None = None, **params: Any
    ) -> dict[str, Any]:
        with self._lock:
            if self._pid is None and method != "Browser.close":
                raise BrowserError("the browser is closed")
            self._next_id += 1
            number = self._next_id
            message: dict[str, Any] = {"id": number, "method": method, "params": params}
            if session:
                message["sessionId"] = session
            data = json.dumps(message).encode() + b"\0"
            try:
                while data:
                    data = data[os.write(self._write_fd, data) :]
            except BrokenPipeError:
                raise BrowserError("the browser exited" + self._log_tail()) from None
            deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
            while True:
                answer = self._read_message(deadline)
                if answer.get("id") == number:
                    break
                self._note_event(answer)
            if "error" in answer:
                raise BrowserError(f"{method}: {answer['error'].get('message', answer['error'])}")
            result: dict[str, Any] = answer.get("result", {})
            return result

    def send(self, method: str, *, timeout: float | None = None, **params: Any) -> dict[str, Any]:
        """One DevTools command to the tab (``Page.navigate``, ``Input.dispatchMouseEvent``...)."""
        return self._command(method, session=self._session, timeout=timeout, **params)

    def _wait_event(self, method: str, deadline: float) -> dict[str, Any]:
        with self._lock:
            while True:
                for index, event in enumerate(self._events):
                    if event.get("method") == method:
                        del self._events[: index + 1]
                        return event
                self._events.clear()
                self._note_event(self._read_message(deadline))

    def _viewport(self, width: int, height: int) -> None:
        self.send("Emulation.setDeviceMetricsOverride", width=width, height=height, deviceScaleFactor=1, mobile=False)

    # -- pages ---------------------------------------------------------------------------------

    def open(self, url: str | Path, *, timeout: float | None = None) -> None:
        """Load ``url`` (a path is opened as a ``file://`` URL) and wait for its load event."""
        target = Path(url).resolve().as_uri() if isinstance(url, Path) else url
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        with self._lock:
            self._events.clear()
            answer = self.send("Page.navigate", url=target)
            if answer.get("errorText"):
                raise BrowserError(f"cannot open {target}: {answer['errorText']}")
            self._wait_event("Page.loadEventFired", deadline)

    def evaluate(self, expression: str, *, timeout: float | None = None) -> Any:
        """The value of a JavaScript expression in the page (a promise is awaited); an exception in
        the page raises :class:`BrowserError` with its message."""
        answer = self.send(
            "Runtime.evaluate", expression=expression, awaitPromise=True, returnByValue=True, timeout=timeout
        )
        if "exceptionDetails" in answer:
            details = answer["exceptionDetails"]
            text = details.get("exception", {}).get("description") or details.get("text", "script failed")
            raise BrowserError(f"script failed: {text.splitlines()[0] if text else text}")
        return answer.get("result", {}).get("value")

    def wait_for(self, condition: str, *, timeout: float | None = None, interval: float = 0.05) -> Any:
        """Evaluate ``condition`` until its value is truthy and return that value."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while True:
            value = self.evaluate(condition, timeout=max(deadline - time.monotonic(), 1))
            if value:
                return value
            if time.monotonic() > deadline:
                raise BrowserError(f"timed out waiting for: {condition}")
            time.sleep(interval)

    def text(self, selector: str = "body") -> str:
        """The text of the first element that ``selector`` matches ('' when none does)."""
        value = self.evaluate(f"(document.querySelector({json.dumps(selector)}) || {{}}).innerText || ''")
        return str(value)

    def click(self, selector: str) -> None:
        """Click the first element that ``selector`` matches, as a user's click would (events included)."""
        found = self.evaluate(f"""(() => {{
            const element = document.querySelector({json.dumps(selector)});
            if (!element) return false;
            element.scrollIntoView({{block: 'center'}});
            element.click();
            return true;
        }})()""")
        if not found:
            raise BrowserError(f"no element matches {selector!r}")

    def fill(self, selector: str, value: str) -> None:
        """Set an input's value and fire ``input`` and ``change``, as typing and leaving it would."""
        found = self.evaluate(f"""(() => {{
            const element = document.querySelector({json.dumps(selector)});
            if (!element) return false;
            element.value = {json.dumps(value)};
            element.dispatchEvent(new Event('input', {{bubbles: true}}));
            element.dispatchEvent(new Event('change', {{bubbles: true}}));
            return true;
        }})()""")
        if not found:
            raise BrowserError(f"no element matches {selector!r}")

    # -- pictures ------------------------------------------------------------------------------

    def canvas_stats(
        self, selector: str = "canvas", step: int = 1, *, timeout: float | None = None
    ) -> dict[str, Any] | None:
        """Pixel statistics of a canvas: ``drawn`` (pixels off the background), ``total``,
        ``background``, ``colours`` (see :class:`ScreenshotInfo`; only with ``step`` 1); None when
        there is no canvas."""
        # Reading the pixels waits for the frame being drawn, shader compilation included.
        value = self.evaluate(_CANVAS_STATS % (json.dumps(selector), step), timeout=timeout)
        return value if isinstance(value, dict) else None

    def wait_stable(
        self, selector: str = "canvas", *, frames: int = 3, timeout: float | None = None
    ) -> dict[str, Any] | None:
        """Wait until the count of drawn pixels is the same over ``frames`` frames in a row and
        return the last statistics (the first frames of a scene can be blank for seconds while
        the software renderer compiles its shaders; a camera moving to a focus changes it too)."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        counts: list[int] = []

        def left() -> float:
            return max(deadline - time.monotonic(), 1)

        while True:
            self.evaluate(_NEXT_FRAME, timeout=left())
            sample = self.canvas_stats(selector, step=4, timeout=left())
            counts.append(-1 if sample is None else int(sample["drawn"]))
            settled = len(counts) >= frames and len(set(counts[-frames:])) == 1
            if (settled and counts[-1] >= 0) or time.monotonic() > deadline:
                return None if sample is None else self.canvas_stats(selector, timeout=left())

    def _reload_preview(self, page: str, timeout: float) -> bool:
        """Put the scene of a preview page into the preview already open, when the tab holds one
        made with the same Mol* build; False when it does not (the page is then opened)."""
        scene = _PREVIEW_SCENE.search(page)
        if scene is None:
            return False
        bundle, spin, problems, data = scene.groups()
        title = re.search(r"<title>(.*?)</title>", page)
        ready = self.evaluate(
            f"!!(window.nimboPreview && window.nimboPreview.done && window.nimboPreview.load "
            f"&& window.nimboPreview.bundle === {json.dumps(bundle)})"
        )
        if not ready:
            return False
        self.evaluate(
            f"window.nimboPreview.load({json.dumps(data.strip())}, {htmllib.unescape(problems)}, "
            f"{float(spin)}, {json.dumps(htmllib.unescape(title.group(1)) if title else '')})",
            timeout=timeout,
        )
        return True

    def screenshot(
        self,
        html: str | Path,
        path: str | os.PathLike[str],
        *,
        width: int = 1024,
        height: int = 768,
        timeout: float = 300.0,
        selector: str = "canvas",
    ) -> ScreenshotInfo:
        """Render a page and write its canvas as a PNG.

        :param html: the page: a path, a URL, or the HTML text itself (written to a temporary
            file first, so that it opens as ``file://``).
        :param path: the PNG to write.
        :param width: the viewport in CSS pixels; ``height`` likewise.
        :param timeout: seconds for the page to load and its picture to settle (the first picture
            of a page takes seconds of shader compilation in the software renderer, minutes on a
            busy machine).
        :param selector: the canvas to read.
        :raises BrowserError: the page did not load, its scene failed to load, or it has no canvas.
        """
        started = time.monotonic()
        deadline = started + timeout
        temporary = None
        is_text = isinstance(html, str) and html.lstrip()[:1] == "<"
        if isinstance(html, str) and not is_text and "://" in html[:12]:
            target: str | Path = html
        elif isinstance(html, str) and is_text:
            handle, name = tempfile.mkstemp(suffix=".html", prefix="nimbo-preview-")
            with os.fdopen(handle, "w", encoding="utf-8") as out:
                out.write(html)
            temporary = target = Path(name)
        else:
            target = Path(html)
        try:
            with self._lock:
                self._viewport(width, height)
                try:
                    if not (is_text and self._reload_preview(str(html), timeout)):
                        self.open(target, timeout=timeout)
                    # A preview page says when its scene is loaded (or failed); other pages are taken as loaded.
                    state = self.wait_for(
                        "window.nimboPreview === undefined ? {done: true} : "
                        "(window.nimboPreview.done ? window.nimboPreview : null)",
                        timeout=max(deadline - time.monotonic(), 1),
                    )
                    if isinstance(state, dict) and state.get("error"):
                        raise BrowserError(f"the scene did not load: {state['error']}")
                    stats = self.wait_stable(selector, timeout=max(deadline - time.monotonic(), 1))
                    if stats is None:
                        raise BrowserError(f"the page has no canvas matching {selector!r}")
                    data = self.evaluate(
                        f"document.querySelector({json.dumps(selector)}).toDataURL('image/png')",
                        timeout=max(deadline - time.monotonic(), 1),
                    )
                    problems = self.evaluate("window.nimboPreview ? window.nimboPreview.problems || [] : []")
                finally:
                    self._viewport(self.width, self.height)
        finally:
            if temporary is not None:
                temporary.unlink(missing_ok=True)
        out_path = Path(path)
        out_path.write_bytes(base64.b64decode(str(data).partition(",")[2]))
        return ScreenshotInfo(
            path=out_path,
            width=int(stats["width"]),
            height=int(stats["height"]),
            drawn_share=stats["drawn"] / max(stats["total"], 1),
            colours={str(k): int(v) for k, v in stats["colours"].items()},
            background=str(stats["background"]),
            seconds=round(time.monotonic() - started, 2),
            problems=[str(p) for p in problems or []],
        )
