#!/usr/bin/env python3
"""Traversal and encoding attempts against every route that serves files (/static/*,
/favicon.ico, /data/projects/*): dot segments however encoded (percent, double percent, overlong
UTF-8, backslashes, NUL, doubled slashes, absolute paths), sent as raw request lines. Nothing
outside a route's folder is answered: not the templates, migrations or database beside the
static files, not a file planted beside the base folder, not the system's files, and not the
file of a private project through the folder of a public one. Every answer is a clean refusal,
a redirect or a file of the folder; none is a 500, none hangs.

    tests/system/paths_test.py [SERVER_BINARY]
"""

import os
import socket
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "lib"))
import access_test  # noqa: E402
import qrv  # noqa: E402
from qrv import check  # noqa: E402

CANARY = "TOP-SECRET-CANARY-3f9a"
# What must never be answered: the content that betrays each secret.
SECRETS = {
    CANARY: "the file planted beside the folders",
    "{{define": "a template's source",
    "-- +up": "a migration",
    "SQLite format 3": "the database",
    "root:x:0:0": "/etc/passwd",
    "PRIVATE-PIXEL": "the private project's file",
}

DOTS = ["..", "%2e%2e", "%2E%2E", ".%2e", "%2e.", "%252e%252e", "%c0%ae%c0%ae", "%uff0e%uff0e", "..%00", "...."]
SLASHES = ["/", "%2f", "%2F", "\\", "%5c", "%255c", "//", "/./", "%252f"]


def attempts(ctx_public):
    """Request targets that try to leave each route's folder."""
    targets = set()
    for prefix in ("/static/", "/static/css/", "/static/img/favicons/", "/favicon.ico/", "/data/projects/",
                   "/data/projects/owner/", "/data/projects/owner/Access%20public/uploads/"):
        for dots in DOTS:
            for slash in SLASHES:
                for depth in (1, 3, 6):
                    up = (dots + slash) * depth
                    for goal in ("canary.txt", "templates/error.tmpl", "etc/passwd",
                                 "Access%20private/uploads/secret.png"):
                        targets.add(prefix + up + goal.replace("/", slash if slash in ("/", "\\") else "/"))
    targets |= {
        "/static//etc/passwd", "/static/%2fetc%2fpasswd", "/static/%00/../canary.txt", "/static/..%2f..%2fcanary.txt",
        "/data/projects//etc/passwd", "/data/projects/%2e%2e%2f%2e%2e%2fcanary.txt", "/favicon.ico%2f..%2f..%2fcanary.txt",
        "/static/../../../../../../etc/passwd", "/static/..;/canary.txt", "/static/.%00./canary.txt",
        "/data/projects/owner/Access%20public/../Access%20private/uploads/secret.png",
        "/data/projects/owner/Access%20public/..%2fAccess%20private/uploads/secret.png",
        "/data/projects/owner/Access%20public%2f..%2fAccess%20private/uploads/secret.png",
        "/data/projects/owner/./Access%20private/uploads/secret.png",
        "/data/projects/OWNER/Access%20private/uploads/secret.png",
        "/data/projects/owner/Access%20Private/uploads/secret.png",
        "/data/projects/owner/Access%2520private/uploads/secret.png",
        "/data/projects/%6fwner/Access%20private/uploads/secret.png",
        "/data/projects/owner/Access%20private/uploads/secret.png",
        "/data/projects/owner/Access%20private/uploads/secret.png%00.png",
        "/data/projects/owner/Access%20private/uploads/./secret.png",
        "/data/projects/owner/Access%20private/uploads//secret.png",
        "http://127.0.0.1/data/projects/owner/Access%20private/uploads/secret.png",
        "/data/projects/owner/Access%20private/uploads/secret.png?x=/../",
        "/data/projects/owner/Access%20private/uploads/secret.png#",
        "/static/css/quorvane.css/../../../canary.txt",
        "/static/" + "../" * 40 + "etc/passwd",
        "/static/" + "a/" * 300 + "../" * 301 + "canary.txt",
        "*", "/%", "/static/%", "/static/%zz", "/data/projects/%", "/data/projects/%zz/x/y",
    }
    return sorted(targets)


def raw(server, target, cookie=None):
    """One request with the target as written: status and body, or None when the server closed."""
    s = socket.create_connection(("127.0.0.1", server.port), timeout=60)
    try:
        head = f"GET {target} HTTP/1.1\r\nHost: {server.host}\r\nConnection: close\r\n"
        if cookie:
            head += f"Cookie: {cookie}\r\n"
        s.sendall(head.encode("latin-1", "replace") + b"\r\n")
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    finally:
        s.close()
    if not data:
        return None, b""
    status = int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/1.1 ") else -1
    return status, data.partition(b"\r\n\r\n")[2]


def main(binary):
    server = qrv.Server(binary, "paths", own_base=True)
    with server:
        contexts = access_test.prepare(server)
        # A file beside the base folder's folders and beside the data folder, a private project's
        # file whose content is known.
        for where in (server.base, server.data, server.work):
            with open(os.path.join(where, "canary.txt"), "w") as f:
                f.write(CANARY)
        private = os.path.join(server.base, "data", "projects", "owner", "Access private", "uploads")
        check(os.path.isdir(private), f"no upload folder at {private}")
        with open(os.path.join(private, "secret.png"), "w") as f:
            f.write("PRIVATE-PIXEL")
        outsider = qrv.Client(server).signin("outsider", server.password)
        cookie = "; ".join(f"{k}={v}" for k, v in outsider.cookies.items())
        # The routes serve what they should: the checks below are not passed by a server that serves nothing.
        for target, want in (("/static/css/quorvane.css", 200), ("/favicon.ico", 200)):
            status, _ = raw(server, target)
            check(status == want, f"{target}: {status}, should be {want}")
        status, body = raw(server, "/data/projects/owner/Access%20private/uploads/secret.png",
                           "; ".join(f"{k}={v}" for k, v in qrv.Client(server).signin("owner", server.password).cookies.items()))
        check(status == 200 and b"PRIVATE-PIXEL" in body, f"the owner's own private file: {status}")

        wrong = []
        targets = attempts(contexts["public"])
        for target in targets:
            for who in (None, cookie) if target.startswith("/data/") else (None,):
                status, body = raw(server, target, who)
                text = body.decode("utf-8", "replace")
                for secret, what in SECRETS.items():
                    if secret in text:
                        wrong.append(f"{target} ({'outsider' if who else 'anonymous'}): {status} with {what}")
                if status is None or status >= 500 or status < 0:
                    wrong.append(f"{target}: answered {status}")
            check(server.alive(), f"the server ended on {target!r}:\n{server.log_tail()}")
        check(not wrong, f"{len(wrong)} answers left a folder:\n" + "\n".join(wrong[:40]))
        server.check_clean_log()
        print(f"paths: {len(targets)} traversal attempts, anonymous and signed in; nothing outside its folder")


if __name__ == "__main__":
    qrv.run_main(main)
