"""Unpacks a built package into a scratch root and starts its program from there: for a
package of another architecture (arm64 under qemu-user), where dpkg cannot install it.

POSTWICK_DEB names the package. Run by scripts/test-arm64.
"""

import os
import re
import signal
import socket
import subprocess
import tempfile
import unittest

DEB = os.environ["POSTWICK_DEB"]
STATUS = re.compile(r"^Status: OK \(listening on port (\d+)/(\d+)\)$")
# e_machine of an ELF header, for the architectures a package may be built for.
MACHINES = {"amd64": 0x3E, "arm64": 0xB7}


class UnpackedPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="postwick-unpacked-")
        cls.root = cls.scratch.name
        subprocess.run(["dpkg-deb", "-x", DEB, cls.root], check=True)
        cls.program = os.path.join(cls.root, "usr/bin/postwick")
        cls.architecture = subprocess.run(["dpkg-deb", "-f", DEB, "Architecture"], check=True,
                                          capture_output=True, text=True).stdout.strip()

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_the_program_is_built_for_the_packages_architecture(self):
        with open(self.program, "rb") as f:
            header = f.read(20)
        self.assertEqual(header[:4], b"\x7fELF")
        self.assertEqual(int.from_bytes(header[18:20], "little"), MACHINES[self.architecture])

    def test_started_from_the_scratch_root_it_greets_and_ends_on_sigterm(self):
        accounts = os.path.join(self.root, "etc/postwick/accounts.txt")
        proc = subprocess.Popen([self.program, "--headless", "--listen", "127.0.0.1",
                                 "--pop3-port", "0", "--smtp-port", "0", "--imap-port", "0",
                                 "--accounts", accounts],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            line = proc.stdout.readline().decode().rstrip("\n")
            status = STATUS.match(line)
            self.assertTrue(status, line)
            for port, greeting in ((status.group(1), b"+OK"), (status.group(2), b"220 ")):
                with socket.create_connection(("127.0.0.1", int(port)), timeout=20) as client:
                    self.assertTrue(client.recv(512).startswith(greeting))
            proc.send_signal(signal.SIGTERM)
            _, err = proc.communicate(timeout=30)
            self.assertEqual(proc.returncode, 0, err)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()


if __name__ == "__main__":
    unittest.main(verbosity=2)
