import fcntl
import logging
import os
from collections.abc import Iterator

import pytest

# The host modules (Server, App) come from the developer's host layer; it publishes them only
# when asked, as here.
from NimboAPI.devhost import host as _devhost

_devhost.install()

from ssh_testbed import needs_sshd  # noqa: E402  (needs the host modules installed above)


@pytest.fixture(scope="session")
def browser():
    """One headless Chromium for the whole session (starting one takes seconds, the first frame of
    a scene longer): pages, clicks, scripts and screenshots (NimboAPI.devhost.browser.Browser)."""
    from NimboAPI.devhost.browser import Browser, find_chromium

    if find_chromium() is None:
        pytest.skip("no Chromium found: install Debian's 'chromium' (or set NIMBO_CHROMIUM) for the browser tests")
    with Browser() as shared:
        yield shared


@pytest.fixture(autouse=True)
def no_configured_remotes(monkeypatch):
    """No remotes from a configuration folder of the machine that runs the tests: every test
    sees the remotes it sets up itself."""
    from App import AppDelegate

    monkeypatch.setattr(AppDelegate(), "flowAppSupportDir", None)


@pytest.fixture
def nimbo_log(caplog):
    """Records of the "Nimbo" logger, from DEBUG up."""
    caplog.set_level(logging.DEBUG, logger="Nimbo")
    return caplog


# Hypothesis profiles.  "default" for development, "sanitize" for the
# instrumented build of tools/sanitize.sh (several times slower; memory errors
# show up on the first bad example anyway), "sid" for the 3.14 and 3.15 lanes
# of tools/test.sh (the same code as the host lanes' full profile searches,
# built for two more interpreters: a third of the examples keeps the run's
# time).  NIMBO_HYPOTHESIS_PROFILE picks
# one; under CI the chosen profile is derandomised so that a run is
# reproducible from its log.
from hypothesis import HealthCheck, settings  # noqa: E402

_common = dict(deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
settings.register_profile("default", max_examples=150, **_common)
settings.register_profile("sanitize", max_examples=30, **_common)
settings.register_profile("sid", max_examples=50, **_common)
settings.register_profile("thorough", max_examples=2000, **_common)
_profile = os.environ.get("NIMBO_HYPOTHESIS_PROFILE", "default")
if os.environ.get("CI"):
    settings.register_profile(
        _profile + "-ci", settings.get_profile(_profile), derandomize=True, database=None, print_blob=True
    )
    _profile += "-ci"
settings.load_profile(_profile)


# Tests that use the live services (the Slurm test cluster, the test sshd) run
# one after another in one pytest-xdist worker (with --dist loadgroup, as
# tools/test.sh runs the suite): the test cluster runs two one-CPU jobs at a
# time, and these tests wait on their jobs against deadlines.
LIVE_SERVICES_GROUP = "live-services"


def _uses_live_services(item: pytest.Item) -> bool:
    return item.get_closest_marker("slurm") is not None or any(
        mark == needs_sshd.mark for mark in item.iter_markers("skipif")
    )


# A run that leaves the tests of the live services to another run says where
# in NIMBO_LIVE_ELSEWHERE: tools/test.sh runs them on one interpreter of the
# sid pair only, since on two cores they wait on the one shared cluster.
LIVE_ELSEWHERE = os.environ.get("NIMBO_LIVE_ELSEWHERE", "")


@pytest.hookimpl(tryfirst=True)
def pytest_collection_modifyitems(config: pytest.Config, items: list[pytest.Item]) -> None:
    for item in items:
        if _uses_live_services(item):
            item.add_marker(pytest.mark.xdist_group(LIVE_SERVICES_GROUP))
            if LIVE_ELSEWHERE:
                item.add_marker(pytest.mark.skip(reason=f"live Slurm and SSH tests: {LIVE_ELSEWHERE}"))


def pytest_configure(config: pytest.Config) -> None:
    # Known to pytest-xdist; registered here too so that a run without it does not warn.
    config.addinivalue_line("markers", "xdist_group(name): tests of one group run in the same xdist worker")


# Several pytest processes may use the one test cluster at once (the lanes of
# tools/test.sh, xdist workers, other checkouts): a test that stops the
# controller must not pull it away from under another one's jobs.  Live Slurm
# tests hold a shared lock on the cluster while they run, a test marked
# slurm_controller holds it alone.  The gate gives the one that stops the
# controller its turn: once it waits, no new test comes in before it.
SLURM_LOCK = os.environ.get("NIMBO_SLURM_LOCK", "/tmp/nimbo-slurm-testbed.lock")


def _lock(path: str, operation: int) -> int:
    fd = os.open(path, os.O_RDONLY | os.O_CREAT, 0o666)
    fcntl.flock(fd, operation)
    return fd


@pytest.fixture(autouse=True)
def _turn_on_the_test_cluster(request: pytest.FixtureRequest) -> Iterator[None]:
    if request.node.get_closest_marker("slurm") is None or os.environ.get("NIMBO_SLURM") != "1":
        yield
        return
    alone = request.node.get_closest_marker("slurm_controller") is not None
    gate = _lock(SLURM_LOCK + ".gate", fcntl.LOCK_EX)
    try:
        cluster = _lock(SLURM_LOCK, fcntl.LOCK_EX if alone else fcntl.LOCK_SH)
    except BaseException:
        os.close(gate)
        raise
    if not alone:
        os.close(gate)
    try:
        yield
    finally:
        os.close(cluster)
        if alone:
            os.close(gate)
