"""--verbose: one line a conversation event, and never a secret or message content."""

import base64
import imaplib
import poplib
import re
import smtplib
import unittest

from dovecot_server import DovecotServer
from postwick_process import Postwick, wait_until
from smtp_server import SmtpServer

POP3_PASSWORD = "Pop3-Secret-4417"
SMTP_PASSWORD = "Smtp-Secret-9023"
POP3_BODY = b"Subject: fetched\r\n\r\nPOP3-BODY-MARKER-5521\r\n"
SMTP_BODY = b"Subject: sent\r\n\r\nSMTP-BODY-MARKER-7734\r\n"


class Verbose(unittest.TestCase):
    def test_events_are_told_and_secrets_never(self):
        with DovecotServer({"ann": POP3_PASSWORD}) as dovecot, \
                SmtpServer(auth=("ann", SMTP_PASSWORD)) as smtp:
            dovecot.set_messages("ann", [POP3_BODY])
            accounts = "ann\t127.0.0.1:%d\t127.0.0.1:%d\tann@example.org\n" % (dovecot.port, smtp.port)
            with Postwick(accounts, extra_args=["--verbose"]) as pw:
                pop = poplib.POP3("127.0.0.1", pw.pop3_port, timeout=10)
                pop.user("ann")
                pop.pass_(POP3_PASSWORD)
                self.assertIn(b"POP3-BODY-MARKER-5521", b"\r\n".join(pop.retr(1)[1]))
                pop.quit()
                stranger = poplib.POP3("127.0.0.1", pw.pop3_port, timeout=10)
                with self.assertRaises(poplib.error_proto):
                    stranger.user("nobody-here")
                stranger.close()

                with smtplib.SMTP("127.0.0.1", pw.smtp_port, timeout=10) as client:
                    client.login("ann", SMTP_PASSWORD)
                    client.sendmail("ann@example.org", ["bob@example.net"], SMTP_BODY)
                # And the LOGIN route, whose password goes in a line of its own.
                with smtplib.SMTP("127.0.0.1", pw.smtp_port, timeout=10) as client:
                    client.ehlo()
                    client.user, client.password = "ann", SMTP_PASSWORD
                    client.auth("LOGIN", client.auth_login, initial_response_ok=False)
                    client.sendmail("ann@example.org", ["bob@example.net"], SMTP_BODY)
                self.assertEqual(len(smtp.messages()), 2)
                # The second may come before the first has let go of its key.
                wait_until(lambda: len(re.findall(r"SMTP pair \d+: ended", pw.stderr())) == 2)
                log = pw.stderr()

        # Numbered in order for the life of the process, whatever the protocol.
        for event in ("POP3 pair 1: client 127.0.0.1:", "POP3 pair 1: account ann identified",
                      "POP3 pair 1: connecting to 127.0.0.1:%d" % dovecot.port,
                      "POP3 pair 1: server connected", "POP3 pair 1: ended; ",
                      "POP3 pair 2: account nobody-here is not in the accounts file",
                      "SMTP pair 3: account ann identified",
                      "SMTP pair 3: connecting to 127.0.0.1:%d" % smtp.port, "SMTP pair 3: ended; ",
                      "SMTP pair 4: account ann identified"):
            self.assertIn(event, log)
        self.assertRegex(log, r"POP3 pair 1: ended; [1-9]\d* bytes from the client, [1-9]\d* from the server")
        self.assertEqual(len(re.findall(r"SMTP pair \d+: account ann identified", log)), 2)  # PLAIN, LOGIN
        self.assertEqual(log.count("account nobody-here identified"), 0)  # unknown: never identified
        self.assertRegex(log, r"POP3 pair \d+: account nobody-here is not in the accounts file")

        plain = base64.b64encode(b"\0ann\0" + SMTP_PASSWORD.encode()).decode()
        login_password = base64.b64encode(SMTP_PASSWORD.encode()).decode()
        for secret in (POP3_PASSWORD, SMTP_PASSWORD, plain, login_password, "PASS", "AUTH",
                       "POP3-BODY-MARKER", "SMTP-BODY-MARKER", "Subject:"):
            self.assertNotIn(secret, log)

    def test_imap_logins_are_told_and_their_passwords_never(self):
        password = "Imap-Secret-6608"
        body = b"Subject: read\r\n\r\nIMAP-BODY-MARKER-3190\r\n"
        with DovecotServer({"ann": password}, imap=True) as dovecot:
            dovecot.set_messages("ann", [body])
            accounts = "ann\t\t\tann@example.org\t127.0.0.1:%d\n" % dovecot.imap_port
            with Postwick(accounts, extra_args=["--verbose"]) as pw:
                for login in ("login", "plain", "literal"):
                    with imaplib.IMAP4("127.0.0.1", pw.imap_port, timeout=10) as client:
                        if login == "login":
                            client.login("ann", password)
                        elif login == "plain":
                            client.authenticate("PLAIN", lambda _: b"\0ann\0" + password.encode())
                        else:
                            client.literal = password.encode()
                            client._simple_command("LOGIN", "ann")
                            client.state = "AUTH"
                        client.select("INBOX")
                        self.assertIn(b"IMAP-BODY-MARKER-3190", client.fetch("1", "(BODY[])")[1][0][1])
                        client.logout()
                wait_until(lambda: len(re.findall(r"IMAP pair \d+: ended", pw.stderr())) == 3)
                log = pw.stderr()

        self.assertEqual(len(re.findall(r"IMAP pair \d+: account ann identified", log)), 3)
        self.assertIn("IMAP pair 1: connecting to 127.0.0.1:%d" % dovecot.imap_port, log)
        plain = base64.b64encode(b"\0ann\0" + password.encode()).decode()
        for secret in (password, plain, "LOGIN", "AUTHENTICATE", "IMAP-BODY-MARKER", "Subject:"):
            self.assertNotIn(secret, log)


if __name__ == "__main__":
    unittest.main()
