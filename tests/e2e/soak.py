#!/usr/bin/python3
"""Load: a thousand POP3 and a thousand SMTP sessions at once through one postwick.

    POSTWICK=build/postwick tests/e2e/soak.py [--sessions N] [--vanish SHARE] [--seed S]

The upstreams are this script's own, in a process of their own: a POP3 server that
serves each user's mailbox from memory and an SMTP server that keeps every message it
takes. Every session has an account of its own, so a mix-up of pairs shows as altered
mail. All sessions connect and identify first, and only once every one of them is
relaying do they transfer: so they are all open at the same time.

Run 1: every session completes. Each POP3 session retrieves its messages and compares
them byte for byte; each SMTP message must be in the upstream's store exactly once,
byte for byte. Run 2: the same, while a share of the clients vanish (close or reset)
at a random point of their session; the others must still complete, nothing the
upstream took may be a message cut short, and postwick must end every pair it holds.

Run 3, the hostile round, sets flooders and a crowd of idle connections beside ordinary
sessions. Run 4 swaps the certificate for a FIFO and back. Run 5 stalls TLS handshakes
past the login bound on every TLS form, and pop3s servers' handshakes past the server
bound, round after round from the same addresses: their slots must come back and
resident memory stay flat.

A summary line a run; the exit status is 0 only when nothing was lost or altered and
every pair ended.
"""

import argparse
import asyncio
import base64
import multiprocessing
import os
import random
import re
import resource
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from postwick_process import Postwick, wait_until  # noqa: E402
from tls_certificates import Certificates  # noqa: E402

HOST = "127.0.0.1"
# Time a run may take before its sessions count as hung; the time postwick may take to
# end the pairs of vanished clients (its goodbye to a peer is bounded by 10 s).
SESSION_BOUND = 300.0
END_BOUND = 20.0
POP3_VANISH_POINTS = ("after the greeting", "right after USER", "logged in", "mid-RETR", "before QUIT",
                      "after sending QUIT")
SMTP_VANISH_POINTS = ("after the greeting", "right after identifying", "identified", "mid-DATA",
                      "after the final dot", "before QUIT")


# --- the mail ------------------------------------------------------------------------

class Text:
    """Random printable bytes, sliced into lines."""

    def __init__(self, rnd, size=8 * 2**20):
        alphabet = b"abcdefghijklmnopqrstuvwxyz ABCDEFGHIJ0123456789.,;:-=<>()'\"!?/"
        self.text = rnd.randbytes(size).translate(bytes(alphabet[b % len(alphabet)] for b in range(256)))
        no_line_ends = bytes(b if b not in b"\r\n" else 0x20 for b in range(256))
        self.binary = rnd.randbytes(2**16).translate(no_line_ends)
        self.rnd = rnd

    def line(self):
        rnd = self.rnd
        kind = rnd.random()
        if kind < 0.02:
            return rnd.choice([b".", b"..", b". ", b".\t."])
        if kind < 0.03:
            at = rnd.randrange(len(self.binary) - 200)
            return self.binary[at:at + rnd.randint(1, 200)]  # 8-bit, lone CRs and all
        length = rnd.randint(1000, 6000) if kind < 0.04 else rnd.randint(0, 100)
        at = rnd.randrange(len(self.text) - length)
        line = self.text[at:at + length]
        return b"." + line if kind < 0.08 else line

    def message(self, tag, size):
        lines = [b"X-Soak-Id: " + tag, b"Subject: soak " + tag, b""]
        total = 0
        while total < size:
            lines.append(self.line())
            total += len(lines[-1]) + 2
        return b"\r\n".join(lines) + b"\r\n"

    def size(self):
        kind = self.rnd.random()
        if kind < 0.03:
            return self.rnd.randint(64 * 1024, 1024 * 1024)
        if kind < 0.25:
            return self.rnd.randint(8 * 1024, 64 * 1024)
        return self.rnd.randint(100, 8 * 1024)


def stuffed(message):
    """The message as DATA and RETR carry it: dot-stuffed, the final "." line added."""
    return re.sub(rb"(?m)^\.", b"..", message) + b".\r\n"


def unstuffed(data):
    """The inverse of stuffed() for what came before the final "." line."""
    return re.sub(rb"(?m)^\.", b"", data)


class Workload:
    """Who the sessions are and what they carry; the same for both runs."""

    def __init__(self, sessions, seed):
        rnd = random.Random(seed)
        text = Text(rnd)
        self.pop3_users = ["p%04d" % n for n in range(sessions)]
        self.smtp_users = ["s%04d" % n for n in range(sessions)]
        self.mailboxes = {user: [text.message(b"%s.%d" % (user.encode(), k), text.size())
                                 for k in range(rnd.choice((1, 1, 2, 3)))] for user in self.pop3_users}
        # Each SMTP session sends one or two messages; some name their account with
        # AUTH PLAIN (the login route), the others with MAIL FROM (the sender route).
        self.outgoing = {user: [text.message(b"%s.%d" % (user.encode(), k), text.size())
                                for k in range(rnd.choice((1, 1, 2)))] for user in self.smtp_users}
        self.auth = {user: rnd.random() < 0.25 for user in self.smtp_users}

    @staticmethod
    def password(user):
        return "pw-" + user

    @staticmethod
    def tag(message):
        return message[len(b"X-Soak-Id: "):message.index(b"\r\n")]

    def accounts(self, pop3_port, smtp_port):
        lines = ["%s\t%s:%d\t\t%s@soak.test\n" % (user, HOST, pop3_port, user) for user in self.pop3_users]
        lines += ["%s\t\t%s:%d\t%s@soak.test\n" % (user, HOST, smtp_port, user) for user in self.smtp_users]
        return "".join(lines)


# --- the upstreams, in a process of their own -------------------------------------

class Upstreams:
    def __init__(self, workload):
        self.workload = workload
        self.retr = {user: [(b"+OK %d octets\r\n" % len(m)) + stuffed(m) for m in box]
                     for user, box in workload.mailboxes.items()}
        self.open = {"POP3": 0, "SMTP": 0}
        self.peak = {"POP3": 0, "SMTP": 0}
        self.stored = []  # every message the SMTP server took, as stored

    def opened(self, protocol):
        self.open[protocol] += 1
        self.peak[protocol] = max(self.peak[protocol], self.open[protocol])

    async def pop3(self, reader, writer):
        self.opened("POP3")
        try:
            writer.write(b"+OK soak POP3\r\n")
            user = None
            while line := await reader.readline():
                verb, _, argument = line.rstrip(b"\r\n").partition(b" ")
                verb = verb.upper()
                if verb == b"USER":
                    user = argument.decode(errors="replace")
                    writer.write(b"+OK\r\n")
                elif verb == b"PASS":
                    good = user in self.retr and argument.decode(errors="replace") == Workload.password(user)
                    writer.write(b"+OK\r\n" if good else b"-ERR no\r\n")
                elif verb == b"STAT" and user in self.retr:
                    box = self.workload.mailboxes[user]
                    writer.write(b"+OK %d %d\r\n" % (len(box), sum(map(len, box))))
                elif verb == b"RETR" and user in self.retr and argument.isdigit() \
                        and 1 <= int(argument) <= len(self.retr[user]):
                    writer.write(self.retr[user][int(argument) - 1])
                elif verb == b"QUIT":
                    writer.write(b"+OK bye\r\n")
                    await writer.drain()
                    break
                else:
                    writer.write(b"-ERR\r\n")
                await writer.drain()
        except (ConnectionError, asyncio.IncompleteReadError):
            pass
        finally:
            self.open["POP3"] -= 1
            writer.close()

    async def smtp(self, reader, writer):
        self.opened("SMTP")
        try:
            writer.write(b"220 soak ESMTP\r\n")
            while line := await reader.readline():
                verb = line[:4].upper()
                if verb == b"EHLO":
                    writer.write(b"250-soak\r\n250 AUTH PLAIN LOGIN\r\n")
                elif verb == b"AUTH":
                    writer.write(b"235 accepted\r\n")
                elif verb == b"DATA":
                    writer.write(b"354 go on\r\n")
                    await writer.drain()
                    data = await reader.readuntil(b"\r\n.\r\n")
                    self.stored.append(unstuffed(data[:-3]))
                    writer.write(b"250 stored\r\n")
                elif verb == b"QUIT":
                    writer.write(b"221 bye\r\n")
                    await writer.drain()
                    break
                else:
                    writer.write(b"250 OK\r\n")
                await writer.drain()
        except (ConnectionError, asyncio.IncompleteReadError, asyncio.LimitOverrunError):
            pass
        finally:
            self.open["SMTP"] -= 1
            writer.close()

    def report(self):
        """{tag: [stored copy equals what was sent, ...]}, the count of stored messages
        that are nobody's, the open and peak connections."""
        sent = {Workload.tag(m): m for box in self.workload.outgoing.values() for m in box}
        copies, strangers = {}, 0
        for data in self.stored:
            tag = Workload.tag(data) if data.startswith(b"X-Soak-Id: ") and b"\r\n" in data else None
            if tag not in sent:
                strangers += 1
                continue
            copies.setdefault(tag, []).append(data == sent[tag])
        return {"copies": copies, "strangers": strangers, "open": dict(self.open), "peak": dict(self.peak),
                "stored_bytes": sum(map(len, self.stored))}


def run_upstreams(workload, pipe):
    upstreams = Upstreams(workload)

    async def main():
        limit = 16 * 2**20
        pop3 = await asyncio.start_server(upstreams.pop3, HOST, 0, backlog=4096, limit=limit)
        smtp = await asyncio.start_server(upstreams.smtp, HOST, 0, backlog=4096, limit=limit)
        pipe.send((pop3.sockets[0].getsockname()[1], smtp.sockets[0].getsockname()[1]))
        loop = asyncio.get_running_loop()
        stop = loop.create_future()

        def command():
            what = pipe.recv()
            if what == "report":
                pipe.send(upstreams.report())
            elif what == "reset":
                upstreams.stored.clear()
                upstreams.peak = dict(upstreams.open)
                pipe.send(None)
            else:
                stop.set_result(None)

        loop.add_reader(pipe.fileno(), command)
        await stop

    asyncio.run(main())


# --- the clients ---------------------------------------------------------------------

class Vanished(Exception):
    pass


class Session:
    """One client's plan and outcome."""

    def __init__(self, protocol, user, vanish, source=HOST):
        self.protocol = protocol
        self.user = user
        self.vanish = vanish  # None, or (point, "close" | "reset", fraction)
        self.source = source  # the client machine: a loopback address
        self.failure = None  # what went wrong, for a session that was to complete
        self.retrieved = []  # POP3: (message expected, message received)
        self.delivered = []  # SMTP: messages answered 250
        self.unanswered = None  # SMTP: the message whose final dot went out unanswered
        self.cut = []  # SMTP: messages cut short in their DATA
        self.bytes = 0


class Conversation:
    def __init__(self, reader, writer, session):
        self.reader, self.writer, self.session = reader, writer, session

    async def send(self, data):
        self.writer.write(data)
        await self.writer.drain()
        self.session.bytes += len(data)

    async def line(self):
        line = await self.reader.readline()
        if not line.endswith(b"\n"):
            raise ConnectionError("the connection ended; last %r" % line[-100:])
        self.session.bytes += len(line)
        return line

    async def reply(self, expected):
        """A whole reply (SMTP multi-line ones too); it must begin with expected."""
        lines = [await self.line()]
        while self.session.protocol == "SMTP" and lines[-1][3:4] == b"-":
            lines.append(await self.line())
        if not lines[0].startswith(expected):
            raise ConnectionError("%r where %r was expected" % (b"".join(lines)[:200], expected))
        return lines

    def at(self, point):
        """Vanishes here if this is the session's point."""
        if self.session.vanish and self.session.vanish[0] == point:
            self.vanish()

    def vanish(self):
        if self.session.vanish[1] == "reset":
            self.writer.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                                            struct.pack("ii", 1, 0))
        self.writer.transport.abort()
        raise Vanished()

    async def end(self):
        """After QUIT: the answer and then the end of the connection."""
        rest = await self.reader.read()
        self.writer.close()
        if rest:
            raise ConnectionError("%r after the goodbye" % rest[:100])


async def pop3_session(conversation, workload, ready, go):
    c, session = conversation, conversation.session
    await c.reply(b"+OK")
    c.at("after the greeting")
    await c.send(b"USER %s\r\n" % session.user.encode())
    c.at("right after USER")
    await c.reply(b"+OK")
    await c.send(b"PASS %s\r\n" % workload.password(session.user).encode())
    await c.reply(b"+OK")
    c.at("logged in")
    ready()
    await go.wait()
    box = workload.mailboxes[session.user]
    await c.send(b"STAT\r\n")
    await c.reply(b"+OK %d %d\r\n" % (len(box), sum(map(len, box))))
    vanish_in = random.Random(session.user).randrange(len(box))
    for number, message in enumerate(box, 1):
        await c.send(b"RETR %d\r\n" % number)
        await c.reply(b"+OK")
        if session.vanish and session.vanish[0] == "mid-RETR" and number - 1 == vanish_in:
            await c.reader.readexactly(int(len(message) * session.vanish[2]))
            c.vanish()
        data = await c.reader.readuntil(b"\r\n.\r\n")
        session.bytes += len(data)
        session.retrieved.append((message, unstuffed(data[:-3])))
    c.at("before QUIT")
    await c.send(b"QUIT\r\n")
    c.at("after sending QUIT")
    await c.reply(b"+OK")
    await c.end()


async def smtp_session(conversation, workload, ready, go):
    c, session = conversation, conversation.session
    await c.reply(b"220 ")
    c.at("after the greeting")
    await c.send(b"EHLO soak.client\r\n")
    await c.reply(b"250")
    sender = b"<%s@soak.test>" % session.user.encode()
    if workload.auth[session.user]:
        plain = b"\0%s\0%s" % (session.user.encode(), workload.password(session.user).encode())
        await c.send(b"AUTH PLAIN %s\r\n" % base64.b64encode(plain))
        c.at("right after identifying")
        await c.reply(b"235")
        await c.send(b"MAIL FROM:%s\r\n" % sender)
        await c.reply(b"250")
    else:
        await c.send(b"MAIL FROM:%s\r\n" % sender)
        c.at("right after identifying")
        await c.reply(b"250")
    c.at("identified")
    ready()
    await go.wait()
    outgoing = workload.outgoing[session.user]
    vanish_in = random.Random(session.user).randrange(len(outgoing))
    for number, message in enumerate(outgoing):
        if number:
            await c.send(b"MAIL FROM:%s\r\n" % sender)
            await c.reply(b"250")
        await c.send(b"RCPT TO:<postmaster@soak.test>\r\n")
        await c.reply(b"250")
        await c.send(b"DATA\r\n")
        await c.reply(b"354")
        wire = stuffed(message)
        if session.vanish and number == vanish_in and session.vanish[0] in ("mid-DATA", "after the final dot"):
            if session.vanish[0] == "mid-DATA":
                session.cut.append(message)
                # Never as far as the final line end: the message must stay unfinished.
                await c.send(wire[:int((len(wire) - 5) * session.vanish[2])])
            else:
                session.unanswered = message
                await c.send(wire)
            c.vanish()
        await c.send(wire)
        await c.reply(b"250")
        session.delivered.append(message)
    c.at("before QUIT")
    await c.send(b"QUIT\r\n")
    await c.reply(b"221")
    await c.end()


async def run_clients(relay, workload, sessions):
    waiting = len(sessions)
    go = asyncio.Event()

    def ready():
        nonlocal waiting
        waiting -= 1
        if waiting == 0:
            go.set()

    async def one(session):
        arrived = False

        def arrive():
            nonlocal arrived
            if not arrived:
                arrived = True
                ready()

        writer = None
        try:
            port = relay.pop3_port if session.protocol == "POP3" else relay.smtp_port
            reader, writer = await asyncio.open_connection(HOST, port, limit=16 * 2**20,
                                                           local_addr=(session.source, 0))
            conversation = Conversation(reader, writer, session)
            talk = pop3_session if session.protocol == "POP3" else smtp_session
            await talk(conversation, workload, arrive, go)
        except Vanished:
            pass
        except (OSError, EOFError, asyncio.IncompleteReadError, asyncio.LimitOverrunError) as error:
            session.failure = "%s: %s" % (type(error).__name__, error)
            if writer:
                writer.transport.abort()
        finally:
            arrive()

    tasks = [asyncio.ensure_future(one(s)) for s in sessions]
    _, pending = await asyncio.wait(tasks, timeout=SESSION_BOUND)
    for task in pending:
        task.cancel()
    return len(pending)


def plan(workload, share, seed):
    rnd = random.Random(seed)
    sessions = []
    for protocol, users, points in (("POP3", workload.pop3_users, POP3_VANISH_POINTS),
                                    ("SMTP", workload.smtp_users, SMTP_VANISH_POINTS)):
        for user in users:
            vanish = None
            if rnd.random() < share:
                vanish = (rnd.choice(points), rnd.choice(("close", "reset")), rnd.uniform(0.05, 0.95))
            sessions.append(Session(protocol, user, vanish))
    rnd.shuffle(sessions)
    # Each client a machine of its own: the relay limits what one address may hold before
    # login, and a thousand at once from one would be a hostile machine.
    for index, session in enumerate(sessions):
        session.source = "127.0.%d.%d" % (3 + index // 250, 1 + index % 250)
    return sessions


# --- one run ---------------------------------------------------------------------------

def judge(sessions, report):
    """Lost: mail a completed step should have carried and did not; altered: mail that
    arrived different, or arrived although it was cut short; duplicated: stored more than
    once."""
    lost = altered = duplicated = 0
    problems = []
    copies = report["copies"]
    for s in sessions:
        # A failure is always one: a client that was to vanish had not got there yet.
        if s.failure:
            problems.append("%s %s failed%s: %s" % (s.protocol, s.user, " before vanishing" if s.vanish else "",
                                                    s.failure))
        if s.protocol == "POP3":
            for expected, received in s.retrieved:
                if expected != received:
                    altered += 1
                    problems.append("%s: a retrieved message differs" % s.user)
            continue
        for message in s.delivered:
            found = copies.get(Workload.tag(message), [])
            if not found:
                lost += 1
                problems.append("%s: an accepted message is not in the store" % s.user)
            elif found != [True]:
                altered += not all(found)
                duplicated += len(found) > 1
                problems.append("%s: stored as %r (True: byte for byte)" % (s.user, found))
        for message in s.cut:
            if copies.get(Workload.tag(message)):
                altered += 1
                problems.append("%s: a message cut short in its DATA was stored" % s.user)
        found = copies.get(Workload.tag(s.unanswered), []) if s.unanswered is not None else []
        if found and found != [True]:
            altered += not all(found)
            duplicated += len(found) > 1
            problems.append("%s: an unanswered message was stored as %r" % (s.user, found))
    altered += report["strangers"]
    return lost, altered, duplicated, problems


def soak(relay, workload, sessions, pipe, title):
    pipe.send("reset")
    pipe.recv()
    started = time.monotonic()
    hung = asyncio.run(run_clients(relay, workload, sessions))
    finished = time.monotonic()
    # Every pair postwick holds must end, and with it every upstream connection.
    ended = wait_until(lambda: relay.open_pairs() == {"POP3": 0, "SMTP": 0}, END_BOUND, 0.1)
    pairs_ended_after = time.monotonic() - finished
    deadline = time.monotonic() + END_BOUND
    while True:
        pipe.send("report")
        report = pipe.recv()
        if report["open"] == {"POP3": 0, "SMTP": 0} or time.monotonic() > deadline:
            break
        time.sleep(0.1)

    lost, altered, duplicated, problems = judge(sessions, report)
    # What a session that was to complete did not carry is lost.
    for s in sessions:
        if s.protocol == "POP3" and not s.vanish and s.failure:
            lost += len(workload.mailboxes[s.user]) - len(s.retrieved)
        if s.protocol == "SMTP" and not s.vanish and s.failure:
            lost += len(workload.outgoing[s.user]) - len(s.delivered)
    vanished = [s for s in sessions if s.vanish]
    complete = [s for s in sessions if not s.vanish and not s.failure]
    messages = sum(len(s.retrieved) for s in sessions) + sum(len(s.delivered) for s in sessions)
    pop3 = sum(s.protocol == "POP3" for s in sessions)
    left_open = "none" if ended else relay.open_pairs()
    upstream_open = "none" if report["open"] == {"POP3": 0, "SMTP": 0} else report["open"]
    print("soak %s: %d sessions (%d POP3, %d SMTP), %d open at once at the upstreams (%d POP3, %d SMTP), "
          "%d vanished (%d reset), %d of the others complete, %d messages, %d bytes to and from the clients, "
          "lost %d, altered %d, duplicated %d, hung %d, pairs left open %s (%.1f s after the last client), "
          "upstream connections left open %s, elapsed %.1f s"
          % (title, len(sessions), pop3, len(sessions) - pop3, sum(report["peak"].values()),
             report["peak"]["POP3"], report["peak"]["SMTP"], len(vanished),
             sum(s.vanish[1] == "reset" for s in vanished), len(complete), messages,
             sum(s.bytes for s in sessions), lost, altered, duplicated, hung, left_open, pairs_ended_after,
             upstream_open, finished - started), flush=True)
    for problem in problems[:20]:
        print("  " + problem, flush=True)
    return not problems and not lost and not altered and not duplicated and not hung and ended \
        and report["open"] == {"POP3": 0, "SMTP": 0} and len(complete) == len(sessions) - len(vanished)


# --- the hostile round ---------------------------------------------------------------

HOSTILE_SOURCE = "127.0.0.1"  # the one machine that holds 10,000 connections
NORMAL_SOURCE = "127.0.0.2"   # the ordinary clients' machine
FLOODERS = 100                # from 127.0.1.1 on: clients that never read their answers
HOLDERS = 10000
NORMAL_SESSIONS = 500
NORMAL_AT_ONCE = 12


def run_hostile(port, stop, counts):
    """In a process of its own: the flooders, the holders and a trickle client, until
    stop is set. counts: greeted holders, refused holders, flooders connected."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    async def connect(source):
        s = socket.socket()
        s.setblocking(False)
        s.bind((source, 0))
        await asyncio.get_running_loop().sock_connect(s, (HOST, port))
        return s

    async def flood(index):
        loop = asyncio.get_running_loop()
        try:
            s = await connect("127.0.1.%d" % (index + 1))
        except OSError:
            return
        counts[2] += 1
        burst = b"NOOP\r\n" * 10000
        with s:
            while not stop.is_set():
                try:
                    await asyncio.wait_for(loop.sock_sendall(s, burst), 0.5)
                except asyncio.TimeoutError:
                    pass  # the relay is not reading: as it should be
                except OSError:
                    return

    async def hold(held):
        loop = asyncio.get_running_loop()
        try:
            s = await connect(HOSTILE_SOURCE)
            first = await asyncio.wait_for(loop.sock_recv(s, 200), 10)
        except (OSError, asyncio.TimeoutError):
            return
        if first.startswith(b"+OK"):
            counts[0] += 1
            held.append(s)  # and says nothing more
        else:
            counts[1] += 1
            s.close()

    async def trickle():
        loop = asyncio.get_running_loop()
        try:
            s = await connect("127.0.2.1")
        except OSError:
            return
        with s:
            while not stop.is_set():
                try:
                    await loop.sock_sendall(s, b"N")
                except OSError:
                    return
                await asyncio.sleep(0.5)

    async def attack():
        held = []
        tasks = [asyncio.ensure_future(flood(i)) for i in range(FLOODERS)]
        tasks.append(asyncio.ensure_future(trickle()))
        for _ in range(0, HOLDERS, 500):
            await asyncio.gather(*(hold(held) for _ in range(500)))
        while not stop.is_set():
            await asyncio.sleep(0.1)
        for s in held:
            s.close()
        for t in tasks:
            t.cancel()

    asyncio.run(attack())


def sample_process(pid):
    """Resident memory (KiB), open descriptors and threads of a process."""
    status = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            status[key] = value.split()
    return int(status["VmRSS"][0]), len(os.listdir("/proc/%d/fd" % pid)), int(status["Threads"][0])


async def run_normal_clients(relay, workload, sessions):
    """The sessions of the ordinary machine, a few at a time; returns how many hung and
    the greeting times."""
    gate = asyncio.Semaphore(NORMAL_AT_ONCE)
    go = asyncio.Event()
    go.set()
    greetings = []

    async def one(session):
        async with gate:
            writer = None
            try:
                port = relay.pop3_port if session.protocol == "POP3" else relay.smtp_port
                started = time.monotonic()
                reader, writer = await asyncio.open_connection(HOST, port, limit=16 * 2**20,
                                                               local_addr=(session.source, 0))
                conversation = Greeted(reader, writer, session)
                await conversation.await_greeting()
                greetings.append(time.monotonic() - started)
                talk = pop3_session if session.protocol == "POP3" else smtp_session
                await talk(conversation, workload, lambda: None, go)
            except (OSError, EOFError, asyncio.IncompleteReadError, asyncio.LimitOverrunError) as error:
                session.failure = "%s: %s" % (type(error).__name__, error)
                if writer:
                    writer.transport.abort()

    tasks = [asyncio.ensure_future(one(s)) for s in sessions]
    _, pending = await asyncio.wait(tasks, timeout=SESSION_BOUND)
    for task in pending:
        task.cancel()
    return len(pending), sorted(greetings)


class Greeted(Conversation):
    """A conversation whose greeting is waited for (and timed) before it begins."""

    async def await_greeting(self):
        self.greeting = await Conversation.line(self)

    async def line(self):
        if self.greeting is not None:
            line, self.greeting = self.greeting, None
            return line
        return await Conversation.line(self)


def hostile_round(workload, pipe, pop3_port, smtp_port):
    """100 flooders, 10,000 connections that never log in from one address and a
    trickle client, while 500 ordinary sessions from another address fetch and send."""
    relay = Postwick(workload.accounts(pop3_port, smtp_port))
    try:
        pipe.send("reset")
        pipe.recv()
        pid = relay.process.pid
        rss0, fds0, threads0 = sample_process(pid)
        stop = multiprocessing.Event()
        counts = multiprocessing.Array("i", 3)
        hostile = multiprocessing.get_context("fork").Process(target=run_hostile, args=(relay.pop3_port, stop, counts),
                                                              daemon=True)
        hostile.start()
        peak = [rss0, fds0, threads0]
        sampling = threading.Event()

        def sample():
            while not sampling.is_set():
                try:
                    peak[:] = [max(a, b) for a, b in zip(peak, sample_process(pid))]
                except OSError:
                    return
                time.sleep(0.05)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        wait_until(lambda: counts[0] + counts[1] >= HOLDERS * 0.9 and counts[2] >= FLOODERS, 60, 0.1)
        half = NORMAL_SESSIONS // 2
        sessions = [Session("POP3", user, None, NORMAL_SOURCE) for user in workload.pop3_users[:half]]
        sessions += [Session("SMTP", user, None, NORMAL_SOURCE) for user in workload.smtp_users[:half]]
        random.Random(5).shuffle(sessions)
        started = time.monotonic()
        hung, greetings = asyncio.run(run_normal_clients(relay, workload, sessions))
        elapsed = time.monotonic() - started
        stop.set()
        hostile.join(30)
        sampling.set()
        sampler.join(5)
        pipe.send("report")
        report = pipe.recv()
        lost, altered, duplicated, problems = judge(sessions, report)
        for s in sessions:
            if s.failure and s.protocol == "POP3":
                lost += len(workload.mailboxes[s.user]) - len(s.retrieved)
            elif s.failure:
                lost += len(workload.outgoing[s.user]) - len(s.delivered)
        complete = sum(not s.failure for s in sessions)
        p50 = greetings[len(greetings) // 2] if greetings else float("inf")
        p99 = greetings[min(len(greetings) - 1, int(len(greetings) * 0.99))] if greetings else float("inf")
        print("soak run 3 (hostile): %d flooders, %d of %d connections from one address held and %d refused, "
              "a trickle client; %d ordinary sessions from another address: %d complete, lost %d, altered %d, "
              "duplicated %d, hung %d, greeting p50 %.1f ms, p99 %.1f ms, elapsed %.1f s; postwick's peak "
              "resident memory %.1f MiB (%.1f at the start), descriptors %d (%d), threads %d (%d)"
              % (counts[2], counts[0], HOLDERS, counts[1], len(sessions), complete, lost, altered, duplicated, hung,
                 p50 * 1000, p99 * 1000, elapsed, peak[0] / 1024, rss0 / 1024, peak[1], fds0, peak[2], threads0),
              flush=True)
        for problem in problems[:20]:
            print("  " + problem, flush=True)
        err = relay.stderr()
        alive = relay.process.poll() is None and "Sanitizer" not in err and "runtime error" not in err
        if not alive:
            print("soak: postwick ended or reported: %s" % err[-3000:])
        # The one address holds no more than its share of login slots, memory stays
        # bounded, and the ordinary machine is served promptly and whole.
        return (alive and not problems and not lost and not altered and not duplicated and not hung
                and complete == len(sessions) and counts[0] <= 16 and p99 < 1.0
                and peak[0] - rss0 < 128 * 1024)
    finally:
        relay.stop()


# --- the certificate a FIFO --------------------------------------------------------------

FIFO_SESSIONS = 200  # ordinary sessions a batch, while the certificate comes and goes
FIFO_HANDSHAKERS = 4
FIFO_SECONDS = 5.0   # batches follow each other this long
FIFO_BOUND = 30.0    # what one batch may take, hung or not


def certificate_fifo_round(workload, pipe, pop3_port, smtp_port):
    """The certificate swapped for a FIFO and back every 100 ms for 5 s, while TLS clients
    handshake on the POP3S port without pause and batches of 200 ordinary sessions fetch
    and send in cleartext: every handshake and session completes, greetings stay prompt,
    and SIGTERM still ends the relay."""
    certs = Certificates()
    live = tempfile.mkdtemp(prefix="postwick-soak-cert-")
    cert, key = os.path.join(live, "cert.pem"), os.path.join(live, "key.pem")
    shutil.copy(certs.cert("good"), cert)
    shutil.copy(certs.key("good"), key)
    relay = Postwick(workload.accounts(pop3_port, smtp_port), further=True, extra_args=[
        "--tls-cert", cert, "--tls-key", key, "--pop3s-port", "0", "--smtps-port", "off",
        "--submission-port", "off"])
    stop = threading.Event()
    swaps, shakes, failed = [0], [0], []
    threads = []
    try:
        pipe.send("reset")
        pipe.recv()

        def swap():
            fifo, good = os.path.join(live, "fifo"), os.path.join(live, "good.pem")
            while not stop.is_set():
                os.mkfifo(fifo)
                os.replace(fifo, cert)
                time.sleep(0.1)
                shutil.copy(certs.cert("good"), good)
                os.replace(good, cert)
                swaps[0] += 1
                time.sleep(0.1)

        def handshake():
            context = ssl.create_default_context(cafile=certs.ca)
            while not stop.is_set():
                try:
                    with socket.create_connection((HOST, relay.further["pop3s"]), timeout=5) as raw, \
                            context.wrap_socket(raw, server_hostname="localhost") as tls:
                        if not tls.recv(64).startswith(b"+OK"):
                            raise OSError("no greeting over TLS")
                    shakes[0] += 1
                except OSError as error:
                    failed.append(error)

        threads = [threading.Thread(target=swap, daemon=True)]
        threads += [threading.Thread(target=handshake, daemon=True) for _ in range(FIFO_HANDSHAKERS)]
        for t in threads:
            t.start()
        # Batches of ordinary sessions (the upstream's store emptied before each) until the
        # swapping has gone on for its time.
        half = FIFO_SESSIONS // 2
        count = complete = lost = altered = duplicated = hung = 0
        greetings, problems = [], []
        started = time.monotonic()
        while time.monotonic() - started < FIFO_SECONDS and not problems and not hung:
            pipe.send("reset")
            pipe.recv()
            sessions = [Session("POP3", user, None, NORMAL_SOURCE) for user in workload.pop3_users[:half]]
            sessions += [Session("SMTP", user, None, NORMAL_SOURCE) for user in workload.smtp_users[:half]]
            random.Random(6 + count).shuffle(sessions)
            try:
                stuck, times = asyncio.run(asyncio.wait_for(run_normal_clients(relay, workload, sessions),
                                                            FIFO_BOUND))
            except asyncio.TimeoutError:
                stuck, times = len(sessions), []
            pipe.send("report")
            batch = judge(sessions, pipe.recv())
            lost, altered, duplicated = lost + batch[0], altered + batch[1], duplicated + batch[2]
            problems += batch[3]
            count += len(sessions)
            hung += stuck
            complete += max(0, sum(not s.failure for s in sessions) - stuck)
            greetings += times
        greetings.sort()
        elapsed = time.monotonic() - started
        stop.set()
        for t in threads:
            t.join(10)
        err = relay.stderr()
        alive = relay.process.poll() is None and "Sanitizer" not in err and "runtime error" not in err
        ending = time.monotonic()
        relay.process.send_signal(signal.SIGTERM)
        try:
            ended = relay.process.wait(timeout=10) == 0
        except subprocess.TimeoutExpired:
            ended = False
        ending = time.monotonic() - ending
        p50 = greetings[len(greetings) // 2] if greetings else float("inf")
        p99 = greetings[min(len(greetings) - 1, int(len(greetings) * 0.99))] if greetings else float("inf")
        print("soak run 4 (the certificate a FIFO every other 100 ms): %d swaps, %d TLS handshakes, %d failed; "
              "%d ordinary sessions: %d complete, lost %d, altered %d, duplicated %d, hung %d, greeting p50 %.1f ms, "
              "p99 %.1f ms, elapsed %.1f s; SIGTERM ended it %s"
              % (swaps[0], shakes[0], len(failed), count, complete, lost, altered, duplicated, hung,
                 p50 * 1000, p99 * 1000, elapsed, "in %.2f s" % ending if ended else "not within 10 s"), flush=True)
        for problem in (problems + ["TLS: %s" % e for e in failed])[:20]:
            print("  " + problem, flush=True)
        if not alive:
            print("soak: postwick ended or reported: %s" % err[-3000:])
        return (alive and ended and not problems and not failed and shakes[0] > 0 and not lost and not altered
                and not duplicated and not hung and complete == count and p99 < 1.0)
    finally:
        stop.set()
        for t in threads:
            t.join(10)
        relay.stop()
        certs.cleanup()
        shutil.rmtree(live, ignore_errors=True)


# --- the stalled-handshake round ------------------------------------------------------

STALL_ROUNDS = 4
STALL_ADDRESSES = 10  # of each form, and for the stalling server
STALL_SLOTS = 8       # --max-unidentified and --max-per-address of this round's relay
STALL_BOUND = 1.0     # --login-timeout and --server-timeout
STALL_FORMS = ("pop3s", "smtps", "imaps", "STLS")


def client_hello():
    """A ClientHello, the first and only thing a stalling client sends."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing)
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


async def stalled_round(relay, stalling_server_user, sources, outcome):
    """Every address fills its slots with handshakes that stall: clients that send a
    ClientHello, or nothing, and never go on; clients whose pop3s server never answers.
    outcome counts those the relay held to its bound and those it turned away at once."""
    hello = client_hello()

    async def line(reader):
        return await asyncio.wait_for(reader.readline(), STALL_BOUND + 10)

    async def stall(form, source, index):
        port = relay.pop3_port if form in ("STLS", "server") else relay.further[form]
        reader, writer = await asyncio.open_connection(HOST, port, local_addr=(source, 0))
        try:
            started = time.monotonic()
            if form in ("STLS", "server"):
                if not (await line(reader)).startswith(b"+OK"):
                    outcome["refused"] += 1
                    return
                writer.write(b"STLS\r\n" if form == "STLS" else b"USER %s\r\n" % stalling_server_user)
                answer = await line(reader)
                if form == "server":
                    outcome["held" if answer.startswith(b"-ERR mail server") else "refused"] += 1
                    return
            if index % 2 == 0:
                writer.write(hello)
            while await asyncio.wait_for(reader.read(65536), STALL_BOUND + 10):
                pass
            outcome["held" if time.monotonic() - started > STALL_BOUND / 2 else "refused"] += 1
        except (OSError, asyncio.TimeoutError) as error:
            outcome["errors"].append("%s from %s: %r" % (form, source, error))
        finally:
            writer.transport.abort()

    await asyncio.gather(*(stall(form, source, i) for form, addresses in sources.items()
                           for source in addresses for i in range(STALL_SLOTS)))


async def served(relay, sources):
    """Whether each address may hold all of its slots again: as many greetings at once."""
    async def greeted(source):
        reader, writer = await asyncio.open_connection(HOST, relay.pop3_port, local_addr=(source, 0))
        try:
            return (await asyncio.wait_for(reader.readline(), 10)).startswith(b"+OK")
        finally:
            writer.transport.abort()

    every = [source for addresses in sources.values() for source in addresses]
    results = await asyncio.gather(*(greeted(source) for source in every for _ in range(STALL_SLOTS)),
                                   return_exceptions=True)
    return sum(result is True for result in results), len(results)


def stalled_handshake_round():
    """Rounds of TLS handshakes that stall past the login bound on every TLS form, and of
    pop3s servers that stall past the server bound, from the same addresses each round:
    their slots must come back, and resident memory stay flat."""
    certs = Certificates()
    listener = socket.create_server((HOST, 0))
    taken = []

    def take():
        while True:
            try:
                taken.append(listener.accept()[0])  # and never answered
            except OSError:
                return

    threading.Thread(target=take, daemon=True).start()
    accounts = "stall\tpop3s://%s:%d\t\t\n" % (HOST, listener.getsockname()[1])
    relay = Postwick(accounts, further=True, imaps=True, extra_args=[
        "--tls-cert", certs.cert("good"), "--tls-key", certs.key("good"), "--pop3s-port", "0",
        "--smtps-port", "0", "--login-timeout", str(STALL_BOUND), "--server-timeout", str(STALL_BOUND),
        "--max-unidentified", str(STALL_SLOTS), "--max-per-address", str(STALL_SLOTS)])
    try:
        pid = relay.process.pid
        rss0, fds0, _ = sample_process(pid)
        sources = {form: ["127.0.%d.%d" % (30 + n, i + 1) for i in range(STALL_ADDRESSES)]
                   for n, form in enumerate(STALL_FORMS + ("server",))}
        outcome = {"held": 0, "refused": 0, "errors": []}
        rss, fds = [], []
        started = time.monotonic()
        for _ in range(STALL_ROUNDS):
            asyncio.run(stalled_round(relay, b"stall", sources, outcome))
            rss.append(sample_process(pid)[0])
            fds.append(sample_process(pid)[1])
        elapsed = time.monotonic() - started
        greeted, asked = asyncio.run(served(relay, sources))
        # Each event loop makes its descriptors when it first has a pair: by the end of the
        # first round they all have.
        wait_until(lambda: sample_process(pid)[1] <= fds[0], 5, 0.05)
        fds.append(sample_process(pid)[1])
        stalls = STALL_ROUNDS * len(sources) * STALL_ADDRESSES * STALL_SLOTS
        print("soak run 5 (stalled handshakes): %d handshakes stalled past the bound (%d on %s from %d addresses "
              "each, %d by a pop3s server) in %d rounds, %.1f s: %d held to the bound, %d turned away, %d errors; "
              "then %d of %d connections greeted at once; resident memory after each round %s MiB (%.1f at the "
              "start); descriptors after each round and at the end %s (%d at the start)"
              % (stalls, stalls * len(STALL_FORMS) // len(sources), ", ".join(STALL_FORMS), STALL_ADDRESSES,
                 stalls // len(sources), STALL_ROUNDS, elapsed, outcome["held"], outcome["refused"],
                 len(outcome["errors"]), greeted, asked, ", ".join("%.1f" % (r / 1024) for r in rss),
                 rss0 / 1024, ", ".join(map(str, fds)), fds0),
              flush=True)
        for error in outcome["errors"][:10]:
            print("  " + error, flush=True)
        err = relay.stderr()
        alive = relay.process.poll() is None and "Sanitizer" not in err and "runtime error" not in err
        if not alive:
            print("soak: postwick ended or reported: %s" % err[-3000:])
        # The first rounds bring the allocator up to size; the others add nothing.
        return (alive and outcome["held"] == stalls and not outcome["errors"] and greeted == asked
                and rss[-1] - rss[1] < 2 * 1024 and fds[-1] <= fds[0])
    finally:
        relay.stop()
        listener.close()
        for s in taken:
            s.close()
        certs.cleanup()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sessions", type=int, default=1000, help="sessions of each protocol")
    parser.add_argument("--vanish", type=float, default=0.1, help="share of clients that vanish in run 2")
    parser.add_argument("--seed", type=int, default=8)
    parser.add_argument("--hostile-only", action="store_true", help="run the hostile rounds alone")
    parser.add_argument("--stalled-only", action="store_true", help="run the stalled-handshake round alone")
    args = parser.parse_args()

    # Two thousand clients and as many upstream connections, in this process and the next.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if hard < 4 * args.sessions + 100:
        sys.exit("soak: the descriptor limit (%d) is too low for %d sessions" % (hard, args.sessions))

    if args.stalled_only:
        sys.exit(0 if stalled_handshake_round() else 1)
    workload = Workload(args.sessions, args.seed)
    ours, theirs = multiprocessing.Pipe()
    upstream = multiprocessing.get_context("fork").Process(target=run_upstreams, args=(workload, theirs),
                                                           daemon=True)
    upstream.start()
    pop3_port, smtp_port = ours.recv()
    if args.hostile_only:
        good = hostile_round(workload, ours, pop3_port, smtp_port)
        good = certificate_fifo_round(workload, ours, pop3_port, smtp_port) and good
        good = stalled_handshake_round() and good
        ours.send("stop")
        upstream.join(10)
        sys.exit(0 if good else 1)
    relay = Postwick(workload.accounts(pop3_port, smtp_port), extra_args=["--verbose"])
    try:
        good = soak(relay, workload, plan(workload, 0.0, args.seed), ours, "run 1 (every client completes)")
        good = soak(relay, workload, plan(workload, args.vanish, args.seed + 1), ours,
                    "run 2 (%d%% of the clients vanish)" % round(args.vanish * 100)) and good
        err = relay.stderr()
        if relay.process.poll() is not None or "Sanitizer" in err or "runtime error" in err:
            print("soak: postwick ended or reported: %s" % err[-3000:])
            good = False
    finally:
        relay.stop()
    good = hostile_round(workload, ours, pop3_port, smtp_port) and good
    good = certificate_fifo_round(workload, ours, pop3_port, smtp_port) and good
    good = stalled_handshake_round() and good
    ours.send("stop")
    upstream.join(10)
    sys.exit(0 if good else 1)


if __name__ == "__main__":
    main()
