"""OAuth2 logins through the relay: real clients with real tokens (oidc-provider) to
Dovecot and the SMTP server, which check them by introspection. Each case is run with the
same client straight to the servers and through the relay, and what the client sees must
be the same, save where the relay must answer itself.
"""

import base64
import imaplib
import json
import os
import re
import smtplib
import socket
import subprocess
import tempfile
import unittest

import oauth_server
from oauth_mail_servers import OAuthMailServers
from postwick_process import Postwick
from test_oauth_servers import (CHALLENGE_STATUS, HOST, MESSAGE, TIMEOUT, challenge_at, curl,
                                xoauth2)

LARGE_LENGTH = 8192


def oauthbearer(user, token):
    return b"n,a=%s,\x01auth=Bearer %s\x01\x01" % (user.encode(), token.encode())


def setUpModule():
    global oauth, dovecot, smtp, relay, tokens, xonly_dovecot, xonly_smtp, xonly_relay
    servers = OAuthMailServers({"alice": "alice-pw", "bob": "bob-pw"}, large_length=LARGE_LENGTH)
    oauth, dovecot, smtp = servers.oauth, servers.dovecot, servers.smtp
    dovecot.set_messages("alice", [MESSAGE])
    # Servers that take XOAUTH2 alone, for a client that asks for OAUTHBEARER.
    xonly = OAuthMailServers({"alice": "alice-pw"}, mechanisms=("XOAUTH2",), oauth=oauth)
    xonly_dovecot, xonly_smtp = xonly.dovecot, xonly.smtp

    relay = Postwick(servers.accounts_line("alice"), extra_args=["--verbose"])
    unittest.addModuleCleanup(relay.stop)
    xonly_relay = Postwick(xonly.accounts_line("alice"))
    unittest.addModuleCleanup(xonly_relay.stop)

    tokens = {"good": oauth.token_for("alice").access_token,
              "large": oauth.token_for("alice", client_id=oauth_server.LARGE_CLIENT).access_token,
              "other_user": oauth.token_for("bob").access_token}
    tokens["expired"] = oauth.token_for("alice", client_id=oauth_server.SHORT_CLIENT).access_token
    oauth.wait_until_expired(tokens["expired"])


def targets():
    """{"direct"|"relay": {protocol: (address for curl, prefix of its challenges)}}"""
    def urls(pop3, imap, submission):
        return {"pop3": ("pop3://%s:%d/1" % (HOST, pop3), "+ "),
                "imap": ("imap://%s:%d/INBOX;UID=1" % (HOST, imap), "+ "),
                "smtp": ("smtp://%s:%d" % (HOST, submission), "334 ")}
    return {"direct": urls(dovecot.port, dovecot.imap_port, smtp.port),
            "relay": urls(relay.pop3_port, relay.imap_port, relay.smtp_port)}


def send_args(test, protocol):
    if protocol != "smtp":
        return ()
    place = tempfile.TemporaryDirectory(prefix="postwick-oauth-mail-")
    test.addCleanup(place.cleanup)
    path = os.path.join(place.name, "mail")
    with open(path, "wb") as f:
        f.write(MESSAGE)
    return ("--mail-from", "alice@example.test", "--mail-rcpt", "carol@example.test", "-T", path)


class Curl(unittest.TestCase):
    def run_both(self, protocol, token, *extra):
        seen = {}
        for target, urls in targets().items():
            smtp.reset()
            code, out, lines = curl(urls[protocol][0], token, *send_args(self, protocol), *extra)
            seen[target] = (code, out, lines, [m.data for m in smtp.messages()])
        return seen

    def test_a_good_token_reads_and_sends_as_straight_to_the_servers(self):
        for protocol in ("pop3", "imap", "smtp"):
            with self.subTest(protocol=protocol):
                seen = self.run_both(protocol, tokens["good"])
                self.assertEqual(seen["relay"][0], 0, seen["relay"][2])
                self.assertEqual(seen["relay"][0::3], seen["direct"][0::3])
                self.assertEqual(seen["relay"][1], seen["direct"][1])
                if protocol == "smtp":
                    self.assertEqual(seen["relay"][3], [MESSAGE])
                else:
                    self.assertEqual(seen["relay"][1], MESSAGE)

    def test_refused_tokens_get_the_servers_error_challenge_through_the_relay(self):
        for kind in ("expired", "other_user"):
            for protocol, (_, prefix) in targets()["relay"].items():
                with self.subTest(kind=kind, protocol=protocol):
                    seen = self.run_both(protocol, tokens[kind])
                    self.assertEqual(seen["relay"][0], 67, seen["relay"][2])
                    self.assertEqual(seen["relay"][0], seen["direct"][0])
                    challenges = {t: challenge_at(seen[t][2], prefix)[1] for t in seen}
                    self.assertEqual(challenges["relay"]["status"], CHALLENGE_STATUS["OAUTHBEARER"])
                    self.assertEqual(challenges["relay"], challenges["direct"])
                    self.assertEqual(seen["relay"][3], [])

    def test_a_token_of_8_kb(self):
        # SMTP takes it; Dovecot 2.3 drops the connection at a SASL response over 8192
        # octets, straight or through the relay.
        for protocol in ("smtp", "pop3", "imap"):
            with self.subTest(protocol=protocol):
                seen = self.run_both(protocol, tokens["large"])
                self.assertEqual(seen["direct"][0], 0 if protocol == "smtp" else 56,
                                 [line[:100] for line in seen["direct"][2]])
                self.assertEqual(seen["relay"][0], seen["direct"][0],
                                 [line[:100] for line in seen["relay"][2]])
                self.assertEqual(seen["relay"][1], seen["direct"][1])
                self.assertEqual(seen["relay"][3], seen["direct"][3])

    def test_the_token_never_reaches_the_log(self):
        curl(targets()["relay"]["imap"][0], tokens["good"])
        curl(targets()["relay"]["pop3"][0], tokens["expired"])
        log = relay.stderr()
        # The user and the mechanism are told (curl asks for OAUTHBEARER where offered).
        self.assertRegex(log, r"IMAP pair \d+: account alice identified by OAUTHBEARER")
        self.assertRegex(log, r"POP3 pair \d+: account alice identified by OAUTHBEARER")
        for kind in ("good", "expired"):
            self.assertNotIn(tokens[kind], log)
            self.assertNotIn(tokens[kind][:40], log)


class Imaplib(unittest.TestCase):
    def test_refused_then_a_good_token_on_the_same_connection(self):
        for mechanism, message in (("XOAUTH2", xoauth2), ("OAUTHBEARER", oauthbearer)):
            seen = {}
            for target, port in (("direct", dovecot.imap_port), ("relay", relay.imap_port)):
                with self.subTest(mechanism=mechanism, target=target), \
                        imaplib.IMAP4(HOST, port, timeout=TIMEOUT) as imap:
                    self.assertIn("AUTH=" + mechanism, imap.capabilities)
                    challenges = []

                    def answer(challenge):
                        challenges.append(challenge)
                        return message("alice", tokens["expired"]) if len(challenges) == 1 else b""

                    with self.assertRaises(imaplib.IMAP4.error) as refused:
                        imap.authenticate(mechanism, answer)
                    status, _ = imap.authenticate(mechanism, lambda _: message("alice", tokens["good"]))
                    imap.select("INBOX", readonly=True)
                    _, data = imap.fetch("1", "(BODY.PEEK[])")
                    seen[target] = (str(refused.exception), challenges, status, data[0][1])
            self.assertIn("AUTHENTICATIONFAILED", seen["relay"][0])
            self.assertEqual(json.loads(seen["relay"][1][-1])["status"], CHALLENGE_STATUS[mechanism])
            self.assertEqual(seen["relay"], seen["direct"])
            self.assertEqual(seen["relay"][3], MESSAGE)

    def test_no_user_named_is_refused_by_the_relay_as_by_the_server(self):
        response = b"n,,\x01auth=Bearer %s\x01\x01" % tokens["good"].encode()
        for target, port in (("direct", dovecot.imap_port), ("relay", relay.imap_port)):
            with self.subTest(target=target), imaplib.IMAP4(HOST, port, timeout=TIMEOUT) as imap:
                with self.assertRaisesRegex(imaplib.IMAP4.error, "AUTHENTICATIONFAILED"):
                    imap.authenticate("OAUTHBEARER", lambda _: response)
                # The session goes on.
                self.assertEqual(imap.noop()[0], "OK")

    def test_a_server_without_the_mechanism(self):
        response = oauthbearer("alice", tokens["good"])
        with imaplib.IMAP4(HOST, xonly_dovecot.imap_port, timeout=TIMEOUT) as imap:
            with self.assertRaisesRegex(imaplib.IMAP4.error, "Unsupported authentication mechanism"):
                imap.authenticate("OAUTHBEARER", lambda _: response)
        with imaplib.IMAP4(HOST, xonly_relay.imap_port, timeout=TIMEOUT) as imap:
            with self.assertRaisesRegex(imaplib.IMAP4.error,
                                        r"AUTHENTICATIONFAILED\] The mail server does not take OAUTHBEARER"):
                imap.authenticate("OAUTHBEARER", lambda _: response)
        self.assertIn("the IMAP server %s:%d does not offer OAUTHBEARER" % (HOST, xonly_dovecot.imap_port),
                      xonly_relay.stderr())
        # The mechanism the server has goes through.
        with imaplib.IMAP4(HOST, xonly_relay.imap_port, timeout=TIMEOUT) as imap:
            status, _ = imap.authenticate("XOAUTH2", lambda _: xoauth2("alice", tokens["good"]))
            self.assertEqual(status, "OK")


def pop3_exchange(port, lines):
    """Each line sent in turn over one POP3 connection, and the answer line to each."""
    with socket.create_connection((HOST, port), timeout=TIMEOUT) as sock:
        stream = sock.makefile("rb")
        stream.readline()
        answers = []
        for line in lines:
            sock.sendall(line + b"\r\n")
            answers.append(stream.readline())
        return answers


class Pop3(unittest.TestCase):
    def test_without_an_initial_response_refused_then_good_on_the_same_connection(self):
        b64 = lambda message: base64.b64encode(message).decode().encode()
        lines = [b"AUTH XOAUTH2", b64(xoauth2("alice", tokens["expired"])), b"",
                 b"AUTH XOAUTH2", b64(xoauth2("alice", tokens["good"])), b"STAT"]
        direct = pop3_exchange(dovecot.port, lines)
        through = pop3_exchange(relay.pop3_port, lines)
        self.assertEqual(through[0], b"+ \r\n")
        self.assertEqual(json.loads(base64.b64decode(through[1][2:]))["status"], CHALLENGE_STATUS["XOAUTH2"])
        self.assertTrue(through[2].startswith(b"-ERR [AUTH]"), through)
        self.assertTrue(through[4].startswith(b"+OK"), through)
        self.assertEqual(through[5], b"+OK 1 %d\r\n" % len(MESSAGE))
        self.assertEqual(through[1:], direct[1:])

    def test_no_user_named(self):
        line = b"AUTH XOAUTH2 " + base64.b64encode(b"auth=Bearer x\x01\x01")
        for port in (dovecot.port, relay.pop3_port):
            with self.subTest(port=port):
                [answer] = pop3_exchange(port, [line])
                self.assertTrue(answer.startswith(b"-ERR"), answer)

    def test_a_server_without_the_mechanism(self):
        line = b"AUTH OAUTHBEARER " + base64.b64encode(oauthbearer("alice", tokens["good"]))
        [direct] = pop3_exchange(xonly_dovecot.port, [line])
        self.assertTrue(direct.startswith(b"-ERR"), direct)
        [through] = pop3_exchange(xonly_relay.pop3_port, [line])
        self.assertEqual(through, b"-ERR [AUTH] The mail server does not take OAUTHBEARER\r\n")


class Smtp(unittest.TestCase):
    def test_refused_then_a_good_token_on_the_same_connection(self):
        for mechanism, message in (("XOAUTH2", xoauth2), ("OAUTHBEARER", oauthbearer)):
            seen = {}
            for target, port in (("direct", smtp.port), ("relay", relay.smtp_port)):
                with self.subTest(mechanism=mechanism, target=target):
                    smtp.reset()
                    with smtplib.SMTP(HOST, port, timeout=TIMEOUT) as client:
                        client.ehlo()
                        challenges = []

                        def answer(challenge=None):
                            challenges.append(challenge)
                            return "" if challenge is not None else message("alice", tokens["expired"]).decode()

                        with self.assertRaises(smtplib.SMTPAuthenticationError) as refused:
                            client.auth(mechanism, answer)
                        code, _ = client.auth(mechanism, lambda challenge=None: message("alice", tokens["good"]).decode())
                        client.sendmail("alice@example.test", ["carol@example.test"], MESSAGE)
                    seen[target] = (refused.exception.smtp_code, challenges, code,
                                    [(m.login, m.data) for m in smtp.messages()])
            self.assertEqual(json.loads(seen["relay"][1][-1])["status"], CHALLENGE_STATUS[mechanism])
            self.assertEqual((seen["relay"][0], seen["relay"][2]), (535, 235))
            self.assertEqual(seen["relay"][3], [(b"alice", MESSAGE)])
            self.assertEqual(seen["relay"], seen["direct"])

    def test_a_server_without_the_mechanism(self):
        response = base64.b64encode(oauthbearer("alice", tokens["good"])).decode()
        for port in (xonly_smtp.port, xonly_relay.smtp_port):
            with self.subTest(port=port), smtplib.SMTP(HOST, port, timeout=TIMEOUT) as client:
                client.ehlo()
                code, reply = client.docmd("AUTH", "OAUTHBEARER " + response)
                self.assertEqual(code, 504, reply)
        self.assertIn("the SMTP server %s:%d does not offer OAUTHBEARER" % (HOST, xonly_smtp.port),
                      xonly_relay.stderr())

    def test_no_user_named(self):
        response = base64.b64encode(b"user=\x01auth=Bearer x\x01\x01").decode()
        for port in (smtp.port, relay.smtp_port):
            with self.subTest(port=port), smtplib.SMTP(HOST, port, timeout=TIMEOUT) as client:
                client.ehlo()
                code, _ = client.docmd("AUTH", "XOAUTH2 " + response)
                self.assertEqual(code, 535)
                self.assertEqual(client.noop()[0], 250)


class Msmtp(unittest.TestCase):
    def send(self, port, mechanism, token):
        with tempfile.NamedTemporaryFile("w", prefix="postwick-oauth-token-") as token_file:
            token_file.write(token)
            token_file.flush()
            run = subprocess.run(["msmtp", "--host=" + HOST, "--port=%d" % port, "--tls=off",
                                  "--auth=" + mechanism, "--user=alice", "--passwordeval=cat " + token_file.name,
                                  "--from=alice@example.test", "--debug", "carol@example.test"],
                                 input=MESSAGE, capture_output=True, timeout=TIMEOUT)
        output = run.stdout.decode(errors="replace") + run.stderr.decode(errors="replace")
        challenge = re.search(r"<-- 334 (\S+)", output)
        return run.returncode, challenge and json.loads(base64.b64decode(challenge.group(1))), output

    def test_both_mechanisms_good_and_expired(self):
        for mechanism in ("xoauth2", "oauthbearer"):
            for kind in ("good", "expired"):
                with self.subTest(mechanism=mechanism, kind=kind):
                    seen = {}
                    for target, port in (("direct", smtp.port), ("relay", relay.smtp_port)):
                        smtp.reset()
                        code, challenge, output = self.send(port, mechanism, tokens[kind])
                        seen[target] = (code, challenge, [m.data[-len(MESSAGE):] for m in smtp.messages()])
                    self.assertEqual(seen["relay"][0], 0 if kind == "good" else 77, output)
                    self.assertEqual(seen["relay"], seen["direct"])


if __name__ == "__main__":
    unittest.main()
