#!/usr/bin/env python3
"""Runs orbel-collector under each attack on its memory and prints, for each, its peak and
after-memory next to its caps, and the latency of honest posts made meanwhile.

    tools/collector-attacks.py build/tools/collector/orbel-collector [attack ...] [-- flag ...]

Flags after "--" go to each collector (--status 200, say, to see what storing costs).

Attacks (all by default):
  none         no attack: the honest posts' own floor, in the same run
  slow-heads   4 connections that send a head declaring 67108864 bytes and nothing else,
               reconnecting as soon as they are closed
  tiny-items   8 posts of 33.6 MB of "a=1&a=1...", then 25 of 9.9 MB, all at once
  at-limit     64 connections posting bodies of 100,000 tiny items (the limit) again and again
  tls-silent   10,000 TLS connections that never send (on a TLS collector)
  tls-idle     10,000 TLS connections that finish the handshake and then wait

Each attack gets a fresh collector on a fresh SQLite file. Two honest clients post small
reports on connections of their own all along; their answers must all be 2xx. The collector's
memory is read from /proc (VmHWM: the peak; VmRSS after the attack has ended and the process
has had 3 s to give memory back). The machine is shared: latencies are only comparable to the
"none" row of the same run.
"""
import asyncio
import http.client
import os
import ssl
import subprocess
import sys
import tempfile
import threading
import time

ATTACK_SECONDS = 12
HONEST_CLIENTS = 2
# The attacks come from another address than the honest clients, as from another machine.
ATTACKER = ("127.0.0.2", 0)
CAPS = "caps: bodies 256 MiB (one address 64 MiB), writer queue 256 MiB, --max-items 100000"


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


class Collector:
    def __init__(self, binary, directory, tls, flags):
        self.tls = tls
        args = [binary, "--port", "0", "--db", os.path.join(directory, "reports.db")] + flags
        if tls:
            self.cert = os.path.join(directory, "cert.pem")
            key = os.path.join(directory, "key.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days",
                            "1", "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", self.cert],
                           check=True, capture_output=True)
            args += ["--tls-cert", self.cert, "--tls-key", key]
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        text=True)
        line = self.process.stdout.readline()
        self.port = int(line.rsplit(":", 1)[1])

    def context(self):
        context = ssl.create_default_context(cafile=self.cert)
        context.check_hostname = False
        return context

    def stop(self):
        self.process.terminate()
        self.process.wait(30)


class HonestClient(threading.Thread):
    """Posts a small report, waits for its answer, and again, on a kept connection."""

    def __init__(self, collector, number):
        super().__init__(daemon=True)
        self.collector = collector
        self.number = number
        self.latencies = []
        self.statuses = {}
        self.stopping = threading.Event()

    def connection(self):
        if self.collector.tls:
            return http.client.HTTPSConnection("127.0.0.1", self.collector.port, timeout=60,
                                               context=self.collector.context())
        return http.client.HTTPConnection("127.0.0.1", self.collector.port, timeout=60)

    def run(self):
        connection = self.connection()
        sent = 0
        while not self.stopping.is_set():
            body = f"type=honest&client={self.number}&n={sent}"
            started = time.monotonic()
            try:
                connection.request("POST", "/report", body,
                                   {"Content-Type": "application/x-www-form-urlencoded"})
                response = connection.getresponse()
                response.read()
                status = response.status
            except (OSError, http.client.HTTPException):
                status = 0
                connection.close()
                connection = self.connection()
            self.latencies.append(time.monotonic() - started)
            self.statuses[status] = self.statuses.get(status, 0) + 1
            sent += 1
            time.sleep(0.01)


async def slow_heads(collector, until):
    async def one():
        while time.monotonic() < until:
            try:
                reader, writer = await asyncio.open_connection("127.0.0.1", collector.port, local_addr=ATTACKER)
                writer.write(b"POST /report HTTP/1.1\r\nHost: x\r\nContent-Length: 67108864\r\n\r\n")
                await writer.drain()
                try:
                    await asyncio.wait_for(reader.read(), max(0.01, until - time.monotonic()))
                except asyncio.TimeoutError:
                    pass
                writer.close()
            except OSError:
                await asyncio.sleep(0.05)
    await asyncio.gather(*(one() for _ in range(4)))


async def post_body(collector, body):
    """The status line of the answer; a refusal may come (and the connection close) early."""
    reader, writer = await asyncio.open_connection("127.0.0.1", collector.port, local_addr=ATTACKER)
    try:
        writer.write(b"POST /report HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(body))
        writer.write(body)
        await writer.drain()
    except OSError:
        pass
    try:
        line = await reader.readline()
    except OSError:
        line = b""
    writer.close()
    return line


async def tiny_items(collector, until):
    for count, size in ((8, 33_600_000), (25, 9_900_000)):
        body = b"a=1&" * (size // 4 - 1) + b"a=1"
        await asyncio.gather(*(post_body(collector, body) for _ in range(count)))


async def at_limit(collector, until):
    body = b"&".join([b"type=limit"] + [b"a=1"] * 99_999)

    async def one():
        while time.monotonic() < until:
            await post_body(collector, body)
    await asyncio.gather(*(one() for _ in range(64)))


async def tls_connections(collector, until, handshake):
    context = collector.context()
    opened = []

    async def one():
        try:
            if handshake:
                _, writer = await asyncio.open_connection("127.0.0.1", collector.port,
                                                          ssl=context, local_addr=ATTACKER)
            else:
                _, writer = await asyncio.open_connection("127.0.0.1", collector.port, local_addr=ATTACKER)
            opened.append(writer)
        except (OSError, ssl.SSLError):
            pass

    for start in range(0, 10_000, 500):
        await asyncio.gather(*(one() for _ in range(500)))
    while time.monotonic() < until:
        await asyncio.sleep(0.1)
    for writer in opened:
        writer.close()
    return f"{len(opened)} connections"


ATTACKS = {
    "none": (False, None),
    "slow-heads": (False, slow_heads),
    "tiny-items": (False, tiny_items),
    "at-limit": (False, at_limit),
    "tls-silent": (True, lambda c, u: tls_connections(c, u, False)),
    "tls-idle": (True, lambda c, u: tls_connections(c, u, True)),
}


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))] if ordered else 0.0


def run(binary, name, flags):
    tls, attack = ATTACKS[name]
    with tempfile.TemporaryDirectory() as directory:
        collector = Collector(binary, directory, tls, flags)
        time.sleep(0.5)
        start_rss = status_kib(collector.process.pid, "VmRSS")
        honest = [HonestClient(collector, i) for i in range(HONEST_CLIENTS)]
        for client in honest:
            client.start()
        until = time.monotonic() + ATTACK_SECONDS
        note = asyncio.run(attack(collector, until)) if attack else None
        while time.monotonic() < until:
            time.sleep(0.1)
        for client in honest:
            client.stopping.set()
        for client in honest:
            client.join()
        time.sleep(3)
        peak = status_kib(collector.process.pid, "VmHWM")
        after = status_kib(collector.process.pid, "VmRSS")
        collector.stop()
    latencies = [l for client in honest for l in client.latencies]
    statuses = {}
    for client in honest:
        for status, count in client.statuses.items():
            statuses[status] = statuses.get(status, 0) + count
    print(f"{name:11} start {start_rss / 1024:6.0f} MiB  peak {peak / 1024:6.0f} MiB  "
          f"after {after / 1024:6.0f} MiB  honest {len(latencies):5} posts "
          f"{dict(sorted(statuses.items()))}  p50 {percentile(latencies, 0.5) * 1000:7.1f} ms  "
          f"p99 {percentile(latencies, 0.99) * 1000:7.1f} ms" + (f"  ({note})" if note else ""),
          flush=True)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    binary = sys.argv[1]
    rest = sys.argv[2:]
    flags = rest[rest.index("--") + 1:] if "--" in rest else []
    names = (rest[:rest.index("--")] if "--" in rest else rest) or list(ATTACKS)
    print(CAPS)
    for name in names:
        run(binary, name, flags)


if __name__ == "__main__":
    main()
