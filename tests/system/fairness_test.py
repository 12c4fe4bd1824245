#!/usr/bin/env python3
"""No group of requests or clients takes what the others need:

1. While the database's write turn is held (by this test, as a long write would) and 120
   writers wait for it, `GET /about`, a static file and a case page keep being answered while
   the writers still wait; each writer then gets its answer (saved, or 503 with Retry-After),
   none is cut off.
2. One client address holds at most 256 connections: 300 idle ones from 127.0.0.1 leave the
   oldest closed and the newest usable; 256 with half a head each from 127.0.0.3 make a further
   one of that address refused, while 127.0.0.2 is served.
3. 128 concurrent wrong-password sign-ins for `admin`: at most a handful of passwords are
   checked before the account and the address are answered 429 with Retry-After, the right
   password of `admin` from that address is refused too, a member signs in from another
   address, and a signed-in member's pages are served meanwhile.
4. 21 addresses guess the password of `member` at once, by name and by e-mail address (4
   each, just below the per-address bound of 5) and in upper case (which names no account):
   meanwhile and afterwards `member` signs in from another address with the right password;
   a fifth failure of one of those addresses against the account is refused with 429.
5. Restarted with `trusted-proxies = 127.0.0.1`: 20 failures of made-up names from one client
   behind that proxy (X-Forwarded-For) refuse that client only, another client behind it signs
   in as `admin`; from 127.0.0.2, which is no trusted proxy, the header is ignored and the
   address itself is refused.
6. On 2 cores, 24 anonymous Markdown previews of about 1 MB of `_*`, each client resetting
   0.3 s after sending: the server spends on them at most a third of the CPU time that
   rendering all of them takes (the queued ones of clients that hung up are not rendered), and
   a member's comment is saved meanwhile.
7. With an open-file limit that bounds the server at 1,024 connections, 4 addresses hold 256
   idle connections each: a client of a fifth address is served at once (an idle connection of
   an address holding the most makes room), and near the bound idle connections are closed
   within seconds rather than the 30 s of the usual time-out, until a quarter of the bound is free.

    tests/system/fairness_test.py [SERVER_BINARY]

With QRV_FAIRNESS_BENCH=1 it prints the times of the pages read during the stall and the flood.
"""

import http.client
import os
import socket
import sqlite3
import statistics
import struct
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "lib"))
import held  # noqa: E402
import qrv  # noqa: E402
from qrv import check  # noqa: E402

WRITERS = 120
PER_ADDRESS = 256
FLOOD = 128
GUESSING_ADDRESSES = 21
PREVIEWS, PREVIEW_BYTES, PREVIEW_RESET = 24, 1_000_000, 0.3
# The open-file limit that bounds the server at 1,024 connections (the server keeps 256 files
# for itself), and the addresses that fill it.
BOUND_FILES, BOUND, FILLERS = 1024 + 256, 1024, 4
BENCH = os.environ.get("QRV_FAIRNESS_BENCH") == "1"


def request(server, method, path, form=None, cookie=None, source="127.0.0.1", timeout=qrv.REQUEST_TIMEOUT,
            forwarded_for=None):
    """One request on a connection of its own from the given loopback address: (status,
    headers, body, seconds)."""
    headers = {"Host": server.host, "Connection": "close"}
    if forwarded_for:
        headers["X-Forwarded-For"] = forwarded_for
    body = None
    if form is not None:
        body = urllib.parse.urlencode(form).encode()
        headers["Content-Type"] = "application/x-www-form-urlencoded"
    if cookie:
        headers["Cookie"] = cookie
    started = time.monotonic()
    c = http.client.HTTPConnection("127.0.0.1", server.port, timeout=timeout, source_address=(source, 0))
    try:
        c.request(method, path, body=body, headers=headers)
        r = c.getresponse()
        data = r.read()
        return r.status, dict((k.lower(), v) for k, v in r.getheaders()), data, time.monotonic() - started
    finally:
        c.close()


def cookie_of(headers):
    return headers.get("set-cookie", "").split(";", 1)[0]


def times_line(name, seconds):
    if not seconds:
        return f"{name}: none"
    return (f"{name}: {len(seconds)} requests, median {statistics.median(seconds) * 1000:.1f} ms, "
            f"worst {max(seconds) * 1000:.1f} ms")


def write_stall(server, admin, case_path):
    member = qrv.Client(server).signin("member", server.password)
    cookie = "; ".join(f"{k}={v}" for k, v in member.cookies.items())
    db = sqlite3.connect(server.db_path, timeout=60, isolation_level=None)
    db.execute("BEGIN IMMEDIATE")  # the write turn, held as a long write holds it
    answers = []
    lock = threading.Lock()

    def write(i):
        try:
            status, headers, body, _ = request(server, "PUT", case_path, form={"commentText": f"Comment {i}"},
                                               cookie=cookie)
        except OSError as e:
            status, headers, body = None, {}, str(e).encode()
        with lock:
            answers.append((status, headers, body))

    writers = [threading.Thread(target=write, args=(i,)) for i in range(WRITERS)]
    for t in writers:
        t.start()
    time.sleep(1)
    reads = []
    try:
        # The writers wait for the turn held above: reads are answered all the same, before
        # the turn is given back.
        for path in ["/about", "/static/css/quorvane.css", case_path] * 5:
            status, _, body, took = request(server, "GET", path, cookie=cookie)
            check(status == 200, f"GET {path} during the write stall: {status} {body[:300]!r}")
            reads.append(took)
        # Each writer waits for the turn at least the database's busy time-out (5 s): none may
        # have its answer yet, else the reads waited for the writers.
        with lock:
            done = len(answers)
        check(done == 0, f"{done} writers were answered before the reads ended: the reads waited for them")
    finally:
        db.execute("ROLLBACK")
        db.close()
    for t in writers:
        t.join()
    statuses = sorted(set(a[0] for a in answers), key=str)
    check(all(a[0] in (200, 503) for a in answers), f"writers' answers: {statuses}")
    for status, headers, body in answers:
        if status == 503:
            check(headers.get("retry-after"), f"a busy answer without Retry-After: {body[:300]!r}")
    saved = sum(1 for a in answers if a[0] == 200)
    check(saved > 0, "no writer was saved after the stall")
    if BENCH:
        print(times_line("pages during the write stall", reads) +
              f"; writers {saved} saved, {WRITERS - saved} answered busy")


def connect(server, source):
    s = socket.socket()
    s.bind((source, 0))
    s.settimeout(30)
    s.connect(("127.0.0.1", server.port))
    return s


def closed_by_server(s, wait=10):
    s.settimeout(wait)
    try:
        return s.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def per_address(server):
    idle = []
    for i in range(PER_ADDRESS + 44):
        s = connect(server, "127.0.0.1")
        idle.append(s)
    # The server sees them in order: the oldest 44 of the address (with the clients' kept-alive
    # ones) were given up for the newest.
    time.sleep(1)
    check(closed_by_server(idle[0]), "the oldest idle connection of an address at its bound stayed open")
    check(closed_by_server(idle[30]), "the 31st oldest idle connection stayed open")
    last = idle[-1]
    last.sendall(f"GET /about HTTP/1.1\r\nHost: {server.host}\r\nConnection: close\r\n\r\n".encode())
    last.settimeout(30)
    check(last.recv(12).startswith(b"HTTP/1.1 200"), "the newest connection was not served")
    for s in idle:
        s.close()

    half = []
    try:
        for i in range(PER_ADDRESS):
            s = connect(server, "127.0.0.3")
            s.sendall(f"GET /about HTTP/1.1\r\nHost: {server.host}\r\n".encode())
            half.append(s)
        time.sleep(1)
        refused = connect(server, "127.0.0.3")
        check(closed_by_server(refused), "a connection beyond the bound of an address that holds only busy ones was served")
        refused.close()
        status, _, _, _ = request(server, "GET", "/about", source="127.0.0.2")
        check(status == 200, f"another address was not served beside a full one: {status}")
        # The busy ones were not cut: they are served when they finish their heads.
        half[0].sendall(b"Connection: close\r\n\r\n")
        half[0].settimeout(30)
        check(half[0].recv(12).startswith(b"HTTP/1.1 200"), "a connection with a head begun was cut")
    finally:
        for s in half:
            s.close()


def signin_flood(server, case_path):
    member = qrv.Client(server).signin("member", server.password)
    results = []
    lock = threading.Lock()
    start = threading.Barrier(FLOOD + 1)

    def guess(i):
        start.wait()
        try:
            status, headers, body, _ = request(server, "POST", "/signin",
                                               form={"inputIdentifier": "admin", "inputPassword": f"guess-{i}"})
        except OSError as e:
            status, headers, body = None, {}, str(e).encode()
        with lock:
            results.append((status, headers, body))

    guessers = [threading.Thread(target=guess, args=(i,)) for i in range(FLOOD)]
    for t in guessers:
        t.start()
    start.wait()
    pages = []
    while any(t.is_alive() for t in guessers) or len(pages) < 10:
        started = time.monotonic()
        r = member.get(case_path)
        check(r.status == 200, f"a member's page during the sign-in flood: {r.status}")
        pages.append(time.monotonic() - started)
    for t in guessers:
        t.join()
    statuses = {}
    for status, headers, body in results:
        statuses[status] = statuses.get(status, 0) + 1
        check(status in (401, 429, 503), f"a guess was answered {status}: {body[:300]!r}")
        if status in (429, 503):
            check(headers.get("retry-after"), f"{status} without Retry-After")
    check(statuses.get(429, 0) > 0, f"the flood was never throttled: {statuses}")
    # Of the passwords checked, a handful before the account is refused, plus those already
    # waiting for their turn to hash.
    check(statuses.get(401, 0) <= 5 + 16, f"too many passwords were checked: {statuses}")
    status, headers, body, _ = request(server, "POST", "/signin",
                                       form={"inputIdentifier": "admin", "inputPassword": server.password})
    check(status == 429 and b"Too many failed sign-ins" in body,
          f"the right password of a throttled account was not refused: {status} {body[:200]!r}")
    status, headers, body, _ = request(server, "POST", "/signin",
                                       form={"inputIdentifier": "member", "inputPassword": server.password},
                                       source="127.0.0.2")
    check(status == 200 and cookie_of(headers), f"another account from another address did not sign in: {status}")
    if BENCH:
        print(times_line("member's case page during the sign-in flood", pages) + f"; guesses answered {statuses}")


def many_addresses(server):
    """Guesses against one account from many addresses (below the bound per account from all
    addresses) keep its owner signing in from another one."""
    owner_form = {"inputIdentifier": "member", "inputPassword": server.password}
    results = []
    lock = threading.Lock()
    halfway = threading.Barrier(GUESSING_ADDRESSES + 1)

    def guesses(i):
        source = f"127.0.1.{i + 1}"
        tries = ["member", "member@example.org", "MEMBER", "member", "member@example.org"]
        for k, identifier in enumerate(tries):
            if k == 2:
                halfway.wait()
            try:
                status, _, body, _ = request(server, "POST", "/signin", source=source,
                                             form={"inputIdentifier": identifier, "inputPassword": f"guess-{i}-{k}"})
            except OSError as e:
                status, body = None, str(e).encode()
            with lock:
                results.append((identifier, status, body))

    guessers = [threading.Thread(target=guesses, args=(i,)) for i in range(GUESSING_ADDRESSES)]
    for t in guessers:
        t.start()
    halfway.wait()
    status, headers, body, _ = request(server, "POST", "/signin", form=owner_form, source="127.0.0.2")
    check(status == 200 and cookie_of(headers),
          f"the owner did not sign in while {GUESSING_ADDRESSES} addresses guessed: {status} {body[:200]!r}")
    for t in guessers:
        t.join()
    for identifier, status, body in results:
        check(status == 401, f"a guess for {identifier} was answered {status}: {body[:200]!r}")
    status, headers, body, _ = request(server, "POST", "/signin", form=owner_form, source="127.0.0.2")
    check(status == 200 and cookie_of(headers), f"the owner did not sign in after the guesses: {status}")
    # Each guessing address has 4 failures of the account now: its fifth is the last one checked.
    wrong = {"inputIdentifier": "member@example.org", "inputPassword": "one more"}
    status, _, _, _ = request(server, "POST", "/signin", form=wrong, source="127.0.1.1")
    check(status == 401, f"the fifth guess of an address was answered {status}")
    status, headers, body, _ = request(server, "POST", "/signin", form=owner_form, source="127.0.1.1")
    check(status == 429 and headers.get("retry-after"),
          f"an address past its bound for the account was not refused: {status} {body[:200]!r}")


def behind_a_proxy(server):
    """The client address of a trusted proxy's requests comes from X-Forwarded-For, of any
    other peer's never."""
    server.stop()
    with open(os.path.join(server.work, "config.ini"), "w") as f:
        f.write("trusted-proxies = 127.0.0.1\n")
    server.start()

    def signin(identifier, password, source, client):
        status, headers, body, _ = request(server, "POST", "/signin", source=source, forwarded_for=client,
                                           form={"inputIdentifier": identifier, "inputPassword": password})
        return status, headers, body

    for source, trusted in (("127.0.0.1", True), ("127.0.0.2", False)):
        for k in range(20):
            status, _, body = signin(f"made-up-{k}", "x", source, "6.6.6.6, 203.0.113.5")
            check(status == 401, f"a made-up name from {source} was answered {status}: {body[:200]!r}")
        status, headers, body = signin("admin", server.password, source, "203.0.113.5")
        check(status == 429 and headers.get("retry-after"),
              f"the client past its bound (from {source}) was not refused: {status} {body[:200]!r}")
        status, headers, body = signin("admin", server.password, source, "203.0.113.6")
        if trusted:
            check(status == 200 and cookie_of(headers),
                  f"another client behind the trusted proxy did not sign in: {status} {body[:200]!r}")
        else:
            check(status == 429, f"an untrusted peer's X-Forwarded-For was believed: {status} {body[:200]!r}")
    # The parts after this one run without a trusted proxy.
    os.remove(os.path.join(server.work, "config.ini"))


def reset(s):
    """Closes with a reset, as a client that gives up does."""
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
    except OSError:
        pass


def hung_up_previews(server, case_path):
    member = qrv.Client(server).signin("member", server.password)
    body = b"text=" + b"_*" * (PREVIEW_BYTES // 2)
    head = (f"POST /markdown HTTP/1.1\r\nHost: {server.host}\r\nContent-Type: application/x-www-form-urlencoded\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode()
    # What one rendering costs here, read whole.
    began = server.idle_cpu_seconds(10)
    s = connect(server, "127.0.0.5")
    s.sendall(head + body)
    check(held.read_answer_status(s, wait=qrv.REQUEST_TIMEOUT) == 200, "a preview was not answered 200")
    s.close()
    one = server.idle_cpu_seconds(60) - began
    check(one > 0.05, f"a preview took {one:.3f} s of CPU: too little to measure")
    began = server.cpu_seconds()
    socks = []
    for i in range(PREVIEWS):
        s = connect(server, f"127.0.0.{10 + i}")
        s.sendall(head + body)
        socks.append(s)
    time.sleep(PREVIEW_RESET)
    for s in socks:
        reset(s)
    took = time.monotonic()
    r = member.put(case_path, form={"commentText": "Comment beside the previews"})
    took = time.monotonic() - took
    check(r.status == 200, f"a member's comment beside the previews: {r.status} {r.text[:300]}")
    spent = server.idle_cpu_seconds(PREVIEWS * one + 60) - began
    print(f"fairness: {PREVIEWS} previews of clients that reset after {PREVIEW_RESET} s cost {spent:.1f} s of CPU "
          f"(one rendering {one:.2f} s); a member's comment meanwhile {took:.2f} s")
    check(spent <= PREVIEWS * one / 3,
          f"{PREVIEWS} previews of clients that hung up cost {spent:.1f} s of CPU, one costs {one:.2f} s: "
          "the server rendered answers for nobody")


def connection_bound(server):
    fillers = []
    try:
        for i in range(BOUND):
            fillers.append(connect(server, f"127.0.2.{1 + i // (BOUND // FILLERS)}"))
        time.sleep(1)
        began = time.monotonic()
        status, _, _, _ = request(server, "GET", "/about", source="127.0.3.1", timeout=30)
        check(status == 200, f"a new address at the connection bound: {status}")
        served = time.monotonic() - began
        # Near the bound, idle connections are kept a few seconds only.
        time.sleep(8)
        closed = 0
        for s in fillers:
            s.settimeout(0)
            try:
                closed += s.recv(1) == b""
            except BlockingIOError:
                pass
            except OSError:
                closed += 1
        print(f"fairness: at the bound of {BOUND} connections a new address was served in {served * 1000:.0f} ms; "
              f"{closed} of {BOUND} idle connections closed within 9 s")
        # Until the server is below three quarters of its bound again.
        check(closed >= BOUND // 4, f"near the bound only {closed} of {BOUND} idle connections were closed within 9 s")
    except OSError as e:
        raise qrv.Failure(f"at the connection bound: {type(e).__name__}: {e}")
    finally:
        for s in fillers:
            s.close()


def main(binary):
    held.raise_file_limit()
    server = qrv.Server(binary, "fairness")
    with server:
        server.start()
        server.stop()
        qrv.add_users(server, ["member"])
        server.start()
        admin = qrv.Client(server).signin("admin", server.password)
        project = qrv.create_project(admin, "Fair", "private")
        case_path = qrv.create_case(admin, project, "Case", [("Act", "Expect")] * 3)
        server.stop()
        qrv.add_member(server, "admin", "Fair", "member", "Owner")
        server.start()
        admin = qrv.Client(server).signin("admin", server.password)

        write_stall(server, admin, case_path)
        per_address(server)
        many_addresses(server)
        signin_flood(server, case_path)
        behind_a_proxy(server)
        check(server.alive(), f"the server ended:\n{server.log_tail()}")
        server.stop()
        server.cpus = 2
        server.start()
        hung_up_previews(server, case_path)
        check(server.alive(), f"the server ended:\n{server.log_tail()}")
        server.stop()
        server.cpus, server.file_limit = None, BOUND_FILES
        server.start()
        connection_bound(server)
        check(server.alive(), f"the server ended:\n{server.log_tail()}")
        server.check_clean_log()


if __name__ == "__main__":
    qrv.run_main(main)
