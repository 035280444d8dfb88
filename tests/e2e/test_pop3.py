"""Mail clients fetch their mail through the relay from a real POP3 server (Dovecot).

Every message is checked three ways: through the relay, directly from Dovecot with the
same client, and against the file written into the maildir (in the form Dovecot sends
it: see dovecot_server.wire_form).
"""

import os
import poplib
import random
import re
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

from dovecot_server import DovecotServer, listed_size, wire_form
from postwick_process import Postwick

HOST = "127.0.0.1"
TIMEOUT = 30


def big_message(size, seed=5):
    """Random text of 7- and 8-bit bytes in lines of 0 to 998 octets, LF-ended as a
    maildir file holds them, with lines a dot-stuffer must get right sprinkled in."""
    rng = random.Random(seed)
    alphabet = bytes(range(0x20, 0x7F)) + b"\t" + bytes(range(0x80, 0x100))
    table = bytes(alphabet[i % len(alphabet)] for i in range(256))
    blob = rng.randbytes(size).translate(table)
    tricky = [b".", b"..", b"...", b". ", b".USER x", b"USER big", b"+OK", b"-ERR", b""]
    lines = []
    pos = 0
    while pos < len(blob):
        if rng.random() < 0.01:
            lines.append(rng.choice(tricky))
            continue
        length = rng.randint(0, 998)
        lines.append(blob[pos:pos + length])
        pos += length
    header = b"From: big@example.test\nSubject: twenty-one mebibytes\n\n"
    return header + b"\n".join(lines) + b"\n"


SMALL = b"From: a@example.test\nTo: reader@example.test\nSubject: one\n\nHello.\nSecond line.\n"
STORED_WITH_CRLF = b"Subject: two, stored with CRLF\r\n\r\nline\r\n\tindented\r\n"
# Lines the relay must never take for commands or replies once the pair is up.
LOOKS_LIKE_PROTOCOL = (b"Subject: protocol words\n\nUSER reader\nUSER\n+OK\n+OK 250\n-ERR no\n"
                       b".\n..\n.USER reader\n. \nQUIT\nCAPA\n\n.\n")
OPEN_LAST_LINE = b"Subject: four\n\nno line end at the end"


def expected_top(message, lines):
    head, _, body = wire_form(message).partition(b"\r\n\r\n")
    return head + b"\r\n\r\n" + b"".join(line + b"\r\n" for line in body.split(b"\r\n")[:-1][:lines])


def joined(lines):
    return b"".join(line + b"\r\n" for line in lines)


def curl(port, path, user, password, *extra):
    return subprocess.run(["curl", "-sS", "--max-time", str(TIMEOUT), *extra,
                           "pop3://%s:%d/%s" % (HOST, port, path), "-u", "%s:%s" % (user, password)],
                          capture_output=True, timeout=TIMEOUT + 10)


def transcript(port, lines, pipelined):
    """Everything a raw client receives: the lines sent all in one write, or each one
    after the reply to the one before (every reply here is one line)."""
    with socket.create_connection((HOST, port), timeout=10) as s:
        replies = s.makefile("rb")
        received = replies.readline()
        if pipelined:
            s.sendall(b"".join(lines))
        else:
            for line in lines:
                s.sendall(line)
                received += replies.readline()
        return received + replies.read()


class OneShotServer:
    """Accepts connections, sends them a fixed greeting (maybe none) and closes them."""

    def __init__(self, greeting):
        self.listener = socket.create_server((HOST, 0))
        self.port = self.listener.getsockname()[1]
        self.greeting = greeting
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with conn:
                conn.sendall(self.greeting)

    def close(self):
        self.listener.shutdown(socket.SHUT_RDWR)
        self.listener.close()
        self.thread.join(5)


dovecot = None
relay = None
ACCOUNTS = ""
USERS = {"reader": "r-secret", "deleter": "d-secret", "keeper": "k-secret", "raw": "w-secret", "sasl": "s-secret",
         "retrier": "t-secret"}
READER_MESSAGES = []


def account_line(user, server):
    return "%s\t%s\t%s:1\t%s@example.test\n" % (user, server, HOST, user)


def setUpModule():
    global dovecot, relay, ACCOUNTS
    READER_MESSAGES[:] = [SMALL, STORED_WITH_CRLF, big_message(21 * 2**20), LOOKS_LIKE_PROTOCOL, OPEN_LAST_LINE]
    dovecot = DovecotServer(USERS)
    try:
        dovecot.set_messages("reader", READER_MESSAGES)
        ACCOUNTS = "".join(account_line(user, "%s:%d" % (HOST, dovecot.port)) for user in USERS)
        relay = Postwick(ACCOUNTS)
    except BaseException:
        dovecot.stop()
        raise


def tearDownModule():
    if relay:
        relay.stop()
    if dovecot:
        dovecot.stop()


class RelayTestCase(unittest.TestCase):
    def run(self, result=None):
        # The servers' own accounts of a failure are the quickest way to its cause.
        failed = (len(result.failures) + len(result.errors)) if result else 0
        result = super().run(result)
        if result and len(result.failures) + len(result.errors) > failed:
            sys.stderr.write("\n--- dovecot log (end):\n%s\n--- postwick stderr:\n%s\n"
                             % (dovecot.log()[-6000:], relay.stderr()[-3000:]))
        return result

    def assertSameBytes(self, actual, expected, what):
        # Without the contents: a message of 20 MiB makes a useless, slow message.
        if actual == expected:
            return
        at = next((i for i, (a, b) in enumerate(zip(actual, expected)) if a != b), min(len(actual), len(expected)))
        self.fail("%s: %d bytes where %d were expected, the first difference at offset %d: %r instead of %r"
                  % (what, len(actual), len(expected), at, actual[max(0, at - 20):at + 20],
                     expected[max(0, at - 20):at + 20]))

    def pop3(self, port):
        client = poplib.POP3(HOST, port, timeout=TIMEOUT)
        self.addCleanup(client.close)
        return client

    def login(self, port, user):
        client = self.pop3(port)
        client.user(user)
        client.pass_(USERS[user])
        return client


class PoplibThroughTheRelay(RelayTestCase):
    def session(self, port):
        """What poplib gets for each command on the reader's mailbox, as bytes."""
        client = self.login(port, "reader")
        count, size = client.stat()
        seen = {"stat": b"%d %d" % (count, size)}
        for command, (response, lines, _) in (("list", client.list()), ("uidl", client.uidl())):
            seen[command] = response + b"\r\n" + joined(lines)
        for number in range(1, len(READER_MESSAGES) + 1):
            for lines in (0, 3):
                response, top, _ = client.top(number, lines)
                seen["top", number, lines] = response + b"\r\n" + joined(top)
            response, retrieved, _ = client.retr(number)
            seen["retr", number] = response + b"\r\n" + joined(retrieved)
        seen["quit"] = client.quit()
        return seen

    def test_every_command_on_every_message_as_directly_and_as_on_disk(self):
        through = self.session(relay.pop3_port)
        direct = self.session(dovecot.port)
        # Dovecot greets differently; from USER on the two sessions are the same bytes.
        self.assertEqual(through.keys(), direct.keys())
        for key in direct:
            self.assertSameBytes(through[key], direct[key], key)

        sizes = [listed_size(m) for m in READER_MESSAGES]
        self.assertEqual(through["stat"], b"%d %d" % (len(sizes), sum(sizes)))
        self.assertEqual(through["list"].split(b"\r\n")[1:-1],
                         [b"%d %d" % (n, size) for n, size in enumerate(sizes, 1)])
        uids = [line.split()[1] for line in through["uidl"].split(b"\r\n")[1:-1]]
        self.assertEqual(len(set(uids)), len(READER_MESSAGES))
        for number, message in enumerate(READER_MESSAGES, 1):
            retrieved = b"+OK %d octets\r\n" % listed_size(message) + wire_form(message)
            self.assertSameBytes(through["retr", number], retrieved, ("retr", number))
            for lines in (0, 3):
                self.assertSameBytes(through["top", number, lines], b"+OK\r\n" + expected_top(message, lines),
                                     ("top", number, lines))
        self.assertTrue(through["quit"].startswith(b"+OK"))

        # Left on the server: nothing was deleted, not a byte changed.
        self.assertEqual(dovecot.messages_on_disk("reader"), READER_MESSAGES)
        check = self.login(dovecot.port, "reader")
        self.assertEqual(check.uidl()[1], through["uidl"].split(b"\r\n")[1:-1])
        check.quit()

    def test_dele_then_quit_removes_that_message_only(self):
        messages = [b"Subject: keep 1\n\none\n", b"Subject: delete 2\n\ntwo\n", b"Subject: keep 3\n\nthree\n"]
        dovecot.set_messages("deleter", messages)
        client = self.login(relay.pop3_port, "deleter")
        self.assertTrue(client.dele(2).startswith(b"+OK"))
        self.assertEqual(client.list()[1], [b"1 %d" % listed_size(messages[0]), b"3 %d" % listed_size(messages[2])])
        self.assertTrue(client.quit().startswith(b"+OK"))

        self.assertEqual(dovecot.messages_on_disk("deleter"), [messages[0], messages[2]])
        check = self.login(dovecot.port, "deleter")
        self.assertEqual(check.stat(), (2, listed_size(messages[0]) + listed_size(messages[2])))
        self.assertEqual(joined(check.retr(2)[1]), wire_form(messages[2]))
        check.quit()

    def test_a_session_cut_off_before_quit_deletes_nothing(self):
        # Deletion happens only on QUIT: a relay that ends the server side with a QUIT of
        # its own when the client vanishes would delete what the user wanted kept.
        messages = [b"Subject: k1\n\none\n", b"Subject: k2\n\ntwo\n"]
        dovecot.set_messages("keeper", messages)
        client = self.login(relay.pop3_port, "keeper")
        self.assertTrue(client.dele(1).startswith(b"+OK"))
        client.close()
        ended = "pop3(keeper)"
        log = dovecot.wait_for_log(lambda text: any(ended in line and "Disconnected" in line
                                                    for line in text.splitlines()))
        self.assertIn("Disconnected: Connection closed", [l for l in log.splitlines() if ended in l][-1])
        self.assertEqual(dovecot.messages_on_disk("keeper"), messages)


class CurlThroughTheRelay(RelayTestCase):
    def test_retrieves_every_message_as_directly_and_as_on_disk(self):
        password = USERS["reader"]
        for number, message in enumerate(READER_MESSAGES, 1):
            with self.subTest(message=number):
                through = curl(relay.pop3_port, number, "reader", password)
                direct = curl(dovecot.port, number, "reader", password)
                self.assertEqual((through.returncode, through.stderr), (0, b""))
                self.assertSameBytes(through.stdout, wire_form(message), "through the relay")
                self.assertSameBytes(direct.stdout, through.stdout, "directly")

    def test_listing_and_unique_ids(self):
        password = USERS["reader"]
        listing = curl(relay.pop3_port, "", "reader", password)
        self.assertEqual(listing.returncode, 0, listing.stderr)
        self.assertEqual(listing.stdout, b"".join(b"%d %d\r\n" % (n, listed_size(m))
                                                  for n, m in enumerate(READER_MESSAGES, 1)))
        uidl = curl(relay.pop3_port, "", "reader", password, "-X", "UIDL")
        self.assertEqual(uidl.returncode, 0, uidl.stderr)
        self.assertEqual(uidl.stdout, curl(dovecot.port, "", "reader", password, "-X", "UIDL").stdout)
        self.assertEqual(len(uidl.stdout.splitlines()), len(READER_MESSAGES))


class WhatAUserMeets(RelayTestCase):
    def test_a_name_no_account_lists_is_refused_and_no_server_is_asked(self):
        with dovecot.connections_during() as seen:
            raw = transcript(relay.pop3_port, [b"USER stranger\r\n", b"PASS x\r\n"], pipelined=True)
            client = self.pop3(relay.pop3_port)
            with self.assertRaises(poplib.error_proto) as refused:
                client.user("stranger")
            after = client.file.read()
            through_curl = curl(relay.pop3_port, 1, "stranger", "x")
        self.assertEqual(seen, [])
        # One -ERR line for the USER, and the end: the PASS behind it is not answered.
        greeting, reply, rest = raw.split(b"\r\n", 2)
        self.assertEqual(greeting, b"+OK 250")
        self.assertTrue(reply.startswith(b"-ERR "), raw)
        self.assertEqual(rest, b"")
        self.assertTrue(refused.exception.args[0].startswith(b"-ERR "), refused.exception.args)
        self.assertEqual(after, b"")
        self.assertNotEqual(through_curl.returncode, 0)
        self.assertEqual(through_curl.stdout, b"")

    def test_a_wrong_password_gets_the_servers_answer_and_the_user_may_try_again(self):
        def fail_once_then_log_in(port):
            client = self.pop3(port)
            self.assertTrue(client.user("retrier").startswith(b"+OK"))
            with self.assertRaises(poplib.error_proto) as failed:
                client.pass_("wrong")
            # The same session: USER again goes to the same server, not to a new pair.
            self.assertTrue(client.user("retrier").startswith(b"+OK"))
            answer = client.pass_(USERS["retrier"])
            stat = client.stat()
            client.quit()
            return failed.exception.args[0], answer, stat

        dovecot.set_messages("retrier", [b"Subject: r\n\nr\n"])
        with dovecot.connections_during() as seen:
            through = fail_once_then_log_in(relay.pop3_port)
        self.assertEqual(len(seen), 1, seen)
        self.assertIn("Login: user=<retrier>", seen[0])
        self.assertEqual(through, fail_once_then_log_in(dovecot.port))
        self.assertTrue(through[0].startswith(b"-ERR"))

        self.assertNotEqual(curl(relay.pop3_port, 1, "retrier", "wrong").returncode, 0)

    def test_a_server_that_cannot_be_reached_gives_an_error_and_the_end(self):
        closed = socket.socket()  # bound, never listening: connections are refused
        closed.bind((HOST, 0))
        self.addCleanup(closed.close)
        silent, refusing = OneShotServer(b""), OneShotServer(b"-ERR [SYS/TEMP] too busy\r\n")
        self.addCleanup(silent.close)
        self.addCleanup(refusing.close)
        cases = [("refused", closed.getsockname()[1], None),
                 ("closes before its greeting", silent.port, None),
                 ("turns the client away", refusing.port, b"-ERR [SYS/TEMP] too busy\r\n")]
        relay.write_accounts(ACCOUNTS + "".join(account_line(name.replace(" ", "-"), "%s:%d" % (HOST, port))
                                                for name, port, _ in cases))
        self.addCleanup(relay.write_accounts, ACCOUNTS)
        for name, port, answer in cases:
            user = name.replace(" ", "-")
            with self.subTest(server=name):
                # One -ERR line for the USER, and then the end of the connection.
                received = transcript(relay.pop3_port, [b"USER %s\r\n" % user.encode()], pipelined=True)
                greeting, reply, rest = received.split(b"\r\n", 2)
                self.assertEqual(greeting, b"+OK 250")
                if answer:
                    self.assertEqual(reply + b"\r\n", answer)
                self.assertTrue(reply.startswith(b"-ERR "), received)
                self.assertEqual(rest, b"")

                client = self.pop3(relay.pop3_port)
                with self.assertRaises(poplib.error_proto):
                    client.user(user)
                self.assertEqual(client.file.read(), b"")
                self.assertNotEqual(curl(relay.pop3_port, 1, user, "x").returncode, 0)

    def test_any_case_of_user_identifies_and_pipelined_commands_keep_their_order(self):
        dovecot.set_messages("raw", [b"Subject: raw\n\nraw\n"])
        password = USERS["raw"].encode()
        for keyword, pipelined in ((b"USER", False), (b"user", False), (b"User", False),
                                   (b"USER", True), (b"user", True)):
            with self.subTest(keyword=keyword, pipelined=pipelined):
                lines = [keyword + b" raw\r\n", b"PASS " + password + b"\r\n", b"STAT\r\n", b"QUIT\r\n"]
                through = transcript(relay.pop3_port, lines, pipelined)
                direct = transcript(dovecot.port, lines, pipelined)
                greeting, _, replies = through.partition(b"\r\n")
                self.assertEqual(greeting, b"+OK 250")
                self.assertEqual(replies, direct.partition(b"\r\n")[2])
                self.assertEqual(replies.split(b"\r\n")[2], b"+OK 1 %d" % listed_size(b"Subject: raw\n\nraw\n"))


def mpop(port, user, mechanism, mailbox, uidls):
    """mpop fetching every message of the user into an mbox file, keeping them on the
    server, identified by the SASL mechanism given."""
    return subprocess.run(["mpop", "--host=%s" % HOST, "--port=%d" % port, "--tls=off",
                           "--auth=%s" % mechanism, "--user=%s" % user,
                           "--passwordeval=echo %s" % USERS[user], "--keep=on", "--only-new=off",
                           "--delivery=mbox,%s" % mailbox, "--uidls-file=%s" % uidls],
                          capture_output=True, timeout=TIMEOUT + 10)


NET_POP3 = r"""
use Net::POP3;
my ($port, $user, $password, $count) = @ARGV;
my $pop = Net::POP3->new("127.0.0.1", Port => $port, Timeout => 30) or die "connect\n";
my $capa = $pop->capa or die "capa\n";
print "sasl: $capa->{SASL}\n";
defined $pop->auth($user, $password) or die "auth: " . $pop->message;
my ($messages) = $pop->popstat;
print "messages: $messages\n";
for my $n (1 .. $count) { my $lines = $pop->get($n) or die "get $n\n"; print "message $n: ", scalar(@$lines), " lines\n"; }
$pop->quit;
"""


class SaslLogins(RelayTestCase):
    """Clients set to identify by SASL get through the relay as they do directly."""

    def setUp(self):
        dovecot.set_messages("sasl", [SMALL, STORED_WITH_CRLF])

    def test_mpop_with_auth_plain_and_login_gets_what_it_gets_directly(self):
        for mechanism in ("plain", "login"):
            fetched = {}
            for target, port in (("relay", relay.pop3_port), ("direct", dovecot.port)):
                with self.subTest(mechanism=mechanism, target=target), \
                        tempfile.TemporaryDirectory() as home:
                    mailbox = os.path.join(home, "mbox")
                    result = mpop(port, "sasl", mechanism, mailbox, os.path.join(home, "uidls"))
                    self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
                    with open(mailbox, "rb") as f:
                        stored = re.sub(rb"(?m)^From MAILER-DAEMON .*$", b"", f.read())
                        # mpop's own Received field carries the second of the fetch; the
                        # messages themselves have none.
                        fetched[target] = re.sub(rb"(?m)^Received: .*\n(?:[ \t].*\n)*", b"", stored)
            self.assertTrue(fetched["direct"])
            self.assertSameBytes(fetched["relay"], fetched["direct"], "what mpop stored, auth " + mechanism)

    def test_net_pop3_auth_through_the_relay(self):
        # Net::POP3 reads SASL from CAPA and takes a mechanism the server lists.
        with tempfile.NamedTemporaryFile("w", suffix=".pl") as script:
            script.write(NET_POP3)
            script.flush()
            outputs = {}
            for target, port in (("relay", relay.pop3_port), ("direct", dovecot.port)):
                result = subprocess.run(["perl", script.name, str(port), "sasl", USERS["sasl"], "2"],
                                        capture_output=True, timeout=TIMEOUT + 10)
                self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
                outputs[target] = result.stdout.decode().splitlines()
        self.assertEqual(outputs["relay"][0], "sasl: PLAIN LOGIN XOAUTH2 OAUTHBEARER")
        self.assertEqual(outputs["relay"][1:], outputs["direct"][1:])


if __name__ == "__main__":
    unittest.main()
