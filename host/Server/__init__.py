"""Stand-in for the host's server package (development and tests only)."""
