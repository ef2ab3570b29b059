#!/usr/bin/env python3
"""Writes HRS rule-set files for the content tests, built from the layout
alone (struct for the fields, the zstd tool for compression), so the tests
never check the engine's reader against the engine's own writer.

Usage: make_hrs.py < specs.json, a list of specs; each names its file in
"out". The other keys (all optional):
  behavior     0 domain, 1 ipcidr (default: 1 with ranges, else 0)
  domains      domain names: a level-order succinct trie of their reversed,
               lower-cased bytes (leaf bits, label bitmap, label bytes)
  ranges       [first, last] address pairs (IPv4 written IPv4-mapped)
  range_run    that many one-address IPv4 ranges from 10.0.0.0, one apart
  leaves, bitmap, labels   the domain arrays as given (lists of 64-bit
               words, hex bytes), instead of domains
  count        the rule count (default: the number of entries)
  extra        hex bytes of extra data; extra_len overrides its length;
               extra_zeros that many zero bytes instead
  magic        hex of the four magic bytes (default 48525301)
  version      the payload's version byte (default 1)
  counts       overrides of the arrays' element counts, in order
  trailing     hex bytes after the last array
  raw          write the bytes uncompressed
  zstd         extra arguments for the zstd tool
"""
import ipaddress
import json
import struct
import subprocess
import sys


def trie(domains):
    keys = sorted({d.lower()[::-1].encode() for d in domains})
    leaves, bitmap, labels = set(), set(), bytearray()
    queue = [(0, len(keys), 0)]
    bit = 0
    v = 0
    while v < len(queue):
        start, end, level = queue[v]
        if len(keys[start]) == level:
            leaves.add(v)
            start += 1
        j = start
        while j < end:
            c = keys[j][level]
            k = j + 1
            while k < end and keys[k][level] == c:
                k += 1
            labels.append(c)
            bit += 1
            queue.append((j, k, level + 1))
            j = k
        bitmap.add(bit)
        bit += 1
        v += 1
    return words(leaves, len(queue)), words(bitmap, bit), bytes(labels)


def words(bits, size):
    out = [0] * ((size + 63) // 64)
    for b in bits:
        out[b // 64] |= 1 << (b % 64)
    return out


def address16(text):
    a = ipaddress.ip_address(text)
    if a.version == 4:
        return b"\0" * 10 + b"\xff\xff" + a.packed
    return a.packed


def write(spec):
    behavior = spec.get("behavior", 1 if "ranges" in spec or "range_run" in spec else 0)
    arrays = []  # (count, element bytes)
    if "ranges" in spec or "range_run" in spec:
        ranges = spec.get("ranges", [])
        data = b"".join(address16(a) + address16(b) for a, b in ranges)
        base = int(ipaddress.ip_address("10.0.0.0"))
        run = spec.get("range_run", 0)
        data += b"".join(2 * (b"\0" * 10 + b"\xff\xff" + struct.pack(">I", base + 2 * i)) for i in range(run))
        entries = len(ranges) + run
        arrays.append((entries, data))
    else:
        if "domains" in spec:
            leaves, bitmap, labels = trie(spec["domains"])
            entries = len(set(spec["domains"]))
        else:
            leaves, bitmap = spec.get("leaves", []), spec.get("bitmap", [])
            labels = bytes.fromhex(spec.get("labels", ""))
            entries = 1
        arrays.append((len(leaves), b"".join(struct.pack(">Q", w) for w in leaves)))
        arrays.append((len(bitmap), b"".join(struct.pack(">Q", w) for w in bitmap)))
        arrays.append((len(labels), labels))
    counts = spec.get("counts", [])
    extra = bytes.fromhex(spec.get("extra", "")) or bytes(spec.get("extra_zeros", 0))
    out = bytearray(bytes.fromhex(spec.get("magic", "48525301")))
    out += struct.pack(">BQQ", behavior, spec.get("count", entries), spec.get("extra_len", len(extra)))
    out += extra
    out.append(spec.get("version", 1))
    for i, (n, data) in enumerate(arrays):
        out += struct.pack(">Q", counts[i] if i < len(counts) else n) + data
    out += bytes.fromhex(spec.get("trailing", ""))
    if spec.get("raw"):
        data = bytes(out)
    else:
        data = subprocess.run(["zstd", "-q", "-c"] + spec.get("zstd", []), input=bytes(out),
                              stdout=subprocess.PIPE, check=True).stdout
    with open(spec["out"], "wb") as f:
        f.write(data)


for one in json.load(sys.stdin):
    write(one)
