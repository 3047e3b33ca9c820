#!/usr/bin/env bash
# CPython 3.14 and 3.15 for the test suite: Debian's sid packages in a root
# file system of their own, since installing them into this bookworm system
# would upgrade its C library.
#
#   tools/sid-root.sh ensure                     make the root file system, or reuse it when complete
#   tools/sid-root.sh test VERSION [pytest args] build the kit into .venv-VERSION of this checkout
#                                                from inside the root file system and run pytest there;
#                                                the exit status is pytest's
#   tools/sid-root.sh run VERSION COMMAND...     the same, with COMMAND in place of pytest (the
#                                                environment's bin folder first on PATH), e.g.
#                                                `run 3.14 python tools/bench.py`
#   tools/sid-root.sh clean                      undo any mounts and remove the root file system
#
#   NIMBO_SID_ROOT     where the root file system lives (default /var/tmp/nimbo-sid-root)
#   NIMBO_SID_MIRROR   the Debian mirror (default http://deb.debian.org/debian)
#   NIMBO_SID_MIRROR_TIMEOUT  seconds to wait for the mirror's first answer, each of
#                      three tries (default 10)
#   NIMBO_SID_MAKE_TIMEOUT  seconds the making may take before it is given up
#                      (default 1800; it took under a minute with a near mirror)
#
# A run of `test` mounts proc, /dev, /dev/pts and /dev/shm into the root file
# system and binds this checkout and /tmp at their own paths, so that paths are
# the same inside and out: the test sshd and the Slurm cluster run outside and
# see the files the tests make.  The mounts are made in a mount namespace of
# the run's own, so that no other process ever sees them and they vanish with
# the run even when it is killed outright; they are also undone on every exit.
#
# Only the caller's NIMBO_* variables, CI and PYTEST_ADDOPTS reach the tests
# (NIMBO_SLURM, NIMBO_SSH and NIMBO_SSH_CONFIG from `tools/ssh-testbed.sh env`
# among them).  With NIMBO_SLURM=1 the Slurm client commands inside are the
# host's own (the cluster speaks only to clients of its own release, so sid's
# would not do), run inside with the root file system's C library, which is
# newer than the one they were built for: copies of the clients and of the few
# libraries of theirs that sid lacks, the host's plugin folder, /etc/slurm and
# munge's socket bound in.  They are not started with the host's loader and
# C library (those crash inside), nor through the test sshd (a login per call;
# a test that submits a thousand scripts makes two thousand calls).
set -euo pipefail

CHECKOUT="$(cd "$(dirname "$0")/.." && pwd -P)"
ROOT="${NIMBO_SID_ROOT:-/var/tmp/nimbo-sid-root}"
MIRROR="${NIMBO_SID_MIRROR:-http://deb.debian.org/debian}"
PACKAGES="python3.14,python3.14-dev,python3.14-venv,python3.15,python3.15-dev,python3.15-venv,g++,cmake,ninja-build,git,ca-certificates,openssh-client"
# Written last by `ensure`: a root file system without it (or made from another
# package list) is incomplete and made again.
STAMP_NAME=.nimbo-sid-root-complete
STAMP_TEXT="suite=sid packages=$PACKAGES"
CHROOT_PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
# Inside the root file system: the commands that run the host's Slurm clients
# (bin), the clients themselves (libexec) and the libraries of theirs and their
# plugins' that Debian sid does not have (lib).
HOST_SLURM=/opt/nimbo-host-slurm
HOST_SLURM_BIN=$HOST_SLURM/bin
SLURM_CLIENTS="sbatch scontrol squeue scancel sacct sinfo"
SLURM_LIBRARIES="libmunge.so.2 libjson-c.so.5 libyaml-0.so.2 libhwloc.so.15 libnuma.so.1 liblua5.1.so.0 libdbus-1.so.3"

say() { echo "sid-root: $*" >&2; }
die() { say "$*"; exit 1; }

[ "$(id -u)" -eq 0 ] || die "needs root (debootstrap, chroot and mounts)"
case "$ROOT" in
    /*) ;;
    *) die "NIMBO_SID_ROOT must be an absolute path, not '$ROOT'" ;;
esac
ROOT="${ROOT%/}"
[ -n "$ROOT" ] && [ "$ROOT" != / ] || die "NIMBO_SID_ROOT must not be /"
case "$ROOT/" in
    "$CHECKOUT"/*) die "NIMBO_SID_ROOT must be outside the checkout" ;;
esac

# Mount points at or under `dir` in this namespace, deepest first.
mounts_under() {
    local dir="$1"
    findmnt -rn -o TARGET | awk -v d="$dir" '$0 == d || index($0, d "/") == 1' | sort -r
}

unmount_under() {
    local dir="$1" target
    while read -r target; do
        [ -n "$target" ] || continue
        umount "$target" 2>/dev/null || umount -l "$target" 2>/dev/null || say "could not unmount $target"
    done < <(mounts_under "$dir")
}

# Removes a root file system; refuses while anything is mounted inside, since a
# bound /tmp or checkout would be emptied with it.
remove_tree() {
    local dir="$1"
    [ -e "$dir" ] || return 0
    unmount_under "$dir"
    [ -z "$(mounts_under "$dir")" ] || die "still mounted under $dir; not removing it"
    rm -rf --one-file-system -- "$dir"
}

complete() { [ "$(cat "$ROOT/$STAMP_NAME" 2>/dev/null)" = "$STAMP_TEXT" ]; }

in_root() {
    chroot "$1" env -i HOME=/root PATH="$CHROOT_PATH" LANG=C.UTF-8 "${@:2}"
}

make_root() {
    local partial="$ROOT.partial" started=$SECONDS
    remove_tree "$partial"
    remove_tree "$ROOT"
    mkdir -p "$(dirname "$ROOT")"
    command -v debootstrap >/dev/null 2>&1 || die "debootstrap is missing: apt-get install debootstrap"
    # A mirror that does not answer would keep debootstrap's downloads waiting
    # for a quarter of an hour each: asked first, briefly, and the whole making
    # is bounded too.
    wget -q --spider --timeout="${NIMBO_SID_MIRROR_TIMEOUT:-10}" --tries=3 "$MIRROR/dists/sid/Release" \
        || die "cannot reach the Debian mirror $MIRROR (set NIMBO_SID_MIRROR, or NIMBO_SID_LANES=0 in tools/test.sh)"
    say "making the sid root file system in $ROOT (about 1 GB)"
    local limit="${NIMBO_SID_MAKE_TIMEOUT:-1800}"
    timeout "$limit" debootstrap --variant=minbase --include="$PACKAGES" sid "$partial" "$MIRROR" >"$partial.log" 2>&1 \
        || { tail -n 20 "$partial.log" >&2; die "debootstrap failed or took over $limit s (log: $partial.log)"; }
    # pip verifies TLS against the machine's own extra certificates as well.
    if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
        mkdir -p "$partial/usr/local/share/ca-certificates"
        cp /usr/local/share/ca-certificates/*.crt "$partial/usr/local/share/ca-certificates/"
    fi
    in_root "$partial" update-ca-certificates >/dev/null
    # The mirror is a snapshot: apt would refuse its release file as expired.
    printf '%s\n' 'Acquire::Check-Valid-Until "false";' 'Acquire::Check-Date "false";' \
        >"$partial/etc/apt/apt.conf.d/99nimbo-snapshot"
    in_root "$partial" apt-get clean
    rm -f "$partial.log"
    echo "$STAMP_TEXT" >"$partial/$STAMP_NAME"
    mv "$partial" "$ROOT"
    say "root file system ready in $((SECONDS - started)) s"
}

# Copies `source` to `target` unless it is there already: a new file renamed
# over the old one, so that a run using the old one at the same time keeps it.
install_copy() {
    local source="$1" target="$2"
    cmp -s "$source" "$target" 2>/dev/null && return 0
    cp -L "$source" "$target.$$"
    mv -f "$target.$$" "$target"
}

# The folder of the host's Slurm library and plugins, as its clients find it.
slurm_plugin_dir() {
    local library
    library="$(ldd "$(command -v sbatch)" 2>/dev/null | awk '$1 == "libslurmfull.so" { print $3 }')"
    [ -n "$library" ] && dirname "$(realpath "$library")"
}

# One command per client: the copied client of the same name, started with the
# root file system's loader and the library path given to the loader, not in
# the environment, which sbatch would hand to the job.
prepare_host_slurm() {
    local plugins="$1" name library found
    mkdir -p "$ROOT$HOST_SLURM_BIN" "$ROOT$HOST_SLURM/libexec" "$ROOT$HOST_SLURM/lib"
    for name in $SLURM_CLIENTS; do
        install_copy "$(command -v "$name")" "$ROOT$HOST_SLURM/libexec/$name"
    done
    for library in $SLURM_LIBRARIES; do
        # awk reads to the end: leaving early would end ldconfig with SIGPIPE, and the script with it.
        found="$(ldconfig -p | awk -v l="$library" '$1 == l && /x86-64/ && !found { found = $NF } END { print found }')"
        [ -z "$found" ] || install_copy "$found" "$ROOT$HOST_SLURM/lib/$library"
    done
    local wrapper="$ROOT$HOST_SLURM_BIN/.host-slurm-client.$$"
    cat >"$wrapper" <<EOF
#!/bin/sh
# The host's Slurm client of the same name (tools/sid-root.sh).
exec /lib64/ld-linux-x86-64.so.2 --library-path $plugins:$HOST_SLURM/lib "$HOST_SLURM/libexec/\${0##*/}" "\$@"
EOF
    chmod 755 "$wrapper"
    mv -f "$wrapper" "$ROOT$HOST_SLURM_BIN/host-slurm-client"
    # Renamed into place, as the copies are: both lanes of tools/test.sh write them at once.
    for name in $SLURM_CLIENTS; do
        ln -sfn host-slurm-client "$ROOT$HOST_SLURM_BIN/.$name.$$"
        mv -Tf "$ROOT$HOST_SLURM_BIN/.$name.$$" "$ROOT$HOST_SLURM_BIN/$name"
    done
    bind "$plugins"
    bind /etc/slurm
    bind /run/munge
}

# Leaves the lock file open as descriptor 9, held shared: runs share it, a
# maker holds it alone, and `clean` waits until no run holds it.
ensure() {
    mkdir -p "$(dirname "$ROOT")"
    exec 9>"$ROOT.lock"
    flock -s 9
    complete && return 0
    flock 9
    complete || make_root
    flock -s 9
}

bind() {
    local source="$1" target="$ROOT$1"
    [ -d "$source" ] || return 0
    mkdir -p "$target"
    mount --bind "$source" "$target"
}

host_slurm_wanted() {
    [ "${NIMBO_SLURM:-}" = "1" ] && command -v sbatch >/dev/null 2>&1
}

mount_all() {
    mount -t proc proc "$ROOT/proc"
    mount --bind /dev "$ROOT/dev"
    mount --bind /dev/pts "$ROOT/dev/pts"
    mount --bind /dev/shm "$ROOT/dev/shm"
    bind /tmp
    bind "$CHECKOUT"
    # The test sshd's client keys and known hosts, wherever its state lives.
    if [ -n "${NIMBO_SSH_CONFIG:-}" ]; then
        local state; state="$(dirname "$(realpath -m "$NIMBO_SSH_CONFIG")")"
        case "$state/" in
            /tmp/* | "$CHECKOUT"/*) ;;
            *) bind "$state" ;;
        esac
    fi
    if host_slurm_wanted; then
        local plugins
        plugins="$(slurm_plugin_dir)" || die "NIMBO_SLURM=1: the host's Slurm library (libslurmfull.so) was not found"
        prepare_host_slurm "$plugins"
    elif [ "${NIMBO_SLURM:-}" = "1" ]; then
        say "NIMBO_SLURM=1 without the host's Slurm clients (sbatch): no Slurm clients inside"
    fi
}

CHILD=""
finish() {
    local status=$?
    trap - EXIT INT TERM HUP
    if [ -n "$CHILD" ]; then
        kill -TERM -- "-$CHILD" 2>/dev/null || kill -TERM "$CHILD" 2>/dev/null || true
        wait "$CHILD" 2>/dev/null || true
    fi
    unmount_under "$ROOT"
    exit "$status"
}

on_signal() {
    say "stopped by SIG$1"
    exit $((128 + $2))
}

# The part of `test` and `run` that runs in the run's own mount namespace.
run_inside() {
    local mode="$1" version="$2"; shift 2
    trap finish EXIT
    trap 'on_signal INT 2' INT
    trap 'on_signal TERM 15' TERM
    trap 'on_signal HUP 1' HUP
    mount_all

    local -a pass=(HOME=/root LANG=C.UTF-8)
    local path="$CHROOT_PATH" name
    if host_slurm_wanted; then path="$path:$HOST_SLURM_BIN"; fi
    pass+=("PATH=$path")
    while IFS= read -r name; do
        case "$name" in
            NIMBO_SID_*) ;;
            NIMBO_* | CI | PYTEST_ADDOPTS) pass+=("$name=${!name}") ;;
        esac
    done < <(compgen -e)

    # The steps of nimbo_setup_one in tools/env.sh, spelled out here so that
    # they run with the root file system's interpreter.
    local venv="$CHECKOUT/.venv-$version"
    local setup='
set -euo pipefail
cd "$1"; mode="$2"; version="$3"; venv="$4"; shift 4
quiet=(-q --disable-pip-version-check)
[ -x "$venv/bin/python" ] || "python$version" -m venv "$venv"
"$venv/bin/python" -m pip install "${quiet[@]}" --upgrade pip
mapfile -t requirements < <("$venv/bin/python" -c "import tomllib; print(\"\n\".join(tomllib.load(open(\"pyproject.toml\", \"rb\"))[\"build-system\"][\"requires\"]))")
"$venv/bin/python" -m pip install "${quiet[@]}" "${requirements[@]}" cmake ninja
"$venv/bin/python" -m pip install "${quiet[@]}" --no-build-isolation ${NIMBO_PIP_ARGS:-} ".[test]"
echo "==== CPython $version: $("$venv/bin/python" -c "import sys; print(sys.version.split()[0])") in the sid root file system" >&2
[ "$mode" = test ] && exec "$venv/bin/python" -m pytest "$@"
PATH="$venv/bin:$PATH" exec "$@"
'
    # In the background, in a process group of its own, so that a signal to
    # this script is handled at once and ends the whole run.
    set -m
    chroot "$ROOT" env -i "${pass[@]}" bash -c "$setup" setup "$CHECKOUT" "$mode" "$version" "$venv" "$@" 9>&- &
    CHILD=$!
    set +m
    local status=0
    wait "$CHILD" || status=$?
    CHILD=""
    return "$status"
}

run_in_root() {
    local mode="$1"; shift
    [ $# -ge 1 ] || die "usage: $0 test VERSION [pytest args...] | run VERSION COMMAND..."
    [ "$mode" = test ] || [ $# -ge 2 ] || die "usage: $0 run VERSION COMMAND..."
    local version="$1"
    case "$version" in
        3.14 | 3.15) ;;
        *) die "the sid root file system has CPython 3.14 and 3.15, not '$version'" ;;
    esac
    ensure
    if unshare --mount --propagation private true 2>/dev/null; then
        exec unshare --mount --propagation private -- bash "$0" _inside "$mode" "$@"
    fi
    # Without mount namespaces the mounts are shared, and the traps undo them.
    run_inside "$mode" "$@"
}

clean() {
    exec 9>"$ROOT.lock"
    flock 9
    remove_tree "$ROOT.partial"
    rm -f "$ROOT.partial.log"
    remove_tree "$ROOT"
    flock -u 9
    rm -f "$ROOT.lock"
}

command="${1:-}"
shift || true
case "$command" in
    ensure) ensure ;;
    test | run) run_in_root "$command" "$@" ;;
    _inside) run_inside "$@" ;;
    clean) clean ;;
    *) echo "usage: $0 ensure | test VERSION [pytest args...] | run VERSION COMMAND... | clean" >&2; exit 2 ;;
esac
