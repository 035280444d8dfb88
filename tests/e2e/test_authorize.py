"""postwick --authorize ACCOUNT against a real authorisation server: the device grant
approved over the provider's pages, the code grant with PKCE through the loopback
redirect, and the address pasted back when the browser is on another machine. The store
it leaves is opened here with the local password alone (libsodium, as Postwick reads
it), and the refresh token in it must work at the provider.
"""

import base64
import hashlib
import http.server
import json
import os
import re
import select
import stat
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

import nacl.bindings
import nacl.pwhash

import oauth_server
from oauth_server import OAuthServer
from postwick_process import COMMAND, WINDOWS_PROGRAM

PASSWORD = "local pw, not the provider's"
TIMEOUT = 30


def setUpModule():
    global oauth
    oauth = OAuthServer({"alice": "alice-pw", "bob": "bob-pw", "scanner": "scanner-pw"})
    unittest.addModuleCleanup(oauth.stop)


def open_store(path, password):
    """The refresh token in a store file, decrypted with the key derived from password."""
    fields = {}
    with open(path) as f:
        for line in f.read().splitlines()[1:]:
            name, _, value = line.partition(" ")
            fields[name] = value
    key = nacl.pwhash.argon2id.kdf(32, password.encode(), base64.b64decode(fields["salt"]),
                                   opslimit=int(fields["opslimit"]), memlimit=int(fields["memlimit"]))
    return nacl.bindings.crypto_aead_xchacha20poly1305_ietf_decrypt(
        base64.b64decode(fields["refresh"]), ("postwick refresh token " + fields["account"]).encode(),
        base64.b64decode(fields["nonce"]), key).decode()


def open_device_store(path, machine_key):
    """The refresh token in a device's store, with the key derived from the machine key."""
    with open(path) as f:
        fields = dict(line.partition(" ")[::2] for line in f.read().splitlines()[1:])
    salt = base64.b64decode(fields["salt"])
    key = hashlib.blake2b(b"postwick token store key " + salt, digest_size=32, key=machine_key).digest()
    return nacl.bindings.crypto_aead_xchacha20poly1305_ietf_decrypt(
        base64.b64decode(fields["refresh"]),
        ("postwick refresh token, machine key, " + fields["account"]).encode(),
        base64.b64decode(fields["nonce"]), key).decode()


def redirect_of(url):
    """The loopback address that an authorisation address sends the browser back to."""
    return urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)["redirect_uri"][0]


class AuthorizeCase(unittest.TestCase):
    """Two password accounts, and the helpers to run --authorize."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="postwick-authorize-")
        self.addCleanup(self.dir.cleanup)
        self.accounts = os.path.join(self.dir.name, "accounts.txt")
        with open(self.accounts, "w") as f:
            f.write("alice\t127.0.0.1:1\t127.0.0.1:1\talice@example.test\t127.0.0.1:1\n"
                    "bob\t127.0.0.1:1\t127.0.0.1:1\tbob@example.test\n")
        with open(os.path.join(self.dir.name, "oauth.txt"), "w") as f:
            f.write("# account\tprovider\tclient id\tclient secret\tissuer\tscope\n"
                    "alice\tissuer\t%s\t\t%s\t%s\n" % (oauth_server.PUBLIC_CLIENT, oauth.issuer, oauth_server.SCOPE)
                    + "bob\tissuer\t%s\t\t%s\t%s\n" % (oauth_server.PUBLIC_CLIENT, oauth.issuer, oauth_server.SCOPE))
        self.store = os.path.join(self.dir.name, "tokens", "alice.token")

    def start(self, account, *extra):
        process = subprocess.Popen([*COMMAND, "--accounts", self.accounts, "--authorize", account,
                                    "--password-stdin", *extra],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   bufsize=0)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        process.stdin.write((PASSWORD + "\n").encode())
        process.stdin.flush()
        return process

    def read_until(self, process, pattern):
        """Lines of standard output until one matches; the match."""
        seen = []
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            ready, _, _ = select.select([process.stdout], [], [], 0.5)
            if not ready:
                continue
            line = process.stdout.readline().decode()
            if not line:
                break
            seen.append(line)
            match = re.search(pattern, line)
            if match:
                return match
        self.fail("no line matching %r in %r; stderr %r" % (pattern, seen, process.stderr.read().decode()
                                                             if process.poll() is not None else ""))

    def finish(self, process):
        out, err = process.communicate(timeout=TIMEOUT)
        self.assertEqual(process.returncode, 0, err.decode())
        return out.decode() + err.decode()

    def assert_stored(self):
        # Windows has no modes: the file has the access of its folder.
        if not WINDOWS_PROGRAM:
            self.assertEqual(stat.S_IMODE(os.stat(self.store).st_mode), 0o600)
        refresh_token = open_store(self.store, PASSWORD)
        with open(self.store, "rb") as f:
            self.assertNotIn(refresh_token.encode(), f.read())
        # The provider takes it: the token came of the consent just given.
        tokens = oauth.refresh(refresh_token)
        self.assertEqual(oauth.introspect(tokens.access_token)["username"], "alice")
        with self.assertRaises(Exception):
            open_store(self.store, PASSWORD + "x")

class Authorize(AuthorizeCase):
    def test_device_grant_approved_by_the_user(self):
        process = self.start("alice", "--authorize-flow", "device")
        code = self.read_until(process, r"code (\d{4}-\d{4})").group(1)
        before = len(oauth.requests())
        oauth.approve_device(code, "alice")
        self.finish(process)
        grants = [r for r in oauth.requests()[before:] if r["path"] == "/token"]
        self.assertEqual(grants[-1]["grant_type"], oauth_server.DEVICE_GRANT)
        self.assertEqual(grants[-1]["status"], 200)
        self.assert_stored()

    def test_device_grant_denied_stores_nothing(self):
        process = self.start("alice", "--authorize-flow", "device")
        code = self.read_until(process, r"code (\d{4}-\d{4})").group(1)
        oauth.approve_device(code, "alice", allow=False)
        out, err = process.communicate(timeout=TIMEOUT)
        self.assertEqual(process.returncode, 1)
        self.assertIn("alice", err.decode())
        self.assertIn("denied", err.decode())
        self.assertFalse(os.path.exists(self.store))

    def test_code_grant_through_the_loopback_redirect(self):
        process = self.start("alice", "--authorize-flow", "code")
        url = self.read_until(process, r"^(%s\S+)" % re.escape(oauth.authorization_url)).group(1)
        self.assertIn("code_challenge_method=S256", url)
        page = oauth.browse(url, "alice")
        self.assertTrue(page.url.startswith("http://127.0.0.1:"), page.url)
        self.finish(process)
        self.assert_stored()

    def test_code_grant_with_the_address_pasted_back(self):
        process = self.start("alice", "--authorize-flow", "code")
        url = self.read_until(process, r"^(%s\S+)" % re.escape(oauth.authorization_url)).group(1)
        page = oauth.browse(url, "alice", stop_at=redirect_of(url))
        self.assertIn("code=", page.url)
        process.stdin.write((page.url + "\n").encode())
        process.stdin.flush()
        self.finish(process)
        self.assert_stored()

    def test_a_pasted_address_of_another_request_is_refused(self):
        process = self.start("alice", "--authorize-flow", "code")
        url = self.read_until(process, r"^(%s\S+)" % re.escape(oauth.authorization_url)).group(1)
        page = oauth.browse(re.sub(r"state=[^&]+", "state=forged", url), "alice", stop_at=redirect_of(url))
        out, err = process.communicate((page.url + "\n").encode(), timeout=TIMEOUT)
        self.assertEqual(process.returncode, 1)
        self.assertIn("state", err.decode())
        self.assertFalse(os.path.exists(self.store))

    def test_check_accounts_names_the_accounts_without_consent(self):
        process = self.start("alice", "--authorize-flow", "device")
        oauth.approve_device(self.read_until(process, r"code (\d{4}-\d{4})").group(1), "alice")
        self.finish(process)
        check = subprocess.run([*COMMAND, "--check-accounts", self.accounts], capture_output=True, timeout=TIMEOUT)
        report = check.stdout.decode()
        self.assertEqual(check.returncode, 1, report)
        self.assertRegex(report, r"alice: OAuth2 .*consent given")
        self.assertRegex(report, r"bob: OAuth2 .*no consent and no local password yet: run postwick --authorize bob")

    def test_an_issuer_with_only_rfc8414_metadata(self):
        # The provider's own endpoints, published only where RFC 8414 puts them.
        metadata = json.dumps(oauth.metadata).encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                found = self.path == "/.well-known/oauth-authorization-server"
                self.send_response(200 if found else 404)
                self.send_header("Content-Length", str(len(metadata) if found else 0))
                self.end_headers()
                if found:
                    self.wfile.write(metadata)

            def log_message(self, *args):
                pass

        server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        with open(os.path.join(self.dir.name, "oauth.txt"), "w") as f:
            f.write("alice\tissuer\t%s\t\thttp://127.0.0.1:%d\t%s\n"
                    % (oauth_server.PUBLIC_CLIENT, server.server_address[1], oauth_server.SCOPE))
        process = self.start("alice")
        oauth.approve_device(self.read_until(process, r"code (\d{4}-\d{4})").group(1), "alice")
        self.finish(process)
        self.assert_stored()

    def test_unknown_account_and_bad_oauth_line(self):
        cases = (("carol", "", "carol is not an OAuth2 account"),
                 ("alice", "alice\tnowhere\tid\n", "oauth.txt:1: 'nowhere' is not a provider"))
        for account, oauth_text, message in cases:
            with self.subTest(account=account):
                if oauth_text:
                    with open(os.path.join(self.dir.name, "oauth.txt"), "w") as f:
                        f.write(oauth_text)
                run = subprocess.run([*COMMAND, "--accounts", self.accounts, "--authorize", account,
                                      "--password-stdin"], input=(PASSWORD + "\n").encode(),
                                     capture_output=True, timeout=TIMEOUT)
                self.assertNotEqual(run.returncode, 0)
                self.assertIn(message, run.stderr.decode())


@unittest.skipIf(WINDOWS_PROGRAM, "no machine key on Windows: its key files' access lists are not checked yet")
class AuthorizeDevices(AuthorizeCase):
    """An account that serves devices: its store sealed by the machine key, no password."""

    def setUp(self):
        super().setUp()
        with open(os.path.join(self.dir.name, "oauth.txt"), "a") as f:
            f.write("scanner\tissuer\t%s\t\t%s\t%s\n" % (oauth_server.PUBLIC_CLIENT, oauth.issuer, oauth_server.SCOPE)
                    + "scanner\tdevices\t127.0.0.1 ::1\n")
        with open(self.accounts, "a") as f:
            f.write("scanner\t127.0.0.1:1\t127.0.0.1:1\tscanner@example.test\n")
        self.key_file = os.path.join(self.dir.name, "machine.key")
        self.machine_key = os.urandom(32)
        self.scanner_store = os.path.join(self.dir.name, "tokens", "scanner.token")

    def write_key(self, data, mode=0o600):
        fd = os.open(self.key_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
        os.write(fd, data)
        os.close(fd)
        os.chmod(self.key_file, mode)

    def authorize_scanner(self):
        # No --password-stdin, and nothing on standard input: none is asked for.
        process = subprocess.Popen([*COMMAND, "--accounts", self.accounts, "--authorize", "scanner",
                                    "--authorize-flow", "device"],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   bufsize=0, start_new_session=True)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        return process

    def check(self):
        run = subprocess.run([*COMMAND, "--check-accounts", self.accounts], capture_output=True, timeout=TIMEOUT)
        return run.returncode, run.stdout.decode() + run.stderr.decode()

    def test_consent_is_sealed_by_the_machine_key(self):
        self.write_key(self.machine_key)
        process = self.authorize_scanner()
        oauth.approve_device(self.read_until(process, r"code (\d{4}-\d{4})").group(1), "scanner")
        said = self.finish(process)
        self.assertIn("machine key", said)
        self.assertNotIn("password", said.lower())
        self.assertEqual(stat.S_IMODE(os.stat(self.scanner_store).st_mode), 0o600)
        with open(self.scanner_store) as f:
            text = f.read()
        self.assertIn("\nkey machine\n", text)
        self.assertNotIn("password", text)
        refresh_token = open_device_store(self.scanner_store, self.machine_key)
        self.assertNotIn(refresh_token, text)
        tokens = oauth.refresh(refresh_token)
        self.assertEqual(oauth.introspect(tokens.access_token)["username"], "scanner")
        with self.assertRaises(Exception):
            open_device_store(self.scanner_store, os.urandom(32))
        code, report = self.check()
        self.assertRegex(report, r"scanner: OAuth2 .*consent given, sealed by the machine key")
        self.assertRegex(report, r"scanner: devices may send from 127\.0\.0\.1 ::1")

    def test_a_missing_or_open_machine_key_is_said_and_nothing_is_stored(self):
        cases = ((None, None, "no machine key"),
                 (os.urandom(16), 0o600, "holds 16 bytes, not 32"),
                 (os.urandom(32), 0o644, "is open to others (mode 0644)"))
        for data, mode, message in cases:
            with self.subTest(message=message):
                if data is None:
                    if os.path.exists(self.key_file):
                        os.unlink(self.key_file)
                else:
                    self.write_key(data, mode)
                run = subprocess.run([*COMMAND, "--accounts", self.accounts, "--authorize", "scanner"],
                                     stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)
                self.assertEqual(run.returncode, 1)
                self.assertIn("scanner", run.stderr.decode())
                self.assertIn(message, run.stderr.decode())
                self.assertFalse(os.path.exists(self.scanner_store))
                code, report = self.check()
                self.assertEqual(code, 1, report)
                self.assertRegex(report, r"scanner: .*%s" % re.escape(message))
                self.assertIn(self.key_file, report)

    @unittest.skipUnless(os.geteuid() == 0, "only root writes files for another user")
    def test_run_by_root_the_store_belongs_to_who_owns_the_state(self):
        # The service's user owns the state directory; root gives consent.
        os.chown(self.dir.name, 65534, 65534)
        self.write_key(self.machine_key)
        process = self.authorize_scanner()
        oauth.approve_device(self.read_until(process, r"code (\d{4}-\d{4})").group(1), "scanner")
        self.finish(process)
        alice = self.start("alice", "--authorize-flow", "device")
        oauth.approve_device(self.read_until(alice, r"code (\d{4}-\d{4})").group(1), "alice")
        self.finish(alice)
        for path in (os.path.dirname(self.store), self.store, self.scanner_store):
            info = os.stat(path)
            self.assertEqual((info.st_uid, info.st_gid), (65534, 65534), path)


if __name__ == "__main__":
    unittest.main()
