"""Run inside a network namespace of its own (unshare --net): starts the relay with
--require-tls on loopback and on a private address of the namespace's loopback device,
then asks it, from either address, before and after TLS, what it answers. Prints the
answers as JSON on standard output: {"protocol source tls": {"offer": ..., "reply": ...}}.

    unshare --net python3 require_tls_probe.py CERT KEY CA
"""

import base64
import json
import socket
import ssl
import subprocess
import sys

from postwick_process import Postwick

PRIVATE = "10.77.0.1"  # not loopback, but in the ranges the relay admits
TIMEOUT = 10


def line(sock):
    data = b""
    while not data.endswith(b"\n"):
        byte = sock.recv(1)
        if not byte:
            break
        data += byte
    return data.decode()


def reply(sock, last):
    """Lines up to the one `last` says ends the reply, joined."""
    lines = []
    while True:
        text = line(sock)
        lines.append(text)
        if not text or last(text):
            return "".join(lines)


def pop3(sock, context, secure):
    line(sock)
    if secure:
        sock.sendall(b"STLS\r\n")
        line(sock)
        sock = context.wrap_socket(sock, server_hostname="localhost")
    sock.sendall(b"CAPA\r\n")
    capa = reply(sock, lambda text: text == ".\r\n")
    sock.sendall(b"USER nobody-known\r\n")
    return {"offer": "USER" in capa.split("\r\n"), "reply": line(sock).rstrip()}


def smtp(sock, context, secure):
    line(sock)
    if secure:
        sock.sendall(b"EHLO probe\r\n")
        reply(sock, lambda text: text[3:4] == " ")
        sock.sendall(b"STARTTLS\r\n")
        line(sock)
        sock = context.wrap_socket(sock, server_hostname="localhost")
    sock.sendall(b"EHLO probe\r\n")
    ehlo = reply(sock, lambda text: text[3:4] == " ")
    plain = base64.b64encode(b"\0nobody-known\0pw")
    sock.sendall(b"MAIL FROM:<nobody@known.example>\r\nAUTH PLAIN " + plain + b"\r\n")
    answers = line(sock).rstrip() + " / " + line(sock).rstrip()
    return {"offer": "AUTH" in ehlo, "reply": answers}


def main(cert, key, ca):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    subprocess.run(["ip", "addr", "add", PRIVATE + "/32", "dev", "lo"], check=True)
    context = ssl.create_default_context(cafile=ca)
    results = {}
    with Postwick("", extra_args=["--listen", PRIVATE, "--tls-cert", cert, "--tls-key", key,
                                  "--require-tls"]) as relay:
        for protocol, port, talk in [("pop3", relay.pop3_port, pop3), ("smtp", relay.smtp_port, smtp)]:
            for source in ("127.0.0.1", PRIVATE):
                for secure in (False, True):
                    with socket.create_connection((source, port), timeout=TIMEOUT,
                                                  source_address=(source, 0)) as sock:
                        results["%s %s %s" % (protocol, "loopback" if source == "127.0.0.1" else "private",
                                              "tls" if secure else "cleartext")] = talk(sock, context, secure)
    json.dump(results, sys.stdout)


if __name__ == "__main__":
    main(*sys.argv[1:4])
