#!/usr/bin/env python3
"""Prints the table of one tools/bench-network.sh run (markdown), the medians of its rounds.

Usage: bench-network-table.py RUNS.tsv "SERVERS RUN"
RUNS.tsv has one line per run: set round trip (ms), protocol, server, client, the client's
Google Benchmark JSON file, and the log of the ping that ran beside it.
"""
import json
import re
import statistics
import sys

CLIENT_THREADS = 10
CLIENTS = [("LibraryDrain", "OrbelReport"), ("KeepAliveFloor", "keep-alive floor"),
           ("NewConnectionPerPost", "new connection per post")]
SERVERS = [("plain", "keep-alive server"), ("collector", "orbel-collector"),
           ("reconnect", "keep-alive server, 25 posts per connection")]
ALWAYS_RUN = {"plain", "reconnect"}


def counters(path):
    try:
        with open(path) as f:
            run = json.load(f)["benchmarks"][0]
    except (OSError, ValueError, IndexError, KeyError):
        return None
    if run.get("error_occurred"):
        return None
    return run


def ping_ms(path):
    try:
        with open(path) as f:
            times = [float(t) for t in re.findall(r"time=([0-9.]+) ms", f.read())]
    except OSError:
        return None
    return statistics.median(times) if times else None


def spread(values, fmt):
    low, high = min(values), max(values)
    return fmt(low) if low == high else f"{fmt(low)}-{fmt(high)}"


def main():
    groups = {}
    failed = []
    with open(sys.argv[1]) as f:
        for line in f:
            rtt, protocol, server, client, result, ping = line.rstrip("\n").split("\t")
            run = counters(result)
            if run is None:
                failed.append(f"{rtt} ms {protocol} {server} {client}")
                continue
            groups.setdefault((int(rtt), protocol, server, client), []).append((run, ping_ms(ping)))
    servers_run = sys.argv[2].split() if len(sys.argv) > 2 else []

    def rate(key):
        runs = groups.get(key)
        return statistics.median(r["reports_per_s"] for r, _ in runs) if runs else None

    print("| link RTT (measured) | protocol | server | client | reports/s | ratio to 10/RTT "
          "| library / keep-alive floor | library / new connection | connections opened | TLS resumed |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for rtt in sorted({k[0] for k in groups}):
        for protocol in ("http", "https"):
            for server, server_name in SERVERS:
                for client, client_name in CLIENTS:
                    key = (rtt, protocol, server, client)
                    runs = groups.get(key)
                    if not runs:
                        continue
                    pings = [p for _, p in runs if p is not None]
                    measured = statistics.median(pings) if pings else float(rtt)
                    rates = [r["reports_per_s"] for r, _ in runs]
                    median_rate = statistics.median(rates)
                    limit = CLIENT_THREADS / (measured / 1000.0)
                    to_floor = to_new = ""
                    if client == "LibraryDrain":
                        floor = rate((rtt, protocol, server, "KeepAliveFloor"))
                        new = rate((rtt, protocol, server, "NewConnectionPerPost"))
                        to_floor = f"{median_rate / floor:.2f}x" if floor else ""
                        to_new = f"{median_rate / new:.2f}x" if new else ""
                    connections = spread([int(r["connections"]) for r, _ in runs], str)
                    if protocol == "http":
                        resumed = "-"
                    elif all(r["tls_resumed"] >= 0 for r, _ in runs):
                        resumed = (spread([int(r["tls_resumed"]) for r, _ in runs], str) + " of "
                                   + spread([int(r["server_connections"]) for r, _ in runs], str))
                    else:
                        resumed = "not counted"
                    print(f"| {measured:.1f} ms (set {rtt}) | {protocol.upper()} | {server_name} "
                          f"| {client_name} | {median_rate:.0f} ({spread(rates, lambda v: f'{v:.0f}')}) "
                          f"| {median_rate / limit:.2f}x | {to_floor} | {to_new} | {connections} | {resumed} |")
    rounds = max((len(runs) for runs in groups.values()), default=0)
    print()
    print(f"{rounds} rounds of 500 reports of 1 KB each; reports/s is the median (range in brackets).")
    for server, server_name in SERVERS:
        if server not in servers_run and server not in ALWAYS_RUN:
            print(f"{server_name}: not run.")
    for run in failed:
        print(f"failed: {run}")


if __name__ == "__main__":
    main()
