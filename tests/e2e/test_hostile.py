"""Careless or hostile machines of the private network, end to end: clients that never
read, hold connections without logging in, or outstay every bound, and the signals a
service gets. Each case also checks that an ordinary client is served meanwhile.
"""

import os
import poplib
import select
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

from postwick_process import (BINARY, NOT_ON_WINDOWS, THREAD_ARGS, WINDOWS_PROGRAM, Postwick, wait_until,
                              without_quarantine)
from scripted_server import ScriptedServer, pop3_script
from test_faults import vm_rss_kib
from tls_certificates import Certificates

HOST = "127.0.0.1"
MESSAGE = b"Subject: drained\r\n\r\nstill delivered after SIGTERM\r\n"


def connect_from(source, port, timeout=5):
    """A client on a loopback address of its own: another machine, as far as limits go."""
    s = socket.socket()
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect((HOST, port))
    return s


def read_line(s):
    data = b""
    while not data.endswith(b"\n"):
        chunk = s.recv(1)
        if not chunk:
            break
        data += chunk
    return data


def pop3_fetch(port):
    """A whole session with poplib; returns the first message as the client got it."""
    client = poplib.POP3(HOST, port, timeout=10)
    try:
        client.user("ann")
        client.pass_("secret")
        _, lines, _ = client.retr(1)
        client.quit()
        return b"\r\n".join(lines) + b"\r\n"
    finally:
        client.close()



class Flooders(unittest.TestCase):
    @unittest.skipIf(WINDOWS_PROGRAM, NOT_ON_WINDOWS)
    def test_clients_that_never_read_their_answers_cost_bounded_memory(self):
        with Postwick(env=without_quarantine()) as pw:
            before = vm_rss_kib(pw.process.pid)
            stop = threading.Event()
            peak = [before]

            sent = [0] * 100

            def flood(index):
                # Half on POP3, half on SMTP: both answer every line before the login.
                port = pw.pop3_port if index % 2 == 0 else pw.smtp_port
                try:
                    s = connect_from("127.0.1.%d" % (index + 1), port)
                except OSError:
                    return
                s.setblocking(False)
                burst = b"NOOP\r\n" * 10000
                with s:
                    while not stop.is_set():
                        try:
                            sent[index] += s.send(burst)
                        except BlockingIOError:
                            select.select([], [s], [], 0.05)
                        except OSError:
                            return

            threads = [threading.Thread(target=flood, args=(i,), daemon=True) for i in range(100)]
            for t in threads:
                t.start()
            deadline = time.monotonic() + 4
            while time.monotonic() < deadline:
                peak[0] = max(peak[0], vm_rss_kib(pw.process.pid))
                if peak[0] - before > 512 * 1024:
                    break  # far past the bound: no need to take the machine down
                time.sleep(0.1)
            # Meanwhile another machine is served as usual.
            with socket.create_connection((HOST, pw.pop3_port), timeout=5) as s:
                self.assertEqual(read_line(s), b"+OK 250\r\n")
            stop.set()
            for t in threads:
                t.join(5)
        # Each flooder got well past what one pair may queue of its answers (256 KiB).
        self.assertEqual([i for i, n in enumerate(sent) if n < 512 * 1024], [])
        self.assertLess(peak[0] - before, 64 * 1024, "resident memory grew by %d KiB" % (peak[0] - before))


class Limits(unittest.TestCase):
    def test_one_address_cannot_take_the_login_slots_of_the_others(self):
        with Postwick(extra_args=["--max-unidentified", "4", "--max-per-address", "6"]) as pw:
            held = [connect_from(HOST, pw.pop3_port) for _ in range(4)]
            self.addCleanup(lambda: [s.close() for s in held])
            for s in held:
                self.assertEqual(read_line(s), b"+OK 250\r\n")
            for port, refusal in ((pw.pop3_port, b"-ERR too many connections from your address\r\n"),
                                  (pw.smtp_port, b"421 4.7.0 Too many connections from your address\r\n"),
                                  (pw.imap_port, b"* BYE Too many connections from your address\r\n")):
                with connect_from(HOST, port) as s:
                    self.assertEqual(read_line(s), refusal)
                    self.assertEqual(s.recv(1), b"")  # and closed
            with connect_from("127.0.0.2", pw.pop3_port) as other:
                self.assertEqual(read_line(other), b"+OK 250\r\n")

    def test_a_client_that_talks_but_never_logs_in_is_let_go(self):
        with Postwick(extra_args=["--login-timeout", "1", "--idle-timeout", "30"]) as pw:
            for port, noop, goodbye in (
                    (pw.smtp_port, b"NOOP\r\n", b"421 4.4.2 Too long without logging in, closing\r\n"),
                    (pw.imap_port, b"a NOOP\r\n", b"* BYE Too long without logging in, closing\r\n")):
                with self.subTest(port=port), socket.create_connection((HOST, port), timeout=5) as s:
                    read_line(s)
                    started = time.monotonic()
                    got = b""
                    while time.monotonic() - started < 5:
                        try:
                            s.sendall(noop)
                        except OSError:
                            break
                        chunk = s.recv(4096)
                        if not chunk:
                            break
                        got += chunk
                        time.sleep(0.1)
                    took = time.monotonic() - started
                    self.assertTrue(got.endswith(goodbye), got[-200:])
                    self.assertLess(took, 2.5)


# Stalled handshakes: a client that begins TLS and never finishes it, a server that does
# the same to Postwick. What ends them must give back the pair and its address's slots.
LOGIN_TIMEOUT = 1.0
SERVER_TIMEOUT = 1.0
UNIDENTIFIED = 16  # --max-unidentified, by default
BALANCER = "127.0.9.1"
BEHIND_BALANCER = "10.20.30.40"


def reply(s, expected):
    """The next answer: an SMTP one whole, as many lines as it has; any other, one line."""
    line = read_line(s)
    while expected[:1].isdigit() and line[3:4] == b"-":
        line = read_line(s)
    return line


def begin_handshake(s):
    """Sends a ClientHello and nothing after it: the handshake stops half-way."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing)
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    s.sendall(outgoing.read())


def closed_by(s, deadline):
    """When the relay closes `s` (whatever it sends first), or None if not by `deadline`."""
    try:
        while True:
            s.settimeout(max(0.01, deadline - time.monotonic()))
            if not s.recv(4096):
                break
    except (socket.timeout, TimeoutError):
        return None
    except OSError:
        pass
    return time.monotonic()


class StalledHandshakes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = Certificates()
        cls.addClassCleanup(cls.certs.cleanup)

    def relay(self, accounts="", extra_args=(), env=None):
        relay = Postwick(accounts, further=True, imaps=True, env=env, extra_args=[
            "--tls-cert", self.certs.cert("good"), "--tls-key", self.certs.key("good"),
            "--pop3s-port", "0", "--smtps-port", "0", "--proxy-from", BALANCER + "/32", *extra_args])
        self.addCleanup(relay.stop)
        return relay

    @staticmethod
    def greeted_from(source, port, timeout):
        """A client of `source` and its greeting. A slot given back a moment ago may not be
        free yet on a loaded machine, so a refusal is tried again for a few seconds; a slot
        kept for good stays refused."""
        deadline = time.monotonic() + 5
        while True:
            s = connect_from(source, port, timeout=timeout)
            greeting = read_line(s)
            if not greeting.startswith(b"-ERR too many") or time.monotonic() > deadline:
                return s, greeting
            s.close()
            time.sleep(0.1)

    @staticmethod
    def forms(pw):
        """form -> (port, the answers before the handshake, the first under TLS), each as
        (what the client sends or None, how the answer begins)."""
        return {
            "pop3s": (pw.further["pop3s"], [], (None, b"+OK 250")),
            "smtps": (pw.further["smtps"], [], (None, b"220 ")),
            "imaps": (pw.further["imaps"], [], (None, b"* OK")),
            "STLS on 110": (pw.pop3_port, [(None, b"+OK"), (b"STLS\r\n", b"+OK")], (b"CAPA\r\n", b"+OK")),
            "STARTTLS on 25": (pw.smtp_port, [(None, b"220"), (b"EHLO client.test\r\n", b"250"),
                                              (b"STARTTLS\r\n", b"220")], (b"EHLO client.test\r\n", b"250")),
            "STARTTLS on 143": (pw.imap_port, [(None, b"* OK"), (b"a STARTTLS\r\n", b"a OK")],
                                (b"b NOOP\r\n", b"b OK")),
            "pop3s behind a load balancer": (pw.further["pop3s"], [], (None, b"+OK 250")),
        }

    @staticmethod
    def converse(s, steps, what):
        for command, answer in steps:
            if command:
                s.sendall(command)
            line = reply(s, answer)
            if not line.startswith(answer):
                raise AssertionError("%s: %r where %r was due" % (what, line, answer))

    def open_to_tls(self, form, port, steps, source):
        """A connection of `form` from `source` that has come as far as its TLS handshake."""
        if form.endswith("load balancer"):
            s = connect_from(BALANCER, port)
            s.sendall(b"PROXY TCP4 %s 127.0.0.1 40000 %d\r\n" % (source.encode(), port))
        else:
            s = connect_from(source, port)
        try:
            self.converse(s, steps, form)
        except BaseException:
            s.close()
            raise
        return s

    def stall_waves(self, form, port, steps, source, waves=2):
        """As many handshakes at once as one address may have before login, that stall
        (half of them after a ClientHello, the others before it) until the login bound
        ends them; `waves` times."""
        for wave in range(waves):
            held = [self.open_to_tls(form, port, steps, source) for _ in range(UNIDENTIFIED)]
            try:
                for i, s in enumerate(held):
                    if i % 2 == 0:
                        begin_handshake(s)
                began = time.monotonic()
                ends = [closed_by(s, began + LOGIN_TIMEOUT + 4) for s in held]
                ends = [end and round(end - began, 3) for end in ends]
            finally:
                for s in held:
                    s.close()
            # Held to the login bound, not turned away at once.
            if not all(end is not None and end > LOGIN_TIMEOUT / 2 for end in ends):
                raise AssertionError("%s, wave %d: ended after %r s" % (form, wave, ends))

    def test_stalled_client_handshakes_give_back_their_slots_on_every_form(self):
        pw = self.relay(extra_args=["--login-timeout", str(LOGIN_TIMEOUT)])
        trusted = ssl.create_default_context(cafile=self.certs.ca)
        for index, (form, (port, steps, first)) in enumerate(self.forms(pw).items()):
            source = BEHIND_BALANCER if form.endswith("load balancer") else "127.0.3.%d" % (index + 1)
            with self.subTest(form=form):
                self.stall_waves(form, port, steps, source)
                # Every slot of the address is back: as many connections as it may hold
                # before login, one of them a whole handshake on the same form.
                held = [self.open_to_tls(form, port, steps, source)]
                try:
                    held[0] = trusted.wrap_socket(held[0], server_hostname="localhost")
                    self.converse(held[0], [first], form + " under TLS")
                    for _ in range(UNIDENTIFIED - 1):
                        held.append(self.open_to_tls(form, pw.pop3_port, [(None, b"+OK 250")], source))
                finally:
                    for s in held:
                        s.close()

    @unittest.skipIf(WINDOWS_PROGRAM, NOT_ON_WINDOWS)
    def test_resident_memory_stays_flat_over_rounds_of_stalled_handshakes(self):
        pw = self.relay(extra_args=["--login-timeout", str(LOGIN_TIMEOUT)],
                        env=without_quarantine())
        port = pw.further["pop3s"]
        rss, failures = [], []

        def stall(source):
            try:
                self.stall_waves("pop3s", port, [], source, waves=1)
            except (AssertionError, OSError) as failure:
                failures.append(failure)

        for round_ in range(5):
            # Addresses of their own each round: the memory is looked at, not the slots.
            sources = ["127.1.%d.%d" % (round_, i + 1) for i in range(8)]
            threads = [threading.Thread(target=stall, args=(source,)) for source in sources]
            for t in threads:
                t.start()
            for t in threads:
                t.join(30)
            self.assertEqual(failures, [])
            rss.append(vm_rss_kib(pw.process.pid))
        # The first two rounds bring the allocator up to size; each further one stalls 128
        # handshakes, about 6 MiB if their pairs were kept.
        self.assertLess(rss[-1] - rss[1], 1024, "VmRSS after each round, KiB: %r" % rss)
        with connect_from(sources[0], pw.pop3_port) as s:
            self.assertEqual(read_line(s), b"+OK 250\r\n")

    def test_a_server_that_stalls_its_handshake_gives_back_the_clients_slots(self):
        listener = socket.create_server((HOST, 0))
        self.addCleanup(listener.close)
        taken = []
        self.addCleanup(lambda: [s.close() for s in taken])

        def take():
            # Takes the connection and the ClientHello, and never answers.
            while True:
                try:
                    taken.append(listener.accept()[0])
                except OSError:
                    return

        threading.Thread(target=take, daemon=True).start()
        per_address = 4
        pw = self.relay("stall\tpop3s://%s:%d\t\t\n" % (HOST, listener.getsockname()[1]), extra_args=[
            "--server-timeout", str(SERVER_TIMEOUT), "--max-per-address", str(per_address)])
        source = "127.0.4.1"
        # Twice as many as the address may hold; then all of its slots are back.
        for wave in range(3):
            greeted = [self.greeted_from(source, pw.pop3_port, timeout=SERVER_TIMEOUT + 4)
                       for _ in range(per_address)]
            clients = [s for s, _ in greeted]
            try:
                for _, greeting in greeted:
                    self.assertEqual(greeting, b"+OK 250\r\n", "wave %d" % wave)
                if wave == 2:
                    break
                for s in clients:
                    s.sendall(b"USER stall\r\n")
                for s in clients:
                    self.assertEqual(read_line(s), b"-ERR mail server not available\r\n", "wave %d" % wave)
                    # The relay ends the pair after its answer, and gives the slot back then.
                    self.assertEqual(s.recv(1), b"")
            finally:
                for s in clients:
                    s.close()
        self.assertEqual(len(taken), 2 * per_address)


def greeting_times(ports, bound):
    """Connects to each port at once and waits up to `bound` seconds in all for every
    greeting; the seconds each took, None for those that got none."""
    started = time.monotonic()
    waiting = {}
    for port in ports:
        s = socket.create_connection((HOST, port), timeout=5)
        s.setblocking(False)
        waiting[s] = len(waiting)
    took = [None] * len(waiting)
    while waiting and time.monotonic() - started < bound:
        readable, _, _ = select.select(list(waiting), [], [], 0.05)
        for s in readable:
            took[waiting.pop(s)] = time.monotonic() - started
            s.close()
    for s in waiting:
        s.close()
    return took


class CertificateFiles(unittest.TestCase):
    """The certificate swapped for a FIFO, which an open() would wait on for a writer."""

    @unittest.skipIf(WINDOWS_PROGRAM, NOT_ON_WINDOWS)
    def test_a_fifo_in_place_of_the_certificate_holds_up_nobody(self):
        certs = Certificates()
        self.addCleanup(certs.cleanup)
        live = tempfile.mkdtemp(prefix="postwick-live-cert-")
        self.addCleanup(shutil.rmtree, live)
        cert, key = os.path.join(live, "cert.pem"), os.path.join(live, "key.pem")
        shutil.copy(certs.cert("good"), cert)
        shutil.copy(certs.key("good"), key)
        context = ssl.create_default_context(cafile=certs.ca)

        def certificate_seen():
            # The clients just let go may still hold this address's slots for a moment
            # (a refusal ends the handshake at once); a relay that waits on the FIFO would
            # answer no try at all.
            deadline = time.monotonic() + 5
            while True:
                try:
                    with socket.create_connection((HOST, pw.further["pop3s"]), timeout=2) as raw:
                        with context.wrap_socket(raw, server_hostname="localhost") as tls:
                            return tls.getpeercert(binary_form=True)
                except (ssl.SSLEOFError, ssl.SSLZeroReturnError, ConnectionResetError):
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.1)

        with Postwick(further=True, extra_args=[
                "--tls-cert", cert, "--tls-key", key, "--pop3s-port", "0",
                "--smtps-port", "off", "--submission-port", "off"]) as pw:
            good = certificate_seen()
            fifo = os.path.join(live, "fifo")
            os.mkfifo(fifo)
            os.replace(fifo, cert)
            # The handshake that finds the FIFO goes on with the certificate it had, and
            # plain clients behind it are greeted at once.
            try:
                seen = certificate_seen()
            except OSError as error:
                seen = error
            took = greeting_times([pw.pop3_port] * 20 + [pw.smtp_port] * 30, bound=3)
            self.assertEqual([i for i, t in enumerate(took) if t is None], [],
                             "clients without a greeting (0-19 POP3, 20-49 SMTP)")
            self.assertLess(max(took), 0.5, "the slowest greeting took %.0f ms" % (max(took) * 1000))
            self.assertEqual(seen, good)
            self.assertEqual(certificate_seen(), good)
            self.assertEqual(pw.stderr().count("is not a regular file"), 1, pw.stderr())
            # Put back, it is read at the next handshake.
            shutil.copy(certs.cert("good"), cert + ".new")
            os.replace(cert + ".new", cert)
            self.assertTrue(wait_until(lambda: certificate_seen() == good and "read anew" in pw.stderr(),
                                       timeout=5))
            pw.process.send_signal(signal.SIGTERM)
            self.assertEqual(pw.process.wait(timeout=5), 0)


@unittest.skipIf(WINDOWS_PROGRAM, NOT_ON_WINDOWS)
class Signals(unittest.TestCase):
    def setUp(self):
        self.server = ScriptedServer(pop3_script([MESSAGE]))
        self.addCleanup(self.server.close)
        self.accounts = "ann\t%s:%d\t%s:%d\tann@example.org\n" % (HOST, self.server.port, HOST, self.server.port)

    def test_a_closed_standard_error_does_not_end_the_relay(self):
        args = [BINARY, "--headless", "--verbose", "--pop3-port", "0", "--smtp-port", "0",
                "--imap-port", "off", "--listen", HOST,
                "--accounts", "/nonexistent/accounts.txt", "--peers-dir", "/nonexistent", *THREAD_ARGS]
        proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(proc.kill)
        status = proc.stdout.readline().decode()
        port = int(status.split("port ")[1].split("/")[0])
        proc.stderr.close()  # whoever read it has gone
        for _ in range(3):  # each session writes log lines
            with socket.create_connection((HOST, port), timeout=5) as s:
                self.assertEqual(read_line(s), b"+OK 250\r\n")
                s.sendall(b"USER nobody\r\n")
                self.assertTrue(read_line(s).startswith(b"-ERR"))
        self.assertIsNone(proc.poll(), "the relay ended with %s" % proc.returncode)

    def test_sighup_is_ignored_and_said_once(self):
        with Postwick(self.accounts) as pw:
            for _ in range(2):
                pw.process.send_signal(signal.SIGHUP)
            self.assertTrue(wait_until(lambda: "SIGHUP" in pw.stderr(), timeout=5))
            time.sleep(0.2)
            self.assertIsNone(pw.process.poll())
            self.assertEqual(pw.stderr().count("SIGHUP"), 1)
            self.assertEqual(pop3_fetch(pw.pop3_port), MESSAGE)

    def test_sigterm_lets_logged_in_clients_finish_and_turns_the_others_away(self):
        with Postwick(self.accounts) as pw:
            client = poplib.POP3(HOST, pw.pop3_port, timeout=10)
            self.addCleanup(client.close)
            client.user("ann")
            client.pass_("secret")
            waiting = socket.create_connection((HOST, pw.smtp_port), timeout=5)
            self.addCleanup(waiting.close)
            read_line(waiting)
            pw.process.send_signal(signal.SIGTERM)
            # Not logged in: told and let go. No new clients.
            self.assertEqual(read_line(waiting), b"421 4.3.2 The relay is shutting down\r\n")
            self.assertTrue(wait_until(lambda: self.refused(pw.pop3_port), timeout=5))
            # Logged in: the session goes on to its end, and then so does the relay.
            _, lines, _ = client.retr(1)
            self.assertEqual(b"\r\n".join(lines) + b"\r\n", MESSAGE)
            client.quit()
            self.assertEqual(pw.process.wait(timeout=5), 0)

    def test_the_drain_is_bounded_and_a_second_signal_ends_at_once(self):
        for second_signal in (False, True):
            with self.subTest(second_signal=second_signal):
                with Postwick(self.accounts, extra_args=["--drain-timeout", "1.5"]) as pw:
                    client = poplib.POP3(HOST, pw.pop3_port, timeout=10)
                    self.addCleanup(client.close)
                    client.user("ann")  # and then it sits there
                    started = time.monotonic()
                    pw.process.send_signal(signal.SIGTERM)
                    if second_signal:
                        time.sleep(0.2)
                        pw.process.send_signal(signal.SIGINT)
                    self.assertEqual(pw.process.wait(timeout=5), 0)
                    took = time.monotonic() - started
                    if second_signal:
                        self.assertLess(took, 1.0)
                    else:
                        self.assertGreater(took, 1.4)
                        self.assertLess(took, 3.0)
                    # The client sees its connection end, never a reply it did not get.
                    with self.assertRaises((poplib.error_proto, OSError, EOFError)):
                        client.stat()

    @staticmethod
    def refused(port):
        try:
            socket.create_connection((HOST, port), timeout=1).close()
            return False
        except OSError:
            return True


if __name__ == "__main__":
    unittest.main()
