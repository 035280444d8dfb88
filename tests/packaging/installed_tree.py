"""Installs the build tree into a scratch directory, as `make install` would.

CTest passes the paths: POSTWICK (the built binary), POSTWICK_BUILD_DIR, CMAKE_COMMAND,
POSTWICK_PACKAGING (the packaging sources) and POSTWICK_WITH_WINDOW (ON or OFF).
"""

import os
import shutil
import subprocess
import tempfile

BINARY = os.environ["POSTWICK"]
BUILD_DIR = os.environ["POSTWICK_BUILD_DIR"]
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
PACKAGING = os.environ["POSTWICK_PACKAGING"]
WITH_WINDOW = os.environ.get("POSTWICK_WITH_WINDOW", "ON").upper() in ("ON", "1", "TRUE", "YES")


def install(prefix, destdir=None):
    """Runs the install; returns its output. destdir None: installs right into prefix."""
    env = dict(os.environ)
    env.pop("DESTDIR", None)
    if destdir is not None:
        env["DESTDIR"] = destdir
    proc = subprocess.run([CMAKE, "--install", BUILD_DIR, "--prefix", prefix],
                          capture_output=True, text=True, env=env)
    if proc.returncode != 0:
        raise AssertionError("cmake --install failed:\n" + proc.stdout + proc.stderr)
    return proc.stdout


def files_under(root):
    """Every file and link below root, as paths relative to it."""
    found = set()
    for directory, _, names in os.walk(root):
        for name in names:
            found.add(os.path.relpath(os.path.join(directory, name), root))
    return found


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


class ScratchDir:
    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="postwick-pkg-")

    def __enter__(self):
        return self.path

    def __exit__(self, *exc):
        shutil.rmtree(self.path, ignore_errors=True)


def service_setting(unit_text, key):
    """The values a key has in the unit, in order."""
    values = []
    for line in unit_text.splitlines():
        if line.startswith(key + "="):
            values.append(line[len(key) + 1:])
    return values
