#!/usr/bin/env python3
"""bench hostile: what hostile clients, mostly anonymous ones, can make the server hold or wait
for. It starts the server of its build on a loopback port with a fresh data folder and a public
project with a case, then runs every item_*.py of this folder in the order of their names. An
item is a module with

    AIM_MB = 256                      # resident memory above the idle server it may cost at most
    def prepare(server, h): ...       # optional: what the attack needs, made before it is measured
    def run(server, h): ...           # the attack; may return a line of its own figures

where h holds what the items share (below: clients, paths, the memory of the server). While an
item runs, the server's resident memory is sampled, a signed-in member keeps reading the case
page and another keeps saving comments on it; each item prints its memory before, at its peak
and after (3 s after its end), the member's page and save times (median, worst) and its own
figures. The last line is

    hostile: ratio R (aim ≤ 1)

with R the worst over the items of peak growth ÷ AIM_MB, median page and save time ÷ 0.5 s and
worst page and save time ÷ 2 s. The server is killed when it passes QRV_BENCH_MEMORY_CAP_MB
(4,096). It runs with an open-file limit that bounds it at 10,000 connections, on the first
QRV_HOSTILE_CPUS cores when that is set.

    bench/hostile/hostile.py [SERVER_BINARY] [ITEM_NAME...]
"""

import glob
import importlib.util
import os
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "system", "lib"))
import held  # noqa: E402
import qrv  # noqa: E402

CAP_MB = float(os.environ.get("QRV_BENCH_MEMORY_CAP_MB", "4096"))
MEDIAN_AIM, WORST_AIM = 0.5, 2.0


class Helpers:
    """What the items share."""

    def __init__(self, server, admin, member, project, case):
        self.server = server
        self.port = server.port
        self.admin = admin        # the project's owner, signed in
        self.member = member      # a member of the project, signed in (not the one reading pages)
        self.project = project    # the public project's path
        self.case = case          # a case of it
        self.held = held

    def rss_mb(self):
        return self.server.rss_kb() / 1024


class Watch:
    """Samples the server's resident memory and times a member's case page and a member's saves
    while an item runs."""

    def __init__(self, server, reader, saver, case):
        self.server, self.reader, self.saver, self.case = server, reader, saver, case
        self.peak = server.rss_kb()
        self.times, self.failures = [], []
        self.saves, self.save_failures = [], []
        self.done = threading.Event()
        self.killed = False
        self.threads = [threading.Thread(target=self.sample), threading.Thread(target=self.read),
                        threading.Thread(target=self.save)]

    def sample(self):
        while not self.done.is_set() and self.server.alive():
            rss = self.server.rss_kb()
            self.peak = max(self.peak, rss)
            if rss / 1024 > CAP_MB:
                self.killed = True
                self.server.kill()
                return
            time.sleep(0.02)

    def read(self):
        while not self.done.is_set() and self.server.alive():
            began = time.monotonic()
            try:
                r = self.reader.get(self.case)
                if r.status != 200:
                    self.failures.append(r.status)
            except OSError as e:
                self.failures.append(type(e).__name__)
            self.times.append(time.monotonic() - began)
            time.sleep(0.05)

    def save(self):
        n = 0
        while not self.done.is_set() and self.server.alive():
            began = time.monotonic()
            n += 1
            try:
                r = self.saver.put(self.case, form={"commentText": f"Watch {n}"})
                if r.status != 200:
                    self.save_failures.append(r.status)
            except OSError as e:
                self.save_failures.append(type(e).__name__)
            self.saves.append(time.monotonic() - began)
            time.sleep(0.25)

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        for t in self.threads:
            t.join()
        return False


def load_items(names):
    paths = sorted(glob.glob(os.path.join(HERE, "item_*.py")))
    if names:
        paths = [p for p in paths if os.path.basename(p)[5:-3] in names or os.path.basename(p) in names]
    items = []
    for p in paths:
        found = importlib.util.spec_from_file_location(os.path.basename(p)[:-3], p)
        module = importlib.util.module_from_spec(found)
        found.loader.exec_module(module)
        items.append((os.path.basename(p)[5:-3], module))
    return items


def main(binary, names):
    held.raise_file_limit()
    server = qrv.Server(binary, "hostile", own_base=True, file_limit=10000 + 256,
                        cpus=int(os.environ.get("QRV_HOSTILE_CPUS", "0")) or None)
    with server:
        server.start()
        server.stop()
        qrv.add_users(server, ["member", "reader", "saver"])
        server.start()
        admin = qrv.Client(server).signin("admin", server.password)
        project = qrv.create_project(admin, "Hostile", "public")
        case = qrv.create_case(admin, project, "Case", [("Act", "Expect")])
        server.stop()
        qrv.add_member(server, "admin", "Hostile", "member", "Owner")
        qrv.add_member(server, "admin", "Hostile", "reader", "Owner")
        qrv.add_member(server, "admin", "Hostile", "saver", "Owner")
        server.start()
        admin = qrv.Client(server).signin("admin", server.password)
        member = qrv.Client(server).signin("member", server.password)
        reader = qrv.Client(server, timeout=30).signin("reader", server.password)
        reader.expect(200, "GET", case)
        saver = qrv.Client(server, timeout=30).signin("saver", server.password)
        h = Helpers(server, admin, member, project, case)
        ratio = 0.0
        for name, item in load_items(names):
            if hasattr(item, "prepare"):
                item.prepare(server, h)
            time.sleep(1)
            before = h.rss_mb()
            began = time.monotonic()
            with Watch(server, reader, saver, case) as w:
                own = item.run(server, h)
            took = time.monotonic() - began
            if w.killed or not server.alive():
                print(f"hostile: {name}: the server ended (killed above {CAP_MB:.0f} MB: {w.killed})")
                print(f"hostile: ratio inf (aim ≤ 1)")
                return 1
            time.sleep(3)
            after = h.rss_mb()
            peak = w.peak / 1024
            times = w.times or [float("inf")]
            median, worst = statistics.median(times), max(times)
            saves = w.saves or [float("inf")]
            save_median, save_worst = statistics.median(saves), max(saves)
            aim = getattr(item, "AIM_MB", 256)
            r = max((peak - before) / aim, median / MEDIAN_AIM, worst / WORST_AIM, save_median / MEDIAN_AIM,
                    save_worst / WORST_AIM)
            ratio = max(ratio, r)
            print(f"hostile: {name}: {took:.0f} s; resident memory before {before:.0f} MB, peak {peak:.0f} MB "
                  f"(+{peak - before:.0f}, aim ≤ +{aim}), after {after:.0f} MB; member page median {median:.3f} s, "
                  f"worst {worst:.3f} s over {len(w.times)} pages"
                  + (f", failed {sorted(set(map(str, w.failures)))}" if w.failures else "")
                  + f"; member save median {save_median:.3f} s, worst {save_worst:.3f} s over {len(w.saves)} saves"
                  + (f", failed {sorted(set(map(str, w.save_failures)))}" if w.save_failures else ""))
            if own:
                print(f"hostile: {name}: {own}")
            sys.stdout.flush()
        print(f"hostile: ratio {ratio:.2f} (aim ≤ 1)")
    return 0


if __name__ == "__main__":
    args = sys.argv[1:]
    binary = qrv.server_binary([sys.argv[0]] + args[:1])
    sys.exit(main(binary, args[1:]))
