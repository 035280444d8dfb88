"""Two relays behind a TCP load balancer (HAProxy), one told with PROXY version 1 and
the other with version 2: mail goes through both, and each sees the real client."""

import os
import poplib
import re
import shutil
import socket
import subprocess
import tempfile
import unittest

from postwick_process import Postwick, wait_until
from scripted_server import ScriptedServer, pop3_script

HOST = "127.0.0.1"
CLIENT = "127.0.0.9"  # the mail program's machine, as the balancer sees it
MESSAGE = b"Subject: balanced\r\n\r\nthrough one of two relays\r\n"
HAPROXY = shutil.which("haproxy") or "/usr/sbin/haproxy"


class FromClient(poplib.POP3):
    def _create_socket(self, timeout):
        return socket.create_connection((self.host, self.port), timeout, source_address=(CLIENT, 0))


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


@unittest.skipUnless(os.path.exists(HAPROXY), "haproxy is not installed (Debian package haproxy)")
class BehindHaproxy(unittest.TestCase):
    def setUp(self):
        self.server = ScriptedServer(pop3_script([MESSAGE]))
        self.addCleanup(self.server.close)
        accounts = "ann\t%s:%d\t\tann@example.org\n" % (HOST, self.server.port)
        self.relays = [Postwick(accounts, extra_args=["--verbose", "--proxy-from", "127.0.0.1/32"])
                       for _ in range(2)]
        for relay in self.relays:
            self.addCleanup(relay.stop)
        self.place = tempfile.TemporaryDirectory(prefix="postwick-haproxy-")
        self.addCleanup(self.place.cleanup)
        self.port = free_port()
        config = os.path.join(self.place.name, "haproxy.cfg")
        with open(config, "w") as f:
            f.write("global\n  maxconn 256\n"
                    "defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 30s\n  timeout server 30s\n"
                    "frontend pop3\n  bind %s:%d\n  default_backend relays\n"
                    "backend relays\n  balance roundrobin\n"
                    "  server one %s:%d send-proxy\n  server two %s:%d send-proxy-v2\n"
                    % (HOST, self.port, HOST, self.relays[0].pop3_port, HOST, self.relays[1].pop3_port))
        self.haproxy = subprocess.Popen([HAPROXY, "-db", "-q", "-f", config], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)
        self.addCleanup(self.stop_haproxy)
        self.assertTrue(wait_until(self.listening, timeout=10), "haproxy did not start")

    def stop_haproxy(self):
        self.haproxy.terminate()
        self.haproxy.communicate(timeout=10)

    def listening(self):
        if self.haproxy.poll() is not None:
            raise AssertionError("haproxy ended: %s" % self.haproxy.stderr.read().decode())
        try:
            socket.create_connection((HOST, self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def fetch(self):
        """A whole session from the client's machine; its port, and the message."""
        client = FromClient(HOST, self.port, timeout=10)
        try:
            port = client.sock.getsockname()[1]
            client.user("ann")
            client.pass_("secret")
            _, lines, _ = client.retr(1)
            client.quit()
            return port, b"\r\n".join(lines) + b"\r\n"
        finally:
            client.close()

    def test_mail_goes_through_both_and_each_logs_the_real_client(self):
        ports = []
        for _ in range(4):
            port, message = self.fetch()
            self.assertEqual(message, MESSAGE)
            ports.append(port)
        pattern = r"client %s:(\d+) accepted" % re.escape(CLIENT)
        seen = lambda relay: [int(p) for p in re.findall(pattern, relay.stderr())]
        # Both relays served some (the balancer's own readiness probes take turns too),
        # and between them all four, each under the client's real address and port.
        self.assertTrue(wait_until(lambda: sum(len(seen(r)) for r in self.relays) == 4, timeout=5),
                        [r.stderr() for r in self.relays])
        self.assertEqual(sorted(seen(self.relays[0]) + seen(self.relays[1])), sorted(ports))
        for relay in self.relays:
            self.assertTrue(seen(relay), relay.stderr())
            self.assertNotIn("PROXY", relay.stderr())

    def test_a_refused_login_names_the_client_the_header_named(self):
        # haproxy takes turns, but a relay its health check found slow (a loaded machine)
        # misses a turn: refused logins go on until each relay has had one.
        refused = lambda relay: "login refused for " in relay.stderr()
        for _ in range(10):
            client = FromClient(HOST, self.port, timeout=10)
            with self.assertRaises(poplib.error_proto):
                client.user("nobody")
            client.close()
            if wait_until(lambda: all(refused(relay) for relay in self.relays), timeout=1):
                break
        # Through each relay, version 1 and version 2 of the header alike.
        for relay in self.relays:
            self.assertIn("postwick: login refused for nobody from %s (POP3: " % CLIENT, relay.stderr())


if __name__ == "__main__":
    unittest.main()
