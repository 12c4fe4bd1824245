"""Clients that make the server hold memory or wait, shared by the system tests and bench hostile:
downloads that read nothing, heads and bodies sent all but their last bytes, an upload of a
member's file, a refused body sent whole. Each opens raw sockets, so that exactly the bytes meant
go out; the caller closes what it was handed.
"""

import base64
import json
import resource
import socket
import time
import urllib.parse

import qrv


def raise_file_limit():
    """This process holds thousands of sockets."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


_opened = 0


def connect(port, timeout=30):
    # Every 200 connections come from another loopback address, as from many clients, so that
    # what is measured is the memory they make the server hold, not the bound of connections
    # one address may keep open.
    global _opened
    source = f"127.0.1.{1 + (_opened // 200) % 250}"
    _opened += 1
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0))
    # A small receive buffer, so that what the server sends and the client does not read stays
    # with the server rather than in this process's socket.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    return s


def cookie_of(client):
    return "; ".join(f"{k}={v}" for k, v in client.cookies.items())


def upload(client, case_path, name, size):
    """Uploads a file of size bytes to the case's execution and returns (answer, its address)."""
    data = (b"0123456789abcdef" * (size // 16 + 1))[:size]
    source = "data:application/octet-stream;base64," + base64.b64encode(data).decode()
    r = client.request("POST", f"{case_path}execute/upload", form={"uploadName": name, "uploadSrc": source})
    if r.status != 200:
        return r, None
    stored = json.loads(r.body)
    return r, urllib.parse.quote(stored if stored.startswith("/") else "/" + stored)


def hanging_downloads(port, path, count, cookie=None):
    """count connections that ask for path and read nothing; returns the sockets."""
    socks = []
    head = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
    if cookie:
        head += f"Cookie: {cookie}\r\n"
    for _ in range(count):
        s = connect(port)
        s.sendall((head + "\r\n").encode())
        socks.append(s)
    return socks


def partial_heads(port, count, size):
    """count connections that each send a head of about size bytes without its blank line, so that
    the server waits for the rest; returns the sockets (those the server refused are among them)."""
    line = "X-Pad: " + "p" * 1000 + "\r\n"
    head = (f"GET /about HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n" + line * max(0, size // len(line))).encode()
    socks = []
    for _ in range(count):
        try:
            s = connect(port)
            s.sendall(head)
        except OSError:
            continue  # refused at its limit: the server answered and closed
        socks.append(s)
    return socks


def partial_bodies(port, count, size, path="/signin", cookie=None):
    """count connections that each send a head declaring size bytes and all of the body but its
    last byte; returns the sockets."""
    head = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
            f"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {size}\r\n")
    if cookie:
        head += f"Cookie: {cookie}\r\n"
    body = b"a" * (size - 1)
    socks = []
    for _ in range(count):
        try:
            s = connect(port)
            s.settimeout(5)
            s.sendall(head.encode() + b"\r\n" + body)
        except OSError:
            continue  # refused (its answer and the close came while it sent)
        socks.append(s)
    return socks


def close_all(socks):
    for s in socks:
        try:
            s.close()
        except OSError:
            pass


def send_whole_body(port, path, size, content_type="application/x-www-form-urlencoded", pattern=b"%41",
                    cookie=None):
    """Sends a head and a body of size bytes in full, whatever the server answers meanwhile, and
    then reads the answer: returns (status or None, error text or None)."""
    head = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: {content_type}\r\n"
            f"Content-Length: {size}\r\nConnection: close\r\n")
    if cookie:
        head += f"Cookie: {cookie}\r\n"
    piece = pattern * (65536 // len(pattern))
    s = socket.create_connection(("127.0.0.1", port), timeout=qrv.REQUEST_TIMEOUT)
    try:
        s.sendall(head.encode() + b"\r\n")
        left = size
        while left > 0:
            n = min(left, len(piece))
            s.sendall(piece[:n])
            left -= n
        got = b""
        while b"\r\n\r\n" not in got:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    except OSError as e:
        return None, f"{type(e).__name__}: {e}"
    finally:
        s.close()
    try:
        return int(got.split(b" ", 2)[1]), None
    except (IndexError, ValueError):
        return None, f"no answer: {got[:200]!r}"


def read_answer_status(s, wait=5):
    """The status of what the server answered on s (None when it closed without one)."""
    s.settimeout(wait)
    got = b""
    try:
        while b"\r\n" not in got:
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
    except OSError:
        pass
    try:
        return int(got.split(b" ", 2)[1])
    except (IndexError, ValueError):
        return None


def wait_until(predicate, seconds, step=0.1):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()
