#!/usr/bin/env python3
"""Idle XHTTP packet-up sessions for the server memory benchmark.

  sessions.py h1  N PORT PATH          N sessions, each its own HTTP/1.1
                                       connection carrying the download GET
  sessions.py h2c N PORT PATH [FLOW]   N sessions as h2c streams, at most 250
                                       per connection (the server's limit)

Each session is the download GET of a packet-up session (session id in the
path, padding in the query), kept open once its 200 header arrived. With
FLOW (host:port, h2c only) every session also uploads seq 0 carrying a
VLESS request for a TCP connection to FLOW, so the server holds a proxied
flow behind it. Prints "ready N" and keeps everything until its input
closes. Session ids and padding are fixed (no randomness).
"""
import socket
import struct
import sys

UUID = bytes.fromhex("6f1d2c3b4a594e879c6d5b4a39281706")
PAD = "X" * 200  # inside the default x_padding_bytes range 100-1000
PER_CONN = 250


def sid(i):
    return "%032x" % (i + 1)


def read_head(c, i):
    head = b""
    while b"\r\n\r\n" not in head:
        b = c.recv(4096)
        if not b:
            raise SystemExit("server closed session %d" % i)
        head += b
    if not head.startswith(b"HTTP/1.1 200"):
        raise SystemExit("session %d refused: %r" % (i, head[:80]))


def h1(n, port, path):
    kept = []
    for i in range(n):
        c = socket.create_connection(("127.0.0.1", port), timeout=30)
        c.sendall(b"GET %s%s?x_padding=%s HTTP/1.1\r\nHost: localhost\r\n\r\n" % (path.encode(), sid(i).encode(), PAD.encode()))
        read_head(c, i)
        kept.append(c)
    return kept


# ---- a minimal h2c client: literal header fields, no Huffman, no table ----


def hpack_int(v, prefix, first):
    limit = (1 << prefix) - 1
    if v < limit:
        return bytes([first | v])
    out = [first | limit]
    v -= limit
    while v >= 128:
        out.append((v & 127) | 128)
        v >>= 7
    out.append(v)
    return bytes(out)


def hpack(headers):
    out = b""
    for k, v in headers:
        out += b"\x00" + hpack_int(len(k), 7, 0) + k + hpack_int(len(v), 7, 0) + v
    return out


def frame(kind, flags, stream, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def vless_request(flow):
    host, port = flow.rsplit(":", 1)
    return (b"\x00" + UUID + b"\x00" + b"\x01" + struct.pack(">H", int(port)) + b"\x01" +
            socket.inet_aton(host))


class H2:
    def __init__(self, port):
        self.c = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.c.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, b"") +
                       frame(8, 0, 0, struct.pack(">I", 1 << 30)))
        self.buf = b""
        self.next = 1

    def request(self, method, path, body=None):
        s = self.next
        self.next += 2
        block = hpack([(b":method", method), (b":scheme", b"http"), (b":authority", b"localhost"),
                       (b":path", path)])
        out = frame(1, 4 | (1 if body is None else 0), s, block)
        if body is not None:
            out += frame(0, 1, s, body)
        self.c.sendall(out)
        return s

    def await_headers(self, streams):
        """Reads until every stream in streams has its response header."""
        want = set(streams)
        while want:
            while len(self.buf) < 9 or len(self.buf) < 9 + int.from_bytes(self.buf[:3], "big"):
                b = self.c.recv(65536)
                if not b:
                    raise SystemExit("server closed an h2c connection, %d streams waiting" % len(want))
                self.buf += b
            n = int.from_bytes(self.buf[:3], "big")
            kind, flags = self.buf[3], self.buf[4]
            stream = int.from_bytes(self.buf[5:9], "big") & 0x7FFFFFFF
            payload = self.buf[9:9 + n]
            self.buf = self.buf[9 + n:]
            if kind == 4 and not flags & 1:
                self.c.sendall(frame(4, 1, 0, b""))
            elif kind == 6 and not flags & 1:
                self.c.sendall(frame(6, 1, 0, payload))
            elif kind == 7:
                raise SystemExit("server sent GOAWAY")
            elif kind == 3:
                raise SystemExit("server reset stream %d" % stream)
            elif kind == 1:
                block = payload
                if flags & 8:  # padded
                    block = block[1:len(block) - block[0]]
                if flags & 0x20:  # priority
                    block = block[5:]
                while block and block[0] & 0xE0 == 0x20:  # table size updates
                    block = block[1:]
                if not block or block[0] != 0x88:  # indexed ":status: 200"
                    raise SystemExit("stream %d answered without 200" % stream)
                want.discard(stream)


def h2c(n, port, path, flow):
    conns = []
    done = 0
    while done < n:
        h = H2(port)
        conns.append(h)
        streams = []
        for _ in range(min(PER_CONN // (2 if flow else 1), n - done)):
            base = (path + sid(done)).encode()
            streams.append(h.request(b"GET", base + b"?x_padding=" + PAD.encode()))
            if flow:
                streams.append(h.request(b"POST", base + b"/0?x_padding=" + PAD.encode(), vless_request(flow)))
            done += 1
        h.await_headers(streams)
    return conns


if __name__ == "__main__":
    mode, n, port, path = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    kept = h1(n, port, path) if mode == "h1" else h2c(n, port, path, sys.argv[5] if len(sys.argv) > 5 else None)
    print("ready %d" % n, flush=True)
    sys.stdin.read()
