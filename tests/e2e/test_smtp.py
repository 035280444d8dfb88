"""Mail sent through the SMTP relay by real clients reaches a real SMTP server unchanged.

Two aiosmtpd servers stand behind one postwick: an open one for the sender route and
one that requires AUTH for the login route. What a server stores is the DATA with the
dot-stuffing undone and without the closing "." line; the messages here are CR LF lines
ending in CR LF, so the stored bytes must be exactly the message given to the client
(swaks adds one CR LF of its own, see send_with_swaks).
"""

import base64
import os
import random
import re
import smtplib
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from postwick_process import Postwick
from smtp_server import SmtpServer

HOST = socket.gethostname().encode()
USER, PASSWORD = "bob", "secret"
SENDER = "alice@example.org"          # sender route, to the open server
LOGIN_SENDER = "bob@example.net"      # login route, to the AUTH server
SMALL_SENDER = "sam@example.org"      # sender route, to a server that takes 64 MiB at most
UNREACHABLE_SENDER = "carol@example.com"
RECIPIENT = "zoe@example.com"

USER_LINE = base64.b64encode(USER.encode()) + b"\r\n"
PLAIN = base64.b64encode(b"\0" + USER.encode() + b"\0" + PASSWORD.encode())
# How a client names its user: with the AUTH line, or in its answer to the prompt.
PLAIN_AT_ONCE = b"AUTH PLAIN " + PLAIN + b"\r\n"
PLAIN_PROMPTED = b"AUTH PLAIN\r\n" + PLAIN + b"\r\n"
LOGIN_AT_ONCE = b"AUTH LOGIN " + USER_LINE
LOGIN_PROMPTED = b"AUTH LOGIN\r\n" + USER_LINE

# Body lines a relay that still looks at the stream after the replay would take for
# commands, and lines that need dot-stuffing, the lone "." among them.
TRICKY_LINES = [
    b"EHLO mail.example", b"HELO mail.example", b"AUTH LOGIN", b"AUTH PLAIN " + PLAIN,
    b"MAIL FROM:<mallory@example.org>", b"mail from:<alice@example.org>",
    b"RCPT TO:<eve@example.org>", b"QUIT", b".", b"..", b".hidden", b". ",
]
EIGHT_BIT_LINE = bytes(b for b in range(256) if b not in b"\r\n")
SAMPLE = b"\r\n".join([
    b"From: Alice <alice@example.org>", b"To: Zoe <zoe@example.com>",
    b"Subject: through the relay", b"", b"Hello Zoe,", *TRICKY_LINES, EIGHT_BIT_LINE, b"",
])

servers = {}
postwick = None
closed_port = None


def setUpModule():
    global postwick, closed_port
    # Bound but not listening: connections to it are refused, and nobody else takes it.
    closed_port = socket.socket()
    closed_port.bind(("127.0.0.1", 0))
    unittest.addModuleCleanup(closed_port.close)
    servers["open"] = SmtpServer().start()
    unittest.addModuleCleanup(servers["open"].stop)
    servers["auth"] = SmtpServer(auth=(USER, PASSWORD)).start()
    unittest.addModuleCleanup(servers["auth"].stop)
    servers["small"] = SmtpServer(data_limit=64 * 1024 * 1024).start()
    unittest.addModuleCleanup(servers["small"].stop)
    accounts = "".join("%s\t\t127.0.0.1:%d\t%s\n" % row for row in [
        ("alice", servers["open"].port, SENDER),
        (USER, servers["auth"].port, LOGIN_SENDER),
        ("carol", closed_port.getsockname()[1], UNREACHABLE_SENDER),
        ("sam", servers["small"].port, SMALL_SENDER),
    ])
    postwick = Postwick(accounts)
    unittest.addModuleCleanup(postwick.stop)
    unittest.addModuleCleanup(check_postwick_survived)


def check_postwick_survived():
    # A sanitizer report ends the program; say so rather than leave only refused connections.
    err = postwick.stderr()
    if postwick.process.poll() is not None or "Sanitizer" in err or "runtime error" in err:
        raise AssertionError("postwick ended or reported: %s" % err)


class RecordingProxy:
    """Between a client and postwick: passes the bytes on and keeps them, in order."""

    def __init__(self, port):
        self._target = port
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self._lock = threading.Lock()
        self._chunks = []  # (side, bytes); "client" went to postwick, "relay" came from it
        self._sockets = []
        self._threads = []
        self._stopping = False
        self._accepter = threading.Thread(target=self._accept, daemon=True)
        self._accepter.start()

    def client_bytes(self):
        with self._lock:
            return b"".join(data for side, data in self._chunks if side == "client")

    def relay_bytes(self):
        with self._lock:
            return b"".join(data for side, data in self._chunks if side == "relay")

    def connections(self):
        with self._lock:
            return len(self._sockets) // 2

    def close(self):
        if self._stopping:
            return
        self._stopping = True
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=5).close()  # wakes accept()
        except OSError:
            pass
        self._accepter.join(5)
        self._listener.close()
        for s in self._sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for t in self._threads:
            t.join(5)
        for s in self._sockets:
            s.close()

    def _accept(self):
        while True:
            client, _ = self._listener.accept()
            if self._stopping:
                client.close()
                return
            relay = socket.create_connection(("127.0.0.1", self._target), timeout=10)
            relay.settimeout(None)
            with self._lock:
                self._sockets += [client, relay]
            for source, sink, side in ((client, relay, "client"), (relay, client, "relay")):
                t = threading.Thread(target=self._pump, args=(source, sink, side), daemon=True)
                t.start()
                self._threads.append(t)

    def _pump(self, source, sink, side):
        while True:
            try:
                data = source.recv(65536)
            except OSError:
                data = b""
            if not data:
                try:
                    sink.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                return
            with self._lock:
                self._chunks.append((side, data))
            try:
                sink.sendall(data)
            except OSError:
                return


def run(args):
    return subprocess.run(args, capture_output=True, timeout=60)


def message_file(test, data):
    with tempfile.NamedTemporaryFile(prefix="postwick-mail-", suffix=".eml", delete=False) as f:
        f.write(data)
    test.addCleanup(os.unlink, f.name)
    return f.name


def send_with_smtplib(test, port, sender, data, mechanism=None, initial_response=True):
    with smtplib.SMTP("127.0.0.1", port, timeout=30) as client:
        if mechanism:
            client.ehlo()
            client.user, client.password = USER, PASSWORD
            client.auth(mechanism, getattr(client, "auth_" + mechanism.lower()),
                        initial_response_ok=initial_response)
        client.sendmail(sender, [RECIPIENT], data)
    return data


def send_with_swaks(test, port, sender, data, mechanism=None, initial_response=None):
    # swaks decides the initial response itself: with PLAIN, never with LOGIN.
    args = ["swaks", "--server", "127.0.0.1:%d" % port, "--from", sender, "--to", RECIPIENT,
            "--data", "@" + message_file(test, data)]
    if mechanism:
        args += ["--auth", mechanism, "--auth-user", USER, "--auth-password", PASSWORD]
    result = run(args)
    test.assertEqual(result.returncode, 0, result.stdout.decode(errors="replace")[-2000:])
    # swaks puts CR LF . CR LF after the text even when it ends with a line end.
    return data + b"\r\n"


def send_with_curl(test, port, sender, data, mechanism=None, initial_response=False):
    args = ["curl", "-sS", "smtp://127.0.0.1:%d" % port, "--mail-from", sender, "--mail-rcpt",
            RECIPIENT, "--upload-file", message_file(test, data)]
    if mechanism:
        args += ["--user", "%s:%s" % (USER, PASSWORD), "--login-options", "AUTH=" + mechanism]
    if initial_response:
        args.append("--sasl-ir")
    result = run(args)
    test.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
    return data


def reply_codes(replies):
    return re.findall(rb"^(\d{3})[ -]", replies, re.M)


def sender_replay(client_bytes):
    """The relay's replay of the sender route and the client line that identified: the
    client's own hello verb, and its MAIL line (the server here offers all it names)."""
    hello = re.match(rb"(?i)(EHLO|HELO) ", client_bytes).group(1).upper()
    mail = re.search(rb"^mail from:[^\r\n]*\r\n", client_bytes, re.M | re.I).group()
    return [hello + b" " + HOST + b"\r\n", mail], mail


class RelayTest(unittest.TestCase):
    def setUp(self):
        self.reset_servers()

    def reset_servers(self):
        for server in servers.values():
            server.reset()

    def proxy(self):
        proxy = RecordingProxy(postwick.smtp_port)
        self.addCleanup(proxy.close)
        return proxy

    def assertSameBytes(self, got, expected):
        # assertEqual would print megabytes; the first difference is what helps.
        if got != expected:
            at = next((i for i, (a, b) in enumerate(zip(got, expected)) if a != b),
                      min(len(got), len(expected)))
            self.fail("got %d bytes, expected %d; first difference at %d: %r vs %r"
                      % (len(got), len(expected), at, got[at:at + 40], expected[at:at + 40]))

    def only_message(self, server, other):
        self.assertEqual(servers[other].sessions(), [])
        messages = servers[server].messages()
        self.assertEqual(len(messages), 1, messages)
        return messages[0]

    def assertNoServerContact(self):
        self.assertEqual([s for server in servers.values() for s in server.sessions()], [])


class RealClients(RelayTest):
    """Each client on each route: the message, the envelope, the replay and everything
    after it, byte for byte."""

    # client, route, mechanism, initial response; for the login route, what the client
    # sends up to the line that names the user
    CASES = [
        (send_with_smtplib, "sender", None, None, None),
        (send_with_swaks, "sender", None, None, None),
        (send_with_curl, "sender", None, None, None),
        (send_with_smtplib, "login", "PLAIN", True, PLAIN_AT_ONCE),
        (send_with_smtplib, "login", "PLAIN", False, PLAIN_PROMPTED),
        (send_with_smtplib, "login", "LOGIN", True, LOGIN_AT_ONCE),
        (send_with_smtplib, "login", "LOGIN", False, LOGIN_PROMPTED),
        (send_with_swaks, "login", "PLAIN", None, PLAIN_AT_ONCE),
        (send_with_swaks, "login", "LOGIN", None, LOGIN_PROMPTED),
        (send_with_curl, "login", "PLAIN", False, PLAIN_PROMPTED),
        (send_with_curl, "login", "LOGIN", True, LOGIN_AT_ONCE),
    ]

    def test_every_client_on_both_routes(self):
        for client, route, mechanism, initial_response, identified_by in self.CASES:
            with self.subTest(client=client.__name__, route=route, mechanism=mechanism,
                              initial_response=initial_response):
                self.reset_servers()
                proxy = self.proxy()
                sender = SENDER if route == "sender" else LOGIN_SENDER
                expected = client(self, proxy.port, sender, SAMPLE, mechanism, initial_response)
                proxy.close()

                server, other = ("open", "auth") if route == "sender" else ("auth", "open")
                message = self.only_message(server, other)
                self.assertSameBytes(message.data, expected)
                self.assertEqual((message.mail_from, message.rcpt_tos), (sender, [RECIPIENT]))
                self.assertEqual(message.login, None if route == "sender" else USER.encode())

                sent = proxy.client_bytes()
                if route == "sender":
                    replay, identified_by = sender_replay(sent)
                else:
                    self.assertIn(identified_by, sent)  # the path this row is about was taken
                    replay = [b"EHLO " + HOST + b"\r\n"] + (
                        [PLAIN_AT_ONCE] if mechanism == "PLAIN" else [b"AUTH LOGIN\r\n", USER_LINE])
                received = [line for kind, line in message.session.transcript() if kind != "reply"]
                self.assertEqual(received[:len(replay)], replay)
                # From the identification on, the server gets what the client sent.
                after = sent.index(identified_by) + len(identified_by)
                self.assertSameBytes(b"".join(received[len(replay):]), sent[after:])
                # Nothing these clients say is refused, locally or by the server.
                self.assertEqual([c for c in reply_codes(proxy.relay_bytes()) if c[:1] in b"45"], [])


def stuffed(lines):
    return [b"." + line if line.startswith(b".") else line for line in lines]


def large_message():
    """Over 8 MiB: a Base64 attachment of 76-column lines and a few very long lines."""
    rnd = random.Random(6)
    attachment = base64.encodebytes(rnd.randbytes(6 * 2**20)).replace(b"\n", b"\r\n")
    data = b"".join([
        b"From: alice@example.org\r\nSubject: large\r\nMIME-Version: 1.0\r\n",
        b"Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\n",
        b"0123456789abcdef" * 65536, b"\r\n",  # 1 MiB in one line
        b"." + b"x" * 200000 + b"\r\n", b".\r\n",
        b"--b\r\nContent-Transfer-Encoding: base64\r\n\r\n", attachment, b"--b--\r\n",
    ])
    assert len(data) >= 8 * 2**20
    return data


class MessageContent(RelayTest):
    def test_body_lines_like_commands_each_at_the_start_of_a_read(self):
        # Each line is sent only once the server has the one before, so every line
        # starts a new read in the relay: the place where a relay that still looks
        # for commands would take it for one.
        body = b"\r\n".join([b"Subject: one line at a time", b"", *TRICKY_LINES, b""])
        for route, server in (("sender", "open"), ("login", "auth")):
            with self.subTest(route=route):
                self.reset_servers()
                with smtplib.SMTP("127.0.0.1", postwick.smtp_port, timeout=30) as client:
                    if route == "login":
                        client.login(USER, PASSWORD)
                    self.assertEqual(client.mail(SENDER if route == "sender" else LOGIN_SENDER)[0], 250)
                    self.assertEqual(client.rcpt(RECIPIENT)[0], 250)
                    session = servers[server].wait_for_sessions()[0]
                    client.putcmd("data")
                    self.assertEqual(client.getreply()[0], 354)
                    for count, line in enumerate(stuffed(body.splitlines(keepends=True)), 1):
                        client.sock.sendall(line)
                        self.assertTrue(session.wait(lambda s: len(s.data_lines()) >= count),
                                        "%r never reached the server" % line)
                    client.sock.sendall(b".\r\n")
                    self.assertEqual(client.getreply()[0], 250)
                message = self.only_message(server, "auth" if server == "open" else "open")
                self.assertSameBytes(message.data, body)

    def test_message_of_8_mib_with_long_lines(self):
        data = large_message()
        for client, route, mechanism in ((send_with_smtplib, "sender", None),
                                         (send_with_curl, "login", "PLAIN")):
            with self.subTest(client=client.__name__, route=route):
                self.reset_servers()
                sender = SENDER if route == "sender" else LOGIN_SENDER
                expected = client(self, postwick.smtp_port, sender, data, mechanism)
                server, other = ("open", "auth") if route == "sender" else ("auth", "open")
                self.assertSameBytes(self.only_message(server, other).data, expected)

    def test_two_messages_in_one_session_after_a_login(self):
        # The login decides every transaction: the second sender is another account's,
        # and its message goes to the same server all the same.
        first = b"Subject: first\r\n\r\nOne.\r\n"
        second = b"Subject: second\r\n\r\nTwo.\r\n.\r\n"
        self.reset_servers()
        with smtplib.SMTP("127.0.0.1", postwick.smtp_port, timeout=30) as client:
            client.login(USER, PASSWORD)
            client.sendmail(LOGIN_SENDER, [RECIPIENT], first)
            self.assertEqual(client.noop()[0], 250)
            client.sendmail(SENDER, ["yann@example.com"], second)
        self.assertEqual(servers["open"].sessions(), [])
        [session] = servers["auth"].sessions()
        self.assertEqual([(m.mail_from, m.rcpt_tos, m.data) for m in session.messages],
                         [(LOGIN_SENDER, [RECIPIENT], first), (SENDER, ["yann@example.com"], second)])
        commands = session.commands()
        self.assertIn(b"noop\r\n", commands)
        self.assertIn(b"mail FROM:<%s> size=%d\r\n" % (SENDER.encode(), len(second)), commands)

    def test_the_second_sender_of_a_session_is_routed_by_its_own_account(self):
        # Without a login the second message goes to its own sender's server, which
        # here wants AUTH first: the client gets that server's refusal of its MAIL.
        first = b"Subject: first\r\n\r\nOne.\r\n"
        self.reset_servers()
        with smtplib.SMTP("127.0.0.1", postwick.smtp_port, timeout=30) as client:
            client.sendmail(SENDER, [RECIPIENT], first)
            with self.assertRaises(smtplib.SMTPSenderRefused) as refused:
                client.sendmail(LOGIN_SENDER, [RECIPIENT], first)
            self.assertEqual(refused.exception.smtp_code, 530)
            self.assertEqual(client.noop()[0], 250)
        [opened] = servers["open"].sessions()
        self.assertEqual([m.mail_from for m in opened.messages], [SENDER])
        # The old server's record of the QUIT may come a moment after the client's end.
        self.assertTrue(opened.wait(lambda s: s.commands()[-1:] == [b"QUIT\r\n"], 5.0),
                        opened.commands())
        [auth] = servers["auth"].sessions()
        self.assertEqual(auth.commands()[:2], [b"EHLO " + HOST + b"\r\n",
                                               b"mail FROM:<%s> size=%d\r\n" % (LOGIN_SENDER.encode(), len(first))])

    def test_a_message_larger_than_the_server_takes_is_refused_at_mail(self):
        # The SIZE the client declares reaches the server, whose 552 comes before any
        # of the message is sent.
        message = b"Subject: large\r\n\r\n" + (b"x" * 998 + b"\r\n") * 73000  # 73 MB, against 64 MiB
        for client_name in ("smtplib", "curl"):
            with self.subTest(client=client_name):
                self.reset_servers()
                proxy = RecordingProxy(postwick.smtp_port)
                self.addCleanup(proxy.close)
                started = time.monotonic()
                if client_name == "smtplib":
                    with smtplib.SMTP("127.0.0.1", proxy.port, timeout=30) as client:
                        with self.assertRaises(smtplib.SMTPSenderRefused) as refused:
                            client.sendmail(SMALL_SENDER, [RECIPIENT], message)
                        self.assertEqual(refused.exception.smtp_code, 552)
                else:
                    with tempfile.NamedTemporaryFile(suffix=".eml") as f:
                        f.write(message)
                        f.flush()
                        result = subprocess.run(
                            ["curl", "-sS", "smtp://127.0.0.1:%d" % proxy.port, "--mail-from", SMALL_SENDER,
                             "--mail-rcpt", RECIPIENT, "--upload-file", f.name], capture_output=True, timeout=60)
                    self.assertNotEqual(result.returncode, 0)
                    self.assertIn(b"552", result.stderr)
                took = time.monotonic() - started
                proxy.close()
                self.assertLess(took, 1.0)
                self.assertLess(len(proxy.client_bytes()), 1000)  # no message text went out
                [session] = servers["small"].sessions()
                self.assertEqual(session.data_lines(), [])
                self.assertNotIn(b"DATA\r\n", [c.upper() for c in session.commands()])
                self.assertRegex(session.commands()[1], rb"(?i)^mail from:<sam@example.org> size=\d+\r\n$")

    def test_commands_pipelined_behind_the_identifying_one(self):
        # A whole session in one write: what follows the identifying command is held
        # during the connection and the replay (more than the relay holds before it
        # stops reading) and must reach the server in order.
        body = b"".join(b"line %06d %s\r\n" % (n, b"z" * 80) for n in range(12000))
        tail = b"RCPT TO:<zoe@example.com>\r\nDATA\r\n" + body + b".\r\nQUIT\r\n"
        for route, server, other, identify, codes in (
                ("sender", "open", "auth", b"MAIL FROM:<%s>\r\n" % SENDER.encode(),
                 [b"220", b"250", b"250", b"250", b"354", b"250", b"221"]),
                ("login", "auth", "open",
                 PLAIN_AT_ONCE + b"MAIL FROM:<%s>\r\n" % LOGIN_SENDER.encode(),
                 [b"220", b"250", b"235", b"250", b"250", b"354", b"250", b"221"])):
            with self.subTest(route=route):
                self.reset_servers()
                with socket.create_connection(("127.0.0.1", postwick.smtp_port), timeout=30) as s:
                    s.sendall(b"EHLO client.example\r\n" + identify + tail)
                    replies = b""
                    while chunk := s.recv(65536):
                        replies += chunk
                self.assertEqual(re.findall(rb"^(\d{3}) ", replies, re.M), codes, replies)
                self.assertSameBytes(self.only_message(server, other).data, body)

    def test_bdat_is_answered_by_the_relay_and_its_chunk_never_reaches_the_server(self):
        # CHUNKING is not offered and this server does not take BDAT: it would read the
        # chunk as commands, and the hidden MAIL would be stored here, past the routing
        # that sends bob's mail to the AUTH server.
        chunk = (b"RSET\r\nMAIL FROM:<%s>\r\nRCPT TO:<%s>\r\nDATA\r\nSubject: hidden\r\n\r\nx\r\n"
                 b".\r\n" % (LOGIN_SENDER.encode(), RECIPIENT.encode()))
        with socket.create_connection(("127.0.0.1", postwick.smtp_port), timeout=30) as s:
            s.sendall(b"EHLO client.example\r\nMAIL FROM:<%s>\r\n" % SENDER.encode())
            s.sendall(b"BDAT %d LAST\r\n" % len(chunk) + chunk + b"RCPT TO:<%s>\r\nQUIT\r\n"
                      % RECIPIENT.encode())
            replies = b""
            while chunk_read := s.recv(65536):
                replies += chunk_read
        self.assertEqual(re.findall(rb"^(\d{3})[ -]", replies, re.M)[-4:],
                         [b"250", b"502", b"250", b"221"], replies)
        self.assertIn(b"\r\n502 5.5.1 ", replies)
        self.assertEqual(servers["auth"].sessions(), [])
        [session] = servers["open"].sessions()
        self.assertTrue(session.wait(lambda s: s.commands()[-1:] == [b"QUIT\r\n"], 5.0),
                        session.commands())
        self.assertEqual([c.split()[0].upper() for c in session.commands()],
                         [b"EHLO", b"MAIL", b"RCPT", b"QUIT"])
        self.assertEqual(session.messages, [])


class Refusals(RelayTest):
    """What a user meets when the account is unknown, the password wrong or the
    server away."""

    def test_unknown_sender_gets_550_without_a_server_and_may_try_again(self):
        with smtplib.SMTP("127.0.0.1", postwick.smtp_port, timeout=30) as client:
            with self.assertRaises(smtplib.SMTPSenderRefused) as refused:
                client.sendmail("mallory@example.org", [RECIPIENT], SAMPLE)
            self.assertEqual(refused.exception.smtp_code, 550)
            self.assertNoServerContact()
            client.sendmail(SENDER, [RECIPIENT], SAMPLE)
        message = self.only_message("open", "auth")
        self.assertSameBytes(message.data, SAMPLE)
        self.assertEqual(message.session.commands()[:2],
                         [b"EHLO " + HOST + b"\r\n", b"mail FROM:<alice@example.org> size=%d\r\n" % len(SAMPLE)])
        self.assertNotIn(b"mallory", b"".join(message.session.commands()))

    def test_unknown_login_gets_535_without_a_server_and_may_log_in_again(self):
        with smtplib.SMTP("127.0.0.1", postwick.smtp_port, timeout=30) as client:
            with self.assertRaises(smtplib.SMTPAuthenticationError) as refused:
                client.login("nobody", PASSWORD)
            self.assertEqual(refused.exception.smtp_code, 535)
            self.assertNoServerContact()
            client.login(USER, PASSWORD)
            client.sendmail(LOGIN_SENDER, [RECIPIENT], SAMPLE)
        message = self.only_message("auth", "open")
        self.assertSameBytes(message.data, SAMPLE)
        self.assertEqual(message.session.commands()[:2], [b"EHLO " + HOST + b"\r\n", PLAIN_AT_ONCE])

    def test_swaks_and_curl_refused_without_a_server(self):
        quiet = ["--silent", "1"]
        # client command, the code of the refusal, whether the client says QUIT after it
        cases = [
            (["swaks", *quiet, "--from", "mallory@example.org", "--to", RECIPIENT], b"550", True),
            (["swaks", *quiet, "--from", LOGIN_SENDER, "--to", RECIPIENT, "--auth", "LOGIN",
              "--auth-user", "nobody", "--auth-password", PASSWORD], b"535", True),
            (["curl", "-sS", "--mail-from", "mallory@example.org", "--mail-rcpt", RECIPIENT], b"550", True),
            (["curl", "-sS", "--mail-from", LOGIN_SENDER, "--mail-rcpt", RECIPIENT,
              "--user", "nobody:" + PASSWORD], b"535", False),
        ]
        for args, code, quits in cases:
            with self.subTest(args=" ".join(args)):
                self.reset_servers()
                proxy = self.proxy()
                if args[0] == "swaks":
                    args = args + ["--server", "127.0.0.1:%d" % proxy.port]
                else:
                    args = args[:1] + ["smtp://127.0.0.1:%d" % proxy.port, "--upload-file",
                                       message_file(self, SAMPLE)] + args[1:]
                result = run(args)
                proxy.close()
                self.assertNotEqual(result.returncode, 0)
                replies = re.findall(rb"^(\d{3}) ", proxy.relay_bytes(), re.M)
                self.assertIn(code, replies)
                self.assertEqual(b"QUIT\r\n" in proxy.client_bytes(), quits)
                if quits:
                    self.assertEqual(replies[-1], b"221")
                self.assertNoServerContact()

    def test_wrong_password_gets_the_servers_own_535_and_may_try_again(self):
        with smtplib.SMTP("127.0.0.1", postwick.smtp_port, timeout=30) as client:
            client.ehlo()
            client.user, client.password = USER, "wrong"
            with self.assertRaises(smtplib.SMTPAuthenticationError) as refused:
                client.auth("PLAIN", client.auth_plain)
            self.assertEqual((refused.exception.smtp_code, refused.exception.smtp_error),
                             (535, b"5.7.8 Authentication credentials invalid"))
            # The relay is a pipe by now: the second try goes to the server as it is.
            client.login(USER, PASSWORD)
            client.sendmail(LOGIN_SENDER, [RECIPIENT], SAMPLE)
        message = self.only_message("auth", "open")
        self.assertSameBytes(message.data, SAMPLE)
        wrong = base64.b64encode(b"\0bob\0wrong")
        self.assertEqual(message.session.commands()[:3],
                         [b"EHLO " + HOST + b"\r\n", b"AUTH PLAIN " + wrong + b"\r\n", PLAIN_AT_ONCE])

    def test_unreachable_server_gets_451_or_454_and_the_session_ends(self):
        for route in ("sender", "login"):
            with self.subTest(route=route):
                with smtplib.SMTP("127.0.0.1", postwick.smtp_port, timeout=30) as client:
                    if route == "sender":
                        with self.assertRaises(smtplib.SMTPSenderRefused) as refused:
                            client.sendmail(UNREACHABLE_SENDER, [RECIPIENT], SAMPLE)
                        self.assertEqual(refused.exception.smtp_code, 451)
                    else:
                        client.ehlo()
                        client.user, client.password = "carol", PASSWORD
                        with self.assertRaises(smtplib.SMTPAuthenticationError) as refused:
                            client.auth("PLAIN", client.auth_plain)
                        self.assertEqual(refused.exception.smtp_code, 454)
                    with self.assertRaises(smtplib.SMTPServerDisconnected):
                        client.noop()


if __name__ == "__main__":
    unittest.main()
