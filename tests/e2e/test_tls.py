"""TLS towards the real servers: mail clients speak plaintext to the relay, which speaks
pop3s, POP3 with STLS, smtps and SMTP with STARTTLS to Dovecot and aiosmtpd. Their
certificates come from a private CA that postwick trusts through --tls-ca, and the
accounts name the servers "localhost", so the name check has something to check.

What goes through is compared byte for byte with what the same client gets directly
(POP3) or with what it sent (SMTP). Where TLS cannot be had, the client's identifying
commands and password must never reach the server: a recording proxy between postwick
and the server shows every byte postwick sent in the clear, and the server's own records
show whether anything arrived inside TLS.

With POSTWICK_TLS_BENCH=1 a 64 MiB message is also fetched over pop3s, through postwick
and directly, and the rates are printed.
"""

import base64
import json
import os
import poplib
import re
import select
import smtplib
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from dovecot_server import DovecotServer, listed_size, wire_form
from postwick_process import BINARY, NOT_ON_WINDOWS, WINDOWS_PROGRAM, Postwick, wait_until
from smtp_server import SmtpServer
from test_pop3 import LOOKS_LIKE_PROTOCOL, OPEN_LAST_LINE, SMALL, STORED_WITH_CRLF, big_message, joined
from test_faults import vm_rss_kib
from test_smtp import SAMPLE, RecordingProxy, reply_codes
from tls_certificates import Certificates

LOCAL = "127.0.0.1"
HELLO_NAME = socket.gethostname().encode()
TIMEOUT = 30
PASSWORD = "tls-secret"
RECIPIENT = "zoe@example.com"
# A TLS record of the handshake type, any version: how a ClientHello starts.
TLS_HANDSHAKE = b"\x16\x03"

certs = None
relay = None
dovecots = {}
smtp = {}
sni = {}  # server name -> the SNI names its TLS context was asked for
ACCOUNTS = ""

POP3_MESSAGES = []
LEAVER_MESSAGES = []
# Larger than what the kernel's socket buffers hold between the server and the client.
SLOW_READER_MESSAGE = []
# POP3 users on the Dovecot with the good certificate, and the server field of each.
POP3_FORMS = {
    "implicit": lambda d: "pop3s://localhost:%d" % d.pop3s_port,
    "stls": lambda d: "pop3+starttls://localhost:%d" % d.port,
    "by-address": lambda d: "pop3s://%s:%d" % (LOCAL, d.pop3s_port),
}


def tls_config(kind):
    return "ssl = yes\nssl_cert = <%s\nssl_key = <%s\n" % (certs.cert(kind), certs.key(kind))


def server_context(name, kind):
    """A server-side context that notes the SNI names clients ask it for."""
    context = certs.server_context(kind)
    names = sni.setdefault(name, [])
    context.sni_callback = lambda _socket, server_name, _context: names.append(server_name)
    return context


def start_smtp(name, **kwargs):
    server = SmtpServer(**kwargs).start()
    unittest.addModuleCleanup(server.stop)
    sni.get(name, []).clear()  # the fixture's own readiness probe
    smtp[name] = server
    return server


def start_dovecot(name, users, **kwargs):
    server = DovecotServer(users, **kwargs)
    unittest.addModuleCleanup(server.stop)
    dovecots[name] = server
    return server


def pop3_line(user, server):
    return "%s\t%s\t\t%s@example.test\n" % (user, server, user)


def smtp_line(user, server, sender):
    return "%s\t\t%s\t%s\n" % (user, server, sender)


# SMTP accounts on the servers with the good certificate: form -> server field pattern.
SMTP_FORMS = {"smtps": "smtps://localhost:%d", "starttls": "smtp+starttls://localhost:%d"}


def sender_of(form):
    return "alice-%s@example.org" % form


def login_of(form):
    return "bob-" + form


def login_sender_of(form):
    return "bob-%s@example.net" % form


def setUpModule():
    global certs, relay, ACCOUNTS
    certs = Certificates()
    unittest.addModuleCleanup(certs.cleanup)
    POP3_MESSAGES[:] = [SMALL, STORED_WITH_CRLF, LOOKS_LIKE_PROTOCOL, big_message(4 * 2**20, seed=9),
                        OPEN_LAST_LINE]

    users = {name: PASSWORD for name in [*POP3_FORMS, "plain", "leaver", "slow"]}
    good = start_dovecot("good", users, extra_config=tls_config("good"), pop3s=True)
    for user in POP3_FORMS:
        good.set_messages(user, POP3_MESSAGES)
    good.set_messages("plain", [SMALL])
    LEAVER_MESSAGES[:] = [POP3_MESSAGES[3], SMALL]
    good.set_messages("leaver", LEAVER_MESSAGES)
    SLOW_READER_MESSAGE[:] = [big_message(32 * 2**20, seed=11)]
    good.set_messages("slow", SLOW_READER_MESSAGE)
    # Where TLS cannot be had; each holds a mailbox that a relay which went ahead
    # anyway would log in to.
    victims = {"victim": PASSWORD}
    start_dovecot("untrusted", victims, extra_config=tls_config("self_signed"), pop3s=True)
    start_dovecot("misnamed", victims, extra_config=tls_config("wrong_name"), pop3s=True)
    start_dovecot("no_tls", victims)  # ssl = no: STLS gets -ERR
    for name in ("untrusted", "misnamed", "no_tls"):
        dovecots[name].set_messages("victim", [SMALL])

    lines = [pop3_line(user, field(good)) for user, field in POP3_FORMS.items()]
    lines += [pop3_line("plain", "%s:%d" % (LOCAL, good.port)),
              pop3_line("leaver", "pop3+starttls://localhost:%d" % good.port),
              pop3_line("slow", "pop3s://localhost:%d" % good.pop3s_port)]

    for form in SMTP_FORMS:
        # The STARTTLS servers refuse AUTH and MAIL in the clear: a relay that skipped
        # STARTTLS would fail loudly.
        def tls(name):
            context = server_context(name, "good")
            return {"ssl_context": context} if form == "smtps" else {"starttls_context": context,
                                                                    "require_starttls": True}
        opened = start_smtp(form + "-open", **tls(form + "-open"))
        login = start_smtp(form + "-auth", auth=(login_of(form), PASSWORD), **tls(form + "-auth"))
        lines += [smtp_line("open-" + form, SMTP_FORMS[form] % opened.port, sender_of(form)),
                  smtp_line(login_of(form), SMTP_FORMS[form] % login.port, login_sender_of(form))]
    smtps = smtp["smtps-open"]
    lines.append(smtp_line("by-address", "smtps://%s:%d" % (LOCAL, smtps.port), "by-address@example.org"))
    plain = start_smtp("plain")  # offers no STARTTLS
    lines.append(smtp_line("plain", "%s:%d" % (LOCAL, plain.port), "plain@example.org"))
    for kind, name in (("self_signed", "untrusted"), ("wrong_name", "misnamed")):
        start_smtp(name + "-smtps", auth=("victim", PASSWORD), ssl_context=server_context(name + "-smtps", kind))
        start_smtp(name + "-starttls", auth=("victim", PASSWORD), require_starttls=True,
                   starttls_context=server_context(name + "-starttls", kind))

    ACCOUNTS = "".join(lines)
    relay = Postwick(ACCOUNTS, extra_args=["--tls-ca", certs.ca])
    unittest.addModuleCleanup(relay.stop)
    unittest.addModuleCleanup(check_postwick_survived, relay)


class InjectingServer:
    """The cleartext part of a STARTTLS conversation from a script, with a line of its
    own added to the go-ahead in the same write, as someone on the path could: a relay
    must throw it away, since it came before TLS. Inside TLS it answers each line with
    the next of its answers. Keeps every line it got, and whether TLS carried it."""

    def __init__(self, context, cleartext, injected, secured):
        self.listener = socket.create_server((LOCAL, 0))
        self.port = self.listener.getsockname()[1]
        self.lines = []
        self._script = (context, cleartext, injected, secured)
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        context, cleartext, injected, secured = self._script
        try:
            conn, _ = self.listener.accept()
            with conn:
                conn.sendall(cleartext[0])
                for number, reply in enumerate(cleartext[1:], 2):
                    self.lines.append((False, _read_line(conn)))
                    conn.sendall(reply + (injected if number == len(cleartext) else b""))
                with context.wrap_socket(conn, server_side=True) as tls:
                    for reply in secured:
                        line = _read_line(tls)
                        if not line:
                            return
                        self.lines.append((True, line))
                        tls.sendall(reply)
        except OSError:
            pass

    def close(self):
        self.listener.shutdown(socket.SHUT_RDWR)  # wakes accept()
        self.listener.close()
        self.thread.join(5)


def _read_line(sock):
    # A byte at a time: nothing of the TLS handshake behind the line may be taken.
    line = b""
    while not line.endswith(b"\n"):
        byte = sock.recv(1)
        if not byte:
            break
        line += byte
    return line


def check_postwick_survived(postwick):
    # A sanitizer report ends the program; say so rather than leave only refused connections.
    err = postwick.stderr()
    if postwick.process.poll() is not None or "Sanitizer" in err or "runtime error" in err:
        raise AssertionError("postwick ended or reported: %s" % err)


class TlsTestCase(unittest.TestCase):
    def run(self, result=None):
        failed = (len(result.failures) + len(result.errors)) if result else 0
        result = super().run(result)
        if result and len(result.failures) + len(result.errors) > failed:
            sys.stderr.write("\n--- postwick stderr (end):\n%s\n" % relay.stderr()[-3000:])
        return result

    def assertSameBytes(self, actual, expected, what=""):
        # Without the contents: a message of megabytes makes a useless, slow message.
        if actual == expected:
            return
        at = next((i for i, (a, b) in enumerate(zip(actual, expected)) if a != b), min(len(actual), len(expected)))
        self.fail("%s: %d bytes where %d were expected, the first difference at offset %d: %r instead of %r"
                  % (what, len(actual), len(expected), at, actual[max(0, at - 20):at + 20],
                     expected[max(0, at - 20):at + 20]))

    def with_account(self, line):
        relay.write_accounts(ACCOUNTS + line)
        self.addCleanup(relay.write_accounts, ACCOUNTS)

    def proxy_to(self, port):
        """A recording proxy in front of a server; client_bytes() is what postwick sent."""
        proxy = RecordingProxy(port)
        self.addCleanup(proxy.close)
        return proxy

    def assertReported(self, before, pattern):
        """postwick's standard error, from offset before on, comes to match pattern."""
        found = wait_until(lambda: re.search(pattern, relay.stderr()[before:]), timeout=5)
        self.assertTrue(found, "standard error does not match %r: %r" % (pattern, relay.stderr()[before:]))


# --- POP3 ---------------------------------------------------------------------------


def pop3_direct(user):
    """A client of Dovecot's own, over the TLS the relay uses for that account."""
    server = dovecots["good"]
    if user == "stls":
        client = poplib.POP3("localhost", server.port, timeout=TIMEOUT)
        client.stls(certs.client_context())
        return client
    host = LOCAL if user == "by-address" else "localhost"
    return poplib.POP3_SSL(host, server.pop3s_port, context=certs.client_context(), timeout=TIMEOUT)


def pop3_session(client, user):
    """What poplib gets for each command on the mailbox, as bytes."""
    try:
        client.user(user)
        client.pass_(PASSWORD)
        count, size = client.stat()
        seen = {"stat": b"%d %d" % (count, size)}
        for command, (response, lines, _) in (("list", client.list()), ("uidl", client.uidl())):
            seen[command] = response + b"\r\n" + joined(lines)
        for number in range(1, count + 1):
            response, top, _ = client.top(number, 2)
            seen["top", number] = response + b"\r\n" + joined(top)
            response, retrieved, _ = client.retr(number)
            seen["retr", number] = response + b"\r\n" + joined(retrieved)
        seen["quit"] = client.quit()
        return seen
    finally:
        client.close()


def curl_pop3(url, user, *extra):
    return subprocess.run(["curl", "-sS", "--max-time", str(TIMEOUT), *extra, url, "-u", "%s:%s" % (user, PASSWORD)],
                          capture_output=True, timeout=TIMEOUT + 10)


def pop3_exchange(port, lines):
    """Everything a raw client gets for these lines, sent in one write after the greeting."""
    with socket.create_connection((LOCAL, port), timeout=TIMEOUT) as s:
        replies = s.makefile("rb")
        received = replies.readline()
        s.sendall(b"".join(lines))
        return received + replies.read()


class Pop3OverTls(TlsTestCase):
    def test_poplib_through_the_relay_as_directly_and_as_on_disk(self):
        good = dovecots["good"]
        for user in POP3_FORMS:
            with self.subTest(account=user, server=POP3_FORMS[user](good)):
                with good.connections_during() as seen:
                    through = pop3_session(poplib.POP3(LOCAL, relay.pop3_port, timeout=TIMEOUT), user)
                # Dovecot tells TLS logins from loopback cleartext ones ("secured"): the
                # same bytes would come from its plain port to a relay that skipped STLS.
                self.assertEqual(len(seen), 1, seen)
                self.assertRegex(seen[0], r"Login: user=<%s>, .*, TLS, " % user)
                direct = pop3_session(pop3_direct(user), user)
                self.assertEqual(through.keys(), direct.keys())
                for key in direct:
                    self.assertSameBytes(through[key], direct[key], key)
                sizes = [listed_size(m) for m in POP3_MESSAGES]
                self.assertEqual(through["stat"], b"%d %d" % (len(sizes), sum(sizes)))
                for number, message in enumerate(POP3_MESSAGES, 1):
                    self.assertSameBytes(through["retr", number],
                                         b"+OK %d octets\r\n" % listed_size(message) + wire_form(message),
                                         ("retr", number))
                self.assertTrue(through["quit"].startswith(b"+OK"))
        for user in POP3_FORMS:
            self.assertEqual(good.messages_on_disk(user), POP3_MESSAGES)

    def test_curl_through_the_relay_as_directly(self):
        good = dovecots["good"]
        ca = ["--cacert", certs.ca]
        direct_urls = {"implicit": ("pop3s://localhost:%d/" % good.pop3s_port, ca),
                       "stls": ("pop3://localhost:%d/" % good.port, ca + ["--ssl-reqd"])}
        for user, (direct_url, options) in direct_urls.items():
            for number, message in enumerate(POP3_MESSAGES, 1):
                with self.subTest(account=user, message=number):
                    through = curl_pop3("pop3://%s:%d/%d" % (LOCAL, relay.pop3_port, number), user)
                    self.assertEqual((through.returncode, through.stderr), (0, b""))
                    self.assertSameBytes(through.stdout, wire_form(message), "through the relay")
                    direct = curl_pop3(direct_url + str(number), user, *options)
                    self.assertEqual(direct.returncode, 0, direct.stderr)
                    self.assertSameBytes(through.stdout, direct.stdout, "directly")
            with self.subTest(account=user, command="UIDL"):
                through = curl_pop3("pop3://%s:%d/" % (LOCAL, relay.pop3_port), user, "-X", "UIDL")
                direct = curl_pop3(direct_url, user, "-X", "UIDL", *options)
                self.assertEqual(through.returncode, 0, through.stderr)
                self.assertEqual(len(through.stdout.splitlines()), len(POP3_MESSAGES))
                self.assertEqual(through.stdout, direct.stdout)

    def test_a_client_that_leaves_in_the_middle_of_a_retr(self):
        # The server side is still writing TLS records when the client side goes away
        # (once with a close, once with a reset); QUIT never came, so nothing is
        # deleted, and the relay serves the next client.
        good = dovecots["good"]
        for reset in (False, True):
            client = poplib.POP3(LOCAL, relay.pop3_port, timeout=TIMEOUT)
            client.user("leaver")
            client.pass_(PASSWORD)
            client.dele(2)
            client.sock.sendall(b"RETR 1\r\n")
            self.assertTrue(client.file.readline().startswith(b"+OK"))
            client.file.read(64 * 1024)
            if reset:
                client.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            client.close()
        # A held pair sees its client's end at its next look, within a second; the bound
        # leaves room for a loaded machine.
        log = good.wait_for_log(lambda text: len(re.findall(r"pop3\(leaver\).*Disconnected", text)) >= 2,
                                timeout=15.0)
        ended = [line for line in log.splitlines() if "pop3(leaver)" in line]
        self.assertEqual(len(ended), 2, ended)
        for line in ended:
            self.assertIn("Disconnected", line)
            self.assertNotIn("Logged out", line)  # what a QUIT would have made it
        self.assertEqual(good.messages_on_disk("leaver"), LEAVER_MESSAGES)
        client = poplib.POP3(LOCAL, relay.pop3_port, timeout=TIMEOUT)
        client.user("leaver")
        client.pass_(PASSWORD)
        self.assertEqual(client.stat(), (2, sum(listed_size(m) for m in LEAVER_MESSAGES)))
        client.quit()

    @unittest.skipIf(WINDOWS_PROGRAM, NOT_ON_WINDOWS)
    def test_a_client_that_stops_reading_mid_retr_holds_the_relay_to_bounded_memory(self):
        # The TLS server is read no faster than the client takes what it sent.
        with socket.create_connection((LOCAL, relay.pop3_port), timeout=TIMEOUT) as s:
            replies = s.makefile("rb")
            replies.readline()
            for command in (b"USER slow", b"PASS " + PASSWORD.encode()):
                s.sendall(command + b"\r\n")
                self.assertTrue(replies.readline().startswith(b"+OK"))
            before = vm_rss_kib(relay.process.pid)
            s.sendall(b"RETR 1\r\n")
            peak, deadline = before, time.monotonic() + 1.0
            while time.monotonic() < deadline:
                peak = max(peak, vm_rss_kib(relay.process.pid))
                time.sleep(0.01)
            # Under ASan every record buffer OpenSSL frees stays in the allocator's
            # quarantine, so what passed before the hold (the kernel's buffers' worth, up
            # to 25 MiB seen) counts too. Without a hold the whole 32 MiB would pass, and
            # be queued besides.
            # The program's own file, not its maps: a relay that may not dump its core
            # shows its maps to root alone.
            with open(BINARY, "rb") as program:
                bound = 48 * 1024 if b"libasan.so" in program.read() else 8 * 1024
            self.assertLess(peak - before, bound, "VmRSS grew by %d KiB" % (peak - before))
            self.assertTrue(replies.readline().startswith(b"+OK"))
            body = bytearray()
            for line in iter(replies.readline, b""):
                if line == b".\r\n":
                    break
                body += line[1:] if line.startswith(b".") else line
            self.assertTrue(bytes(body) == wire_form(SLOW_READER_MESSAGE[0]), "the message came back different")
            s.sendall(b"QUIT\r\n")
            self.assertTrue(replies.readline().startswith(b"+OK"))

    def test_a_client_that_half_closes_still_gets_its_answers(self):
        # No QUIT, just the end of what the client sends. Over a plain connection the end
        # is passed on and the server ends the session at once. Over TLS it is not (under
        # TLS 1.2 a close_notify makes the server drop the answers it still has to send):
        # the answers come at once all the same, and after QUIT so does the end.
        stat = {"plain": [SMALL], "implicit": POP3_MESSAGES, "stls": POP3_MESSAGES}
        for user, last in (("plain", b"STAT"), ("implicit", b"STAT"), ("stls", b"STAT"),
                           ("implicit", b"QUIT"), ("stls", b"QUIT")):
            with self.subTest(account=user, last=last):
                with socket.create_connection((LOCAL, relay.pop3_port), timeout=TIMEOUT) as s:
                    replies = s.makefile("rb")
                    replies.readline()
                    for command in (b"USER " + user.encode(), b"PASS " + PASSWORD.encode()):
                        s.sendall(command + b"\r\n")
                        self.assertTrue(replies.readline().startswith(b"+OK"))
                    s.sendall(last + b"\r\n")
                    s.shutdown(socket.SHUT_WR)
                    started = time.monotonic()
                    answer = replies.readline()
                    if last == b"STAT":
                        messages = stat[user]
                        self.assertEqual(answer, b"+OK %d %d\r\n" % (len(messages), sum(map(listed_size, messages))))
                    else:
                        self.assertTrue(answer.startswith(b"+OK"), answer)
                    if user == "plain" or last == b"QUIT":
                        self.assertEqual(replies.read(), b"")
                    took = time.monotonic() - started
                self.assertLess(took, 5, "the answer or the end came %.1f s after the client's end" % took)

    def test_a_plain_host_beside_tls_accounts_stays_plain(self):
        good = dovecots["good"]  # its plain port offers STLS, which must not be taken
        with good.connections_during() as seen:
            client = poplib.POP3(LOCAL, relay.pop3_port, timeout=TIMEOUT)
            client.user("plain")
            client.pass_(PASSWORD)
            self.assertEqual(joined(client.retr(1)[1]), wire_form(SMALL))
            client.quit()
        self.assertEqual(len(seen), 1, seen)
        self.assertIn("Login: user=<plain>", seen[0])
        self.assertNotIn("TLS", seen[0])


class Pop3WithoutTls(TlsTestCase):
    """Where TLS cannot be had: -ERR, the end, and not a byte of the login sent."""

    # what is wrong, the Dovecot, the server field, its listener (the plain one or
    # pop3s), what postwick's standard error must say, what Dovecot must log
    CASES = [
        ("self-signed, pop3s", "untrusted", "pop3s://localhost", "pop3s",
         r"localhost:%(port)d: certificate not accepted: self.signed", "TLS handshaking"),
        ("self-signed, STLS", "untrusted", "pop3+starttls://localhost", "pop3",
         r"localhost:%(port)d: certificate not accepted: self.signed", "TLS handshaking"),
        ("another name, pop3s", "misnamed", "pop3s://localhost", "pop3s",
         r"localhost:%(port)d: certificate not accepted: hostname mismatch", "TLS handshaking"),
        ("another name, STLS", "misnamed", "pop3+starttls://localhost", "pop3",
         r"localhost:%(port)d: certificate not accepted: hostname mismatch", "TLS handshaking"),
        ("an address it does not name", "misnamed", "pop3s://127.0.0.1", "pop3s",
         r"127\.0\.0\.1:%(port)d: certificate not accepted: IP address mismatch", "TLS handshaking"),
        ("STLS refused", "no_tls", "pop3+starttls://localhost", "pop3", r"refused STLS", "no auth attempts"),
        ("no TLS at all on a pop3s account", "no_tls", "pop3s://localhost", "pop3",
         r"localhost:%(port)d: handshake failed", "no auth attempts"),
    ]

    def test_no_login_reaches_a_server_without_verified_tls(self):
        for what, name, field, listener, reported, logged in self.CASES:
            server = dovecots[name]
            implicit = field.startswith("pop3s:")
            port = server.pop3s_port if listener == "pop3s" else server.port
            # A raw client that sends its password right behind USER, and poplib.
            for client in ("pipelined", "poplib"):
                with self.subTest(what, client=client):
                    proxy = self.proxy_to(port)
                    self.with_account(pop3_line("victim", "%s:%d" % (field, proxy.port)))
                    before = len(relay.stderr())
                    with server.connections_during() as seen:
                        if client == "pipelined":
                            received = pop3_exchange(relay.pop3_port, [b"USER victim\r\n",
                                                                       b"PASS %s\r\n" % PASSWORD.encode()])
                            greeting, reply, rest = received.split(b"\r\n", 2)
                            self.assertEqual(greeting, b"+OK 250")
                            self.assertTrue(reply.startswith(b"-ERR "), received)
                            self.assertEqual(rest, b"")  # no answer to PASS: the end
                        else:
                            pop = poplib.POP3(LOCAL, relay.pop3_port, timeout=TIMEOUT)
                            self.addCleanup(pop.close)
                            with self.assertRaises(poplib.error_proto) as refused:
                                pop.user("victim")
                            self.assertTrue(refused.exception.args[0].startswith(b"-ERR "))
                            self.assertEqual(pop.file.read(), b"")
                        proxy.close()
                    self.assertReported(before, reported % {"port": proxy.port})

                    sent = proxy.client_bytes()
                    if implicit:
                        self.assertTrue(sent.startswith(TLS_HANDSHAKE), sent[:40])
                    else:
                        self.assertTrue(sent.startswith(b"STLS\r\n"), sent[:40])
                        after = sent[len(b"STLS\r\n"):]
                        self.assertTrue(after == b"" or after.startswith(TLS_HANDSHAKE), sent[:40])
                    for secret in (b"USER", b"victim", b"PASS", PASSWORD.encode()):
                        self.assertNotIn(secret, sent)
                    # One connection, which never logged in, ended where it had to.
                    self.assertEqual(len(seen), 1, seen)
                    self.assertIn("user=<>", seen[0])
                    self.assertIn(logged, seen[0])
                    self.assertIn("no auth attempts", seen[0])

    def test_a_self_signed_certificate_given_with_tls_ca_is_trusted(self):
        # Also the check that the refusals above come from the trust, not the server.
        untrusted, good = dovecots["untrusted"], dovecots["good"]
        accounts = (pop3_line("victim", "pop3s://localhost:%d" % untrusted.pop3s_port) +
                    pop3_line("stls", "pop3+starttls://localhost:%d" % good.port) +
                    pop3_line("victim-stls", "pop3+starttls://localhost:%d" % untrusted.port))
        untrusted.add_user("victim-stls", PASSWORD)
        untrusted.set_messages("victim-stls", [SMALL])
        with Postwick(accounts, extra_args=["--tls-ca", certs.cert("self_signed"), "--tls-ca", certs.ca]) as second:
            for user in ("victim", "victim-stls", "stls"):
                with self.subTest(account=user):
                    client = poplib.POP3(LOCAL, second.pop3_port, timeout=TIMEOUT)
                    self.addCleanup(client.close)
                    client.user(user)
                    client.pass_(PASSWORD)
                    self.assertEqual(joined(client.retr(1)[1]), wire_form(SMALL))
                    client.quit()
            self.assertEqual(second.stderr(), "")


# --- SMTP ---------------------------------------------------------------------------


def plain_response(user):
    return base64.b64encode(b"\0" + user.encode() + b"\0" + PASSWORD.encode())


def identifications(user):
    """The ways a client names its user, up to and with the line that names it."""
    plain, name = plain_response(user), base64.b64encode(user.encode()) + b"\r\n"
    return [b"AUTH PLAIN " + plain + b"\r\n", b"AUTH PLAIN\r\n" + plain + b"\r\n",
            b"AUTH LOGIN " + name, b"AUTH LOGIN\r\n" + name]


def message_file(test, data):
    with tempfile.NamedTemporaryFile(prefix="postwick-mail-", suffix=".eml", delete=False) as f:
        f.write(data)
    test.addCleanup(os.unlink, f.name)
    return f.name


def run(args):
    return subprocess.run(args, capture_output=True, timeout=60)


def send_with_smtplib(test, port, sender, data, user=None, mechanism=None):
    with smtplib.SMTP(LOCAL, port, timeout=TIMEOUT) as client:
        if user:
            client.ehlo()
            client.user, client.password = user, PASSWORD
            client.auth(mechanism, getattr(client, "auth_" + mechanism.lower()))
        client.sendmail(sender, [RECIPIENT], data)
    return data


def send_with_curl(test, port, sender, data, user=None, mechanism=None):
    args = ["curl", "-sS", "smtp://%s:%d" % (LOCAL, port), "--mail-from", sender, "--mail-rcpt", RECIPIENT,
            "--upload-file", message_file(test, data)]
    if user:
        args += ["--user", "%s:%s" % (user, PASSWORD), "--login-options", "AUTH=" + mechanism]
    result = run(args)
    test.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
    return data


def send_with_swaks(test, port, sender, data, user=None, mechanism=None):
    args = ["swaks", "--server", "%s:%d" % (LOCAL, port), "--from", sender, "--to", RECIPIENT,
            "--data", "@" + message_file(test, data)]
    if user:
        args += ["--auth", mechanism, "--auth-user", user, "--auth-password", PASSWORD]
    result = run(args)
    test.assertEqual(result.returncode, 0, result.stdout.decode(errors="replace")[-2000:])
    return data + b"\r\n"  # swaks ends the text with CR LF . CR LF even after a line end


def before_tls(session):
    return [line for kind, line in session.transcript()[:session.secured_at or 0] if kind == "command"]


def after_tls(session):
    return [line for kind, line in session.transcript()[session.secured_at or 0:] if kind != "reply"]


class SmtpTestCase(TlsTestCase):
    def setUp(self):
        for server in smtp.values():
            server.reset()
        for names in sni.values():
            names.clear()


class SmtpOverTls(SmtpTestCase):

    def only_message(self, name):
        others = [(other, s.sessions()) for other, s in smtp.items() if other != name and s.sessions()]
        self.assertEqual(others, [])
        messages = smtp[name].messages()
        self.assertEqual(len(messages), 1, messages)
        return messages[0]

    def assertReplayed(self, session, form, route, replay_tail, sent, identified_by):
        """The server got the STARTTLS steps in the clear (for that form), then, inside
        TLS, the hello and the replay, then exactly what the client sent after the
        command that identified it."""
        if form == "starttls":
            self.assertEqual(before_tls(session), [b"EHLO " + HELLO_NAME + b"\r\n", b"STARTTLS\r\n"])
            hello = b"EHLO "  # it has spoken EHLO already
        else:
            self.assertIsNone(session.secured_at)  # TLS from the first byte
            hello = b"EHLO "  # every client here says EHLO
        replay = [hello + HELLO_NAME + b"\r\n", *replay_tail]
        received = after_tls(session)
        self.assertEqual(received[:len(replay)], replay)
        after = sent.index(identified_by) + len(identified_by)
        self.assertSameBytes(b"".join(received[len(replay):]), sent[after:], "after the replay")

    # client, form, route, mechanism
    CASES = [
        (send_with_smtplib, "smtps", "sender", None),
        (send_with_smtplib, "smtps", "login", "PLAIN"),
        (send_with_smtplib, "starttls", "sender", None),
        (send_with_smtplib, "starttls", "login", "LOGIN"),
        (send_with_curl, "smtps", "login", "LOGIN"),
        (send_with_curl, "starttls", "sender", None),
        (send_with_curl, "starttls", "login", "PLAIN"),
        (send_with_swaks, "smtps", "sender", None),
        (send_with_swaks, "starttls", "login", "PLAIN"),
        (send_with_swaks, "starttls", "login", "LOGIN"),
    ]

    def test_every_client_on_both_forms(self):
        for client, form, route, mechanism in self.CASES:
            with self.subTest(client=client.__name__, form=form, route=route, mechanism=mechanism):
                self.setUp()
                proxy = RecordingProxy(relay.smtp_port)
                self.addCleanup(proxy.close)
                user = login_of(form) if route == "login" else None
                sender = login_sender_of(form) if user else sender_of(form)
                expected = client(self, proxy.port, sender, SAMPLE, user, mechanism)
                proxy.close()

                name = form + ("-auth" if user else "-open")
                message = self.only_message(name)
                self.assertSameBytes(message.data, expected, "stored")
                self.assertEqual((message.mail_from, message.rcpt_tos), (sender, [RECIPIENT]))
                self.assertEqual(message.login, user.encode() if user else None)
                self.assertEqual(sni[name], ["localhost"])

                sent = proxy.client_bytes()
                if user:
                    identified_by = next(i for i in identifications(user) if i in sent)
                    replay = ([b"AUTH PLAIN " + plain_response(user) + b"\r\n"] if mechanism == "PLAIN" else
                              [b"AUTH LOGIN\r\n", base64.b64encode(user.encode()) + b"\r\n"])
                else:
                    identified_by = re.search(rb"^mail from:[^\r\n]*\r\n", sent, re.M | re.I).group()
                    replay = [identified_by]
                self.assertReplayed(message.session, form, route, replay, sent, identified_by)
                self.assertEqual([c for c in reply_codes(proxy.relay_bytes()) if c[:1] in b"45"], [])

    def test_four_mebibytes_on_both_forms(self):
        data = b"Subject: large\r\n\r\n" + wire_form(big_message(4 * 2**20, seed=10))
        for form, route in (("smtps", "login"), ("starttls", "sender")):
            with self.subTest(form=form, route=route):
                self.setUp()
                if route == "login":
                    send_with_smtplib(self, relay.smtp_port, login_sender_of(form), data, login_of(form), "PLAIN")
                else:
                    send_with_smtplib(self, relay.smtp_port, sender_of(form), data)
                message = self.only_message(form + ("-auth" if route == "login" else "-open"))
                self.assertSameBytes(message.data, data, "stored")

    def test_commands_pipelined_behind_the_identifying_one_wait_for_tls(self):
        # More than the relay holds before it stops reading: held through the
        # connection, the TLS handshake and the replay, and then sent inside TLS (the
        # STARTTLS server refuses MAIL and RCPT in the clear).
        body = b"".join(b"line %06d %s\r\n" % (n, b"y" * 80) for n in range(12000))
        for form in SMTP_FORMS:
            with self.subTest(form=form):
                self.setUp()
                identify = b"MAIL FROM:<%s>\r\n" % sender_of(form).encode()
                with socket.create_connection((LOCAL, relay.smtp_port), timeout=TIMEOUT) as s:
                    s.sendall(b"EHLO client.example\r\n" + identify + b"RCPT TO:<%s>\r\nDATA\r\n" % RECIPIENT.encode()
                              + body + b".\r\nQUIT\r\n")
                    replies = b""
                    while chunk := s.recv(65536):
                        replies += chunk
                self.assertEqual(re.findall(rb"^(\d{3}) ", replies, re.M),
                                 [b"220", b"250", b"250", b"250", b"354", b"250", b"221"], replies[-500:])
                message = self.only_message(form + "-open")
                self.assertSameBytes(message.data, body, "stored")
                session = message.session
                if form == "starttls":
                    self.assertEqual(before_tls(session), [b"EHLO " + HELLO_NAME + b"\r\n", b"STARTTLS\r\n"])
                self.assertEqual(session.commands()[-4:], [identify, b"RCPT TO:<%s>\r\n" % RECIPIENT.encode(),
                                                           b"DATA\r\n", b"QUIT\r\n"])

    def test_an_address_is_checked_against_the_certificate_and_sent_as_no_name(self):
        self.assertEqual(send_with_smtplib(self, relay.smtp_port, "by-address@example.org", SAMPLE),
                         self.only_message("smtps-open").data)
        self.assertEqual(sni["smtps-open"], [None])  # SNI carries host names only

    def test_a_plain_host_beside_tls_accounts_stays_plain(self):
        send_with_smtplib(self, relay.smtp_port, "plain@example.org", SAMPLE)
        message = self.only_message("plain")
        self.assertSameBytes(message.data, SAMPLE)
        self.assertIsNone(message.session.secured_at)
        self.assertEqual(message.session.commands()[:2],
                         [b"EHLO " + HELLO_NAME + b"\r\n", b"mail FROM:<plain@example.org> size=%d\r\n" % len(SAMPLE)])


class OneConnectionManySenders(SmtpTestCase):
    """A client that keeps its connection for the next message, as mail programs that
    flush an outbox do: each message goes to its own sender's server, over TLS where
    that sender's account asks for it."""

    def test_each_transaction_goes_to_the_server_of_its_sender(self):
        first, second = SAMPLE, b"Subject: the second\r\n\r\nover smtps\r\n"
        with smtplib.SMTP(LOCAL, relay.smtp_port, timeout=TIMEOUT) as client:
            client.sendmail("plain@example.org", [RECIPIENT], first)
            with self.assertRaises(smtplib.SMTPSenderRefused) as refused:
                client.sendmail("nobody@example.org", [RECIPIENT], first)
            self.assertEqual(refused.exception.smtp_code, 550)
            client.sendmail(sender_of("smtps"), [RECIPIENT], second)
            self.assertEqual(client.noop()[0], 250)  # still usable, now on the smtps server

        self.assertEqual([(m.mail_from, m.data) for m in smtp["plain"].messages()],
                         [("plain@example.org", first)])
        self.assertEqual([(m.mail_from, m.data) for m in smtp["smtps-open"].messages()],
                         [(sender_of("smtps"), second)])
        self.assertEqual(sni["smtps-open"], ["localhost"])
        # The first server saw its own transaction, then the unknown sender's RSET, then
        # was told goodbye; nothing of the second message.
        plain = smtp["plain"].sessions()
        self.assertEqual(len(plain), 1)
        commands = plain[0].commands()
        self.assertEqual(commands[-2:], [b"rset\r\n", b"QUIT\r\n"])
        self.assertFalse(any(sender_of("smtps").encode() in line for line in commands), commands)
        smtps = smtp["smtps-open"].sessions()
        self.assertEqual(len(smtps), 1)
        self.assertEqual(smtps[0].commands()[:2], [b"EHLO " + HELLO_NAME + b"\r\n",
                                                   b"mail FROM:<%s> size=%d\r\n" % (sender_of("smtps").encode(), len(second))])


def end_and_read_to_end(sock):
    """Ends our side, then reads until the relay's end: what came, the seconds from our end
    to the relay's, and from the last bytes to the relay's end."""
    sock.shutdown(socket.SHUT_WR)
    started = last = time.monotonic()
    replies = b""
    while chunk := sock.recv(65536):
        replies += chunk
        last = time.monotonic()
    ended = time.monotonic()
    return replies, ended - started, ended - last


class EndsOverTls(SmtpTestCase):
    """A client that ends its side without QUIT once its message is answered: over TLS
    the server never hears of that end, so the relay must see for itself that nothing
    more is owed."""

    def test_the_pair_ends_as_soon_as_everything_is_answered(self):
        for form in SMTP_FORMS:
            with self.subTest(form=form):
                self.setUp()
                with socket.create_connection((LOCAL, relay.smtp_port), timeout=TIMEOUT) as s:
                    s.sendall(b"EHLO client.example\r\nMAIL FROM:<%s>\r\nRCPT TO:<%s>\r\nDATA\r\n"
                              % (sender_of(form).encode(), RECIPIENT.encode()) + re.sub(rb"(?m)^\.", b"..", SAMPLE)
                              + b".\r\n")
                    replies, took, after_answer = end_and_read_to_end(s)
                self.assertEqual(re.findall(rb"^(\d{3}) ", replies, re.M),
                                 [b"220", b"250", b"250", b"250", b"354", b"250"], replies[-500:])
                self.assertEqual([m.data for m in smtp[form + "-open"].messages()], [SAMPLE])
                # The message is stored before its answer; the end follows that answer at
                # once, not after the ten seconds the relay would wait for the server.
                self.assertLess(took, 1.0, "the end came %.1f s after the client's end" % took)
                self.assertLess(after_answer, 0.1, "the end came %.3f s after the last answer" % after_answer)

    def test_a_pop3_session_ends_as_soon_as_its_last_answer_is_through(self):
        for user in ("implicit", "stls"):
            with self.subTest(user=user):
                with socket.create_connection((LOCAL, relay.pop3_port), timeout=TIMEOUT) as s:
                    s.sendall(b"USER %s\r\nPASS %s\r\nSTAT\r\nLIST\r\nRETR 1\r\n"
                              % (user.encode(), PASSWORD.encode()))
                    replies, took, after_answer = end_and_read_to_end(s)
                lines = replies.split(b"\r\n")
                self.assertEqual(lines[0], b"+OK 250")
                self.assertEqual([line[:3] for line in lines[1:5]], [b"+OK"] * 4, replies[:300])
                self.assertTrue(replies.endswith(b"\r\n.\r\n"), replies[-100:])
                self.assertIn(wire_form(POP3_MESSAGES[0]).replace(b"\r\n.", b"\r\n.."), replies)
                self.assertLess(took, 1.0, "the end came %.1f s after the client's end" % took)
                self.assertLess(after_answer, 0.1, "the end came %.3f s after the last answer" % after_answer)


NODEMAILER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "nodemailer")


def nodemailer(port, messages, pool):
    """What became of each message sent with nodemailer (scripts/install-node-modules puts
    it in place), a dict with ok and response or error; and how long the script took, which
    like any script's ends only once its connection is gone."""
    if not os.path.isdir(os.path.join(NODEMAILER, "node_modules", "nodemailer")):
        raise AssertionError("nodemailer is not installed: run scripts/install-node-modules")
    order = {"port": port, "pool": pool,
            "messages": [{"from": sender, "to": RECIPIENT, "raw": base64.b64encode(text).decode()}
                         for sender, text in messages]}
    started = time.monotonic()
    run = subprocess.run(["node", os.path.join(NODEMAILER, "send.js"), json.dumps(order)],
                         capture_output=True, text=True, timeout=60)
    took = time.monotonic() - started
    if run.returncode != 0:
        raise AssertionError("nodemailer failed: " + run.stderr[-2000:])
    return json.loads(run.stdout), took


class Nodemailer(SmtpTestCase):
    """nodemailer, a client that keeps a pooled connection for the next message and, without
    a pool, ends its side after a message without QUIT: its script is over only once the
    connection is gone."""

    def test_a_script_that_sends_one_message_is_over_at_once(self):
        for form in SMTP_FORMS:
            with self.subTest(form=form):
                self.setUp()
                [sent], took = nodemailer(relay.smtp_port, [(sender_of(form), SAMPLE)], pool=False)
                self.assertTrue(sent["ok"], sent)
                self.assertEqual([m.data for m in smtp[form + "-open"].messages()], [SAMPLE])
                # Node's start and the message take a fraction of a second; a relay that
                # waited for the server's end would add its ten seconds of linger.
                self.assertLess(took, 3.0)

    def test_a_pooled_connection_sends_each_message_through_its_senders_server(self):
        # Three accounts, a plaintext one and one of each TLS form, then a sender of none
        # (after a refusal nodemailer's pool starts a new connection, so it comes last).
        senders = ["plain@example.org", sender_of("smtps"), sender_of("starttls"), "nobody@example.org"]
        texts = [b"Subject: %d\r\n\r\nmessage %d\r\n" % (n, n) for n in range(len(senders))]
        proxy = RecordingProxy(relay.smtp_port)
        self.addCleanup(proxy.close)
        results, _ = nodemailer(proxy.port, list(zip(senders, texts)), pool=True)
        self.assertEqual([r["ok"] for r in results], [True, True, True, False], results)
        self.assertTrue(results[3]["error"].startswith("550"), results[3])
        self.assertEqual(proxy.connections(), 1)
        for server, sender, text in zip(("plain", "smtps-open", "starttls-open"), senders, texts):
            self.assertEqual([(m.mail_from, m.data) for m in smtp[server].messages()], [(sender, text)])


class AServerLeftBehind(TlsTestCase):
    """A client that goes in the middle of a transfer: its TLS server is told the end with
    a close_notify. Given only the connection's end, a server may take it for a cut
    connection and wait on (Dovecot's login process was seen to, for good)."""

    def test_the_server_gets_a_close_notify(self):
        listener = socket.create_server((LOCAL, 0))
        self.addCleanup(listener.close)
        context = certs.server_context("good")
        seen = []

        def serve():
            conn, _ = listener.accept()
            with context.wrap_socket(conn, server_side=True, suppress_ragged_eofs=False) as tls:
                tls.settimeout(TIMEOUT)
                tls.sendall(b"+OK ready\r\n")
                for reply in (b"+OK\r\n", b"+OK logged in\r\n", b"+OK here it comes\r\n"):
                    _read_line(tls)
                    tls.sendall(reply)
                # The message goes on until the relay says something.
                chunk = b"x" * 16383 + b"\n"
                while True:
                    if tls.pending() or select.select([tls], [], [], 0)[0]:
                        try:
                            data = tls.recv(4096)
                            seen.append("close_notify" if data == b"" else data)
                        except ssl.SSLEOFError:
                            seen.append("the end without a close_notify")
                        except OSError as error:
                            seen.append("reset (%s)" % error)
                        return
                    try:
                        tls.sendall(chunk)
                    except OSError as error:
                        seen.append("sending failed (%s)" % error)
                        return

        server = threading.Thread(target=serve, daemon=True)
        server.start()
        self.with_account(pop3_line("left", "pop3s://localhost:%d" % listener.getsockname()[1]))
        with socket.create_connection((LOCAL, relay.pop3_port), timeout=TIMEOUT) as s:
            replies = s.makefile("rb")
            replies.readline()
            for command in (b"USER left", b"PASS " + PASSWORD.encode(), b"RETR 1"):
                s.sendall(command + b"\r\n")
                self.assertTrue(replies.readline().startswith(b"+OK"))
            replies.read(64 * 1024)
            replies.close()  # the socket's end waits for its files too
        server.join(TIMEOUT)
        self.assertEqual(seen, ["close_notify"])


class CleartextBeforeTls(TlsTestCase):
    """What a server sends behind its go-ahead for STLS / STARTTLS, in the same packet,
    came before TLS: it must not be taken for the first answer over TLS."""

    def serve(self, cleartext, injected, secured):
        server = InjectingServer(certs.server_context("good"), cleartext, injected, secured)
        self.addCleanup(server.close)
        return server

    def test_pop3(self):
        server = self.serve([b"+OK ready\r\n", b"+OK begin TLS\r\n"], b"-ERR injected in the clear\r\n",
                            [b"+OK\r\n", b"+OK logged in over TLS\r\n", b"+OK bye\r\n"])
        self.with_account(pop3_line("injected", "pop3+starttls://localhost:%d" % server.port))
        client = poplib.POP3(LOCAL, relay.pop3_port, timeout=TIMEOUT)
        self.addCleanup(client.close)
        self.assertEqual(client.user("injected"), b"+OK")
        self.assertEqual(client.pass_(PASSWORD), b"+OK logged in over TLS")
        self.assertEqual(client.quit(), b"+OK bye")
        self.assertEqual(server.lines, [(False, b"STLS\r\n"), (True, b"USER injected\r\n"),
                                        (True, b"PASS %s\r\n" % PASSWORD.encode()), (True, b"QUIT\r\n")])

    def test_smtp(self):
        server = self.serve([b"220 ready ESMTP\r\n", b"250-ready\r\n250 STARTTLS\r\n", b"220 2.0.0 begin TLS\r\n"],
                            b"250 injected in the clear\r\n",
                            [b"250-ready\r\n250 8BITMIME\r\n", b"250 2.1.0 sender ok over TLS\r\n", b"221 bye\r\n"])
        self.with_account(smtp_line("injected", "smtp+starttls://localhost:%d" % server.port, "injected@example.org"))
        with smtplib.SMTP(LOCAL, relay.smtp_port, timeout=TIMEOUT) as client:
            self.assertEqual(client.mail("injected@example.org"), (250, b"2.1.0 sender ok over TLS"))
            self.assertEqual(client.quit(), (221, b"bye"))
        # The client said no hello of its own: inside TLS the session is opened as HELO.
        hello = b"EHLO " + HELLO_NAME + b"\r\n"
        self.assertEqual(server.lines, [(False, hello), (False, b"STARTTLS\r\n"), (True, b"HELO " + HELLO_NAME + b"\r\n"),
                                        (True, b"mail FROM:<injected@example.org>\r\n"), (True, b"quit\r\n")])


class RefusingStartTls:
    """Offers STARTTLS and then will not start it. Keeps every line it was sent."""

    def __init__(self):
        self.listener = socket.create_server((LOCAL, 0))
        self.port = self.listener.getsockname()[1]
        self.lines = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with conn, conn.makefile("rb") as lines:
                conn.sendall(b"220 refuser ESMTP\r\n")
                for line in lines:
                    self.lines.append(line)
                    verb = line.split(b" ", 1)[0].strip().upper()
                    if verb == b"EHLO":
                        conn.sendall(b"250-refuser\r\n250-AUTH PLAIN LOGIN\r\n250 STARTTLS\r\n")
                    elif verb == b"STARTTLS":
                        conn.sendall(b"454 4.7.0 TLS not available right now\r\n")
                    elif verb == b"QUIT":
                        conn.sendall(b"221 bye\r\n")
                        break
                    else:
                        conn.sendall(b"530 5.7.0 Must issue a STARTTLS command first\r\n")

    def close(self):
        self.listener.shutdown(socket.SHUT_RDWR)  # wakes accept()
        self.listener.close()
        self.thread.join(5)


class SmtpWithoutTls(SmtpTestCase):
    """Where TLS cannot be had: 454, the end, and nothing of the client's sent."""

    def test_nothing_of_the_clients_reaches_a_server_without_verified_tls(self):
        refuser = RefusingStartTls()
        self.addCleanup(refuser.close)
        # what is wrong, the server, the form, what postwick's standard error must say
        cases = [
            ("self-signed, smtps", "untrusted-smtps", "smtps", r"localhost:%(port)d: certificate not accepted: self.signed"),
            ("self-signed, STARTTLS", "untrusted-starttls", "smtp+starttls",
             r"localhost:%(port)d: certificate not accepted: self.signed"),
            ("another name, smtps", "misnamed-smtps", "smtps", r"localhost:%(port)d: certificate not accepted: hostname mismatch"),
            ("another name, STARTTLS", "misnamed-starttls", "smtp+starttls",
             r"localhost:%(port)d: certificate not accepted: hostname mismatch"),
            ("no STARTTLS offered", "plain", "smtp+starttls", r"does not offer STARTTLS"),
            ("STARTTLS refused", "refuser", "smtp+starttls", r"refused STARTTLS"),
            ("no TLS at all on an smtps account", "plain", "smtps", r"localhost:%(port)d: handshake failed"),
        ]
        for what, name, scheme, reported in cases:
            server = refuser if name == "refuser" else smtp[name]
            for route in ("sender", "login"):
                with self.subTest(what, route=route):
                    self.setUp()
                    refuser.lines.clear()
                    proxy = self.proxy_to(server.port)
                    self.with_account(smtp_line("victim", "%s://localhost:%d" % (scheme, proxy.port),
                                                "victim@example.org"))
                    before = len(relay.stderr())
                    with smtplib.SMTP(LOCAL, relay.smtp_port, timeout=TIMEOUT) as client:
                        if route == "sender":
                            with self.assertRaises(smtplib.SMTPSenderRefused) as refused:
                                client.sendmail("victim@example.org", [RECIPIENT], SAMPLE)
                        else:
                            client.ehlo()
                            client.user, client.password = "victim", PASSWORD
                            with self.assertRaises(smtplib.SMTPAuthenticationError) as refused:
                                client.auth("PLAIN", client.auth_plain)
                        self.assertEqual(refused.exception.smtp_code, 454)
                        with self.assertRaises(smtplib.SMTPServerDisconnected):
                            client.noop()
                    proxy.close()
                    self.assertReported(before, reported % {"port": proxy.port})

                    sent = proxy.client_bytes()
                    if scheme == "smtps":
                        self.assertTrue(sent.startswith(TLS_HANDSHAKE), sent[:40])
                    else:
                        cleartext = [b"EHLO " + HELLO_NAME + b"\r\n"] + ([b"STARTTLS\r\n"] if name != "plain" else [])
                        self.assertTrue(sent.startswith(b"".join(cleartext)), sent[:80])
                        after = sent[len(b"".join(cleartext)):]
                        # A QUIT of the relay's own would do no harm.
                        self.assertTrue(after in (b"", b"QUIT\r\n") or after.startswith(TLS_HANDSHAKE), sent[:80])
                    for secret in (b"AUTH", b"MAIL", b"victim", plain_response("victim")):
                        self.assertNotIn(secret, sent)

                    # What the server itself got: nothing of the client's, in or out of TLS.
                    if name == "refuser":
                        received = list(refuser.lines)
                    else:
                        received = [c for s in server.sessions() for c in s.commands()]
                        self.assertEqual([s.secured_at for s in server.sessions()], [None] * len(server.sessions()))
                    if name in sni:
                        # The handshake was tried (it asked for the name), and failed.
                        self.assertEqual(sni[name], ["localhost"])
                    if scheme == "smtps" and name != "plain":
                        self.assertEqual(received, [])
                    elif scheme != "smtps":
                        self.assertEqual(received[:len(cleartext)], cleartext)
                        self.assertIn(received[len(cleartext):], ([], [b"QUIT\r\n"]))
                    self.assertFalse([c for c in received if re.match(rb"(?i)(auth|mail)\b", c) or b"victim" in c],
                                     received)


class ResettingServer:
    """Takes the ClientHello and answers it with a reset."""

    def __init__(self):
        self.listener = socket.create_server((LOCAL, 0))
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            connection.settimeout(TIMEOUT)
            try:
                connection.recv(4096)
            except OSError:
                pass
            connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            connection.close()

    def close(self):
        self.listener.close()


class AServerThatResetsTheHandshake(SmtpTestCase):
    """A reset in the middle of the handshake is a TLS failure like any other: the
    client is told, and standard error says why."""

    def test_pop3s_and_smtps(self):
        server = ResettingServer()
        self.addCleanup(server.close)
        for protocol in ("pop3", "smtp"):
            with self.subTest(protocol):
                if protocol == "pop3":
                    self.with_account(pop3_line("victim", "pop3s://localhost:%d" % server.port))
                else:
                    self.with_account(smtp_line("victim", "smtps://localhost:%d" % server.port,
                                                "victim@example.org"))
                before = len(relay.stderr())
                if protocol == "pop3":
                    received = pop3_exchange(relay.pop3_port, [b"USER victim\r\n"])
                    self.assertRegex(received, rb"^\+OK 250\r\n-ERR [^\r\n]*\r\n$")
                else:
                    with smtplib.SMTP(LOCAL, relay.smtp_port, timeout=TIMEOUT) as client:
                        with self.assertRaises(smtplib.SMTPSenderRefused) as refused:
                            client.sendmail("victim@example.org", [RECIPIENT], SAMPLE)
                        self.assertEqual(refused.exception.smtp_code, 454)
                # Wine's sockets end a read that a reset cuts short as an end of file.
                reset = "(Connection reset|End of file)" if WINDOWS_PROGRAM else "Connection reset"
                self.assertReported(before, r"TLS with localhost:%d: handshake failed: %s"
                                    % (server.port, reset))


@unittest.skipUnless(os.environ.get("POSTWICK_TLS_BENCH"), "set POSTWICK_TLS_BENCH=1 to time pop3s")
class Pop3sThroughput(TlsTestCase):
    SIZE = 64 * 2**20
    RUNS = 3

    def test_64_mib_over_pop3s_through_the_relay_and_directly(self):
        good = dovecots["good"]
        message = big_message(self.SIZE, seed=11)
        good.add_user("bench", PASSWORD)
        good.set_messages("bench", [message])
        self.with_account(pop3_line("bench", "pop3s://localhost:%d" % good.pop3s_port))
        expected = wire_form(message)
        ways = {"through postwick": ("pop3://%s:%d/1" % (LOCAL, relay.pop3_port), []),
                "directly": ("pop3s://localhost:%d/1" % good.pop3s_port, ["--cacert", certs.ca])}
        best = {}
        with tempfile.TemporaryDirectory(prefix="postwick-bench-") as scratch:
            output = os.path.join(scratch, "message")
            for way, (url, options) in ways.items():
                for _ in range(self.RUNS):
                    started = time.monotonic()
                    result = curl_pop3(url, "bench", "-o", output, *options)
                    took = time.monotonic() - started
                    self.assertEqual(result.returncode, 0, result.stderr)
                    best[way] = min(best.get(way, took), took)
                with open(output, "rb") as f:
                    self.assertSameBytes(f.read(), expected, way)
        mib = len(expected) / 2**20
        sys.stderr.write("\npop3s, %.0f MiB with curl, best of %d: %s\n" % (mib, self.RUNS, "; ".join(
            "%s %.2f s, %.0f MiB/s" % (way, took, mib / took) for way, took in best.items())))
