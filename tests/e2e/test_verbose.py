"""--verbose: one line a conversation event, and never a secret or message content."""

import base64
import imaplib
import poplib
import re
import smtplib
import socket
import unittest

from dovecot_server import DovecotServer
from postwick_process import Postwick, wait_until
from smtp_server import SmtpServer

POP3_PASSWORD = "Pop3-Secret-4417"
SMTP_PASSWORD = "Smtp-Secret-9023"
POP3_BODY = b"Subject: fetched\r\n\r\nPOP3-BODY-MARKER-5521\r\n"
SMTP_BODY = b"Subject: sent\r\n\r\nSMTP-BODY-MARKER-7734\r\n"
# Known to the relay in the tests of names that forge lines or hide passwords; its servers
# are never reached.
ALICE = "alice\t127.0.0.1:1\t127.0.0.1:1\talice@example.org\t127.0.0.1:1\n"


def plain(authzid, authcid, password):
    return base64.b64encode(b"\0".join((authzid, authcid, password))).decode()


def talk(port, *steps):
    """Reads the greeting, then for each step sends its bytes and reads one answer line."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        reader = s.makefile("rb")
        answers = [reader.readline()]
        for step in steps:
            s.sendall(step)
            answers.append(reader.readline())
        return answers


def log_lines(log):
    """Lines as a terminal shows them: a CR starts one as much as an LF does."""
    return re.split(r"[\r\n]", log)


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
        for event in ("POP3 pair 1: client 127.0.0.1:", "POP3 pair 1: account ann identified by USER",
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
        # The mechanism that named the account is told in Postwick's own words; no command
        # line of the client's is.
        self.assertEqual(re.findall(r"account ann identified by (\w+)", log), ["LOGIN", "PLAIN", "LOGIN"])
        commands = re.sub(r"identified by \w+", "identified", log)
        for secret in (password, plain, "LOGIN", "AUTHENTICATE", "IMAP-BODY-MARKER", "Subject:"):
            self.assertNotIn(secret, commands)


class PeerTextInTheLog(unittest.TestCase):
    """What a peer sends reaches the log escaped: it can neither start a line that looks
    like Postwick's own nor move a terminal's cursor."""

    def test_forged_names_are_escaped_on_every_path(self):
        def forged(protocol):
            return b"x\npostwick: %s pair 999: account bob identified" % protocol

        literal = forged(b"IMAP")
        with Postwick(ALICE, extra_args=["--verbose"]) as pw:
            # A literal carries any byte but NUL; a line reader ends lines at LF only.
            self.assertTrue(talk(pw.imap_port, b"a LOGIN {%d}\r\n" % len(literal),
                                 literal + b" pw\r\n")[1].startswith(b"+"))
            talk(pw.pop3_port, b"USER y\rpostwick: POP3 pair 999: account bob identified\r\n")
            talk(pw.smtp_port, b"EHLO c\r\n",
                 b"MAIL FROM:<z\rpostwick: SMTP pair 999: x\x1b[2J\x00\x7f\xc2\x9b@q>\r\n")
            talk(pw.smtp_port, b"EHLO c\r\n",
                 b"AUTH PLAIN %s\r\n" % plain(b"", forged(b"SMTP") + b"\\x0a", b"pw").encode())
            talk(pw.pop3_port, b"USER " + b"n" * 63 + b"\xc3\xbc" + b"m" * 100 + b"\r\n")
            wait_until(lambda: pw.stderr().count("is not in the accounts file") == 5)
            with open(pw.stderr_path, "rb") as f:
                raw = f.read()
            log = pw.stderr()

        for control in (b"\r", b"\x1b", b"\x00", b"\x7f", b"\xc2\x9b"):
            self.assertNotIn(control, raw)
        for line in log_lines(log):
            self.assertNotRegex(line, r"^postwick: \w+ pair 999")
        for escaped in (r"account x\x0apostwick: IMAP pair 999: account bob identified "
                        "is not in the accounts file",
                        r"account y\x0dpostwick: POP3 pair 999: account bob identified "
                        "is not in the accounts file",
                        r"account z\x0dpostwick: SMTP pair 999: x\x1b[2J\x00\x7f\xc2\x9b@q "
                        "is not in the accounts file",
                        # The peer's own backslash is doubled: no peer can write an escape.
                        r"account x\x0apostwick: SMTP pair 999: account bob identified\\x0a "
                        "is not in the accounts file",
                        # Cut at 64 bytes, even in the middle of a character.
                        "account " + "n" * 63 + r"\xc3... is not in the accounts file"):
            self.assertIn(escaped, log)


class PasswordsInNamePlaces(unittest.TestCase):
    """An unknown name is logged so that a user sees a typo; but where the exchange shows
    that the name's place holds the password, it is not."""

    def test_unknown_names_are_told_and_passwords_never(self):
        login_password = base64.b64encode(b"Login-Password-9956")
        with Postwick(ALICE, extra_args=["--verbose"]) as pw:
            attempts = (
                # Named by the user: the log shows the typo.
                (pw.pop3_port, b"USER Typo-Name-5150\r\n"),
                (pw.smtp_port, b"AUTH PLAIN %s\r\n" % plain(
                    b"", b"Plain-Typo-7781", b"Plain-Password-1174").encode()),
                # Shifted one place: the password in the name's field, none in its own.
                (pw.smtp_port, b"AUTH PLAIN %s\r\n" % plain(
                    b"alice", b"Shifted-Secret-2290", b"").encode()),
                (pw.pop3_port, b"AUTH PLAIN %s\r\n" % plain(
                    b"alice", b"Shifted-Secret-3301", b"").encode()),
                # Swapped: the password field names a known account.
                (pw.imap_port, b"a AUTHENTICATE PLAIN %s\r\n" % plain(
                    b"", b"Swapped-Secret-4412", b"alice").encode()),
                (pw.imap_port, b"a LOGIN Swapped-Secret-5523 alice\r\n"),
                # AUTH LOGIN's second answer is its password place.
                (pw.pop3_port, b"AUTH LOGIN %s\r\n" % base64.b64encode(b"Swapped-Secret-6634"),
                 b"%s\r\n" % base64.b64encode(b"alice")),
                # Over SMTP the server asks for that answer: sent at once, it is no command.
                (pw.smtp_port, b"AUTH LOGIN %s\r\n%s\r\n" % (
                    base64.b64encode(b"Login-Typo-8845"), login_password)),
            )
            for port, *steps in attempts:
                answers = talk(port, *steps)
                self.assertRegex(answers[-1], rb"^(-ERR|535|a NO)")
            wait_until(lambda: pw.stderr().count("is not in the accounts file") == len(attempts))
            log = pw.stderr()

        self.assertRegex(log, r"SMTP pair \d+: account Login-Typo-8845 is not in the accounts file")
        for secret in ("Plain-Password-1174", "Shifted-Secret", "Swapped-Secret", "alice",
                       "Login-Password", login_password.decode()):
            self.assertNotIn(secret, log)
        self.assertRegex(log, r"POP3 pair \d+: account Typo-Name-5150 is not in the accounts file")
        self.assertRegex(log, r"SMTP pair \d+: account Plain-Typo-7781 is not in the accounts file")
        self.assertEqual(len(re.findall(r"pair \d+: an account is not in the accounts file "
                                        r"\(its name is not shown", log)), 5)


if __name__ == "__main__":
    unittest.main()
