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

from postwick_process import BINARY, THREAD_ARGS, Postwick, wait_until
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
    def test_clients_that_never_read_their_answers_cost_bounded_memory(self):
        with Postwick() as pw:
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
            with socket.create_connection((HOST, pw.further["pop3s"]), timeout=2) as raw:
                with context.wrap_socket(raw, server_hostname="localhost") as tls:
                    return tls.getpeercert(binary_form=True)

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
