#!/usr/bin/python3
"""A small ShadowsocksR server for the tests, written from the wire format.

It speaks the server side of the obfs plugins (plain, http_simple, http_post,
random_head, tls1.2_ticket_auth), the stream ciphers none, rc4-md5,
aes-128/192/256-ctr, aes-128/192/256-cfb and chacha20-ietf, and the protocol
plugins origin, auth_sha1_v4, auth_aes128_md5, auth_aes128_sha1, auth_chain_a
and auth_chain_b, over TCP and UDP. Each accepted flow is relayed to the
address its first bytes name. The framed protocols pad what they send by
the rules their clients pad with (draws from a fixed seed), so no packet
passes the 8,191-byte limit a reader enforces.

    ssr_server.py --password P --method M --obfs O --protocol R
                  [--obfs-param X] [--protocol-param ID:PASS] [--udp]
                  --port-file FILE

It binds 127.0.0.1 on a port the kernel picks (the same number for TCP and
UDP) and writes that number to FILE once it accepts. Every refusal is logged
on standard error and the connection closed.
"""

import argparse
import base64
import hashlib
import hmac
import os
import random
import socket
import struct
import sys
import threading
import time
import warnings
import zlib

warnings.filterwarnings("ignore")
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes  # noqa: E402

try:
    from cryptography.hazmat.decrepit.ciphers.algorithms import ARC4  # noqa: E402
except ImportError:
    ARC4 = algorithms.ARC4

M64 = (1 << 64) - 1


def log(*a):
    print(*a, file=sys.stderr, flush=True)


class Refused(Exception):
    pass


# ---- shared tools ----

def evp_bytes_to_key(password, length):
    out, prev = b"", b""
    while len(out) < length:
        prev = hashlib.md5(prev + password).digest()
        out += prev
    return out[:length]


def hmac_md5(k, d):
    return hmac.new(k, d, hashlib.md5).digest()


def hmac_sha1(k, d):
    return hmac.new(k, d, hashlib.sha1).digest()


def rc4(key):
    return Cipher(ARC4(key), mode=None).encryptor()


class XorShift:
    def __init__(self):
        self.s0 = self.s1 = 0

    def next(self):
        x, y = self.s0, self.s1
        self.s0 = y
        x ^= (x << 23) & M64
        self.s1 = x ^ y ^ (x >> 17) ^ (y >> 26)
        return (self.s1 + y) & M64

    def init_bin(self, b):
        b = (b + bytes(16))[:16]
        self.s0, self.s1 = struct.unpack("<QQ", b)

    def init_bin_len(self, b, n):
        self.s0, self.s1 = struct.unpack("<QQ", struct.pack("<H", n) + b[2:16])
        for _ in range(4):
            self.next()


# ---- stream ciphers ----

class StreamMethod:
    def __init__(self, name, password):
        self.name = name.lower()
        if self.name in ("none", "dummy"):
            self.key_size, self.iv_size = 16, 0
        elif self.name == "rc4-md5":
            self.key_size, self.iv_size = 16, 16
        elif self.name.startswith("aes-"):
            self.key_size, self.iv_size = int(self.name[4:7]) // 8, 16
        elif self.name == "chacha20-ietf":
            self.key_size, self.iv_size = 32, 12
        else:
            raise SystemExit("unknown method " + name)
        self.key = evp_bytes_to_key(password, self.key_size)

    def make(self, iv, encrypt):
        n = self.name
        if self.iv_size == 0:
            return None
        if n == "rc4-md5":
            return rc4(hashlib.md5(self.key + iv).digest())
        if n.endswith("-ctr"):
            c = Cipher(algorithms.AES(self.key), modes.CTR(iv))
        elif n.endswith("-cfb"):
            c = Cipher(algorithms.AES(self.key), modes.CFB(iv))
        else:
            c = Cipher(algorithms.ChaCha20(self.key, bytes(4) + iv), mode=None)
        return c.encryptor() if encrypt else c.decryptor()

    def seal(self, data):
        iv = os.urandom(self.iv_size)
        c = self.make(iv, True)
        return iv + (c.update(data) if c else data)

    def open(self, pkt):
        if len(pkt) < self.iv_size:
            raise Refused("short datagram")
        c = self.make(pkt[: self.iv_size], False)
        body = pkt[self.iv_size:]
        return c.update(body) if c else body


# ---- byte sources with exact reads ----

class Source:
    """Exact and partial reads over a function that returns some bytes."""

    def __init__(self, read_some):
        self._read_some = read_some
        self.buf = b""

    def fill(self):
        d = self._read_some()
        if not d:
            raise EOFError
        self.buf += d

    def exact(self, n):
        while len(self.buf) < n:
            self.fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def some(self):
        if not self.buf:
            self.fill()
        out, self.buf = self.buf, b""
        return out


# ---- obfs, server side ----

class Obfs:
    def __init__(self, conn, cfg):
        self.sock = conn
        self.cfg = cfg
        self.src = Source(lambda: conn.recv(65536))
        self.first_read = True
        self.first_write = True

    def read_some(self):
        return self.src.some()

    def write(self, data):
        self.sock.sendall(data)


class HttpObfs(Obfs):
    def read_some(self):
        if not self.first_read:
            return self.src.some()
        self.first_read = False
        head = b""
        while b"\r\n\r\n" not in head:
            if len(head) > 65536:
                raise Refused("http head too long")
            head += self.src.some()
        head, rest = head.split(b"\r\n\r\n", 1)
        line = head.split(b"\r\n", 1)[0]
        parts = line.split(b" ")
        want = b"POST" if self.cfg.obfs == "http_post" else b"GET"
        if len(parts) != 3 or parts[0] != want or not parts[1].startswith(b"/"):
            raise Refused("bad request line %r" % line[:80])
        path = parts[1][1:]
        if len(path) % 3:
            raise Refused("bad path")
        data = bytes(int(path[i + 1: i + 3], 16) for i in range(0, len(path), 3))
        if any(path[i: i + 1] != b"%" for i in range(0, len(path), 3)):
            raise Refused("bad path")
        return data + rest

    def write(self, data):
        if self.first_write:
            self.first_write = False
            data = (b"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Encoding: gzip\r\n"
                    b"Content-Type: text/html\r\nServer: nginx\r\nVary: Accept-Encoding\r\n\r\n") + data
        self.sock.sendall(data)


class RandomHeadObfs(Obfs):
    def read_some(self):
        if self.first_read:
            self.first_read = False
            got = b""
            while True:
                got += self.src.some()
                if 8 <= len(got) and (~zlib.crc32(got[:-4])) & 0xFFFFFFFF == struct.unpack("<I", got[-4:])[0]:
                    break
                if len(got) > 103:
                    raise Refused("random head without its check")
            answer = os.urandom(4 + (os.urandom(1)[0] % 96))
            self.sock.sendall(answer + struct.pack("<I", (~zlib.crc32(answer)) & 0xFFFFFFFF))
        return self.src.some()


class TlsTicketObfs(Obfs):
    def handshake(self):
        hdr = self.src.exact(5)
        if hdr[:3] != b"\x16\x03\x01":
            raise Refused("not a client hello")
        body = self.src.exact(struct.unpack(">H", hdr[3:5])[0])
        if body[0] != 1 or body[4:6] != b"\x03\x03" or body[38] != 32:
            raise Refused("bad client hello")
        rnd, sid = body[6:38], body[39:71]
        self.key = self.cfg.method.key + sid
        if hmac_sha1(self.key, rnd[:22])[:10] != rnd[22:]:
            raise Refused("client hello hmac")
        # The server hello, the cipher change record and a finished record; the
        # random is signed, and the whole answer is signed at its end.
        srnd = struct.pack(">I", int(time.time())) + os.urandom(18)
        srnd += hmac_sha1(self.key, srnd)[:10]
        hello = b"\x03\x03" + srnd + b"\x20" + sid + b"\xc0\x2f\x00" + b"\x00\x09\xff\x01\x00\x01\x00\x00\x17\x00\x00"
        msg = b"\x16\x03\x03" + struct.pack(">H", len(hello) + 4) + b"\x02\x00" + struct.pack(">H", len(hello)) + hello
        msg += b"\x14\x03\x03\x00\x01\x01" + b"\x16\x03\x03\x00\x20" + os.urandom(22)
        msg += hmac_sha1(self.key, msg)[:10]
        self.sock.sendall(msg)
        fin = self.src.exact(43)
        if fin[:11] != b"\x14\x03\x03\x00\x01\x01\x16\x03\x03\x00\x20" or hmac_sha1(self.key, fin[:33])[:10] != fin[33:]:
            raise Refused("finished message")

    def read_some(self):
        if self.first_read:
            self.first_read = False
            self.handshake()
        hdr = self.src.exact(5)
        if hdr[:3] != b"\x17\x03\x03":
            raise Refused("bad record")
        return self.src.exact(struct.unpack(">H", hdr[3:5])[0])

    def write(self, data):
        out = b""
        while data:
            n = min(len(data), 4096)
            out += b"\x17\x03\x03" + struct.pack(">H", n) + data[:n]
            data = data[n:]
        self.sock.sendall(out)


OBFS = {"plain": Obfs, "http_simple": HttpObfs, "http_post": HttpObfs, "random_head": RandomHeadObfs,
        "tls1.2_ticket_auth": TlsTicketObfs, "tls1.2_ticket_fastauth": TlsTicketObfs}
OBFS_OVERHEAD = {"tls1.2_ticket_auth": 5, "tls1.2_ticket_fastauth": 5}


# ---- cipher layer over obfs ----

class CipherStream:
    def __init__(self, obfs, method):
        self.obfs, self.method = obfs, method
        self.src = Source(obfs.read_some)
        self.dec = None
        self.enc = None
        self.iv = None

    def read_some(self):
        if self.method.iv_size == 0:
            return self.src.some()
        if self.dec is None:
            self.iv = self.src.exact(self.method.iv_size)
            self.dec = self.method.make(self.iv, False)
        return self.dec.update(self.src.some())

    def write(self, data):
        if self.method.iv_size == 0:
            self.obfs.write(data)
            return
        prefix = b""
        if self.enc is None:
            iv = os.urandom(self.method.iv_size)
            self.enc = self.method.make(iv, True)
            prefix = iv
        self.obfs.write(prefix + self.enc.update(data))


# ---- protocols, server side ----

def user_table(cfg, digest):
    """uid (4 bytes LE) -> user key, from the --protocol-param value."""
    users = {}
    if cfg.protocol_param and ":" in cfg.protocol_param:
        uid, pw = cfg.protocol_param.split(":", 2)[:2]
        key = pw.encode()
        users[struct.pack("<I", int(uid))] = digest(key).digest() if digest else key
    return users


class Origin:
    def __init__(self, stream, cfg):
        self.stream, self.cfg = stream, cfg

    def read_some(self):
        return self.stream.read_some()

    def write(self, data):
        self.stream.write(data)

    @staticmethod
    def open_packet(cfg, pkt):
        return pkt, None

    @staticmethod
    def seal_packet(cfg, data, state):
        return data


def rand_header_len(src, big_endian):
    b4 = src.exact(1)[0]
    if b4 == 0xFF:
        v = src.exact(2)
        n = struct.unpack(">H" if big_endian else "<H", v)[0]
        return n - 3, b4.to_bytes(1, "big") + v
    return b4 - 1, bytes([b4])


def padding_rng():
    """The padding draws of one connection, from a fixed seed."""
    return random.Random(6900)


class AuthSha1V4(Origin):
    def __init__(self, stream, cfg):
        super().__init__(stream, cfg)
        self.src = Source(stream.read_some)
        self.first = True
        self.rng = padding_rng()

    def padding(self, n):
        # As the client pads: a full packet carries none, so no packet
        # passes the 8,191-byte limit of the reader.
        if n > 1200:
            return 0
        return self.rng.randrange(512 if n <= 400 else 256)

    def read_first(self):
        src = self.src
        head = src.exact(6)
        length = struct.unpack(">H", head[:2])[0]
        if zlib.crc32(head[:2] + b"auth_sha1_v4" + self.cfg.method.key) & 0xFFFFFFFF != struct.unpack("<I", head[2:])[0]:
            raise Refused("auth_sha1_v4 first crc")
        rest = src.exact(length - 6)
        pkt = head + rest
        key = (self.stream.iv or b"") + self.cfg.method.key
        if hmac_sha1(key, pkt[:-10])[:10] != pkt[-10:]:
            raise Refused("auth_sha1_v4 first hmac")
        p = pkt[6]
        # the padding header at byte 6 counts itself; 12 identity bytes follow
        start = (struct.unpack(">H", pkt[7:9])[0] + 6) if p == 0xFF else p + 6
        return pkt[start + 12: -10]

    def read_some(self):
        if self.first:
            self.first = False
            return self.read_first()
        src = self.src
        head = src.exact(4)
        if zlib.crc32(head[:2]) & 0xFFFF != struct.unpack("<H", head[2:])[0]:
            raise Refused("auth_sha1_v4 crc")
        length = struct.unpack(">H", head[:2])[0]
        pkt = head + src.exact(length - 4)
        if zlib.adler32(pkt[:-4]) != struct.unpack("<I", pkt[-4:])[0]:
            raise Refused("auth_sha1_v4 adler")
        p = pkt[4]
        start = (struct.unpack(">H", pkt[5:7])[0] + 4) if p == 0xFF else p + 4
        return pkt[start:-4]

    def write(self, data):
        out = b""
        while data:
            d, data = data[:8100], data[8100:]
            r = self.padding(len(d))
            length = len(d) + r + (9 if r < 128 else 11)
            hdr = struct.pack(">H", length)
            hdr += struct.pack("<H", zlib.crc32(hdr) & 0xFFFF)
            pad = (bytes([r + 1]) if r < 128 else b"\xff" + struct.pack(">H", r + 3)) + os.urandom(r)
            body = hdr + pad + d
            out += body + struct.pack("<I", zlib.adler32(body))
        self.stream.write(out)


class AuthAes128(Origin):
    def __init__(self, stream, cfg):
        super().__init__(stream, cfg)
        self.src = Source(stream.read_some)
        self.first = True
        self.hashmod = hashlib.md5 if cfg.protocol.endswith("md5") else hashlib.sha1
        self.users = user_table(cfg, self.hashmod)
        self.recv_id = 1
        self.pack_id = 1
        self.user_key = None
        self.rng = padding_rng()
        self.overhead = 9 + OBFS_OVERHEAD.get(cfg.obfs, 0)

    def padding(self, n, total):
        # As the client pads a packet of n bytes in a write of total bytes:
        # a full 8,100-byte packet gets at most 31, inside the 8,191 limit.
        if total >= 32768 - self.overhead:
            return 0
        v = 1451 - n
        if v == 0:
            return 0
        if v < 0:
            return int((v + 1460) * self.rng.random()) if v > -1460 else self.rng.randrange(32)
        return self.rng.randrange(v) if n > 900 else int(v * self.rng.random())

    def mac(self, k, d):
        return hmac.new(k, d, self.hashmod).digest()

    def read_first(self):
        src = self.src
        head = src.exact(7)
        key1 = (self.stream.iv or b"") + self.cfg.method.key
        if self.mac(key1, head[:1])[:6] != head[1:7]:
            raise Refused("auth_aes128 mac1")
        uid_block = src.exact(20)
        if self.mac(key1, uid_block)[:4] != src.exact(4):
            raise Refused("auth_aes128 mac2")
        uid = uid_block[:4]
        self.user_key = self.users.get(uid, self.cfg.method.key)
        aes_key = evp_bytes_to_key(base64.b64encode(self.user_key) + self.cfg.protocol.encode(), 16)
        dec = Cipher(algorithms.AES(aes_key), modes.ECB()).decryptor()
        block = dec.update(uid_block[4:]) + dec.finalize()
        total, r = struct.unpack("<HH", block[12:16])
        rest = src.exact(total - 31)
        pkt = head + uid_block + self.mac(key1, uid_block)[:4] + rest
        if self.mac(self.user_key, pkt[:-4])[:4] != pkt[-4:]:
            raise Refused("auth_aes128 mac3")
        return pkt[31 + r: -4]

    def read_some(self):
        if self.first:
            self.first = False
            return self.read_first()
        k = self.user_key + struct.pack("<I", self.recv_id)
        head = self.src.exact(4)
        if self.mac(k, head[:2])[:2] != head[2:]:
            raise Refused("auth_aes128 data mac")
        length = struct.unpack("<H", head[:2])[0]
        pkt = head + self.src.exact(length - 4)
        if self.mac(k, pkt[:-4])[:4] != pkt[-4:]:
            raise Refused("auth_aes128 data checksum")
        self.recv_id += 1
        p = pkt[4]
        start = (struct.unpack("<H", pkt[5:7])[0] + 4) if p == 0xFF else p + 4
        return pkt[start:-4]

    def write(self, data):
        out = b""
        total = len(data)
        while data:
            d, data = data[:8100], data[8100:]
            k = self.user_key + struct.pack("<I", self.pack_id)
            self.pack_id += 1
            r = self.padding(len(d), total)
            length = len(d) + r + (9 if r < 128 else 11)
            hdr = struct.pack("<H", length)
            hdr += self.mac(k, hdr)[:2]
            pad = (bytes([r + 1]) if r < 128 else b"\xff" + struct.pack("<H", r + 3)) + os.urandom(r)
            body = hdr + pad + d
            out += body + self.mac(k, body)[:4]
        self.stream.write(out)

    @staticmethod
    def open_packet(cfg, pkt):
        hashmod = hashlib.md5 if cfg.protocol.endswith("md5") else hashlib.sha1
        users = user_table(cfg, hashmod)
        if len(pkt) < 8:
            raise Refused("short auth_aes128 datagram")
        uid = pkt[-8:-4]
        key = users.get(uid, cfg.method.key)
        if hmac.new(key, pkt[:-4], hashmod).digest()[:4] != pkt[-4:]:
            raise Refused("auth_aes128 datagram checksum")
        return pkt[:-8], None

    @staticmethod
    def seal_packet(cfg, data, state):
        hashmod = hashlib.md5 if cfg.protocol.endswith("md5") else hashlib.sha1
        return data + hmac.new(cfg.method.key, data, hashmod).digest()[:4]


def chain_rc4(user_key, h):
    return rc4(evp_bytes_to_key(base64.b64encode(user_key) + base64.b64encode(h), 16))


def start_pos(g, r):
    return 0 if r == 0 else (g.next() % 8589934609) % r


class AuthChain(Origin):
    def __init__(self, stream, cfg):
        super().__init__(stream, cfg)
        self.src = Source(stream.read_some)
        self.first = True
        self.users = user_table(cfg, None)
        self.b = cfg.protocol == "auth_chain_b"
        self.recv_id = 1
        self.pack_id = 1
        self.g_client = XorShift()
        self.g_server = XorShift()
        self.first_reply = True

    def band(self, n, g):
        if n > 1300:
            return g.next() % 31
        if n > 900:
            return g.next() % 127
        if n > 400:
            return g.next() % 521
        return g.next() % 1021

    def sizes(self):
        g = XorShift()
        g.init_bin(self.cfg.method.key)
        lists = []
        for mod, add in ((8, 4), (16, 8)):
            c = g.next() % mod + add
            lists.append(sorted(g.next() % 2340 % 2040 % 1440 for _ in range(c)))
        return lists

    def rand_len(self, n, h, g):
        if not self.b:
            if n > 1440:
                return 0
            g.init_bin_len(h, n)
            return self.band(n, g)
        if n >= 1440:
            return 0
        g.init_bin_len(h, n)
        t = n + self.overhead
        f2 = q2 = 0
        for lst in self.lists:
            q = next((i for i, v in enumerate(lst) if v >= t), len(lst))
            f = q + g.next() % len(lst)
            if f < len(lst):
                return lst[f] - t
            f2, q2 = f, q
        if f2 < q2 + len(self.lists[1]) - 1:
            return 0
        return self.band(n, g)

    def read_first(self):
        src = self.src
        rnd = src.exact(4)
        key1 = (self.stream.iv or b"") + self.cfg.method.key
        self.last_client = hmac_md5(key1, rnd)
        if src.exact(8) != self.last_client[:8]:
            raise Refused("auth_chain first hash")
        masked = src.exact(4)
        uid = bytes(a ^ b for a, b in zip(masked, self.last_client[8:12]))
        self.user_key = self.users.get(uid, self.cfg.method.key)
        block = src.exact(16)
        self.last_server = hmac_md5(self.user_key, masked + block)
        if src.exact(4) != self.last_server[:4]:
            raise Refused("auth_chain first server hash")
        aes_key = evp_bytes_to_key(base64.b64encode(self.user_key) + self.cfg.protocol.encode(), 16)
        dec = Cipher(algorithms.AES(aes_key), modes.ECB()).decryptor()
        plain = dec.update(block) + dec.finalize()
        self.overhead = struct.unpack("<H", plain[12:14])[0]
        if self.b:
            self.lists = self.sizes()
        self.dec = chain_rc4(self.user_key, self.last_client)
        self.enc = chain_rc4(self.user_key, self.last_client)

    def read_some(self):
        if self.first:
            self.first = False
            self.read_first()
        while True:
            k = self.user_key + struct.pack("<I", self.recv_id)
            head = self.src.exact(2)
            n = struct.unpack("<H", head)[0] ^ struct.unpack("<H", self.last_client[14:16])[0]
            r = self.rand_len(n, self.last_client, self.g_client)
            body = self.src.exact(r + n)
            mac = self.src.exact(2)
            h = hmac_md5(k, head + body)
            if h[:2] != mac:
                raise Refused("auth_chain data mac")
            pos = start_pos(self.g_client, r) if (n > 0 and r > 0) else 0
            self.last_client = h
            self.recv_id += 1
            if n:
                return self.dec.update(body[pos: pos + n])

    def write(self, data):
        out = b""
        if self.first_reply:
            self.first_reply = False
            data = os.urandom(2) + data
        while data:
            d, data = data[:2800], data[2800:]
            k = self.user_key + struct.pack("<I", self.pack_id)
            self.pack_id += 1
            hdr = struct.pack("<H", len(d) ^ struct.unpack("<H", self.last_server[14:16])[0])
            r = self.rand_len(len(d), self.last_server, self.g_server)
            enc = self.enc.update(d)
            if r:
                p = start_pos(self.g_server, r)
                body = os.urandom(p) + enc + os.urandom(r - p)
            else:
                body = enc
            self.last_server = hmac_md5(k, hdr + body)
            out += hdr + body + self.last_server[:2]
        self.stream.write(out)

    @staticmethod
    def open_packet(cfg, pkt):
        users = user_table(cfg, None)
        if len(pkt) < 9:
            raise Refused("short auth_chain datagram")
        h = hmac_md5(cfg.method.key, pkt[-8:-5])
        uid = bytes(a ^ b for a, b in zip(pkt[-5:-1], h[:4]))
        user_key = users.get(uid, cfg.method.key)
        if hmac_md5(user_key, pkt[:-1])[0] != pkt[-1]:
            raise Refused("auth_chain datagram check")
        g = XorShift()
        g.init_bin(h)
        r = g.next() % 127
        if len(pkt) < r + 8:
            raise Refused("auth_chain datagram padding")
        return chain_rc4(user_key, h).update(pkt[: len(pkt) - r - 8]), user_key

    @staticmethod
    def seal_packet(cfg, data, user_key):
        tail = os.urandom(7)
        h = hmac_md5(cfg.method.key, tail)
        g = XorShift()
        g.init_bin(h)
        r = g.next() % 127
        out = chain_rc4(user_key, h).update(data) + os.urandom(r) + tail
        return out + hmac_md5(user_key, out)[:1]


PROTOCOLS = {"origin": Origin, "auth_sha1_v4": AuthSha1V4, "auth_aes128_md5": AuthAes128,
             "auth_aes128_sha1": AuthAes128, "auth_chain_a": AuthChain, "auth_chain_b": AuthChain}


# ---- relaying ----

def parse_addr(buf):
    """(host, port, length) of a SOCKS address at the start of buf, or None."""
    if not buf:
        return None
    t = buf[0] & 0x0F
    if t == 1 and len(buf) >= 7:
        return socket.inet_ntop(socket.AF_INET, buf[1:5]), struct.unpack(">H", buf[5:7])[0], 7
    if t == 4 and len(buf) >= 19:
        return socket.inet_ntop(socket.AF_INET6, buf[1:17]), struct.unpack(">H", buf[17:19])[0], 19
    if t == 3 and len(buf) >= 2 and len(buf) >= 4 + buf[1]:
        n = buf[1]
        return buf[2: 2 + n].decode(), struct.unpack(">H", buf[2 + n: 4 + n])[0], 4 + n
    return None


def encode_addr(host, port):
    try:
        return b"\x01" + socket.inet_pton(socket.AF_INET, host) + struct.pack(">H", port)
    except OSError:
        return b"\x04" + socket.inet_pton(socket.AF_INET6, host) + struct.pack(">H", port)


def handle_tcp(conn, cfg):
    target = None
    try:
        obfs = OBFS[cfg.obfs](conn, cfg)
        stream = CipherStream(obfs, cfg.method)
        proto = PROTOCOLS[cfg.protocol](stream, cfg)
        first = b""
        while True:
            first += proto.read_some()
            a = parse_addr(first)
            if a:
                break
            if len(first) > 300:
                raise Refused("no address")
        host, port, n = a
        target = socket.create_connection((host, port), timeout=10)
        target.settimeout(None)
        if first[n:]:
            target.sendall(first[n:])

        def back():
            try:
                while True:
                    d = target.recv(65536)
                    if not d:
                        break
                    proto.write(d)
            except OSError:
                pass
            try:
                conn.shutdown(socket.SHUT_WR)
            except OSError:
                pass

        threading.Thread(target=back, daemon=True).start()
        while True:
            d = proto.read_some()
            if d:
                target.sendall(d)
    except EOFError:
        if target:
            try:
                target.shutdown(socket.SHUT_WR)
            except OSError:
                pass
            return
    except (Refused, ValueError, KeyError, IndexError, struct.error) as e:
        log("refused:", e)
    except OSError as e:
        log("tcp:", e)
    try:
        conn.close()
    except OSError:
        pass


def serve_udp(sock, cfg):
    proto = PROTOCOLS[cfg.protocol]
    peers = {}

    def replies(client, out, state):
        while True:
            try:
                d, src = out.recvfrom(65536)
            except OSError:
                return
            inner = proto.seal_packet(cfg, encode_addr(src[0], src[1]) + d, state)
            sock.sendto(cfg.method.seal(inner), client)

    while True:
        pkt, client = sock.recvfrom(65536)
        try:
            inner, state = proto.open_packet(cfg, cfg.method.open(pkt))
            a = parse_addr(inner)
            if not a:
                raise Refused("datagram without address")
            host, port, n = a
            if client not in peers:
                out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                peers[client] = out
                threading.Thread(target=replies, args=(client, out, state), daemon=True).start()
            peers[client].sendto(inner[n:], (host, port))
        except (Refused, ValueError, IndexError, struct.error) as e:
            log("udp refused:", e)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--password", required=True)
    ap.add_argument("--method", required=True)
    ap.add_argument("--obfs", required=True)
    ap.add_argument("--obfs-param", default="")
    ap.add_argument("--protocol", required=True)
    ap.add_argument("--protocol-param", default="")
    ap.add_argument("--udp", action="store_true")
    ap.add_argument("--port-file", required=True)
    cfg = ap.parse_args()
    cfg.method = StreamMethod(cfg.method, cfg.password.encode())
    if cfg.obfs not in OBFS or cfg.protocol not in PROTOCOLS:
        raise SystemExit("unknown obfs or protocol")

    for _ in range(20):
        tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        tcp.bind(("127.0.0.1", 0))
        port = tcp.getsockname()[1]
        udp = None
        if cfg.udp:
            udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                udp.bind(("127.0.0.1", port))
            except OSError:
                tcp.close()
                udp.close()
                continue
        break
    else:
        raise SystemExit("no port for TCP and UDP")
    tcp.listen(64)
    if udp:
        threading.Thread(target=serve_udp, args=(udp, cfg), daemon=True).start()
    tmp = cfg.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(port))
    os.rename(tmp, cfg.port_file)
    while True:
        conn, _ = tcp.accept()
        threading.Thread(target=handle_tcp, args=(conn, cfg), daemon=True).start()


if __name__ == "__main__":
    main()
