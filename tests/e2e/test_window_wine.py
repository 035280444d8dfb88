"""postwick.exe with its window under wine, whose null display driver draws nowhere: the
window starts minimised with the texts the program prints, and the shutdown question's
answers act. window_probe.exe looks at it from outside, as a user would."""

import os
import shlex
import socket
import subprocess
import tempfile
import time
import unittest

from postwick_process import ALSO, COMMAND, STATUS

PROBE = [*shlex.split(os.environ.get("POSTWICK_LAUNCHER", "")), os.environ.get("POSTWICK_WINDOW_PROBE", "")]
QUESTION = ["When you close this application, you will not be able to receive or send e-mails in "
            "your private network.", "Do you really want to close Postwick?"]


def probe(*args):
    done = subprocess.run([*PROBE, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=90)
    return done.returncode, done.stdout.decode(), done.stderr.decode(errors="replace")


def greeting(port):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as client:
        return client.recv(1024)


@unittest.skipUnless(os.environ.get("POSTWICK_WINDOW_PROBE"), "needs window_probe.exe (POSTWICK_WINDOW_PROBE)")
class Win32Window(unittest.TestCase):
    def test_starts_minimised_goes_on_after_no_and_ends_after_yes(self):
        with tempfile.TemporaryDirectory() as place:
            proc = subprocess.Popen([*COMMAND, "--pop3-port", "0", "--smtp-port", "0", "--imap-port", "0",
                                     "--listen", "127.0.0.1", "--accounts", os.path.join(place, "accounts.txt"),
                                     "--peers-dir", os.path.join(place, "no-peers")],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                status = proc.stdout.readline().decode().rstrip("\r\n")
                self.assertTrue(STATUS.match(status), status)
                also = ALSO.match(proc.stdout.readline().decode().rstrip("\r\n"))
                self.assertTrue(also)
                imap = int(also.group(1).split(" ")[1])

                code, shown, err = probe("texts")
                self.assertEqual(code, 0, err)
                lines = shown.splitlines()
                self.assertEqual(lines[0], "iconic yes")
                self.assertIn("101 " + status, lines)
                self.assertIn("102 Close", lines)
                self.assertIn("103 Also listening: imap %d." % imap, lines)
                self.assertIn("106 Postwick relays your network's mail to its servers.", lines)
                live = [line for line in lines if line.startswith("105 ")]
                self.assertEqual(live, ["105 Clients: POP3 0, SMTP 0, IMAP 0  \u00b7  Line: no dial-up entry"])

                code, asked, err = probe("answer", "no")
                self.assertEqual(code, 0, err)
                self.assertEqual(asked.splitlines(), ["Postwick", *QUESTION])
                time.sleep(1)
                self.assertIsNone(proc.poll())
                self.assertTrue(greeting(imap).startswith(b"* OK"))

                code, asked, err = probe("answer", "yes")
                self.assertEqual(code, 0, err)
                self.assertEqual(asked.splitlines(), ["Postwick", *QUESTION])
                self.assertEqual(proc.wait(timeout=30), 0)
                with self.assertRaises(OSError):
                    greeting(imap)
            finally:
                if proc.poll() is None:
                    proc.kill()
                _, err = proc.communicate(timeout=30)
        self.assertNotIn(b"without a window", err)


if __name__ == "__main__":
    unittest.main()
