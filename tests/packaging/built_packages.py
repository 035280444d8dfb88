"""The Debian packages of the build tree, made by CPack (as `make package` does) into a
scratch directory."""

import glob
import os
import subprocess

from installed_tree import BUILD_DIR, CMAKE

CPACK = os.path.join(os.path.dirname(CMAKE), "cpack") if os.path.isabs(CMAKE) else "cpack"


def build_packages(out_dir):
    """Returns {package name: path of its .deb}."""
    proc = subprocess.run([CPACK, "-G", "DEB", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"),
                           "-B", out_dir], capture_output=True, text=True)
    if proc.returncode != 0:
        raise AssertionError("cpack failed:\n" + proc.stdout + proc.stderr)
    debs = {}
    for path in glob.glob(os.path.join(out_dir, "*.deb")):
        debs[control_field(path, "Package")] = path
    return debs


def control_field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", deb, name], capture_output=True, text=True,
                          check=True).stdout.rstrip("\n")
