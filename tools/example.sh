#!/usr/bin/env bash
# Builds the kit into .venv (as the tests do) and runs the example plugin code.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/env.sh
nimbo_setup
cd examples && "$VENV/bin/python" declare_variables.py
