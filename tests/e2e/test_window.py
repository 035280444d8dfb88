"""The program with its window (on Qt's offscreen platform): what it tells on standard
output, which scripts read as they read the headless program's."""

import os
import signal
import socket
import subprocess
import tempfile
import unittest

from postwick_process import ALSO, BINARY, STATUS


class Window(unittest.TestCase):
    def test_standard_output_starts_as_without_a_window(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env["QT_QPA_PLATFORM"] = "offscreen"
        with tempfile.TemporaryDirectory() as place:
            proc = subprocess.Popen([BINARY, "--pop3-port", "0", "--smtp-port", "0", "--imap-port", "0",
                                     "--listen", "127.0.0.1", "--accounts", os.path.join(place, "accounts.txt"),
                                     "--peers-dir", os.path.join(place, "no-peers")],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
            try:
                status = proc.stdout.readline().decode().rstrip("\n")
                self.assertTrue(STATUS.match(status), status)
                also = ALSO.match(proc.stdout.readline().decode().rstrip("\n"))
                self.assertTrue(also)
                imap = int(also.group(1).split(" ")[1])
                with socket.create_connection(("127.0.0.1", imap), timeout=5) as client:
                    self.assertTrue(client.recv(1024).startswith(b"* OK"))
            finally:
                proc.send_signal(signal.SIGTERM)
                _, err = proc.communicate(timeout=5)
        self.assertNotIn(b"without a window", err)


if __name__ == "__main__":
    unittest.main()
