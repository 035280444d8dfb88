"""Mail fetched through the relay while it dials over NetworkManager: python-dbusmock's
NetworkManager on a private system bus, whose address postwick finds in
DBUS_SYSTEM_BUS_ADDRESS, and a real POP3 server (Dovecot) behind it.

The idle hang-up is not waited for here (it takes a minute); the dial-up layer's own
tests tick the countdown themselves.
"""

import os
import poplib
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from dovecot_server import DovecotServer, wire_form  # noqa: E402
from network_manager_mock import NetworkManagerMock  # noqa: E402
from postwick_process import Postwick, wait_until  # noqa: E402

HOST = "127.0.0.1"
TIMEOUT = 20
PASSWORDS = {"reader": "r-secret"}
MESSAGE = b"Subject: over the mobile line\n\nfetched after the dial\n"
LOGIN_FAILED = 10

dovecot = None
mock = None
profiles = {}


def setUpModule():
    global dovecot, mock
    dovecot = DovecotServer(PASSWORDS)
    unittest.addModuleCleanup(dovecot.stop)
    mock = NetworkManagerMock()
    unittest.addModuleCleanup(mock.stop)
    # In byte order "Mobile" comes first; the wired one is no outside link.
    for kind, name in (("gsm", "Mobile"), ("vpn", "VPN that fails"), ("pppoe", "VPN that hangs"),
                       ("802-3-ethernet", "Wired")):
        profiles[name] = mock.add_profile(kind, name)
    mock.plan(profiles["VPN that fails"], "fail", LOGIN_FAILED)
    mock.plan(profiles["VPN that hangs"], "hang")


class OverNetworkManager(unittest.TestCase):
    def relay(self, *args, bus=None):
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=bus or mock.address)
        accounts = "reader\t%s:%d\tsmtp.invalid\treader@example.test\n" % (HOST, dovecot.port)
        relay = Postwick(accounts, env=env, extra_args=["--verbose", *args])
        self.addCleanup(relay.stop)
        return relay

    def fetch(self, relay):
        dovecot.set_messages("reader", [MESSAGE])
        client = poplib.POP3(HOST, relay.pop3_port, timeout=TIMEOUT)
        self.addCleanup(client.close)
        client.user("reader")
        client.pass_(PASSWORDS["reader"])
        self.assertEqual(b"".join(line + b"\r\n" for line in client.retr(1)[1]), wire_form(MESSAGE))
        client.quit()

    def activations(self, name):
        return mock.calls("ActivateConnection").count(profiles[name])

    def test_a_pop3_fetch_dials_the_first_profile_and_relays_over_it(self):
        before = self.activations("Mobile")
        relay = self.relay("--link", "networkmanager")
        self.fetch(relay)
        self.assertEqual(self.activations("Mobile"), before + 1)
        self.assertIn(profiles["Mobile"], mock.active_profiles())
        log = relay.stderr()
        self.assertIn("postwick: dial-up: dialling Mobile\n", log)
        self.assertIn("postwick: dial-up: Mobile is up\n", log)

    def test_a_failed_dial_is_told_with_networkmanagers_reason_and_the_pair_connects(self):
        relay = self.relay("--link", "networkmanager", "--dial-entry", "VPN that fails")
        self.fetch(relay)
        self.assertIn("postwick: dial-up: dialling VPN that fails failed: NetworkManager could not "
                      "activate it: the login was refused\n", relay.stderr())

    def test_a_dial_that_hangs_past_the_dial_timeout_is_withdrawn_and_the_pair_connects(self):
        withdrawn = len(mock.calls("DeactivateConnection"))
        relay = self.relay("--link", "networkmanager", "--dial-entry", "VPN that hangs", "--dial-timeout", "1")
        asked = time.monotonic()
        self.fetch(relay)
        self.assertGreaterEqual(time.monotonic() - asked, 0.9)
        self.assertIn("failed: NetworkManager had not activated it after 1 s\n", relay.stderr())
        self.assertEqual(len(mock.calls("DeactivateConnection")), withdrawn + 1)
        self.assertNotIn(profiles["VPN that hangs"], mock.active_profiles())

    def test_auto_takes_networkmanager_when_it_offers_profiles_and_pppd_otherwise(self):
        relay = self.relay("--link", "auto")
        self.assertTrue(wait_until(lambda: "dial-up: over NetworkManager" in relay.stderr(), 5))
        nowhere = "unix:path=" + os.path.join(relay.dir.name, "no-bus")
        relay = self.relay("--link", "auto", bus=nowhere)
        self.assertTrue(wait_until(lambda: "dial-up: over pppd" in relay.stderr(), 5))

    def test_networkmanager_out_of_reach_is_said_at_start_up(self):
        relay = self.relay("--link", "networkmanager", bus="unix:path=/nonexistent/postwick-bus")
        self.assertTrue(wait_until(lambda: "nothing will be dialled" in relay.stderr(), 5), relay.stderr())
        self.fetch(relay)


if __name__ == "__main__":
    unittest.main()
