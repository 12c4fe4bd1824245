#!/usr/bin/env python3
"""Large test cases under anonymous readers: a public case of the largest size a member can make
(QRV_CASES_VERSIONS versions, 8 by default, of 1,000 steps, the bound, with texts of
QRV_CASES_TEXT_BYTES bytes, 1,000 by default, in each action and expected result), made through
the case routes; then 8 anonymous clients each ask for its JSON, its print view and its history
and read nothing back. It prints the server's resident memory idle, at the peak while the
answers wait and after the clients are gone, and the time a duplication of the case takes.

    bench/hostile/item_cases.py [SERVER_BINARY]

Run alone, or as an item of the hostile runner of this folder (prepare, run, AIM_MB), which
measures the memory itself. The aim: the peak at most 256 MB above the idle server.
"""

import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "system", "lib"))
import qrv  # noqa: E402
from qrv import check  # noqa: E402

VERSIONS = int(os.environ.get("QRV_CASES_VERSIONS", "8"))
STEPS = 1000
TEXT = int(os.environ.get("QRV_CASES_TEXT_BYTES", "1000"))
CLIENTS = 8
HOLD = float(os.environ.get("QRV_CASES_HOLD_SECONDS", "10"))
PAGES = os.environ.get("QRV_CASES_PAGES", "json,print,history").split(",")
AIM_MB = 256


def steps(version):
    return [(f"{version}:{i}:" + "a" * TEXT, "e" * TEXT) for i in range(STEPS)]


def silent_get(server, path):
    """A connection that asks for the page and reads nothing: the answer waits in the server."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", server.port))
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: {server.host}\r\n\r\n".encode())
    return s


made = {}


def prepare(server, h):
    """The largest case, in the public project, made by its owner through the case routes."""
    admin = qrv.Client(server, timeout=600).signin("admin", server.password)
    case = qrv.create_case(admin, h.project, "Largest", steps(1))
    for v in range(2, VERSIONS + 1):
        r = qrv.update_case(admin, case, qrv.case_fields("Largest", steps(v)), message=f"version {v}")
        check(r.status == 201, f"update {v}: {r.status} {r.text[:300]}")
    made.update(admin=admin, case=case, json_bytes=len(admin.get(f"{case}json").body))


def run(server, h):
    case = made["case"]
    sockets = []
    for _ in range(CLIENTS):
        for page in PAGES:
            sockets.append(silent_get(server, f"{case}{page}"))
    time.sleep(HOLD)
    for s in sockets:
        s.close()
    return (f"{VERSIONS} versions x {STEPS} steps of {TEXT}-byte texts, JSON {made['json_bytes'] / 1e6:.0f} MB; "
            f"{CLIENTS} anonymous clients x {', '.join(PAGES)} reading nothing for {HOLD:.0f} s")


def duplicate():
    began = time.monotonic()
    r = made["admin"].post(f"{made['case']}duplicate",
                           form={"inputTestCaseName": "Largest copy", "version": str(VERSIONS)})
    check(r.status == 201, f"duplicate: {r.status} {r.text[:300]}")
    return time.monotonic() - began


class Project:
    """What prepare needs of the runner's helpers when this item runs alone."""

    def __init__(self, project):
        self.project = project


def main(binary):
    server = qrv.Server(binary, "item-cases")
    with server:
        server.start()
        admin = qrv.Client(server).signin("admin", server.password)
        prepare(server, Project(qrv.create_project(admin, "Large", visibility="public")))
        time.sleep(2)
        idle = server.rss_kb()
        peak = [idle]
        done = threading.Event()

        def sample():
            while not done.is_set():
                peak[0] = max(peak[0], server.rss_kb())
                time.sleep(0.05)

        sampler = threading.Thread(target=sample)
        sampler.start()
        own = run(server, None)
        done.set()
        sampler.join()
        time.sleep(3)
        after = server.rss_kb()
        copied = duplicate()
        check(server.alive(), f"the server ended:\n{server.log_tail()}")

        above = (peak[0] - idle) / 1024
        print(f"cases: {own}: resident memory idle {idle / 1024:.0f} MB, peak {peak[0] / 1024:.0f} MB "
              f"(+{above:.0f} MB), after {after / 1024:.0f} MB; aim +{AIM_MB} MB: "
              f"{'ok' if above <= AIM_MB else 'MISSED'}")
        print(f"cases: a duplication of that case answered in {copied:.2f} s")


if __name__ == "__main__":
    qrv.run_main(main)
