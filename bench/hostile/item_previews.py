"""Previews for nobody: QRV_PREVIEWS (200) anonymous `POST /markdown` of 1 MiB of `_*`, each client
resetting 0.5 s after sending; then a steady QRV_PREVIEW_RATE (10) a second, each reset after
0.3 s, for QRV_PREVIEW_SECONDS (10) s. Prints the server's CPU time spent on them (a preview's
rendering for nobody is work for nobody) and how long the last of it took to end."""

import os
import socket
import struct
import threading
import time

AIM_MB = 256
BURST = int(os.environ.get("QRV_PREVIEWS", "200"))
RATE = float(os.environ.get("QRV_PREVIEW_RATE", "10"))
SECONDS = float(os.environ.get("QRV_PREVIEW_SECONDS", "10"))
BODY = b"text=" + b"_*" * (((1 << 20) - 5) // 2)


def send_and_reset(port, after, source):
    head = (f"POST /markdown HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
            f"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {len(BODY)}\r\n\r\n").encode()
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=30, source_address=(source, 0))
        s.sendall(head + BODY)
        time.sleep(after)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
    except OSError:
        pass


def run(server, h):
    began = server.cpu_seconds()
    threads = [threading.Thread(target=send_and_reset, args=(h.port, 0.5, f"127.0.4.{1 + i % 200}"))
               for i in range(BURST)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    burst = server.idle_cpu_seconds() - began
    began = server.cpu_seconds()
    threads = []
    start = time.monotonic()
    while time.monotonic() - start < SECONDS:
        t = threading.Thread(target=send_and_reset, args=(h.port, 0.3, f"127.0.5.{1 + len(threads) % 200}"))
        t.start()
        threads.append(t)
        time.sleep(1 / RATE)
    for t in threads:
        t.join()
    steady = server.idle_cpu_seconds() - began
    return (f"{BURST} previews reset after 0.5 s: {burst:.1f} s of CPU; {len(threads)} at {RATE:.0f}/s reset after "
            f"0.3 s: {steady:.1f} s of CPU")
