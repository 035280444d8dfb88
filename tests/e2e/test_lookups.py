"""Server names whose lookups never answer, end to end: many clients name accounts on
such servers and reset or close, and Postwick's threads and descriptors stay flat while
everyone else is greeted at once.

The round itself (hanging_lookups.py) runs in a mount and network namespace of its own,
where the name server is one of the round's that never answers; making one needs root.
"""

import json
import os
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SECONDS = 4.0
CLIENTS = 8
LOOKUP_THREADS = 8  # HostLookup::poolThreads


def namespaces_refused():
    """Why a private mount and network namespace cannot be had here, or None."""
    if os.geteuid() != 0:
        return "needs root, for a mount and network namespace whose name server is the test's own"
    if not shutil.which("unshare"):
        return "no unshare(1)"
    probe = subprocess.run(["unshare", "--mount", "--net", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        return "unshare refused: " + probe.stderr.strip()
    return None


class HangingLookups(unittest.TestCase):
    def test_threads_and_descriptors_stay_flat_and_others_are_greeted_at_once(self):
        refused = namespaces_refused()
        if refused:
            self.skipTest(refused)
        run = subprocess.run(["unshare", "--mount", "--net", sys.executable,
                              os.path.join(HERE, "hanging_lookups.py"), str(SECONDS), str(CLIENTS)],
                             capture_output=True, text=True, timeout=90, cwd=HERE)
        self.assertEqual(run.returncode, 0, run.stderr[-2000:])
        report = json.loads(run.stdout)
        print("\nhanging lookups:", json.dumps(report), file=sys.stderr)
        self.assertEqual(report["errors"], [])

        # Enough of a crowd to matter, most of it read before its reset and looked up.
        self.assertGreater(report["cycles"], 2000)
        self.assertGreater(report["lookups_asked"], 1000)

        before, peak, after = report["before"], report["peak"], report["after"]
        self.assertLessEqual(peak["threads"], before["threads"] + LOOKUP_THREADS)
        self.assertLessEqual(after["threads"], before["threads"] + LOOKUP_THREADS)
        # The sockets of the stuck lookups (two each at most), and the pairs of the clients
        # in flight with some room for those the core has not yet let go of.
        allowed = 2 * LOOKUP_THREADS + 8 * CLIENTS
        self.assertLessEqual(peak["descriptors"], before["descriptors"] + allowed)
        self.assertLessEqual(after["descriptors"], before["descriptors"] + allowed)
        # One lookup per name in flight: a query or two for each, not one per client.
        self.assertLessEqual(report["dns_queries"], 4 * 12)

        self.assertGreater(report["greetings"], 10)
        self.assertLess(report["greeting_max"], 1.0)

        # Clients that close while their lookups hang leave nothing behind: once they have
        # gone, long before the server bound, the descriptors are where they were before
        # them (the round above has brought every loop and lookup thread up), give or take
        # a pair still on its way out.
        closing = report["closing"]
        self.assertLessEqual(closing["after"], closing["before"] + CLIENTS, closing)
        self.assertEqual(closing["refused"], 0, closing)  # none of them held a slot

        # A client that waits is answered at its own bound, not held for ever.
        waiter = report["waiter"]
        self.assertTrue(waiter["reply"].startswith("-ERR"), waiter)
        self.assertGreater(waiter["seconds"], report["server_timeout"] - 0.2)
        self.assertLess(waiter["seconds"], report["server_timeout"] + 2.0)


if __name__ == "__main__":
    unittest.main()
