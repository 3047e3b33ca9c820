"""The developer's host: runs, checks and tests plugins without the desktop application."""
