"""A real SMTP server for end-to-end tests: aiosmtpd on a free loopback port, run by an
event loop in a thread of the test process.

It keeps every message with its envelope and its DATA bytes exactly as the server stores
them (dot-stuffing undone, the final "." line left out, nothing decoded or rewritten),
and a transcript of every connection: each line the client sent, told apart as a command
or a DATA line, and each reply line sent back.

    with SmtpServer(auth=("bob", "secret")) as server:   # AUTH LOGIN and PLAIN required
        ...                                               # talk to 127.0.0.1:server.port
        server.messages()[0].data

    with SmtpServer(oauth2=oauth.introspection_url_with_credentials()) as server:
        ...                                               # AUTH XOAUTH2 and OAUTHBEARER

SmtpServer() without auth is open: it neither offers nor needs AUTH. ssl_context makes it
speak TLS from the first byte; starttls_context makes it offer STARTTLS, and with
require_starttls it refuses every command but EHLO, NOOP, STARTTLS and QUIT before it.
"""

import asyncio
import logging
import socket
import ssl
import threading
import warnings

from aiosmtpd.smtp import SMTP, AuthResult

import smtp_oauth2

# The server's own log stays out of the test output.
logging.getLogger("mail.log").addHandler(logging.NullHandler())

# Lines of any length up to this are kept as they are (8 MiB messages with long lines).
LINE_LIMIT = 64 * 1024 * 1024
DATA_LIMIT = 256 * 1024 * 1024


class Message:
    """One accepted message: the envelope and the DATA bytes as stored."""

    def __init__(self, session, mail_from, mail_options, rcpt_tos, rcpt_options, data):
        self.session = session
        self.mail_from = mail_from
        self.mail_options = mail_options
        self.rcpt_tos = rcpt_tos
        self.rcpt_options = rcpt_options
        self.data = data
        self.login = session.login

    def __repr__(self):
        return "Message(from=%r, to=%r, %d bytes)" % (self.mail_from, self.rcpt_tos, len(self.data))


class Session:
    """One connection to the server, as the server saw it."""

    def __init__(self, peer):
        self.peer = peer
        self.login = None  # the user name of a successful AUTH, as bytes
        self.mechanism = None  # and its mechanism
        self.secured_at = None  # after STARTTLS: how many transcript entries came before it
        self.messages = []
        self.closed = threading.Event()
        self._changed = threading.Condition()
        self._transcript = []

    def _add(self, kind, line):
        with self._changed:
            self._transcript.append((kind, bytes(line)))
            self._changed.notify_all()

    def transcript(self):
        """[(kind, line)], kind "command" (AUTH responses included), "data" or "reply";
        every line with its CR LF as it went over the wire."""
        with self._changed:
            return list(self._transcript)

    def _secured(self):
        with self._changed:
            self.secured_at = len(self._transcript)
            self._changed.notify_all()

    def wait(self, condition, timeout=10.0):
        """Waits until condition(self) holds; False if it still does not after timeout."""
        with self._changed:
            return self._changed.wait_for(lambda: condition(self), timeout)

    def commands(self):
        return [line for kind, line in self.transcript() if kind == "command"]

    def data_lines(self):
        """DATA lines as received: still dot-stuffed, the final "." line included."""
        return [line for kind, line in self.transcript() if kind == "data"]

    def replies(self):
        return [line for kind, line in self.transcript() if kind == "reply"]

    def __repr__(self):
        return "Session(%r, commands=%r)" % (self.peer, self.commands())


class _RecordingSmtp(SMTP):
    line_length_limit = LINE_LIMIT

    def __init__(self, owner, **kwargs):
        self._owner = owner
        self.recorded = None
        self._in_data = False
        super().__init__(owner, **kwargs)

    def connection_made(self, transport):
        # STARTTLS comes back here with the TLS transport; the connection stays the same.
        if self.recorded is None:
            self.recorded = Session(transport.get_extra_info("peername"))
            self._owner._opened(self.recorded, transport)
        else:
            self.recorded._secured()
        super().connection_made(transport)

    def connection_lost(self, error):
        super().connection_lost(error)
        self._owner._closed(self.recorded)

    def _client_connected_cb(self, reader, writer):
        super()._client_connected_cb(reader, writer)
        # Command lines, AUTH responses and DATA lines are all read through readuntil.
        read = reader.readuntil

        async def recording_readuntil(separator=b"\n"):
            line = await read(separator)
            self.recorded._add("data" if self._in_data else "command", line)
            return line

        reader.readuntil = recording_readuntil

    async def push(self, status):
        reply = status
        if isinstance(status, str):
            reply = status.encode("utf-8" if self.enable_SMTPUTF8 else "ascii")
        self.recorded._add("reply", reply + b"\r\n")
        await super().push(status)

    async def smtp_DATA(self, arg):
        self._in_data = True
        try:
            await super().smtp_DATA(arg)
        finally:
            self._in_data = False


class SmtpServer:
    """aiosmtpd on 127.0.0.1, port 0.

    auth: None for an open server, or (user, password) that AUTH LOGIN and AUTH PLAIN
    accept and that MAIL needs first (over plaintext too: this is loopback).
    ssl_context: a server-side context for TLS from the first byte.
    starttls_context: a server-side context for STARTTLS, offered in the EHLO reply.
    require_starttls: with starttls_context, AUTH, MAIL and the rest only after STARTTLS.
    data_limit: the SIZE the server offers; a MAIL that declares more is refused with 552.
    oauth2: an introspection address with the resource server's credentials in it; AUTH
    XOAUTH2 and OAUTHBEARER are then offered (beside PLAIN and LOGIN only with auth) and
    required, their tokens checked there (smtp_oauth2).
    oauth2_mechanisms: with oauth2, which of the two are offered.
    """

    def __init__(self, auth=None, *, ssl_context=None, starttls_context=None,
                 require_starttls=False, hostname="mail.test", host="127.0.0.1",
                 ready_timeout=10.0, data_limit=DATA_LIMIT, oauth2=None,
                 oauth2_mechanisms=smtp_oauth2.MECHANISMS):
        self.auth = auth
        self._bearer = None
        self._bearer_mechanisms = tuple(oauth2_mechanisms)
        if oauth2 is not None:
            self._bearer = smtp_oauth2.BearerMechanisms(smtp_oauth2.Introspection(oauth2), self._bearer_login)
        self.ssl_context = ssl_context
        self.starttls_context = starttls_context
        self.require_starttls = require_starttls
        self.hostname = hostname
        self.host = host
        self.data_limit = data_limit
        self.port = None
        self.ready_timeout = ready_timeout
        self._lock = threading.RLock()
        self._changed = threading.Condition(self._lock)
        self._sessions = []
        self._messages = []
        self._transports = set()
        self._loop = None
        self._thread = None
        self._server = None
        self._failure = None

    # Records, safe to read from the test's thread.

    def sessions(self):
        with self._lock:
            return list(self._sessions)

    def messages(self):
        with self._lock:
            return list(self._messages)

    def wait_for_sessions(self, count=1, timeout=10.0):
        """The sessions once there are at least count of them (bounded by timeout)."""
        with self._changed:
            self._changed.wait_for(lambda: len(self._sessions) >= count, timeout)
            return list(self._sessions)

    def reset(self):
        """Forgets every session and message so far."""
        with self._lock:
            self._sessions.clear()
            self._messages.clear()

    # Start and stop.

    def start(self):
        self._loop = asyncio.new_event_loop()
        started = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(started,), daemon=True,
                                        name="smtp-server")
        self._thread.start()
        if not started.wait(self.ready_timeout) or self._failure is not None:
            self.stop()
            raise RuntimeError("SMTP server did not start: %r" % (self._failure,))
        try:
            self._wait_until_greeting()
        except Exception:
            self.stop()
            raise
        self.reset()
        return self

    def stop(self):
        if self._thread is None:
            return
        if self._loop.is_running():
            self._loop.call_soon_threadsafe(self._shut_down)
        self._thread.join(self.ready_timeout)
        self._thread = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # The server's thread.

    def _run(self, started):
        asyncio.set_event_loop(self._loop)
        try:
            self._server = self._loop.run_until_complete(
                self._loop.create_server(self._make_protocol, self.host, 0, ssl=self.ssl_context))
            self.port = self._server.sockets[0].getsockname()[1]
        except Exception as error:  # reported by start()
            self._failure = error
            started.set()
            self._loop.close()
            return
        started.set()
        self._loop.run_forever()
        tasks = asyncio.all_tasks(self._loop)
        for task in tasks:
            task.cancel()
        self._loop.run_until_complete(asyncio.gather(*tasks, return_exceptions=True))
        self._loop.run_until_complete(self._server.wait_closed())
        self._loop.close()

    def _shut_down(self):
        self._server.close()
        for transport in list(self._transports):
            transport.close()
        self._loop.stop()

    def _make_protocol(self):
        kwargs = dict(hostname=self.hostname, decode_data=False, enable_SMTPUTF8=True,
                      data_size_limit=self.data_limit, tls_context=self.starttls_context,
                      require_starttls=self.require_starttls, timeout=300)
        if self.auth is not None or self._bearer is not None:
            kwargs.update(auth_required=True, auth_require_tls=False, authenticator=self._authenticate)
        excluded = [] if self.auth is not None else ["PLAIN", "LOGIN"]
        offered = self._bearer_mechanisms if self._bearer is not None else ()
        excluded += [m for m in smtp_oauth2.MECHANISMS if m not in offered]
        kwargs.update(auth_exclude_mechanism=excluded)
        with warnings.catch_warnings():
            # The warning that AUTH over plaintext is risky: here it is loopback.
            warnings.simplefilter("ignore")
            return _RecordingSmtp(self, **kwargs)

    def _opened(self, session, transport):
        with self._changed:
            self._sessions.append(session)
            self._transports.add(transport)
            self._changed.notify_all()

    def _closed(self, session):
        session.closed.set()
        with self._lock:
            self._transports = {t for t in self._transports if not t.is_closing()}

    def _authenticate(self, server, session, envelope, mechanism, auth_data):
        user, password = self.auth
        if (auth_data.login, auth_data.password) != (user.encode(), password.encode()):
            return AuthResult(success=False, handled=False)
        server.recorded.login = auth_data.login
        server.recorded.mechanism = mechanism
        return AuthResult(success=True, auth_data=auth_data)

    # The bearer mechanisms: aiosmtpd offers every auth_ method of its handler.

    async def auth_XOAUTH2(self, server, args):
        return await self._bearer.auth_XOAUTH2(server, args)

    async def auth_OAUTHBEARER(self, server, args):
        return await self._bearer.auth_OAUTHBEARER(server, args)

    @staticmethod
    def _bearer_login(server, mechanism, user):
        server.recorded.login = user.encode()
        server.recorded.mechanism = mechanism

    @property
    def introspections(self):
        """How many tokens the server has sent to introspection so far."""
        return self._bearer.introspection.calls

    # Handler hooks, called by aiosmtpd.

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        if self.auth is None and self._bearer is None:
            responses = [r for r in responses if not r.startswith("250-AUTH")]
        return responses

    async def handle_DATA(self, server, session, envelope):
        record = server.recorded
        message = Message(record, envelope.mail_from, list(envelope.mail_options), list(envelope.rcpt_tos),
                          list(envelope.rcpt_options), bytes(envelope.original_content))
        record.messages.append(message)
        with self._lock:
            self._messages.append(message)
        return "250 OK stored"

    # Readiness: the greeting has come over a real connection.

    def _wait_until_greeting(self):
        with socket.create_connection((self.host, self.port), timeout=self.ready_timeout) as raw:
            sock = raw
            if self.ssl_context is not None:
                client = ssl.create_default_context()
                client.check_hostname = False
                client.verify_mode = ssl.CERT_NONE
                sock = client.wrap_socket(raw, server_hostname=self.hostname)
            reader = sock.makefile("rb")
            greeting = reader.readline()
            if not greeting.startswith(b"220 "):
                raise RuntimeError("SMTP server greeted with %r" % greeting)
            sock.sendall(b"QUIT\r\n")
            reader.readline()
            reader.close()
            if sock is not raw:
                sock.close()
