"""A real Thunderbird, headless, in a profile of its own, driven through Marionette.

    with Thunderbird(ca=certs.ca) as tb:        # ca: a PEM file it trusts, or None
        tb.fetch_pop3(host, port, user, password, security="plain")  # -> [bytes]
        tb.fetch_imap(host, port, user, password, security="tls")    # -> [bytes]
        tb.send_smtp(host, port, user, password, message, sender, recipients,
                     security="starttls")

security is "plain", "starttls" or "tls" (TLS from the first byte). A fetch makes an
account whose server holds the password (its password field: Thunderbird asks for none),
or takes up the one that an earlier fetch made for the same user, server and port; a send
makes an outgoing server the same way. Each waits for Thunderbird's own listeners to report the end.

A fetch returns every message of the account's Inbox as Thunderbird hands it out (its
message service, as "Save as" writes it). POP3 mail is what Thunderbird stored: each line
ended by LF alone (its store's line end here; a lone CR stays), below five lines of its own
(X-Account-Key, X-UIDL, X-Mozilla-Status, X-Mozilla-Status2, X-Mozilla-Keys). IMAP mail is
read from the server when asked for and comes as BODY[] carried it, CRLF and all.
split_stored() takes those five lines, and nothing else, off the top.

Any failure or deadline kills Thunderbird and its processes; the error carries the end of
its standard error.
"""

import base64
import ctypes
import os
import re
import signal
import ssl
import subprocess
import tempfile
import time

from .marionette import Marionette, MarionetteError

THUNDERBIRD = os.environ.get("THUNDERBIRD", "/usr/bin/thunderbird")
SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "mail.js")

# Nothing that would open a window of its own, ask a question or go out to the network.
PREFERENCES = {
    "marionette.port": 0,  # a free one, written to MarionetteActivePort in the profile
    "mail.shell.checkDefaultClient": False,
    "mail.provider.suppress_dialog_on_startup": True,
    "mail.startup.enabledMailCheckOnce": True,
    "mailnews.start_page.enabled": False,
    "mail.rights.version": 1,
    "mail.spotlight.firstRunDone": True,
    "mail.winsearch.firstRunDone": True,
    "mailnews.auto_config.fetchFromISP.enabled": False,
    "mail.server.default.check_new_mail": False,
    "mail.server.default.login_at_startup": False,
    "mail.biff.show_alert": False,
    "mailnews.downloadToTempFile": False,
    # IMAP messages are read from the server each time, not from a copy synchronised
    # in the background at a moment of its own choosing.
    "mail.server.default.autosync_offline_stores": False,
    "mail.server.default.offline_download": False,
    "datareporting.policy.dataSubmissionEnabled": False,
    "datareporting.healthreport.uploadEnabled": False,
    "toolkit.telemetry.enabled": False,
    "app.update.enabled": False,
    "app.update.auto": False,
    "extensions.update.enabled": False,
    "extensions.getAddons.cache.enabled": False,
    "network.captive-portal-service.enabled": False,
    "network.connectivity-service.enabled": False,
    "network.dns.disablePrefetch": True,
    "security.OCSP.enabled": 0,
    "services.settings.server": "data:,",
}


_NO_SCREEN = re.compile(r"Gtk-CRITICAL|glib warning|GDK_IS_SCREEN|GTK_IS_ICON_THEME")


class ThunderbirdError(RuntimeError):
    pass


def _end_with_parent():
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def _preference(name, value):
    return "user_pref(%s, %s);\n" % (_js(name), _js(value))


def _js(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    return '"%s"' % value.replace("\\", "\\\\").replace('"', '\\"')


# The lines Thunderbird puts at the top of each message it stores, and nothing else.
_ADDED_LINE = re.compile(rb"\A(X-Account-Key|X-UIDL|X-Mozilla-Status|X-Mozilla-Status2|X-Mozilla-Keys)"
                         rb": ?([^\n]*)\n")


def split_stored(stored):
    """({name: value} of the lines Thunderbird added at the top, the message itself)."""
    added = {}
    while True:
        match = _ADDED_LINE.match(stored)
        if not match:
            return added, stored
        added[match.group(1).decode()] = match.group(2).decode().rstrip()
        stored = stored[match.end():]


class Thunderbird:
    def __init__(self, ca=None, start_timeout=30.0, timeout=60.0):
        self.timeout = timeout
        self._dir = tempfile.TemporaryDirectory(prefix="postwick-thunderbird-")
        self.profile = os.path.join(self._dir.name, "profile")
        os.mkdir(self.profile)
        with open(os.path.join(self.profile, "user.js"), "w") as f:
            f.write("".join(_preference(name, value) for name, value in PREFERENCES.items()))
        with open(SCRIPT) as f:
            self._script = f.read()
        self._stderr_path = os.path.join(self._dir.name, "stderr.txt")
        env = dict(os.environ, MOZ_CRASHREPORTER_DISABLE="1", TMPDIR=self._dir.name,
                   HOME=self._dir.name)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        self.marionette = None
        with open(self._stderr_path, "wb") as stderr:
            # A session of its own, so that stopping it reaches every process it started;
            # and a test runner killed on a timeout takes it along.
            self.process = subprocess.Popen(
                [THUNDERBIRD, "--headless", "--marionette", "-remote-allow-system-access",
                 "--no-remote", "--profile", self.profile],
                stdin=subprocess.DEVNULL, stdout=stderr, stderr=stderr, env=env,
                start_new_session=True, preexec_fn=_end_with_parent)
        try:
            self.marionette = Marionette(self._wait_for_port(start_timeout), timeout=start_timeout)
            self.marionette.command("WebDriver:NewSession", {}, timeout=start_timeout)
            self.marionette.command("Marionette:SetContext", {"value": "chrome"})
            if ca:
                with open(ca) as f:
                    der = ssl.PEM_cert_to_DER_cert(f.read())
                self._run("trustCa", {"der": base64.b64encode(der).decode()})
        except BaseException:
            self.stop()
            raise

    def fetch_pop3(self, host, port, user, password, security="plain"):
        return self._fetch("fetchPop3", host, port, user, password, security)

    def fetch_imap(self, host, port, user, password, security="plain"):
        return self._fetch("fetchImap", host, port, user, password, security)

    def send_smtp(self, host, port, user, password, message, sender, recipients, security="plain"):
        """Sends message (bytes, CRLF-ended lines) from sender to recipients."""
        self._run("sendSmtp", {"host": host, "port": port, "user": user, "password": password,
                               "security": security, "from": sender, "to": list(recipients),
                               "message": base64.b64encode(message).decode()})

    def stderr(self):
        """Its standard error, without the toolkit's complaints about having no screen."""
        with open(self._stderr_path, "rb") as f:
            lines = f.read().decode(errors="replace").splitlines(keepends=True)
        return "".join(line for line in lines if line.strip() and not _NO_SCREEN.search(line))

    def stop(self):
        if self.marionette:
            self.marionette.close()
            self.marionette = None
        if self.process.poll() is None:
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.process.wait()
        self._dir.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def _fetch(self, action, host, port, user, password, security):
        found = self._run(action, {"host": host, "port": port, "user": user, "password": password,
                                   "security": security})
        return [base64.b64decode(message) for message in found]

    def _run(self, action, parameters):
        """Runs one function of mail.js; any failure ends Thunderbird."""
        if self.process.poll() is not None:
            raise ThunderbirdError("Thunderbird has ended\n" + self.stderr()[-3000:])
        script = "%s\nrun(arguments[0], arguments[1]);\n" % self._script
        milliseconds = int(self.timeout * 1000)
        try:
            self.marionette.command("WebDriver:SetTimeouts", {"script": milliseconds})
            answer = self.marionette.command(
                "WebDriver:ExecuteAsyncScript",
                {"script": script, "args": [action, parameters], "newSandbox": True},
                timeout=self.timeout + 10)["value"]
        except (MarionetteError, OSError) as error:
            log = self.stderr()[-3000:]
            self.stop()
            raise ThunderbirdError("%s: %s\n--- thunderbird:\n%s" % (action, error, log)) from None
        if not isinstance(answer, dict):
            log = self.stderr()[-3000:]
            self.stop()
            raise ThunderbirdError("%s: no result but %r (a dialog that Marionette dismissed ends a "
                                   "script so)\n--- thunderbird:\n%s" % (action, answer, log))
        if answer.get("error"):
            log = self.stderr()[-3000:]
            self.stop()
            raise ThunderbirdError("%s: %s\n--- thunderbird:\n%s" % (action, answer["error"], log))
        return answer["value"]

    def _wait_for_port(self, timeout):
        path = os.path.join(self.profile, "MarionetteActivePort")
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise ThunderbirdError("Thunderbird ended at start\n" + self.stderr()[-3000:])
            try:
                with open(path) as f:
                    text = f.read().strip()
                if text.isdigit() and int(text) > 0:
                    return int(text)
            except FileNotFoundError:
                pass
            time.sleep(0.05)
        raise ThunderbirdError("Marionette did not open its port\n" + self.stderr()[-3000:])
