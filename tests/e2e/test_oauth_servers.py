"""The OAuth2 servers of the end-to-end tests, straight from real clients: oidc-provider
issues tokens as a user consents, Dovecot (POP3, IMAP) and the aiosmtpd server check them
by introspection. What each client sees here, for a good token and for each kind of
refused one, is what it must see through the relay too.
"""

import base64
import imaplib
import json
import os
import re
import smtplib
import subprocess
import tempfile
import unittest

import oauth_server
from oauth_mail_servers import OAuthMailServers
from oauth_server import OAuthError

HOST = "127.0.0.1"
TIMEOUT = 20
MESSAGE = b"From: alice@example.test\r\nTo: carol@example.test\r\nSubject: token\r\n\r\nSent with a token.\r\n"
# The "status" of the error challenge that answers a refused token, Dovecot's and the SMTP
# server's alike: XOAUTH2's as the providers have it, OAUTHBEARER's as RFC 7628 does.
CHALLENGE_STATUS = {"XOAUTH2": "401", "OAUTHBEARER": "invalid_token"}


def xoauth2(user, token):
    return b"user=%s\x01auth=Bearer %s\x01\x01" % (user.encode(), token.encode())


# Tokens of the size the large providers issue (2 to 4 KB), and twice that.
USUAL_LENGTH, LARGE_LENGTH = 4096, 8192
USUAL_CLIENT = "mail-app-usual"


def setUpModule():
    global oauth, dovecot, smtp, tokens
    servers = OAuthMailServers({"alice": "alice-pw", "bob": "bob-pw"}, large_length=LARGE_LENGTH,
                               clients=[oauth_server.installed_app_client(USUAL_CLIENT,
                                                                          access_token_length=USUAL_LENGTH)])
    oauth, dovecot, smtp = servers.oauth, servers.dovecot, servers.smtp
    dovecot.set_messages("alice", [MESSAGE])

    # One token of each kind, each got as a user would: consent on the provider's pages.
    tokens = {"good": oauth.token_for("alice").access_token,
              "usual_size": oauth.token_for("alice", client_id=USUAL_CLIENT).access_token,
              "large": oauth.token_for("alice", client_id=oauth_server.LARGE_CLIENT).access_token,
              "code_flow": oauth.token_for("alice", flow="code").access_token,
              "other_user": oauth.token_for("bob").access_token}
    revoked = oauth.token_for("alice")
    oauth.revoke(revoked.refresh_token)
    tokens["revoked"] = revoked.access_token
    tokens["expired"] = oauth.token_for("alice", client_id=oauth_server.SHORT_CLIENT).access_token
    oauth.wait_until_expired(tokens["expired"])


REFUSED = ("expired", "other_user", "revoked")


def curl(url, token, *extra):
    """curl --oauth2-bearer as user alice: (exit code, what it fetched, the protocol lines
    it logged)."""
    run = subprocess.run(["curl", "-sSv", "--max-time", str(TIMEOUT), "--user", "alice:",
                          "--oauth2-bearer", token, *extra, url],
                         stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT + 5)
    lines = [line for line in run.stderr.decode(errors="replace").splitlines() if line[:2] in ("< ", "> ")]
    return run.returncode, run.stdout, lines


def challenge_at(lines, prefix):
    """(where, JSON) of the error challenge among the lines curl logged (prefix "+ " or
    "334 "), or (None, None)."""
    for at, line in enumerate(lines):
        if line.startswith("< " + prefix) and len(line) > len("< " + prefix):
            return at, json.loads(base64.b64decode(line[len("< " + prefix):]))
    return None, None


def curl_urls(pop3_imap=None, submission=None):
    """{protocol: (what curl fetches or sends to, the prefix of the server's challenges)},
    at the module's servers unless told others."""
    pop3_imap, submission = pop3_imap or dovecot, submission or smtp
    return {"pop3": ("pop3://%s:%d/1" % (HOST, pop3_imap.port), "+ "),
            "imap": ("imap://%s:%d/INBOX;UID=1" % (HOST, pop3_imap.imap_port), "+ "),
            "smtp": ("smtp://%s:%d" % (HOST, submission.port), "334 ")}


def curl_send_args(test, protocol):
    """What curl needs beside the address: for SMTP, the envelope and MESSAGE to send."""
    if protocol != "smtp":
        return ()
    directory = tempfile.TemporaryDirectory(prefix="postwick-oauth-mail-")
    test.addCleanup(directory.cleanup)
    path = os.path.join(directory.name, "mail")
    with open(path, "wb") as f:
        f.write(MESSAGE)
    return ("--mail-from", "alice@example.test", "--mail-rcpt", "carol@example.test", "-T", path)


class Curl(unittest.TestCase):
    def test_a_good_token_reads_and_sends(self):
        for kind in ("good", "code_flow"):
            for name, (url, _) in curl_urls().items():
                with self.subTest(kind=kind, protocol=name):
                    smtp.reset()
                    code, out, lines = curl(url, tokens[kind], *curl_send_args(self, name))
                    self.assertEqual(code, 0, lines)
                    self.assertTrue(any("AUTH" in line and "OAUTHBEARER" in line for line in lines if line.startswith("> ")),
                                    lines)
                    if name == "smtp":
                        [message] = smtp.messages()
                        self.assertEqual(message.login, b"alice")
                        self.assertEqual(message.data, MESSAGE)
                    else:
                        self.assertEqual(out, MESSAGE)

    def test_a_refused_token_gets_the_error_challenge_then_the_failure(self):
        for kind in REFUSED:
            for name, (url, prefix) in curl_urls().items():
                with self.subTest(kind=kind, protocol=name):
                    smtp.reset()
                    code, out, lines = curl(url, tokens[kind], *curl_send_args(self, name))
                    # 67: the server refused the login.
                    self.assertEqual(code, 67, lines)
                    at, challenge = challenge_at(lines, prefix)
                    self.assertEqual((challenge or {}).get("status"), CHALLENGE_STATUS["OAUTHBEARER"], lines)
                    # The client answers the challenge; only then comes the failure.
                    final = {"pop3": "< -ERR [AUTH]", "imap": "< A002 NO [AUTHENTICATIONFAILED]",
                             "smtp": "< 535 "}[name]
                    self.assertTrue(lines[at + 1].startswith("> "), lines)
                    self.assertTrue(lines[at + 2].startswith(final), lines)
                    self.assertEqual(smtp.messages(), [])

    def test_dovecot_refuses_each_for_its_reason(self):
        reasons = {"other_user": "Username 'alice' did not match 'bob'",
                   "expired": "Provided token is not valid", "revoked": "Provided token is not valid"}
        for kind, reason in reasons.items():
            with self.subTest(kind=kind):
                before = dovecot.log().count(reason)
                code, _, lines = curl("pop3://%s:%d/" % (HOST, dovecot.port), tokens[kind])
                self.assertEqual(code, 67, lines)
                log = dovecot.wait_for_log(lambda text: text.count(reason) > before)
                self.assertGreater(log.count(reason), before, log[-2000:])


class XOAUTH2Only(unittest.TestCase):
    """Servers that offer XOAUTH2 alone: curl then uses it (where both are offered it
    takes OAUTHBEARER, even when told AUTH=XOAUTH2), and a client that asks for
    OAUTHBEARER is told the server lacks it."""

    @classmethod
    def setUpClass(cls):
        xonly = OAuthMailServers({"alice": "alice-pw"}, mechanisms=("XOAUTH2",), oauth=oauth)
        cls.dovecot, cls.smtp = xonly.dovecot, xonly.smtp
        cls.dovecot.set_messages("alice", [MESSAGE])

    def test_curl_logs_in_with_xoauth2_and_sees_its_error_challenge(self):
        for name, (url, prefix) in curl_urls(self.dovecot, self.smtp).items():
            for kind in ("good", "expired"):
                with self.subTest(protocol=name, kind=kind):
                    self.smtp.reset()
                    code, out, lines = curl(url, tokens[kind], *curl_send_args(self, name))
                    self.assertTrue(any(line.startswith("> ") and "XOAUTH2" in line for line in lines), lines)
                    if kind == "good":
                        self.assertEqual(code, 0, lines)
                        self.assertEqual(self.smtp.messages()[0].data if name == "smtp" else out, MESSAGE)
                    else:
                        self.assertEqual(code, 67, lines)
                        _, challenge = challenge_at(lines, prefix)
                        self.assertEqual((challenge or {}).get("status"), CHALLENGE_STATUS["XOAUTH2"], lines)

    def test_oauthbearer_is_not_offered(self):
        response = "n,a=alice,\x01auth=Bearer %s\x01\x01" % tokens["good"]
        with imaplib.IMAP4(HOST, self.dovecot.imap_port, timeout=TIMEOUT) as imap:
            self.assertNotIn("AUTH=OAUTHBEARER", imap.capabilities)
            with self.assertRaisesRegex(imaplib.IMAP4.error, "Unsupported authentication mechanism"):
                imap.authenticate("OAUTHBEARER", lambda _: response.encode())
        with smtplib.SMTP(HOST, self.smtp.port, timeout=TIMEOUT) as client:
            client.ehlo()
            self.assertEqual(client.esmtp_features["auth"].split(), ["XOAUTH2"])
            code, reply = client.docmd("AUTH", "OAUTHBEARER " + base64.b64encode(response.encode()).decode())
            self.assertEqual(code, 504, reply)


class LongTokens(unittest.TestCase):
    def test_a_usual_token_everywhere_and_a_large_one_where_the_server_takes_it(self):
        self.assertEqual((len(tokens["usual_size"]), len(tokens["large"])), (USUAL_LENGTH, LARGE_LENGTH))
        urls = curl_urls()
        for name, (url, _) in urls.items():
            with self.subTest(size="usual", protocol=name):
                smtp.reset()
                code, out, lines = curl(url, tokens["usual_size"], *curl_send_args(self, name))
                self.assertEqual(code, 0, [line[:100] for line in lines])
                self.assertEqual(smtp.messages()[0].data if name == "smtp" else out, MESSAGE)
        with self.subTest(size="large", protocol="smtp"):
            smtp.reset()
            code, _, lines = curl(urls["smtp"][0], tokens["large"], *curl_send_args(self, "smtp"))
            self.assertEqual(code, 0, [line[:100] for line in lines])
            self.assertEqual(smtp.messages()[0].login, b"alice")
        # Dovecot 2.3 takes SASL responses of up to 8192 octets and drops the connection
        # at a longer one: 8 KB of token is some 11 KB of Base64.
        for name in ("pop3", "imap"):
            with self.subTest(size="large", protocol=name):
                before = dovecot.log().count("Authentication response too large")
                code, _, lines = curl(urls[name][0], tokens["large"])
                self.assertEqual(code, 56, [line[:100] for line in lines])
                log = dovecot.wait_for_log(lambda text: text.count("Authentication response too large") > before)
                self.assertGreater(log.count("Authentication response too large"), before, log[-2000:])


class Imaplib(unittest.TestCase):
    def test_xoauth2_refused_then_a_good_token_on_the_same_connection(self):
        for kind in REFUSED:
            with self.subTest(kind=kind), imaplib.IMAP4(HOST, dovecot.imap_port, timeout=TIMEOUT) as imap:
                self.assertIn("AUTH=XOAUTH2", imap.capabilities)
                challenges = []

                def answer(challenge, token=tokens[kind]):
                    # First the initial response; an error challenge gets an empty answer.
                    challenges.append(challenge)
                    return xoauth2("alice", token) if len(challenges) == 1 else b""

                with self.assertRaisesRegex(imaplib.IMAP4.error, "AUTHENTICATIONFAILED"):
                    imap.authenticate("XOAUTH2", answer)
                self.assertEqual(len(challenges), 2, challenges)
                self.assertEqual(json.loads(challenges[-1])["status"], CHALLENGE_STATUS["XOAUTH2"])
                status, _ = imap.authenticate("XOAUTH2", lambda _: xoauth2("alice", tokens["good"]))
                self.assertEqual(status, "OK")
                imap.select("INBOX", readonly=True)
                status, data = imap.fetch("1", "(BODY.PEEK[])")
                self.assertEqual(data[0][1], MESSAGE)

    def test_passwords_are_refused_where_only_tokens_are_taken(self):
        with imaplib.IMAP4(HOST, dovecot.imap_port, timeout=TIMEOUT) as imap:
            self.assertNotIn("AUTH=PLAIN", imap.capabilities)
            with self.assertRaises(imaplib.IMAP4.error):
                imap.login("alice", "unused")


class Smtplib(unittest.TestCase):
    def test_both_mechanisms_refused_then_a_good_token_on_the_same_connection(self):
        for mechanism, status in CHALLENGE_STATUS.items():
            for kind in REFUSED:
                with self.subTest(mechanism=mechanism, kind=kind):
                    smtp.reset()
                    with smtplib.SMTP(HOST, smtp.port, timeout=TIMEOUT) as client:
                        client.ehlo()
                        challenges = []

                        def answer(challenge=None, token=tokens[kind]):
                            challenges.append(challenge)
                            if challenge is not None:
                                return ""
                            if mechanism == "XOAUTH2":
                                return xoauth2("alice", token).decode()
                            return "n,a=alice,\x01auth=Bearer %s\x01\x01" % token

                        with self.assertRaises(smtplib.SMTPAuthenticationError) as refused:
                            client.auth(mechanism, answer)
                        self.assertEqual(refused.exception.smtp_code, 535)
                        self.assertEqual(len(challenges), 2, challenges)
                        self.assertEqual(json.loads(challenges[-1])["status"], status)
                        code, _ = client.auth("XOAUTH2", lambda challenge=None: xoauth2("alice", tokens["good"]).decode())
                        self.assertEqual(code, 235)
                        client.sendmail("alice@example.test", ["carol@example.test"], MESSAGE)
                    [message] = smtp.messages()
                    self.assertEqual((message.login, message.session.mechanism), (b"alice", "XOAUTH2"))


class NoUserNamed(unittest.TestCase):
    """An exchange that names nobody fails at once, without an error challenge: the token
    is not even looked at."""

    EXCHANGES = {"XOAUTH2": b"user=\x01auth=Bearer %s\x01\x01", "OAUTHBEARER": b"n,,\x01auth=Bearer %s\x01\x01"}

    def test_imap_and_smtp(self):
        for mechanism, exchange in self.EXCHANGES.items():
            response = exchange % tokens["good"].encode()
            with self.subTest(server="imap", mechanism=mechanism), \
                    imaplib.IMAP4(HOST, dovecot.imap_port, timeout=TIMEOUT) as imap:
                challenges = []
                with self.assertRaisesRegex(imaplib.IMAP4.error, "AUTHENTICATIONFAILED"):
                    imap.authenticate(mechanism, lambda challenge: challenges.append(challenge) or response)
                self.assertEqual(challenges, [b""])
            with self.subTest(server="smtp", mechanism=mechanism), \
                    smtplib.SMTP(HOST, smtp.port, timeout=TIMEOUT) as client:
                client.ehlo()
                before = smtp.introspections
                challenges = []
                with self.assertRaises(smtplib.SMTPAuthenticationError) as refused:
                    client.auth(mechanism, lambda challenge=None: challenges.append(challenge) or response.decode())
                self.assertEqual((refused.exception.smtp_code, challenges), (535, [None]))
                self.assertEqual(smtp.introspections, before)


class Msmtp(unittest.TestCase):
    def send(self, mechanism, token):
        with tempfile.NamedTemporaryFile("w", prefix="postwick-oauth-token-") as token_file:
            token_file.write(token)
            token_file.flush()
            run = subprocess.run(["msmtp", "--host=" + HOST, "--port=%d" % smtp.port, "--tls=off",
                                  "--auth=" + mechanism, "--user=alice", "--passwordeval=cat " + token_file.name,
                                  "--from=alice@example.test", "--debug", "carol@example.test"],
                                 input=MESSAGE, capture_output=True, timeout=TIMEOUT)
        return run.returncode, run.stdout.decode(errors="replace") + run.stderr.decode(errors="replace")

    def test_both_mechanisms(self):
        for mechanism in ("xoauth2", "oauthbearer"):
            with self.subTest(mechanism=mechanism, kind="good"):
                smtp.reset()
                code, output = self.send(mechanism, tokens["good"])
                self.assertEqual(code, 0, output)
                [message] = smtp.messages()
                self.assertEqual(message.session.mechanism, mechanism.upper())
                self.assertTrue(message.data.endswith(MESSAGE), message.data)
            for kind in REFUSED:
                with self.subTest(mechanism=mechanism, kind=kind):
                    smtp.reset()
                    code, output = self.send(mechanism, tokens[kind])
                    # 77: authentication failed (sysexits EX_NOPERM).
                    self.assertEqual(code, 77, output)
                    self.assertIn("authentication failed (method %s)" % mechanism.upper(), output)
                    challenge = re.search(r"<-- 334 (\S+)", output)
                    self.assertIsNotNone(challenge, output)
                    status = json.loads(base64.b64decode(challenge.group(1)))["status"]
                    self.assertEqual(status, CHALLENGE_STATUS[mechanism.upper()])
                    self.assertEqual(smtp.messages(), [])


class Tokens(unittest.TestCase):
    def test_rotated_refresh_token_gives_a_token_the_servers_take_and_the_old_one_is_spent(self):
        first = oauth.token_for("bob")
        second = oauth.refresh(first.refresh_token)
        self.assertNotEqual(second.refresh_token, first.refresh_token)
        with imaplib.IMAP4(HOST, dovecot.imap_port, timeout=TIMEOUT) as imap:
            status, _ = imap.authenticate("XOAUTH2", lambda _: xoauth2("bob", second.access_token))
            self.assertEqual(status, "OK")
        with self.assertRaises(OAuthError) as spent:
            oauth.refresh(first.refresh_token)
        self.assertEqual(spent.exception.error, "invalid_grant")
        # A spent refresh token used again ends the whole grant, as reuse detection should.
        self.assertFalse(oauth.introspect(second.access_token)["active"])

    def test_token_requests_are_on_record(self):
        before = len(oauth.requests())
        oauth.refresh(oauth.token_for("alice").refresh_token)
        grants = [r["grant_type"] for r in oauth.requests()[before:] if r["path"] == "/token"]
        self.assertEqual(grants, [oauth_server.DEVICE_GRANT, "refresh_token"])


if __name__ == "__main__":
    unittest.main()
