#!/usr/bin/env bash
# Builds what is published: the sdist and one wheel per supported CPython, each wheel built from
# the sdist (so a file missing from the sdist fails here, not on a user's machine) and repaired
# with auditwheel to a manylinux tag, so that pip installs it with no compiler present.
#
#   tools/wheels.sh              the sdist and the wheels in dist/
#   NIMBO_PYTHONS="3.13"         only these versions (default: every supported one, from env.sh)
#   NIMBO_MANYLINUX=...          the platform tag to repair to (default in tools/env.sh)
#
# The default tag is the oldest that the extension modules' symbol versions allow when built on
# this machine (glibc 2.36, GCC 12): the newest they need is libstdc++'s GLIBCXX_3.4.29, which
# manylinux_2_34 admits (`auditwheel show` on a raw wheel names it). A machine with glibc 2.34 or
# newer installs the wheels. tools/test.sh's checks lane builds one wheel the quick way (from the
# build folder the set-up left) and smoke-tests it; this is the release build.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/env.sh

OUT="$PWD/dist"
SCRATCH="$(mktemp -d)"
trap 'rm -rf "$SCRATCH"' EXIT
wheel_tools

rm -rf "$OUT"
mkdir -p "$OUT"
"$WHEEL_TOOLS/python" -m build --sdist --outdir "$OUT" .
sdist=("$OUT"/*.tar.gz)
tar -xzf "${sdist[0]}" -C "$SCRATCH"
source_dir=("$SCRATCH"/*/)

for version in $NIMBO_PYTHONS; do
    python="$(find_python "$version")"
    echo "== CPython $version: $python"
    # pip builds in an isolated environment from pyproject.toml's build requirements.
    "$python" -m pip wheel -q --disable-pip-version-check --no-deps -w "$SCRATCH/raw-$version" "${source_dir[0]}"
    raw=("$SCRATCH/raw-$version"/*.whl)
    "$WHEEL_TOOLS/auditwheel" show "${raw[0]}"
    PATH="$WHEEL_TOOLS:$PATH" "$WHEEL_TOOLS/auditwheel" repair --plat "$NIMBO_MANYLINUX" -w "$OUT" "${raw[0]}"
done
ls -l "$OUT"
