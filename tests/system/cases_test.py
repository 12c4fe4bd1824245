#!/usr/bin/env python3
"""Large test cases: a case version holds at most 1,000 steps and 1,000 preconditions and a
sequence version at most 1,000 test cases; one beyond is refused with 400 naming the bound on
creation and update, one at the bound is stored. A public case of 3 versions at the bound is then
read by anonymous clients, some of which read nothing back: its JSON gives every version whole,
its print view and history answer, and the server's resident memory grows by a small multiple
of the one JSON answer they share, not by a copy per reader or per version.

    tests/system/cases_test.py [SERVER_BINARY]
"""

import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "lib"))
import qrv  # noqa: E402
from qrv import check  # noqa: E402

BOUND = 1000
VERSIONS = 3
TEXT = 2000
SILENT = 4


def steps(n, version=1, text=TEXT):
    return [(f"{version}:{i}:" + "a" * text, "e" * text) for i in range(n)]


def main(binary):
    server = qrv.Server(binary, "cases", asan_options="quarantine_size_mb=16:allocator_release_to_os_interval_ms=200")
    with server:
        server.start()
        admin = qrv.Client(server, timeout=300).signin("admin", server.password)
        project = qrv.create_project(admin, "Large", visibility="public")

        r = admin.post(f"{project}testcases/save", data=qrv.case_fields("Too long", steps(BOUND + 1, text=10)))
        check(r.status == 400 and "A test case may have at most 1,000 steps; this one has 1,001." in r.text,
              f"a case beyond the bound: {r.status} {r.text[:300]}")
        r = admin.post(f"{project}testcases/save",
                       data=qrv.case_fields("Too many", steps(1, text=10), preconditions=["p"] * (BOUND + 1)))
        check(r.status == 400 and "at most 1,000 preconditions" in r.text, f"preconditions: {r.status} {r.text[:300]}")
        case = qrv.create_case(admin, project, "Largest", steps(BOUND))
        for v in range(2, VERSIONS + 1):
            r = qrv.update_case(admin, case, qrv.case_fields("Largest", steps(BOUND + 1, v)), message="beyond")
            check(r.status == 400 and "at most 1,000 steps" in r.text, f"an update beyond: {r.status} {r.text[:300]}")
            r = qrv.update_case(admin, case, qrv.case_fields("Largest", steps(BOUND, v)), message=f"version {v}")
            check(r.status == 201, f"update {v}: {r.status} {r.text[:300]}")
        r = admin.post(f"{project}testsequences/save",
                       form={"inputTestSequenceName": "Too many cases", "inputTestSequenceLabels": "[]",
                             "inputTestSequenceTestCase": "/".join(["Largest"] * (BOUND + 1))})
        check(r.status == 400 and "A test sequence may have at most 1,000 test cases" in r.text,
              f"a sequence beyond the bound: {r.status} {r.text[:300]}")

        anonymous = qrv.Client(server, timeout=300)
        whole = anonymous.expect(200, "GET", f"{case}json")
        got = whole.json()
        check([v["VersionNr"] for v in got["TestCaseVersions"]] == list(range(VERSIONS, 0, -1)),
              f"the JSON's versions: {[v['VersionNr'] for v in got['TestCaseVersions']]}")
        check(all(len(v["Steps"]) == BOUND for v in got["TestCaseVersions"]), "every version with its steps")
        check(got["TestCaseVersions"][-1]["Steps"][-1]["Action"].startswith("1:999:"), "the oldest version's steps")
        check(f"{VERSIONS}:999:" in anonymous.expect(200, "GET", f"{case}print").text, "the print view's steps")
        check(">1000<" in anonymous.expect(200, "GET", f"{case}history").text, "the history's step counts")
        size_mb = len(whole.body) / 2**20

        # A write retires the answer the store kept, so that the readers below make it anew.
        admin.expect(200, "PUT", case, form={"commentText": "read by many"})
        time.sleep(1)
        before = server.rss_kb()
        peak = before
        silent = []
        for _ in range(SILENT):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect(("127.0.0.1", server.port))
            s.sendall(f"GET {case}json HTTP/1.1\r\nHost: {server.host}\r\n\r\n".encode())
            silent.append(s)
        for _ in range(3):
            check(len(anonymous.expect(200, "GET", f"{case}json").body) == len(whole.body), "the same JSON again")
            peak = max(peak, server.rss_kb())
        deadline = time.time() + 3
        while time.time() < deadline:
            peak = max(peak, server.rss_kb())
            time.sleep(0.1)
        for s in silent:
            s.close()
        grown_mb = (peak - before) / 1024
        # The readers asking at once share one answer, made once, whose case is let go as it is
        # written: a copy per reader (or per version) would pass this.
        allowed = 3 * size_mb + 64
        check(grown_mb <= allowed, f"resident memory grew by {grown_mb:.0f} MB for {SILENT} waiting answers of "
                                   f"{size_mb:.0f} MB (allowed {allowed:.0f} MB)")
        check(server.alive(), f"the server ended:\n{server.log_tail()}")
        server.check_clean_log()
        print(f"cases: JSON of {VERSIONS} x {BOUND} steps is {size_mb:.1f} MB; {SILENT} anonymous readers reading "
              f"nothing and 3 reading it: resident memory +{grown_mb:.0f} MB")


if __name__ == "__main__":
    qrv.run_main(main)
