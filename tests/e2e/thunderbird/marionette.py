"""A small client of Marionette, the remote protocol that Thunderbird serves with
--marionette: each packet is its JSON length in decimal, a colon and the JSON; a command
is [0, id, name, parameters], its answer [1, id, error, result].

Every read has a deadline, so that a Thunderbird that stops answering fails the test
instead of holding it.
"""

import json
import socket
import time


class MarionetteError(RuntimeError):
    pass


class Marionette:
    def __init__(self, port, host="127.0.0.1", timeout=20.0):
        self._sock = socket.create_connection((host, port), timeout=timeout)
        self._buffer = b""
        self._id = 0
        hello = self._read(time.monotonic() + timeout)
        if hello.get("marionetteProtocol") != 3:
            self.close()
            raise MarionetteError("not a Marionette server of protocol 3: %r" % hello)
        self.application = hello.get("applicationType")

    def command(self, name, parameters=None, timeout=30.0):
        self._id += 1
        body = json.dumps([0, self._id, name, parameters or {}]).encode()
        self._sock.sendall(b"%d:" % len(body) + body)
        deadline = time.monotonic() + timeout
        while True:
            answer = self._read(deadline)
            if not (isinstance(answer, list) and len(answer) == 4 and answer[0] == 1):
                raise MarionetteError("not an answer: %r" % (answer,))
            if answer[1] == self._id:
                break  # an answer to an earlier command that timed out is passed over
        if answer[2]:
            error = answer[2]
            raise MarionetteError("%s: %s: %s\n%s" % (name, error.get("error"), error.get("message"),
                                                      error.get("stacktrace", "")))
        return answer[3]

    def close(self):
        self._sock.close()

    def _read(self, deadline):
        while True:
            length, colon, rest = self._buffer.partition(b":")
            if colon:
                if not length.isdigit():
                    raise MarionetteError("bad packet length %r" % length[:20])
                if len(rest) >= int(length):
                    self._buffer = rest[int(length):]
                    return json.loads(rest[:int(length)])
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise MarionetteError("no answer from Marionette in time")
            self._sock.settimeout(remaining)
            try:
                chunk = self._sock.recv(1 << 16)
            except socket.timeout:
                raise MarionetteError("no answer from Marionette in time") from None
            if not chunk:
                raise MarionetteError("Marionette closed the connection")
            self._buffer += chunk
