"""Slow readers of a large case's JSON, each after a write: a public case of QRV_JSON_VERSIONS (3)
versions of 1,000 steps with 2,000-byte texts (a JSON of about 12 MB); QRV_JSON_READERS (150)
times a member writes a comment and then one more anonymous client asks for the case's JSON and
reads 40 KiB of it every 15 s (enough for the write-progress rule), held QRV_HOSTILE_HOLD (20) s.
Every answer counts against the anonymous share of the budget, so the readers beyond it are
answered 503; the texts made anew after each write are the one already held."""

import os
import threading
import time

# The aim is the budget itself (1 GiB): every answer counts against it, whoever shares its text.
AIM_MB = 1024
VERSIONS = int(os.environ.get("QRV_JSON_VERSIONS", "3"))
READERS = int(os.environ.get("QRV_JSON_READERS", "150"))
HOLD = float(os.environ.get("QRV_HOSTILE_HOLD", "20"))
STEPS, TEXT = 1000, 2000

made = {}


def steps(version):
    return [(f"{version}:{i}:" + "a" * TEXT, "e" * TEXT) for i in range(STEPS)]


def prepare(server, h):
    import qrv
    admin = qrv.Client(server, timeout=600).signin("admin", server.password)
    case = qrv.create_case(admin, h.project, "BigCase", steps(1))
    for v in range(2, VERSIONS + 1):
        qrv.update_case(admin, case, qrv.case_fields("BigCase", steps(v)), message=f"version {v}")
    made.update(case=case, bytes=len(admin.get(f"{case}json").body))


def run(server, h):
    import qrv
    case = made["case"]
    writer = qrv.Client(server).signin("member", server.password)
    socks = []
    for i in range(READERS):
        qrv.comment(writer, case, f"Comment {i}")
        socks.extend(h.held.hanging_downloads(h.port, f"{case}json", 1))
    statuses = [h.held.read_answer_status(s, wait=5) for s in socks]
    done = threading.Event()

    def trickle():
        while not done.wait(15):
            for s in socks:
                try:
                    s.settimeout(0.01)
                    s.recv(40 << 10)
                except OSError:
                    pass

    t = threading.Thread(target=trickle)
    t.start()
    time.sleep(HOLD)
    done.set()
    t.join()
    h.held.close_all(socks)
    return (f"JSON {made['bytes'] / 1e6:.0f} MB, {READERS} anonymous readers each after a write, reading 40 KiB "
            f"every 15 s for {HOLD:.0f} s: {statuses.count(200)} served, {statuses.count(503)} answered 503, "
            f"other {len(statuses) - statuses.count(200) - statuses.count(503)}")
