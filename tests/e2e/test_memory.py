"""What the relay keeps of a burst of clients once they have gone, end to end: thousands of
connections held at once on both protocols, then closed, and the resident memory weighed
against that before them.
"""

import os
import resource
import socket
import time
import unittest

from postwick_process import BINARY, Postwick, without_quarantine
from test_faults import vm_rss_kib

HOST = "127.0.0.1"
BURST = 3000


def sanitized():
    with open(BINARY, "rb") as program:
        return b"libasan.so" in program.read()


def emulated():
    """Whether the program is of another architecture than this machine's (arm64 under
    qemu-user): then the emulator's own memory is weighed with it."""
    machines = {0x3E: "x86_64", 0xB7: "aarch64"}
    with open(BINARY, "rb") as program:
        header = program.read(20)
    return machines.get(int.from_bytes(header[18:20], "little")) != os.uname().machine


class Burst(unittest.TestCase):
    def setUp(self):
        # AddressSanitizer's allocator keeps its own pools and gives nothing back on a trim.
        if sanitized():
            self.skipTest("an AddressSanitizer build weighs memory by its own allocator")
        if emulated():
            self.skipTest("under an emulator its own memory would be weighed with the relay's")
        # A descriptor for each client here, two for each in the relay.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < BURST + 200:
            self.skipTest("the open-file limit %d holds no burst of %d" % (hard, BURST))
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))

    def test_memory_a_burst_took_is_given_back_once_it_has_gone(self):
        # Every client from one address: the limits for one machine of a network opened up.
        with Postwick("", extra_args=["--max-unidentified", "100000",
                                      "--max-per-address", "100000"],
                      env=without_quarantine()) as pw:
            # One client first, so that what any first client sets up counts as before.
            with socket.create_connection((HOST, pw.pop3_port), timeout=5) as s:
                self.assertTrue(s.recv(100).startswith(b"+OK"))
            time.sleep(0.3)
            before = vm_rss_kib(pw.process.pid)
            held = []
            try:
                for i in range(BURST):
                    held.append(socket.create_connection(
                        (HOST, pw.pop3_port if i % 2 == 0 else pw.smtp_port), timeout=10))
                for s in held:
                    # Each has its greeting: its pair is there, buffers and all.
                    self.assertIn(s.recv(100)[:3], (b"+OK", b"220"))
                peak = vm_rss_kib(pw.process.pid)
            finally:
                for s in held:
                    s.close()
            # The burst must have weighed something, or the check below says nothing.
            self.assertGreater(peak - before, 4 * 1024, "the burst took %d KiB" % (peak - before))
            deadline = time.monotonic() + 10
            kept = peak - before
            while time.monotonic() < deadline and kept * 4 > peak - before:
                time.sleep(0.25)
                kept = vm_rss_kib(pw.process.pid) - before
            # At most a quarter of what the burst took is still resident 10 s after it.
            self.assertLessEqual(kept * 4, peak - before,
                                 "VmRSS %d KiB before, %d KiB with %d clients, %d KiB kept of it "
                                 "after they closed" % (before, peak, BURST, kept))


if __name__ == "__main__":
    unittest.main()
