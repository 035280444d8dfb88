"""A scratch copy of the machine's dpkg database, for the real dpkg-query to read.

dpkg-query reads the database named by DPKG_ADMINDIR, so the scripts under test see the
copy and the machine's own database and architectures stay as they are.
"""

import os
import shutil
import subprocess
import tempfile

SYSTEM_ADMINDIR = os.environ.get("DPKG_ADMINDIR", "/var/lib/dpkg")


def native_architecture():
    return subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                          check=True).stdout.strip()


def foreign_architecture():
    return "amd64" if native_architecture() == "arm64" else "arm64"


def field(stanza, name):
    for line in stanza.splitlines():
        if line.startswith(name + ":"):
            return line[len(name) + 1:].strip()
    return None


def with_field(stanza, name, value):
    return "\n".join(name + ": " + value if line.startswith(name + ":") else line
                     for line in stanza.splitlines())


class ScratchDatabase:
    """The machine's installed packages for its own architecture (and "all") only, so that
    what a test adds is all the foreign architecture holds."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="postwick-dpkg-")
        # Read by the user the scripts run as.
        os.chmod(self.path, 0o755)
        for name in ("info", "updates", "triggers"):
            os.mkdir(os.path.join(self.path, name))
        native = native_architecture()
        with open(os.path.join(SYSTEM_ADMINDIR, "status"), encoding="utf-8") as f:
            stanzas = [s.strip("\n") for s in f.read().split("\n\n") if s.strip()]
        self.stanzas = [s for s in stanzas if field(s, "Architecture") in (native, "all")]
        with open(os.path.join(self.path, "arch"), "w") as f:
            f.write(native + "\n")
        self.write()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        shutil.rmtree(self.path, ignore_errors=True)

    def write(self):
        with open(os.path.join(self.path, "status"), "w", encoding="utf-8") as f:
            f.write("\n\n".join(self.stanzas) + "\n")

    def add_architecture(self, architecture):
        subprocess.run(["dpkg", "--admindir", self.path, "--add-architecture", architecture],
                       check=True)

    def add_instance(self, package, architecture, status="install ok installed"):
        """Package as the machine has it, also for architecture, in that status."""
        native = [s for s in self.stanzas if field(s, "Package") == package]
        if not native:
            raise AssertionError(package + " is not installed on this machine")
        stanza = with_field(with_field(native[0], "Architecture", architecture), "Status", status)
        self.stanzas.append(stanza)
        self.write()
