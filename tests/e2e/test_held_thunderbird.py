"""Thunderbird with a normal password on an account whose OAuth2 tokens Postwick holds:
the password is the account's local one, Dovecot and the SMTP server take tokens alone.
Through the relay it fetches by POP3 and IMAP and sends by SMTP, byte for byte as
test_thunderbird.py means it; with a wrong local password nothing goes to the provider or
to either server.
"""

import base64
import poplib
import sys
import unittest

from dovecot_server import wire_form
from oauth_mail_servers import OAuthMailServers
from postwick_process import Postwick, wait_until
from test_oauth_servers import HOST, TIMEOUT, xoauth2
from test_pop3 import LOOKS_LIKE_PROTOCOL, OPEN_LAST_LINE, STORED_WITH_CRLF, big_message
from test_thunderbird import AWKWARD
from thunderbird import Thunderbird, ThunderbirdError, split_stored

USER, PASSWORD = "tess", "local pw of tess"
SENDER, RECIPIENT = "tess@example.test", "zoe@example.com"
MESSAGES = []

servers = relay = thunderbird = None


def setUpModule():
    global servers, relay, thunderbird
    MESSAGES[:] = [AWKWARD, STORED_WITH_CRLF, LOOKS_LIKE_PROTOCOL, OPEN_LAST_LINE,
                   big_message(2 * 2**20, seed=29)]
    servers = OAuthMailServers({USER: USER + "-pw"})
    servers.dovecot.set_messages(USER, MESSAGES)
    relay = Postwick(servers.accounts_line(USER), extra_args=["--verbose"],
                     files={"oauth.txt": servers.oauth_line(USER)})
    unittest.addModuleCleanup(relay.stop)
    servers.authorize(relay.accounts_path, USER, PASSWORD, timeout=TIMEOUT)
    thunderbird = Thunderbird()
    unittest.addModuleCleanup(thunderbird.stop)


def uidls_from_dovecot():
    """The UIDLs as Dovecot gives them to a login of the user's own token."""
    token = servers.oauth.token_for(USER).access_token
    client = poplib.POP3(HOST, servers.dovecot.port, timeout=TIMEOUT)
    try:
        client._shortcmd("AUTH XOAUTH2 " + base64.b64encode(xoauth2(USER, token)).decode())
        return [line.split()[1].decode() for line in client.uidl()[1]]
    finally:
        client.quit()


def dovecot_logins():
    """Dovecot's account of each login attempt, good or refused."""
    return [line for line in servers.dovecot.log().splitlines() if "-login: " in line]


class HeldTestCase(unittest.TestCase):
    def run(self, result=None):
        failed = (len(result.failures) + len(result.errors)) if result else 0
        result = super().run(result)
        if result and len(result.failures) + len(result.errors) > failed:
            sys.stderr.write("\n--- dovecot log (end):\n%s\n--- postwick stderr:\n%s\n"
                             % (servers.dovecot.log()[-4000:], relay.stderr()[-3000:]))
        return result


class Fetch(HeldTestCase):
    def test_pop3_mail_is_stored_as_the_server_sent_it(self):
        stored = thunderbird.fetch_pop3(HOST, relay.pop3_port, USER, PASSWORD)
        self.assertEqual(len(stored), len(MESSAGES))
        uidls = uidls_from_dovecot()
        for number, (original, kept) in enumerate(zip(MESSAGES, stored)):
            added, message = split_stored(kept)
            self.assertEqual(message, wire_form(original).replace(b"\r\n", b"\n"), "message %d" % (number + 1))
            self.assertEqual(added.get("X-UIDL"), uidls[number])
        # Known by their UIDLs, the messages are not fetched a second time.
        self.assertEqual(thunderbird.fetch_pop3(HOST, relay.pop3_port, USER, PASSWORD), stored)

    def test_imap_mail_is_read_as_the_server_holds_it(self):
        read = thunderbird.fetch_imap(HOST, relay.imap_port, USER, PASSWORD)
        self.assertEqual(len(read), len(MESSAGES))
        for number, (original, message) in enumerate(zip(MESSAGES, read)):
            self.assertEqual(message, wire_form(original), "message %d" % (number + 1))


class Send(HeldTestCase):
    def test_the_server_gets_the_message_thunderbird_was_given(self):
        message = wire_form(AWKWARD.replace(b"Subject: awkward", b"Subject: sent held")
                            + big_message(2**20, seed=7))
        before = len(servers.smtp.messages())
        thunderbird.send_smtp(HOST, relay.smtp_port, USER, PASSWORD, message, SENDER, [RECIPIENT])
        self.assertTrue(wait_until(lambda: len(servers.smtp.messages()) > before, timeout=10))
        got = servers.smtp.messages()[-1]
        self.assertEqual(got.data, message)
        self.assertEqual((got.mail_from, got.rcpt_tos, got.login), (SENDER, [RECIPIENT], USER.encode()))


class WrongPassword(HeldTestCase):
    def test_refused_and_nothing_reaches_the_provider_or_the_servers(self):
        wrong = "not " + PASSWORD
        cases = [
            ("POP3", lambda tb: tb.fetch_pop3(HOST, relay.pop3_port, USER, wrong)),
            ("IMAP", lambda tb: tb.fetch_imap(HOST, relay.imap_port, USER, wrong)),
            ("SMTP", lambda tb: tb.send_smtp(HOST, relay.smtp_port, USER, wrong, wire_form(STORED_WITH_CRLF),
                                             SENDER, [RECIPIENT])),
        ]
        for protocol, attempt in cases:
            with self.subTest(protocol):
                refused = relay.stderr().count("login refused for %s from 127.0.0.1 (%s: " % (USER, protocol))
                provider = len(servers.oauth.requests())
                logins, sessions = dovecot_logins(), len(servers.smtp.sessions())
                # A refused login ends the call, and Thunderbird with it: one of its own.
                with Thunderbird(timeout=20) as stranger:
                    with self.assertRaises(ThunderbirdError):
                        attempt(stranger)
                self.assertGreater(relay.stderr().count("login refused for %s from 127.0.0.1 (%s: "
                                                        % (USER, protocol)), refused)
                self.assertEqual(len(servers.oauth.requests()), provider)
                self.assertEqual(dovecot_logins(), logins)
                self.assertEqual(len(servers.smtp.sessions()), sessions)


if __name__ == "__main__":
    unittest.main()
