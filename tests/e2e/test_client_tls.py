"""TLS between the mail programs and the relay: real clients on every form (STLS and
STARTTLS, POP3S, SMTPS, the submission port) against real servers behind it.

The relay shows the "good" certificate of tls_certificates.py; the clients trust the
test CA. Behind the relay the servers speak cleartext, or TLS where a test says so.
"""

import contextlib
import json
import os
import poplib
import shutil
import smtplib
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from dovecot_server import DovecotServer, wire_form
from postwick_process import BINARY, Postwick, wait_until
from smtp_server import SmtpServer
from test_faults import vm_rss_kib
from test_pop3 import big_message
from tls_certificates import Certificates

HOST = "127.0.0.1"
TIMEOUT = 30
USER, PASSWORD = "reader", "pop-secret"
SMTP_USER, SMTP_PASSWORD = "writer", "smtp-secret"
SENDER = "alice@example.org"          # the sender route, to the open server
LOGIN_SENDER = "writer@example.net"   # the login route, to the server that wants AUTH
RECIPIENT = "zoe@example.com"
SLOW_USER = "slow"
# Larger than what the kernel's socket buffers hold between the server and the client.
SLOW_MESSAGE = []
MESSAGE = b"From: Alice <alice@example.org>\nTo: Zoe <zoe@example.com>\nSubject: over TLS\n\nHello.\n.\n..\n"

certs = None
dovecot = None
smtp = {}
relay = None


def setUpModule():
    global certs, dovecot, relay
    certs = Certificates()
    unittest.addModuleCleanup(certs.cleanup)
    dovecot = DovecotServer({USER: PASSWORD, SLOW_USER: PASSWORD})
    unittest.addModuleCleanup(dovecot.stop)
    dovecot.set_messages(USER, [MESSAGE])
    SLOW_MESSAGE[:] = [big_message(32 * 2**20, seed=12)]
    dovecot.set_messages(SLOW_USER, SLOW_MESSAGE)
    smtp["open"] = SmtpServer().start()
    unittest.addModuleCleanup(smtp["open"].stop)
    smtp["auth"] = SmtpServer(auth=(SMTP_USER, SMTP_PASSWORD)).start()
    unittest.addModuleCleanup(smtp["auth"].stop)
    relay = Postwick(accounts(), further=True, extra_args=[
        "--tls-cert", certs.cert("good"), "--tls-key", certs.key("good"),
        "--pop3s-port", "0", "--smtps-port", "0", "--submission-port", "0"])
    unittest.addModuleCleanup(relay.stop)


def accounts():
    return "".join([
        "%s\t%s:%d\t\t\n" % (USER, HOST, dovecot.port),
        "%s\t%s:%d\t\t\n" % (SLOW_USER, HOST, dovecot.port),
        "alice\t\t%s:%d\t%s\n" % (HOST, smtp["open"].port, SENDER),
        "%s\t\t%s:%d\t%s\n" % (SMTP_USER, HOST, smtp["auth"].port, LOGIN_SENDER),
    ])


def client_context():
    return ssl.create_default_context(cafile=certs.ca)


@contextlib.contextmanager
def pop3(client):
    """A poplib client that says QUIT at the end."""
    try:
        yield client
    finally:
        client.quit()


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, timeout=TIMEOUT, **kwargs)


def pop3_ports():
    """form -> (port, curl URL scheme, curl needs --ssl-reqd)"""
    return {"stls": (relay.pop3_port, "pop3", True), "pop3s": (relay.further["pop3s"], "pop3s", False)}


def smtp_ports():
    """form -> (port, curl URL scheme, curl needs --ssl-reqd)"""
    return {"starttls-25": (relay.smtp_port, "smtp", True),
            "submission": (relay.further["submission"], "smtp", True),
            "smtps": (relay.further["smtps"], "smtps", False)}


def delivered(server, count=1):
    """The messages the server got, once there are `count` of them."""
    assert wait_until(lambda: len(server.messages()) >= count, timeout=10), server.messages()
    return server.messages()


class Listeners(unittest.TestCase):
    def test_the_further_ports_are_listed_with_the_ports_bound(self):
        self.assertEqual(sorted(relay.further), ["pop3s", "smtps", "submission"])
        self.assertEqual(relay.not_open, {})
        self.assertTrue(relay.also.startswith("Also listening: pop3s %d, smtps %d, submission %d"
                                              % (relay.further["pop3s"], relay.further["smtps"],
                                                 relay.further["submission"])))
        for port in relay.further.values():
            socket.create_connection((HOST, port), timeout=TIMEOUT).close()

    def test_without_a_certificate_nothing_changes(self):
        with Postwick(accounts()) as plain:
            line = plain.process.stdout.readline
            # Only the status line and IMAP's own port: nothing more is printed, and
            # nothing more listens.
            self.assertEqual((plain.further, plain.not_open), ({}, {}), plain.also)
            with socket.create_connection((HOST, plain.pop3_port), timeout=TIMEOUT) as s:
                f = s.makefile("rwb")
                self.assertEqual(f.readline(), b"+OK 250\r\n")
                f.write(b"CAPA\r\nSTLS\r\n")
                f.flush()
                capa = b"".join(iter(f.readline, b".\r\n"))
                self.assertNotIn(b"STLS", capa)
                self.assertEqual(f.readline(), b"-ERR TLS not available\r\n")
            with smtplib.SMTP(HOST, plain.smtp_port, timeout=TIMEOUT) as client:
                client.ehlo()
                self.assertFalse(client.has_extn("starttls"))
            plain.process.send_signal(15)
            self.assertEqual(line(), b"")

    def test_a_submission_port_given_opens_in_cleartext_and_tls_ports_say_why_not(self):
        server = smtp["open"]
        before = len(server.messages())
        with Postwick(accounts(), further=True, extra_args=[
                "--submission-port", "0", "--pop3s-port", "0"]) as plain:
            self.assertEqual(sorted(plain.further), ["submission"])
            self.assertEqual(sorted(plain.not_open), ["pop3s"])
            self.assertIn("pop3s", plain.stderr())
            with smtplib.SMTP(HOST, plain.further["submission"], timeout=TIMEOUT) as client:
                client.ehlo()
                self.assertFalse(client.has_extn("starttls"))
                client.sendmail(SENDER, [RECIPIENT], MESSAGE)
        self.assertIn(b"Subject: over TLS", delivered(server, before + 1)[-1].data)

    def test_a_port_that_is_taken_says_so_and_the_rest_runs_on(self):
        taken = socket.socket()
        taken.bind((HOST, 0))
        taken.listen()
        self.addCleanup(taken.close)
        port = taken.getsockname()[1]
        with Postwick(accounts(), further=True, extra_args=[
                "--tls-cert", certs.cert("good"), "--tls-key", certs.key("good"),
                "--pop3s-port", "0", "--smtps-port", str(port), "--submission-port", "0"]) as other:
            self.assertEqual(other.not_open, {"smtps": port})
            self.assertIn("smtps %d (not open: the port is in use" % port, other.also)
            self.assertIn("cannot listen for smtps on port %d" % port, other.stderr())
            with pop3(poplib.POP3_SSL(HOST, other.further["pop3s"], context=client_context(),
                                 timeout=TIMEOUT)) as client:
                client.user(USER)
                client.pass_(PASSWORD)
                self.assertEqual(client.stat()[0], 1)


class CertificateFiles(unittest.TestCase):
    def test_chain_and_key_in_the_certificate_file(self):
        combined = certs.one_file_with_chain()
        with Postwick(accounts(), further=True, extra_args=[
                "--tls-cert", combined, "--pop3s-port", "0", "--smtps-port", "off",
                "--submission-port", "off"]) as one_file:
            with pop3(poplib.POP3_SSL(HOST, one_file.further["pop3s"], context=client_context(),
                                      timeout=TIMEOUT)) as client:
                client.user(USER)
                client.pass_(PASSWORD)
                self.assertEqual(client.stat()[0], 1)

    def test_a_key_that_does_not_belong_leaves_tls_off_and_says_so(self):
        with Postwick(accounts(), extra_args=[
                "--tls-cert", certs.cert("good"), "--tls-key", certs.key("self_signed")]) as wrong:
            self.assertIn("is not the key of the certificate in --tls-cert", wrong.stderr())
            with smtplib.SMTP(HOST, wrong.smtp_port, timeout=TIMEOUT) as client:
                client.ehlo()
                self.assertFalse(client.has_extn("starttls"))


class CertificateMistakes(unittest.TestCase):
    """What a user gets wrong with the certificate files is told as which file, of which
    option, and why, with what to do; the other ports say that the certificate given could
    not be used, not that none was given."""

    def start(self, args, user=None, binary=BINARY):
        """Runs postwick with these options until it has told its listeners: its standard
        error and its "Also listening:" line."""
        with tempfile.TemporaryDirectory(prefix="postwick-tls-") as place:
            proc = subprocess.Popen(
                [binary, "--headless", "--pop3-port", "0", "--smtp-port", "0",
                 "--imap-port", "off", "--imaps-port", "off", "--pop3s-port", "0",
                 "--smtps-port", "off", "--submission-port", "off", "--listen", HOST,
                 "--accounts", os.path.join(place, "accounts.txt"),
                 "--peers-dir", os.path.join(place, "peers"), *args],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, user=user)
            try:
                status = proc.stdout.readline().decode()
                also = proc.stdout.readline().decode()
            finally:
                proc.terminate()
                _, err = proc.communicate(timeout=TIMEOUT)
        self.assertTrue(status.startswith("Status: OK"), status + err.decode())
        return err.decode(), also

    def test_each_mistake_is_told_with_its_file_option_and_reason(self):
        place = tempfile.mkdtemp(prefix="postwick-tls-files-")
        self.addCleanup(shutil.rmtree, place)
        os.chmod(place, 0o755)  # nobody may look in, for the unreadable key
        cert, key = os.path.join(place, "cert.pem"), os.path.join(place, "key.pem")
        shutil.copy(certs.cert("good"), cert)
        shutil.copy(certs.key("good"), key)
        os.chmod(cert, 0o644)
        unreadable = os.path.join(place, "unreadable.pem")
        shutil.copy(certs.key("good"), unreadable)
        os.chmod(unreadable, 0o600 if os.geteuid() == 0 else 0)
        not_pem = os.path.join(place, "not-pem.txt")
        with open(not_pem, "w") as f:
            f.write("ann\tpop.example.net\tsmtp.example.net\tann@example.net\n")
        os.chmod(not_pem, 0o644)
        other_key = certs.key("self_signed")
        none = os.path.join(place, "none.pem")
        # Root reads every file: the unreadable one is tried as nobody, with a copy of the
        # program, since the build may lie in a folder only root may enter.
        as_user = "nobody" if os.geteuid() == 0 else None
        binary = BINARY
        if as_user:
            binary = shutil.copy(BINARY, os.path.join(place, "postwick"))
        cases = (
            ("no key", ["--tls-cert", cert], None,
             "--tls-cert %s holds no private key; give the key's file with --tls-key" % cert),
            ("unreadable key", ["--tls-cert", cert, "--tls-key", unreadable], as_user,
             "--tls-key %s cannot be read: permission denied; let the user postwick runs as "
             "read it" % unreadable),
            ("missing certificate", ["--tls-cert", none, "--tls-key", key], None,
             "--tls-cert %s cannot be read: no such file or directory; give the path of the "
             "certificate's PEM file" % none),
            ("missing key", ["--tls-cert", cert, "--tls-key", none], None,
             "--tls-key %s cannot be read: no such file or directory; give the path of the "
             "key's PEM file" % none),
            ("key of another certificate", ["--tls-cert", cert, "--tls-key", other_key], None,
             "--tls-key %s is not the key of the certificate in --tls-cert %s; give the key "
             "that was made with it" % (other_key, cert)),
            ("certificate not PEM", ["--tls-cert", not_pem, "--tls-key", key], None,
             "--tls-cert %s holds no certificate in PEM form (-----BEGIN CERTIFICATE-----)"
             % not_pem),
            ("key not PEM", ["--tls-cert", cert, "--tls-key", not_pem], None,
             "--tls-key %s holds no private key in PEM form (-----BEGIN PRIVATE KEY-----)"
             % not_pem),
        )
        for name, args, user, told in cases:
            with self.subTest(name):
                err, also = self.start(args, user, binary if user else BINARY)
                self.assertIn("postwick: %s; no TLS for the mail programs\n" % told, err)
                self.assertNotIn("error:", err)  # no OpenSSL error codes
                self.assertIn("pop3s 0 (not open: the certificate given with --tls-cert cannot be "
                              "used)", also)


class Versions(unittest.TestCase):
    def test_tls_1_2_and_later_only(self):
        for version, taken in [("-tls1_1", False), ("-tls1_2", True), ("-tls1_3", True)]:
            with self.subTest(version):
                # The lowest security level, so that it is the relay that says no.
                got = run(["openssl", "s_client", version, "-cipher", "DEFAULT@SECLEVEL=0",
                           "-quiet", "-CAfile", certs.ca, "-connect",
                           "%s:%d" % (HOST, relay.further["pop3s"])], input=b"QUIT\r\n")
                self.assertEqual(got.stdout.startswith(b"+OK 250\r\n"), taken, got.stderr)
                if not taken:
                    self.assertIn(b"protocol version", got.stderr)


    def test_a_session_is_resumed(self):
        for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
            with self.subTest(version.name):
                context = client_context()
                context.maximum_version = version
                session = None
                for attempt in ("first", "again"):
                    with socket.create_connection((HOST, relay.further["pop3s"]), timeout=TIMEOUT) as raw, \
                            context.wrap_socket(raw, server_hostname="localhost", session=session) as s:
                        # The greeting read: a TLS 1.3 ticket comes after the handshake.
                        self.assertEqual(s.recv(64), b"+OK 250\r\n")
                        self.assertEqual(s.session_reused, attempt == "again")
                        s.sendall(b"QUIT\r\n")
                        s.recv(64)
                        session = s.session


class Pop3Clients(unittest.TestCase):
    """Every client retrieves the message, and gets what Dovecot itself gives."""

    def expect_message(self, text):
        self.assertEqual(text, MESSAGE.replace(b"\n", b"\r\n"))  # poplib undoes the dot-stuffing

    def test_curl_on_both_forms(self):
        direct = run(["curl", "-sS", "--max-time", str(TIMEOUT), "--user", "%s:%s" % (USER, PASSWORD),
                      "pop3://%s:%d/1" % (HOST, dovecot.port)])
        self.assertIn(b"Subject: over TLS", direct.stdout)
        for form, (port, scheme, required) in pop3_ports().items():
            with self.subTest(form):
                got = run(["curl", "-sS", "--max-time", str(TIMEOUT), "--cacert", certs.ca,
                           *(["--ssl-reqd"] if required else []), "--user", "%s:%s" % (USER, PASSWORD),
                           "%s://localhost:%d/1" % (scheme, port)])
                self.assertEqual(got.returncode, 0, got.stderr)
                self.assertEqual(got.stdout, direct.stdout)

    def test_poplib_stls_and_pop3_ssl(self):
        with pop3(poplib.POP3(HOST, relay.pop3_port, timeout=TIMEOUT)) as client:
            self.assertIn("STLS", client.capa())
            client.stls(context=client_context())
            # The capabilities after TLS no longer offer it.
            self.assertNotIn("STLS", client.capa())
            client.user(USER)
            client.pass_(PASSWORD)
            self.expect_message(b"\r\n".join(client.retr(1)[1]) + b"\r\n")
        with pop3(poplib.POP3_SSL(HOST, relay.further["pop3s"], context=client_context(),
                             timeout=TIMEOUT)) as client:
            client.user(USER)
            client.pass_(PASSWORD)
            self.expect_message(b"\r\n".join(client.retr(1)[1]) + b"\r\n")

    def test_fetchmail_with_its_default_settings(self):
        # Defaults: STLS when the server offers it, the certificate checked. Only where
        # the mail goes, which CA is trusted and which name the certificate carries (the
        # address it connects to is not one fetchmail matches) are said.
        with tempfile.TemporaryDirectory() as home:
            out = os.path.join(home, "fetched")
            rc = os.path.join(home, ".fetchmailrc")
            with open(rc, "w") as f:
                f.write('poll localhost via %s port %d protocol pop3\n'
                        '  user "%s" password "%s" sslcertfile "%s" sslcommonname localhost keep\n'
                        '  mda "/bin/sh -c \'cat >> %s\'"\n'
                        % (HOST, relay.pop3_port, USER, PASSWORD, certs.ca, out))
            os.chmod(rc, 0o600)
            got = run(["fetchmail", "-f", rc, "--nodetach", "-v", "--pidfile",
                       os.path.join(home, "pid")], env={**os.environ, "HOME": home})
            self.assertEqual(got.returncode, 0, got.stdout + got.stderr)
            self.assertIn(b"STLS", got.stdout + got.stderr)
            with open(out, "rb") as f:
                fetched = f.read()
            self.assertIn(b"Subject: over TLS", fetched)
            self.assertIn(b"Hello.", fetched)

    def test_openssl_s_client_on_both_forms(self):
        for form, port, extra in [("stls", relay.pop3_port, ["-starttls", "pop3"]),
                                  ("pop3s", relay.further["pop3s"], [])]:
            with self.subTest(form):
                got = run(["openssl", "s_client", "-quiet", "-verify_return_error", "-CAfile",
                           certs.ca, "-verify_hostname", "localhost", "-connect",
                           "%s:%d" % (HOST, port), *extra],
                          input=b"USER %s\r\nPASS %s\r\nSTAT\r\nQUIT\r\n" % (USER.encode(), PASSWORD.encode()))
                self.assertEqual(got.returncode, 0, got.stderr)
                self.assertIn(b"+OK 1 ", got.stdout)
                self.assertTrue(got.stdout.rstrip().endswith(b"+OK Logging out."), got.stdout)


class SmtpClients(unittest.TestCase):
    """Every client sends the message; the server behind the relay gets it unchanged."""

    def expect_delivery(self, server, before, sender=SENDER):
        message = delivered(server, before + 1)[-1]
        self.assertEqual(message.mail_from, sender)
        # Each client adds headers or stuffs dots its own way; the text itself is there.
        self.assertIn(b"Subject: over TLS", message.data)
        self.assertIn(b"\nHello.", message.data.replace(b"\r\n", b"\n"))

    def test_curl_on_every_form_and_route(self):
        for form, (port, scheme, required) in smtp_ports().items():
            for route, server, sender, login in [
                    ("sender", "open", SENDER, []),
                    ("login", "auth", LOGIN_SENDER, ["--user", "%s:%s" % (SMTP_USER, SMTP_PASSWORD)])]:
                with self.subTest(form=form, route=route):
                    before = len(smtp[server].messages())
                    got = run(["curl", "-sS", "--max-time", str(TIMEOUT), "--cacert", certs.ca,
                               *(["--ssl-reqd"] if required else []), *login,
                               "--mail-from", sender, "--mail-rcpt", RECIPIENT, "--upload-file", "-",
                               "%s://localhost:%d" % (scheme, port)], input=MESSAGE)
                    self.assertEqual(got.returncode, 0, got.stderr)
                    self.expect_delivery(smtp[server], before, sender)

    def test_smtplib_starttls_and_smtp_ssl(self):
        server = smtp["auth"]
        for port in (relay.smtp_port, relay.further["submission"]):
            before = len(server.messages())
            with smtplib.SMTP(HOST, port, timeout=TIMEOUT) as client:
                client.ehlo()
                self.assertTrue(client.has_extn("starttls"))
                client.starttls(context=client_context())
                client.ehlo()
                self.assertFalse(client.has_extn("starttls"))
                client.login(SMTP_USER, SMTP_PASSWORD)
                client.sendmail(LOGIN_SENDER, [RECIPIENT], MESSAGE)
            self.expect_delivery(server, before, LOGIN_SENDER)
        before = len(server.messages())
        with smtplib.SMTP_SSL(HOST, relay.further["smtps"], context=client_context(),
                              timeout=TIMEOUT) as client:
            client.login(SMTP_USER, SMTP_PASSWORD)
            client.sendmail(LOGIN_SENDER, [RECIPIENT], MESSAGE)
        self.expect_delivery(server, before, LOGIN_SENDER)

    def test_swaks_tls_and_tlsc(self):
        server = smtp["auth"]
        for flag, port in [("--tls", relay.further["submission"]),
                           ("--tlsc", relay.further["smtps"])]:
            with self.subTest(flag):
                before = len(server.messages())
                got = run(["swaks", flag, "--tls-verify", "--tls-ca-path", certs.ca,
                           "--tls-sni", "localhost", "--server", HOST, "--port", str(port),
                           "--auth", "LOGIN", "--auth-user", SMTP_USER, "--auth-password",
                           SMTP_PASSWORD, "--from", LOGIN_SENDER, "--to", RECIPIENT,
                           "--data", "-", "--timeout", str(TIMEOUT)],
                          input=MESSAGE.replace(b"\n", b"\r\n"))
                self.assertEqual(got.returncode, 0, got.stdout + got.stderr)
                message = delivered(server, before + 1)[-1]
                self.assertIn(b"Subject: over TLS", message.data)

    def test_msmtp_with_and_without_starttls(self):
        server = smtp["auth"]
        for starttls, port in [("on", relay.further["submission"]), ("off", relay.further["smtps"])]:
            with self.subTest(tls_starttls=starttls), tempfile.TemporaryDirectory() as home:
                config = os.path.join(home, "msmtprc")
                with open(config, "w") as f:
                    f.write("account relay\nhost localhost\nport %d\ntls on\ntls_starttls %s\n"
                            "tls_trust_file %s\nauth login\nuser %s\npassword %s\nfrom %s\n"
                            "account default : relay\n"
                            % (port, starttls, certs.ca, SMTP_USER, SMTP_PASSWORD, LOGIN_SENDER))
                os.chmod(config, 0o600)
                before = len(server.messages())
                got = run(["msmtp", "-C", config, RECIPIENT], input=MESSAGE)
                self.assertEqual(got.returncode, 0, got.stdout + got.stderr)
                self.expect_delivery(server, before, LOGIN_SENDER)

    def test_openssl_s_client_on_both_forms(self):
        server = smtp["open"]
        session = ("EHLO pc\r\nMAIL FROM:<%s>\r\nRCPT TO:<%s>\r\nDATA\r\nSubject: s_client\r\n\r\nhi\r\n.\r\nQUIT\r\n"
                   % (SENDER, RECIPIENT)).encode()
        for form, port, extra in [("starttls", relay.smtp_port, ["-starttls", "smtp"]),
                                  ("smtps", relay.further["smtps"], [])]:
            with self.subTest(form):
                before = len(server.messages())
                got = run(["openssl", "s_client", "-quiet", "-verify_return_error", "-CAfile",
                           certs.ca, "-verify_hostname", "localhost", "-connect",
                           "%s:%d" % (HOST, port), *extra], input=session)
                self.assertEqual(got.returncode, 0, got.stderr)
                self.assertIn(b"Subject: s_client", delivered(server, before + 1)[-1].data)


def read_line(sock):
    line = b""
    while not line.endswith(b"\n"):
        byte = sock.recv(1)
        if not byte:
            break
        line += byte
    return line


class Hostile(unittest.TestCase):
    def test_a_command_sent_with_the_tls_request_is_discarded(self):
        # A man in the middle appends his own command to the cleartext STLS or STARTTLS.
        # Were it taken, the client's later commands would go to the account's server.
        cases = [
            ("pop3", relay.pop3_port, b"", b"STLS\r\nUSER %s\r\n" % USER.encode(), b"+OK begin TLS\r\n",
             b"PASS %s\r\n" % PASSWORD.encode(), b"-ERR send USER first\r\n"),
            ("smtp", relay.smtp_port, b"EHLO pc\r\n", b"STARTTLS\r\nMAIL FROM:<%s>\r\n" % SENDER.encode(),
             b"220 2.0.0 Ready to start TLS\r\n", b"RCPT TO:<%s>\r\n" % RECIPIENT.encode(),
             b"503 5.5.1 Need MAIL FROM or AUTH first\r\n"),
        ]
        for name, port, hello, request, ready, probe, answer in cases:
            with self.subTest(name), socket.create_connection((HOST, port), timeout=TIMEOUT) as raw:
                read_line(raw)
                if hello:
                    raw.sendall(hello)
                    while not read_line(raw).startswith(b"250 "):
                        pass
                raw.sendall(request)  # one write, one packet on loopback
                self.assertEqual(read_line(raw), ready)
                with client_context().wrap_socket(raw, server_hostname="localhost") as tls:
                    tls.sendall(probe)
                    self.assertEqual(read_line(tls), answer)

    def test_a_tls_client_that_stops_reading_holds_the_server_back_in_bounded_memory(self):
        with socket.create_connection((HOST, relay.further["pop3s"]), timeout=TIMEOUT) as raw, \
                client_context().wrap_socket(raw, server_hostname="localhost") as s:
            replies = s.makefile("rb")
            replies.readline()
            for command in (b"USER " + SLOW_USER.encode(), b"PASS " + PASSWORD.encode()):
                s.sendall(command + b"\r\n")
                self.assertTrue(replies.readline().startswith(b"+OK"))
            before = vm_rss_kib(relay.process.pid)
            s.sendall(b"RETR 1\r\n")
            peak, deadline = before, time.monotonic() + 1.0
            while time.monotonic() < deadline:
                peak = max(peak, vm_rss_kib(relay.process.pid))
                time.sleep(0.01)
            self.assertLess(peak - before, 8 * 1024, "VmRSS grew by %d KiB" % (peak - before))
            self.assertTrue(replies.readline().startswith(b"+OK"))
            body = bytearray()
            for line in iter(replies.readline, b""):
                if line == b".\r\n":
                    break
                body += line[1:] if line.startswith(b".") else line
            self.assertTrue(bytes(body) == wire_form(SLOW_MESSAGE[0]), "the message came back different")
            s.sendall(b"QUIT\r\n")
            self.assertTrue(replies.readline().startswith(b"+OK"))

    def test_a_failed_or_stalled_handshake_ends_that_client_alone(self):
        with Postwick(accounts(), further=True, extra_args=[
                "--tls-cert", certs.cert("good"), "--tls-key", certs.key("good"),
                "--pop3s-port", "0", "--smtps-port", "0", "--submission-port", "0",
                "--idle-timeout", "1", "--verbose"]) as short:
            pop3s = short.further["pop3s"]
            # Cleartext to a TLS port: the handshake fails and the connection ends.
            with socket.create_connection((HOST, pop3s), timeout=TIMEOUT) as plain:
                plain.sendall(b"USER %s\r\n" % USER.encode())
                plain.settimeout(TIMEOUT)
                data = plain.recv(4096)
                self.assertFalse(data.startswith(b"+OK"), data)
            # A client that never sends its hello, and one that stops after STLS.
            stalled = socket.create_connection((HOST, pop3s), timeout=TIMEOUT)
            self.addCleanup(stalled.close)
            after_stls = socket.create_connection((HOST, short.pop3_port), timeout=TIMEOUT)
            self.addCleanup(after_stls.close)
            read_line(after_stls)
            after_stls.sendall(b"STLS\r\n")
            self.assertEqual(read_line(after_stls), b"+OK begin TLS\r\n")
            # Meanwhile others are served.
            with pop3(poplib.POP3_SSL(HOST, pop3s, context=client_context(), timeout=TIMEOUT)) as client:
                client.user(USER)
                client.pass_(PASSWORD)
                self.assertEqual(client.stat()[0], 1)
            started = time.monotonic()
            self.assertEqual(stalled.recv(4096), b"")
            self.assertEqual(after_stls.recv(4096), b"")
            self.assertLess(time.monotonic() - started, 10)
            self.assertIn("TLS with the client failed", short.stderr())
            self.assertTrue(wait_until(lambda: short.open_pairs() == {"POP3": 0, "SMTP": 0}),
                            short.stderr())


class LimitsOverTls(unittest.TestCase):
    """The bounds of cleartext clients hold for clients over TLS too."""

    def start(self, *extra):
        relay = Postwick(accounts(), further=True, extra_args=[
            "--tls-cert", certs.cert("good"), "--tls-key", certs.key("good"),
            "--pop3s-port", "0", "--smtps-port", "0", "--submission-port", "off", *extra])
        self.addCleanup(relay.stop)
        return relay

    def secured(self, relay, form):
        """A client of `form`, secured, its greeting read: the TLS socket."""
        port = {"stls": relay.pop3_port, "pop3s": relay.further["pop3s"],
                "starttls": relay.smtp_port, "smtps": relay.further["smtps"]}[form]
        raw = socket.create_connection((HOST, port), timeout=TIMEOUT)
        if form in ("stls", "starttls"):
            read_line(raw)
            raw.sendall(b"STLS\r\n" if form == "stls" else b"STARTTLS\r\n")
            read_line(raw)
        tls = client_context().wrap_socket(raw, server_hostname="localhost")
        if form in ("pop3s", "smtps"):
            read_line(tls)
        return tls

    def test_a_secured_client_that_talks_but_never_logs_in_is_let_go(self):
        relay = self.start("--login-timeout", "1", "--idle-timeout", "30")
        for form, goodbye in [("stls", b"-ERR"), ("pop3s", b"-ERR"),
                              ("starttls", b"421 4.4.2"), ("smtps", b"421 4.4.2")]:
            with self.subTest(form), self.secured(relay, form) as s:
                started, got = time.monotonic(), b""
                while time.monotonic() - started < 5:
                    try:
                        s.sendall(b"NOOP\r\n")
                        chunk = s.recv(4096)
                    except OSError:
                        break
                    if not chunk:
                        break
                    got += chunk
                    time.sleep(0.1)
                self.assertLess(time.monotonic() - started, 2.5)
                self.assertTrue(got.splitlines()[-1].startswith(goodbye), got[-200:])

    def test_handshakes_under_way_count_as_clients_not_logged_in(self):
        relay = self.start("--max-unidentified", "2", "--max-per-address", "6", "--verbose")
        # Two clients in the middle of their handshake hold the address's two slots.
        stalled = [socket.create_connection((HOST, relay.further["pop3s"]), timeout=TIMEOUT)
                   for _ in range(2)]
        self.addCleanup(lambda: [s.close() for s in stalled])
        self.assertTrue(wait_until(lambda: relay.open_pairs()["POP3"] == 2), relay.stderr())
        with socket.create_connection((HOST, relay.pop3_port), timeout=TIMEOUT) as third:
            self.assertEqual(read_line(third), b"-ERR too many connections from your address\r\n")
        # To a TLS port the refusal is the end alone: a line would only garble the hello.
        with socket.create_connection((HOST, relay.further["smtps"]), timeout=TIMEOUT) as raw:
            self.assertEqual(raw.recv(4096), b"")
        for s in stalled:
            s.close()
        self.assertTrue(wait_until(lambda: self.greeted(relay.pop3_port)))

    @staticmethod
    def greeted(port):
        with socket.create_connection((HOST, port), timeout=TIMEOUT) as s:
            return read_line(s) == b"+OK 250\r\n"


def certificate_seen(port, context):
    """The relay's certificate (DER) in a handshake on the POP3S port, then its greeting."""
    with socket.create_connection((HOST, port), timeout=TIMEOUT) as raw:
        with context.wrap_socket(raw, server_hostname="localhost") as tls:
            der = tls.getpeercert(binary_form=True)
            tls.settimeout(TIMEOUT)
            assert tls.recv(64).startswith(b"+OK")
            return der


POP3_TLS_FIRST = "-ERR [AUTH] TLS required first"
SMTP_TLS_FIRST = "530 5.7.0 Must issue a STARTTLS command first"
PASSED_POP3 = "-ERR unknown user"  # the check let USER through to the lookup
PASSED_SMTP = "550 5.1.0 Unknown sender / 535 5.7.8 Unknown user"


class RequireTls(unittest.TestCase):
    """--require-tls, over both protocols, from loopback and from a private address, before
    and after STLS/STARTTLS. The relay and its clients run in a network namespace of the
    test's own, where the loopback device also carries a private address."""

    # (protocol, source, tls): (a way to log in offered, the answer to the login commands)
    TABLE = {
        ("pop3", "loopback", "cleartext"): (True, PASSED_POP3),
        ("pop3", "loopback", "tls"): (True, PASSED_POP3),
        ("pop3", "private", "cleartext"): (False, POP3_TLS_FIRST),
        ("pop3", "private", "tls"): (True, PASSED_POP3),
        ("smtp", "loopback", "cleartext"): (True, PASSED_SMTP),
        ("smtp", "loopback", "tls"): (True, PASSED_SMTP),
        ("smtp", "private", "cleartext"): (False, SMTP_TLS_FIRST + " / " + SMTP_TLS_FIRST),
        ("smtp", "private", "tls"): (True, PASSED_SMTP),
    }

    def test_only_clients_off_loopback_must_secure_first(self):
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("a network namespace needs root and unshare")
        got = run(["unshare", "--net", sys.executable, "require_tls_probe.py", certs.cert("good"),
                   certs.key("good"), certs.ca], cwd=os.path.dirname(os.path.abspath(__file__)))
        self.assertEqual(got.returncode, 0, got.stderr)
        results = json.loads(got.stdout)
        for (protocol, source, tls), (offer, answer) in self.TABLE.items():
            with self.subTest(protocol=protocol, source=source, tls=tls):
                result = results["%s %s %s" % (protocol, source, tls)]
                self.assertEqual((result["offer"], result["reply"]), (offer, answer))


class RequireTlsBehindABalancer(unittest.TestCase):
    def test_the_address_a_balancer_names_is_the_one_that_counts(self):
        # The balancer is on loopback; the client it names is not.
        with Postwick(accounts(), extra_args=[
                "--tls-cert", certs.cert("good"), "--tls-key", certs.key("good"),
                "--require-tls", "--proxy-from", "127.0.0.1/32"]) as behind:
            for client, answer in [("10.1.2.3", b"-ERR [AUTH] TLS required first\r\n"),
                                   ("127.0.0.5", b"-ERR unknown user\r\n")]:
                with self.subTest(client), \
                        socket.create_connection((HOST, behind.pop3_port), timeout=TIMEOUT) as s:
                    s.sendall(b"PROXY TCP4 %s 127.0.0.1 40000 110\r\n" % client.encode())
                    self.assertEqual(read_line(s), b"+OK 250\r\n")
                    s.sendall(b"USER nobody-known\r\n")
                    self.assertEqual(read_line(s), answer)


class Renewal(unittest.TestCase):
    def test_a_renewed_certificate_is_used_from_the_next_handshake(self):
        with tempfile.TemporaryDirectory() as live:
            cert, key = os.path.join(live, "cert.pem"), os.path.join(live, "key.pem")
            shutil.copy(certs.cert("good"), cert)
            shutil.copy(certs.key("good"), key)
            renewed = Certificates()
            self.addCleanup(renewed.cleanup)
            with Postwick(accounts(), further=True, extra_args=[
                    "--tls-cert", cert, "--tls-key", key, "--pop3s-port", "0",
                    "--smtps-port", "off", "--submission-port", "off",
                    "--tls-ca", certs.ca]) as live_relay:
                port = live_relay.further["pop3s"]
                # The renewed pair is signed by a CA of its own: the clients trust both.
                context = ssl.create_default_context(cafile=certs.ca)
                context.load_verify_locations(renewed.ca)
                first = certificate_seen(port, context)
                # Clients keep connecting while the files are rewritten in place, the
                # certificate first: none of them may fail.
                failures, stop = [], threading.Event()

                def connect_all_the_time():
                    while not stop.is_set():
                        try:
                            certificate_seen(port, context)
                        except Exception as error:  # noqa: BLE001 - every failure counts
                            failures.append(error)

                hammer = threading.Thread(target=connect_all_the_time)
                hammer.start()
                try:
                    time.sleep(0.2)
                    for source, target in [(renewed.cert("good"), cert), (renewed.key("good"), key)]:
                        with open(source, "rb") as f, open(target, "wb") as out:
                            out.write(f.read())
                        time.sleep(0.2)
                    self.assertTrue(wait_until(lambda: certificate_seen(port, context) != first))
                finally:
                    stop.set()
                    hammer.join()
                self.assertEqual(failures, [])
                with open(renewed.cert("good"), "rb") as f:
                    self.assertEqual(certificate_seen(port, context), ssl.PEM_cert_to_DER_cert(f.read().decode()))
                self.assertIn("read anew", live_relay.stderr())


if __name__ == "__main__":
    unittest.main()
