#!/usr/bin/python3
"""A forwarder on 127.0.0.1 that holds back what the client sends.

usage: delay_forwarder.py tcp|udp UPSTREAM_PORT DELAY_MS

Listens on a port of its own choosing and prints "port N" once it does.
Every chunk (TCP) or datagram (UDP) from a client reaches 127.0.0.1:UPSTREAM
DELAY_MS later, in order; answers go back at once.
"""
import asyncio
import sys


async def serve_tcp(upstream, delay):
    async def pipe(src, dst, wait):
        try:
            while True:
                chunk = await src.read(65536)
                if not chunk:
                    break
                if wait:
                    await asyncio.sleep(wait)
                dst.write(chunk)
                await dst.drain()
        except (OSError, asyncio.CancelledError):
            pass
        finally:
            try:
                dst.write_eof()
            except (OSError, RuntimeError):
                pass

    async def handle(reader, writer):
        try:
            ureader, uwriter = await asyncio.open_connection("127.0.0.1", upstream)
        except OSError:
            writer.close()
            return
        await asyncio.gather(pipe(reader, uwriter, delay), pipe(ureader, writer, 0))
        writer.close()
        uwriter.close()

    server = await asyncio.start_server(handle, "127.0.0.1", 0)
    return server.sockets[0].getsockname()[1]


class Upstream(asyncio.DatagramProtocol):
    def __init__(self, front, client):
        self.front, self.client = front, client

    def datagram_received(self, data, addr):
        self.front.transport.sendto(data, self.client)


class Front(asyncio.DatagramProtocol):
    def __init__(self, upstream, delay):
        self.upstream, self.delay, self.ups = upstream, delay, {}

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        loop = asyncio.get_running_loop()
        if addr not in self.ups:
            self.ups[addr] = asyncio.ensure_future(
                loop.create_datagram_endpoint(lambda: Upstream(self, addr),
                                              remote_addr=("127.0.0.1", self.upstream)))
        up = self.ups[addr]
        loop.call_later(self.delay, lambda: asyncio.ensure_future(self.send(up, data)))

    async def send(self, up, data):
        transport, _ = await up
        transport.sendto(data)


async def main():
    kind, upstream, delay = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]) / 1000.0
    loop = asyncio.get_running_loop()
    if kind == "tcp":
        port = await serve_tcp(upstream, delay)
    else:
        transport, _ = await loop.create_datagram_endpoint(lambda: Front(upstream, delay),
                                                           local_addr=("127.0.0.1", 0))
        port = transport.get_extra_info("sockname")[1]
    print("port", port, flush=True)
    await asyncio.Event().wait()


asyncio.run(main())
