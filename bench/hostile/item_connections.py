"""Idle connections from many addresses at the connection bound: the server runs with an open-file
limit that bounds it at 10,000 connections; QRV_IDLE_ADDRESSES (40) addresses open 250 idle
connections each and send one tiny request on each every 20 s, for QRV_HOSTILE_HOLD (20) s,
while 20 clients of other addresses ask for `/about` one after the other. Prints how many of
them were served and how long they waited, and how many of the idle connections the server
closed meanwhile."""

import os
import socket
import threading
import time

AIM_MB = 256
ADDRESSES = int(os.environ.get("QRV_IDLE_ADDRESSES", "40"))
PER_ADDRESS = 250
HOLD = float(os.environ.get("QRV_HOSTILE_HOLD", "20"))
NEWCOMERS = 20


def run(server, h):
    idle = []
    for a in range(ADDRESSES):
        for _ in range(PER_ADDRESS):
            try:
                s = socket.create_connection(("127.0.0.1", h.port), timeout=5, source_address=(f"127.0.6.{1 + a}", 0))
                idle.append(s)
            except OSError:
                pass
    request = f"GET /about HTTP/1.1\r\nHost: 127.0.0.1:{h.port}\r\n\r\n".encode()
    done = threading.Event()
    closed = set()

    def tickle():
        # One tiny request on each every 20 s; what comes back is read and dropped.
        while True:
            for i, s in enumerate(idle):
                if i in closed:
                    continue
                try:
                    s.settimeout(0.001)
                    try:
                        if s.recv(65536) == b"":
                            closed.add(i)
                            continue
                    except socket.timeout:
                        pass
                    s.sendall(request)
                except OSError:
                    closed.add(i)
            if done.wait(20):
                return

    t = threading.Thread(target=tickle)
    t.start()
    time.sleep(2)
    served, waits = 0, []
    for i in range(NEWCOMERS):
        began = time.monotonic()
        try:
            c = socket.create_connection(("127.0.0.1", h.port), timeout=5, source_address=(f"127.0.7.{1 + i}", 0))
            c.sendall(f"GET /about HTTP/1.1\r\nHost: 127.0.0.1:{h.port}\r\nConnection: close\r\n\r\n".encode())
            if c.recv(12).startswith(b"HTTP/1.1 200"):
                served += 1
                waits.append(time.monotonic() - began)
            c.close()
        except OSError:
            pass
        time.sleep(HOLD / NEWCOMERS / 2)
    time.sleep(HOLD / 2)
    done.set()
    t.join()
    for s in idle:
        try:
            s.close()
        except OSError:
            pass
    worst = f"{max(waits) * 1000:.0f} ms" if waits else "-"
    return (f"{len(idle)} idle connections from {ADDRESSES} addresses: {served} of {NEWCOMERS} clients of other "
            f"addresses served (worst {worst}); {len(closed)} idle connections closed by the server")
