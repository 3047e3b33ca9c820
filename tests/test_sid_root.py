"""tools/sid-root.sh, the maker of the Debian sid root file system that the 3.14 and 3.15 lanes of
tools/test.sh run in: what it does when it cannot make one."""

import os
import shutil
import socket
import subprocess
import threading

import pytest

SANITIZER_VARIABLES = frozenset({"LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC"})
SID_ROOT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools", "sid-root.sh")


@pytest.fixture
def silent_mirror():
    """A mirror's address that takes connections and never answers, as a stalled network does."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    held = []
    stop = threading.Event()

    def accept():
        server.settimeout(0.2)
        while not stop.is_set():
            try:
                held.append(server.accept()[0])
            except OSError:
                continue

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.getsockname()[1]}/debian"
    finally:
        stop.set()
        thread.join()
        for connection in held:
            connection.close()
        server.close()


@pytest.mark.skipif(
    os.geteuid() != 0 or shutil.which("debootstrap") is None,
    reason="making a root file system needs root and debootstrap",
)
def test_a_mirror_that_does_not_answer_fails_the_making_with_its_address(tmp_path, silent_mirror):
    # Without a bound, debootstrap's downloads would each wait a quarter of an hour.
    root = tmp_path / "sid-root"
    # The script and its tools are not the kit: under tools/sanitize.sh the preloaded sanitizer
    # runtime would reach wget, whose time limits then never fire.
    env = {
        **{key: value for key, value in os.environ.items() if key not in SANITIZER_VARIABLES},
        "NIMBO_SID_ROOT": str(root),
        "NIMBO_SID_MIRROR": silent_mirror,
        "NIMBO_SID_MIRROR_TIMEOUT": "1",
    }
    done = subprocess.run(["bash", SID_ROOT, "ensure"], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode != 0
    assert f"cannot reach the Debian mirror {silent_mirror}" in done.stderr
    assert not root.exists()
