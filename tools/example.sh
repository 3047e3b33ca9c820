#!/usr/bin/env bash
# Builds the kit into .venv (as the tests do), then loads the demo plugin the way the host
# does and takes one of its blocks through a flow: list, place, run, save, restore.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/env.sh
nimbo_setup
cd examples && "$VENV/bin/python" run_demo_plugin.py
