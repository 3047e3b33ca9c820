#!/usr/bin/env bash
# Sets up everything from a fresh machine and runs the test suite on every
# supported CPython (3.12 and 3.13): a virtual environment per version (.venv,
# .venv-3.13), the build of both extension modules into each, the test
# dependencies, then pytest once per version.  Extra arguments go to pytest.
# The run fails when the suite fails on any version.  NIMBO_PYTHONS="3.13"
# (or "3.12") tests one version only.
#
# Services the live tests need are started once, before the runs, and stopped
# after them when this script started them:
#   - as root in CI (CI=true), or whenever NIMBO_SLURM=1 asks for it, a real
#     single-node Slurm (tools/slurm-testbed.sh); if it cannot start, the run
#     fails.
#   - in the same way (CI as root, or NIMBO_SSH_TESTBED=1) a private sshd on
#     loopback (tools/ssh-testbed.sh) for the SSH remote's tests.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/env.sh
nimbo_setup

# Commands run at exit, last started first stopped.
stop_services=()
stop_all_services() {
    local i
    for ((i = ${#stop_services[@]} - 1; i >= 0; i--)); do
        eval "${stop_services[$i]}" || true
    done
}
trap stop_all_services EXIT

start_slurm() {
    [ "${CI:-}" = "true" ] || [ "${NIMBO_SLURM:-}" = "1" ] || return 0
    if [ "$(id -u)" -eq 0 ]; then
        if ! bash tools/slurm-testbed.sh status >/dev/null 2>&1; then
            bash tools/slurm-testbed.sh start || { echo "the Slurm test cluster did not start" >&2; exit 1; }
            stop_services+=("bash tools/slurm-testbed.sh stop")
        fi
        export NIMBO_SLURM=1
    elif [ "${NIMBO_SLURM:-}" = "1" ]; then
        echo "NIMBO_SLURM=1: using a Slurm test cluster that is already running (starting one needs root)" >&2
    fi
}

start_sshd() {
    [ "${CI:-}" = "true" ] || [ "${NIMBO_SSH_TESTBED:-}" = "1" ] || return 0
    if [ "$(id -u)" -eq 0 ]; then
        if ! bash tools/ssh-testbed.sh status >/dev/null 2>&1; then
            bash tools/ssh-testbed.sh start >/dev/null || { echo "the test sshd did not start" >&2; exit 1; }
            stop_services+=("bash tools/ssh-testbed.sh stop")
        fi
        export $(bash tools/ssh-testbed.sh env)
    elif [ -z "${NIMBO_SSH:-}" ]; then
        echo "the test sshd needs root to start; the SSH remote tests will skip" >&2
    fi
}

start_slurm
start_sshd

failed=()
for version in $NIMBO_PYTHONS; do
    python="$(venv_for "$version")/bin/python"
    echo "==== CPython $version: $("$python" -c 'import sys; print(sys.version.split()[0])')" >&2
    set +e
    "$python" -m pytest "$@"
    status=$?
    set -e
    if [ "$status" -eq 5 ]; then
        echo "pytest collected no tests on CPython $version: treating as a failure" >&2
        failed+=("$version")
    elif [ "$status" -ne 0 ]; then
        failed+=("$version")
    fi
done
if [ "${#failed[@]}" -ne 0 ]; then
    echo "the test suite failed on CPython ${failed[*]}" >&2
    exit 1
fi
