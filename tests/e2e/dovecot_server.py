"""A private Dovecot POP3 (and, when asked, IMAP) server for end-to-end tests.

It runs in the foreground as a child of the test, with a configuration, passwd-file,
maildirs, log and runtime directories of its own in a temporary directory, on a free
loopback port. The system's configuration and service are never touched.

As root, mail is read as an unprivileged user (nobody): Dovecot refuses mail access as
UID 0. As any other user, every Dovecot process runs as that user.

    with DovecotServer({"alice": "secret"}) as dovecot:
        dovecot.set_messages("alice", [b"Subject: one\\n\\nbody\\n"])
        ... connect to ("127.0.0.1", dovecot.port) ...
"""

import contextlib
import ctypes
import grp
import os
import pwd
import re
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile
import time

DOVECOT = os.environ.get("DOVECOT", "/usr/sbin/dovecot")
HOST = "127.0.0.1"

_CONFIG = """\
instance_name = {instance}
base_dir = {root}/run
state_dir = {root}/state
log_path = {root}/dovecot.log
info_log_path = {root}/dovecot.log
debug_log_path = {root}/dovecot.log
protocols = {protocols}
listen = {host}
ssl = no
disable_plaintext_auth = no
auth_mechanisms = {mechanisms}
auth_verbose = yes
# The tests fail logins on purpose: no delay before the answer (beyond the half second
# in which Dovecot gathers failures), and no penalty that grows with each failure.
auth_failure_delay = 0
default_internal_user = {internal_user}
default_internal_group = {internal_group}
default_login_user = {login_user}
first_valid_uid = {uid}
last_valid_uid = {uid}
first_valid_gid = {gid}
last_valid_gid = {gid}
mail_location = maildir:{root}/mail/%u
mail_fsync = never
pop3_uidl_format = %08Xu%08Xv
{oauth2_passdb}passdb {{
  driver = passwd-file
  {passwd_mechanisms}
  args = scheme=PLAIN username_format=%u {root}/passwd
}}
userdb {{
  driver = static
  args = uid={uid} gid={gid} home={root}/home/%u
}}
# No chroot: it needs root, and the tests run as any user.
service anvil {{
  chroot =
  unix_listener anvil-auth-penalty {{
    mode = 0
  }}
}}
service ipc {{
  chroot =
}}
service old-stats {{
  chroot =
}}
service aggregator {{
  chroot =
}}
service pop3-login {{
  chroot =
  inet_listener pop3 {{
    address = {host}
    port = {port}
  }}
  inet_listener pop3s {{
    address = {host}
    port = {pop3s_port}
  }}
}}
{imap_service}
{extra}
"""

# With imap=True: the IMAP listeners, on free ports of their own.
_IMAP_SERVICE = """\
service imap-login {{
  chroot =
  inet_listener imap {{
    address = {host}
    port = {imap_port}
  }}
  inet_listener imaps {{
    address = {host}
    port = {imaps_port}
  }}
}}
"""


# With oauth2: bearer tokens checked by the authorisation server's introspection endpoint.
_OAUTH2_PASSDB = """\
passdb {{
  driver = oauth2
  mechanisms = xoauth2 oauthbearer
  args = {root}/dovecot-oauth2.conf.ext
}}
"""

_OAUTH2_CONF = """\
introspection_mode = post
introspection_url = {introspection_url}
username_attribute = username
active_attribute = active
active_value = true
"""


class DovecotError(RuntimeError):
    pass


class DovecotServer:
    """A running Dovecot on a free loopback port.

    users: {name: password}; more can be added with add_user().
    extra_config: appended to the configuration (e.g. TLS settings).
    pop3s: also open the pop3s listener, on a free port of its own (pop3s_port); the
    TLS settings it needs come with extra_config.
    imap: serve IMAP as well, on imap_port (and imaps on imaps_port, which needs TLS
    settings from extra_config to be of use).
    oauth2: an introspection address (RFC 7662, with the resource server's credentials in
    it: OAuthServer.introspection_url_with_credentials()); XOAUTH2 and OAUTHBEARER are
    then offered and their bearer tokens checked there, the token's user having to be the
    one the exchange names.
    oauth2_only: with oauth2, only those two are offered and the users' passwords work
    nowhere, as at a provider that has turned passwords off (connections_during, whose
    marks log in with a password, is then not to be had).
    oauth2_mechanisms: with oauth2, the bearer mechanisms offered ("xoauth2",
    "oauthbearer"), for a server that lacks one.
    """

    def __init__(self, users=None, extra_config="", start_timeout=10.0, attempts=5, pop3s=False,
                 imap=False, oauth2=None, oauth2_only=False, oauth2_mechanisms=("xoauth2", "oauthbearer")):
        self.dir = tempfile.TemporaryDirectory(prefix="postwick-dovecot-")
        self.root = self.dir.name
        self.host = HOST
        self.process = None
        self.port = None
        self.pop3s_port = 0
        self._pop3s = pop3s
        self.imap_port = self.imaps_port = 0
        self._imap = imap
        self._users = {}
        self._sequence = 0
        self._marks = 0
        self._extra = extra_config
        self._oauth2 = oauth2
        self._oauth2_only = oauth2_only
        self._oauth2_mechanisms = " ".join(oauth2_mechanisms)
        if oauth2_only and not oauth2:
            raise ValueError("oauth2_only needs oauth2")
        if os.geteuid() == 0:
            mail = pwd.getpwnam("nobody")
            self.uid, self.gid = mail.pw_uid, mail.pw_gid
            # Dovecot's own unprivileged users, which its Debian package creates.
            self._internal_user, self._login_user = "dovecot", "dovenull"
            self._internal_group = "dovecot"
        else:
            self.uid, self.gid = os.getuid(), os.getgid()
            me = pwd.getpwuid(self.uid).pw_name
            self._internal_user = self._login_user = me
            self._internal_group = grp.getgrgid(self.gid).gr_name
        try:
            # The mail user and Dovecot's own users must reach the files below.
            os.chmod(self.root, 0o755)
            for sub in ("mail", "home"):
                os.mkdir(os.path.join(self.root, sub))
                self._own(os.path.join(self.root, sub))
            self._mark_password = secrets.token_hex(8)
            self.add_user(_MARK_USER, self._mark_password)
            for name, password in (users or {}).items():
                self.add_user(name, password)
            self._start(start_timeout, attempts)
        except BaseException:
            self.stop()
            raise

    # --- users and mailboxes -------------------------------------------------------

    def add_user(self, name, password):
        """Adds (or changes) a user; Dovecot rereads its passwd-file when it changes."""
        self._users[name] = password
        self._write_passwd()
        self.set_messages(name, [])

    def maildir(self, user):
        return os.path.join(self.root, "mail", user)

    def set_messages(self, user, messages):
        """Makes the mailbox hold exactly these messages (bytes, as files on disk), in
        this order, with no state left from earlier sessions. Returns their paths."""
        box = self.maildir(user)
        shutil.rmtree(box, ignore_errors=True)
        for sub in ("", "cur", "new", "tmp"):
            os.mkdir(os.path.join(box, sub))
            self._own(os.path.join(box, sub))
        paths = []
        for message in messages:
            self._sequence += 1
            # Dovecot numbers new mail in the order of these names.
            name = "%010d.M%dP%d.postwick-e2e" % (1000000000 + self._sequence, self._sequence, os.getpid())
            path = os.path.join(box, "new", name)
            with open(path, "wb") as f:
                f.write(message)
            self._own(path)
            paths.append(path)
        return paths

    def messages_on_disk(self, user):
        """The bytes of every message file the mailbox holds now, in the order they were
        written (Dovecot moves them from new/ to cur/ and adds flags to their names)."""
        box = self.maildir(user)
        paths = [os.path.join(box, sub, name) for sub in ("new", "cur") for name in os.listdir(os.path.join(box, sub))]
        found = []
        for path in sorted(paths, key=os.path.basename):
            with open(path, "rb") as f:
                found.append(f.read())
        return found

    # --- the log ---------------------------------------------------------------------

    @property
    def log_path(self):
        return os.path.join(self.root, "dovecot.log")

    def log(self):
        """The log's whole lines: dovecot may be in the middle of writing the last one."""
        try:
            with open(self.log_path, "rb") as f:
                text = f.read()
        except FileNotFoundError:
            return ""
        return text[:text.rfind(b"\n") + 1].decode(errors="replace")

    def wait_for_log(self, predicate, timeout=5.0):
        """Waits until predicate(log text) holds; returns the log text either way."""
        deadline = time.monotonic() + timeout
        while True:
            text = self.log()
            if predicate(text) or time.monotonic() > deadline:
                return text
            time.sleep(0.01)

    @contextlib.contextmanager
    def connections_during(self):
        """Collects the line the login service logs for each connection made to this
        server inside the block (one a connection, logged in or not)."""
        seen = []
        first = self._mark()
        yield seen
        last = self._mark()
        lines = self.log().splitlines()
        marks = [i for i, line in enumerate(lines) if _MARK_LOGIN in line]
        seen.extend(line for line in lines[marks[first - 1] + 1:marks[last - 1]] if "pop3-login: " in line)

    def _mark(self):
        """A login of its own whose log line marks a point in the log; gives its number."""
        if self._oauth2_only:
            raise DovecotError("no password login marks the log of a server that takes only tokens")
        self._marks += 1
        with socket.create_connection((HOST, self.port), timeout=5) as s:
            replies = s.makefile("rb")
            for command in (None, b"USER " + _MARK_USER.encode(), b"PASS " + self._mark_password.encode(), b"QUIT"):
                if command:
                    s.sendall(command + b"\r\n")
                if not replies.readline().startswith(b"+OK"):
                    raise DovecotError("the log mark could not log in:\n" + self.log())
        if self.wait_for_log(lambda log: log.count(_MARK_LOGIN) >= self._marks).count(_MARK_LOGIN) < self._marks:
            raise DovecotError("dovecot did not log the mark login:\n" + self.log())
        return self._marks

    # --- process ---------------------------------------------------------------------

    def _start(self, timeout, attempts):
        for _ in range(attempts):
            self.port = _free_port()
            if self._pop3s:
                self.pop3s_port = _free_port(avoid=self.port)
            imap_service = ""
            if self._imap:
                self.imap_port = _free_port(avoid=self.port)
                self.imaps_port = _free_port(avoid=self.imap_port)
                imap_service = _IMAP_SERVICE.format(host=HOST, imap_port=self.imap_port,
                                                    imaps_port=self.imaps_port)
            mechanisms = "plain login"
            oauth2_passdb = ""
            if self._oauth2:
                mechanisms = ("" if self._oauth2_only else "plain login ") + self._oauth2_mechanisms
                oauth2_passdb = _OAUTH2_PASSDB.format(root=self.root)
                with open(os.path.join(self.root, "dovecot-oauth2.conf.ext"), "w") as f:
                    f.write(_OAUTH2_CONF.format(introspection_url=self._oauth2))
            with open(os.path.join(self.root, "dovecot.conf"), "w") as f:
                f.write(_CONFIG.format(
                    mechanisms=mechanisms, oauth2_passdb=oauth2_passdb,
                    passwd_mechanisms="mechanisms = plain login" if self._oauth2 else "",
                    instance="postwick-e2e-%d-%d" % (os.getpid(), self.port), root=self.root,
                    host=HOST, port=self.port, pop3s_port=self.pop3s_port, uid=self.uid, gid=self.gid,
                    internal_user=self._internal_user, internal_group=self._internal_group,
                    login_user=self._login_user, extra=self._extra,
                    protocols="pop3 imap" if self._imap else "pop3", imap_service=imap_service))
            # Its own session, so that stopping it reaches every process it forked; and
            # a test runner killed on a timeout takes it along.
            with open(os.path.join(self.root, "stderr.txt"), "wb") as stderr:
                self.process = subprocess.Popen(
                    [DOVECOT, "-F", "-c", os.path.join(self.root, "dovecot.conf")],
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr,
                    start_new_session=True, preexec_fn=_end_with_parent)
            if self._wait_ready(timeout):
                return
            self._stop_process()
            if "Address already in use" not in self.log() + self._stderr():
                break  # not a port taken between the probe and the bind: retrying will not help
        raise DovecotError("dovecot did not start on port %s\n--- stderr:\n%s\n--- log:\n%s"
                           % (self.port, self._stderr(), self.log()))

    def _wait_ready(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            try:
                with socket.create_connection((HOST, self.port), timeout=2) as s:
                    s.settimeout(max(0.1, deadline - time.monotonic()))
                    data = b""
                    while not data.endswith(b"\r\n"):
                        chunk = s.recv(256)
                        if not chunk:
                            break
                        data += chunk
                    if data.startswith(b"+OK"):
                        s.sendall(b"QUIT\r\n")
                        return True
            except OSError:
                pass
            time.sleep(0.01)
        return False

    def _stderr(self):
        try:
            with open(os.path.join(self.root, "stderr.txt"), "rb") as f:
                return f.read().decode(errors="replace")
        except FileNotFoundError:
            return ""

    def _stop_process(self):
        if self.process is None:
            return
        pid = self.process.pid
        if self.process.returncode is None:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            # Wait without reaping: while the master is a zombie its id, and so its
            # process group's, cannot be taken by anyone else.
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                if os.waitid(os.P_PID, pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None:
                    break
                time.sleep(0.01)
            # Whatever of its own group outlived the master (or the master itself).
            try:
                os.killpg(pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        self.process.wait()
        self.process = None

    def stop(self):
        self._stop_process()
        self.dir.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    # --- files -----------------------------------------------------------------------

    def _write_passwd(self):
        path = os.path.join(self.root, "passwd")
        with open(path + ".new", "w") as f:
            for name, password in self._users.items():
                f.write("%s:{PLAIN}%s:%d:%d::%s/home/%s\n" % (name, password, self.uid, self.gid, self.root, name))
        os.chmod(path + ".new", 0o644)
        os.replace(path + ".new", path)

    def _own(self, path):
        if os.geteuid() == 0:
            os.chown(path, self.uid, self.gid)


_MARK_USER = "postwick-log-mark"
_MARK_LOGIN = "Login: user=<%s>," % _MARK_USER


def _end_with_parent():
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def _free_port(avoid=None):
    while True:
        with socket.socket() as probe:
            probe.bind((HOST, 0))
            port = probe.getsockname()[1]
        if port != avoid:
            return port


def wire_form(message):
    """The message as RETR carries it, dot-stuffing undone: Dovecot sends each LF that
    has no CR before it as CRLF, leaves every other byte alone (CRLF, a lone CR, 8-bit
    bytes) and ends a last line that the file leaves open."""
    text = _BARE_LF.sub(b"\r\n", message)
    return text if text.endswith(b"\r\n") else text + b"\r\n"


def listed_size(message):
    """The size that LIST and STAT give: the CRLF that ends an open last line is not
    counted."""
    return len(_BARE_LF.sub(b"\r\n", message))


_BARE_LF = re.compile(b"(?<!\r)\n")
