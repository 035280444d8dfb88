"""Mail clients read and store mail through the relay on a real IMAP server (Dovecot).

What a client gets through the relay is checked against what the same client gets
directly from Dovecot, and against the bytes stored in the maildir.
"""

import imaplib
import os
import random
import re
import shutil
import socket
import ssl
import stat
import subprocess
import tempfile
import unittest

from dovecot_server import DovecotServer
from postwick_process import Postwick
from tls_certificates import Certificates

HOST = "127.0.0.1"
TIMEOUT = 30
PASSWORD = "s3cret"
# A password that no atom can carry: imaplib quotes it, and a literal carries it as it is.
AWKWARD_PASSWORD = 'pa"ss\\wo rd'

SMALL = b"From: a@example.test\r\nTo: reader@example.test\r\nSubject: one\r\n\r\nHello.\r\n"
# Lines the relay must never take for commands once the pair is up.
LOOKS_LIKE_PROTOCOL = (b"Subject: protocol words\r\n\r\na1 LOGIN ann s3cret\r\n* OK ready\r\n"
                       b"+ go on\r\n{5}\r\nDONE\r\na2 LOGOUT\r\n")


def big_message(size, seed=17):
    """Random printable text in CRLF lines of up to 998 octets: Dovecot stores and sends
    such a message byte for byte."""
    rng = random.Random(seed)
    alphabet = bytes(range(0x20, 0x7F))
    table = bytes(alphabet[i % len(alphabet)] for i in range(256))
    blob = rng.randbytes(size).translate(table)
    lines, pos = [], 0
    while pos < len(blob):
        length = rng.randint(0, 998)
        lines.append(blob[pos:pos + length])
        pos += length
    return b"Subject: big\r\n\r\n" + b"\r\n".join(lines) + b"\r\n"


def account(user, imap_server):
    return "%s\t\t\t%s@example.test\t%s\n" % (user, user, imap_server)


def setUpModule():
    global certs, dovecot, relay, tls_relay, BIG
    certs = Certificates()
    unittest.addModuleCleanup(certs.cleanup)
    tls = "ssl = yes\nssl_cert = <%s\nssl_key = <%s\n" % (certs.cert("good"), certs.key("good"))
    users = {name: PASSWORD for name in ("ann", "bea", "big", "idler", "appender", "curly",
                                         "mutt", "fetcher", "secure")}
    users["quoted"] = AWKWARD_PASSWORD
    dovecot = DovecotServer(users, imap=True, extra_config=tls)
    unittest.addModuleCleanup(dovecot.stop)
    for user in ("ann", "bea", "quoted", "idler", "curly", "mutt", "fetcher", "secure"):
        dovecot.set_messages(user, [SMALL, LOOKS_LIKE_PROTOCOL])
    BIG = big_message(20 * 2**20)
    dovecot.set_messages("big", [BIG])

    plain = "%s:%d" % (HOST, dovecot.imap_port)
    lines = [account(user, plain) for user in users if user != "secure"]
    lines.append(account("secure", "imaps://localhost:%d" % dovecot.imaps_port))
    with socket.socket() as probe:  # a port nobody listens on
        probe.bind((HOST, 0))
        lines.append(account("unreachable", "%s:%d" % (HOST, probe.getsockname()[1])))
    relay = Postwick("".join(lines), extra_args=["--tls-ca", certs.ca])
    unittest.addModuleCleanup(relay.stop)
    # The same accounts behind a relay that shows the mail programs a certificate.
    tls_relay = Postwick("".join(lines), imaps=True, extra_args=[
        "--tls-ca", certs.ca, "--tls-cert", certs.cert("good"), "--tls-key", certs.key("good"),
        "--pop3s-port", "off", "--smtps-port", "off", "--submission-port", "off"])
    unittest.addModuleCleanup(tls_relay.stop)


def through_relay():
    return imaplib.IMAP4(HOST, relay.imap_port, timeout=TIMEOUT)


def directly():
    return imaplib.IMAP4(HOST, dovecot.imap_port, timeout=TIMEOUT)


def fetch_all(client):
    """Every message of INBOX as BODY[], in order."""
    typ, data = client.select("INBOX")
    assert typ == "OK", data
    count = int(data[0])
    bodies = []
    for number in range(1, count + 1):
        typ, data = client.fetch(str(number), "(BODY.PEEK[])")
        assert typ == "OK", data
        bodies.append(data[0][1])
    return bodies


class Imaplib(unittest.TestCase):
    def test_login_fetches_what_a_direct_session_fetches(self):
        with through_relay() as client:
            self.assertIn("AUTH=PLAIN", client.capabilities)
            typ, data = client.login("ann", PASSWORD)
            self.assertEqual(typ, "OK", data)
            # The server's own capabilities come with its answer to the login.
            _, codes = client.response("CAPABILITY")
            self.assertIn(b"IDLE", codes[-1].split())
            relayed = fetch_all(client)
            client.logout()
        with directly() as client:
            client.login("ann", PASSWORD)
            direct = fetch_all(client)
            client.logout()
        self.assertEqual(relayed, [SMALL, LOOKS_LIKE_PROTOCOL])
        self.assertEqual(relayed, direct)

    def test_authenticate_plain(self):
        with through_relay() as client:
            typ, _ = client.authenticate("PLAIN", lambda _: b"\0bea\0" + PASSWORD.encode())
            self.assertEqual(typ, "OK")
            self.assertEqual(fetch_all(client), [SMALL, LOOKS_LIKE_PROTOCOL])
            client.logout()

    def test_a_password_with_a_quote_and_a_backslash_quoted_and_as_a_literal(self):
        with through_relay() as client:
            typ, data = client.login("quoted", AWKWARD_PASSWORD)
            self.assertEqual(typ, "OK", data)
            self.assertEqual(fetch_all(client), [SMALL, LOOKS_LIKE_PROTOCOL])
            client.logout()
        with through_relay() as client:
            # imaplib sends a literal as a synchronising one and waits for the "+".
            client.literal = AWKWARD_PASSWORD.encode()
            typ, data = client._simple_command("LOGIN", "quoted")
            self.assertEqual(typ, "OK", data)
            client.state = "AUTH"
            self.assertEqual(fetch_all(client), [SMALL, LOOKS_LIKE_PROTOCOL])
            client.logout()

    def test_wrong_user_is_refused_and_the_session_goes_on(self):
        with through_relay() as client:
            with self.assertRaises(imaplib.IMAP4.error) as refused:
                client.login("nobody-here", PASSWORD)
            self.assertIn("AUTHENTICATIONFAILED", str(refused.exception))
            typ, _ = client.login("ann", PASSWORD)
            self.assertEqual(typ, "OK")
            client.logout()

    def test_a_wrong_password_is_the_servers_answer(self):
        with through_relay() as client:
            with self.assertRaises(imaplib.IMAP4.error) as refused:
                client.login("ann", "wrong")
            self.assertIn("AUTHENTICATIONFAILED", str(refused.exception))

    def test_a_server_that_cannot_be_reached_is_unavailable(self):
        client = through_relay()
        try:
            with self.assertRaises(imaplib.IMAP4.error) as refused:
                client.login("unreachable", PASSWORD)
            self.assertIn("[UNAVAILABLE]", str(refused.exception))
            # The pair ends with it, after the BYE that says so.
            self.assertEqual(client.file.read(), b"* BYE Mail server not available\r\n")
        finally:
            client.shutdown()

    def test_twenty_mebibytes_fetched_byte_for_byte(self):
        with through_relay() as client:
            client.login("big", PASSWORD)
            self.assertEqual(fetch_all(client), [BIG])
            client.logout()

    def test_append_of_four_mebibytes_arrives_identical(self):
        message = big_message(4 * 2**20, seed=23)
        with through_relay() as client:
            client.login("appender", PASSWORD)
            typ, data = client.append("INBOX", None, None, message)
            self.assertEqual(typ, "OK", data)
            client.logout()
        with directly() as client:
            client.login("appender", PASSWORD)
            self.assertEqual(fetch_all(client)[-1], message)
            client.logout()

    def test_over_imaps_to_the_server(self):
        with through_relay() as client:
            typ, data = client.login("secure", PASSWORD)
            self.assertEqual(typ, "OK", data)
            self.assertEqual(fetch_all(client), [SMALL, LOOKS_LIKE_PROTOCOL])
            client.logout()
        logins = [line for line in dovecot.log().splitlines()
                  if "imap-login" in line and "Login: user=<secure>," in line]
        self.assertTrue(logins and all(", TLS" in line for line in logins), dovecot.log()[-3000:])


def read_until(sock, pattern):
    data = b""
    while not re.search(pattern, data):
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError("connection ended; received %r" % data)
        data += chunk
    return data


class ClientTls(unittest.TestCase):
    def client_context(self):
        return ssl.create_default_context(cafile=certs.ca)

    def test_starttls_and_imaps_fetch_what_a_direct_session_fetches(self):
        with directly() as client:
            client.login("ann", PASSWORD)
            expected = fetch_all(client)
        self.assertEqual(tls_relay.also, "Also listening: imap %d, imaps %d"
                         % (tls_relay.imap_port, tls_relay.further["imaps"]))
        with imaplib.IMAP4(HOST, tls_relay.imap_port, timeout=TIMEOUT) as client:
            self.assertIn("STARTTLS", client.capabilities)
            typ, _ = client.starttls(ssl_context=self.client_context())
            self.assertEqual(typ, "OK")
            self.assertIn(client.sock.version(), ("TLSv1.2", "TLSv1.3"))
            # Asked afresh under TLS: no STARTTLS any more.
            self.assertNotIn("STARTTLS", client.capabilities)
            client.login("ann", PASSWORD)
            self.assertEqual(fetch_all(client), expected)
        with imaplib.IMAP4_SSL(HOST, tls_relay.further["imaps"], ssl_context=self.client_context(),
                               timeout=TIMEOUT) as client:
            self.assertNotIn("STARTTLS", client.capabilities)
            client.authenticate("PLAIN", lambda _: b"\0ann\0" + PASSWORD.encode())
            self.assertEqual(fetch_all(client), expected)

    def test_a_login_sent_with_the_starttls_request_is_discarded(self):
        with socket.create_connection((HOST, tls_relay.imap_port), timeout=TIMEOUT) as raw:
            stream = raw.makefile("rb")
            self.assertTrue(stream.readline().startswith(b"* OK [CAPABILITY "))
            raw.sendall(b"a1 STARTTLS\r\na2 LOGIN ann %s\r\n" % PASSWORD.encode())
            self.assertEqual(stream.readline(), b"a1 OK Begin TLS negotiation now\r\n")
            with self.client_context().wrap_socket(raw, server_hostname="localhost") as tls:
                tls.sendall(b"a3 NOOP\r\n")
                answer = tls.makefile("rb").readline()
        # Had a2 been taken, the login would have gone to the server first.
        self.assertEqual(answer, b"a3 OK NOOP completed\r\n")

    def test_fetchmail_with_its_default_settings(self):
        # Defaults: STARTTLS where the server offers it, the certificate checked.
        with tempfile.TemporaryDirectory(prefix="postwick-fetchmail-") as place:
            rc = os.path.join(place, "fetchmailrc")
            out = os.path.join(place, "delivered")
            with open(rc, "w") as f:
                f.write('set no syslog\npoll localhost via %s protocol imap port %d\n'
                        '  user "fetcher" there with password "%s" is root here\n'
                        '  sslcertfile "%s" sslcommonname localhost keep fetchall\n'
                        '  mda "cat >> %s"\n'
                        % (HOST, tls_relay.imap_port, PASSWORD, certs.ca, out))
            os.chmod(rc, stat.S_IRUSR | stat.S_IWUSR)
            # A pid file of its own: as root fetchmail would share one in /var/run with any
            # other run of these tests under way.
            run = subprocess.run(["fetchmail", "-f", rc, "--nodetach", "-v", "--idfile",
                                  os.path.join(place, "ids"), "--pidfile", os.path.join(place, "pid")],
                                 capture_output=True, timeout=TIMEOUT + 30,
                                 env=dict(os.environ, HOME=place, FETCHMAILHOME=place))
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            self.assertIn(b"STARTTLS", run.stdout + run.stderr)
            with open(out, "rb") as f:
                delivered = f.read()
        for message in (SMALL, LOOKS_LIKE_PROTOCOL):
            body = message.split(b"\r\n\r\n", 1)[1].replace(b"\r\n", b"\n")
            self.assertIn(body, delivered)


class Idle(unittest.TestCase):
    def test_idle_passes_through_and_new_mail_is_told(self):
        with socket.create_connection((HOST, relay.imap_port), timeout=TIMEOUT) as s:
            read_until(s, rb"ready\r\n")
            s.sendall(b"a1 LOGIN idler " + PASSWORD.encode() + b"\r\na2 SELECT INBOX\r\n")
            read_until(s, rb"a2 OK[^\r]*\r\n")
            s.sendall(b"a3 IDLE\r\n")
            read_until(s, rb"\+ [^\r]*\r\n")
            with directly() as other:
                other.login("idler", PASSWORD)
                other.append("INBOX", None, None, SMALL)
                other.logout()
            self.assertRegex(read_until(s, rb"\* 3 EXISTS\r\n"), rb"\* 3 EXISTS\r\n")
            s.sendall(b"DONE\r\n")
            read_until(s, rb"a3 OK[^\r]*\r\n")
            s.sendall(b"a4 LOGOUT\r\n")
            read_until(s, rb"a4 OK[^\r]*\r\n")


class OtherClients(unittest.TestCase):
    def test_curl_fetches_as_directly(self):
        def curl(port):
            return subprocess.run(["curl", "-sS", "--max-time", str(TIMEOUT),
                                   "imap://%s:%d/INBOX;UID=2" % (HOST, port), "-u", "curly:" + PASSWORD],
                                  capture_output=True, timeout=TIMEOUT + 10)
        relayed, direct = curl(relay.imap_port), curl(dovecot.imap_port)
        self.assertEqual(relayed.returncode, 0, relayed.stderr)
        self.assertEqual(relayed.stdout, LOOKS_LIKE_PROTOCOL)
        self.assertEqual(relayed.stdout, direct.stdout)

    def test_fetchmail_over_imap_keeps_and_delivers_every_message(self):
        with tempfile.TemporaryDirectory(prefix="postwick-fetchmail-") as place:
            rc = os.path.join(place, "fetchmailrc")
            out = os.path.join(place, "delivered")
            with open(rc, "w") as f:
                f.write('set no syslog\npoll %s protocol imap port %d auth password\n'
                        '  user "fetcher" there with password "%s" is root here\n'
                        '  keep fetchall sslproto "" mda "cat >> %s"\n'
                        % (HOST, relay.imap_port, PASSWORD, out))
            os.chmod(rc, stat.S_IRUSR | stat.S_IWUSR)
            run = subprocess.run(["fetchmail", "-f", rc, "--nodetach", "-s", "--idfile",
                                  os.path.join(place, "ids"), "--pidfile", os.path.join(place, "pid")],
                                 capture_output=True, timeout=TIMEOUT + 30,
                                 env=dict(os.environ, HOME=place, FETCHMAILHOME=place))
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            with open(out, "rb") as f:
                delivered = f.read()
        # fetchmail adds a Received line and writes LF line ends.
        for message in (SMALL, LOOKS_LIKE_PROTOCOL):
            body = message.split(b"\r\n\r\n", 1)[1].replace(b"\r\n", b"\n")
            self.assertIn(body, delivered)

    @unittest.skipUnless(shutil.which("neomutt") and shutil.which("script"), "needs neomutt and script")
    def test_neomutt_with_an_imap_folder_saves_its_messages(self):
        with tempfile.TemporaryDirectory(prefix="postwick-neomutt-") as place:
            saved = os.path.join(place, "saved")
            rc = os.path.join(place, "neomuttrc")
            with open(rc, "w") as f:
                f.write('set folder="imap://mutt@%s:%d/"\nset spoolfile="+INBOX"\n'
                        'set imap_pass="%s"\nset ssl_starttls=no\nset ssl_force_tls=no\n'
                        'set mbox_type=mbox\nset confirmcreate=no\nset confirmappend=no\n'
                        'set header_cache=""\nset message_cachedir=""\nset move=no\n'
                        % (HOST, relay.imap_port, PASSWORD))
            keys = "<tag-pattern>~A<enter><tag-prefix><copy-message>%s<enter><quit>" % saved
            run = subprocess.run(["script", "-qec", "neomutt -n -F %s -e 'push \"%s\"'" % (rc, keys),
                                  "/dev/null"], capture_output=True, timeout=TIMEOUT + 30,
                                 env=dict(os.environ, HOME=place, TERM="xterm", COLUMNS="100", LINES="30"))
            self.assertTrue(os.path.exists(saved), run.stdout[-2000:] + run.stderr[-2000:])
            with open(saved, "rb") as f:
                copied = f.read()
        self.assertEqual(copied.count(b"\nSubject: "), 2)
        self.assertIn(b"Hello.\n", copied)
        self.assertIn(b"a1 LOGIN ann s3cret\n", copied)


if __name__ == "__main__":
    unittest.main()
