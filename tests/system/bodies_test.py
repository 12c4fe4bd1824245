#!/usr/bin/env python3
"""Request bodies under abuse, and what every answer carries:

1. While 24 anonymous clients post large forms of empty fields ("a&a&…") to the sign-in and
   the Markdown service and 4 signed-in ones put large JSON arrays ("[0,0,…]") to their task
   list and a project's labels, the server's resident memory grows by at most a small multiple
   of the bytes in flight, and a member's case page is served meanwhile.
2. While 24 signed-in connections send only heads that declare 45 MB bodies, a sign-in, a
   comment and an execution save succeed.
3. A request that ends in 500 writes at most the first 4 KiB of its body into the log, with the
   body's length.
4. Texts with lone surrogate escapes (a cut emoji, as a browser's JSON.stringify writes it) are
   read by every JSON reader, in bodies and in form values, and stored as U+FFFD: labels, a
   tester assignment, a case protocol's observation.
5. Every answer (pages, static files, errors, the server's own refusals) forbids framing.

    tests/system/bodies_test.py [SERVER_BINARY]
    QRV_BODIES_MB: the size of each attacking body (default 4; bench/memory: 40)

With QRV_BODIES_BENCH=1 (bench/memory) it prints the peak of resident memory under the attack.
"""

import json
import os
import select
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "lib"))
import qrv  # noqa: E402
from qrv import check  # noqa: E402

MB = 1 << 20
BODY_BYTES = int(float(os.environ.get("QRV_BODIES_MB", "4")) * MB)
ANONYMOUS, SIGNED_IN, HANGING = 24, 4, 24
# Growth allowed beyond the bodies in flight times FACTOR: the allocator's and sanitizer's caches.
FACTOR, SLACK_MB = 3, 96
FFFD = "\ufffd"


def status_of(data):
    try:
        return int(data.split(b" ", 2)[1])
    except (IndexError, ValueError):
        return None


def post_body(port, method, path, content_type, repeats, pattern, cookie=None, out=None, prefix=b"", suffix=b""):
    """Sends a head and a body of prefix, pattern repeated and suffix, as fast as the server takes
    it; appends the answer's status (None when the server closed without one) to out."""
    body_len = len(prefix) + repeats * len(pattern) + len(suffix)
    head = (f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: {content_type}\r\n"
            f"Content-Length: {body_len}\r\nConnection: close\r\n")
    if cookie:
        head += f"Cookie: {cookie}\r\n"
    per_piece = max(1, 65536 // len(pattern))
    piece = pattern * per_piece
    s = socket.create_connection(("127.0.0.1", port), timeout=qrv.REQUEST_TIMEOUT)
    got = b""
    try:
        s.sendall(head.encode() + b"\r\n" + prefix)
        left = repeats
        while left > 0:
            # An answer before the body is whole (a refusal from the head): stop sending.
            if select.select([s], [], [], 0)[0]:
                break
            n = min(per_piece, left)
            s.sendall(piece if n == per_piece else pattern * n)
            left -= n
        s.sendall(suffix)
    except OSError:
        pass  # refused from the head: the server stopped reading
    try:
        while b"\r\n" not in got:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    except OSError:
        pass
    s.close()
    if out is not None:
        out.append(status_of(got))


def cookie_of(client):
    return "; ".join(f"{k}={v}" for k, v in client.cookies.items())


def body_attack(server, admin, member, project, case):
    """Item 1: returns the peak growth of resident memory in KB."""
    big = f"{project}labels"
    settled = server.rss_kb()
    peak = [settled]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], server.rss_kb())
            time.sleep(0.02)

    served = []

    def read_member():
        while not done.is_set():
            r = member.get(case)
            served.append(r.status)

    anonymous, signed = [], []
    threads = []
    for i in range(ANONYMOUS):
        path = "/signin" if i % 2 == 0 else "/markdown"
        threads.append(threading.Thread(target=post_body, args=(
            server.port, "POST", path, "application/x-www-form-urlencoded", BODY_BYTES // 2, b"a&", None, anonymous)))
    for i in range(SIGNED_IN):
        method, path = ("PUT", "/dashboard/tasks/opened") if i % 2 == 0 else ("POST", big)
        threads.append(threading.Thread(target=post_body, args=(
            server.port, method, path, "application/json", BODY_BYTES // 2 - 2, b"0,", cookie_of(admin), signed),
            kwargs={"prefix": b"[", "suffix": b"0]"}))
    watchers = [threading.Thread(target=sample), threading.Thread(target=read_member)]
    for t in watchers + threads:
        t.start()
    for t in threads:
        t.join()
    done.set()
    for t in watchers:
        t.join()
    peak[0] = max(peak[0], server.rss_kb())
    check(server.alive(), f"the server ended under the body attack:\n{server.log_tail()}")
    grown_kb = peak[0] - settled
    in_flight_kb = (ANONYMOUS + SIGNED_IN) * BODY_BYTES // 1024
    print(f"bodies: {ANONYMOUS} anonymous and {SIGNED_IN} signed-in bodies of {BODY_BYTES / MB:.0f} MB: "
          f"resident memory {settled / 1024:.0f} MB settled, peak {peak[0] / 1024:.0f} MB "
          f"(+{grown_kb / 1024:.0f} MB for {in_flight_kb / 1024:.0f} MB in flight); answers anonymous "
          f"{sorted(set(map(str, anonymous)))}, signed in {sorted(set(map(str, signed)))}; "
          f"member pages {len(served)}")
    check(grown_kb <= FACTOR * in_flight_kb + SLACK_MB * 1024,
          f"resident memory grew by {grown_kb / 1024:.0f} MB for {in_flight_kb / 1024:.0f} MB of bodies in flight")
    check(served and all(s == 200 for s in served), f"the member's page was not served meanwhile: {served[:20]}")
    if BODY_BYTES > MB:
        check(all(s == 413 for s in anonymous), f"anonymous bodies above 1 MiB: {anonymous}")
        check(all(s == 413 for s in signed), f"JSON of more values than any page sends: {signed}")
    # Within the anonymous limit, a form of too many fields is refused as well.
    r = qrv.Client(server).request("POST", "/signin", body=b"a&" * (300 << 10),
                                   headers={"Content-Type": "application/x-www-form-urlencoded"})
    check(r.status == 413 and "fields" in r.text, f"a sign-in of 300,000 empty fields: {r}")
    return peak[0]


def hanging_heads(server, admin, project, case_path, steps):
    """Item 2: while 24 signed-in heads declaring 45 MB hang, small requests with bodies succeed."""
    socks = []
    for i in range(HANGING):
        s = socket.create_connection(("127.0.0.1", server.port), timeout=30)
        s.sendall((f"PUT /dashboard/tasks/opened HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\n"
                   f"Content-Type: application/json\r\nCookie: {cookie_of(admin)}\r\n"
                   f"Content-Length: 45000000\r\n\r\n").encode())
        socks.append(s)
    # An anonymous one is refused from its head at once.
    anon = []
    post_body(server.port, "POST", "/signin", "application/x-www-form-urlencoded", 45000000, b"a", None, anon)
    began = time.monotonic()
    c = qrv.Client(server)
    r = c.post("/signin", form={"inputIdentifier": "admin", "inputPassword": server.password})
    check(r.status == 200, f"sign-in while {HANGING} bodies hang: {r}")
    r = qrv.comment(c, case_path, "while the heads hang")
    check(r.status == 200, f"a comment while {HANGING} bodies hang: {r}")
    final, _, _ = qrv.execute_case(c, case_path, steps, "while the heads hang")
    check(final.status in (200, 303), f"an execution save while {HANGING} bodies hang: {final}")
    took = time.monotonic() - began
    for s in socks:
        s.close()
    check(anon == [413], f"an anonymous head declaring 45 MB: {anon}")
    print(f"bodies: with {HANGING} heads of 45 MB hanging, sign-in, comment and execution save answered in {took:.1f} s")


def dumps(server, admin, case_path):
    """Item 3: a 500 with a 3 MB body adds a few KiB to the log."""
    before = os.path.getsize(server.log_path)
    body = "x" * (3 * MB)
    for _ in range(3):
        r = admin.put(f"{case_path}tester", form={"newtesters": body})
        check(r.status == 500, f"tester assignment of a body that is no JSON: {r}")
    time.sleep(0.5)
    grown = os.path.getsize(server.log_path) - before
    with open(server.log_path, errors="replace") as f:
        f.seek(before)
        added = f.read()
    print(f"bodies: three 500 answers to 3 MB bodies added {grown} bytes to the log")
    check(grown <= 3 * 64 * 1024, f"three dumps of 3 MB bodies added {grown} bytes to the log")
    check(f"[the first 4096 bytes of a body of {len(body) + len('newtesters=')} bytes]" in added,
          f"the dump does not give the body's length:\n{added[-2000:]}")


def surrogates(server, admin, project, case_path, steps):
    """Item 4: lone surrogate escapes in a JSON body and in JSON form values."""
    # A body: the project's labels.
    raw = '[{"Name":"cut \\ud83d","Description":"pair \\ud83d\\ude00","Color":"ff0000"}]'
    r = admin.request("POST", f"{project}labels", body=raw.encode(), headers={"Content-Type": "application/json"})
    check(r.status == 200, f"labels with a lone surrogate: {r}")
    labels = admin.expect(200, "GET", f"{project}labels").json()
    check(labels and labels[0]["Name"] == "cut " + FFFD and labels[0]["Description"] == "pair \U0001F600",
          f"labels stored as {labels}")
    # A form value: the tester assignment names a user whose name holds U+FFFD.
    testers = json.dumps(["tester\ud83d"])
    check("\\ud83d" in testers, testers)
    r = admin.put(f"{case_path}tester", form={"newtesters": testers})
    check(r.status == 200, f"a tester named with a lone surrogate: {r}")
    # A form value: the case protocol of an execution, with an observation holding one.
    final, protocol, _ = qrv.execute_case(admin, case_path, steps, "cut \ud83d")
    check(final.status in (200, 303), f"an execution whose observations hold a lone surrogate: {final}")
    with server.db() as db:
        rows = db.execute("SELECT observed_behavior FROM test_case_step_protocols WHERE observed_behavior LIKE ?",
                          (f"cut {FFFD} step%",)).fetchall()
    check(rows, "the observation with U+FFFD was not stored")


def framing(server, admin, project):
    """Item 5: every answer forbids framing."""
    anon = qrv.Client(server)
    answers = [
        ("page", anon.get("/explore/projects")),
        ("project page", admin.get(project)),
        ("static file", anon.get("/static/css/" + sorted(os.listdir(os.path.join(server.base, "static", "css")))[0])),
        ("not found", anon.get("/no/such/page/")),
        ("refused sign-in", anon.post("/signin", form={"inputIdentifier": "admin", "inputPassword": "wrong"})),
        ("JSON", admin.get(f"{project}labels")),
    ]
    refused = []
    s = socket.create_connection(("127.0.0.1", server.port), timeout=30)
    s.sendall(f"POST /signin HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\nContent-Length: 45000000\r\n\r\n".encode())
    got = b""
    while b"\r\n\r\n" not in got:
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk
    s.close()
    head = got.decode(errors="replace").lower()
    for name, r in answers:
        policy, frames = r.header("Content-Security-Policy"), r.header("X-Frame-Options")
        if policy != "frame-ancestors 'none'" or frames != "DENY":
            refused.append(f"{name} {r.status}: {policy!r} {frames!r}")
    if "content-security-policy: frame-ancestors 'none'" not in head or "x-frame-options: deny" not in head:
        refused.append(f"the server's own 413: {head!r}")
    check(not refused, f"answers that may be framed: {refused}")


def main(binary):
    server = qrv.Server(binary, "bodies", asan_options="quarantine_size_mb=16:allocator_release_to_os_interval_ms=200")
    with server:
        server.start()
        server.stop()
        qrv.add_users(server, ["member", "tester\ufffd"])
        server.start()
        admin = qrv.Client(server).signin("admin", server.password)
        project = qrv.create_project(admin, "Bodies", "private")
        steps = 2
        case_path = qrv.create_case(admin, project, "Case", [("Act", "Expect")] * steps)
        server.stop()
        qrv.add_member(server, "admin", "Bodies", "member", "Owner")
        qrv.add_member(server, "admin", "Bodies", "tester\ufffd", "Tester")
        server.start()
        admin = qrv.Client(server).signin("admin", server.password)
        member = qrv.Client(server).signin("member", server.password)
        member.expect(200, "GET", case_path)
        rss = server.rss_kb()

        framing(server, admin, project)
        surrogates(server, admin, project, case_path, steps)
        peak = body_attack(server, admin, member, project, case_path)
        hanging_heads(server, admin, project, case_path, steps)
        dumps(server, admin, case_path)
        check(server.alive(), f"the server ended:\n{server.log_tail()}")
        server.check_clean_log()
        if os.environ.get("QRV_BODIES_BENCH") == "1":
            print(f"bodies: peak resident memory {peak / 1024:.0f} MB under the body attack "
                  f"({rss / 1024:.0f} MB before it)")


if __name__ == "__main__":
    qrv.run_main(main)
