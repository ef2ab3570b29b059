#!/usr/bin/env python3
"""A scripted TCP peer for node handshakes that no real server gives.

Each --listen MODE:PORTFILE opens a loopback port (its number written to
PORTFILE) whose connections are answered the MODE's way:
  silent   accept and never answer
  stall    answer the ClientHello with a TLS 1.2 ServerHello, then nothing
  alert    answer the ClientHello with a fatal alert (level 2, code 40)
  socks09  take the SOCKS5 greeting without authentication, then refuse
           the CONNECT with REP 0x09
Connections stay open until the client closes them.
"""
import argparse
import os
import socket
import struct
import threading


def read_exact(c, n):
    out = b""
    while len(out) < n:
        chunk = c.recv(n - len(out))
        if not chunk:
            raise EOFError
        out += chunk
    return out


def read_record(c):
    head = read_exact(c, 5)
    return head, read_exact(c, struct.unpack("!H", head[3:5])[0])


def server_hello(client_hello_body):
    # The session id is echoed; the suite is ECDHE-RSA-AES128-GCM-SHA256,
    # with the secure-renegotiation extension clients insist on.
    sid_len = client_hello_body[4 + 34]
    sid = client_hello_body[4 + 35:4 + 35 + sid_len]
    ext = b"\xff\x01\x00\x01\x00"
    body = b"\x03\x03" + os.urandom(32) + bytes([len(sid)]) + sid + b"\xc0\x2f\x00"
    body += struct.pack("!H", len(ext)) + ext
    msg = b"\x02" + struct.pack("!I", len(body))[1:] + body
    return b"\x16\x03\x03" + struct.pack("!H", len(msg)) + msg


def serve(mode, c):
    with c:
        try:
            if mode == "stall":
                _, body = read_record(c)
                c.sendall(server_hello(body))
            elif mode == "alert":
                read_record(c)
                c.sendall(b"\x15\x03\x03\x00\x02\x02\x28")
            elif mode == "socks09":
                head = read_exact(c, 2)
                read_exact(c, head[1])
                c.sendall(b"\x05\x00")
                req = read_exact(c, 4)
                n = {1: 4, 4: 16}.get(req[3])
                n = n if n else read_exact(c, 1)[0]
                read_exact(c, n + 2)
                c.sendall(b"\x05\x09\x00\x01\x00\x00\x00\x00\x00\x00")
            while c.recv(4096):
                pass
        except (EOFError, OSError):
            pass


def listen(mode, port_file):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(16)
    tmp = port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(s.getsockname()[1]))
    os.rename(tmp, port_file)
    while True:
        c, _ = s.accept()
        threading.Thread(target=serve, args=(mode, c), daemon=True).start()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", action="append", default=[])
    args = ap.parse_args()
    threads = []
    for spec in args.listen:
        mode, port_file = spec.split(":", 1)
        t = threading.Thread(target=listen, args=(mode, port_file), daemon=True)
        t.start()
        threads.append(t)
    for t in threads:
        t.join()


if __name__ == "__main__":
    main()
