"""OAuth2 accounts whose tokens Postwick holds: the mail programs log in with the local
password given at consent (postwick --authorize, approved at the real authorisation
server), Postwick checks it and logs in to Dovecot and the SMTP server, which take tokens
alone, with XOAUTH2 or OAUTHBEARER. Clients that only know passwords must fetch and send
byte for byte; what goes wrong must say which account needs consent again.
"""

import base64
import imaplib
import os
import poplib
import re
import smtplib
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import oauth_server
from oauth_mail_servers import OAuthMailServers
from oauth_server import OAuthError
from postwick_process import Postwick, wait_until
from test_authorize import open_store
from test_oauth_servers import HOST, MESSAGE, TIMEOUT

PASSWORDS = {user: "local pw of " + user for user in ("alice", "bob", "carol", "dave", "erin", "frank")}
# A token that lives a little longer than the minute before its end in which it is
# refreshed: the second login right after the first takes it as it is.
NEAR_CLIENT, NEAR_LIFETIME = "mail-app-65s", 65
OAUTH_TIMEOUT = 3
# Every client's account at the provider: carol's tokens run out soon.
CLIENTS = {"carol": NEAR_CLIENT}


def setUpModule():
    global servers, oauth, relay, notify
    # dora is an account that serves devices: it has no local password.
    servers = OAuthMailServers({user: user + "-pw" for user in [*PASSWORDS, "dora"]},
                               clients=[oauth_server.installed_app_client(NEAR_CLIENT, NEAR_LIFETIME)])
    oauth = servers.oauth
    for user in PASSWORDS:
        servers.dovecot.set_messages(user, [MESSAGE])
    notify = ServiceManager()
    unittest.addModuleCleanup(notify.close)
    relay = Postwick("".join(servers.accounts_line(user) for user in PASSWORDS),
                     extra_args=["--verbose", "--oauth-timeout", str(OAUTH_TIMEOUT),
                                 # Twenty clients of one address at once.
                                 "--max-per-address", "64", "--max-unidentified", "64"],
                     files={"oauth.txt": oauth_lines(PASSWORDS)},
                     env=dict(os.environ, NOTIFY_SOCKET=notify.path))
    unittest.addModuleCleanup(relay.stop)
    for user in PASSWORDS:
        authorize(user)


def oauth_lines(users):
    return "".join(servers.oauth_line(user, CLIENTS.get(user, oauth_server.PUBLIC_CLIENT)) for user in users)


class ServiceManager:
    """The service manager's notification socket, read all the time (a full queue would
    lose the relay's messages): the last STATUS= text the relay sent."""

    def __init__(self):
        self.place = tempfile.TemporaryDirectory(prefix="postwick-notify-")
        self.path = os.path.join(self.place.name, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.sock.settimeout(0.2)
        self.last = None
        self.running = True
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while self.running:
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            for field in data.decode(errors="replace").split("\n"):
                if field.startswith("STATUS="):
                    self.last = field

    def status_with(self, text, timeout=10.0):
        """The status as it stands once it holds text, or None."""
        wait_until(lambda: self.last is not None and text in self.last, timeout)
        return self.last if self.last is not None and text in self.last else None

    def close(self):
        self.running = False
        self.reader.join()
        self.sock.close()
        self.place.cleanup()


def authorize(user, through=None):
    servers.authorize((through or relay).accounts_path, user, PASSWORDS.get(user), timeout=TIMEOUT)


def store_of(user):
    return os.path.join(os.path.dirname(relay.accounts_path), "tokens", user + ".token")


def refreshes():
    return [r for r in oauth.requests() if r["path"] == "/token" and r["grant_type"] == "refresh_token"]


def pop3_fetch(user, password):
    """USER and PASS, then the first message as poplib hands it over."""
    client = poplib.POP3(HOST, relay.pop3_port, timeout=TIMEOUT)
    try:
        client.user(user)
        client.pass_(password)
        _, lines, _ = client.retr(1)
        return b"\r\n".join(lines) + b"\r\n"
    finally:
        client.quit()


def lines_over(port, lines):
    """Each line sent in turn over one connection, and the answer line to each (after the
    greeting)."""
    with socket.create_connection((HOST, port), timeout=TIMEOUT) as sock:
        stream = sock.makefile("rb")
        stream.readline()
        answers = []
        for line in lines:
            sock.sendall(line + b"\r\n")
            answer = stream.readline()
            # SMTP's EHLO has many lines, the last one answers; IMAP's untagged lines
            # come before the tagged answer.
            while re.match(rb"^\d{3}-", answer) or answer.startswith(b"* "):
                answer = stream.readline()
            answers.append(answer)
        return answers


def plain(user, password):
    return base64.b64encode(b"\0%s\0%s" % (user.encode(), password.encode()))


def b64(text):
    return base64.b64encode(text.encode())


# The password logins of every protocol, as lines: (protocol, port name, lines, where the
# answer to the login is, how it starts when the password is right and when it is not).
def password_logins(user, password):
    return (
        ("POP3 USER/PASS", "pop3_port", [b"USER " + user.encode(), b"PASS " + password.encode()], 1,
         b"+OK", b"-ERR [AUTH]"),
        ("POP3 AUTH PLAIN", "pop3_port", [b"AUTH PLAIN " + plain(user, password)], 0, b"+OK", b"-ERR [AUTH]"),
        ("POP3 AUTH LOGIN", "pop3_port", [b"AUTH LOGIN", b64(user), b64(password)], 2, b"+OK", b"-ERR [AUTH]"),
        ("IMAP LOGIN", "imap_port", [b'a1 LOGIN %s "%s"' % (user.encode(), password.encode())], 0, b"a1 OK",
         b"a1 NO [AUTHENTICATIONFAILED]"),
        ("IMAP AUTHENTICATE PLAIN", "imap_port", [b"a1 AUTHENTICATE PLAIN " + plain(user, password)], 0, b"a1 OK",
         b"a1 NO [AUTHENTICATIONFAILED]"),
        ("SMTP AUTH PLAIN", "smtp_port", [b"EHLO client", b"AUTH PLAIN " + plain(user, password)], 1, b"235 ",
         b"535 "),
        ("SMTP AUTH LOGIN", "smtp_port", [b"EHLO client", b"AUTH LOGIN " + b64(user), b64(password)], 2, b"235 ",
         b"535 "),
    )


class FirstLogin(unittest.TestCase):
    def test_every_password_login_of_every_protocol(self):
        for name, port, lines, at, good, _ in password_logins("alice", PASSWORDS["alice"]):
            with self.subTest(login=name):
                answers = lines_over(getattr(relay, port), lines)
                self.assertTrue(answers[at].startswith(good), answers)
        self.assertRegex(relay.stderr(), r"POP3 pair \d+: account alice identified by USER")
        self.assertNotIn(PASSWORDS["alice"], relay.stderr())
        self.assertNotIn(PASSWORDS["alice"], servers.dovecot.log())

    def test_poplib_imaplib_and_smtplib_fetch_and_send_byte_for_byte(self):
        self.assertEqual(pop3_fetch("alice", PASSWORDS["alice"]), MESSAGE)
        with imaplib.IMAP4(HOST, relay.imap_port, timeout=TIMEOUT) as imap:
            imap.login("alice", PASSWORDS["alice"])
            imap.select("INBOX", readonly=True)
            _, data = imap.fetch("1", "(BODY.PEEK[])")
            self.assertEqual(data[0][1], MESSAGE)
        for mechanism in ("PLAIN", "LOGIN"):
            with self.subTest(mechanism=mechanism):
                servers.smtp.reset()
                with smtplib.SMTP(HOST, relay.smtp_port, timeout=TIMEOUT) as client:
                    client.ehlo()
                    client.user, client.password = "alice", PASSWORDS["alice"]
                    client.auth(mechanism, getattr(client, "auth_" + mechanism.lower()))
                    client.sendmail("alice@example.test", ["carol@example.test"], MESSAGE)
                self.assertEqual([(m.login, m.data) for m in servers.smtp.messages()], [(b"alice", MESSAGE)])

    def test_fetchmail_and_msmtp(self):
        with tempfile.TemporaryDirectory(prefix="postwick-held-") as place:
            rc = os.path.join(place, "fetchmailrc")
            out = os.path.join(place, "delivered")
            with open(rc, "w") as f:
                f.write('set no syslog\npoll %s protocol pop3 port %d\n'
                        '  user "alice" there with password "%s" is root here\n'
                        '  sslproto "" keep fetchall\n  mda "cat >> %s"\n'
                        % (HOST, relay.pop3_port, PASSWORDS["alice"], out))
            os.chmod(rc, 0o600)
            run = subprocess.run(["fetchmail", "-f", rc, "--nodetach", "-v", "--idfile", os.path.join(place, "ids"),
                                  "--pidfile", os.path.join(place, "pid")],
                                 capture_output=True, timeout=TIMEOUT + 30,
                                 env=dict(os.environ, HOME=place, FETCHMAILHOME=place))
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            with open(out, "rb") as f:
                self.assertTrue(f.read().endswith(MESSAGE.replace(b"\r\n", b"\n")))

            servers.smtp.reset()
            password = os.path.join(place, "password")
            with open(password, "w") as f:
                f.write(PASSWORDS["alice"])
            run = subprocess.run(["msmtp", "--host=" + HOST, "--port=%d" % relay.smtp_port, "--tls=off",
                                  "--auth=plain", "--user=alice", "--passwordeval=cat " + password,
                                  "--from=alice@example.test", "carol@example.test"],
                                 input=MESSAGE, capture_output=True, timeout=TIMEOUT)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            self.assertEqual([(m.login, m.data[-len(MESSAGE):]) for m in servers.smtp.messages()],
                             [(b"alice", MESSAGE)])


class OAuthBearerOnly(unittest.TestCase):
    """Servers that offer OAUTHBEARER alone are logged in to with it."""

    @classmethod
    def setUpClass(cls):
        only = OAuthMailServers({"alice": "alice-pw"}, mechanisms=("OAUTHBEARER",), oauth=oauth)
        only.dovecot.set_messages("alice", [MESSAGE])
        cls.relay = Postwick(only.accounts_line("alice"), files={"oauth.txt": oauth_lines(["alice"])})
        cls.addClassCleanup(cls.relay.stop)
        authorize("alice", through=cls.relay)

    def test_every_protocol(self):
        for name, port, lines, at, good, _ in password_logins("alice", PASSWORDS["alice"]):
            if name not in ("POP3 USER/PASS", "IMAP LOGIN", "SMTP AUTH PLAIN"):
                continue  # the other logins take the same way to the server
            with self.subTest(login=name):
                answers = lines_over(getattr(self.relay, port), lines)
                self.assertTrue(answers[at].startswith(good), answers)


class Devices(unittest.TestCase):
    """A copier that sends without logging in, as an account that serves devices at
    127.0.0.1: its MAIL FROM goes with the account's token; from elsewhere it is refused."""

    @classmethod
    def setUpClass(cls):
        cls.servers = servers
        cls.relay = Postwick(cls.servers.accounts_line("dora"),
                             files={"oauth.txt": oauth_lines(["dora"]) + "dora\tdevices\t127.0.0.1\n",
                                    "machine.key": os.urandom(32)})
        cls.addClassCleanup(cls.relay.stop)
        authorize("dora", through=cls.relay)

    def send(self, source):
        self.servers.smtp.reset()
        with smtplib.SMTP(HOST, self.relay.smtp_port, timeout=TIMEOUT, source_address=(source, 0)) as client:
            client.ehlo()
            return client.sendmail("dora@example.test", ["carol@example.test"], MESSAGE)

    def test_an_allowed_address_sends_with_the_token_another_is_an_unknown_sender(self):
        self.assertEqual(self.send("127.0.0.1"), {})
        self.assertEqual([(m.login, m.data) for m in self.servers.smtp.messages()], [(b"dora", MESSAGE)])
        with self.assertRaises(smtplib.SMTPSenderRefused) as refused:
            self.send("127.0.0.2")
        self.assertEqual((refused.exception.smtp_code, refused.exception.smtp_error),
                         (550, b"5.1.0 Unknown sender"))
        self.assertEqual(self.servers.smtp.messages(), [])


class WrongPassword(unittest.TestCase):
    def test_refused_after_a_delay_and_nothing_goes_to_the_provider_or_the_server(self):
        for name, port, lines, at, _, refused in password_logins("alice", "not " + PASSWORDS["alice"]):
            with self.subTest(login=name):
                provider_before = len(oauth.requests())
                connects_before = relay.stderr().count("connecting to")
                started = time.monotonic()
                answers = lines_over(getattr(relay, port), lines)
                took = time.monotonic() - started
                self.assertTrue(answers[at].startswith(refused), answers)
                self.assertGreaterEqual(took, 1.0)
                self.assertEqual(len(oauth.requests()), provider_before)
                self.assertEqual(relay.stderr().count("connecting to"), connects_before)
        self.assertRegex(relay.stderr(), r"login refused for alice from 127\.0\.0\.1 \(POP3: ")

    def test_the_delay_holds_up_no_other_client(self):
        waiting = threading.Thread(target=lines_over, args=(relay.pop3_port, [b"USER alice", b"PASS wrong"]))
        waiting.start()
        time.sleep(0.2)
        started = time.monotonic()
        self.assertEqual(lines_over(relay.pop3_port, [b"CAPA"])[0], b"+OK capability list follows\r\n")
        self.assertLess(time.monotonic() - started, 0.5)
        waiting.join()


class Refresh(unittest.TestCase):
    def test_an_expired_token_is_refreshed_once_for_twenty_clients_at_once(self):
        self.assertEqual(pop3_fetch("carol", PASSWORDS["carol"]), MESSAGE)
        # Right after, the token is current: no refresh.
        before = len(refreshes())
        self.assertEqual(pop3_fetch("carol", PASSWORDS["carol"]), MESSAGE)
        self.assertEqual(len(refreshes()), before)
        # Within a minute of its end it counts as expired.
        time.sleep(NEAR_LIFETIME - 60 + 1)
        results = [None] * 20
        start = threading.Barrier(len(results))

        def log_in(i):
            start.wait()
            try:
                results[i] = pop3_fetch("carol", PASSWORDS["carol"])
            except Exception as error:  # noqa: BLE001 - the failure is what the test shows
                results[i] = error

        threads = [threading.Thread(target=log_in, args=(i,)) for i in range(len(results))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(results, [MESSAGE] * len(results))
        self.assertEqual(len(refreshes()), before + 1)

    def test_a_rotated_refresh_token_is_on_disk_and_the_old_one_refused(self):
        first = open_store(store_of("dave"), PASSWORDS["dave"])
        self.assertEqual(pop3_fetch("dave", PASSWORDS["dave"]), MESSAGE)
        rotated = open_store(store_of("dave"), PASSWORDS["dave"])
        self.assertNotEqual(rotated, first)
        with self.assertRaises(OAuthError) as spent:
            oauth.refresh(first)
        self.assertEqual(spent.exception.error, "invalid_grant")


class TemporaryFailures(unittest.TestCase):
    def assert_needs_consent(self, user, why):
        for name, port, lines, at, _, _ in password_logins(user, PASSWORDS[user]):
            with self.subTest(login=name):
                answer = lines_over(getattr(relay, port), lines)[at]
                expected = {"pop3_port": b"-ERR [SYS/TEMP] ", "imap_port": b"a1 NO [UNAVAILABLE] ",
                            "smtp_port": b"454 4.7.0 "}[port]
                self.assertTrue(answer.startswith(expected), answer)
        self.assertTrue(wait_until(lambda: re.search(r"%s: .*%s.*postwick --authorize %s" % (user, why, user),
                                                     relay.stderr())), relay.stderr()[-2000:])
        self.assertIsNotNone(notify.status_with("postwick --authorize " + user))

    def test_consent_withdrawn(self):
        oauth.revoke(open_store(store_of("bob"), PASSWORDS["bob"]))
        self.assert_needs_consent("bob", "invalid_grant|withdrawn|expired")
        # Consent given anew mends it.
        authorize("bob")
        self.assertEqual(pop3_fetch("bob", PASSWORDS["bob"]), MESSAGE)
        # Then the live status no longer asks for it.
        self.assertTrue(wait_until(lambda: "authorize bob" not in (notify.last or ""), 10), notify.last)

    def test_a_damaged_store_concerns_its_account_alone(self):
        with open(store_of("frank"), "rb") as f:
            whole = f.read()
        sealed = re.search(rb"\nrefresh (\S+)", whole)
        flipped = bytearray(whole)
        flipped[sealed.start(1) + 4] ^= 1
        for kind, damaged in (("truncated", whole[:len(whole) // 2]), ("corrupted", bytes(flipped))):
            with self.subTest(kind=kind):
                with open(store_of("frank"), "wb") as f:
                    f.write(damaged)
                self.assert_needs_consent("frank", "token store")
                self.assertEqual(pop3_fetch("alice", PASSWORDS["alice"]), MESSAGE)
        self.assertNotIn("postwick --authorize alice", relay.stderr())

    def test_provider_down_waits_no_longer_than_the_timeout(self):
        # The issuer's metadata is known (another account's login read it): what waits is
        # erin's first refresh.
        self.assertEqual(pop3_fetch("alice", PASSWORDS["alice"]), MESSAGE)
        before = len(refreshes())
        with oauth.unresponsive():
            started = time.monotonic()
            answer = lines_over(relay.pop3_port, [b"USER erin", b"PASS " + PASSWORDS["erin"].encode()])[1]
            took = time.monotonic() - started
        # The provider takes the request once it runs again; told before the next test counts.
        self.assertTrue(wait_until(lambda: len(refreshes()) > before))
        self.assertTrue(answer.startswith(b"-ERR [SYS/TEMP] "), answer)
        self.assertGreaterEqual(took, OAUTH_TIMEOUT - 0.5)
        self.assertLess(took, OAUTH_TIMEOUT + 5)
        self.assertRegex(relay.stderr(), r"erin: the provider cannot be reached")


if __name__ == "__main__":
    unittest.main()
