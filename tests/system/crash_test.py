#!/usr/bin/env python3
"""The server killed with SIGKILL at random moments while clients execute test cases, comment on
them and edit them (some edits renaming the case), then started again, many times. After every
restart: the database passes integrity_check and the foreign key check, every request answered
with success is stored, and nothing is stored in part (a protocol has all its step results, a
version all its steps, protocol and version numbers are unique and without gaps).

    tests/system/crash_test.py [SERVER_BINARY]
    QRV_CRASH_ROUNDS (default 12), QRV_CRASH_WORKERS (default 6), QRV_SYSTEM_SEED
"""

import os
import random
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "lib"))
import qrv  # noqa: E402
from qrv import check  # noqa: E402

ROUNDS = int(os.environ.get("QRV_CRASH_ROUNDS", "12"))
WORKERS = int(os.environ.get("QRV_CRASH_WORKERS", "6"))
PROJECT = "Crash"


def steps_of(marker, count):
    return [(f"{marker} action {i}", f"{marker} expected {i}") for i in range(1, count + 1)]


class Ledger:
    """What the clients sent and what the server confirmed, by unique text."""

    def __init__(self):
        self.lock = threading.Lock()
        self.protocols = {}  # tag -> step count, for every protocol sent
        self.acked_protocols = set()
        self.versions = {}  # description marker -> step count, for every edit sent
        self.acked_versions = set()
        self.comments = set()
        self.acked_comments = set()
        self.requests = 0
        self.acked = 0


class Worker(threading.Thread):
    """One client that owns one case and streams operations on it until the server dies."""

    def __init__(self, server, ledger, case_id, name, steps, index, round_):
        super().__init__(daemon=True)
        self.server, self.ledger = server, ledger
        self.case_id, self.name, self.steps = case_id, name, steps
        self.index, self.round = index, round_
        self.names = [name]  # the confirmed name, then one that may be in flight
        self.error = None

    def path(self):
        return f"/admin/{PROJECT}/testcases/{qrv.quote(self.name)}/"

    def run(self):
        c = qrv.Client(self.server, timeout=60)
        try:
            c.signin("admin", self.server.password)
        except Exception:
            return
        n = 0
        while True:
            n += 1
            tag = f"r{self.round}w{self.index}n{n}"
            op = random.choice(["execute", "execute", "comment", "edit", "edit", "rename"])
            try:
                self.step(c, op, tag)
            except qrv.Failure as e:
                if self.server.alive():
                    self.error = e
                return
            except Exception:
                return  # the connection died with the server

    def step(self, c, op, tag):
        led = self.ledger
        if op == "execute":
            with led.lock:
                led.protocols[tag] = self.steps
                led.requests += 1
            final, _, _ = qrv.execute_case(c, self.path(), self.steps, tag)
            check(final.status == 303, f"saving protocol {tag}: {final}")
            with led.lock:
                led.acked_protocols.add(tag)
        elif op == "comment":
            text = f"comment {tag}"
            with led.lock:
                led.comments.add(text)
                led.requests += 1
            r = qrv.comment(c, self.path(), text)
            check(r.status == 200, f"comment {tag}: {r}")
            with led.lock:
                led.acked_comments.add(text)
        else:
            count = random.randint(1, 6)
            new_name = f"Case {self.index} {tag}" if op == "rename" else self.name
            with led.lock:
                led.versions[tag] = count
                led.requests += 1
            self.names = [self.name, new_name]
            r = qrv.update_case(c, self.path(), qrv.case_fields(new_name, steps_of(tag, count), description=tag),
                                message=f"edit {tag}")
            check(r.status == 201, f"edit {tag}: {r}")
            with led.lock:
                led.acked_versions.add(tag)
            self.name, self.steps, self.names = new_name, count, [new_name]


def verify(server, ledger, workers):
    server.integrity()
    with server.db() as db:
        # Protocols: every confirmed one present once; each one present has all its steps.
        rows = db.execute("SELECT p.id, p.comment, p.test_case, p.protocol_nr, "
                          "(SELECT count(*) FROM test_case_step_protocols s WHERE s.test_case = p.id) "
                          "FROM test_case_protocols p").fetchall()
        by_tag = {}
        for pid, tag, case, nr, steps in rows:
            check(tag in ledger.protocols, f"protocol {pid} with the comment {tag!r}, which no client sent")
            check(tag not in by_tag, f"protocol {tag} stored twice")
            by_tag[tag] = (case, nr)
            check(steps == ledger.protocols[tag], f"protocol {tag} has {steps} of {ledger.protocols[tag]} step results")
            observed = [o for (o,) in db.execute("SELECT observed_behavior FROM test_case_step_protocols "
                                                 "WHERE test_case = ? ORDER BY id", (pid,))]
            check(observed == [f"{tag} step {i}" for i in range(1, steps + 1)], f"protocol {tag} steps: {observed}")
        lost = ledger.acked_protocols - set(by_tag)
        check(not lost, f"confirmed protocols lost: {sorted(lost)[:10]}")
        numbers = {}
        for tag, (case, nr) in by_tag.items():
            numbers.setdefault(case, []).append(nr)
        for case, nrs in numbers.items():
            check(sorted(nrs) == list(range(1, len(nrs) + 1)), f"protocol numbers of case {case}: {sorted(nrs)}")

        # Versions: every confirmed edit present with all its steps, numbers without gaps.
        rows = db.execute("SELECT v.id, v.test_case_id, v.version_nr, v.description, "
                          "(SELECT count(*) FROM test_steps s WHERE s.test_case_version_id = v.id) "
                          "FROM test_case_versions v").fetchall()
        seen, per_case = set(), {}
        for vid, case, nr, desc, steps in rows:
            per_case.setdefault(case, []).append(nr)
            if desc not in ledger.versions:
                continue  # the first version of each case
            check(desc not in seen, f"edit {desc} stored twice")
            seen.add(desc)
            check(steps == ledger.versions[desc], f"version {desc} has {steps} of {ledger.versions[desc]} steps")
            actions = [a for (a,) in db.execute("SELECT action FROM test_steps WHERE test_case_version_id = ? "
                                                "ORDER BY step_index, id", (vid,))]
            check(actions == [s for s, _ in steps_of(desc, steps)], f"version {desc} steps: {actions}")
        lost = ledger.acked_versions - seen
        check(not lost, f"confirmed edits lost: {sorted(lost)[:10]}")
        for case, nrs in per_case.items():
            check(sorted(nrs) == list(range(1, len(nrs) + 1)), f"version numbers of case {case}: {sorted(nrs)}")

        # Comments.
        stored = [t for (t,) in db.execute("SELECT text FROM comment")]
        check(len(stored) == len(set(stored)), "a comment stored twice")
        check(set(stored) <= ledger.comments, "a comment that no client sent")
        lost = ledger.acked_comments - set(stored)
        check(not lost, f"confirmed comments lost: {sorted(lost)[:10]}")

        # Names: each case carries its confirmed name or the one of the edit in flight.
        for w in workers:
            (name,) = db.execute("SELECT name FROM test_cases WHERE id = ?", (w.case_id,)).fetchone()
            check(name in w.names, f"case {w.case_id} is named {name!r}, not one of {w.names}")
            w.name = name
            (w.steps,) = db.execute("SELECT count(*) FROM test_steps WHERE test_case_version_id = "
                                    "(SELECT id FROM test_case_versions WHERE test_case_id = ? "
                                    "ORDER BY version_nr DESC LIMIT 1)", (w.case_id,)).fetchone()


def main(binary):
    server = qrv.Server(binary, "crash")
    ledger = Ledger()
    with server:
        server.start()
        admin = qrv.Client(server).signin("admin", server.password)
        project = qrv.create_project(admin, PROJECT)
        workers = []
        for i in range(WORKERS):
            name = f"Case {i}"
            qrv.create_case(admin, project, name, steps_of(name, 3))
        admin.close()
        with server.db() as db:
            ids = dict(db.execute("SELECT name, id FROM test_cases"))
        state = [(ids[f"Case {i}"], f"Case {i}", 3) for i in range(WORKERS)]

        for round_ in range(1, ROUNDS + 1):
            workers = [Worker(server, ledger, cid, name, steps, i, round_) for i, (cid, name, steps) in enumerate(state)]
            for w in workers:
                w.start()
            time.sleep(random.uniform(0.5, 3.0))
            server.kill()
            for w in workers:
                w.join(timeout=120)
                if w.error:
                    raise w.error
            server.start()
            verify(server, ledger, workers)
            state = [(w.case_id, w.name, w.steps) for w in workers]
            # The restarted server serves the cases it kept.
            c = qrv.Client(server).signin("admin", server.password)
            for w in workers:
                c.expect(200, "GET", f"/admin/{PROJECT}/testcases/{qrv.quote(w.name)}/")
            c.expect(200, "GET", f"/admin/{PROJECT}/dashboard/")
            c.close()
            print(f"round {round_}: {len(ledger.acked_protocols)} protocols, {len(ledger.acked_versions)} edits, "
                  f"{len(ledger.acked_comments)} comments confirmed so far; all kept, none in part")
        server.check_clean_log()
        check(ledger.acked_protocols and ledger.acked_versions and ledger.acked_comments,
              "the rounds confirmed too little to prove anything")


if __name__ == "__main__":
    qrv.run_main(main)
