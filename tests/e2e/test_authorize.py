"""postwick --authorize ACCOUNT against a real authorisation server: the device grant
approved over the provider's pages, the code grant with PKCE through the loopback
redirect, and the address pasted back when the browser is on another machine. The store
it leaves is opened here with the local password alone (libsodium, as Postwick reads
it), and the refresh token in it must work at the provider.
"""

import base64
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
    oauth = OAuthServer({"alice": "alice-pw", "bob": "bob-pw"})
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


def redirect_of(url):
    """The loopback address that an authorisation address sends the browser back to."""
    return urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)["redirect_uri"][0]


class Authorize(unittest.TestCase):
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


if __name__ == "__main__":
    unittest.main()
