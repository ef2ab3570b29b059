#!/usr/bin/python3
"""A gRPC peer for the gun transport's interop tests, on python3-grpcio.

server: serves /<service>/Tun as a raw bidirectional stream (a generic
        handler, no generated code): every message's bytes field comes back
        in a message of its own.
client: opens /<service>/Tun on a server, sends --count messages of --size
        bytes (a fixed pattern), each once the previous one has come back
        whole, and checks the echoes; exit status 0 only when every byte
        came back in order. A server that ends its response without a
        grpc-status trailer makes grpcio report an error ("Stream
        removed") and drop messages it has not handed out yet: so the
        client half-closes only after the last echo is in. The line
        printed names the call's end.

A message is the protobuf form of one bytes field 1 (tag 0x0A, varint
length, bytes); the gRPC framing around it is grpcio's.
"""
import argparse
import queue
import sys

import grpc
from concurrent import futures


def encode(data):
    n = len(data)
    out = bytearray([0x0A])
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out) + data


def decode(msg):
    if not msg:
        return b""
    if msg[0] != 0x0A:
        raise ValueError("not field 1")
    n, shift, i = 0, 0, 1
    while True:
        b = msg[i]
        i += 1
        n |= (b & 0x7F) << shift
        shift += 7
        if b < 0x80:
            break
    if len(msg) - i != n:
        raise ValueError("length mismatch")
    return msg[i:]


def path_parts(service):
    # "/a/b" is a whole path; anything else is /<service>/Tun.
    if service.startswith("/"):
        _, svc, method = service.split("/", 2)
        return svc, method
    return service, "Tun"


def serve(args):
    svc, method = path_parts(args.service)

    def tun(requests, context):
        for m in requests:
            yield encode(decode(m))

    handler = grpc.method_handlers_generic_handler(
        svc, {method: grpc.stream_stream_rpc_method_handler(tun)})
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=8))
    server.add_generic_rpc_handlers((handler,))
    addr = "127.0.0.1:%d" % args.port
    if args.cert:
        creds = grpc.ssl_server_credentials(
            [(open(args.key, "rb").read(), open(args.cert, "rb").read())])
        server.add_secure_port(addr, creds)
    else:
        server.add_insecure_port(addr)
    server.start()
    print("ready", flush=True)
    server.wait_for_termination()


def pattern(i, size):
    return bytes((i * 31 + j) & 0xFF for j in range(size))


def client(args):
    svc, method = path_parts(args.service)
    channel = grpc.insecure_channel("127.0.0.1:%d" % args.port)
    call = channel.stream_stream("/%s/%s" % (svc, method))
    sent = [pattern(i, args.size) for i in range(args.count)]
    # One token per message whose echo is in whole; the request side waits
    # for it before the next message (None: the call ended early).
    echoed = queue.Queue()

    def requests():
        for s in sent:
            yield encode(s)
            if echoed.get() is None:
                return

    parts = []
    end = "OK"
    have, done = 0, 0
    if args.size == 0:  # empty messages may come back as nothing at all
        for _ in sent:
            echoed.put(True)
    try:
        for m in call(requests()):
            parts.append(decode(m))
            have += len(parts[-1])
            while args.size and done < args.count and have >= (done + 1) * args.size:
                done += 1
                echoed.put(True)
    except grpc.RpcError as e:
        end = "%s %s" % (e.code().name, e.details())
    echoed.put(None)
    got = b"".join(parts)
    want = b"".join(sent)
    if got != want:
        print("echo mismatch: got %d bytes, want %d (%s)" % (len(got), len(want), end), file=sys.stderr)
        return 1
    print("ok %d (%s)" % (len(got), end), flush=True)
    return 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["server", "client"])
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--service", default="GunService")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--count", type=int, default=8)
    p.add_argument("--size", type=int, default=1000)
    args = p.parse_args()
    if args.mode == "server":
        serve(args)
        return 0
    return client(args)


if __name__ == "__main__":
    sys.exit(main())
