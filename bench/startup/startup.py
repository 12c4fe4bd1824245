#!/usr/bin/env python3
"""The time from the start of the server process until it answers (just after "Listening on")
with a database of 1,000 test cases and 50,000 protocols (5 step results each), against the
same with an empty database. Both databases are migrated and hold the administrator before
the timed starts; each side is started QRV_STARTUP_RUNS times (default 5), the median counts.

    bench/startup/startup.py [SERVER_BINARY]

Prints both medians and, last, "startup: ratio R (aim ≤ 2)" with R = full / empty.
"""

import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "system", "lib"))
import qrv  # noqa: E402

RUNS = int(os.environ.get("QRV_STARTUP_RUNS", "5"))


def timed_starts(server):
    times = []
    for _ in range(RUNS):
        times.append(server.start())
        server.stop()
    return statistics.median(times)


def main(binary):
    empty, full = qrv.Server(binary, "startup-empty"), qrv.Server(binary, "startup-full")
    try:
        for s in (empty, full):
            s.start()
            s.stop()
        began = time.monotonic()
        qrv.seed_bulk(full, "admin", "Big", 1000, 50)
        print(f"  seeded 1,000 cases and 50,000 protocols in {time.monotonic() - began:.1f} s")
        # The first start after the seeding reads the file into the page cache; not timed.
        full.start()
        full.stop()
        e, f = timed_starts(empty), timed_starts(full)
        print(f"  empty database   {e * 1000:.0f} ms")
        print(f"  1,000 cases, 50,000 protocols   {f * 1000:.0f} ms")
        print(f"startup: ratio {f / e:.2f} (aim ≤ 2)")
    finally:
        empty.cleanup()
        full.cleanup()


if __name__ == "__main__":
    qrv.run_main(main)
