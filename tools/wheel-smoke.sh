#!/usr/bin/env bash
# Installs a built wheel into a fresh virtual environment on a PATH that reaches no compiler, and
# uses it as a plugin author would: nimbo-dev new, check, run (a block of the scaffold and one of
# the example plugin, which reads a file with shell tools) and pack. Fails on the first failure.
#
#   tools/wheel-smoke.sh dist/nimboapi-0.1.0-cp312-cp312-manylinux_2_34_x86_64.whl
#
# Run from anywhere; the interpreter is the one the wheel's tag names (found by tools/env.sh).
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 WHEEL" >&2; exit 2; }
wheel="$(realpath "$1")"
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
source tools/env.sh
version="$(basename "$wheel" | sed -E 's/^[^-]+-[^-]+-cp3([0-9]+)-.*/3.\1/')"
python="$(find_python "$version")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

"$python" -m venv "$work/venv"
# Only what a shell and the kit's local remote use: no compiler, linker or build tool is reachable,
# and the usual variables point at one that fails, so a source build would fail loudly.
mkdir "$work/bin"
for tool in sh bash env cat ls mkdir rm rmdir cp mv ln chmod touch wc awk sed grep head tail sort uniq tr cut \
            uname readlink realpath dirname basename mktemp sleep true false printf echo test expr find xargs \
            date id tee ps kill; do
    if found="$(command -v "$tool")"; then ln -s "$found" "$work/bin/$tool"; fi
done
export PATH="$work/venv/bin:$work/bin"
export CC=/bin/false CXX=/bin/false
for compiler in cc c++ gcc g++ clang clang++ cmake ninja make ld; do
    if command -v "$compiler" >/dev/null 2>&1; then echo "wheel-smoke: $compiler is reachable" >&2; exit 1; fi
done

echo "== install $wheel into a fresh venv (CPython $version), binaries only"
"$work/venv/bin/python" -m pip install -q --disable-pip-version-check --only-binary=:all: "$wheel"
cd "$work"
python -c 'import NimboAPI.plugins, NimboAPI.molstar; print(NimboAPI.plugins.__file__)' >imported.txt
grep -q "^$work/venv/" imported.txt

echo "== nimbo-dev new / check / run / pack"
nimbo-dev new smoke_tools
nimbo-dev check smoke_tools
nimbo-dev run smoke_tools hello --set name=Ada >hello.txt
grep -q "Ada" hello.txt
cp -r "$root/examples/structure_toolbox" toolbox
nimbo-dev run toolbox pdb_summary --input structure=toolbox/data/two_chains_ligand.pdb >summary.txt
grep -q '"atoms": 75' summary.txt
nimbo-dev pack toolbox -o toolbox.zip >/dev/null
nimbo-dev check toolbox.zip >/dev/null
echo "wheel-smoke: $(basename "$wheel") installs and runs without a compiler"
