#!/usr/bin/env python3
"""Sign-in guessing: 128 concurrent wrong-password sign-ins for `admin` (each on a connection of
its own, a new guess as soon as one is answered) for QRV_HOSTILE_SIGNIN_SECONDS (default 20),
while a signed-in member reads a case page. As an item of bench/hostile/hostile.py (which times
the member's page) it returns how the guesses were answered and how many passwords a second were
checked (401) rather than refused (429, 503). Run alone, it starts a server of its own, reads the
member's page from another loopback address itself and prints its times idle and during the
flood (aim: median <= 0.5 s, worst <= 2 s); then once more during a spray that no throttle stops
at once: the 128 guessers each from a loopback address of its own, each guess for another of 200
accounts, so that passwords are hashed all the time and only the bounded share of the cores
that hashing may take keeps the pages fast.

    bench/hostile/item_signin.py SERVER_BINARY
"""

import collections
import http.client
import multiprocessing
import os
import statistics
import sys
import threading
import time
import urllib.parse

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "system", "lib"))
import qrv  # noqa: E402

AIM_MB = 64
GUESSERS = 128
SECONDS = float(os.environ.get("QRV_HOSTILE_SIGNIN_SECONDS", "20"))
AIM_MEDIAN, AIM_WORST = 0.5, 2.0


SPRAY_ACCOUNTS = 200


def guess_loop(server, until, counts, lock, spray=None):
    """Guesses until the time is up: for admin from 127.0.0.1, or (spray: the guesser's number)
    for the spray accounts in turn from an address of the guesser's own."""
    headers = {"Host": server.host, "Content-Type": "application/x-www-form-urlencoded", "Connection": "close"}
    source = None if spray is None else (f"127.0.{1 + spray // 250}.{1 + spray % 250}", 0)
    n = 0
    while time.monotonic() < until:
        account = "admin" if spray is None else f"spray{(spray * 7 + n) % SPRAY_ACCOUNTS}"
        n += 1
        body = urllib.parse.urlencode({"inputIdentifier": account, "inputPassword": "wrong"}).encode()
        try:
            c = http.client.HTTPConnection("127.0.0.1", server.port, timeout=60, source_address=source)
            c.request("POST", "/signin", body=body, headers=headers)
            status = c.getresponse().status
            c.close()
        except OSError as e:
            status = type(e).__name__
        with lock:
            counts[status] += 1


def flood(server, until, out, spray):
    """The guessers, in a process of their own, so that they do not take the measuring thread's
    turns in this one."""
    counts = collections.Counter()
    lock = threading.Lock()
    guessers = [threading.Thread(target=guess_loop, args=(server, until, counts, lock, i if spray else None))
                for i in range(GUESSERS)]
    for t in guessers:
        t.start()
    for t in guessers:
        t.join()
    out.put(dict(counts))


def guesses(server, seconds, spray=False):
    """Starts the flood for the given time: the process, its queue of results, the start."""
    until = time.monotonic() + seconds
    results = multiprocessing.Queue()
    guessers = multiprocessing.Process(target=flood, args=(server, until, results, spray))
    started = time.monotonic()
    guessers.start()
    return guessers, results, started


def summary(counts, took, what="for admin"):
    answered = ", ".join(f"{k}: {v}" for k, v in sorted(counts.items(), key=lambda kv: str(kv[0])))
    return (f"{GUESSERS} concurrent wrong sign-ins {what} answered in {took:.1f} s: {answered}; passwords "
            f"checked {counts[401] / took:.1f}/s, refused {(counts[429] + counts[503]) / took:.1f}/s")


def run(server, h):
    guessers, results, started = guesses(server, SECONDS)
    counts = collections.Counter(results.get())
    guessers.join()
    return summary(counts, time.monotonic() - started)


def page_times(member, path, until):
    times = []
    while time.monotonic() < until:
        started = time.monotonic()
        r = member.get(path)
        times.append(time.monotonic() - started)
        if r.status != 200:
            raise qrv.Failure(f"the member's page answered {r.status}")
    return times


def line(name, times):
    return (f"{name}: {len(times)} pages, median {statistics.median(times) * 1000:.1f} ms, "
            f"worst {max(times) * 1000:.1f} ms")


class SourceClient(qrv.Client):
    """A keep-alive client whose connections come from another loopback address, so that the
    guesses' address is not the member's."""

    def request(self, *args, **kw):
        if self.conn is None:
            self.conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=self.timeout,
                                                   source_address=("127.0.0.2", 0))
        return super().request(*args, **kw)


def main(binary):
    server = qrv.Server(binary, "hostile-signin")
    with server:
        server.start()
        server.stop()
        qrv.add_users(server, ["member"] + [f"spray{i}" for i in range(SPRAY_ACCOUNTS)])
        server.start()
        admin = qrv.Client(server).signin("admin", server.password)
        project = qrv.create_project(admin, "Hostile", "private")
        case_path = qrv.create_case(admin, project, "Case", [("Act", "Expect")] * 5)
        server.stop()
        qrv.add_member(server, "admin", "Hostile", "member", "Owner")
        server.start()
        member = SourceClient(server).signin("member", server.password)
        quiet = page_times(member, case_path, time.monotonic() + 3)
        print(line("signin: member's page idle", quiet))
        held = True
        for spray, what in ((False, "for admin"), (True, f"from {GUESSERS} addresses for {SPRAY_ACCOUNTS} accounts")):
            until = time.monotonic() + SECONDS
            guessers, results, started = guesses(server, SECONDS, spray)
            during = page_times(member, case_path, until)
            counts = collections.Counter(results.get())
            guessers.join()
            took = time.monotonic() - started
            print(line(f"signin: member's page during {GUESSERS} concurrent wrong sign-ins {what}", during))
            print("signin: " + summary(counts, took, what))
            median, worst = statistics.median(during), max(during)
            held = held and median <= AIM_MEDIAN and worst <= AIM_WORST
        print(f"signin: aim median <= {AIM_MEDIAN} s and worst <= {AIM_WORST} s: {'held' if held else 'MISSED'}")
        if not held:
            raise qrv.Failure("the member's pages were slowed by the sign-in flood")


if __name__ == "__main__":
    qrv.run_main(main)
