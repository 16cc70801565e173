"""Helpers for the end-to-end tests: binaries, peers and terminals."""
