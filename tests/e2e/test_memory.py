"""What the relay's clients weigh, end to end: thousands of connections held at once on both
protocols, then closed, and the resident memory weighed against that before them; and
thousands of identified sessions held idle on each protocol, against a server that keeps
them open.
"""

import base64
import os
import resource
import selectors
import socket
import threading
import time
import unittest

from postwick_process import BINARY, Postwick, without_quarantine
from test_faults import vm_rss_kib

HOST = "127.0.0.1"
BURST = 3000


def sanitized():
    with open(BINARY, "rb") as program:
        return b"libasan.so" in program.read()


def emulated():
    """Whether the program is of another architecture than this machine's (arm64 under
    qemu-user): then the emulator's own memory is weighed with it."""
    machines = {0x3E: "x86_64", 0xB7: "aarch64"}
    with open(BINARY, "rb") as program:
        header = program.read(20)
    return machines.get(int.from_bytes(header[18:20], "little")) != os.uname().machine


def weighable(test, descriptors):
    """Skips `test` where the relay's memory cannot be weighed, or `descriptors` not opened."""
    # AddressSanitizer's allocator keeps its own pools and gives nothing back on a trim.
    if sanitized():
        test.skipTest("an AddressSanitizer build weighs memory by its own allocator")
    if emulated():
        test.skipTest("under an emulator its own memory would be weighed with the relay's")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < descriptors:
        test.skipTest("the open-file limit %d holds no %d connections" % (hard, descriptors))
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    test.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))


class Burst(unittest.TestCase):
    def setUp(self):
        # A descriptor for each client here, two for each in the relay.
        weighable(self, BURST + 200)

    def test_memory_a_burst_took_is_given_back_once_it_has_gone(self):
        # Every client from one address: the limits for one machine of a network opened up.
        with Postwick("", extra_args=["--max-unidentified", "100000",
                                      "--max-per-address", "100000"],
                      env=without_quarantine()) as pw:
            # One client first, so that what any first client sets up counts as before.
            with socket.create_connection((HOST, pw.pop3_port), timeout=5) as s:
                self.assertTrue(s.recv(100).startswith(b"+OK"))
            time.sleep(0.3)
            before = vm_rss_kib(pw.process.pid)
            held = []
            try:
                for i in range(BURST):
                    held.append(socket.create_connection(
                        (HOST, pw.pop3_port if i % 2 == 0 else pw.smtp_port), timeout=10))
                for s in held:
                    # Each has its greeting: its pair is there, buffers and all.
                    self.assertIn(s.recv(100)[:3], (b"+OK", b"220"))
                peak = vm_rss_kib(pw.process.pid)
            finally:
                for s in held:
                    s.close()
            # The burst must have weighed something, or the check below says nothing.
            self.assertGreater(peak - before, 4 * 1024, "the burst took %d KiB" % (peak - before))
            deadline = time.monotonic() + 10
            kept = peak - before
            while time.monotonic() < deadline and kept * 4 > peak - before:
                time.sleep(0.25)
                kept = vm_rss_kib(pw.process.pid) - before
            # At most a quarter of what the burst took is still resident 10 s after it.
            self.assertLessEqual(kept * 4, peak - before,
                                 "VmRSS %d KiB before, %d KiB with %d clients, %d KiB kept of it "
                                 "after they closed" % (before, peak, BURST, kept))


SMTP_OFFER = b"250-up\r\n250-AUTH LOGIN PLAIN\r\n250-SIZE 0\r\n250 8BITMIME\r\n"


class IdleServer:
    """A POP3, SMTP or IMAP server on a thread of its own that takes every login and holds
    any number of sessions open, answering each line as the relay's replay needs."""

    GREETINGS = {"pop3": b"+OK up\r\n", "smtp": b"220 up ESMTP\r\n", "imap": b"* OK up\r\n"}

    def __init__(self, protocol):
        self.protocol = protocol
        self.listener = socket.create_server((HOST, 0), backlog=1024)
        self.listener.setblocking(False)
        self.port = self.listener.getsockname()[1]
        self.selector = selectors.DefaultSelector()
        self.selector.register(self.listener, selectors.EVENT_READ)
        self.running = True
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def answer(self, line, state):
        if self.protocol == "pop3":
            return b"+OK\r\n"
        if self.protocol == "imap":
            tag = line.split(b" ", 1)[0]
            return tag + b" OK done\r\n"
        word = line[:4].upper()
        if word == b"EHLO":
            return SMTP_OFFER
        if word == b"AUTH":
            state["prompts"] = 2
            return b"334 VXNlcm5hbWU6\r\n"
        if state.get("prompts") == 2:
            state["prompts"] = 1
            return b"334 UGFzc3dvcmQ6\r\n"
        if state.get("prompts") == 1:
            state["prompts"] = 0
            return b"235 2.7.0 ok\r\n"
        return b"250 ok\r\n"

    def serve(self):
        sessions = {}
        while self.running:
            for key, _ in self.selector.select(0.1):
                if key.fileobj is self.listener:
                    try:
                        connection, _ = self.listener.accept()
                    except BlockingIOError:
                        continue
                    connection.sendall(self.GREETINGS[self.protocol])
                    connection.setblocking(False)
                    sessions[connection] = {"pending": b""}
                    self.selector.register(connection, selectors.EVENT_READ)
                    continue
                connection = key.fileobj
                state = sessions[connection]
                try:
                    data = connection.recv(4096)
                except ConnectionError:
                    data = b""
                if not data:
                    self.selector.unregister(connection)
                    connection.close()
                    del sessions[connection]
                    continue
                state["pending"] += data
                while b"\n" in state["pending"]:
                    line, state["pending"] = state["pending"].split(b"\n", 1)
                    connection.sendall(self.answer(line, state))
        for connection in sessions:
            connection.close()

    def stop(self):
        if not self.running:
            return
        self.running = False
        self.thread.join()
        self.listener.close()


def log_in(connection, protocol):
    """The client's side up to an identified session: the relay's answer to each step."""
    reader = connection.makefile("rb")
    steps = {"pop3": [b"USER user\r\n", b"PASS secret\r\n"],
             "smtp": [b"EHLO pc\r\n", b"AUTH LOGIN\r\n", base64.b64encode(b"user") + b"\r\n",
                      base64.b64encode(b"secret") + b"\r\n"],
             "imap": [b"a LOGIN user secret\r\n"]}[protocol]
    reader.readline()  # the greeting
    last = b""
    for step in steps:
        connection.sendall(step)
        last = reader.readline()
        while last[3:4] == b"-":  # the lines of a multi-line SMTP reply
            last = reader.readline()
    return last


class IdleSessions(unittest.TestCase):
    """What an identified session weighs while it only waits for its client's next command
    (goal: at most 2 KiB each, nginx's mail proxy takes 5.5)."""

    SESSIONS = 8000

    def setUp(self):
        # Two for each session in the relay, two here (the client and the server's side).
        weighable(self, 2 * self.SESSIONS + 200)

    def test_an_idle_identified_session_weighs_at_most_2_kib(self):
        positive = {"pop3": b"+OK", "smtp": b"235", "imap": b"a OK"}
        for protocol in ("pop3", "smtp", "imap"):
            with self.subTest(protocol=protocol):
                server = IdleServer(protocol)
                self.addCleanup(server.stop)
                where = "127.0.0.1:%d" % server.port
                accounts = "user\t%s\t%s\tuser@example.org\t%s\n" % (where, where, where)
                with Postwick(accounts, extra_args=["--max-unidentified", "100000",
                                                    "--max-per-address", "100000"],
                              env=without_quarantine()) as pw:
                    port = {"pop3": pw.pop3_port, "smtp": pw.smtp_port,
                            "imap": pw.imap_port}[protocol]
                    # A session first on each event loop (they take clients in turn), so that
                    # what any loop's first one sets up counts as before.
                    first = [socket.create_connection((HOST, port), timeout=10)
                             for _ in range(16)]
                    for connection in first:
                        self.assertTrue(log_in(connection, protocol).startswith(positive[protocol]))
                        connection.close()
                    time.sleep(0.3)
                    before = vm_rss_kib(pw.process.pid)
                    held = []
                    try:
                        for _ in range(self.SESSIONS):
                            held.append(socket.create_connection((HOST, port), timeout=10))
                            answer = log_in(held[-1], protocol)
                            self.assertTrue(answer.startswith(positive[protocol]), answer)
                        time.sleep(0.5)  # the last replays settle
                        each = (vm_rss_kib(pw.process.pid) - before) / self.SESSIONS
                    finally:
                        for connection in held:
                            connection.close()
                    self.assertLessEqual(each, 2.0, "%s: %.2f KiB a session" % (protocol, each))


if __name__ == "__main__":
    unittest.main()
