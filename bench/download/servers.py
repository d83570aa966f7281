#!/usr/bin/env python3
"""Misbehaving peers for the download benchmark, on 127.0.0.1.

  servers.py relay PORT UPSTREAM_PORT BYTES_PER_SECOND
      a TCP relay that caps what each connection delivers downstream (a per-connection limit,
      or a slow link when the rate is small)
  servers.py http PORT ROOT flaky|norange [SEED]
      flaky: answers ranges, but cuts every answer after a pseudo-random 0.1-2 MiB
      norange: ignores Range and answers every GET with the whole file
"""
import os
import random
import re
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def pipe(src, dst, rate):
    """Copies src to dst, at most `rate` bytes per second when rate > 0."""
    start, sent = time.monotonic(), 0
    try:
        while True:
            data = src.recv(min(65536, max(1024, rate // 20)) if rate else 65536)
            if not data:
                break
            dst.sendall(data)
            sent += len(data)
            if rate:
                ahead = sent / rate - (time.monotonic() - start)
                if ahead > 0:
                    time.sleep(ahead)
    except OSError:
        pass
    for s in (src, dst):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def relay(port, upstream, rate):
    listener = socket.create_server(("127.0.0.1", port), backlog=128)
    while True:
        client, _ = listener.accept()
        try:
            server = socket.create_connection(("127.0.0.1", upstream))
        except OSError:
            client.close()
            continue
        for s in (client, server):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        # A small receive buffer keeps the cap honest: the relay does not read far ahead.
        server.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        threading.Thread(target=pipe, args=(client, server, 0), daemon=True).start()
        threading.Thread(target=pipe, args=(server, client, rate), daemon=True).start()


def http(port, root, mode, seed):
    rng = random.Random(seed)
    lock = threading.Lock()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def answer(self, body_wanted):
            path = os.path.join(root, self.path.split("?")[0].lstrip("/"))
            if not os.path.isfile(path):
                self.send_error(404)
                return
            size = os.path.getsize(path)
            start, end = 0, size - 1
            m = re.match(r"bytes=(\d+)-(\d*)$", self.headers.get("Range", ""))
            ranged = mode == "flaky" and m is not None
            if ranged:
                start = int(m.group(1))
                end = min(int(m.group(2)), size - 1) if m.group(2) else size - 1
                if start >= size:
                    self.send_response(416)
                    self.send_header("Content-Range", "bytes */%d" % size)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
            self.send_response(206 if ranged else 200)
            if ranged:
                self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, size))
            if mode == "flaky":
                self.send_header("Accept-Ranges", "bytes")
            self.send_header("Content-Length", str(end - start + 1))
            self.end_headers()
            if not body_wanted:
                return
            limit = end - start + 1
            if mode == "flaky":
                with lock:
                    limit = min(limit, rng.randint(100 * 1024, 2 * 1024 * 1024))
            with open(path, "rb") as f:
                f.seek(start)
                while limit > 0:
                    data = f.read(min(limit, 262144))
                    if not data:
                        break
                    self.wfile.write(data)
                    limit -= len(data)
            self.wfile.flush()
            if mode == "flaky":
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)

        def do_HEAD(self):
            self.answer(False)

        def do_GET(self):
            self.answer(True)

    ThreadingHTTPServer.daemon_threads = True
    ThreadingHTTPServer.request_queue_size = 128
    ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()


if __name__ == "__main__":
    if sys.argv[1] == "relay":
        relay(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]))
    else:
        http(int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5]) if len(sys.argv) > 5 else 1)
