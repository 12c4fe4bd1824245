"""Downloads that read nothing: 60 anonymous connections ask for a 32 MiB upload of the public
project and read none of it, held for QRV_HOSTILE_HOLD seconds (default 10)."""

import os
import time

AIM_MB = 256
CONNECTIONS = int(os.environ.get("QRV_HOSTILE_DOWNLOADS", "60"))
FILE_MB = int(os.environ.get("QRV_HOSTILE_FILE_MB", "32"))
HOLD = float(os.environ.get("QRV_HOSTILE_HOLD", "10"))


upload = {}


def prepare(server, h):
    r, path = h.held.upload(h.admin, h.case, "large.bin", FILE_MB << 20)
    upload["path"], upload["answer"] = path, r


def run(server, h):
    path = upload["path"]
    if path is None:
        return f"the upload of {FILE_MB} MiB failed: {upload['answer']}"
    socks = h.held.hanging_downloads(h.port, path, CONNECTIONS)
    time.sleep(HOLD)
    alive = sum(1 for s in socks if s.fileno() >= 0)
    h.held.close_all(socks)
    return f"{CONNECTIONS} anonymous downloads of {FILE_MB} MiB reading nothing for {HOLD:.0f} s ({alive} sockets)"
