"""Thunderbird as a mail program in the end-to-end tests: see client.py."""

from .client import Thunderbird, ThunderbirdError, split_stored
