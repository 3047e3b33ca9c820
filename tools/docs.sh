#!/usr/bin/env bash
# The documentation site (MkDocs with mkdocstrings; config in mkdocs.yml, sources in docs/).
#
#   tools/docs.sh build [mkdocs args]   builds site/ in strict mode: a broken link, reference or
#                                       a page missing from the navigation fails the build
#   tools/docs.sh serve [mkdocs args]   serves it on http://127.0.0.1:8000, rebuilt on changes
#
# The API reference reads the installed package (stubs and docstrings), and the command-line
# reference imports the installed nimbo-dev, so the kit is built into the venv first when it is
# not there yet (tools/env.sh; NIMBO_VENV picks another venv). The generators' versions are the
# pinned ones of pyproject.toml's "docs" extra.
set -euo pipefail
cd "$(dirname "$0")/.."
export NIMBO_PYTHONS="${NIMBO_PYTHONS:-3.12}"
source tools/env.sh
if ! "$VENV/bin/python" -c "import NimboAPI.plugins" >/dev/null 2>&1; then
    nimbo_setup
fi
mapfile -t requirements < <("$VENV/bin/python" -c 'import tomllib
print("\n".join(tomllib.load(open("pyproject.toml", "rb"))["project"]["optional-dependencies"]["docs"]))')
"$VENV/bin/python" -m pip install -q --disable-pip-version-check "${requirements[@]}"

# The theme prints a notice about its future on every build; the build itself is what matters here.
export NO_MKDOCS_2_WARNING=1
command="${1:-build}"
shift || true
case "$command" in
    build) exec "$VENV/bin/python" -m mkdocs build --strict "$@" ;;
    serve) exec "$VENV/bin/python" -m mkdocs serve --strict "$@" ;;
    *) echo "usage: $0 build|serve [mkdocs args]" >&2; exit 2 ;;
esac
