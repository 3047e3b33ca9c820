# Shared set-up for the developer tools: finds CPython 3.12, creates the
# virtual environment in .venv and builds and installs the kit into it.
VENV="${NIMBO_VENV:-$PWD/.venv}"

find_python312() {
    # pyenv shims answer `command -v` even when the version is not selected,
    # so every candidate is asked for its version before it is used.
    local candidates=()
    if command -v pyenv >/dev/null 2>&1; then
        candidates+=("$(pyenv root)"/versions/3.12*/bin/python3.12)
    fi
    candidates+=(/root/.pyenv/versions/3.12*/bin/python3.12 /usr/bin/python3.12 /usr/local/bin/python3.12)
    if command -v python3.12 >/dev/null 2>&1; then candidates+=("$(command -v python3.12)"); fi
    for candidate in "${candidates[@]}"; do
        if [ -x "$candidate" ] && "$candidate" -c 'import sys; assert sys.version_info[:2] == (3, 12)' 2>/dev/null; then
            echo "$candidate"; return
        fi
    done
    echo "CPython 3.12 not found" >&2
    return 1
}

nimbo_setup() {
    if [ ! -x "$VENV/bin/python" ]; then
        local py; py="$(find_python312)"
        "$py" -m venv "$VENV"
    fi
    "$VENV/bin/python" -m pip install -q --disable-pip-version-check --upgrade pip
    "$VENV/bin/python" -m pip install -q --disable-pip-version-check \
        "scikit-build-core>=0.10" "nanobind>=2.4" cmake ninja "pydantic>=2,<3" "pytest>=8" "hypothesis>=6" "mypy>=2.4,<3"
    "$VENV/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation ${NIMBO_PIP_ARGS:-} .
}
