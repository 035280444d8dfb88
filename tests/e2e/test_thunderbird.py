"""A desktop mail program, Thunderbird itself (headless, driven through Marionette), with
a normal password: it fetches by POP3 and by IMAP from Dovecot and sends by SMTP through
the relay, in cleartext, with STLS/STARTTLS and over TLS from the first byte. The relay
shows the "good" certificate of tls_certificates.py, whose test CA is added to
Thunderbird's certificate store; without it, Thunderbird refuses the certificate.

Byte for byte means here:
- POP3: what Thunderbird stored is the message as Dovecot sends it (wire_form) with each
  CRLF turned into LF, below the five lines Thunderbird adds (split_stored); every other
  byte, 8-bit, lone CR, "From " and dot lines included, is the same. X-UIDL is the UIDL
  that Dovecot gives directly.
- IMAP: the message as Thunderbird reads it from the server is wire_form exactly.
- SMTP: the DATA the server stored is exactly the file Thunderbird was given to send.

Reusing the harness (tests/e2e/thunderbird/client.py) in another test:

    from thunderbird import Thunderbird, split_stored

    with Thunderbird(ca=certs.ca) as tb:     # ca=None: trusts only its own built-in roots
        stored = tb.fetch_pop3(HOST, relay.pop3_port, "ann", "local-password")
        added, message = split_stored(stored[0])
        tb.fetch_imap(HOST, relay.imap_port, "ann", "local-password", security="starttls")
        tb.send_smtp(HOST, relay.smtp_port, "ann", "local-password", MESSAGE,
                     "ann@example.test", ["zoe@example.com"])

A second fetch with the same user, server and port gets new mail for the account that the
first one made. A failure or a deadline (timeout=, 60 s a call) kills Thunderbird and raises
ThunderbirdError with the end of its standard error; so does a refused login (POP3: the
password dialog that Marionette dismisses ends the call).
"""

import poplib
import re
import sys
import unittest

from dovecot_server import DovecotServer, wire_form
from postwick_process import Postwick, wait_until
from smtp_server import SmtpServer
from test_pop3 import LOOKS_LIKE_PROTOCOL, OPEN_LAST_LINE, STORED_WITH_CRLF, big_message
from thunderbird import Thunderbird, ThunderbirdError, split_stored
from tls_certificates import Certificates

HOST = "127.0.0.1"
PASSWORD = "tb-secret"
SMTP_USER, SMTP_PASSWORD = "writer", "smtp-secret"
SENDER, RECIPIENT = "writer@example.net", "zoe@example.com"
FORMS = ("plain", "starttls", "tls")

# What a store or a line-end conversion could get wrong: mbox "From " lines, lines of dots,
# 8-bit text in two encodings, a lone CR, a line of 998 octets.
AWKWARD = (b"From: Ann <ann@example.test>\nTo: Zoe <zoe@example.com>\nSubject: awkward\n\n"
           b"From the start of a line\n>From quoted\n.\n..\n. \n"
           b"caf\xc3\xa9 and caf\xe9\n\tindented\nlone\rCR\n" + b"y" * 998 + b"\nlast\n")
MESSAGES = []

certs = dovecot = smtp = relay = thunderbird = None


def setUpModule():
    global certs, dovecot, smtp, relay, thunderbird
    MESSAGES[:] = [AWKWARD, STORED_WITH_CRLF, LOOKS_LIKE_PROTOCOL, OPEN_LAST_LINE,
                   big_message(2 * 2**20, seed=29)]
    certs = Certificates()
    unittest.addModuleCleanup(certs.cleanup)
    users = ["%s-%s" % (protocol, form) for protocol in ("pop", "imap") for form in FORMS]
    dovecot = DovecotServer({user: PASSWORD for user in users}, imap=True)
    unittest.addModuleCleanup(dovecot.stop)
    for user in users:
        dovecot.set_messages(user, MESSAGES)
    smtp = SmtpServer(auth=(SMTP_USER, SMTP_PASSWORD)).start()
    unittest.addModuleCleanup(smtp.stop)
    pop3, imap = "%s:%d" % (HOST, dovecot.port), "%s:%d" % (HOST, dovecot.imap_port)
    accounts = "".join("%s\t%s\t\t%s@example.test\t%s\n" % (user, pop3, user, imap) for user in users)
    accounts += "%s\t\t%s:%d\t%s\n" % (SMTP_USER, HOST, smtp.port, SENDER)
    relay = Postwick(accounts, imaps=True, extra_args=[
        "--verbose", "--tls-cert", certs.cert("good"), "--tls-key", certs.key("good"),
        "--pop3s-port", "0", "--smtps-port", "0", "--submission-port", "0"])
    unittest.addModuleCleanup(relay.stop)
    thunderbird = Thunderbird(ca=certs.ca)
    unittest.addModuleCleanup(thunderbird.stop)


def pop3_port(form):
    return relay.further["pop3s"] if form == "tls" else relay.pop3_port


def imap_port(form):
    return relay.further["imaps"] if form == "tls" else relay.imap_port


def secured_pairs(protocol):
    """How many of the relay's pairs of this protocol have had TLS with the client."""
    return len(re.findall(r"^postwick: %s pair \d+: TLS with the client established$" % protocol,
                          relay.stderr(), re.M))


def refused_certificates(protocol):
    """How many clients of this protocol have ended the handshake with "unknown CA"."""
    return len(re.findall(r"^postwick: %s pair \d+: TLS with the client failed: .*unknown ca"
                          % protocol, relay.stderr(), re.M))


def uidls_from_dovecot(user):
    client = poplib.POP3(HOST, dovecot.port, timeout=30)
    try:
        client.user(user)
        client.pass_(PASSWORD)
        return [line.split()[1].decode() for line in client.uidl()[1]]
    finally:
        client.quit()


class ThunderbirdTestCase(unittest.TestCase):
    def run(self, result=None):
        failed = (len(result.failures) + len(result.errors)) if result else 0
        result = super().run(result)
        if result and len(result.failures) + len(result.errors) > failed:
            sys.stderr.write("\n--- dovecot log (end):\n%s\n--- postwick stderr:\n%s\n"
                             % (dovecot.log()[-4000:], relay.stderr()[-3000:]))
        return result


class Fetch(ThunderbirdTestCase):
    def test_pop3_mail_is_stored_as_the_server_sent_it(self):
        for form in FORMS:
            with self.subTest(form=form):
                user = "pop-" + form
                secured = secured_pairs("POP3")
                stored = thunderbird.fetch_pop3(HOST, pop3_port(form), user, PASSWORD, security=form)
                self.assertEqual(len(stored), len(MESSAGES))
                self.assertEqual(secured_pairs("POP3") > secured, form != "plain")
                uidls = uidls_from_dovecot(user)
                for number, (original, kept) in enumerate(zip(MESSAGES, stored)):
                    added, message = split_stored(kept)
                    self.assertEqual(message, wire_form(original).replace(b"\r\n", b"\n"),
                                     "message %d" % (number + 1))
                    self.assertEqual(added.get("X-UIDL"), uidls[number])
                # Known by their UIDLs, the messages are not fetched a second time.
                self.assertEqual(thunderbird.fetch_pop3(HOST, pop3_port(form), user, PASSWORD,
                                                        security=form), stored)

    def test_imap_mail_is_read_as_the_server_holds_it(self):
        for form in FORMS:
            with self.subTest(form=form):
                secured = secured_pairs("IMAP")
                read = thunderbird.fetch_imap(HOST, imap_port(form), "imap-" + form, PASSWORD,
                                              security=form)
                self.assertEqual(secured_pairs("IMAP") > secured, form != "plain")
                self.assertEqual(len(read), len(MESSAGES))
                for number, (original, message) in enumerate(zip(MESSAGES, read)):
                    self.assertEqual(message, wire_form(original), "message %d" % (number + 1))


class Send(ThunderbirdTestCase):
    def test_the_server_gets_the_message_thunderbird_was_given(self):
        ports = [("plain", relay.smtp_port), ("starttls", relay.smtp_port),
                 ("starttls", relay.further["submission"]), ("tls", relay.further["smtps"])]
        for number, (form, port) in enumerate(ports):
            with self.subTest(form=form, port=port):
                message = wire_form(AWKWARD.replace(b"Subject: awkward", b"Subject: sent %d" % number)
                                    + big_message(2**20, seed=number))
                before, secured = len(smtp.messages()), secured_pairs("SMTP")
                thunderbird.send_smtp(HOST, port, SMTP_USER, SMTP_PASSWORD, message, SENDER,
                                      [RECIPIENT], security=form)
                self.assertTrue(wait_until(lambda: len(smtp.messages()) > before, timeout=10))
                self.assertEqual(secured_pairs("SMTP") > secured, form != "plain")
                got = smtp.messages()[-1]
                self.assertEqual(got.data, message)
                self.assertEqual((got.mail_from, got.rcpt_tos, got.login),
                                 (SENDER, [RECIPIENT], SMTP_USER.encode()))


class Trust(ThunderbirdTestCase):
    """Thunderbird checks the relay's certificate: without the test CA it refuses it."""

    def test_without_the_test_ca_the_certificate_is_refused(self):
        # POP3 over TLS, IMAP and submission with STARTTLS. Thunderbird's own account of
        # the failure varies (the certificate error, or "connection refused" when it is
        # slow); the relay's log says which alert it sent.
        cases = [
            ("POP3", lambda tb: tb.fetch_pop3(HOST, relay.further["pop3s"], "pop-tls", PASSWORD,
                                              security="tls")),
            ("IMAP", lambda tb: tb.fetch_imap(HOST, relay.imap_port, "imap-starttls", PASSWORD,
                                              security="starttls")),
            ("SMTP", lambda tb: tb.send_smtp(HOST, relay.further["submission"], SMTP_USER,
                                             SMTP_PASSWORD, wire_form(STORED_WITH_CRLF), SENDER,
                                             [RECIPIENT], security="starttls")),
        ]
        sent = len(smtp.messages())
        for protocol, attempt in cases:
            with self.subTest(protocol):
                refused = refused_certificates(protocol)
                # A failed call ends Thunderbird: one of its own for each case.
                with Thunderbird(timeout=20) as stranger:
                    with self.assertRaises(ThunderbirdError):
                        attempt(stranger)
                self.assertTrue(wait_until(lambda: refused_certificates(protocol) > refused), protocol)
        self.assertEqual(len(smtp.messages()), sent)


if __name__ == "__main__":
    unittest.main()
