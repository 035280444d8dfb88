"""One IPv6 host with many addresses of its /64 against the per-address limits.

Run as a program under `unshare --net`: it gives that namespace's loopback one /64 with
HOSTS addresses of it and one address of another /64, then lets a postwick listening
there take one POP3 connection from each address, kept open without logging in, under
the limits given in each round. Prints a JSON report: for each round how many of the
/64's connections were greeted and how many turned away, and what a client of the other
/64 and one on 127.0.0.1 were told meanwhile.
"""

import json
import socket
import subprocess
import sys

from postwick_process import Postwick

NETWORK = "fd00:0:0:1::"
OTHER_NETWORK = "fd00:0:0:2::1"
LISTEN = NETWORK + "1"
HOSTS = 24
ROUNDS = {
    "default": [],
    "per_address": ["--max-unidentified", "1000", "--max-per-address", "20"],
    "prefix_128": ["--ipv6-prefix", "128"],
}


def ip(*args):
    subprocess.run(["ip", *args], check=True, capture_output=True)


def give_addresses():
    ip("link", "set", "lo", "up")
    ip("-6", "addr", "add", LISTEN + "/64", "dev", "lo", "nodad")
    for n in range(2, HOSTS + 1):
        ip("-6", "addr", "add", "%s%x/128" % (NETWORK, n), "dev", "lo", "nodad")
    ip("-6", "addr", "add", OTHER_NETWORK + "/64", "dev", "lo", "nodad")


def first_line(source, destination, port):
    """The socket, and the first line postwick sent it."""
    s = socket.socket(socket.AF_INET6 if ":" in source else socket.AF_INET)
    s.settimeout(5)
    s.bind((source, 0))
    s.connect((destination, port))
    line = b""
    while not line.endswith(b"\n"):
        chunk = s.recv(1)
        if not chunk:
            break
        line += chunk
    return s, line.decode(errors="replace")


def run_round(extra_args):
    held = []
    try:
        with Postwick(extra_args=["--listen", LISTEN, *extra_args]) as pw:
            lines = []
            for n in range(1, HOSTS + 1):
                s, line = first_line("%s%x" % (NETWORK, n), LISTEN, pw.pop3_port)
                held.append(s)
                lines.append(line)
            other, other_line = first_line(OTHER_NETWORK, LISTEN, pw.pop3_port)
            held.append(other)
            ipv4, ipv4_line = first_line("127.0.0.1", "127.0.0.1", pw.pop3_port)
            held.append(ipv4)
            return {
                "greeted": sum(line.startswith("+OK") for line in lines),
                "refused": sum(line.startswith("-ERR too many connections") for line in lines),
                "other_network": other_line,
                "ipv4": ipv4_line,
            }
    finally:
        for s in held:
            s.close()


def main():
    give_addresses()
    json.dump({name: run_round(args) for name, args in ROUNDS.items()}, sys.stdout)
    print()


if __name__ == "__main__":
    main()
