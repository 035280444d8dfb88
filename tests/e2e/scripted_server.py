"""Mail servers that misbehave on purpose, for the fault tests.

A ScriptedServer accepts on 127.0.0.1, port 0, and runs a script for each connection in
a thread of its own. The script gets a Connection to read lines and bytes from, to send
to, and to end the way the fault asks: close (FIN), reset (RST) or leave it open. Once a
script returns with the connection still open, the connection is read until the peer
ends it, so a test can tell when (and whether) the relay let go of the server side.

    server = ScriptedServer(pop3_script(messages, cut_retr=(65536, "reset")))
    ... connect through the relay to 127.0.0.1:server.port ...
    [conn] = server.wait_for_connections(1)
    conn.wait_peer_end(5)

pop3_script and smtp_script speak just enough of each protocol for a relay's replay and
a client's session; silent() never greets; greet_then_silent() greets and answers
nothing more; delayed() makes any of them slow to start.
"""

import socket
import struct
import threading
import time


class Connection:
    """One accepted connection, as the server's script sees it."""

    def __init__(self, sock, peer):
        self.sock = sock
        self.peer = peer
        self.received = bytearray()  # every byte the peer sent, in order
        self.commands = []  # the lines readline() returned, line ends included
        self.peer_ended_at = None  # monotonic time the peer's end (EOF, reset) was seen
        self.ended_by_us = False
        self._peer_ended = threading.Event()
        self._buffer = b""

    # Reading.

    def _fill(self):
        try:
            chunk = self.sock.recv(65536)
        except OSError:
            chunk = b""
        if not chunk:
            self._saw_peer_end()
            return False
        self.received += chunk
        self._buffer += chunk
        return True

    def readline(self):
        """The next line with its end, or None once the peer has ended the connection."""
        while b"\n" not in self._buffer:
            if self.ended_by_us or not self._fill():
                return None
        line, _, self._buffer = self._buffer.partition(b"\n")
        line += b"\n"
        self.commands.append(line)
        return line

    def read(self, count):
        """Exactly count bytes, or fewer when the peer ends first."""
        while len(self._buffer) < count:
            if self.ended_by_us or not self._fill():
                break
        data, self._buffer = self._buffer[:count], self._buffer[count:]
        return data

    def drain(self):
        while not self.ended_by_us and self._fill():
            self._buffer = b""

    # Writing and ending.

    def send(self, data):
        """False when the peer is gone (its end is then recorded)."""
        try:
            self.sock.sendall(data)
            return True
        except OSError:
            self._saw_peer_end()
            return False

    def close(self):
        self.ended_by_us = True
        self.sock.close()

    def reset(self):
        """Ends the connection with an RST instead of a FIN."""
        self.ended_by_us = True
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()

    # What the test asks.

    def _saw_peer_end(self):
        if self.peer_ended_at is None:
            self.peer_ended_at = time.monotonic()
        self._peer_ended.set()

    def wait_peer_end(self, timeout):
        """True once the peer has closed or reset the connection (within timeout)."""
        return self._peer_ended.wait(timeout)

    def __repr__(self):
        return "Connection(%r, %d bytes in, commands=%r)" % (self.peer, len(self.received),
                                                             self.commands[:8])


class ScriptedServer:
    def __init__(self, script, host="127.0.0.1"):
        self.script = script
        self.listener = socket.create_server((host, 0), backlog=128)
        self.port = self.listener.getsockname()[1]
        self._connections = []
        self._changed = threading.Condition()
        self._stopping = False
        self._accepter = threading.Thread(target=self._accept, daemon=True, name="scripted-server")
        self._accepter.start()

    def connections(self):
        with self._changed:
            return list(self._connections)

    def wait_for_connections(self, count, timeout=5.0):
        with self._changed:
            self._changed.wait_for(lambda: len(self._connections) >= count, timeout)
            return list(self._connections)

    def close(self):
        self._stopping = True
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        self._accepter.join(5)
        for conn in self.connections():
            if not conn.ended_by_us:
                conn.ended_by_us = True
                try:
                    conn.sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _accept(self):
        while not self._stopping:
            try:
                sock, peer = self.listener.accept()
            except OSError:
                return
            conn = Connection(sock, peer)
            with self._changed:
                self._connections.append(conn)
                self._changed.notify_all()
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            self.script(conn)
            if not conn.ended_by_us:
                conn.drain()
        finally:
            if not conn.ended_by_us:
                conn.ended_by_us = True
                conn.sock.close()


def _end(conn, how):
    if how == "reset":
        conn.reset()
    else:
        conn.close()


def silent():
    """Accepts and never says a word."""
    return lambda conn: None


def greet_then_silent(greeting):
    """Greets, then reads whatever comes and never answers it."""
    return lambda conn: conn.send(greeting)


def ended_at_once(how):
    """Accepts and ends the connection at once, before any greeting."""
    return lambda conn: _end(conn, how)


def delayed(script, seconds):
    """The script, after seconds of silence: a server slow to greet."""

    def slow(conn):
        time.sleep(seconds)
        script(conn)

    return slow


def dot_stuffed(message):
    """A message of CR LF lines as RETR carries it, the final "." line included."""
    lines = message.split(b"\r\n")
    assert lines[-1] == b"", "the message must end with CR LF"
    return b"".join((b"." + line if line.startswith(b".") else line) + b"\r\n" for line in lines[:-1]) + b".\r\n"


def pop3_script(messages, cut_retr=None):
    """A POP3 server: any USER and PASS, then STAT, LIST, RETR, NOOP and QUIT on these
    messages (bytes of CR LF lines). cut_retr=(octets, how): RETR sends its "+OK" line
    and the first octets of the dot-stuffed message, then ends with how ("close" or
    "reset")."""

    def script(conn):
        if not conn.send(b"+OK scripted POP3 ready\r\n"):
            return
        while (line := conn.readline()) is not None:
            verb, _, argument = line.rstrip(b"\r\n").partition(b" ")
            verb = verb.upper()
            if verb in (b"USER", b"PASS", b"NOOP"):
                conn.send(b"+OK\r\n")
            elif verb == b"STAT":
                conn.send(b"+OK %d %d\r\n" % (len(messages), sum(map(len, messages))))
            elif verb == b"LIST":
                conn.send(b"+OK\r\n" + b"".join(b"%d %d\r\n" % (n, len(m)) for n, m in enumerate(messages, 1))
                          + b".\r\n")
            elif verb == b"RETR" and argument.isdigit() and 1 <= int(argument) <= len(messages):
                message = messages[int(argument) - 1]
                head = b"+OK %d octets\r\n" % len(message)
                if cut_retr:
                    octets, how = cut_retr
                    conn.send(head + dot_stuffed(message)[:octets])
                    _end(conn, how)
                    return
                if not conn.send(head + dot_stuffed(message)):
                    return
            elif verb == b"QUIT":
                conn.send(b"+OK bye\r\n")
                conn.close()
                return
            else:
                conn.send(b"-ERR what\r\n")

    return script


def smtp_script(store=None, cut_data=None):
    """An SMTP server that takes any envelope and AUTH, and appends each message (dot-
    stuffing undone, the final "." line left out) to store. cut_data=(octets, how):
    after DATA's 354 it reads that many bytes of the message, then ends with how."""

    def script(conn):
        if not conn.send(b"220 scripted.test ESMTP\r\n"):
            return
        while (line := conn.readline()) is not None:
            verb = line[:4].upper()
            if verb == b"EHLO":
                conn.send(b"250-scripted.test\r\n250 AUTH PLAIN LOGIN\r\n")
            elif verb == b"AUTH":
                conn.send(b"235 2.7.0 accepted\r\n")
            elif verb == b"DATA":
                conn.send(b"354 go ahead\r\n")
                if cut_data:
                    octets, how = cut_data
                    conn.read(octets)
                    _end(conn, how)
                    return
                lines = []
                while (data := conn.readline()) is not None and data != b".\r\n":
                    lines.append(data[1:] if data.startswith(b".") else data)
                if data is None:
                    return
                if store is not None:
                    store.append(b"".join(lines))
                conn.send(b"250 stored\r\n")
            elif verb == b"QUIT":
                conn.send(b"221 bye\r\n")
                conn.close()
                return
            else:
                conn.send(b"250 OK\r\n")

    return script
