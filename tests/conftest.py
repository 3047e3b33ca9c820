import logging
import os
import sys

import pytest

# The host stand-ins (Server, App) live outside the installed package; only the
# tests and developer tools put them on the path.
HOST_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "host")
if HOST_DIR not in sys.path:
    sys.path.insert(0, HOST_DIR)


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
