"""A real OAuth2 authorisation server for end-to-end tests: oidc-provider (npm, installed
by scripts/install-node-modules) run by oauth_provider/server.js on a free loopback port,
with users, client registrations and token lifetimes of the test's own.

It issues real tokens by the device grant (RFC 8628) and the code grant with PKCE
(RFC 7636) and a loopback redirect, rotates refresh tokens, revokes grants (RFC 7009) and
answers introspection (RFC 7662) for a confidential resource-server client. The sign-in
and consent pages are plain HTML forms that this module fills in over HTTP, as a user's
browser would.

    with OAuthServer({"alice": "secret"}) as oauth:
        tokens = oauth.token_for("alice")        # device grant, consent given
        oauth.introspect(tokens.access_token)    # {"active": True, "username": "alice", ...}
        newer = oauth.refresh(tokens.refresh_token)

Clients registered by default: PUBLIC_CLIENT (an installed mail program: device grant,
code grant with PKCE, refresh), SHORT_CLIENT (the same, with access tokens that expire
after short_lifetime seconds), LARGE_CLIENT (access tokens of large_length characters,
as long as the large providers' are) and RESOURCE_CLIENT with RESOURCE_SECRET (the mail
servers' registration, which may only introspect).
"""

import base64
import contextlib
import ctypes
import hashlib
import html
import http.cookiejar
import http.server
import json
import os
import re
import secrets
import signal
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
PROVIDER_DIR = os.path.join(HERE, "oauth_provider")
NODE = os.environ.get("NODE", "node")

PUBLIC_CLIENT = "mail-app"
SHORT_CLIENT = "mail-app-short"
LARGE_CLIENT = "mail-app-large"
RESOURCE_CLIENT = "mail-servers"
RESOURCE_SECRET = "mail-servers-secret"
SCOPE = "openid offline_access mail"
DEVICE_GRANT = "urn:ietf:params:oauth:grant-type:device_code"


class OAuthError(RuntimeError):
    """An error answer of the token endpoint: error is its "error" field."""

    def __init__(self, status, answer):
        self.status = status
        self.answer = answer
        self.error = answer.get("error") if isinstance(answer, dict) else None
        super().__init__("HTTP %d: %r" % (status, answer))


class Tokens:
    """A token endpoint's answer."""

    def __init__(self, answer):
        self.answer = answer
        self.access_token = answer["access_token"]
        self.refresh_token = answer.get("refresh_token")
        self.expires_in = answer.get("expires_in")
        self.scope = answer.get("scope")

    def __repr__(self):
        return "Tokens(expires_in=%r, scope=%r)" % (self.expires_in, self.scope)


def installed_app_client(client_id, access_token_lifetime=None, access_token_length=None):
    """A public client of an installed program: device grant, code grant with PKCE and a
    loopback redirect on any port, refresh tokens; access tokens of its own lifetime
    (seconds) and length (characters) where given."""
    client = {
        "client_id": client_id,
        "application_type": "native",
        "token_endpoint_auth_method": "none",
        "grant_types": ["authorization_code", "refresh_token", DEVICE_GRANT],
        "response_types": ["code"],
        "redirect_uris": ["http://127.0.0.1/callback"],
    }
    if access_token_lifetime is not None:
        client["access_token_lifetime"] = access_token_lifetime
    if access_token_length is not None:
        client["access_token_length"] = access_token_length
    return client


def resource_server_client(client_id, secret):
    """A confidential client that only introspects tokens (a mail server)."""
    return {
        "client_id": client_id,
        "client_secret": secret,
        "token_endpoint_auth_method": "client_secret_basic",
        "grant_types": [],
        "response_types": [],
        "redirect_uris": [],
    }


class OAuthServer:
    """oidc-provider on 127.0.0.1, port 0.

    users: {name: password}.
    access_token_lifetime: seconds, for clients that set none of their own.
    short_lifetime: the access token lifetime of SHORT_CLIENT.
    large_length: the access token length of LARGE_CLIENT.
    device_poll_interval: the "interval" (seconds) of device authorisation answers.
    clients: more client registrations (installed_app_client(), resource_server_client()).
    """

    def __init__(self, users, *, access_token_lifetime=600, short_lifetime=1, large_length=8192,
                 refresh_token_lifetime=86400, device_poll_interval=1, clients=(), start_timeout=20.0):
        self.users = dict(users)
        self.dir = tempfile.TemporaryDirectory(prefix="postwick-oauth-")
        self.process = None
        self.port = None
        self.issuer = None
        self.metadata = None
        config = {
            "users": self.users,
            "access_token_lifetime": access_token_lifetime,
            "refresh_token_lifetime": refresh_token_lifetime,
            "device_poll_interval": device_poll_interval,
            "clients": [installed_app_client(PUBLIC_CLIENT),
                        installed_app_client(SHORT_CLIENT, short_lifetime),
                        installed_app_client(LARGE_CLIENT, access_token_length=large_length),
                        resource_server_client(RESOURCE_CLIENT, RESOURCE_SECRET), *clients],
        }
        self._config_path = os.path.join(self.dir.name, "config.json")
        with open(self._config_path, "w") as f:
            json.dump(config, f)
        try:
            self._start(start_timeout)
        except BaseException:
            self.stop()
            raise

    # --- addresses -------------------------------------------------------------------

    @property
    def token_url(self):
        return self.metadata["token_endpoint"]

    @property
    def device_url(self):
        return self.metadata["device_authorization_endpoint"]

    @property
    def authorization_url(self):
        return self.metadata["authorization_endpoint"]

    @property
    def introspection_url(self):
        return self.metadata["introspection_endpoint"]

    @property
    def revocation_url(self):
        return self.metadata["revocation_endpoint"]

    def introspection_url_with_credentials(self, client_id=RESOURCE_CLIENT, secret=RESOURCE_SECRET):
        """The introspection address with the resource server's credentials in it, the form
        that Dovecot's oauth2 passdb takes (HTTP basic authentication)."""
        parts = urllib.parse.urlsplit(self.introspection_url)
        netloc = "%s:%s@%s" % (urllib.parse.quote(client_id, safe=""), urllib.parse.quote(secret, safe=""),
                               parts.netloc)
        return urllib.parse.urlunsplit(parts._replace(netloc=netloc))

    # --- the token endpoints, as a mail program or a mail server calls them ----------

    def post(self, url, fields, client_id=PUBLIC_CLIENT, secret=None):
        """POSTs a form; gives (status, decoded JSON answer)."""
        fields = dict(fields)
        headers = {"Content-Type": "application/x-www-form-urlencoded", "Accept": "application/json"}
        if secret is None:
            fields["client_id"] = client_id
        else:
            pair = "%s:%s" % (urllib.parse.quote(client_id, safe=""), urllib.parse.quote(secret, safe=""))
            headers["Authorization"] = "Basic " + base64.b64encode(pair.encode()).decode()
        request = urllib.request.Request(url, data=urllib.parse.urlencode(fields).encode(), headers=headers)
        try:
            with urllib.request.urlopen(request, timeout=10) as answer:
                body = answer.read()
                status = answer.status
        except urllib.error.HTTPError as error:
            body = error.read()
            status = error.code
        return status, (json.loads(body) if body else None)

    def _tokens(self, fields, client_id):
        status, answer = self.post(self.token_url, fields, client_id)
        if status != 200:
            raise OAuthError(status, answer)
        return Tokens(answer)

    def refresh(self, refresh_token, client_id=PUBLIC_CLIENT):
        """The refresh grant: new tokens (and, rotated, a new refresh token), or OAuthError."""
        return self._tokens({"grant_type": "refresh_token", "refresh_token": refresh_token}, client_id)

    def revoke(self, token, client_id=PUBLIC_CLIENT, hint="refresh_token"):
        """Revokes a token (RFC 7009). A refresh token takes its whole grant with it: every
        access and refresh token that came of the same consent."""
        status, answer = self.post(self.revocation_url, {"token": token, "token_type_hint": hint}, client_id)
        if status != 200:
            raise OAuthError(status, answer)

    def introspect(self, token):
        """The introspection answer (RFC 7662) that a mail server gets for this token."""
        status, answer = self.post(self.introspection_url, {"token": token}, RESOURCE_CLIENT, RESOURCE_SECRET)
        if status != 200:
            raise OAuthError(status, answer)
        return answer

    def wait_until_expired(self, token, timeout=10.0):
        """Waits until introspection calls the token inactive."""
        deadline = time.monotonic() + timeout
        while self.introspect(token).get("active"):
            if time.monotonic() > deadline:
                raise AssertionError("the token is still active after %.1f s" % timeout)
            time.sleep(0.05)

    # --- consent, as the user gives it in a browser ----------------------------------

    def token_for(self, user, client_id=PUBLIC_CLIENT, flow="device", scope=SCOPE):
        """Tokens for user, by the device grant or the code grant with PKCE ("code"), the
        user signing in and consenting over the provider's own pages."""
        if flow == "device":
            device = self.device_authorization(client_id, scope)
            self.approve_device(device["user_code"], user)
            return self._tokens({"grant_type": DEVICE_GRANT, "device_code": device["device_code"]}, client_id)
        if flow == "code":
            return self._code_flow(user, client_id, scope)
        raise ValueError("flow is 'device' or 'code'")

    def device_authorization(self, client_id=PUBLIC_CLIENT, scope=SCOPE):
        """The device authorisation request: device_code, user_code, verification_uri..."""
        status, answer = self.post(self.device_url, {"scope": scope}, client_id)
        if status != 200:
            raise OAuthError(status, answer)
        return answer

    def approve_device(self, user_code, user, password=None, allow=True):
        """The user opens the verification page, types the code, confirms, signs in and
        consents (or denies, allow=False)."""
        browser = Browser()
        page = browser.open(self.metadata["issuer"] + "/device")
        page = browser.submit(page, "op.deviceInputForm", {"user_code": user_code})
        page = browser.submit(page, "op.deviceConfirmForm", {})
        page = self._sign_in_and_consent(browser, page, user, password, allow)
        if allow and 'id="done"' not in page.text:
            raise AssertionError("the device sign-in did not finish:\n" + page.text)
        return page

    def browse(self, url, user, password=None, allow=True, stop_at=None):
        """What the user's browser does with an authorisation address that a program
        printed: sign in, consent, and follow the redirect to the program's loopback
        listener. Gives the last page (that of the listener); with stop_at, a redirect to
        an address that starts so is not followed, and the page's url is that address
        (what a user pastes back when the browser is on another machine)."""
        browser = Browser(stop_at)
        return self._sign_in_and_consent(browser, browser.open(url), user, password, allow)

    def _sign_in_and_consent(self, browser, page, user, password, allow):
        if 'id="login"' in page.text:
            password = self.users[user] if password is None else password
            page = browser.submit(page, "login", {"login": user, "password": password})
        if 'id="consent"' in page.text:
            page = browser.submit(page, "consent" if allow else "deny", {})
        return page

    def _code_flow(self, user, client_id, scope):
        verifier = secrets.token_urlsafe(48)
        challenge = base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()
        state = secrets.token_urlsafe(16)
        with LoopbackListener() as listener:
            query = urllib.parse.urlencode({
                "client_id": client_id, "response_type": "code", "scope": scope, "state": state,
                "redirect_uri": listener.redirect_uri, "code_challenge": challenge,
                "code_challenge_method": "S256", "prompt": "consent"})
            self.browse(self.authorization_url + "?" + query, user)
            answer = listener.wait()
        if answer.get("state") != state or "code" not in answer:
            raise AssertionError("the redirect carried %r" % (answer,))
        return self._tokens({"grant_type": "authorization_code", "code": answer["code"],
                             "redirect_uri": listener.redirect_uri, "code_verifier": verifier}, client_id)

    # --- the provider's own record ---------------------------------------------------

    def requests(self):
        """One dict a POST to the token, device, introspection or revocation endpoint so
        far: path, grant_type, client_id, status."""
        found = []
        for line in self.log().splitlines():
            if line.startswith("{"):
                with contextlib.suppress(ValueError):
                    found.append(json.loads(line))
        return found

    def log(self):
        try:
            with open(os.path.join(self.dir.name, "stderr.txt"), "rb") as f:
                return f.read().decode(errors="replace")
        except FileNotFoundError:
            return ""

    @contextlib.contextmanager
    def unresponsive(self):
        """Inside the block the provider takes connections but answers none (stopped)."""
        os.kill(self.process.pid, signal.SIGSTOP)
        try:
            yield
        finally:
            os.kill(self.process.pid, signal.SIGCONT)

    # --- process ---------------------------------------------------------------------

    def _start(self, timeout):
        if not os.path.isdir(os.path.join(PROVIDER_DIR, "node_modules", "oidc-provider")):
            raise AssertionError("oidc-provider is not installed: run scripts/install-node-modules")
        with open(os.path.join(self.dir.name, "stderr.txt"), "wb") as stderr:
            self.process = subprocess.Popen(
                [NODE, os.path.join(PROVIDER_DIR, "server.js"), self._config_path],
                cwd=PROVIDER_DIR, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=stderr,
                start_new_session=True, preexec_fn=_end_with_parent)
        ready = {}
        reader = threading.Thread(target=lambda: ready.update(line=self.process.stdout.readline()), daemon=True)
        reader.start()
        reader.join(timeout)
        line = ready.get("line", b"")
        if not line:
            raise RuntimeError("the authorisation server did not start:\n" + self.log())
        started = json.loads(line)
        self.port, self.issuer = started["port"], started["issuer"]
        with urllib.request.urlopen(self.issuer + "/.well-known/openid-configuration", timeout=10) as answer:
            self.metadata = json.load(answer)

    def stop(self):
        if self.process is not None:
            if self.process.poll() is None:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(self.process.pid, signal.SIGCONT)
                    self.process.terminate()
                try:
                    self.process.wait(5)
                except subprocess.TimeoutExpired:
                    self.process.kill()
                    self.process.wait()
            self.process.stdout.close()
            self.process = None
        self.dir.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class Page:
    def __init__(self, url, status, text):
        self.url, self.status, self.text = url, status, text


class _Stopped(Exception):
    def __init__(self, url):
        super().__init__(url)
        self.url = url


class Browser:
    """Enough of a browser for the provider's pages: cookies, redirects (up to one that
    starts with stop_at), plain forms."""

    def __init__(self, stop_at=None):
        class Redirects(urllib.request.HTTPRedirectHandler):
            def redirect_request(self, request, fp, code, message, headers, new_url):
                if stop_at is not None and new_url.startswith(stop_at):
                    raise _Stopped(new_url)
                return super().redirect_request(request, fp, code, message, headers, new_url)

        self._opener = urllib.request.build_opener(
            urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()), Redirects)

    def open(self, url, data=None):
        try:
            with self._opener.open(url, data=data, timeout=10) as answer:
                return Page(answer.url, answer.status, answer.read().decode(errors="replace"))
        except urllib.error.HTTPError as error:
            return Page(error.url, error.code, error.read().decode(errors="replace"))
        except _Stopped as stopped:
            return Page(stopped.url, None, "")

    def submit(self, page, form_id, fields):
        """Submits the form of that id with its hidden fields and the given ones."""
        match = re.search(r'<form[^>]*\bid="%s"[^>]*>(.*?)</form>' % re.escape(form_id), page.text, re.S)
        if match is None:
            raise AssertionError("no form %r on %s:\n%s" % (form_id, page.url, page.text))
        tag = match.group(0)[:match.group(0).index(">") + 1]
        action = html.unescape(re.search(r'action="([^"]*)"', tag).group(1))
        values = {}
        for field in re.finditer(r"<input[^>]*>", match.group(1)):
            name = re.search(r'name="([^"]*)"', field.group(0))
            value = re.search(r'value="([^"]*)"', field.group(0))
            if name:
                values[html.unescape(name.group(1))] = html.unescape(value.group(1)) if value else ""
        values.update(fields)
        return self.open(urllib.parse.urljoin(page.url, action), urllib.parse.urlencode(values).encode())


class LoopbackListener:
    """The loopback redirect target of an installed program (RFC 8252): one request."""

    def __init__(self):
        received = self.received = {}
        done = self._done = threading.Event()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                received.update(urllib.parse.parse_qsl(urllib.parse.urlsplit(self.path).query))
                body = b"signed in"
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                done.set()

            def log_message(self, *args):
                pass

        self._server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        self.redirect_uri = "http://127.0.0.1:%d/callback" % self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    def wait(self, timeout=10.0):
        if not self._done.wait(timeout):
            raise AssertionError("nothing came to the loopback redirect")
        return dict(self.received)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._server.shutdown()
        self._server.server_close()


def _end_with_parent():
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
