# Shared set-up for the developer tools: finds CPython 3.12, creates the
# virtual environment in .venv and builds and installs the kit into it.
VENV="${NIMBO_VENV:-$PWD/.venv}"

# A pyenv shim named python3.12 may exist without that version being
# selected, so every candidate has to prove it runs.
runs_python312() {
    "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' >/dev/null 2>&1
}

find_python312() {
    if command -v python3.12 >/dev/null 2>&1 && runs_python312 "$(command -v python3.12)"; then
        command -v python3.12; return
    fi
    if command -v pyenv >/dev/null 2>&1; then
        local root; root="$(pyenv root)"
        for candidate in "$root"/versions/3.12*/bin/python3.12; do
            if runs_python312 "$candidate"; then echo "$candidate"; return; fi
        done
    fi
    for candidate in /root/.pyenv/versions/3.12*/bin/python3.12 /usr/bin/python3.12 /usr/local/bin/python3.12; do
        if runs_python312 "$candidate"; then echo "$candidate"; return; fi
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
    # The build requirements come from pyproject.toml (built without isolation, so that the
    # build folder is reused between runs), the test requirements from its "test" extra.
    local build_requires
    build_requires=$("$VENV/bin/python" -c 'import tomllib; print("\n".join(tomllib.load(open("pyproject.toml", "rb"))["build-system"]["requires"]))')
    local -a requirements
    mapfile -t requirements <<<"$build_requires"
    "$VENV/bin/python" -m pip install -q --disable-pip-version-check "${requirements[@]}" cmake ninja
    "$VENV/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation ${NIMBO_PIP_ARGS:-} ".[test]"
}
