#!/usr/bin/env python3
"""64 signed-in clients at once, each on its own keep-alive connection, doing what testers do:
reading the case and protocol lists, cases, protocols and the dashboard, the JSON the pages'
scripts read, commenting, editing their cases and executing cases from start to saved protocol.
Afterwards: no error answer at all (the mix provokes none), every execution's protocol stored
exactly once with its own number, every comment and every version present, integrity_check ok.

    tests/system/load_test.py [SERVER_BINARY]
    QRV_LOAD_SECONDS (default 15), QRV_LOAD_CLIENTS (default 64), QRV_SYSTEM_SEED

With QRV_LOAD_BENCH=1 (bench/load) it also prints the figures: requests per second, latencies,
the server's resident memory idle and at the clients' connections, and as its last line
"load: ratio R (aim ≤ 1)" with R = the resident memory above the idle server's in MB per connection.
"""

import json
import multiprocessing
import os
import random
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "lib"))
import qrv  # noqa: E402
from qrv import check  # noqa: E402

SECONDS = float(os.environ.get("QRV_LOAD_SECONDS", "15"))
CLIENTS = int(os.environ.get("QRV_LOAD_CLIENTS", "64"))
BENCH = os.environ.get("QRV_LOAD_BENCH") == "1"
PROCESSES = max(1, min(8, os.cpu_count() or 1))
PROJECT = "Load"
SHARED_CASES = 16
STEPS = 4
USERS = 16

# The mix: (weight, operation).
MIX = [(14, "cases"), (14, "case"), (8, "protocols"), (8, "protocol"), (8, "dashboard"), (6, "sequences"),
       (12, "json"), (8, "comment"), (6, "edit"), (8, "execute")]


def shared_case(i):
    return f"Shared case {i:02d}"


def own_case(client):
    return f"Own case {client:02d}"


def case_path(name):
    return f"/admin/{PROJECT}/testcases/{qrv.quote(name)}/"


def steps_of(marker, count):
    return [(f"{marker} action {i}", f"{marker} expected {i}") for i in range(1, count + 1)]


class ClientRun:
    def __init__(self, server, index, deadline, user, password, seed):
        self.c = qrv.Client(server, timeout=120)
        self.index, self.deadline = index, deadline
        self.user, self.password = user, password
        self.rand = random.Random(seed)
        self.latencies = []
        self.counts = {}
        self.unexpected = []
        self.protocols_sent, self.protocols_acked = {}, []
        self.comments_acked, self.versions_acked = [], []
        self.own_version = 1
        self.requests = 0

    def timed(self, op, want, method, path, **kw):
        start = time.monotonic()
        r = self.c.request(method, path, **kw)
        self.latencies.append((op, time.monotonic() - start))
        self.requests += 1
        self.counts[(op, r.status)] = self.counts.get((op, r.status), 0) + 1
        if r.status not in want:
            self.unexpected.append(f"{op}: {method} {path} answered {r.status}: {r.text[:500]}")
        return r

    def run(self):
        ops = [op for w, op in MIX for _ in range(w)]
        n = 0
        while time.monotonic() < self.deadline:
            n += 1
            getattr(self, "op_" + self.rand.choice(ops))(f"c{self.index}n{n}")
        self.c.close()

    def project(self, rest=""):
        return f"/admin/{PROJECT}/{rest}"

    def op_cases(self, tag):
        self.timed("cases", (200,), "GET", self.project("testcases/"))

    def op_case(self, tag):
        self.timed("case", (200,), "GET", case_path(shared_case(self.rand.randrange(SHARED_CASES))))

    def op_protocols(self, tag):
        self.timed("protocols", (200,), "GET", self.project("protocols/"))

    def op_dashboard(self, tag):
        self.timed("dashboard", (200,), "GET", self.project("dashboard/"))

    def op_sequences(self, tag):
        self.timed("sequences", (200,), "GET", self.project("testsequences/"))

    def op_json(self, tag):
        name = shared_case(self.rand.randrange(SHARED_CASES))
        path = self.rand.choice([f"protocols/testcases/{qrv.quote(name)}", "protocols/testcases/", "labels"])
        self.timed("json", (200,), "GET", self.project(path))

    def op_protocol(self, tag):
        name = shared_case(self.rand.randrange(SHARED_CASES))
        r = self.timed("json", (200,), "GET", self.project(f"protocols/testcases/{qrv.quote(name)}"))
        if r.status != 200:
            return
        listed = r.json() or []
        if listed:
            nr = self.rand.choice(listed)["ProtocolNr"]
            self.timed("protocol", (200,), "GET", self.project(f"protocols/testcases/{qrv.quote(name)}/{nr}"))

    def op_comment(self, tag):
        text = f"load comment {tag}"
        r = self.timed("comment", (200,), "PUT", case_path(shared_case(self.rand.randrange(SHARED_CASES))),
                       form={"commentText": text})
        if r.status == 200:
            self.comments_acked.append(text)

    def op_edit(self, tag):
        count = self.rand.randint(1, 6)
        data = {"IsMinor": False, "InputCommitMessage": f"edit {tag}", "BaseVersionNr": self.own_version,
                "Data": qrv.case_fields(own_case(self.index), steps_of(tag, count), description=tag)}
        r = self.timed("edit", (201,), "PUT", case_path(own_case(self.index)) + "update", data=data)
        if r.status == 201:
            self.own_version += 1
            self.versions_acked.append((tag, count))

    def op_execute(self, tag):
        path = case_path(shared_case(self.rand.randrange(SHARED_CASES)))
        start = self.timed("execute", (200,), "GET", f"{path}execute")
        if start.status != 200:
            return
        fields = qrv.hidden_fields(start.text)
        protocol = json.loads(fields["caseProtocol"])
        protocol.update(SUTVersion="", SUTVariant="", IsAnonymous=False, OtherNeededTime=qrv.duration(1),
                        StepProtocols=[], Result=1, Comment=tag)
        for page in range(STEPS + 2):
            if 0 < page <= STEPS:
                protocol["StepProtocols"].append({"NeededTime": qrv.duration(page), "ObservedBehavior": f"{tag} {page}",
                                                  "Result": 1, "Comment": "", "Visited": True})
            final = page == STEPS + 1
            if final:
                self.protocols_sent[tag] = STEPS
            r = self.timed("execute", (303,) if final else (200,), "POST", f"{path}execute?fragment=true",
                           form={**fields, "fragment": "true", "duration": json.dumps(qrv.duration(page + 1)),
                                 "caseProtocol": json.dumps(protocol)})
            if final:
                if r.status == 303:
                    self.protocols_acked.append(tag)
                return
            if r.status != 200:
                return
            fields = qrv.hidden_fields(r.text)


def process_main(port, host, password, indexes, seed, ready, go_at, out):
    """The clients of one process: signed in first, then all at once until the common deadline."""
    server = qrv.Server.__new__(qrv.Server)
    server.port, server.password = port, password
    runs = [ClientRun(server, i, 0, f"user{i % USERS:02d}", password, seed * 1000 + i) for i in indexes]
    errors = []
    for r in runs:
        r.c.signin(r.user, r.password)
    ready.put(len(runs))
    start = go_at.get()
    # Each process has its own monotonic clock; the start comes as wall-clock time.
    deadline = time.monotonic() + (start + SECONDS - time.time())
    for r in runs:
        r.deadline = deadline

    def go(run):
        try:
            run.run()
        except Exception as e:  # a connection failure is an error answer too
            errors.append(f"client {run.index}: {type(e).__name__}: {e}")

    threads = [threading.Thread(target=go, args=(r,)) for r in runs]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    result = {"oplat": [], "counts": {}, "unexpected": errors, "sent": {}, "acked": [], "comments": [],
              "versions": {}, "requests": 0}
    for r in runs:
        result["oplat"] += r.latencies
        for k, v in r.counts.items():
            result["counts"][k] = result["counts"].get(k, 0) + v
        result["unexpected"] += r.unexpected
        result["sent"].update(r.protocols_sent)
        result["acked"] += r.protocols_acked
        result["comments"] += r.comments_acked
        result["versions"][r.index] = r.versions_acked
        result["requests"] += r.requests
    out.put(result)


def prepare(server):
    server.start()
    admin = qrv.Client(server).signin("admin", server.password)
    project = qrv.create_project(admin, PROJECT, "internal")
    for i in range(SHARED_CASES):
        qrv.create_case(admin, project, shared_case(i), steps_of(shared_case(i), STEPS),
                        description=f"A **shared** case, number {i}", preconditions=["The system is up"])
    for i in range(CLIENTS):
        qrv.create_case(admin, project, own_case(i), steps_of(own_case(i), 2))
    admin.close()
    server.stop()
    users = [f"user{i:02d}" for i in range(USERS)]
    qrv.add_users(server, users)
    for u in users:
        qrv.add_member(server, "admin", PROJECT, u, "Manager")
    server.start()


def verify(server, results):
    unexpected = [u for r in results for u in r["unexpected"]]
    check(not unexpected, f"{len(unexpected)} error answers, for example:\n" + "\n".join(unexpected[:10]))
    sent, acked, comments = {}, [], []
    for r in results:
        sent.update(r["sent"])
        acked += r["acked"]
        comments += r["comments"]
    server.integrity()
    with server.db() as db:
        rows = db.execute("SELECT p.comment, p.test_case, p.protocol_nr, "
                          "(SELECT count(*) FROM test_case_step_protocols s WHERE s.test_case = p.id) "
                          "FROM test_case_protocols p").fetchall()
        tags = [t for t, _, _, _ in rows]
        check(sorted(tags) == sorted(acked), f"{len(rows)} protocols stored for {len(acked)} executions confirmed")
        numbers = {}
        for tag, case, nr, steps in rows:
            check(steps == STEPS, f"protocol {tag} has {steps} step results")
            numbers.setdefault(case, []).append(nr)
        for case, nrs in numbers.items():
            check(sorted(nrs) == list(range(1, len(nrs) + 1)), f"protocol numbers of case {case}: {sorted(nrs)}")
        stored = [t for (t,) in db.execute("SELECT text FROM comment")]
        check(sorted(stored) == sorted(comments), f"{len(stored)} comments stored for {len(comments)} confirmed")
        for r in results:
            for index, versions in r["versions"].items():
                got = db.execute("SELECT v.version_nr, v.description, (SELECT count(*) FROM test_steps s "
                                 "WHERE s.test_case_version_id = v.id) FROM test_case_versions v JOIN test_cases c "
                                 "ON c.id = v.test_case_id WHERE c.name = ? ORDER BY v.version_nr",
                                 (own_case(index),)).fetchall()
                want = [(i + 2, tag, count) for i, (tag, count) in enumerate(versions)]
                check(got[1:] == want and got[0][0] == 1, f"versions of {own_case(index)}: {got} for {want}")
    return len(acked), len(comments), sum(len(v) for r in results for v in r["versions"].values())


def percentile(sorted_values, p):
    if not sorted_values:
        return 0.0
    return sorted_values[min(len(sorted_values) - 1, int(len(sorted_values) * p))]


def main(binary):
    server = qrv.Server(binary, "load")
    with server:
        prepare(server)
        time.sleep(1)
        idle_kb = server.rss_kb()
        seed = random.randrange(1 << 30)
        ctx = multiprocessing.get_context("fork")
        out, ready = ctx.Queue(), ctx.Queue()
        groups = [list(range(CLIENTS))[p::PROCESSES] for p in range(PROCESSES)]
        starts = [ctx.Queue() for _ in groups]
        procs = [ctx.Process(target=process_main, args=(server.port, server.host, server.password, g, seed, ready,
                                                        starts[n], out))
                 for n, g in enumerate(groups)]
        for p in procs:
            p.start()
        signed_in = 0
        while signed_in < CLIENTS:
            signed_in += ready.get(timeout=600)
        connected_kb = server.rss_kb()
        started = time.monotonic()
        go = time.time()
        for q in starts:
            q.put(go)
        peak_kb = connected_kb
        results = []
        while len(results) < len(procs):
            try:
                results.append(out.get(timeout=0.5))
            except Exception:
                pass
            if server.alive():
                peak_kb = max(peak_kb, server.rss_kb())
            check(time.monotonic() - started < SECONDS + 600, "the clients did not finish")
        elapsed = time.monotonic() - started
        for p in procs:
            p.join()
        check(server.alive(), f"the server ended under load:\n{server.log_tail()}")
        executions, comments, versions = verify(server, results)
        server.check_clean_log()
        requests = sum(r["requests"] for r in results)
        lat = sorted(x for r in results for _, x in r["oplat"])
        print(f"load: {CLIENTS} clients, {elapsed:.1f} s, {requests} requests, {executions} executions, "
              f"{comments} comments, {versions} edits; all stored, integrity ok")
        if BENCH:
            per_conn = (peak_kb - idle_kb) / 1024 / CLIENTS
            print(f"  requests/s       {requests / elapsed:.0f}")
            print(f"  latency p50      {percentile(lat, 0.50) * 1000:.1f} ms")
            print(f"  latency p99      {percentile(lat, 0.99) * 1000:.1f} ms")
            for op in sorted({op for r in results for (op, _) in r["counts"]}):
                n = sum(v for r in results for (o, _), v in r["counts"].items() if o == op)
                ls = sorted(x for r in results for o, x in r["oplat"] if o == op)
                print(f"  {op:10} {n:6} requests, p50 {percentile(ls, .5) * 1000:7.1f} ms, p99 {percentile(ls, .99) * 1000:7.1f} ms")
            print(f"  resident memory  idle {idle_kb / 1024:.1f} MB, signed in {connected_kb / 1024:.1f} MB, "
                  f"peak at {CLIENTS} connections {peak_kb / 1024:.1f} MB")
            print(f"load: ratio {per_conn:.3f} (aim ≤ 1)")


if __name__ == "__main__":
    qrv.run_main(main)
