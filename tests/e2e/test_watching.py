"""What an operator watches: the metrics scrape, the line fail2ban reads, the summary line.

Real parts throughout: Dovecot and the SMTP test server behind the relay, Prometheus's
own promtool on the scrape, fail2ban's own fail2ban-regex with the packaged filter.
"""

import imaplib
import json
import os
import re
import shutil
import smtplib
import socket
import subprocess
import unittest
import urllib.error
import urllib.request

from dovecot_server import DovecotServer
from postwick_process import NOT_ON_WINDOWS, WINDOWS_PROGRAM, Postwick, wait_until
from smtp_server import SmtpServer

HOST = "127.0.0.1"
PASSWORD = "Watch-Secret-3301"
SOURCE = os.path.join(os.path.dirname(__file__), "..", "..")
FILTER = os.path.join(SOURCE, "packaging", "fail2ban", "filter.d", "postwick.conf")
SAMPLE = re.compile(r"^([a-z_]+)(\{[^}]*\})? (\S+)$")


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def scrape(port, path="/metrics"):
    with urllib.request.urlopen("http://%s:%d%s" % (HOST, port, path), timeout=10) as answer:
        return answer.read().decode()


def samples(text):
    """{'name{labels}': value} of a scrape, comments left out."""
    found = {}
    for line in text.splitlines():
        if line.startswith("#") or not line:
            continue
        match = SAMPLE.match(line)
        if not match:
            raise AssertionError("not a sample line: %r" % line)
        found[match.group(1) + (match.group(2) or "")] = float(match.group(3))
    return found


class PopClient:
    """A POP3 client from a chosen loopback source address, one command a line."""

    def __init__(self, port, source=HOST):
        self.sock = socket.create_connection((HOST, port), timeout=10, source_address=(source, 0))
        self.reader = self.sock.makefile("rb")
        self.greeting = self.reader.readline()

    def say(self, line):
        self.sock.sendall(line.encode() + b"\r\n")
        return self.reader.readline().decode()

    def close(self):
        self.reader.close()
        self.sock.close()


def imap_from(port, source, *lines):
    with socket.create_connection((HOST, port), timeout=10, source_address=(source, 0)) as s:
        reader = s.makefile("rb")
        reader.readline()
        answers = []
        for line in lines:
            s.sendall(line.encode() + b"\r\n")
            answers.append(reader.readline().decode())
        return answers


def accounts_for(dovecot, smtp):
    # name, POP3 server, SMTP server, sender, IMAP server
    return "ann\t%s:%d\t%s:%d\tann@example.org\t%s:%d\n" % (
        HOST, dovecot.port, HOST, smtp.port, HOST, dovecot.imap_port)


class Metrics(unittest.TestCase):
    def test_scrape_during_sessions_of_all_three_protocols(self):
        metrics_port = free_port()
        with DovecotServer({"ann": PASSWORD}, imap=True) as dovecot, \
                SmtpServer(auth=("ann", PASSWORD)) as smtp, \
                Postwick(accounts_for(dovecot, smtp),
                         extra_args=["--metrics-listen", "%s:%d" % (HOST, metrics_port)]) as pw:
            before = samples(scrape(metrics_port))

            pop = PopClient(pw.pop3_port)
            self.assertTrue(pop.say("USER ann").startswith("+OK"))
            self.assertTrue(pop.say("PASS " + PASSWORD).startswith("+OK"))
            imap = imaplib.IMAP4(HOST, pw.imap_port, timeout=10)
            imap.login("ann", PASSWORD)
            sender = smtplib.SMTP(HOST, pw.smtp_port, timeout=10)
            sender.login("ann", PASSWORD)
            during_text = scrape(metrics_port)
            during = samples(during_text)

            check = subprocess.run(["promtool", "check", "metrics"], input=during_text,
                                   capture_output=True, text=True, timeout=30)
            self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

            pop.say("QUIT")
            pop.close()
            imap.logout()
            sender.quit()
            refused = PopClient(pw.pop3_port)
            refused.say("USER ann")
            self.assertTrue(refused.say("PASS wrong").startswith("-ERR"))
            refused.close()
            self.assertIn("NO", imap_from(pw.imap_port, HOST, "a LOGIN nobody x")[0])
            self.assertTrue(wait_until(
                lambda: samples(scrape(metrics_port)).get('postwick_sessions{protocol="imap"}') == 0
                and samples(scrape(metrics_port)).get('postwick_sessions{protocol="pop3"}') == 0
                and samples(scrape(metrics_port)).get('postwick_sessions{protocol="smtp"}') == 0))
            after = samples(scrape(metrics_port))

        # What the test did, and by how much each sample must have moved since the first scrape.
        table = [
            ("three sessions open", during, 'postwick_sessions{protocol="pop3"}', 1),
            ("three sessions open", during, 'postwick_sessions{protocol="imap"}', 1),
            ("three sessions open", during, 'postwick_sessions{protocol="smtp"}', 1),
            ("all ended", after, 'postwick_sessions{protocol="pop3"}', 0),
            ("two POP3 clients", after, 'postwick_connections_total{protocol="pop3"}', 2),
            ("two IMAP clients", after, 'postwick_connections_total{protocol="imap"}', 2),
            ("one SMTP client", after, 'postwick_connections_total{protocol="smtp"}', 1),
            ("POP3 logged in", after, 'postwick_logins_total{protocol="pop3",result="routed"}', 1),
            ("IMAP logged in", after, 'postwick_logins_total{protocol="imap",result="routed"}', 1),
            ("SMTP logged in", after, 'postwick_logins_total{protocol="smtp",result="routed"}', 1),
            ("wrong POP3 password", after,
             'postwick_logins_total{protocol="pop3",result="server_refused"}', 1),
            ("IMAP login of nobody", after,
             'postwick_logins_total{protocol="imap",result="unknown_account"}', 1),
            ("four sessions reached a server", after, "postwick_session_duration_seconds_count", 4),
            ("nothing dialled", after, 'postwick_dials_total{result="failed"}', 0),
        ]
        for what, scrape_, name, delta in table:
            with self.subTest(what=what, sample=name):
                self.assertEqual(scrape_.get(name, 0) - before.get(name, 0), delta)
        for protocol in ("pop3", "imap", "smtp"):
            for direction in ("from_client", "from_server"):
                name = 'postwick_relayed_bytes_total{protocol="%s",direction="%s"}' % (protocol, direction)
                with self.subTest(sample=name):
                    self.assertGreater(after[name], before.get(name, 0))
        self.assertEqual(after['postwick_build_info{version="0.1.0"}'], 1)
        # No sample names a user or an address.
        self.assertFalse([name for name in after if "ann" in name or "127.0.0" in name])

    def test_only_metrics_is_served(self):
        metrics_port = free_port()
        with Postwick("", extra_args=["--metrics-listen", "%s:%d" % (HOST, metrics_port)]):
            self.assertIn("# TYPE postwick_sessions gauge", scrape(metrics_port))
            for path in ("/", "/metrics/x", "/favicon.ico"):
                with self.subTest(path=path), self.assertRaises(urllib.error.HTTPError) as answer:
                    scrape(metrics_port, path)
                self.assertEqual(answer.exception.code, 404)

    @unittest.skipIf(WINDOWS_PROGRAM, NOT_ON_WINDOWS)
    def test_off_by_default(self):
        with Postwick("") as pw:
            listening = subprocess.run(["ss", "-Hltnp"], capture_output=True, text=True).stdout
            ports = [line for line in listening.splitlines() if "pid=%d," % pw.process.pid in line]
        # POP3, SMTP, IMAP: nothing more.
        self.assertEqual(len(ports), 3, ports)


class Fail2ban(unittest.TestCase):
    @unittest.skipUnless(shutil.which("fail2ban-regex"), "fail2ban is not installed")
    def test_the_filter_finds_refused_logins_and_their_addresses(self):
        with DovecotServer({"ann": PASSWORD}, imap=True) as dovecot, \
                SmtpServer(auth=("ann", PASSWORD)) as smtp, \
                Postwick(accounts_for(dovecot, smtp)) as pw:
            # A good login, which must not be found.
            good = PopClient(pw.pop3_port)
            good.say("USER ann")
            self.assertTrue(good.say("PASS " + PASSWORD).startswith("+OK"))
            good.say("QUIT")
            good.close()
            # 127.0.0.2: a wrong POP3 password, then an IMAP login of an unknown account.
            wrong = PopClient(pw.pop3_port, "127.0.0.2")
            wrong.say("USER ann")
            self.assertTrue(wrong.say("PASS wrong").startswith("-ERR"))
            wrong.close()
            imap_from(pw.imap_port, "127.0.0.2", "a LOGIN nobody x")
            # 127.0.0.3: a wrong SMTP password, and an IMAP one whose name tries to forge
            # another address into the line.
            with smtplib.SMTP(HOST, pw.smtp_port, timeout=10, source_address=("127.0.0.3", 0)) as c:
                with self.assertRaises(smtplib.SMTPAuthenticationError):
                    c.login("ann", "wrong")
            imap_from(pw.imap_port, "127.0.0.3", 'a LOGIN "x from 10.9.9.9 (IMAP: y" x')
            self.assertTrue(wait_until(lambda: pw.stderr().count("login refused for ") == 4))
            log_path = os.path.join(pw.dir.name, "postwick.log")
            with open(log_path, "w") as log:
                log.write(pw.stderr())
            # As installed: beside the common definitions of Debian's fail2ban.
            filters = os.path.join(pw.dir.name, "filter.d")
            os.mkdir(filters)
            os.symlink("/etc/fail2ban/filter.d/common.conf", os.path.join(filters, "common.conf"))
            os.symlink(os.path.abspath(FILTER), os.path.join(filters, "postwick.conf"))
            run = subprocess.run(["fail2ban-regex", "--print-all-matched", "--datepattern", "{NONE}",
                                  log_path, os.path.join(filters, "postwick.conf")],
                                 capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertRegex(run.stdout, r"Failregex: 4 total")
        hosts = re.findall(r"^\|\s+.*login refused for \S+ from (\S+) \(", run.stdout, re.M)
        self.assertEqual(sorted(hosts), ["127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3"],
                         run.stdout)
        self.assertNotIn("10.9.9.9", " ".join(hosts))


class SummaryLine(unittest.TestCase):
    def test_one_key_value_line_a_session_on_standard_error(self):
        with DovecotServer({"ann": PASSWORD}, imap=True) as dovecot, \
                SmtpServer(auth=("ann", PASSWORD)) as smtp, \
                Postwick(accounts_for(dovecot, smtp), extra_args=["--verbose"]) as pw:
            pop = PopClient(pw.pop3_port)
            pop.say("USER ann")
            pop.say("PASS " + PASSWORD)
            pop.say("QUIT")
            pop.close()
            self.assertTrue(wait_until(lambda: "session protocol=" in pw.stderr()))
            log = pw.stderr()
        lines = [line for line in log.splitlines() if "session protocol=" in line]
        self.assertEqual(len(lines), 1, log)
        fields = dict(item.split("=", 1) for item in lines[0].split(" ")[2:])
        self.assertEqual(fields["protocol"], "pop3")
        self.assertEqual(fields["account"], "ann")
        self.assertEqual(fields["server"], "%s:%d" % (HOST, dovecot.port))
        self.assertGreater(int(fields["bytes_in"]), len("USER ann\r\nPASS \r\nQUIT\r\n"))
        self.assertGreater(int(fields["bytes_out"]), 0)
        self.assertGreaterEqual(float(fields["duration"]), 0)
        self.assertIn(fields["end"], ("client", "server"))

    def test_without_verbose_no_summary(self):
        with DovecotServer({"ann": PASSWORD}, imap=True) as dovecot, SmtpServer() as smtp, \
                Postwick(accounts_for(dovecot, smtp)) as pw:
            pop = PopClient(pw.pop3_port)
            pop.say("USER ann")
            pop.say("PASS " + PASSWORD)
            pop.say("QUIT")
            pop.close()
            wait_until(lambda: False, timeout=0.5)
            self.assertNotIn("session protocol=", pw.stderr())


JOURNAL_SOCKET = "/run/systemd/journal/socket"
JOURNAL_STDOUT = "/run/systemd/journal/stdout"


def journal_stream(identifier):
    """A stream into the journal, as systemd gives a service for its standard error."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(JOURNAL_STDOUT)
    # identifier, unit id, priority, level prefix, forward to syslog, kmsg, console
    s.sendall(("%s\n\n6\n0\n0\n0\n0\n" % identifier).encode())
    return s


class Journal(unittest.TestCase):
    @unittest.skipUnless(os.path.exists(JOURNAL_SOCKET) and shutil.which("journalctl"),
                         "no journal here: %s is not there (journald does not run)" % JOURNAL_SOCKET)
    def test_the_summary_is_a_journal_entry_with_its_fields(self):
        marker = "watch-%d" % os.getpid()
        stream = journal_stream(marker)
        info = os.fstat(stream.fileno())
        env = dict(os.environ, JOURNAL_STREAM="%d:%d" % (info.st_dev, info.st_ino))
        with DovecotServer({"ann": PASSWORD}, imap=True) as dovecot, SmtpServer() as smtp:
            pw = Postwick(accounts_for(dovecot, smtp), env=env, stderr=stream.fileno())
            try:
                pop = PopClient(pw.pop3_port)
                pop.say("USER ann")
                pop.say("PASS " + PASSWORD)
                pop.say("QUIT")
                pop.close()

                def entries():
                    run = subprocess.run(["journalctl", "--no-pager", "-o", "json",
                                          "_PID=%d" % pw.process.pid, "POSTWICK_PROTOCOL=pop3"],
                                         capture_output=True, text=True, timeout=10)
                    return [json.loads(line) for line in run.stdout.splitlines() if line.strip()]
                self.assertTrue(wait_until(lambda: entries(), timeout=10))
                entry = entries()[0]
            finally:
                pw.stop()
                stream.close()
        self.assertEqual(entry["POSTWICK_ACCOUNT"], "ann")
        self.assertEqual(entry["POSTWICK_SERVER"], "%s:%d" % (HOST, dovecot.port))
        self.assertGreater(int(entry["POSTWICK_BYTES_IN"]), 0)
        self.assertGreater(int(entry["POSTWICK_BYTES_OUT"]), 0)
        self.assertRegex(entry["POSTWICK_DURATION"], r"^\d+\.\d{3}$")
        self.assertIn(entry["POSTWICK_END"], ("client", "server"))

    def test_a_journal_stream_that_is_not_standard_error_is_not_the_journal(self):
        with DovecotServer({"ann": PASSWORD}, imap=True) as dovecot, SmtpServer() as smtp, \
                Postwick(accounts_for(dovecot, smtp), extra_args=["--verbose"],
                         env=dict(os.environ, JOURNAL_STREAM="1:1")) as pw:
            pop = PopClient(pw.pop3_port)
            pop.say("USER ann")
            pop.say("PASS " + PASSWORD)
            pop.say("QUIT")
            pop.close()
            self.assertTrue(wait_until(lambda: "session protocol=pop3" in pw.stderr()))


if __name__ == "__main__":
    unittest.main()
