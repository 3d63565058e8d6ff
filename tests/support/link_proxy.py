#!/usr/bin/env python3
"""A link between a client and a server on loopback, as a user's line is:
a round trip per connection and a rate per direction, shared by every
connection (this kernel has no netem). Optionally logs the HTTP requests
that cross it in plain text, with the connection each came on.

  link_proxy.py --listen PORT --upstream HOST:PORT [--rtt-ms 60]
                [--up-mbit 50] [--down-mbit 200] [--log FILE] [--port-file FILE]

A new connection pays one round trip before its first byte goes (the TCP
handshake the proxy's own accept hides); every byte pays half a round trip
each way, after waiting its turn on its direction's rate. A byte the link
holds counts against a bound (the bandwidth-delay product and some room), so
that a sender is held back as a full line holds it back.

The log gets a line "conn N" for each connection and "req N METHOD TARGET"
for each request read off it (plain HTTP only: behind TLS it sees bytes).
SIGTERM ends it.
"""

import argparse
import asyncio
import collections
import signal
import sys
import time


class Direction:
    """One way of the link: its rate, shared by every connection."""

    def __init__(self, bits_per_second, one_way_seconds):
        self.bytes_per_second = bits_per_second / 8.0 if bits_per_second > 0 else 0.0
        self.one_way = one_way_seconds
        self.free_at = 0.0

    def departure(self, size, now):
        """When the last of `size` bytes handed over now is on the wire."""
        start = max(now, self.free_at)
        if self.bytes_per_second > 0:
            self.free_at = start + size / self.bytes_per_second
        else:
            self.free_at = start
        return self.free_at

    def held_bound(self):
        rate = self.bytes_per_second if self.bytes_per_second > 0 else 1e9
        return int(rate * (2 * self.one_way + 0.05)) + (256 << 10)


class RequestLog:
    """Plain HTTP requests read off a client's byte stream."""

    def __init__(self, out, connection):
        self.out = out
        self.connection = connection
        self.buffer = b""
        self.body_left = 0

    def feed(self, data):
        if self.out is None:
            return
        while data:
            if self.body_left > 0:
                taken = min(self.body_left, len(data))
                self.body_left -= taken
                data = data[taken:]
                continue
            self.buffer += data
            data = b""
            end = self.buffer.find(b"\r\n\r\n")
            if end < 0:
                if len(self.buffer) > (64 << 10):  # not HTTP: stop looking
                    self.out = None
                return
            head = self.buffer[:end].decode("latin-1").split("\r\n")
            data = self.buffer[end + 4:]
            self.buffer = b""
            parts = head[0].split(" ")
            if len(parts) < 3 or not parts[2].startswith("HTTP/"):
                self.out = None
                return
            length = 0
            for line in head[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value.strip() or 0)
            self.body_left = length
            self.out.write("req %d %.3f %s %s\n" % (self.connection, time.time(), parts[0], parts[1]))
            self.out.flush()


async def pipe(reader, writer, direction, ready_at, log):
    """Carries one way of one connection, each piece delivered when the link
    would deliver it."""
    loop = asyncio.get_running_loop()
    pieces = collections.deque()
    held = 0
    bound = direction.held_bound()
    more = asyncio.Event()
    room = asyncio.Event()
    room.set()
    done = False

    async def take():
        nonlocal held, done
        try:
            while True:
                await room.wait()
                data = await reader.read(64 << 10)
                if not data:
                    break
                if log:
                    log.feed(data)
                now = max(loop.time(), ready_at)
                arrival = direction.departure(len(data), now) + direction.one_way
                pieces.append((arrival, data))
                held += len(data)
                if held >= bound:
                    room.clear()
                more.set()
        except (ConnectionError, OSError):
            pass
        done = True
        more.set()

    async def give():
        nonlocal held
        try:
            while True:
                if not pieces:
                    if done:
                        break
                    more.clear()
                    await more.wait()
                    continue
                arrival, data = pieces[0]
                wait = arrival - loop.time()
                if wait > 0:
                    await asyncio.sleep(wait)
                pieces.popleft()
                writer.write(data)
                await writer.drain()
                held -= len(data)
                if held < bound:
                    room.set()
            if writer.can_write_eof():
                writer.write_eof()
        except (ConnectionError, OSError):
            pass

    await asyncio.gather(take(), give())


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", type=int, required=True)
    parser.add_argument("--upstream", required=True)
    parser.add_argument("--rtt-ms", type=float, default=0)
    parser.add_argument("--up-mbit", type=float, default=0)
    parser.add_argument("--down-mbit", type=float, default=0)
    parser.add_argument("--log")
    parser.add_argument("--port-file")
    args = parser.parse_args()
    host, port = args.upstream.rsplit(":", 1)
    one_way = args.rtt_ms / 2000.0
    up = Direction(args.up_mbit * 1e6, one_way)
    down = Direction(args.down_mbit * 1e6, one_way)
    out = open(args.log, "a", encoding="ascii") if args.log else None
    count = 0

    async def serve(client_reader, client_writer):
        nonlocal count
        count += 1
        connection = count
        if out:
            out.write("conn %d %.3f\n" % (connection, time.time()))
            out.flush()
        loop = asyncio.get_running_loop()
        # The handshake's round trip, which the proxy's accept took at once.
        ready_at = loop.time() + 2 * one_way
        try:
            server_reader, server_writer = await asyncio.open_connection(host, int(port))
        except OSError:
            client_writer.close()
            return
        log = RequestLog(out, connection) if out else None
        await asyncio.gather(
            pipe(client_reader, server_writer, up, ready_at, log),
            pipe(server_reader, client_writer, down, ready_at, None),
        )
        for w in (client_writer, server_writer):
            try:
                w.close()
            except OSError:
                pass

    server = await asyncio.start_server(serve, "127.0.0.1", args.listen)
    if args.port_file:
        with open(args.port_file, "w", encoding="ascii") as f:
            f.write("%d\n" % server.sockets[0].getsockname()[1])
    stop = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set)
    async with server:
        await stop.wait()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
