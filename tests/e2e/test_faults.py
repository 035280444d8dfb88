"""Faults on either side of a pair, and clients at the limits, end to end.

Each case checks that the affected client gets a proper ending (a reply or a close, in
a bound, never a hang) and that the relay lets go of the server side, while a steady
POP3 session and a steady SMTP session, relaying through the same postwick all along,
go on undisturbed. The bounds the relay applies are set short on its command line, so
no test waits long for a timer.
"""

import base64
import concurrent.futures
import os
import poplib
import random
import select
import smtplib
import socket
import stat
import struct
import tempfile
import threading
import time
import unittest
from collections import namedtuple

from dovecot_server import DovecotServer, wire_form
from postwick_process import NOT_ON_WINDOWS, WINDOWS_PROGRAM, Postwick, wait_until
from scripted_server import (ScriptedServer, delayed, dot_stuffed, ended_at_once, greet_then_silent, pop3_script,
                             silent, smtp_script)
from smtp_server import SmtpServer

HOST = "127.0.0.1"
SERVER_TIMEOUT = 1.0
IDLE_TIMEOUT = 1.0
DIAL_TIMEOUT = 1.5
# Any ending that is due at once must come within this; anything later counts as a hang.
BOUND = 5.0
PASSWORDS = {"steady": "s-secret", "closer": "c-secret", "dialer": "d-secret"}
RECIPIENT = "zoe@example.com"

STEADY_MESSAGE = b"\r\n".join([b"Subject: steady", b"", b"Lines a relay could trip on:", b".", b"..", b".hidden",
                               b"QUIT", b"USER steady", bytes(range(128, 256)), b""])
CLOSER_MESSAGE = b"Subject: closer\r\n\r\nread before the half-close\r\n"


def lines_message(size, seed):
    """About size bytes of CR LF lines of up to 200 bytes, some starting with a dot."""
    rnd = random.Random(seed)
    alphabet = b"abcdefghij .,-"
    text = rnd.randbytes(size).translate(bytes(alphabet[b % len(alphabet)] for b in range(256)))
    lines, at = [b"Subject: large"], 0
    while at < size:
        length = rnd.randint(0, 200)
        lines.append((b"." if rnd.random() < 0.05 else b"") + text[at:at + length])
        at += length
    return b"\r\n".join(lines) + b"\r\n"


BIG = lines_message(4 * 2**20, 1)
HUGE = lines_message(32 * 2**20, 2)

dovecot = None
upstream = None
relay = None
BASE_ACCOUNTS = ""


def setUpModule():
    global dovecot, upstream, relay, BASE_ACCOUNTS
    dovecot = DovecotServer(PASSWORDS)
    unittest.addModuleCleanup(dovecot.stop)
    dovecot.set_messages("steady", [STEADY_MESSAGE])
    upstream = SmtpServer().start()
    unittest.addModuleCleanup(upstream.stop)
    BASE_ACCOUNTS = "".join(account_line(user, "%s:%d" % (HOST, dovecot.port), "%s:%d" % (HOST, upstream.port))
                            for user in PASSWORDS)
    relay = Postwick(BASE_ACCOUNTS, extra_args=["--verbose", "--server-timeout", str(SERVER_TIMEOUT),
                                                "--idle-timeout", str(IDLE_TIMEOUT)])
    unittest.addModuleCleanup(relay.stop)


def account_line(user, pop3, smtp):
    return "%s\t%s\t%s\t%s@faults.test\n" % (user, pop3, smtp, user)


def plain(user, password="x"):
    return base64.b64encode(b"\0" + user.encode() + b"\0" + password.encode())


def vm_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


Ending = namedtuple("Ending", "data how at")


class Client:
    """A raw client: whole lines, bytes, and how and when the connection ended."""

    def __init__(self, port):
        self.sock = socket.create_connection((HOST, port), timeout=BOUND)
        self.buffer = b""

    def line(self):
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AssertionError("the connection ended; received %r" % self.buffer[-200:])
            self.buffer += chunk
        line, _, self.buffer = self.buffer.partition(b"\n")
        return line + b"\n"

    def reply(self):
        """One reply, multi-line SMTP replies whole."""
        lines = [self.line()]
        while len(lines[-1]) > 3 and lines[-1][3:4] == b"-":
            lines.append(self.line())
        return b"".join(lines)

    def send(self, data):
        self.sock.sendall(data)

    def rest(self, timeout=BOUND):
        """Everything up to the end of the connection; how is "closed", "reset" or "hung"
        (nothing ended it within timeout)."""
        data, deadline = self.buffer, time.monotonic() + timeout
        self.buffer = b""
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return Ending(data, "hung", time.monotonic())
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue
            except ConnectionResetError:
                return Ending(data, "reset", time.monotonic())
            if not chunk:
                return Ending(data, "closed", time.monotonic())
            data += chunk

    def stream(self, data, then=b"", seconds=0.0):
        """Sends data, then then over and over for seconds, in a thread of its own, until
        done or the connection takes no more; gives the thread."""

        def run():
            try:
                self.sock.sendall(data)
                deadline = time.monotonic() + seconds
                while time.monotonic() < deadline:
                    self.sock.sendall(then)
            except OSError:
                pass

        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        return thread

    def answered(self):
        """Whether anything (data or an end) is waiting to be read."""
        return bool(self.buffer) or bool(select.select([self.sock], [], [], 0)[0])

    def half_close(self):
        self.sock.shutdown(socket.SHUT_WR)

    def vanish(self, how):
        if how == "resets":
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()

    def close(self):
        self.sock.close()


def pop3_login(port, user, password=None):
    client = Client(port)
    assert client.line().startswith(b"+OK")
    for command in (b"USER " + user.encode(), b"PASS " + (password or PASSWORDS.get(user, "x")).encode()):
        client.send(command + b"\r\n")
        reply = client.line()
        assert reply.startswith(b"+OK"), (command, reply)
    return client


class Steady:
    """A POP3 session and an SMTP session through the relay, identified and relaying;
    check() uses both again and compares what comes back."""

    sent = 0

    def __init__(self, test, relay):
        self.test = test
        self.pop = poplib.POP3(HOST, relay.pop3_port, timeout=BOUND)
        self.pop.user("steady")
        self.pop.pass_(PASSWORDS["steady"])
        self.smtp = smtplib.SMTP(HOST, relay.smtp_port, timeout=BOUND)
        self.session = None
        self.send()

    def send(self):
        Steady.sent += 1
        body = b"Subject: steady %d\r\n\r\nStill here.\r\n.\r\n" % Steady.sent
        self.smtp.sendmail("steady@faults.test", [RECIPIENT], body)
        stored = [m for m in upstream.messages() if m.data == body]
        self.test.assertEqual(len(stored), 1, "a steady message stored %d times" % len(stored))
        # The same server connection from the first message on: the pair was never redone.
        self.session = self.session or stored[0].session
        self.test.assertIs(stored[0].session, self.session)

    def check(self):
        _, lines, _ = self.pop.retr(1)
        self.test.assertEqual(b"".join(line + b"\r\n" for line in lines), wire_form(STEADY_MESSAGE))
        self.send()

    def close(self):
        self.pop.quit()
        self.smtp.quit()


class FaultTest(unittest.TestCase):
    relay = None  # the postwick under test; the module's unless a class has its own

    def setUp(self):
        self.relay = self.relay or relay
        self.assertTrue(wait_until(lambda: self.relay.open_pairs() == {"POP3": 0, "SMTP": 0}, BOUND),
                        self.relay.open_pairs())
        self.steady = Steady(self, self.relay)
        self.addCleanup(self.steady.close)

    def tearDown(self):
        err = self.relay.stderr()
        if self.relay.process.poll() is not None or "Sanitizer" in err or "runtime error" in err:
            self.fail("postwick ended or reported: %s" % err[-3000:])

    def add_accounts(self, *rows):
        """rows: (user, POP3 server, SMTP server); the user's sender is user@faults.test."""
        self.relay.write_accounts(BASE_ACCOUNTS + "".join(account_line(*row) for row in rows))
        self.addCleanup(self.relay.write_accounts, BASE_ACCOUNTS)

    def server(self, script):
        server = ScriptedServer(script)
        self.addCleanup(server.close)
        return server

    def assertEnded(self, ending, *hows):
        hows = hows or ("closed", "reset")
        self.assertIn(ending.how, hows, "the connection %s; received %r" % (ending.how, ending.data[-300:]))

    def assertOnlySteadyLeft(self):
        """Every pair but the steady two has ended, and those two still work."""
        ok = wait_until(lambda: self.relay.open_pairs() == {"POP3": 1, "SMTP": 1}, BOUND)
        self.assertTrue(ok, "pairs left open: %r\n%s" % (self.relay.open_pairs(), self.relay.stderr()[-2000:]))
        self.steady.check()


def smtp_client(port):
    client = Client(port)
    assert client.reply().startswith(b"220 ")
    client.send(b"EHLO client.test\r\n")
    assert client.reply().startswith(b"250")
    return client


class ServerFaults(FaultTest):
    def test_a_server_that_cannot_be_had_answers_the_identification_and_ends(self):
        closed = socket.socket()  # bound, never listening: connections are refused
        closed.bind((HOST, 0))
        self.addCleanup(closed.close)
        resetting, closing = self.server(ended_at_once("reset")), self.server(ended_at_once("close"))
        servers = {"refuses": "%s:%d" % (HOST, closed.getsockname()[1]),
                   "has-no-address": "no-such-host.invalid:110",
                   "resets-at-once": "%s:%d" % (HOST, resetting.port),
                   "closes-at-once": "%s:%d" % (HOST, closing.port)}
        self.add_accounts(*((name, address, address) for name, address in servers.items()))
        # A lookup that fails fast here must fail fast through the relay too, long before
        # the server timeout could be what answers.
        started = time.monotonic()
        try:
            socket.getaddrinfo("no-such-host.invalid", 110)
        except socket.gaierror:
            pass
        lookup_is_fast = time.monotonic() - started < 0.2

        for name in servers:
            for protocol, identification, reply in (
                    ("POP3", b"USER %s\r\n" % name.encode(), b"-ERR "),
                    ("SMTP", b"MAIL FROM:<%s@faults.test>\r\n" % name.encode(), b"451 "),
                    ("SMTP", b"AUTH PLAIN " + plain(name) + b"\r\n", b"454 ")):
                with self.subTest(server=name, protocol=protocol, identification=identification[:4]):
                    if protocol == "POP3":
                        client = Client(self.relay.pop3_port)
                        client.line()
                    else:
                        client = smtp_client(self.relay.smtp_port)
                    self.addCleanup(client.close)
                    sent = time.monotonic()
                    client.send(identification)
                    ending = client.rest()
                    self.assertEnded(ending, "closed")
                    # One reply line, and nothing after it.
                    self.assertTrue(ending.data.startswith(reply), ending.data)
                    self.assertEqual(ending.data.count(b"\r\n"), 1, ending.data)
                    self.assertTrue(ending.data.endswith(b"\r\n"), ending.data)
                    if name != "has-no-address" or lookup_is_fast:
                        self.assertLess(ending.at - sent, SERVER_TIMEOUT)
        self.assertOnlySteadyLeft()

    def test_a_server_that_never_answers_is_given_up_after_the_server_timeout(self):
        cases = [("POP3", "never greets", silent()),
                 ("SMTP", "never greets", silent()),
                 ("SMTP", "greets, then never answers the HELO", greet_then_silent(b"220 hello\r\n"))]
        for protocol, what, script in cases:
            with self.subTest(protocol=protocol, server=what):
                server = self.server(script)
                self.add_accounts(("mute", "%s:%d" % (HOST, server.port), "%s:%d" % (HOST, server.port)))
                if protocol == "POP3":
                    client, identification, reply = Client(self.relay.pop3_port), b"USER mute\r\n", b"-ERR "
                    client.line()
                else:
                    client, identification, reply = smtp_client(self.relay.smtp_port), \
                        b"MAIL FROM:<mute@faults.test>\r\n", b"451 "
                self.addCleanup(client.close)
                sent = time.monotonic()
                client.send(identification)
                [conn] = server.wait_for_connections(1)
                # While this pair waits, the others are served.
                self.steady.check()
                ending = client.rest(SERVER_TIMEOUT + BOUND)
                self.assertEnded(ending, "closed")
                self.assertTrue(ending.data.startswith(reply) and ending.data.count(b"\r\n") == 1, ending.data)
                self.assertGreaterEqual(ending.at - sent, SERVER_TIMEOUT * 0.9)
                self.assertTrue(conn.wait_peer_end(BOUND), "the relay kept the server connection open")
        self.assertOnlySteadyLeft()

    def test_a_server_slow_to_greet_within_the_server_timeout_is_waited_for(self):
        store = []
        pop3 = self.server(delayed(pop3_script([CLOSER_MESSAGE]), SERVER_TIMEOUT * 0.5))
        smtp = self.server(delayed(smtp_script(store), SERVER_TIMEOUT * 0.5))
        self.add_accounts(("slow", "%s:%d" % (HOST, pop3.port), "%s:%d" % (HOST, smtp.port)))
        client = pop3_login(self.relay.pop3_port, "slow")
        self.addCleanup(client.close)
        client.send(b"RETR 1\r\nQUIT\r\n")
        ending = client.rest()
        self.assertEnded(ending, "closed")
        self.assertEqual(ending.data, b"+OK %d octets\r\n" % len(CLOSER_MESSAGE) + dot_stuffed(CLOSER_MESSAGE)
                         + b"+OK bye\r\n")
        with smtplib.SMTP(HOST, self.relay.smtp_port, timeout=BOUND) as sender:
            sender.sendmail("slow@faults.test", [RECIPIENT], CLOSER_MESSAGE)
        self.assertEqual(store, [CLOSER_MESSAGE])
        self.assertOnlySteadyLeft()

    def test_a_pop3_server_that_never_answers_the_replayed_user_is_given_up(self):
        # The client still waits for the answer to its USER, as an SMTP client waits for
        # the answer to its MAIL FROM, which the server timeout does cover.
        server = self.server(greet_then_silent(b"+OK hello\r\n"))
        self.add_accounts(("mute", "%s:%d" % (HOST, server.port), ""))
        client = Client(self.relay.pop3_port)
        self.addCleanup(client.close)
        client.line()
        client.send(b"USER mute\r\n")
        [conn] = server.wait_for_connections(1)
        self.assertTrue(wait_until(lambda: bytes(conn.received) == b"USER mute\r\n", BOUND), conn.received)
        ending = client.rest(SERVER_TIMEOUT + 2)
        self.assertEnded(ending, "closed")
        self.assertTrue(ending.data.startswith(b"-ERR ") and ending.data.count(b"\r\n") == 1, ending.data)
        self.assertTrue(conn.wait_peer_end(BOUND), "the relay kept the server connection open")

    def test_a_server_that_ends_in_the_middle_of_a_retr(self):
        head = b"+OK %d octets\r\n" % len(BIG)
        cut = 2**20 + 13  # in the middle of a line
        for how in ("close", "reset"):
            with self.subTest(server=how):
                server = self.server(pop3_script([BIG], cut_retr=(cut, how)))
                self.add_accounts(("cut", "%s:%d" % (HOST, server.port), ""))
                client = pop3_login(self.relay.pop3_port, "cut")
                self.addCleanup(client.close)
                client.send(b"RETR 1\r\n")
                ending = client.rest()
                self.assertEnded(ending)
                sent = head + dot_stuffed(BIG)[:cut]
                if how == "close":
                    # Everything the server sent, not a byte more or less, then the end.
                    self.assertEqual(ending.how, "closed")
                    self.assertEqual(len(ending.data), len(sent))
                    self.assertTrue(ending.data == sent, "the bytes differ")
                else:
                    # A reset may cost what was still in flight, but nothing is altered.
                    self.assertTrue(sent.startswith(ending.data), "not a prefix of what the server sent")
                # Only what the client said reached the server: no QUIT of the relay's own.
                [conn] = server.connections()
                self.assertEqual(conn.commands, [b"USER cut\r\n", b"PASS x\r\n", b"RETR 1\r\n"])
        self.assertOnlySteadyLeft()

    def test_a_server_that_ends_in_the_middle_of_a_data(self):
        body = lines_message(2**20, 3)
        for how in ("close", "reset"):
            with self.subTest(server=how):
                server = self.server(smtp_script(cut_data=(65536, how)))
                self.add_accounts(("cut", "", "%s:%d" % (HOST, server.port)))
                client = smtp_client(self.relay.smtp_port)
                self.addCleanup(client.close)
                for command, code in ((b"MAIL FROM:<cut@faults.test>", b"250"),
                                      (b"RCPT TO:<%s>" % RECIPIENT.encode(), b"250"), (b"DATA", b"354")):
                    client.send(command + b"\r\n")
                    self.assertTrue(client.reply().startswith(code), command)
                sender = client.stream(dot_stuffed(body))
                ending = client.rest()
                sender.join(BOUND)
                self.assertEnded(ending)
                # No reply to the message: the client must not take it for delivered.
                self.assertEqual(ending.data, b"")
        self.assertOnlySteadyLeft()


class ClientFaults(FaultTest):
    def test_a_client_that_vanishes_mid_retr_lets_go_of_the_server(self):
        for how in ("closes", "resets"):
            with self.subTest(client=how):
                server = self.server(pop3_script([HUGE]))
                self.add_accounts(("reader", "%s:%d" % (HOST, server.port), ""))
                client = pop3_login(self.relay.pop3_port, "reader")
                client.send(b"RETR 1\r\n")
                while len(client.buffer) < 256 * 1024:
                    chunk = client.sock.recv(65536)
                    self.assertTrue(chunk, "the retrieval ended early")
                    client.buffer += chunk
                client.vanish(how)
                [conn] = server.connections()
                self.assertTrue(conn.wait_peer_end(BOUND), "the server side is still open")
                self.assertEqual(conn.commands, [b"USER reader\r\n", b"PASS x\r\n", b"RETR 1\r\n"])
        self.assertOnlySteadyLeft()

    def test_a_client_that_vanishes_while_its_server_is_reached_lets_go_of_it(self):
        # A client's end before the replay is over may be a half-close (a whole session
        # sent at once): the pair lets go when the replay ends, here at the server timeout.
        for protocol in ("POP3", "SMTP"):
            with self.subTest(protocol=protocol):
                server = self.server(silent())
                self.add_accounts(("gone", "%s:%d" % (HOST, server.port), "%s:%d" % (HOST, server.port)))
                if protocol == "POP3":
                    client = Client(self.relay.pop3_port)
                    client.line()
                    client.send(b"USER gone\r\n")
                else:
                    client = smtp_client(self.relay.smtp_port)
                    client.send(b"MAIL FROM:<gone@faults.test>\r\n")
                [conn] = server.wait_for_connections(1)
                vanished = time.monotonic()
                client.vanish("closes")
                self.assertTrue(conn.wait_peer_end(BOUND))
                self.assertLess(conn.peer_ended_at - vanished, SERVER_TIMEOUT + 1)
        self.assertOnlySteadyLeft()

    def test_a_client_that_vanishes_mid_data_leaves_no_message(self):
        body = lines_message(2**20, 4)
        for how in ("closes", "resets"):
            with self.subTest(client=how):
                client = smtp_client(self.relay.smtp_port)
                sender = b"MAIL FROM:<closer@faults.test>\r\n"
                for command, code in ((sender, b"250"), (b"RCPT TO:<%s>\r\n" % RECIPIENT.encode(), b"250"),
                                      (b"DATA\r\n", b"354")):
                    client.send(command)
                    self.assertTrue(client.reply().startswith(code), command)
                [session] = [s for s in upstream.sessions() if sender in s.commands() and not s.closed.is_set()]
                client.send(dot_stuffed(body)[:len(body) // 2])
                self.assertTrue(session.wait(lambda s: len(s.data_lines()) > 100), "no DATA reached the server")
                client.vanish(how)
                self.assertTrue(session.closed.wait(BOUND), "the server side is still open")
                self.assertEqual(session.messages, [])
                self.assertNotIn(b".\r\n", session.data_lines())
        self.assertOnlySteadyLeft()

    def test_a_client_that_half_closes_after_quit_still_gets_the_answer(self):
        dovecot.set_messages("closer", [CLOSER_MESSAGE])
        for protocol, identified in (("POP3", False), ("POP3", True), ("SMTP", False), ("SMTP", True)):
            with self.subTest(protocol=protocol, identified=identified):
                if protocol == "POP3":
                    if identified:
                        client = pop3_login(self.relay.pop3_port, "closer")
                        client.send(b"STAT\r\n")
                        self.assertTrue(client.line().startswith(b"+OK 1 "))
                    else:
                        client = Client(self.relay.pop3_port)
                        client.line()
                    answer = b"+OK"
                else:
                    client = smtp_client(self.relay.smtp_port)
                    if identified:
                        for command in (b"MAIL FROM:<closer@faults.test>", b"RCPT TO:<%s>" % RECIPIENT.encode()):
                            client.send(command + b"\r\n")
                            self.assertTrue(client.reply().startswith(b"250"), command)
                    answer = b"221 "
                self.addCleanup(client.close)
                client.send(b"QUIT\r\n")
                client.half_close()
                ending = client.rest()
                self.assertEnded(ending, "closed")
                self.assertTrue(ending.data.startswith(answer) and ending.data.count(b"\r\n") == 1, ending.data)
        self.assertOnlySteadyLeft()

    def test_a_whole_session_in_one_write_then_half_closed_is_answered(self):
        # What `printf ... | nc -N` does: every command at once, then the end of sending,
        # before the relay has even reached the server.
        dovecot.set_messages("closer", [CLOSER_MESSAGE])
        body = b"Subject: pipelined and half-closed\r\n\r\nall at once\r\n"
        for protocol in ("POP3", "SMTP"):
            with self.subTest(protocol=protocol):
                client = Client(self.relay.pop3_port if protocol == "POP3" else self.relay.smtp_port)
                self.addCleanup(client.close)
                client.line()
                if protocol == "POP3":
                    client.send(b"USER closer\r\nPASS %s\r\nRETR 1\r\nQUIT\r\n" % PASSWORDS["closer"].encode())
                else:
                    client.send(b"EHLO client.test\r\nMAIL FROM:<closer@faults.test>\r\nRCPT TO:<%s>\r\nDATA\r\n"
                                % RECIPIENT.encode() + body + b".\r\nQUIT\r\n")
                client.half_close()
                ending = client.rest()
                self.assertEnded(ending, "closed")
                if protocol == "POP3":
                    self.assertTrue(ending.data.startswith(b"+OK\r\n+OK"), ending.data)
                    self.assertIn(wire_form(CLOSER_MESSAGE) + b".\r\n+OK", ending.data)
                else:
                    self.assertEqual([m.data for m in upstream.messages()].count(body), 1, ending.data)
                    self.assertIn(b"\r\n221 ", ending.data)


class Limits(FaultTest):
    @unittest.skipIf(WINDOWS_PROGRAM, NOT_ON_WINDOWS)
    def test_an_endless_line_before_identification_is_cut_off_in_bounded_memory(self):
        flood = b"a" * 2**20
        for protocol, start, reply in (("POP3", b"USER ", b"-ERR "), ("SMTP", b"MAIL FROM:<", b"500 "),
                                       ("SMTP", b"AUTH PLAIN ", b"500 ")):
            with self.subTest(protocol=protocol, line=start):
                before = vm_rss_kib(self.relay.process.pid)
                if protocol == "POP3":
                    client = Client(self.relay.pop3_port)
                    client.line()
                else:
                    client = smtp_client(self.relay.smtp_port)
                self.addCleanup(client.close)
                # Sent for as long as the relay takes it (it drains a client it has ended).
                sender = client.stream(start, then=flood, seconds=0.5)
                peak = before
                while sender.is_alive():
                    peak = max(peak, vm_rss_kib(self.relay.process.pid))
                    sender.join(0.005)
                ending = client.rest()
                self.assertEnded(ending, "closed")
                self.assertTrue(ending.data.startswith(reply) and ending.data.count(b"\r\n") == 1, ending.data)
                self.assertLess(peak - before, 8 * 1024, "VmRSS grew by %d KiB" % (peak - before))
        self.assertOnlySteadyLeft()

    @unittest.skipIf(WINDOWS_PROGRAM, NOT_ON_WINDOWS)
    def test_a_client_that_stops_reading_mid_retr_holds_the_relay_to_bounded_memory(self):
        server = self.server(pop3_script([HUGE]))
        self.add_accounts(("slow", "%s:%d" % (HOST, server.port), ""))
        before = vm_rss_kib(self.relay.process.pid)
        client = pop3_login(self.relay.pop3_port, "slow")
        self.addCleanup(client.close)
        client.send(b"RETR 1\r\n")
        peak, deadline = before, time.monotonic() + 0.5
        while time.monotonic() < deadline:
            peak = max(peak, vm_rss_kib(self.relay.process.pid))
            time.sleep(0.01)
        self.assertLess(peak - before, 8 * 1024, "VmRSS grew by %d KiB" % (peak - before))
        # Held back, not dropped: the whole message once the client reads again.
        client.send(b"QUIT\r\n")
        ending = client.rest()
        self.assertEnded(ending, "closed")
        self.assertTrue(ending.data == b"+OK %d octets\r\n" % len(HUGE) + dot_stuffed(HUGE) + b"+OK bye\r\n",
                        "the message came back different")
        self.assertOnlySteadyLeft()

    def test_a_silent_client_gets_the_idle_reply_and_the_end(self):
        cases = [("POP3", "sends nothing", []),
                 ("POP3", "stops half-way through a line", [b"USER stea"]),
                 ("SMTP", "sends nothing", []),
                 ("SMTP", "stops after EHLO", [b"EHLO client.test\r\n"]),
                 # Talking rearms the bound: only the silence after the last word counts.
                 ("POP3", "talks for longer than the bound, then stops", [b"NOOP\r\n"] * 4),
                 ("SMTP", "talks for longer than the bound, then stops", [b"NOOP\r\n"] * 4)]

        def run(protocol, talk):
            """The replies to what the client said, then how its silence ended, and when it began."""
            client = Client(self.relay.pop3_port if protocol == "POP3" else self.relay.smtp_port)
            self.addCleanup(client.close)
            replies = [client.reply()]
            for number, words in enumerate(talk):
                if number:
                    time.sleep(IDLE_TIMEOUT * 0.4)
                client.send(words)
                if words.endswith(b"\n"):
                    replies.append(client.reply())
            silent_from = time.monotonic()
            return replies, client.rest(IDLE_TIMEOUT + BOUND), silent_from

        # All at once: each waits out the bound on its own.
        with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
            outcomes = [pool.submit(run, protocol, talk) for protocol, _, talk in cases]
        for (protocol, what, _), outcome in zip(cases, outcomes):
            with self.subTest(protocol=protocol, client=what):
                replies, ending, silent_from = outcome.result()
                self.assertEqual([r[:1] in b"+-2" for r in replies], [True] * len(replies), replies)
                self.assertEnded(ending, "closed")
                idle_reply = b"-ERR " if protocol == "POP3" else b"421 "
                self.assertTrue(ending.data.startswith(idle_reply) and ending.data.count(b"\r\n") == 1, ending.data)
                self.assertGreaterEqual(ending.at - silent_from, IDLE_TIMEOUT * 0.9)
        self.assertOnlySteadyLeft()


STAND_IN = r"""#!/usr/bin/python3
# Dials nothing: does what the file "mode" beside it says ("exit N" or "hang").
import os, signal, sys, time
HERE = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(HERE, "starts"), "a") as f:
    f.write("%d\n" % os.getpid())
def stopped(signum, frame):
    with open(os.path.join(HERE, "stopped"), "a") as f:
        f.write("%d\n" % os.getpid())
    sys.exit(5)
signal.signal(signal.SIGTERM, stopped)
mode = open(os.path.join(HERE, "mode")).read().split()
if mode[0] == "exit":
    sys.exit(int(mode[1]))
time.sleep(30)
"""


@unittest.skipIf(WINDOWS_PROGRAM, "dials through a stand-in for pppd, Linux's dial-up")
class Dialling(FaultTest):
    """A postwick with one dial-up entry and a stand-in for pppd in its place."""

    @classmethod
    def setUpClass(cls):
        cls.place = tempfile.TemporaryDirectory(prefix="postwick-faults-dial-")
        cls.addClassCleanup(cls.place.cleanup)
        peers = os.path.join(cls.place.name, "peers")
        os.mkdir(peers)
        open(os.path.join(peers, "outside"), "w").close()
        cls.pppd = os.path.join(cls.place.name, "pppd")
        with open(cls.pppd, "w") as f:
            f.write(STAND_IN)
        os.chmod(cls.pppd, stat.S_IRWXU)
        cls.dial_mode("exit 3")
        cls.relay = Postwick(BASE_ACCOUNTS, peers_dir=peers,
                             extra_args=["--verbose", "--pppd", cls.pppd, "--dial-timeout", str(DIAL_TIMEOUT)])
        cls.addClassCleanup(cls.relay.stop)

    @classmethod
    def dial_mode(cls, mode):
        with open(os.path.join(cls.place.name, "mode"), "w") as f:
            f.write(mode)

    def setUp(self):
        self.dial_mode("exit 3")
        super().setUp()

    def record(self, name):
        try:
            with open(os.path.join(self.place.name, name)) as f:
                return f.read().split()
        except FileNotFoundError:
            return []

    def test_a_failed_dial_is_passed_over_and_the_pair_connects(self):
        starts = len(self.record("starts"))
        dovecot.set_messages("dialer", [CLOSER_MESSAGE])
        client = poplib.POP3(HOST, self.relay.pop3_port, timeout=BOUND)
        self.addCleanup(client.close)
        client.user("dialer")
        client.pass_(PASSWORDS["dialer"])
        self.assertEqual(b"".join(line + b"\r\n" for line in client.retr(1)[1]), wire_form(CLOSER_MESSAGE))
        client.quit()
        self.assertEqual(len(self.record("starts")), starts + 1)
        self.assertIn("dial-up: dialling outside failed: pppd exited with status 3 "
                      "(pppd is not setuid-root and the user is not root)", self.relay.stderr())
        self.assertOnlySteadyLeft()

    def test_a_hanging_dial_holds_only_the_pairs_that_wait_for_it(self):
        dovecot.set_messages("dialer", [CLOSER_MESSAGE])
        starts = len(self.record("starts"))
        self.dial_mode("hang")
        pop = Client(self.relay.pop3_port)
        self.addCleanup(pop.close)
        pop.line()
        asked = time.monotonic()
        pop.send(b"USER dialer\r\n")
        self.assertTrue(wait_until(lambda: len(self.record("starts")) == starts + 1, BOUND), "no dial started")
        # An identification during the dial waits for the same dial.
        smtp = smtp_client(self.relay.smtp_port)
        self.addCleanup(smtp.close)
        smtp.send(b"MAIL FROM:<dialer@faults.test>\r\n")
        # Meanwhile pairs already relaying go on, and new clients are greeted and answered.
        self.steady.check()
        other = Client(self.relay.pop3_port)
        self.addCleanup(other.close)
        self.assertEqual(other.line(), b"+OK 250\r\n")
        other.send(b"CAPA\r\n")
        self.assertTrue(other.line().startswith(b"+OK"))
        self.assertFalse(pop.answered() or smtp.answered(), "answered before the dial ended")
        other.close()

        # The bound ends the dial, and the waiting pairs carry on.
        self.assertTrue(pop.line().startswith(b"+OK"))
        self.assertGreaterEqual(time.monotonic() - asked, DIAL_TIMEOUT * 0.9)
        self.assertTrue(smtp.reply().startswith(b"250"))
        pop.send(b"PASS %s\r\nRETR 1\r\nQUIT\r\n" % PASSWORDS["dialer"].encode())
        ending = pop.rest()
        self.assertEnded(ending, "closed")
        self.assertIn(wire_form(CLOSER_MESSAGE) + b".\r\n+OK", ending.data)
        body = b"Subject: after the dial\r\n\r\nwaited\r\n"
        smtp.send(b"RCPT TO:<%s>\r\nDATA\r\n" % RECIPIENT.encode() + body + b".\r\nQUIT\r\n")
        ending = smtp.rest()
        self.assertEnded(ending, "closed")
        self.assertEqual([m.data for m in upstream.messages()].count(body), 1, ending.data)
        self.assertEqual(len(self.record("starts")), starts + 1, "a second dial while one was under way")
        self.assertIn(self.record("starts")[-1], self.record("stopped"), "the hanging dial was never stopped")
        self.assertIn("dial-up: dialling outside failed: timed out after 1.5 s", self.relay.stderr())
        self.assertOnlySteadyLeft()


if __name__ == "__main__":
    unittest.main()
