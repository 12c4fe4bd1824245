#!/usr/bin/env python3
"""What hostile clients can make the server hold, at sizes that run in seconds:

1. 20 anonymous connections ask for an 8 MiB upload of a public project and read nothing: the
   server's resident memory grows by far less than the 160 MiB a copy per answer would hold, and
   a whole download still gets every byte.
2. 300 anonymous connections hold heads just under the head limit, then 300 hold anonymous
   bodies of 1 MiB sent but for their last byte: a member's 3 MiB upload succeeds meanwhile; a
   head over the limit is answered 431.
3. A refused body is answered, not cut: an anonymous 8 MiB percent-encoded form, sent whole by a
   client that reads only afterwards, gets its 413.
4. A public case with a JSON of about 4 MB; 80 times a member writes a comment and then one more
   anonymous reader asks for the case's JSON and reads nothing: each answer counts against the
   anonymous share of the budget (256 MiB), so the readers beyond it are answered 503 while
   those before it are served, and a whole JSON still comes out right afterwards.

    tests/system/held_memory_test.py [SERVER_BINARY]
"""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "lib"))
import held  # noqa: E402
import qrv  # noqa: E402
from qrv import check  # noqa: E402

MB = 1 << 20
FILE_BYTES = 8 * MB
DOWNLOADS = 20
HEADS, HEAD_BYTES = 300, 60 << 10
BODIES = 300
# Growth allowed for the stalled downloads: the sanitizer's and allocator's caches, not copies.
DOWNLOAD_SLACK_MB = 64
JSON_READERS, JSON_STEPS, JSON_TEXT = 80, 1000, 2000
ANONYMOUS_SHARE_MB = 256


def downloads(server, admin, case):
    r, path = held.upload(admin, case, "large.bin", FILE_BYTES)
    check(path is not None, f"the upload of {FILE_BYTES} bytes: {r}")
    anonymous = qrv.Client(server)
    whole = anonymous.request("GET", path)
    check(whole.status == 200 and len(whole.body) == FILE_BYTES and whole.header("Content-Length") == str(FILE_BYTES),
          f"the download: {whole.status}, {len(whole.body)} bytes, length {whole.header('Content-Length')}")
    check(whole.body[:32] == b"0123456789abcdef" * 2, "the download's bytes are not the upload's")
    time.sleep(0.5)
    before = server.rss_kb()
    socks = held.hanging_downloads(server.port, path, DOWNLOADS)
    peak = before
    for _ in range(30):
        time.sleep(0.1)
        peak = max(peak, server.rss_kb())
    held.close_all(socks)
    grown = (peak - before) / 1024
    print(f"held: {DOWNLOADS} stalled downloads of {FILE_BYTES // MB} MiB: resident memory +{grown:.0f} MB")
    check(grown <= DOWNLOAD_SLACK_MB,
          f"{DOWNLOADS} stalled downloads of {FILE_BYTES // MB} MiB grew resident memory by {grown:.0f} MB")


def heads_and_bodies(server, member, case):
    heads = held.partial_heads(server.port, HEADS, HEAD_BYTES)
    r, path = held.upload(member, case, "while-heads.bin", 3 * MB)
    check(path is not None, f"a member's 3 MiB upload while {HEADS} heads are held: {r}")
    held.close_all(heads)
    bodies = held.partial_bodies(server.port, BODIES, MB)
    r, path = held.upload(member, case, "while-bodies.bin", 3 * MB)
    check(path is not None, f"a member's 3 MiB upload while {BODIES} anonymous bodies are held: {r}")
    refused = [held.read_answer_status(s, wait=0.01) for s in bodies[-20:]]
    held.close_all(bodies)
    print(f"held: a member's uploads succeeded beside {len(heads)} partial heads and {len(bodies)} partial bodies "
          f"(the last 20 answered {sorted(set(map(str, refused)))})")
    # A head over the limit is refused.
    s = held.connect(server.port)
    s.sendall(f"GET /about HTTP/1.1\r\nHost: {server.host}\r\nX-Pad: {'p' * (65 << 10)}\r\n\r\n".encode())
    status = held.read_answer_status(s)
    s.close()
    check(status == 431, f"a head of 65 KiB: {status}")


def refused_body(server):
    status, error = held.send_whole_body(server.port, "/signin", 8 * MB)
    check(status == 413, f"an anonymous 8 MiB form sent whole: {status} ({error})")
    print("held: an anonymous 8 MiB form sent whole was answered 413")


def json_readers(server, admin, project):
    steps = [(f"{i}:" + "a" * JSON_TEXT, "e" * JSON_TEXT) for i in range(JSON_STEPS)]
    case = qrv.create_case(admin, project, "Large", steps)
    whole = qrv.Client(server).request("GET", f"{case}json")
    check(whole.status == 200 and whole.json()["Name"] == "Large", f"the case's JSON: {whole.status}")
    size_mb = len(whole.body) / MB
    time.sleep(0.5)
    before = server.rss_kb()
    socks = []
    for i in range(JSON_READERS):
        r = qrv.comment(admin, case, f"Comment {i}")
        check(r.status == 200, f"comment {i}: {r.status} {r.text[:200]}")
        socks.extend(held.hanging_downloads(server.port, f"{case}json", 1))
    statuses = [held.read_answer_status(sock, wait=5) for sock in socks]
    peak = server.rss_kb()
    held.close_all(socks)
    grown = (peak - before) / 1024
    served, refused = statuses.count(200), statuses.count(503)
    print(f"held: {JSON_READERS} stalled readers of a {size_mb:.1f} MB case JSON, each after a write: "
          f"{served} served, {refused} answered 503; resident memory +{grown:.0f} MB")
    check(served + refused == JSON_READERS, f"the readers' answers: {sorted(set(map(str, statuses)))}")
    # What the budget lets through, with room for the other answers it holds meanwhile.
    check(refused > 0, f"{JSON_READERS} answers of {size_mb:.1f} MB held outside the budget: none was refused")
    check(served >= ANONYMOUS_SHARE_MB / size_mb / 2, f"only {served} readers of {size_mb:.1f} MB were served")
    again = qrv.Client(server).request("GET", f"{case}json")
    check(again.status == 200 and again.body == whole.body, "the JSON after the readers differs")


def main(binary):
    held.raise_file_limit()
    server = qrv.Server(binary, "held", own_base=True,
                        asan_options="quarantine_size_mb=16:allocator_release_to_os_interval_ms=200")
    with server:
        server.start()
        server.stop()
        qrv.add_users(server, ["member"])
        server.start()
        admin = qrv.Client(server).signin("admin", server.password)
        project = qrv.create_project(admin, "Held", "public")
        case = qrv.create_case(admin, project, "Case", [("Act", "Expect")])
        server.stop()
        qrv.add_member(server, "admin", "Held", "member", "Owner")
        server.start()
        admin = qrv.Client(server).signin("admin", server.password)
        member = qrv.Client(server).signin("member", server.password)

        refused_body(server)
        downloads(server, admin, case)
        heads_and_bodies(server, member, case)
        json_readers(server, admin, project)
        check(server.alive(), f"the server ended:\n{server.log_tail()}")
        member.expect(200, "GET", case)
        server.check_clean_log()


if __name__ == "__main__":
    qrv.run_main(main)
