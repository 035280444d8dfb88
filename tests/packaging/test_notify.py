"""Telling systemd that start-up is over (Type=notify), as the unit expects.

The test plays systemd's part: a datagram socket named by NOTIFY_SOCKET, and the
sender's credentials checked, because systemd takes READY=1 from the main process only.
"""

import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import textwrap
import time
import unittest

from installed_tree import BINARY

STRACE = shutil.which("strace")


def without_notify_socket():
    return {k: v for k, v in os.environ.items() if k != "NOTIFY_SOCKET"}


class FakeServiceManager:
    def __init__(self, place):
        self.path = os.path.join(place, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)

    def receive(self, timeout):
        """(sender pid, the message's assignments), or None when nothing came in time."""
        self.sock.settimeout(timeout)
        try:
            data, ancillary, _, _ = self.sock.recvmsg(4096, socket.CMSG_SPACE(12))
        except socket.timeout:
            return None
        pid = None
        for level, kind, value in ancillary:
            if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS:
                pid = struct.unpack("iII", value[:12])[0]
        return pid, data.decode().split("\n")

    def close(self):
        self.sock.close()


def start(env, place, **options):
    """The binary, headless on free loopback ports; options replace or add (pppd="x")."""
    settings = {"pop3-port": "0", "smtp-port": "0", "imap-port": "0", "listen": "127.0.0.1",
                "accounts": os.path.join(place, "accounts.txt"),
                "peers-dir": os.path.join(place, "no-peers")}
    settings.update({name.replace("_", "-"): value for name, value in options.items()})
    command = [BINARY, "--headless"]
    for name, value in settings.items():
        command += ["--" + name, value]
    return subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
    out, err = proc.communicate(timeout=10)
    return out.decode(), err.decode()


def greeting(port):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        data = b""
        while not data.endswith(b"\r\n"):
            chunk = s.recv(1024)
            if not chunk:
                break
            data += chunk
        return data


def status_line_of(assignment):
    """The status line at the head of a STATUS= assignment, before the live status."""
    return assignment[len("STATUS="):].split(". Clients: ")[0]


def ports_of(status):
    # "Status: OK (listening on port P/S)"
    pair = status_line_of("STATUS=" + status).rsplit(" ", 1)[1].rstrip(")")
    pop3, smtp = pair.split("/")
    return int(pop3), int(smtp)


class Ready(unittest.TestCase):
    def setUp(self):
        self.place = tempfile.mkdtemp(prefix="postwick-notify-")
        self.manager = FakeServiceManager(self.place)
        self.env = dict(without_notify_socket(), NOTIFY_SOCKET=self.manager.path,
                        ASAN_OPTIONS="detect_leaks=0")

    def tearDown(self):
        self.manager.close()
        shutil.rmtree(self.place, ignore_errors=True)

    def test_ready_and_status_come_from_the_main_process_once_both_ports_are_open(self):
        proc = start(self.env, self.place)
        try:
            message = self.manager.receive(timeout=20)
            self.assertIsNotNone(message, "no notification arrived")
            sender, assignments = message
            self.assertEqual(sender, proc.pid)
            self.assertEqual(assignments[0], "READY=1")
            self.assertEqual(len(assignments), 2, assignments)
            self.assertTrue(assignments[1].startswith("STATUS=Status: OK (listening on port "), assignments)
            status = status_line_of(assignments[1])
            self.assertEqual(assignments[1][len("STATUS=" + status):],
                             ". Clients: POP3 0, SMTP 0, IMAP 0. Line: no dial-up entry. The accounts file %s"
                             " is not there (yet); until it is, no account can be found." % os.path.join(self.place, "accounts.txt"))
            # Told ready means served: both ports answer at once.
            pop3, smtp = ports_of(status)
            self.assertTrue(greeting(pop3).startswith(b"+OK"))
            self.assertTrue(greeting(smtp).startswith(b"220 "))
            self.assertEqual(proc.stdout.readline().decode().rstrip("\n"), status)

            # A client that stays is told as the live status, without a second READY.
            with socket.create_connection(("127.0.0.1", pop3), timeout=5) as client:
                client.recv(1024)
                seen = []
                deadline = time.monotonic() + 10
                while time.monotonic() < deadline:
                    message = self.manager.receive(timeout=1)
                    if message is None:
                        continue
                    seen.append(message)
                    if "Clients: POP3 1, SMTP 0, IMAP 0." in message[1][0]:
                        break
                self.assertTrue(seen and "Clients: POP3 1, SMTP 0, IMAP 0." in seen[-1][1][0], seen)
                self.assertEqual(seen[-1][0], proc.pid)
                self.assertEqual(len(seen[-1][1]), 1, seen[-1])
                self.assertTrue(seen[-1][1][0].startswith("STATUS=" + status + ". "), seen[-1])
                # Nothing more while nothing changes.
                self.assertIsNone(self.manager.receive(timeout=2.5))
            # The orderly end is told as one; a live status may still come before it.
            proc.send_signal(signal.SIGTERM)
            ending = []
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline and not (ending and "STOPPING=1" in ending[-1][1]):
                message = self.manager.receive(timeout=1)
                if message is not None:
                    ending.append(message)
            self.assertTrue(ending, "nothing told at the end")
            self.assertEqual(ending[-1], (proc.pid, ["STOPPING=1"]))
            for sender, assignments in ending[:-1]:
                self.assertEqual(sender, proc.pid)
                self.assertTrue(all(a.startswith("STATUS=") for a in assignments), assignments)
        finally:
            stop(proc)

    def test_a_port_in_use_is_still_ready_with_the_error_as_status(self):
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen()
            taken = holder.getsockname()[1]
            proc = start(self.env, self.place, smtp_port=str(taken))
            try:
                message = self.manager.receive(timeout=20)
                self.assertIsNotNone(message, "no notification arrived")
                self.assertEqual(message[1][0], "READY=1")
                self.assertTrue(message[1][1].startswith("STATUS=Status: ERROR - port %d in use. Clients: " % taken),
                                message[1])
                self.assertIn(". Port %d is in use by another program." % taken, message[1][1])
            finally:
                stop(proc)

    def test_a_port_that_frees_is_opened_and_told_as_the_status_without_a_second_ready(self):
        holder = socket.socket()
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        taken = holder.getsockname()[1]
        proc = start(self.env, self.place, smtp_port=str(taken))
        try:
            message = self.manager.receive(timeout=20)
            self.assertIsNotNone(message, "no notification arrived")
            self.assertEqual(message[1][0], "READY=1")
            self.assertIn(". Port %d is in use by another program." % taken, message[1][1])
            holder.close()
            seen = []
            deadline = time.monotonic() + 15
            while time.monotonic() < deadline and not (seen and seen[-1][1][0].startswith("STATUS=Status: OK")):
                message = self.manager.receive(timeout=1)
                if message is not None:
                    seen.append(message)
            self.assertTrue(seen, "nothing told once the port was free")
            sender, assignments = seen[-1]
            self.assertEqual(sender, proc.pid)
            self.assertEqual(len(assignments), 1, assignments)
            pop3, smtp = ports_of(assignments[0][len("STATUS="):])
            self.assertEqual(smtp, taken)
            self.assertNotIn("in use", assignments[0])
            self.assertTrue(all("READY=1" not in a for _, a in seen), seen)
            self.assertTrue(greeting(taken).startswith(b"220 "))
        finally:
            holder.close()
            _, err = stop(proc)
        self.assertEqual(err.count("trying again"), 1, err)

    def test_started_as_the_unit_starts_it_no_window_is_looked_for(self):
        # The unit gives no options: no --headless, and a service has no display.
        env = {k: v for k, v in self.env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        config = os.path.join(self.place, "postwick.conf")
        with open(config, "w") as f:
            f.write("pop3-port = 0\nsmtp-port = 0\nimap-port = 0\nlisten = 127.0.0.1\n"
                    "accounts = %s\npeers-dir = %s\n" % (os.path.join(self.place, "accounts.txt"),
                                                       os.path.join(self.place, "no-peers")))
        proc = subprocess.Popen([BINARY, "--config", config], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=env)
        try:
            message = self.manager.receive(timeout=20)
            self.assertIsNotNone(message, "no notification arrived")
            self.assertEqual(message[0], proc.pid)
            self.assertEqual(message[1][0], "READY=1")
            self.assertTrue(greeting(ports_of(message[1][1][len("STATUS="):])[0]).startswith(b"+OK"))
        finally:
            _, err = stop(proc)
        self.assertNotIn("window", err)
        self.assertEqual(proc.returncode, 0, err)

    def test_a_service_manager_that_cannot_be_reached_is_reported_and_the_relay_runs_on(self):
        env = dict(self.env, NOTIFY_SOCKET=os.path.join(self.place, "nobody-here"))
        proc = start(env, self.place)
        try:
            status = proc.stdout.readline().decode().rstrip("\n")
            self.assertTrue(status.startswith("Status: OK"), status)
            self.assertTrue(greeting(ports_of(status)[0]).startswith(b"+OK"))
        finally:
            _, err = stop(proc)
        self.assertIn("postwick: could not tell the service manager that start-up is over: ", err)
        self.assertEqual(proc.returncode, 0)

    def test_pppd_gets_a_notify_socket_of_its_own_not_the_service_managers(self):
        # A stand-in for pppd: records what it was given and reports the link up where
        # NOTIFY_SOCKET says, as pppd's up_sdnotify does.
        record = os.path.join(self.place, "pppd-record")
        stand_in = os.path.join(self.place, "pppd")
        with open(stand_in, "w") as f:
            f.write(textwrap.dedent("""\
                #!/usr/bin/python3
                import os, socket, time
                address = os.environ.get("NOTIFY_SOCKET", "")
                with open(%r + ".tmp", "w") as f:
                    f.write("%%d\\n%%s\\n%%s\\n" %% (os.getpid(), address, " ".join(os.environ.values())))
                os.rename(%r + ".tmp", %r)
                s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
                s.sendto(b"READY=1", "\\0" + address[1:] if address.startswith("@") else address)
                time.sleep(30)
                """ % (record, record, record)))
        os.chmod(stand_in, 0o755)
        peers = os.path.join(self.place, "peers")
        os.mkdir(peers)
        open(os.path.join(peers, "isp"), "w").close()
        with open(os.path.join(self.place, "accounts.txt"), "w") as f:
            f.write("ann\t127.0.0.1:9\tsmtp.invalid\tann@example.net\n")

        proc = start(self.env, self.place, peers_dir=peers, pppd=stand_in)
        child = None
        try:
            first = self.manager.receive(timeout=20)
            self.assertIsNotNone(first, "no notification arrived")
            pop3, _ = ports_of(first[1][1][len("STATUS="):])
            with socket.create_connection(("127.0.0.1", pop3), timeout=5) as client:
                client.recv(1024)
                client.sendall(b"USER ann\r\n")
                deadline = time.monotonic() + 20
                while not os.path.exists(record) and time.monotonic() < deadline:
                    time.sleep(0.05)
                time.sleep(0.3)
            with open(record) as f:
                child_pid, seen, everything = f.read().split("\n")[:3]
            child = int(child_pid)
            self.assertTrue(seen.startswith("@postwick-ppp-"), seen)
            self.assertNotIn(self.manager.path, everything)
            # Only the main process told the manager anything, and READY once.
            deadline = time.monotonic() + 3
            while time.monotonic() < deadline:
                message = self.manager.receive(timeout=1.5)
                if message is None:
                    break
                self.assertEqual(message[0], proc.pid)
                self.assertNotIn("READY=1", message[1])
        finally:
            # First: the stand-in holds the program's standard error open.
            if child is None and os.path.exists(record):
                with open(record) as f:
                    child = int(f.readline())
            if child is not None:
                try:
                    os.kill(child, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            stop(proc)


@unittest.skipUnless(STRACE, "strace is not installed (Debian package strace)")
class NotAskedNothingTried(unittest.TestCase):
    """Without NOTIFY_SOCKET no socket of the kind sd_notify uses is even made."""

    def traced_unix_sockets(self, env):
        place = tempfile.mkdtemp(prefix="postwick-notify-")
        trace = os.path.join(place, "trace")
        try:
            proc = subprocess.Popen(
                [STRACE, "-f", "-qq", "-e", "trace=socket", "-o", trace, BINARY, "--headless",
                 "--pop3-port", "0", "--smtp-port", "0", "--imap-port", "0", "--listen", "127.0.0.1",
                 "--accounts", os.path.join(place, "accounts.txt"), "--peers-dir", place],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
            status = proc.stdout.readline().decode()
            if not status.startswith("Status:"):
                proc.kill()
                _, err = proc.communicate()
                self.skipTest("cannot trace here: " + err.decode().strip())
            with open("/proc/%d/task/%d/children" % (proc.pid, proc.pid)) as f:
                traced = int(f.read().split()[0])
            os.kill(traced, signal.SIGTERM)
            proc.communicate(timeout=10)
            with open(trace) as f:
                return [line for line in f if "socket(AF_UNIX" in line]
        finally:
            shutil.rmtree(place, ignore_errors=True)

    def test_no_unix_socket_without_notify_socket(self):
        self.assertEqual(self.traced_unix_sockets(dict(without_notify_socket(), ASAN_OPTIONS="detect_leaks=0")), [])

    def test_the_trace_sees_the_socket_when_asked(self):
        place = tempfile.mkdtemp(prefix="postwick-notify-")
        manager = FakeServiceManager(place)
        try:
            env = dict(without_notify_socket(), NOTIFY_SOCKET=manager.path, ASAN_OPTIONS="detect_leaks=0")
            sockets = self.traced_unix_sockets(env)
            # READY at the start, STOPPING at the SIGTERM.
            self.assertEqual(len(sockets), 2, sockets)
            self.assertTrue(all("SOCK_DGRAM" in line for line in sockets), sockets)
        finally:
            manager.close()
            shutil.rmtree(place, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
