#!/usr/bin/env bash
# Builds both extension modules with AddressSanitizer and
# UndefinedBehaviorSanitizer for CPython 3.12 into a virtual environment of their own
# ($NIMBO_SANITIZE_VENV, default .venv-sanitize) and runs the whole test suite
# against that build.  Extra arguments go to pytest.  tools/test.sh runs it
# as its "sanitize" lane.
#
# The interpreter is not instrumented, so the sanitizer runtime is preloaded
# into it, and Python's small-object allocator is switched off so that every
# object lives in memory the sanitizer watches: a reference dropped too early
# then shows up as a use-after-free instead of silently reusing a pool slot.
# Leak detection is off because the interpreter does not free everything at
# shutdown; reference and memory leaks of our own are caught by
# tests/test_leaks.py (its memory figures in the plain build of tools/test.sh).
#
# Exits non-zero when a test fails or when any process of the run (pytest or
# a child it started) wrote a sanitizer report.
set -euo pipefail
cd "$(dirname "$0")/.."

# One interpreter, the one the host embeds: the instrumented build is slow,
# and tools/test.sh covers every supported version.
export NIMBO_PYTHONS=3.12
export NIMBO_VENV="${NIMBO_SANITIZE_VENV:-$PWD/.venv-sanitize}"
source tools/env.sh

# A build directory of its own, so that switching between this and the plain
# build in tools/test.sh does not reconfigure and rebuild either one.
# NIMBO_SETUP=only builds and stops there, NIMBO_SETUP=skip runs the tests on
# the build already installed: tools/test.sh builds every lane first.
if [ "${NIMBO_SETUP:-}" != skip ]; then
    NIMBO_SANITIZE=ON NIMBO_PIP_ARGS="-C build-dir=build/sanitize/{wheel_tag} -C cmake.build-type=Debug" nimbo_setup
fi
[ "${NIMBO_SETUP:-}" != only ] || exit 0

runtime_lib() {
    local path; path="$(g++ -print-file-name="$1")"
    # g++ echoes the bare name back when it has no such library.
    if [ "$path" = "$1" ] || [ ! -e "$path" ]; then
        echo "sanitize.sh: $1 not found; install the GCC sanitizer runtimes (libasan, libubsan)" >&2
        exit 1
    fi
    echo "$path"
}
preload="$(runtime_lib libasan.so):$(runtime_lib libubsan.so)"

reports="$(mktemp -d "${TMPDIR:-/tmp}/nimbo-sanitize.XXXXXX")"
trap 'rm -rf "$reports"' EXIT

export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=1:detect_stack_use_after_return=1:strict_init_order=1:check_initialization_order=1:log_path=$reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
export PYTHONMALLOC=malloc
export PYTHONFAULTHANDLER=1
# Fewer generated examples and leak-loop rounds: the instrumented build is
# several times slower, and memory errors show up on the first bad example.
export NIMBO_HYPOTHESIS_PROFILE="${NIMBO_HYPOTHESIS_PROFILE:-sanitize}"
export NIMBO_LEAK_ROUNDS="${NIMBO_LEAK_ROUNDS:-100}"
# Reference counts only: under PYTHONMALLOC=malloc the interpreter counts no
# blocks, and the sanitizer's malloc leaves glibc's heap counters still.
export NIMBO_LEAK_MEMORY=0

# --capture=sys leaves file descriptor 2 alone: UBSan writes its report there
# (it ignores log_path next to the preloaded ASan runtime) and then exits at
# once, so a report captured by pytest would be lost with the process.
set +e
LD_PRELOAD="$preload${LD_PRELOAD:+:$LD_PRELOAD}" "$VENV/bin/python" -m pytest -p no:cacheprovider --capture=sys "$@"
status=$?
set -e

found=0
for report in "$reports"/*; do
    [ -e "$report" ] || continue
    found=1
    echo "==== sanitizer report $(basename "$report") ====" >&2
    cat "$report" >&2
done
if [ "$found" -ne 0 ]; then
    echo "sanitize.sh: sanitizer reports above" >&2
    exit 1
fi
if [ "$status" -eq 5 ]; then
    echo "pytest collected no tests: treating as a failure" >&2
    exit 1
fi
exit "$status"
