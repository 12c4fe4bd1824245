#!/usr/bin/env python3
"""A long sequence of one large case under one anonymous reader: a public case of QRV_SEQ_VERSIONS
versions (4 by default) of 1,000 steps, the bound, with texts of QRV_SEQ_TEXT_BYTES bytes (1,000
by default), and a sequence that lists it at QRV_SEQ_POSITIONS positions (50 by default), made
through the routes; then one anonymous client asks for the sequence's page, its print view and
its history, one after the other. Run alone, it prints the server's resident memory idle and at
the peak of each request, and the time each took.

    bench/hostile/item_sequence.py [SERVER_BINARY]

Run alone, or as an item of the hostile runner of this folder (prepare, run, AIM_MB).
"""

import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "system", "lib"))
import qrv  # noqa: E402
from qrv import check  # noqa: E402

VERSIONS = int(os.environ.get("QRV_SEQ_VERSIONS", "4"))
POSITIONS = int(os.environ.get("QRV_SEQ_POSITIONS", "50"))
STEPS = 1000
TEXT = int(os.environ.get("QRV_SEQ_TEXT_BYTES", "1000"))
PAGES = os.environ.get("QRV_SEQ_PAGES", ",print,history").split(",")


def steps(version):
    return [(f"{version}:{i}:" + "a" * TEXT, "e" * TEXT) for i in range(STEPS)]


AIM_MB = 256
made = {}


def prepare(server, h):
    """The largest case and the sequence listing it, in the public project, made by its owner."""
    admin = qrv.Client(server, timeout=600).signin("admin", server.password)
    case = qrv.create_case(admin, h.project, "Largest", steps(1))
    for v in range(2, VERSIONS + 1):
        r = qrv.update_case(admin, case, qrv.case_fields("Largest", steps(v)), message=f"version {v}")
        check(r.status == 201, f"update {v}: {r.status} {r.text[:300]}")
    form = {"inputTestSequenceName": "Long", "inputTestSequenceDescription": "Runs it again and again.",
            "inputTestSequenceTestCase": "/".join(["Largest"] * POSITIONS), "inputTestSequenceLabels": "[]",
            "inputTestSequencePreconditions": json.dumps([])}
    admin.expect(303, "POST", f"{h.project}testsequences/save", form=form)
    made.update(sequence=f"{h.project}testsequences/Long/")


def run(server, h):
    """One anonymous reader of each sequence page in turn."""
    anonymous = qrv.Client(server, timeout=600)
    times = []
    for page in PAGES:
        began = time.monotonic()
        r = anonymous.get(f"{made['sequence']}{page}")
        times.append(f"{page or 'page'} {time.monotonic() - began:.2f} s")
        check(r.status == 200, f"{page or 'page'}: {r.status}")
    return f"{POSITIONS} positions of a case of {VERSIONS} versions x {STEPS} steps: " + ", ".join(times)


class Project:
    """What prepare needs of the runner's helpers when this item runs alone."""

    def __init__(self, project):
        self.project = project


def main(binary):
    server = qrv.Server(binary, "item-sequence")
    with server:
        server.start()
        admin = qrv.Client(server).signin("admin", server.password)
        prepare(server, Project(qrv.create_project(admin, "Large", visibility="public")))
        anonymous = qrv.Client(server, timeout=600)
        for page in PAGES:
            time.sleep(2)
            idle = server.rss_kb()
            peak = [idle]
            done = threading.Event()

            def sample():
                while not done.is_set():
                    peak[0] = max(peak[0], server.rss_kb())
                    time.sleep(0.02)

            sampler = threading.Thread(target=sample)
            sampler.start()
            began = time.monotonic()
            r = anonymous.get(f"{made['sequence']}{page}")
            took = time.monotonic() - began
            done.set()
            sampler.join()
            check(r.status == 200, f"{page or 'page'}: {r.status}")
            print(f"sequence {page or 'page'}: {POSITIONS} positions of a case of {VERSIONS} versions x {STEPS} "
                  f"steps of {TEXT}-byte texts: resident memory idle {idle / 1024:.0f} MB, peak "
                  f"{peak[0] / 1024:.0f} MB (+{(peak[0] - idle) / 1024:.0f} MB), answer "
                  f"{len(r.body) / 1e6:.1f} MB in {took:.2f} s")
        check(server.alive(), f"the server ended:\n{server.log_tail()}")


if __name__ == "__main__":
    qrv.run_main(main)
