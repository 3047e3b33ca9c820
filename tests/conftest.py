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
