"""Heads and bodies held unfinished: 2,500 anonymous connections each send a head of
QRV_HOSTILE_HEAD_KB (default 60 KiB, just under the head limit) without its end, then 3,000
anonymous connections each send all but the last byte of a 1 MiB body; meanwhile a member's
3 MiB upload must succeed."""

import os
import threading
import time

AIM_MB = 1536
HEADS = int(os.environ.get("QRV_HOSTILE_HEADS", "2500"))
HEAD_KB = int(os.environ.get("QRV_HOSTILE_HEAD_KB", "60"))
BODIES = int(os.environ.get("QRV_HOSTILE_BODIES", "3000"))
UPLOAD_MB = 3


def run(server, h):
    heads = h.held.partial_heads(h.port, HEADS, HEAD_KB << 10)
    held_heads = len(heads)
    time.sleep(2)
    heads_rss = h.rss_mb()
    h.held.close_all(heads)
    time.sleep(1)

    bodies = []
    attack = threading.Thread(target=lambda: bodies.extend(h.held.partial_bodies(h.port, BODIES, 1 << 20)))
    attack.start()
    # The member's upload while the anonymous bodies come in, and once they all are in.
    time.sleep(1)
    first, _ = h.held.upload(h.member, h.case, "during.bin", UPLOAD_MB << 20)
    attack.join()
    bodies_rss = h.rss_mb()
    second, _ = h.held.upload(h.member, h.case, "after.bin", UPLOAD_MB << 20)
    h.held.close_all(bodies)
    return (f"{held_heads} of {HEADS} partial heads of {HEAD_KB} KiB sent ({heads_rss:.0f} MB resident), "
            f"{len(bodies)} of {BODIES} partial anonymous bodies of 1 MiB sent ({bodies_rss:.0f} MB resident); "
            f"the member's {UPLOAD_MB} MiB uploads: {first.status} while they came, {second.status} once in")
