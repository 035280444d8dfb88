"""The per-address limits against one IPv6 host that uses many addresses of its /64.

The round itself (ipv6_network_limits.py) runs in a network namespace of its own, whose
loopback carries the /64; making one needs root.
"""

import json
import os
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
HOSTS = 24  # ipv6_network_limits.HOSTS
GREETING = "+OK 250\r\n"


def net_namespace_refused():
    """Why a network namespace of the test's own cannot be had here, or None."""
    if os.geteuid() != 0:
        return "needs root, for a network namespace with addresses of its own"
    if not shutil.which("unshare") or not shutil.which("ip"):
        return "no unshare(1) or ip(8)"
    probe = subprocess.run(["unshare", "--net", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        return "unshare refused: " + probe.stderr.strip()
    return None


class Ipv6Networks(unittest.TestCase):
    def test_an_ipv6_host_counts_with_every_address_of_its_network(self):
        # One connection from each of 24 addresses of one /64, none logged in.
        refused = net_namespace_refused()
        if refused:
            self.skipTest(refused)
        run = subprocess.run(["unshare", "--net", sys.executable,
                              os.path.join(HERE, "ipv6_network_limits.py")],
                             capture_output=True, text=True, timeout=60, cwd=HERE)
        self.assertEqual(run.returncode, 0, run.stderr[-2000:])
        report = json.loads(run.stdout)
        print("\nipv6 networks:", json.dumps(report), file=sys.stderr)
        for name, greeted in (("default", 16), ("per_address", 20), ("prefix_128", HOSTS)):
            with self.subTest(limits=name):
                got = report[name]
                self.assertEqual((got["greeted"], got["refused"]), (greeted, HOSTS - greeted), got)
                # Another /64, and IPv4, are other clients.
                self.assertEqual(got["other_network"], GREETING)
                self.assertEqual(got["ipv4"], GREETING)


if __name__ == "__main__":
    unittest.main()
