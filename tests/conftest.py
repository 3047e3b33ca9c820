import logging
import os

import pytest

# The host modules (Server, App) come from the developer's host layer; it publishes them only
# when asked, as here.
from NimboAPI.devhost import host as _devhost

_devhost.install()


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
# show up on the first bad example anyway).  NIMBO_HYPOTHESIS_PROFILE picks
# one; under CI the chosen profile is derandomised so that a run is
# reproducible from its log.
from hypothesis import HealthCheck, settings  # noqa: E402

_common = dict(deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
settings.register_profile("default", max_examples=150, **_common)
settings.register_profile("sanitize", max_examples=30, **_common)
settings.register_profile("thorough", max_examples=2000, **_common)
_profile = os.environ.get("NIMBO_HYPOTHESIS_PROFILE", "default")
if os.environ.get("CI"):
    settings.register_profile(_profile + "-ci", settings.get_profile(_profile), derandomize=True, database=None,
                              print_blob=True)
    _profile += "-ci"
settings.load_profile(_profile)
