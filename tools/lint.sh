#!/usr/bin/env bash
# The static checks, each run once whatever the interpreters tested: ruff's lint and format
# checks over the Python, mypy --strict over the kit's own Python (python/NimboAPI, configured
# in pyproject.toml), and clang-format over the C++ once the repository has a .clang-format.
# Every check runs; the script fails when any of them failed.
#
#   VENV   the virtual environment whose tools are used (default: .venv)
set -uo pipefail
cd "$(dirname "$0")/.."

venv="${VENV:-.venv}"
python="$venv/bin/python"
if [ ! -x "$python" ]; then
    echo "lint: no Python in $venv (set VENV, or run tools/test.sh once to create it)" >&2
    exit 2
fi

failed=()
check() {
    local name="$1"
    shift
    echo "==== $name" >&2
    if ! "$@"; then
        failed+=("$name")
    fi
}

python_paths=(python tests tools examples)
check "ruff check" "$python" -m ruff check "${python_paths[@]}"
check "ruff format" "$python" -m ruff format --check --output-format concise "${python_paths[@]}"
check "mypy --strict" "$python" -m mypy

clang_format="$venv/bin/clang-format"
if [ ! -f .clang-format ]; then
    echo "==== clang-format: skipped (no .clang-format in the repository)" >&2
elif [ ! -x "$clang_format" ]; then
    echo "==== clang-format: skipped ($clang_format not installed; it comes with the test extra)" >&2
else
    mapfile -t sources < <(find src \( -name '*.cpp' -o -name '*.h' \) | sort)
    check "clang-format" "$clang_format" --dry-run --Werror "${sources[@]}"
fi

if [ "${#failed[@]}" -ne 0 ]; then
    echo "lint failed: ${failed[*]}" >&2
    exit 1
fi
echo "lint: all checks passed" >&2
