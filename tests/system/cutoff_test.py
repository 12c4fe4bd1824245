#!/usr/bin/env python3
"""Readers that go away, and a log nobody reads, against a server started as a shell starts it
(every signal's default disposition):

1. Anonymous and signed-in readers ask for a large static file, a project's uploaded file, a
   protocol PDF, the project export, a large case's JSON and the dashboard, read a part of the
   answer (nothing, a few bytes, 64 KiB, most of it) and reset the connection, several times
   each: the same process answers every page afterwards.
2. The server's output is a pipe whose reader has gone: requests that log are answered and the
   process goes on.
3. The server's output is a pipe that nobody reads any more while it stays open: thousands of
   logged lines later, every page is still answered at once.

    tests/system/cutoff_test.py [SERVER_BINARY]
"""

import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "lib"))
import held  # noqa: E402
import qrv  # noqa: E402
from qrv import check  # noqa: E402

MB = 1 << 20
# Where each reader stops: before the first byte, inside the head, after 64 KiB, near the end.
CUT_POINTS = (0, 100, 64 << 10, -4096)
ROUNDS = 3


def reset(s):
    """Closes with a reset rather than an orderly end, as a tab closed mid-download does, while
    the server is still sending."""
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def reset_later(s):
    """The same once the server waits for the reader to take more."""
    time.sleep(0.05)
    reset(s)


def half_close(s):
    """Ends its side first, then goes: the server's next write meets a peer that has gone."""
    s.shutdown(socket.SHUT_WR)
    time.sleep(0.05)
    s.close()


ENDINGS = (reset, reset_later, half_close)


def cut_reader(server, method, path, body, cookie, cut, length_hint, ending):
    s = socket.create_connection(("127.0.0.1", server.port), timeout=30)
    head = f"{method} {path} HTTP/1.1\r\nHost: {server.host}\r\n"
    if cookie:
        head += f"Cookie: {cookie}\r\n"
    if body is not None:
        head += f"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {len(body)}\r\n"
    want = min(cut, length_hint) if cut >= 0 else max(0, length_hint + cut)
    got = 0
    try:
        s.sendall(head.encode() + b"\r\n" + (body or b""))
        while got < want:
            chunk = s.recv(min(65536, want - got))
            if not chunk:
                break
            got += len(chunk)
    except OSError:
        pass  # the server went away: the caller's check tells
    ending(s)
    return got


def every_page_answers(server, pages, cookie_client):
    for method, path, form in pages:
        r = cookie_client.request(method, path, form=form)
        check(r.status == 200, f"after the cut readers, {method} {path}: {r.status}")
    qrv.Client(server).expect(200, "GET", "/about")


def fixtures(server):
    admin = qrv.Client(server).signin("admin", server.password)
    project = qrv.create_project(admin, "Cutoff", "public")
    # A case whose JSON and pages run to a few MiB.
    long_text = "Observe the long output carefully. " * 300
    steps = [(f"Act {i} {long_text}", f"Expect {i} {long_text}") for i in range(150)]
    case = qrv.create_case(admin, project, "Big Case", steps)
    qrv.create_case(admin, project, "Small Case", [("Act", "Expect")])
    final, _, _ = qrv.execute_case(admin, f"{project}testcases/{qrv.quote('Small Case')}/", 1, "cut")
    check(final.status in (200, 303), f"the execution's save: {final.status}")
    r, upload = held.upload(admin, f"{project}testcases/{qrv.quote('Small Case')}/", "large.bin", 3 * MB)
    check(upload is not None, f"the upload: {r}")
    with open(os.path.join(server.base, "static", "large.bin"), "wb") as f:
        f.write(os.urandom(3 * MB))
    small = qrv.quote("Small Case")
    pages = [
        ("GET", "/static/large.bin", None),
        ("GET", upload, None),
        ("POST", f"{project}protocols/testcases/{small}/1/pdf", {"protocolNr": "1", "testVersion": "1"}),
        ("POST", f"{project}settings/project/export", None),
        ("GET", f"{project}testcases/{qrv.quote('Big Case')}/json", None),
        ("GET", f"{project}dashboard/", None),
    ]
    return admin, pages


def cut_downloads(server, admin, pages):
    cookie = held.cookie_of(admin)
    for method, path, form in pages:
        whole = admin.request(method, path, form=form)
        check(whole.status == 200, f"{method} {path}: {whole.status}")
        size = len(whole.body)
        body = None
        if form is not None:
            body = "&".join(f"{k}={v}" for k, v in form.items()).encode()
        elif method == "POST":
            body = b""
        for _ in range(ROUNDS):
            for cut in CUT_POINTS:
                # The export and the PDF need a member's session; the rest are public.
                for who in ((cookie,) if method == "POST" else (None, cookie)):
                    for ending in ENDINGS:
                        cut_reader(server, method, path, body, who, cut, size, ending)
                        check(server.alive(),
                              f"the server ended ({server.proc.returncode}) after a reader of {method} {path} "
                              f"({size} bytes) cut off at {cut} ({ending.__name__}):\n{server.log_tail()}")
        print(f"cutoff: {method} {path} ({size} bytes) cut off {ROUNDS * len(CUT_POINTS) * len(ENDINGS)} times, "
              "served on")
    every_page_answers(server, pages, admin)


def logging_request(server):
    """A request whose answer the server logs: a page of a project that does not exist."""
    c = qrv.Client(server)
    r = c.request("GET", "/nobody/nothing/testcases/none/")
    c.close()
    return r.status


def log_reader_gone(server, pages):
    server.start(output_pipe=True)
    server.proc.stdout.close()  # the reader has gone
    for _ in range(50):
        logging_request(server)
    check(server.alive(), f"the server ended ({server.proc.returncode}) when its log's reader had gone")
    admin = qrv.Client(server).signin("admin", server.password)
    every_page_answers(server, pages, admin)
    print("cutoff: with its log's reader gone, the server logged on and answered every page")
    server.stop()


def log_never_read(server, pages):
    server.start(output_pipe=True)
    # The pipe stays open and nobody reads it: once its buffer is full, every write would wait.
    for _ in range(3000):
        logging_request(server)
    admin = qrv.Client(server).signin("admin", server.password)
    began = time.monotonic()
    every_page_answers(server, pages, admin)
    check(server.alive(), "the server ended while its log was not read")
    print(f"cutoff: with its log unread after 3,000 logged requests, every page answered in "
          f"{time.monotonic() - began:.1f} s")
    server.proc.stdout.close()
    server.stop()


def main(binary):
    held.raise_file_limit()
    server = qrv.Server(binary, "cutoff", own_base=True)
    with server:
        server.start()
        admin, pages = fixtures(server)
        cut_downloads(server, admin, pages)
        server.check_clean_log()
        server.stop()
        log_reader_gone(server, pages)
        log_never_read(server, pages)


if __name__ == "__main__":
    qrv.run_main(main)
