#!/usr/bin/env python3
"""Idle TCP flows for the TUN benchmark.

  flows.py hold ADDR PORT            accepts and keeps every connection
  flows.py open N ADDR PORT [PROXY]  opens N connections to ADDR:PORT, through
                                     an HTTP CONNECT proxy (host:port) when
                                     given, prints "ready N" and keeps them
                                     until its input closes
"""
import selectors
import socket
import sys


def hold(addr, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, port))
    s.listen(8192)
    kept = []
    print("listening", flush=True)
    while True:
        c, _ = s.accept()
        kept.append(c)


def open_flows(n, addr, port, proxy):
    kept = []
    for i in range(n):
        if proxy:
            host, pport = proxy.rsplit(":", 1)
            c = socket.create_connection((host, int(pport)), timeout=30)
            c.sendall(b"CONNECT %s:%d HTTP/1.1\r\nHost: %s:%d\r\n\r\n" % (addr.encode(), port, addr.encode(), port))
            head = b""
            while b"\r\n\r\n" not in head:
                b = c.recv(1)
                if not b:
                    raise SystemExit("proxy closed flow %d" % i)
                head += b
            if not head.startswith(b"HTTP/1.1 200"):
                raise SystemExit("proxy refused flow %d: %r" % (i, head))
        else:
            c = socket.create_connection((addr, port), timeout=30)
        kept.append(c)
    print("ready %d" % len(kept), flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    if sys.argv[1] == "hold":
        hold(sys.argv[2], int(sys.argv[3]))
    else:
        open_flows(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), sys.argv[5] if len(sys.argv) > 5 else None)
