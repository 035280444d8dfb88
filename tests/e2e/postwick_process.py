"""Starts the postwick binary for an end-to-end test and stops it again.

The binary under test comes from the POSTWICK environment variable (CTest sets it to the
build's own); POSTWICK_LAUNCHER, when set, is the command that runs it (wine for a
Windows build), its words split as a shell would. Ports are 0, so the kernel picks free ones; the status line that postwick
prints tells which.
"""

import os
import re
import shlex
import signal
import subprocess
import tempfile
import time

BINARY = os.environ.get("POSTWICK", os.path.join(os.path.dirname(__file__), "..", "..", "build", "postwick"))
# The program as a command: the launcher's words first.
COMMAND = [*shlex.split(os.environ.get("POSTWICK_LAUNCHER", "")), BINARY]
# A Windows program has no signals and no /proc of its own: the tests that send it one or
# look into it are skipped, with this reason.
WINDOWS_PROGRAM = BINARY.lower().endswith(".exe")
NOT_ON_WINDOWS = "a Windows program has no POSIX signals or /proc entry of its own"
# Each test runs once with one event loop and once with several (CTest sets it); unset,
# the program's own default.
THREADS = os.environ.get("POSTWICK_THREADS")
THREAD_ARGS = ["--threads", THREADS] if THREADS else []
STATUS = re.compile(r"^Status: OK \(listening on port (\d+)/(\d+)\)$")
ALSO = re.compile(r"^Also listening: (.*)$")
# A reason may hold ", " itself; the names are known.
ALSO_ITEM = re.compile(r"(?:^|, )(pop3s|smtps|submission|imaps|imap) (\d+)( \(not open: )?")


class Postwick:
    """A running postwick, headless, on free loopback ports.

    accounts: the text of its accounts file (written into a temporary directory).
    peers_dir: the dial-up entries' directory; by default one that is not there, so that
    nothing is dialled.
    imap: open the IMAP listener too, on a free port (imap_port).
    imaps: open the IMAPS listener on a free port (further["imaps"]); off otherwise, so
    that a certificate does not open it on 993.
    further: the further listeners are expected (a certificate, or their ports given):
    their "Also listening:" line is read into `further`, {name: port}, IMAP's own listener
    apart, and those that could not be opened into `not_open`, {name: port}.
    """

    def __init__(self, accounts="", extra_args=(), env=None, peers_dir=None, imap=True,
                 further=False, imaps=False, stderr=None):
        self.dir = tempfile.TemporaryDirectory(prefix="postwick-e2e-")
        self.accounts_path = os.path.join(self.dir.name, "accounts.txt")
        self.write_accounts(accounts)
        self.stderr_path = os.path.join(self.dir.name, "stderr.txt")
        self._stderr = open(self.stderr_path, "wb")
        args = [*COMMAND, "--headless", "--pop3-port", "0", "--smtp-port", "0",
                "--listen", "127.0.0.1", "--accounts", self.accounts_path,
                "--peers-dir", peers_dir or os.path.join(self.dir.name, "no-peers"),
                "--imap-port", "0" if imap else "off", "--imaps-port", "0" if imaps else "off",
                *THREAD_ARGS, *extra_args]
        # stderr: where standard error goes instead (a journal stream, say); stderr() is then empty.
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE,
                                        stderr=self._stderr if stderr is None else stderr, env=env)
        self.status = self.process.stdout.readline().decode().rstrip("\n")
        match = STATUS.match(self.status)
        if not match:
            self.stop()
            raise RuntimeError("postwick did not start: %r, stderr: %r" % (self.status, self.stderr()))
        self.pop3_port, self.smtp_port = int(match.group(1)), int(match.group(2))
        self.imap_port = None
        self.further, self.not_open = {}, {}
        if imap or further or imaps:
            self.also = self.process.stdout.readline().decode().rstrip("\n")
            also = ALSO.match(self.also)
            if not also:
                self.stop()
                raise RuntimeError("no further listeners: %r, stderr: %r" % (self.also, self.stderr()))
            for name, port, problem in ALSO_ITEM.findall(also.group(1)):
                (self.not_open if problem else self.further)[name] = int(port)
            if imap:
                self.imap_port = self.further.pop("imap", None)
                if self.imap_port is None:
                    self.stop()
                    raise RuntimeError("postwick did not open its IMAP port: %r" % self.also)

    def write_accounts(self, text):
        with open(self.accounts_path, "w", newline="") as f:
            f.write(text)

    def stderr(self):
        self._stderr.flush()
        with open(self.stderr_path, "rb") as f:
            return f.read().decode(errors="replace")

    def open_pairs(self, protocols=("POP3", "SMTP")):
        """With --verbose: {"POP3": n, "SMTP": n}, the pairs accepted and not yet ended."""
        log = self.stderr()
        return {protocol: len(re.findall(r"^postwick: %s pair \d+: client .* accepted$" % protocol, log, re.M))
                - len(re.findall(r"^postwick: %s pair \d+: ended; " % protocol, log, re.M))
                for protocol in protocols}

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()
        self._stderr.close()
        self.dir.cleanup()
        return self.process.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def wait_until(condition, timeout=10.0, step=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(step)
    return condition()


def without_quarantine():
    """The environment for a relay whose memory is weighed: under AddressSanitizer what it
    frees would otherwise stay in the allocator's quarantine."""
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0"
    return env
