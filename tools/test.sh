#!/usr/bin/env bash
# Sets up everything from a fresh machine and runs the test suite:
# a virtual environment on CPython 3.12, the build of both extension modules,
# the test dependencies, then pytest.  Extra arguments go to pytest.
#
# As root in CI (CI=true), or whenever NIMBO_SLURM=1 asks for it, a real
# single-node Slurm is started first (tools/slurm-testbed.sh) and the live
# Slurm tests run against it; if it cannot start, the run fails.  A cluster
# that this script started is stopped again at the end.  In the same way
# (CI as root, or NIMBO_SSH_TESTBED=1) a private sshd on loopback is started
# (tools/ssh-testbed.sh) for the SSH remote's tests.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/env.sh
nimbo_setup

if [ "${CI:-}" = "true" ] || [ "${NIMBO_SLURM:-}" = "1" ]; then
    if [ "$(id -u)" -eq 0 ]; then
        if ! bash tools/slurm-testbed.sh status >/dev/null 2>&1; then
            bash tools/slurm-testbed.sh start || { echo "the Slurm test cluster did not start" >&2; exit 1; }
            trap 'bash tools/slurm-testbed.sh stop || true' EXIT
        fi
        export NIMBO_SLURM=1
    elif [ "${NIMBO_SLURM:-}" = "1" ]; then
        echo "NIMBO_SLURM=1: using a Slurm test cluster that is already running (starting one needs root)" >&2
    fi
fi

stop_sshd=0
if [ "${CI:-}" = "true" ] || [ "${NIMBO_SSH_TESTBED:-}" = "1" ]; then
    if [ "$(id -u)" -eq 0 ]; then
        if ! bash tools/ssh-testbed.sh status >/dev/null 2>&1; then
            bash tools/ssh-testbed.sh start >/dev/null || { echo "the test sshd did not start" >&2; exit 1; }
            stop_sshd=1
        fi
        export $(bash tools/ssh-testbed.sh env)
    elif [ -z "${NIMBO_SSH:-}" ]; then
        echo "the test sshd needs root to start; the SSH remote tests will skip" >&2
    fi
fi

set +e
"$VENV/bin/python" -m pytest "$@"
status=$?
set -e
[ "$stop_sshd" -eq 0 ] || bash tools/ssh-testbed.sh stop || true
if [ "$status" -eq 5 ]; then
    echo "pytest collected no tests: treating as a failure" >&2
    exit 1
fi
exit "$status"
