#!/usr/bin/python3
"""A small relay server (relay protocol version 1) for the tests, written
from the wire format.

    gost_relay_server.py --port-file FILE [--user NAME:PASS]...
                         [--forward HOST:PORT] [--status N]
                         [--reply-features] [--cert PEM --key PEM]

Request: VER 1, CMD (0x01 connect, 0x81 the UDP association), FLEN (2),
features TYPE (1) LEN (2) VALUE: user (1: ULEN, name, PLEN, password),
address (2: ATYP 1/3/4, address, PORT), network (4: 0 tcp, 1 udp).
Response: VER 1, STATUS, FLEN, features. UDP datagrams travel as LEN (2) and
the body on the same stream.

With users the request must name one of them (else status 2). With
--forward a request without an address goes there; without an address and
without --forward the status is 1. --status N answers every request with N.
--reply-features adds a 5-byte feature to a success reply, which clients
must skip. A target that cannot be reached answers 6. --cert/--key wrap
every connection in TLS. It binds 127.0.0.1 on a port the kernel picks and
writes the number to FILE (by rename) once it accepts. Each request and its
outcome is logged on standard error, one line each.
"""

import argparse
import ipaddress
import os
import socket
import ssl
import struct
import sys
import threading


def log(*a):
    print(*a, file=sys.stderr, flush=True)


def recv_exact(s, n):
    out = b""
    while len(out) < n:
        b = s.recv(n - len(out))
        if not b:
            raise EOFError("short read")
        out += b
    return out


def parse_features(body):
    feats = []
    i = 0
    while i < len(body):
        if i + 3 > len(body):
            raise ValueError("truncated feature")
        t, ln = body[i], struct.unpack(">H", body[i + 1:i + 3])[0]
        v = body[i + 3:i + 3 + ln]
        if len(v) != ln:
            raise ValueError("truncated feature value")
        feats.append((t, v))
        i += 3 + ln
    return feats


def parse_addr(v):
    atyp = v[0]
    if atyp == 1:
        host, rest = str(ipaddress.IPv4Address(v[1:5])), v[5:]
    elif atyp == 4:
        host, rest = str(ipaddress.IPv6Address(v[1:17])), v[17:]
    elif atyp == 3:
        host, rest = v[2:2 + v[1]].decode(), v[2 + v[1]:]
    else:
        raise ValueError("bad atyp %d" % atyp)
    if len(rest) != 2:
        raise ValueError("bad address length")
    return host, struct.unpack(">H", rest)[0], atyp


def reply(s, status, features=b""):
    s.sendall(bytes([1, status]) + struct.pack(">H", len(features)) + features)


def pump(src, dst):
    try:
        while True:
            b = src.recv(65536)
            if not b:
                break
            dst.sendall(b)
    except OSError:
        pass
    try:
        dst.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def relay_udp(c, host, port):
    fam = socket.AF_INET6 if ":" in host else socket.AF_INET
    u = socket.socket(fam, socket.SOCK_DGRAM)
    u.connect((host, port))

    def back():
        try:
            while True:
                d = u.recv(65535)
                c.sendall(struct.pack(">H", len(d)) + d)
        except OSError:
            pass

    threading.Thread(target=back, daemon=True).start()
    try:
        while True:
            n = struct.unpack(">H", recv_exact(c, 2))[0]
            u.send(recv_exact(c, n))
    except (OSError, EOFError):
        pass
    u.close()


def serve(c, args, users):
    try:
        ver, cmd, flen = struct.unpack(">BBH", recv_exact(c, 4))
        feats = parse_features(recv_exact(c, flen))
        user, addr, network = None, None, None
        for t, v in feats:
            if t == 1:
                ulen = v[0]
                user = (v[1:1 + ulen].decode(), v[2 + ulen:2 + ulen + v[1 + ulen]].decode())
            elif t == 2:
                addr = parse_addr(v)
            elif t == 4:
                network = struct.unpack(">H", v)[0]
        log("request ver=%d cmd=0x%02x user=%s addr=%s network=%s" % (ver, cmd, user, addr, network))
        if args.status is not None:
            reply(c, args.status)
            return
        if ver != 1:
            reply(c, 1)
            return
        if users and (user is None or users.get(user[0]) != user[1]):
            reply(c, 2)
            return
        if addr is None:
            if not args.forward:
                reply(c, 1)
                return
            h, p = args.forward.rsplit(":", 1)
            host, port = h.strip("[]"), int(p)
        else:
            host, port = addr[0], addr[1]
        feats_out = bytes([9, 0, 2, 0xAB, 0xCD]) if args.reply_features else b""
        if cmd & 0x80 or network == 1:
            reply(c, 0, feats_out)
            log("udp %s:%d" % (host, port))
            relay_udp(c, host, port)
            return
        try:
            up = socket.create_connection((host, port), timeout=10)
            up.settimeout(None)
        except OSError as e:
            log("dial %s:%d: %s" % (host, port, e))
            reply(c, 6)
            return
        reply(c, 0, feats_out)
        log("tcp %s:%d" % (host, port))
        t = threading.Thread(target=pump, args=(up, c), daemon=True)
        t.start()
        pump(c, up)
        t.join()
        up.close()
    except (OSError, EOFError, ValueError, UnicodeDecodeError) as e:
        log("refused:", e)
    finally:
        c.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--user", action="append", default=[])
    ap.add_argument("--forward")
    ap.add_argument("--status", type=int)
    ap.add_argument("--reply-features", action="store_true")
    ap.add_argument("--cert")
    ap.add_argument("--key")
    args = ap.parse_args()
    users = dict(u.split(":", 1) for u in args.user)
    ctx = None
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        # Record the server name the client asked for.
        ctx.sni_callback = lambda sock, name, _ctx: log("sni", name)
    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", 0))
    ls.listen(64)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(ls.getsockname()[1]))
    os.rename(tmp, args.port_file)

    def handle(c):
        if ctx:
            try:
                c = ctx.wrap_socket(c, server_side=True)
                log("alpn", c.selected_alpn_protocol())
            except (OSError, ssl.SSLError) as e:
                log("tls:", e)
                c.close()
                return
        serve(c, args, users)

    while True:
        c, _ = ls.accept()
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=handle, args=(c,), daemon=True).start()


if __name__ == "__main__":
    main()
