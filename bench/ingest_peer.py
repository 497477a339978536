#!/usr/bin/env python3
"""The simplest durable report server worth comparing the collector with.

One asyncio loop reads HTTP/1.1 keep-alive posts; one writer thread takes every report queued
so far into one transaction (SQLite, WAL, synchronous=FULL) and answers 200 only after COMMIT
returned. It stores the key, the time and the body; a repeated key stores nothing.

Usage: ingest_peer.py DATABASE. Prints "port N" once it listens, then serves until killed.
"""
import asyncio
import queue
import sqlite3
import sys
import threading
import time


def write_forever(path, reports, loop):
    db = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=FULL")
    db.execute("CREATE TABLE IF NOT EXISTS reports (key TEXT PRIMARY KEY, received_at_ms INTEGER"
               " NOT NULL, body BLOB NOT NULL)")
    while True:
        batch = [reports.get()]
        while True:
            try:
                batch.append(reports.get_nowait())
            except queue.Empty:
                break
        db.execute("BEGIN IMMEDIATE")
        db.executemany("INSERT OR IGNORE INTO reports VALUES (?, ?, ?)",
                       [(key, received_at_ms, body) for key, received_at_ms, body, _ in batch])
        db.execute("COMMIT")
        loop.call_soon_threadsafe(answer, [done for _, _, _, done in batch])


def answer(waiting):
    for done in waiting:
        if not done.done():
            done.set_result(None)


async def serve_connection(reader, writer, reports, loop):
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            length, key = 0, None
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                name = name.strip().lower()
                if name == b"content-length":
                    length = int(value)
                elif name == b"idempotency-key":
                    key = value.strip().strip(b'"').decode()
            body = await reader.readexactly(length)
            done = loop.create_future()
            reports.put((key, int(time.time() * 1000), body, done))
            await done
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    finally:
        writer.close()


async def main(path):
    loop = asyncio.get_running_loop()
    reports = queue.SimpleQueue()
    threading.Thread(target=write_forever, args=(path, reports, loop), daemon=True).start()
    server = await asyncio.start_server(
        lambda r, w: serve_connection(r, w, reports, loop), "127.0.0.1", 0, backlog=4096)
    print("port", server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1]))
