"""The stand-in Slurm tools: ``python -m NimboAPI.devhost.fakeslurm TOOL ARGS...``."""

import sys

from . import main

sys.exit(main(sys.argv[1:]))
