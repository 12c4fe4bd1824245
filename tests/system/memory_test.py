#!/usr/bin/env python3
"""Memory under attack: 64 anonymous clients on keep-alive connections fetch the heaviest public
pages (dashboard, lists, print views, protocol pages and JSON, case pages, the project's export
and protocol PDFs) of a public project of many cases
(QRV_MEMORY_CASES, 1,000 in bench/memory) with 5 protocols each as fast as the server answers,
while a signed-in member keeps reading a case page and posting comments. The server's resident memory stays within its budget and does
not grow from one attack to the next, pages answer or, held back within their memory budget,
answer 503 with Retry-After, and the member's requests keep being answered.

HEAVY below is the table of the heavy pages: a path, or (method, path, form) for the export and
the PDFs, which are posted.

    tests/system/memory_test.py [SERVER_BINARY]
    QRV_MEMORY_SECONDS (default 20), QRV_MEMORY_BUDGET_MB (default 1536)

With QRV_MEMORY_BENCH=1 (bench/memory) it prints, last, "memory: ratio R (aim ≤ 1.15)" with
R = the second attack's peak of resident memory / the first's.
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
# 1,000 cases in bench/memory; the bounded run of the tests (a sanitizer build, which renders the
# dashboard of 1,000 cases some ten times slower) takes fewer, with the same pages.
CASES = int(os.environ.get("QRV_MEMORY_CASES", "200"))
PROTOCOLS = 5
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
    "{p}testcases/print",
    "{p}testcases/json",
    "{p}testcases/{case}/print",
    "{p}protocols/testcases/print?testcase={case}",
    ("POST", "{p}settings/project/export", None),
    ("POST", "{p}settings/project/export", None),
    ("POST", "{p}protocols/testcases/{case}/{nr}/pdf", {"protocolNr": "{nr}", "testVersion": "1"}),
    ("POST", "{p}protocols/testcases/{case}/{nr}/pdf", {"protocolNr": "{nr}", "testVersion": "1"}),
    "/explore/projects",
]


def heavy_request(entry, project, case, nr):
    """The method, path and keyword arguments of the client for one entry of HEAVY."""
    method, path, form = entry if isinstance(entry, tuple) else ("GET", entry, None)
    keys = {"p": project, "case": qrv.quote(case), "nr": nr}
    return method, path.format(**keys), {} if form is None else {"form": {k: v.format(**keys) for k, v in form.items()}}


def attacker(port, host, project, deadline, seed, out):
    server = qrv.Server.__new__(qrv.Server)
    server.port = port
    rand = random.Random(seed)
    counts, bad = {}, []

    def one(i):
        c = qrv.Client(server, timeout=300)
        r2 = random.Random(seed * 100 + i)
        while time.time() < deadline:
            method, page, kw = heavy_request(r2.choice(HEAVY), project, f"Case {r2.randrange(CASES):04d}",
                                             r2.randrange(PROTOCOLS) + 1)
            try:
                r = c.request(method, page, **kw)
            except Exception as e:
                bad.append(f"{page}: {type(e).__name__} {e}")
                c.close()
                continue
            counts[r.status] = counts.get(r.status, 0) + 1
            # A page that holds back within its memory budget says when to come again.
            if r.status != 200 and not (r.status == 503 and r.header("Retry-After")):
                bad.append(f"{page}: {r.status}")
        c.close()

    threads = [threading.Thread(target=one, args=(i,)) for i in range(CLIENTS // PROCESSES)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    rand.random()
    out.put((counts, bad[:20]))


def attack(server, member, project, seconds):
    """64 anonymous clients for the given time while the member reads and comments; returns the
    server's resident memory samples, the heavy pages served and the member's waits."""
    deadline = time.time() + seconds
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
    samples.append((time.time(), server.rss_kb()))
    bad = [b for _, bs in results for b in bs]
    check(not bad, f"the attackers' pages failed: {bad[:10]}")
    check(not slow, f"the member was not served in time: {slow[:10]}")
    return samples, sum(v for counts, _ in results for k, v in counts.items() if k == 200), waits


def main(binary):
    # A sanitizer build keeps freed memory in quarantine and its caches: bounded small and handed
    # back soon, so that what is measured is the server's own memory (a release build ignores this).
    server = qrv.Server(binary, "memory", asan_options="quarantine_size_mb=16:allocator_release_to_os_interval_ms=200")
    with server:
        server.start()
        server.stop()
        qrv.add_users(server, ["member"])
        project = qrv.seed_bulk(server, "admin", "Heavy", CASES, PROTOCOLS)
        qrv.add_member(server, "admin", "Heavy", "member", "Owner")
        server.start()
        member = qrv.Client(server).signin("member", server.password)
        # Every heavy page once, unhurried: it must answer, and this is the memory of a served server.
        for entry in HEAVY:
            method, path, kw = heavy_request(entry, project, "Case 0001", 1)
            member.expect(200, method, path, **kw)
        settled_kb = server.rss_kb()

        # Two attacks of the same length: the second must find the memory the first left, not more.
        peaks, served, waits = [], 0, []
        for round_ in (1, 2):
            samples, n, w = attack(server, member, project, SECONDS / 2)
            served += n
            waits += w
            peaks.append(max(kb for _, kb in samples))
            if os.environ.get("QRV_MEMORY_TRACE"):
                start = samples[0][0]
                print(f"round {round_}: " + " ".join(f"{t - start:.0f}s:{kb // 1024}" for t, kb in samples[::10]))
        check(server.alive(), f"the server ended under the attack:\n{server.log_tail()}")
        peak = max(peaks)
        check(peak / 1024 <= BUDGET_MB, f"resident memory {peak / 1024:.0f} MB beyond the budget of {BUDGET_MB:.0f} MB")
        # A sanitizer build's allocator keeps per-thread caches that a release build's does not: there
        # only growth beyond any cache counts.
        sanitized = b"__asan_init" in open(binary, "rb").read()
        factor, slack = (2.0, 256) if sanitized else (1.15, 64)
        check(peaks[1] <= peaks[0] * factor + slack * 1024,
              f"resident memory still rising: {peaks[0] / 1024:.0f} MB after the first attack, "
              f"{peaks[1] / 1024:.0f} MB after the second")
        server.check_clean_log()
        waits.sort()
        print(f"memory: {served} heavy pages to {CLIENTS} anonymous clients in {SECONDS:.0f} s; resident memory "
              f"{settled_kb / 1024:.0f} MB settled, peaks {peaks[0] / 1024:.0f} and {peaks[1] / 1024:.0f} MB "
              f"(budget {BUDGET_MB:.0f} MB); "
              f"the member waited at most {waits[-1]:.2f} s over {len(waits)} requests")
        if os.environ.get("QRV_MEMORY_BENCH") == "1":
            print(f"memory: ratio {peaks[1] / peaks[0]:.2f} (aim ≤ 1.15)")


if __name__ == "__main__":
    qrv.run_main(main)
