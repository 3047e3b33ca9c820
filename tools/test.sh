#!/usr/bin/env bash
# Sets up everything from a fresh machine and runs the test suite:
# a virtual environment on CPython 3.12, the build of both extension modules,
# the test dependencies, then pytest.  Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/env.sh
nimbo_setup
set +e
# -P: the source folder NimboAPI/ (without the built modules) must not shadow
# the installed package.
"$VENV/bin/python" -P -m pytest "$@"
status=$?
set -e
if [ "$status" -eq 5 ]; then
    echo "pytest collected no tests: treating as a failure" >&2
    exit 1
fi
exit "$status"
