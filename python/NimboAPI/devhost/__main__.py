"""``python -m NimboAPI.devhost``: the same as the ``nimbo-dev`` command."""

import sys

from .cli import main

sys.exit(main())
