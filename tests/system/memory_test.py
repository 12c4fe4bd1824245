#!/usr/bin/env python3
"""Memory under attack: 64 anonymous clients on keep-alive connections fetch the heaviest public
pages (dashboard, lists, protocol pages and JSON, case pages) of a public project of 1,000 cases
and 5,000 protocols as fast as the server answers, while a signed-in member keeps reading a case
page and posting comments. The server's resident memory stays within its budget and stops
growing once every kind of page has been served, and the member's requests keep being answered.

HEAVY below is the table to extend with the heavy pages still to come (exports, PDFs).

    tests/system/memory_test.py [SERVER_BINARY]
    QRV_MEMORY_SECONDS (default 20), QRV_MEMORY_BUDGET_MB (default 1536: a sanitizer build's
    allocator keeps freed memory in quarantine; a release build stays far below)
"""

import multiprocessing
import os
import random
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "lib"))
import qrv  # noqa: E402
from qrv import check  # noqa: E402

SECONDS = float(os.environ.get("QRV_MEMORY_SECONDS", "20"))
BUDGET_MB = float(os.environ.get("QRV_MEMORY_BUDGET_MB", "1536"))
CLIENTS = 64
CASES, PROTOCOLS = 1000, 5
PROCESSES = max(1, min(8, os.cpu_count() or 1))
# The longest a signed-in member may wait for a small page while the attack runs.
PATIENCE = float(os.environ.get("QRV_MEMORY_PATIENCE", "90"))

HEAVY = [
    "{p}dashboard/",
    "{p}testcases/",
    "{p}protocols/",
    "{p}protocols/testcases/",
    "{p}protocols/testcases/{case}",
    "{p}protocols/testcases/{case}/{nr}",
    "{p}testcases/{case}/",
    "{p}testcases/{case}/history",
    "{p}testsequences/",
    "{p}members/",
    "/explore/projects",
]


def attacker(port, host, project, deadline, seed, out):
    server = qrv.Server.__new__(qrv.Server)
    server.port = port
    rand = random.Random(seed)
    counts, bad = {}, []

    def one(i):
        c = qrv.Client(server, timeout=300)
        r2 = random.Random(seed * 100 + i)
        while time.time() < deadline:
            page = r2.choice(HEAVY).format(p=project, case=qrv.quote(f"Case {r2.randrange(CASES):04d}"),
                                           nr=r2.randrange(PROTOCOLS) + 1)
            try:
                r = c.get(page)
            except Exception as e:
                bad.append(f"{page}: {type(e).__name__} {e}")
                c.close()
                continue
            counts[r.status] = counts.get(r.status, 0) + 1
            if r.status != 200:
                bad.append(f"{page}: {r.status}")
        c.close()

    threads = [threading.Thread(target=one, args=(i,)) for i in range(CLIENTS // PROCESSES)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    rand.random()
    out.put((counts, bad[:20]))


def main(binary):
    server = qrv.Server(binary, "memory")
    keep = False
    try:
        server.start()
        server.stop()
        qrv.add_users(server, ["member"])
        project = qrv.seed_bulk(server, "admin", "Heavy", CASES, PROTOCOLS)
        qrv.add_member(server, "admin", "Heavy", "member", "Owner")
        server.start()
        member = qrv.Client(server).signin("member", server.password)
        # Every heavy page once, unhurried: it must answer, and this is the memory of a served server.
        for page in HEAVY:
            path = page.format(p=project, case=qrv.quote("Case 0001"), nr=1)
            member.expect(200, "GET", path)
        settled_kb = server.rss_kb()

        deadline = time.time() + SECONDS
        ctx = multiprocessing.get_context("fork")
        out = ctx.Queue()
        seed = random.randrange(1 << 30)
        procs = [ctx.Process(target=attacker, args=(server.port, server.host, project, deadline, seed + n, out))
                 for n in range(PROCESSES)]
        for p in procs:
            p.start()
        samples, waits, slow = [], [], []
        case = f"{project}testcases/{qrv.quote('Case 0002')}/"
        n = 0
        while time.time() < deadline:
            n += 1
            began = time.monotonic()
            if n % 5 == 0:
                r = member.put(case, form={"commentText": f"still here {n}"})
            else:
                r = member.get(case)
            waited = time.monotonic() - began
            waits.append(waited)
            if r.status != 200 or waited > PATIENCE:
                slow.append(f"request {n}: {r.status} after {waited:.1f} s")
            samples.append((time.time(), server.rss_kb()))
            time.sleep(0.2)
        results = [out.get(timeout=600) for _ in procs]
        for p in procs:
            p.join()
        check(server.alive(), f"the server ended under the attack:\n{server.log_tail()}")
        served = sum(v for counts, _ in results for k, v in counts.items() if k == 200)
        bad = [b for _, bs in results for b in bs]
        check(not bad, f"the attackers' pages failed: {bad[:10]}")
        check(not slow, f"the member was not served in time: {slow[:10]}")
        if os.environ.get("QRV_MEMORY_TRACE"):
            start = samples[0][0]
            print(" ".join(f"{t - start:.0f}s:{kb // 1024}" for t, kb in samples[::10]))
        peak = max(kb for _, kb in samples)
        check(peak / 1024 <= BUDGET_MB, f"resident memory {peak / 1024:.0f} MB beyond the budget of {BUDGET_MB:.0f} MB")
        # Growth without bound shows as a rise over the second half of the attack.
        half = [kb for t, kb in samples if t >= deadline - SECONDS / 2]
        first = [kb for t, kb in samples if t < deadline - SECONDS / 2]
        if half and first:
            rise = max(half) - max(first)
            check(rise / 1024 <= max(64.0, 0.25 * max(first) / 1024),
                  f"resident memory still rising: {max(first) / 1024:.0f} MB, then {max(half) / 1024:.0f} MB")
        reports = server.sanitizer_reports()
        check(not reports, f"sanitizer reports in the server's log: {reports[:5]}")
        waits.sort()
        print(f"memory: {served} heavy pages to {CLIENTS} anonymous clients in {SECONDS:.0f} s; resident memory "
              f"{settled_kb / 1024:.0f} MB settled, {peak / 1024:.0f} MB peak (budget {BUDGET_MB:.0f} MB); "
              f"the member waited at most {waits[-1]:.2f} s over {len(waits)} requests")
    except Exception:
        keep = True
        print(server.log_tail(), file=sys.stderr)
        raise
    finally:
        server.cleanup(keep=keep)


if __name__ == "__main__":
    qrv.run_main(main)
