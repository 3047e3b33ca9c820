#!/usr/bin/env bash
# The one test command: sets up everything from a fresh machine and runs every
# lane of the test suite, in parallel where the machine's cores allow.  Extra
# arguments go to every pytest run.  Lanes:
#
#   3.12, 3.13   the kit built into .venv / .venv-3.13 (tools/env.sh), then
#                pytest over the whole suite on that interpreter
#   sanitize     the AddressSanitizer/UBSan build and the whole suite on 3.12
#                (tools/sanitize.sh, which also runs alone)
#   checks       lint and the generated stubs (tools/lint.sh, tools/stubgen.py
#                --check), once, when those tools are present; then one wheel
#                for its interpreter, from the set-up's build folder, repaired
#                and smoke-tested without a compiler (tools/wheel-smoke.sh)
#   3.14, 3.15   the whole suite on the newer interpreters inside a Debian sid
#                root file system (tools/sid-root.sh test VERSION), made on the
#                first run (about 1 GB from the Debian mirror) and reused after;
#                run as root, where the root file system can be made;
#                NIMBO_SID_LANES=0 leaves them out.  The tests of the live Slurm
#                cluster and the test sshd run in the first of them only (3.14),
#                the other skips them saying so, and both use the lighter "sid"
#                Hypothesis profile (tests/conftest.py)
#
# NIMBO_LANES picks lanes, e.g. NIMBO_LANES=3.13 or NIMBO_LANES="3.12 checks";
# NIMBO_PYTHONS="3.13" on its own (as before the lanes) runs those interpreters
# only.  Each lane writes its own log, build/test-logs/LANE.log; the summary at
# the end gives each lane's result and the tail of every failed lane's log.
# The run fails when any lane fails.
#
# The builds run first, side by side, then the lanes, side by side: with
# several lanes every core is busy already.  NIMBO_TEST_WORKERS=N runs each
# pytest with N pytest-xdist workers (default 0: one process per lane, except
# the sanitize lane, which ends last and alone and has a worker per core, see
# NIMBO_SANITIZE_WORKERS); tests that use the live services then share one
# worker per lane (see tests/conftest.py).
#
# Services the live tests need are started once, before the lanes, and stopped
# after them when this script started them:
#   - as root in CI (CI=true), or whenever NIMBO_SLURM=1 asks for it, a real
#     single-node Slurm (tools/slurm-testbed.sh); if it cannot start, the run
#     fails.
#   - in the same way (CI as root, or NIMBO_SSH_TESTBED=1) a private sshd on
#     loopback (tools/ssh-testbed.sh) for the SSH remote's tests.
set -euo pipefail
cd "$(dirname "$0")/.."
pythons_given="${NIMBO_PYTHONS:-}"
source tools/env.sh

cores="$(nproc 2>/dev/null || echo 2)"
workers="${NIMBO_TEST_WORKERS:-0}"
logs="${NIMBO_TEST_LOGS:-$PWD/build/test-logs}"
mkdir -p "$logs"

# ---- which lanes

# Interpreters that run inside the sid root file system rather than on this machine.
SID_PYTHONS="3.14 3.15"

sid_lanes_possible() {
    [ -f tools/sid-root.sh ] && [ "$(id -u)" -eq 0 ]
}

# In the default lanes when they can run: a root file system made before, or debootstrap to make
# one (installed below in CI).  Named in NIMBO_LANES they run regardless, and say what is missing.
sid_lanes_by_default() {
    [ "${NIMBO_SID_LANES:-1}" != "0" ] && sid_lanes_possible || return 1
    if [ -f "${NIMBO_SID_ROOT:-/var/tmp/nimbo-sid-root}/.nimbo-sid-root-complete" ] || command -v debootstrap >/dev/null 2>&1 ||
        [ "${CI:-}" = "true" ] || [ "${NIMBO_INSTALL_PACKAGES:-}" = "1" ]; then
        return 0
    fi
    echo "test.sh: the 3.14 and 3.15 lanes are left out: debootstrap is missing (apt-get install debootstrap)" >&2
    return 1
}

is_sid_lane() {
    case " $SID_PYTHONS " in *" $1 "*) ;; *) return 1 ;; esac
    # An interpreter found on this machine is tested here, without the root file system.
    ! find_python "$1" >/dev/null 2>&1
}

default_lanes() {
    local lanes="" version
    local -a versions=($NIMBO_SUPPORTED_PYTHONS)
    if sid_lanes_by_default; then versions+=($SID_PYTHONS); fi
    for version in "${versions[@]}"; do
        case " $lanes " in *" $version "*) continue ;; esac
        if is_sid_lane "$version" && ! sid_lanes_possible; then continue; fi
        lanes+="$version "
    done
    echo "${lanes}sanitize checks"
}

if [ -n "${NIMBO_LANES:-}" ]; then
    lanes="$NIMBO_LANES"
elif [ -n "$pythons_given" ]; then
    lanes="$pythons_given"
else
    lanes="$(default_lanes)"
fi

host_pythons=()
for lane in $lanes; do
    case "$lane" in
        sanitize | checks) ;;
        3.*)
            if is_sid_lane "$lane"; then
                sid_lanes_possible || { echo "test.sh: lane $lane needs tools/sid-root.sh and root" >&2; exit 2; }
            else
                host_pythons+=("$lane")
            fi ;;
        *) echo "test.sh: unknown lane '$lane' (lanes: $(default_lanes))" >&2; exit 2 ;;
    esac
done
# The checks run in the first host interpreter's environment (3.12 unless only others are tested).
checks_python="${host_pythons[0]:-${NIMBO_SUPPORTED_PYTHONS%% *}}"

# ---- services (started once, stopped at exit, last started first stopped)

stop_services=()
lane_pids=()
stop_all() {
    local i pid
    # Lanes still running (an interrupted run) end first; each lane is a
    # process group of its own, so its pytest workers and builds end with it.
    for pid in "${lane_pids[@]}"; do
        kill -TERM -- "-$pid" 2>/dev/null || true
    done
    for pid in "${lane_pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    for ((i = ${#stop_services[@]} - 1; i >= 0; i--)); do
        eval "${stop_services[$i]}" || true
    done
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Debian packages the lanes use: chromium for the browser tests, debootstrap for the sid root
# file system.  Installed as root in CI (or with NIMBO_INSTALL_PACKAGES=1); elsewhere the browser
# tests skip with their reason and the sid lanes say what is missing.
install_packages() {
    [ "${CI:-}" = "true" ] || [ "${NIMBO_INSTALL_PACKAGES:-}" = "1" ] || return 0
    [ "$(id -u)" -eq 0 ] || return 0
    local -a missing=()
    command -v chromium >/dev/null 2>&1 || missing+=(chromium)
    local lane
    for lane in $lanes; do
        if is_sid_lane "$lane" && ! command -v debootstrap >/dev/null 2>&1; then missing+=(debootstrap); break; fi
    done
    [ "${#missing[@]}" -eq 0 ] && return 0
    echo "test.sh: installing ${missing[*]}" >&2
    DEBIAN_FRONTEND=noninteractive apt-get update -q >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" >/dev/null \
        || { echo "test.sh: installing ${missing[*]} failed" >&2; exit 1; }
}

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

# ---- running lanes side by side

# Each lane runs in a process group of its own (job control), with its output
# in its log; started lanes are waited for by wait_lanes.
set -m
declare -A lane_of_pid=() started_at=()

start_lane() {
    local name="$1"; shift
    local log="$logs/$name.log"
    : >"$log"
    rm -f "$logs/$name.cpu"
    # The lane's processor time (user and system, of every process it waited for) goes to
    # LANE.cpu for the summary.
    (
        status=0
        "$@" || status=$?
        # `times` itself in this shell: in a pipe it would report a fresh subshell's.
        times >"$logs/$name.cpu" 2>/dev/null || true
        exit "$status"
    ) >"$log" 2>&1 </dev/null &
    lane_pids+=("$!")
    lane_of_pid[$!]="$name"
    started_at[$name]="$SECONDS"
    echo "[$name] started ($log)" >&2
}

declare -A status_of=() took=()

# Waits for every started lane; each one's status lands in status_of.
wait_lanes() {
    local pid status name
    while [ "${#lane_of_pid[@]}" -ne 0 ]; do
        status=0
        wait -n -p pid "${!lane_of_pid[@]}" || status=$?
        name="${lane_of_pid[$pid]}"
        unset "lane_of_pid[$pid]"
        status_of[$name]="$status"
        took[$name]="$((SECONDS - started_at[$name]))"
        echo "[$name] $(lane_result "$name") after ${took[$name]} s" >&2
    done
    lane_pids=()
}

# pytest's closing line of a lane's log ("1234 passed, 5 skipped in 300.1s"), when it has one.
pytest_line() {
    grep -E '^=+ .*[0-9]+ (passed|failed|errors?|skipped|deselected|xfailed|xpassed).* in [0-9.]+s' "$logs/$1.log" \
        | tail -n 1 | sed -E 's/^=+ //; s/ =+$//' || true
}

lane_result() {
    local name="$1" line
    line="$(pytest_line "$name")"
    if [ "${status_of[$name]}" -eq 0 ]; then echo "passed${line:+: $line}"
    else echo "FAILED (exit ${status_of[$name]})${line:+: $line}"; fi
}

# ---- the lanes

pytest_lane() {
    local python="$1"; shift
    echo "==== CPython $("$python" -c 'import sys; print(sys.version.split()[0])'), $workers xdist workers (0: none)"
    set +e
    "$python" -m pytest $(xdist_args) "$@"
    local status=$?
    set -e
    if [ "$status" -eq 5 ]; then
        echo "pytest collected no tests: treating as a failure"
        return 1
    fi
    return "$status"
}

xdist_args() {
    local n="${1:-$workers}"
    if [ "$n" -gt 0 ]; then echo "-n $n --dist loadgroup"; fi
}

# The sanitizer lane is the longest (an instrumented build, every test several times slower) and
# ends alone: as one process it would leave the other cores idle for its last minutes.  Its own
# pytest-xdist workers (NIMBO_SANITIZE_WORKERS, default one per core, 0 for none) share the cores
# with the other lanes while they run and take them over when they are done.
sanitize_workers="${NIMBO_SANITIZE_WORKERS:-$([ "$workers" -gt 0 ] && echo "$workers" || echo "$cores")}"
[ "$cores" -gt 1 ] || [ -n "${NIMBO_SANITIZE_WORKERS:-}" ] || sanitize_workers=0

sanitize_lane() {
    # Built in the set-up phase below.
    echo "==== the sanitizer build, $sanitize_workers xdist workers (0: none)"
    NIMBO_SETUP=skip bash tools/sanitize.sh $(xdist_args "$sanitize_workers") "$@"
}

checks_lane() {
    local venv ran=0
    venv="$(venv_for "$checks_python")"
    export PATH="$venv/bin:$PATH"
    if [ -f tools/lint.sh ]; then
        echo "==== tools/lint.sh"
        bash tools/lint.sh
        ran=1
    fi
    if [ -f tools/stubgen.py ]; then
        echo "==== tools/stubgen.py --check"
        "$venv/bin/python" tools/stubgen.py --check
        ran=1
    fi
    if [ -f tools/wheel-smoke.sh ]; then
        echo "==== a wheel for CPython $checks_python, and tools/wheel-smoke.sh on it"
        checks_wheel "$venv"
        ran=1
    fi
    [ "$ran" -eq 1 ] || echo "nothing to check yet: neither tools/lint.sh nor tools/stubgen.py is here"
}

# The wheel users install, repaired as tools/wheels.sh repairs it, then installed where no compiler
# is and used. Built without isolation in the build folder the set-up just filled (the same
# build-dir, the same interpreter), so that nothing is compiled again: the release build goes
# through the sdist and compiles everything, minutes this lane has no room for.
checks_wheel() {
    local venv="$1" out="$PWD/build/checks-wheel"
    rm -rf "$out"
    mkdir -p "$out/raw"
    "$venv/bin/python" -m pip wheel -q --disable-pip-version-check --no-build-isolation --no-deps ${NIMBO_PIP_ARGS:-} -w "$out/raw" .
    wheel_tools
    local raw=("$out/raw"/*.whl)
    PATH="$WHEEL_TOOLS:$PATH" "$WHEEL_TOOLS/auditwheel" repair --plat "$NIMBO_MANYLINUX" -w "$out" "${raw[0]}"
    local repaired=("$out"/*.whl)
    bash tools/wheel-smoke.sh "${repaired[0]}"
}

# The sid lane that runs the tests of the live services; the others leave them to it.
live_sid_lane=""
for lane in $lanes; do
    if is_sid_lane "$lane"; then live_sid_lane="$lane"; break; fi
done

sid_lane() {
    local version="$1"; shift
    # Lighter than the host lanes, as the sanitize lane is: the "sid" Hypothesis profile (a third
    # of the examples), and 200 rounds per leak batch instead of 500, which still fails one object
    # (or one heap chunk) kept per round (tests/test_leaks.py's own harness tests run with it).
    export NIMBO_HYPOTHESIS_PROFILE="${NIMBO_HYPOTHESIS_PROFILE:-sid}"
    export NIMBO_LEAK_ROUNDS="${NIMBO_LEAK_ROUNDS:-200}"
    if [ "$version" != "$live_sid_lane" ]; then
        export NIMBO_LIVE_ELSEWHERE="the $live_sid_lane lane of tools/test.sh runs them for the newer interpreters"
    fi
    # The controller-stopping test stops the cluster through its pid files and starts it again
    # with this machine's Slurm, which the sid file system cannot run: the lanes here run it.
    bash tools/sid-root.sh test "$version" "$@" \
        --deselect tests/test_slurm_live.py::test_a_controller_that_stops_answering_does_not_end_the_waiting
}

has_lane() { case " $lanes " in *" $1 "*) ;; *) return 1 ;; esac; }

install_packages
start_slurm
start_sshd
echo "lanes: $lanes" >&2

# The sid lanes make their root file system (mostly downloads) and build there
# while the builds here run.
for lane in $lanes; do
    if is_sid_lane "$lane"; then
        start_lane "$lane" sid_lane "$lane" "$@"
    fi
done

# Set-up: the builds here side by side, the compile jobs shared out between
# them.  A lane whose set-up failed is not run.
builds=("${host_pythons[@]}")
has_lane sanitize && builds+=(sanitize)
if has_lane checks && [ "${#host_pythons[@]}" -eq 0 ]; then builds+=("$checks_python"); fi
if [ "${#builds[@]}" -ne 0 ]; then
    # Every build may use every core: while they overlap the cores are shared
    # (compiling is CPU-bound, so the total is the same), and the last build
    # still running, the sanitizer build as a rule, is not held to one job.
    export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$cores}"
    setup_pids=()
    declare -A setup_of=()
    for build in "${builds[@]}"; do
        if [ "$build" = sanitize ]; then
            NIMBO_SETUP=only bash tools/sanitize.sh >"$logs/setup-$build.log" 2>&1 </dev/null &
        else
            (nimbo_setup_one "$build") >"$logs/setup-$build.log" 2>&1 </dev/null &
        fi
        setup_pids+=("$!")
        lane_pids+=("$!")
        setup_of[$!]="$build"
    done
    echo "setting up ${builds[*]}" >&2
    for pid in "${setup_pids[@]}"; do
        if ! wait "$pid"; then
            build="${setup_of[$pid]}"
            echo "[$build] set-up FAILED ($logs/setup-$build.log):" >&2
            tail -n 40 "$logs/setup-$build.log" >&2
            exit 1
        fi
    done
    lane_pids=("${!lane_of_pid[@]}")
    unset CMAKE_BUILD_PARALLEL_LEVEL
fi

# The documentation generators, so that the checks' interpreter also builds the site in strict
# mode (tests/test_docs.py); installed before any lane imports from that environment.
if has_lane checks || has_lane "$checks_python"; then
    mapfile -t docs_requirements < <("$(venv_for "$checks_python")/bin/python" -c 'import tomllib
print("\n".join(tomllib.load(open("pyproject.toml", "rb"))["project"]["optional-dependencies"]["docs"]))')
    "$(venv_for "$checks_python")/bin/python" -m pip install -q --disable-pip-version-check "${docs_requirements[@]}" \
        >"$logs/setup-docs.log" 2>&1 || { echo "installing the documentation generators FAILED:" >&2; tail -n 20 "$logs/setup-docs.log" >&2; exit 1; }
fi

for lane in $lanes; do
    case "$lane" in
        sanitize) start_lane sanitize sanitize_lane "$@" ;;
        checks) start_lane checks checks_lane ;;
        *) is_sid_lane "$lane" || start_lane "$lane" pytest_lane "$(venv_for "$lane")/bin/python" "$@" ;;
    esac
done
wait_lanes

failed=()
echo >&2
echo "==== summary" >&2
for lane in $lanes; do
    cpu="$(awk 'NR == 2 { split($1 " " $2, t, /[ms]+/); printf "%.0f", 60 * t[1] + t[2] + 60 * t[3] + t[4] }' \
        "$logs/$lane.cpu" 2>/dev/null || true)"
    printf '%-9s %s, %s s%s\n' "$lane" "$(lane_result "$lane")" "${took[$lane]}" "${cpu:+ (processor time $cpu s)}" >&2
    [ "${status_of[$lane]}" -eq 0 ] || failed+=("$lane")
done
for lane in "${failed[@]}"; do
    echo >&2
    echo "==== the end of $logs/$lane.log" >&2
    tail -n "${NIMBO_TAIL_LINES:-60}" "$logs/$lane.log" >&2
done
if [ "${#failed[@]}" -ne 0 ]; then
    echo "test.sh: failed lanes: ${failed[*]}" >&2
    exit 1
fi
