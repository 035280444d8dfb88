"""A round of clients whose servers' names never resolve, in a namespace of its own.

Run as a program under `unshare --mount --net`, it makes that namespace's name service
the round's own: loopback up, a DNS "server" on 127.0.0.1 that reads every query and
answers none, and /etc/resolv.conf and /etc/nsswitch.conf bind-mounted over with ones
that send every name not in /etc/hosts there. The resolver's port, 53, cannot be chosen;
in a network namespace of its own nobody else holds it. The bind mounts are seen only
inside the namespace.

Then it starts Postwick with accounts on such servers, runs connect/USER/reset cycles
from several clients as fast as they go, samples Postwick's threads and descriptors and
the greeting time of another client, has one more client wait for its USER to be
answered, then runs connect/USER/close cycles and counts the descriptors left once
those clients have gone, well within --server-timeout; and prints what it saw as one
JSON object.
"""

import json
import os
import re
import struct
import socket
import subprocess
import sys
import tempfile
import threading
import time

from postwick_process import Postwick

HOST = "127.0.0.1"
# The greeted client and the waiting one come from addresses of their own, as other
# machines would: the cycling clients' pairs, reset but not yet let go of, count against
# their own address's limit on connections not yet identified, which is not what is looked at.
PROBE_SOURCE = "127.0.0.2"
WAITER_SOURCE = "127.0.0.3"
# Names of servers whose lookups never answer: more of them than Postwick has lookup threads.
HANGING_NAMES = 12
SERVER_TIMEOUT = 2.0
# connect/USER/close cycles after the reset round, in all.
CLOSE_CYCLES = 1000


def take_name_service(directory):
    """Loopback up, a DNS server that swallows queries, the resolver pointed at it.
    Gives a function that tells how many queries came."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    dns.bind((HOST, 53))
    queries = [0]

    def swallow():
        while True:
            dns.recv(4096)
            queries[0] += 1

    threading.Thread(target=swallow, daemon=True).start()
    # The longest wait glibc allows, once: longer than the round.
    for name, text in (("resolv.conf", "nameserver %s\noptions timeout:30 attempts:1\n" % HOST),
                       ("nsswitch.conf", "hosts: files dns\n")):
        path = os.path.join(directory, name)
        with open(path, "w") as f:
            f.write(text)
        subprocess.run(["mount", "--bind", path, "/etc/" + name], check=True)
    return lambda: queries[0]


def threads_of(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise RuntimeError("no thread count for %d" % pid)


def descriptors_of(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def read_line(sock):
    data = b""
    while not data.endswith(b"\n"):
        chunk = sock.recv(1024)
        if not chunk:
            break
        data += chunk
    return data


def greeting_time(port):
    started = time.monotonic()
    with socket.create_connection((HOST, port), timeout=10, source_address=(PROBE_SOURCE, 0)) as s:
        line = read_line(s)
    if not line.startswith(b"+OK"):
        raise RuntimeError("greeting %r" % line)
    return time.monotonic() - started


def run_round(seconds, clients):
    accounts = "".join("u%d\thang%d.lookup.test:110\thang%d.lookup.test:25\tu%d@lookup.test\n" % (i, i, i, i)
                       for i in range(HANGING_NAMES))
    with Postwick(accounts, extra_args=["--verbose", "--server-timeout", str(SERVER_TIMEOUT)]) as relay:
        pid, port = relay.process.pid, relay.pop3_port
        greeting_time(port)
        before = {"threads": threads_of(pid), "descriptors": descriptors_of(pid)}
        stop = threading.Event()
        cycles = [0] * clients
        errors = []
        samples = []
        greetings = []
        waiter = {}

        def cycle(index):
            try:
                while not stop.is_set():
                    with socket.create_connection((HOST, port), timeout=10) as s:
                        s.sendall(b"USER u%d\r\n" % ((cycles[index] + index) % HANGING_NAMES))
                        # A reset drops what Postwick has not read yet: give it a moment.
                        time.sleep(0.001)
                        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    cycles[index] += 1
            except OSError as error:
                errors.append("cycling client: %r" % error)

        def sample():
            try:
                while not stop.wait(0.05):
                    samples.append((threads_of(pid), descriptors_of(pid)))
            except OSError as error:
                errors.append("sampling: %r" % error)

        def probe():
            try:
                while not stop.wait(0.1):
                    greetings.append(greeting_time(port))
            except (OSError, RuntimeError) as error:
                errors.append("greeting: %r" % error)

        def wait_for_user():
            # One client that waits for its answer: its own bound still ends it.
            try:
                with socket.create_connection((HOST, port), timeout=10,
                                              source_address=(WAITER_SOURCE, 0)) as s:
                    read_line(s)
                    started = time.monotonic()
                    s.sendall(b"USER u0\r\n")
                    waiter["reply"] = read_line(s).decode(errors="replace")
                    waiter["seconds"] = time.monotonic() - started
            except OSError as error:
                errors.append("waiting client: %r" % error)

        def close_cycles(index, count):
            # Each reads its greeting, so that its close is an end, not a reset.
            try:
                for n in range(count):
                    with socket.create_connection((HOST, port), timeout=10) as s:
                        greeting = read_line(s)
                        if not greeting.startswith(b"+OK"):
                            closing["refused"] += 1
                            continue
                        s.sendall(b"USER u%d\r\n" % ((n + index) % HANGING_NAMES))
                        # Read before the close, so that the end comes behind the USER.
                        time.sleep(0.001)
                    closing["cycles"] += 1
            except OSError as error:
                errors.append("closing client: %r" % error)

        workers = [threading.Thread(target=cycle, args=(i,)) for i in range(clients)]
        workers += [threading.Thread(target=sample), threading.Thread(target=probe)]
        started = time.monotonic()
        for worker in workers:
            worker.start()
        time.sleep(seconds / 3)
        wait_for_user()
        time.sleep(max(0.0, started + seconds - time.monotonic()))
        stop.set()
        for worker in workers:
            worker.join(timeout=15)
        elapsed = time.monotonic() - started
        after = {"threads": threads_of(pid), "descriptors": descriptors_of(pid)}
        samples.append((after["threads"], after["descriptors"]))
        asked = len(re.findall(r"^postwick: POP3 pair \d+: connecting to hang", relay.stderr(), re.M))

        closing = {"cycles": 0, "refused": 0, "before": descriptors_of(pid)}
        closers = [threading.Thread(target=close_cycles, args=(i, CLOSE_CYCLES // clients))
                   for i in range(clients)]
        for closer in closers:
            closer.start()
        for closer in closers:
            closer.join(timeout=30)
        time.sleep(SERVER_TIMEOUT / 4)
        closing["after"] = descriptors_of(pid)
        return {
            "cycles": sum(cycles),
            "lookups_asked": asked,
            "seconds": elapsed,
            "clients": clients,
            "errors": errors[:5],
            "before": before,
            "after": after,
            "peak": {"threads": max(t for t, _ in samples), "descriptors": max(d for _, d in samples)},
            "samples": len(samples),
            "greeting_max": max(greetings, default=None),
            "greetings": len(greetings),
            "waiter": waiter,
            "closing": closing,
            "server_timeout": SERVER_TIMEOUT,
        }


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 5.0
    clients = int(sys.argv[2]) if len(sys.argv) > 2 else 8
    with tempfile.TemporaryDirectory(prefix="postwick-dns-") as directory:
        queries = take_name_service(directory)
        report = run_round(seconds, clients)
        report["dns_queries"] = queries()
    json.dump(report, sys.stdout)
    print()


if __name__ == "__main__":
    main()
