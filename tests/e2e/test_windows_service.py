"""postwick.exe as a service of wine's own service manager: installed with its options,
started with sc, relaying POP3 while it runs, stopped with sc (a stop drains as SIGTERM
does) and removed again. Windows programs only (POSTWICK_LAUNCHER=wine).

Wine's service manager ends with the last Windows program of its prefix, and one started
after it knows nothing of the service it ran: a persistent wine server keeps it for the
test's length (without it, a later "sc query" says STOPPED, exit code 1077, "never
started").
"""

import os
import poplib
import re
import shlex
import socket
import subprocess
import tempfile
import time
import unittest

from postwick_process import COMMAND, WINDOWS_PROGRAM
from scripted_server import ScriptedServer, pop3_script

LAUNCHER = shlex.split(os.environ.get("POSTWICK_LAUNCHER", ""))
HOST = "127.0.0.1"
MESSAGE = b"Subject: through the service\r\n\r\nrelayed\r\n"
TIMEOUT = 60


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def run(*args):
    """Through files, not pipes: the wine processes that a first call starts (the service
    manager among them) would hold a pipe open long after the call has ended."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        process = subprocess.run(list(args), stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                 timeout=TIMEOUT)
        out.seek(0)
        err.seek(0)
        return subprocess.CompletedProcess(process.args, process.returncode,
                                           out.read().decode(errors="replace"),
                                           err.read().decode(errors="replace"))


def sc(*args):
    return run(*LAUNCHER, "sc", *args)


def state():
    """The service's state and exit code as sc reads them: ("RUNNING", 0), or None when
    it is not installed."""
    query = sc("query", "Postwick").stdout
    found = re.search(r"STATE\s*:\s*\d+\s+(\w+)", query)
    code = re.search(r"WIN32_EXIT_CODE\s*:\s*(\d+)", query)
    return (found.group(1), int(code.group(1))) if found and code else None


def wait_for_state(wanted, bound=30):
    deadline = time.monotonic() + bound
    seen = state()
    while (seen is None or seen[0] != wanted) and time.monotonic() < deadline:
        time.sleep(0.25)
        seen = state()
    return seen


@unittest.skipUnless(WINDOWS_PROGRAM and LAUNCHER, "a Windows program under wine")
class Service(unittest.TestCase):
    def setUp(self):
        run("wineserver", "-p")
        run(*COMMAND, "--uninstall-service")  # one that an interrupted run left
        self.server = ScriptedServer(pop3_script([MESSAGE]))
        self.addCleanup(self.server.close)
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        accounts = os.path.join(self.dir.name, "accounts.txt")
        with open(accounts, "w", newline="") as f:
            f.write("ann\t%s:%d\t%s:%d\tann@example.org\n" % (HOST, self.server.port, HOST,
                                                                self.server.port))
        self.accounts = run(*LAUNCHER, "winepath", "-w", accounts).stdout.strip()
        self.pop3 = free_port()

    def test_started_relaying_stopped_and_removed(self):
        installed = run(*COMMAND, "--install-service", "--accounts", self.accounts,
                        "--listen", HOST, "--pop3-port", str(self.pop3),
                        "--smtp-port", str(free_port()), "--imap-port", "off",
                        "--imaps-port", "off")
        self.assertEqual(installed.returncode, 0, installed.stderr)
        self.addCleanup(lambda: run(*COMMAND, "--uninstall-service"))
        self.assertEqual(state(), ("STOPPED", 1077))  # installed, never started

        self.assertEqual(sc("start", "Postwick").returncode, 0)
        self.assertEqual(wait_for_state("RUNNING"), ("RUNNING", 0))
        client = poplib.POP3(HOST, self.pop3, timeout=10)
        client.user("ann")
        client.pass_("secret")
        _, lines, _ = client.retr(1)
        client.quit()
        self.assertEqual(b"\r\n".join(lines) + b"\r\n", MESSAGE)

        self.assertEqual(sc("stop", "Postwick").returncode, 0)
        self.assertEqual(wait_for_state("STOPPED"), ("STOPPED", 0))
        with self.assertRaises(OSError):
            socket.create_connection((HOST, self.pop3), timeout=2).close()

        removed = run(*COMMAND, "--uninstall-service")
        self.assertEqual(removed.returncode, 0, removed.stderr)
        self.assertIsNone(state())


if __name__ == "__main__":
    unittest.main()
