"""The program as a user starts it without a display."""

import os
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from postwick_process import BINARY, STATUS, THREAD_ARGS, Postwick

# A build without the window (the arm64 one) says so instead of why no window was tried.
WITH_WINDOW = os.environ.get("POSTWICK_WITH_WINDOW", "ON").upper() in ("ON", "1", "TRUE", "YES")
NO_WINDOW_BUILT = b"postwick: this build of Postwick has no window; running without a window\n"


def greeting(port):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        data = b""
        while not data.endswith(b"\r\n"):
            chunk = s.recv(1024)
            if not chunk:
                break
            data += chunk
        return data


class Headless(unittest.TestCase):
    def test_prints_status_greets_both_protocols_and_ends_on_sigterm(self):
        with Postwick() as pw:
            self.assertEqual(greeting(pw.pop3_port), b"+OK 250\r\n")
            self.assertEqual(greeting(pw.smtp_port), b"220 " + socket.gethostname().encode() + b"\r\n")
            started = time.monotonic()
            pw.process.send_signal(signal.SIGTERM)
            self.assertEqual(pw.process.wait(timeout=5), 0)
            self.assertLess(time.monotonic() - started, 2)
            # Nothing but the status line and the line of the further listeners.
            self.assertEqual(pw.also, "Also listening: imap %d" % pw.imap_port)
            self.assertEqual(pw.process.stdout.read(), b"")

    def test_sigint_ends_it_as_well(self):
        with Postwick() as pw:
            pw.process.send_signal(signal.SIGINT)
            self.assertEqual(pw.process.wait(timeout=5), 0)

    def test_without_a_display_no_window_is_tried(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        proc = subprocess.Popen([BINARY, "--pop3-port", "0", "--smtp-port", "0", "--imap-port", "0",
                                 "--listen", "127.0.0.1"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        with proc:
            line = proc.stdout.readline().decode()
            proc.terminate()
            _, err = proc.communicate(timeout=5)
        self.assertTrue(line.startswith("Status: OK (listening on port "), line)
        # One line says why there is no window.
        self.assertEqual(err.decode().count("running without a window"), 1, err)
        self.assertIn(b"postwick: no display (DISPLAY and WAYLAND_DISPLAY are not set); "
                      b"running without a window\n" if WITH_WINDOW else NO_WINDOW_BUILT, err)

    def test_asked_for_no_window_it_does_not_explain_why_there_is_none(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        # An accounts file outside the build directory, whose path may hold "window" too.
        proc = subprocess.Popen([BINARY, "--headless", "--pop3-port", "0", "--smtp-port", "0",
                                 "--imap-port", "0", "--listen", "127.0.0.1",
                                 "--accounts", "/nonexistent/accounts.txt"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        with proc:
            proc.stdout.readline()
            proc.terminate()
            _, err = proc.communicate(timeout=5)
        self.assertNotIn(b"window", err)

    def test_a_display_that_cannot_be_reached_means_no_window_rather_than_a_crash(self):
        env = {k: v for k, v in os.environ.items() if k not in ("WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        env["DISPLAY"] = ":%d" % (7000 + os.getpid() % 1000)  # no X server there
        proc = subprocess.Popen([BINARY, "--pop3-port", "0", "--smtp-port", "0", "--imap-port", "0",
                                 "--listen", "127.0.0.1",
                                 "--peers-dir", "/nonexistent"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        with proc:
            line = proc.stdout.readline().decode()
            status = STATUS.match(line.rstrip("\n"))
            self.assertTrue(status, line)
            self.assertEqual(greeting(int(status.group(1))), b"+OK 250\r\n")
            proc.send_signal(signal.SIGTERM)
            _, err = proc.communicate(timeout=5)
        self.assertEqual(proc.returncode, 0, err)
        self.assertIn(b"postwick: the display %s cannot be reached; running without a window\n"
                      % env["DISPLAY"].encode() if WITH_WINDOW else NO_WINDOW_BUILT, err)
        # Qt's own complaints stay off standard error: every line is Postwick's.
        for line in err.decode().splitlines():
            self.assertTrue(line.startswith("postwick: "), err)

    def test_ports_it_may_not_bind_are_reported_as_in_use_and_explained(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run the program as an unprivileged user")
        nobody = pwd.getpwnam("nobody")
        with tempfile.TemporaryDirectory() as place:
            # The build directory may be closed to other users; a copy of the binary is not.
            os.chmod(place, 0o755)
            binary = shutil.copy(BINARY, os.path.join(place, "postwick"))
            # Low ports nobody else uses: binding them needs a right that nobody lacks.
            proc = subprocess.run(
                ["setpriv", "--reuid", str(nobody.pw_uid), "--regid", str(nobody.pw_gid), "--clear-groups",
                 "timeout", "-s", "TERM", "2", binary, "--headless", "--pop3-port", "1009",
                 "--smtp-port", "1008", "--imap-port", "1007", "--listen", "127.0.0.1",
                 "--accounts", "/nonexistent"],
                capture_output=True)
        self.assertEqual(proc.stdout.decode().splitlines(),
                         ["Status: ERROR - port 1009/1008 in use",
                          "Also listening: imap 1007 (not open: permission denied (ports below 1024"
                          " need root, or the capability: sudo setcap cap_net_bind_service=+ep"
                          " %s))" % os.path.realpath(binary)],
                         proc.stderr.decode())
        self.assertIn("cannot listen for IMAP on port 1007", proc.stderr.decode())
        # Nothing to serve: it ends at once, in failure, so that a service manager restarts it.
        self.assertEqual(proc.returncode, 1, proc.stderr.decode())
        err = proc.stderr.decode()
        self.assertIn("permission denied", err)
        self.assertIn("setcap cap_net_bind_service=+ep", err)

    def test_a_taken_port_is_named_and_the_other_protocol_still_served(self):
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen()
            taken = holder.getsockname()[1]
            with socket.socket() as probe:  # a port that is free right now
                probe.bind(("127.0.0.1", 0))
                free = probe.getsockname()[1]
            proc = subprocess.Popen([BINARY, "--headless", "--pop3-port", str(free), "--smtp-port", str(taken),
                                     "--imap-port", "0",
                                     "--listen", "127.0.0.1", "--accounts", "/nonexistent"],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            with proc:
                status = proc.stdout.readline().decode().rstrip()
                pop3_greeting = greeting(free)
                proc.terminate()
                _, err = proc.communicate(timeout=5)
        self.assertEqual(status, "Status: ERROR - port %d in use" % taken)
        self.assertIn(b"in use by another program", err)
        self.assertEqual(pop3_greeting, b"+OK 250\r\n")


class CoreDumps(unittest.TestCase):
    """A core of the relay would hold what its clients sent, passwords among it."""

    def test_no_core_unless_asked_for(self):
        # The kernel gives a process's /proc files to root while it may not be dumped
        # (proc(5)), which shows only for a process of another user: as root, the relay
        # runs as nobody.
        nobody = pwd.getpwnam("nobody")
        as_user = ["setpriv", "--reuid=%d" % nobody.pw_uid, "--regid=%d" % nobody.pw_gid,
                   "--clear-groups"] if os.geteuid() == 0 else []
        owner = nobody.pw_uid if as_user else os.geteuid()
        binary = BINARY
        if as_user:
            # The build directory may be closed to other users; a copy of the binary is not.
            place = tempfile.mkdtemp()
            self.addCleanup(shutil.rmtree, place)
            os.chmod(place, 0o755)
            binary = shutil.copy(BINARY, os.path.join(place, "postwick"))
        for extra, dumpable in (([], False), (["--allow-core-dumps"], True)):
            with self.subTest(extra=extra):
                proc = subprocess.Popen(
                    [*as_user, binary, "--headless", "--pop3-port", "0", "--smtp-port", "0",
                     "--imap-port", "off", "--listen", "127.0.0.1", "--accounts",
                     "/nonexistent/accounts.txt", "--peers-dir", "/nonexistent", *extra],
                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
                self.addCleanup(proc.kill)
                self.addCleanup(proc.stdout.close)
                self.assertRegex(proc.stdout.readline().decode(), STATUS)
                self.assertEqual(os.stat("/proc/%d/status" % proc.pid).st_uid,
                                 owner if dumpable else 0)
                proc.send_signal(signal.SIGTERM)
                self.assertEqual(proc.wait(timeout=5), 0)


def greeting_once_open(port, seconds):
    """The greeting of a port that may not listen yet; None if it never did in time."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            return greeting(port)
        except ConnectionRefusedError:
            time.sleep(0.2)
    return None


class PortInUse(unittest.TestCase):
    """A port another program holds is tried again until it is free, for any protocol."""

    def test_a_port_freed_later_is_opened_said_once_and_served(self):
        holders = []
        for _ in range(2):
            holder = socket.socket()
            holder.bind(("127.0.0.1", 0))
            holder.listen()
            holders.append(holder)
        smtp, imap = (h.getsockname()[1] for h in holders)
        with tempfile.TemporaryFile() as err_file:
            proc = subprocess.Popen([BINARY, "--headless", "--pop3-port", "0", "--smtp-port", str(smtp),
                                     "--imap-port", str(imap), "--listen", "127.0.0.1",
                                     "--accounts", "/nonexistent", "--peers-dir", "/nonexistent",
                                     *THREAD_ARGS],
                                    stdout=subprocess.PIPE, stderr=err_file)
            try:
                status = proc.stdout.readline().decode().rstrip("\n")
                also = proc.stdout.readline().decode().rstrip("\n")
                self.assertEqual(status, "Status: ERROR - port %d in use" % smtp)
                self.assertEqual(also, "Also listening: imap %d (not open: the port is in use by another"
                                       " program)" % imap)
                # Long enough for a try that fails again, which says nothing more.
                time.sleep(6)
                self.assertIsNone(proc.poll())
                for holder in holders:
                    holder.close()
                self.assertEqual(greeting_once_open(smtp, 15), b"220 " + socket.gethostname().encode() + b"\r\n")
                self.assertTrue((greeting_once_open(imap, 5) or b"").startswith(b"* OK"))
            finally:
                for holder in holders:
                    holder.close()
                proc.send_signal(signal.SIGTERM)
                rest, _ = proc.communicate(timeout=10)
            err_file.seek(0)
            err = err_file.read().decode()
        self.assertEqual(proc.returncode, 0, err)
        for name, port in (("SMTP", smtp), ("IMAP", imap)):
            self.assertEqual(err.count("cannot listen for %s on port %d" % (name, port)), 1, err)
            self.assertIn("cannot listen for %s on port %d (127.0.0.1): the port is in use by another program;"
                          " trying again every 5 s\n" % (name, port), err)
            self.assertIn("postwick: listening for %s on port %d now\n" % (name, port), err)
        # Nothing more went to standard output: scripts read the two lines of start-up.
        self.assertEqual(rest, b"")


class CheckAccounts(unittest.TestCase):
    """--check-accounts: which file it reads when none is named, and its exit status."""

    GOOD = "bob\tpop.example.net\tsmtp.example.net\tbob@example.net\n"

    def check(self, *args, cwd="/"):
        return subprocess.run(args, capture_output=True, timeout=10, cwd=cwd)

    def test_the_file_named_the_accounts_option_and_the_one_beside_the_program(self):
        with tempfile.TemporaryDirectory() as place:
            beside = os.path.join(place, "accounts.txt")
            with open(beside, "w") as f:
                f.write(self.GOOD)
            other = os.path.join(place, "other.txt")
            with open(other, "w") as f:
                f.write("ann\tpop.example.net\tsmtps://smtp.example.net\tann@example.net\n"
                        "bob pop.example.net smtp.example.net bob@example.net\n")
            binary = shutil.copy(BINARY, os.path.join(place, "postwick"))
            cases = (("named", [BINARY, "--check-accounts", other], other, 1),
                     ("--accounts", [BINARY, "--accounts", other, "--check-accounts"], other, 1),
                     ("beside the program", [binary, "--check-accounts"], beside, 0))
            for name, args, read, status in cases:
                with self.subTest(name):
                    proc = self.check(*args)
                    out = proc.stdout.decode()
                    self.assertEqual(out.splitlines()[0], "accounts file " + read, out)
                    self.assertEqual(proc.returncode, status, out + proc.stderr.decode())
            out = self.check(BINARY, "--check-accounts", other).stdout.decode()
            self.assertIn("SMTP server: smtp.example.net port 465, TLS from the first byte", out)
            self.assertIn("line 2: passed over: it uses spaces where tabs must separate the fields",
                          out)
            self.assertTrue(out.endswith("2 lines: 1 account, 0 notes, 1 passed over\n"), out)

    def test_a_missing_file_fails(self):
        proc = self.check(BINARY, "--check-accounts", "/nonexistent/accounts.txt")
        self.assertEqual(proc.returncode, 1)
        self.assertIn("/nonexistent/accounts.txt", proc.stdout.decode() + proc.stderr.decode())


if __name__ == "__main__":
    unittest.main()
