#!/usr/bin/env python3
"""Pings while large form bodies are posted: CLIENTS connections each post a
4 MiB application/x-www-form-urlencoded body of two million parameters to
/api/v1/ping, again and again for SECONDS, while one more connection sends
pings one after another. Reports how long each form post took and the ping
latencies meanwhile. Run by hand, on loopback:

    bench/form_bench.py [--clients 15] [--seconds 10] [path/to/tarvex]
"""

import argparse
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

BODY = b"a&" * (2 * 1024 * 1024)  # 4 MiB, two million parameters


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def read_answer(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed")
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    length = int([l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0].split(b":")[1])
    while len(rest) < length:
        rest += sock.recv(65536)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--clients", type=int, default=15)
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("tarvex", nargs="?", default=os.path.join(os.path.dirname(__file__), "..", "build", "tarvex"))
    args = ap.parse_args()
    port = free_port()
    with tempfile.TemporaryDirectory() as d:
        conf = os.path.join(d, "tarvex.toml")
        with open(conf, "w") as f:
            f.write(f'listen_address = "127.0.0.1:{port}"\n')
        server = subprocess.Popen([args.tarvex, "-config", conf], stderr=subprocess.DEVNULL)
        try:
            for _ in range(100):
                try:
                    socket.create_connection(("127.0.0.1", port), 1).close()
                    break
                except OSError:
                    time.sleep(0.1)
            stop = time.monotonic() + args.seconds
            posts, pings = [], []

            def poster():
                s = socket.create_connection(("127.0.0.1", port))
                req = (b"POST /api/v1/ping HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                       b"Content-Length: %d\r\n\r\n" % len(BODY)) + BODY
                while time.monotonic() < stop:
                    t = time.monotonic()
                    s.sendall(req)
                    read_answer(s)
                    posts.append(time.monotonic() - t)

            threads = [threading.Thread(target=poster) for _ in range(args.clients)]
            for t in threads:
                t.start()
            p = socket.create_connection(("127.0.0.1", port))
            p.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            while time.monotonic() < stop:
                t = time.monotonic()
                p.sendall(b"GET /api/v1/ping HTTP/1.1\r\nHost: x\r\n\r\n")
                read_answer(p)
                pings.append(time.monotonic() - t)
                time.sleep(0.005)
            for t in threads:
                t.join()
        finally:
            server.kill()
            server.wait()
    pings.sort()
    print(f"form posts: {len(posts)}, median {statistics.median(posts) * 1e3:.0f} ms")
    print(f"pings meanwhile: {len(pings)}, median {statistics.median(pings) * 1e3:.2f} ms, "
          f"p99 {pings[int(len(pings) * 0.99)] * 1e3:.2f} ms, max {pings[-1] * 1e3:.2f} ms")


if __name__ == "__main__":
    sys.exit(main())
