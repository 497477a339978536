#!/usr/bin/env python3
"""Prints each benchmark figure next to its floor, as a ratio, from one `make bench` run.

Reads Google Benchmark's JSON output; with repetitions, the medians are used.
"""
import json
import re
import sys


def load(path):
    with open(path) as f:
        runs = json.load(f)["benchmarks"]
    figures = {}
    for run in runs:
        if run.get("run_type") == "aggregate" and run.get("aggregate_name") != "median":
            continue
        name = run["run_name"] if "run_name" in run else run["name"]
        name = re.sub(r"/(iterations:\d+|repeats:\d+|real_time|manual_time)", "", name)
        figures[name] = run
    return figures


def time_us(run):
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[run["time_unit"]]
    return run["real_time"] * scale


def show_time(us):
    return f"{us / 1000:.2f} ms" if us >= 1000 else f"{us:.1f} us"


def main():
    figures = load(sys.argv[1])
    rows = []

    def row(what, size, ours, floors):
        rows.append((what, size, ours, "; ".join(f for f, _ in floors), " / ".join(r for _, r in floors)))

    for products, label in ((1, "8 items, 206 B"), (20, "103 items, 3 KB")):
        synced, unsynced = figures.get(f"BM_SpoolWrite/{products}/1"), figures.get(f"BM_SpoolWrite/{products}/0")
        if synced and unsynced:
            row("spool write with its syncs", label, show_time(time_us(synced)),
                [(f"without {show_time(time_us(unsynced))}", f"{time_us(synced) / time_us(unsynced):.2f}x")])
    for gap in (0, 1000):
        for products, label in ((1, "8 items, 206 B"), (5, "28 items, 780 B"), (20, "103 items, 3 KB")):
            key = f"{products}/{gap}"
            ours = figures.get(f"BM_ReportInfo/{key}/0")
            on_host = figures.get(f"BM_ReportInfo/{key}/1")
            write = figures.get(f"BM_SpoolWriteFloor/{key}")
            synced_write = figures.get(f"BM_SpoolWriteSyncFloor/{key}")
            handoff = figures.get(f"BM_SpoolWriteHandoffFloor/{key}")
            if not (ours and on_host and write and synced_write and handoff):
                continue
            t = time_us(ours)
            h = time_us(on_host)
            when = 'back to back' if gap == 0 else '1 ms apart'
            row(f"reportInfo, host thread, {when}", label, show_time(t),
                [(f"write {show_time(time_us(write))}", f"{t / time_us(write):.2f}x"),
                 (f"write + hand-off {show_time(time_us(handoff))}", f"{t / time_us(handoff):.2f}x")])
            row(f"reportInfo syncing on the host thread, {when}", label, show_time(h),
                [(f"in the job {show_time(t)}", f"{h / t:.2f}x"),
                 (f"write + syncs {show_time(time_us(synced_write))}", f"{h / time_us(synced_write):.2f}x")])
    for files in (1000, 3000, 10000):
        ours, floor = figures.get(f"BM_ReportStartup/{files}"), figures.get(f"BM_ListingFloor/{files}")
        if ours and floor:
            row("reportStartup, host thread", f"{files:,} files", show_time(time_us(ours)),
                [(f"readdir + stat {show_time(time_us(floor))}", f"{time_us(ours) / time_us(floor):.2f}x")])
    for files, size in ((1000, 1024), (10000, 1024), (10000, 16384)):
        run = figures.get(f"BM_ReplayPeakMemory/{files}/{size}")
        if run:
            row("peak memory growth, replay + drain", f"{files:,} x {size // 1024} KB",
                f"{run['peak_growth_kB']:.0f} kB", [(f"spool {run['spool_kB'] / 1024:.0f} MB", "")])
    for files in (1000, 10000, 100000):
        run = figures.get(f"BM_ReplayFreshHost/{files}")
        if run:
            row("reportStartup in a fresh host, host thread", f"{files:,} x 40 B",
                f"{run['host_thread_ms']:.1f} ms",
                [(f"readdir + stat {run['readdir_stat_ms']:.1f} ms", f"{run['ratio']:.2f}x")])
    for files in (1000, 10000, 100000):
        run = figures.get(f"BM_ReplayFreshHost/{files}")
        if run:
            row("resident memory growth in a fresh host, replay + drain", f"{files:,} x 40 B",
                f"{run['rss_growth_kB'] / 1024:.1f} MB", [("", "")])
    for scheme, suffix in (("HTTP", ""), ("HTTPS", "Https")):
        for reports in (1000, 3000, 10000):
            ours = figures.get(f"BM_Drain{suffix}/{reports}")
            memory = figures.get(f"BM_CurlFloor{suffix}/{reports}")
            spool = figures.get(f"BM_CurlSpoolFloor{suffix}/{reports}")
            if not (ours and memory and spool):
                continue
            rate = ours["items_per_second"]
            row(f"drain over {scheme}, reports/s", f"{reports:,}", f"{rate / 1000:.1f}k/s",
                [(f"libcurl from memory {memory['items_per_second'] / 1000:.1f}k/s",
                  f"{rate / memory['items_per_second']:.2f}x"),
                 (f"libcurl from spool files {spool['items_per_second'] / 1000:.1f}k/s",
                  f"{rate / spool['items_per_second']:.2f}x")])
    for reports in (300, 3000):
        pool = figures.get(f"BM_HttpsStartDrain/reports:{reports}/threads:10")
        single = figures.get(f"BM_HttpsStartDrain/reports:{reports}/threads:1")
        if pool and single:
            row("host start draining its spool over HTTPS, CPU (wall)", f"{reports:,} reports",
                f"10 threads {pool['cpu_ms']:.0f} ms ({show_time(time_us(pool))})",
                [(f"1 thread {single['cpu_ms']:.0f} ms ({show_time(time_us(single))})",
                  f"{pool['cpu_ms'] / single['cpu_ms']:.2f}x")])
    for ascii_only in (0, 1):
        for length in (64, 4096, 262144):
            ours = figures.get(f"BM_EncodeBody/{length}/{ascii_only}")
            qt = figures.get(f"BM_QtPercentEncoding/{length}/{ascii_only}")
            if ours and qt:
                mbs = ours["bytes_per_second"] / 1e6
                qmbs = qt["bytes_per_second"] / 1e6
                row("body encoding" + (", ASCII" if ascii_only else ", mixed text"), f"{length:,} chars",
                    f"{mbs:.0f} MB/s", [(f"toPercentEncoding {qmbs:.0f} MB/s", f"{mbs / qmbs:.2f}x")])

    for products, label in ((1, "8 items, 206 B"), (5, "28 items, 780 B"), (20, "103 items, 3 KB")):
        run = figures.get(f"BM_EncodeStatusReport/{products}")
        if run:
            row("encoding a status report (part of reportInfo)", label, show_time(time_us(run)), [("", "")])

    for connections in (10, 100):
        ours = figures.get(f"BM_CollectorIngest/{connections}/500/0")
        http = figures.get(f"BM_HttpOnlyFloor/{connections}")
        inserts = figures.get(f"BM_SqliteBatchFloor/{connections}")
        store = figures.get(f"BM_StoreWriteBatch/{connections}")
        if not (ours and http and inserts):
            continue
        rate = ours["items_per_second"]
        row("report server ingestion, SQLite, durable, reports/s", f"{connections} connections",
            f"{rate / 1000:.1f}k/s",
            [(f"HTTP 200 without storing {http['items_per_second'] / 1000:.1f}k/s",
              f"{rate / http['items_per_second']:.2f}x"),
             (f"bare batched inserts, batches of {connections}, {inserts['items_per_second'] / 1000:.1f}k/s",
              f"{rate / inserts['items_per_second']:.2f}x")])
        if store:
            srate = store["items_per_second"]
            row("the collector's store alone, reports/s", f"batches of {connections}", f"{srate / 1000:.1f}k/s",
                [(f"bare batched inserts {inserts['items_per_second'] / 1000:.1f}k/s",
                  f"{srate / inserts['items_per_second']:.2f}x")])

    # The disk's commit floor: a batch's row pages and one fdatasync. The writer's batches are at
    # most 500, so 1,000 connections are read against batches of 500.
    for connections, batch in ((10, 10), (100, 100), (1000, 500)):
        ours = figures.get(f"BM_CollectorIngest/{connections}/500/0")
        floor = figures.get(f"BM_CommitFloor/{batch}")
        if ours and floor:
            rate = ours["items_per_second"]
            row("report server ingestion, SQLite, against the commit floor (target 0.5x)",
                f"{connections:,} connections", f"{rate / 1000:.1f}k/s",
                [(f"row pages + fdatasync, batches of {batch}, {floor['items_per_second'] / 1000:.1f}k/s",
                  f"{rate / floor['items_per_second']:.2f}x")])
    # The plainest durable server on the same posts: asyncio, one writer thread committing all it
    # has queued in one transaction, 200 after COMMIT. CPU per report of each beside the rates.
    for connections in (10, 100, 1000):
        ours = figures.get(f"BM_CollectorIngest/{connections}/500/0")
        peer = figures.get(f"BM_IngestPeer/{connections}")
        if not (ours and peer) or peer.get("error_occurred"):
            continue
        rate = ours["items_per_second"]
        row("report server ingestion, SQLite, against a simple peer (target 1.2x)",
            f"{connections:,} connections",
            f"{rate / 1000:.1f}k/s, {ours.get('server_cpu_us', 0):.0f} us CPU a report",
            [(f"asyncio + one writer thread, group commit, {peer['items_per_second'] / 1000:.1f}k/s, "
              f"{peer.get('server_cpu_us', 0):.0f} us CPU a report",
              f"{rate / peer['items_per_second']:.2f}x")])
    empty = figures.get("BM_StoreIngestBySize/0")
    for name, run in sorted(figures.items()):
        if not name.startswith("BM_StoreIngestBySize/") or name.endswith("/0") or not empty:
            continue
        reports = int(name.split("/")[1])
        rate = run["items_per_second"]
        row("the collector's SQLite store, ingest into a filled store (target 0.7x)",
            f"{reports:,} reports", f"{rate / 1000:.1f}k/s",
            [(f"empty store {empty['items_per_second'] / 1000:.1f}k/s", f"{rate / empty['items_per_second']:.2f}x")])

    # Four writer sessions per collector, as orbel-collector runs on a database server.
    one = figures.get("BM_PostgresCollectors/1/4")
    pgbench = figures.get("BM_PgbenchOneInsertPerCommit")
    http64 = figures.get("BM_PostgresScalingHttpFloor")
    for collectors in (1, 2, 4):
        run = figures.get(f"BM_PostgresCollectors/{collectors}/4")
        if not (run and one and http64):
            continue
        rate = run["items_per_second"]
        row("collectors on one PostgreSQL, 64 connections, reports/s", f"{collectors} collector{'s' if collectors > 1 else ''}",
            f"{rate / 1000:.1f}k/s",
            [(f"one collector {one['items_per_second'] / 1000:.1f}k/s", f"{rate / one['items_per_second']:.2f}x"),
             *([(f"pgbench, one insert per commit {pgbench['items_per_second'] / 1000:.1f}k/s",
                 f"{rate / pgbench['items_per_second']:.2f}x")] if pgbench else []),
             (f"HTTP 200 without storing {http64['items_per_second'] / 1000:.1f}k/s",
              f"{rate / http64['items_per_second']:.2f}x")])

    for engine, suffix in (("SQLite", ""), ("PostgreSQL", "Postgres")):
        for warmth, cold, limit in (("warm", "", " (limit 200 ms)"), ("cold", "Cold", "")):
            floor = figures.get(f"BM_DashboardFloor{cold}{suffix}")
            for index in range(0, 30):
                run = figures.get(f"BM_DashboardPage{cold}{suffix}/{index}")
                if not (run and floor) or run.get("error_occurred"):
                    continue
                t = time_us(run)
                reports = run.get("store_reports", 1e6)
                cache = ", page cache dropped" if run.get("page_cache_dropped") else ""
                row(f"dashboard, {engine}, {reports:,.0f} reports, {warmth}{cache}{limit}",
                    run.get("label", ""), show_time(t),
                    [(f"static file, {'same server' if not cold else 'fresh server'} "
                      f"{show_time(time_us(floor))}", f"{t / time_us(floor):.1f}x")])

    idle = figures.get("BM_HttpIdleConnections/10000/manual_time")
    if idle and not idle.get("error_occurred"):
        row("fresh client's posts, p99, beside idle keep-alive connections (limit 50 ms)",
            f"{idle['idle_held']:,.0f} idle, server {idle['server_threads']:.0f} threads, "
            f"{idle['server_rss_MB']:.0f} MB", f"{idle['p99_ms']:.2f} ms",
            [(f"no idle connection {idle['p99_floor_ms']:.2f} ms",
              f"{idle['p99_ms'] / idle['p99_floor_ms']:.2f}x")])

    collector_idle = figures.get("BM_CollectorIdleConnections/10000")
    if collector_idle and not collector_idle.get("error_occurred"):
        row("orbel-collector: a fresh client's stored posts, p99, while idle keep-alive connections "
            "are held and then closed (limit 50 ms)",
            f"{collector_idle['idle_held_peak']:,.0f} held, {collector_idle['collector_threads']:.0f} threads, "
            f"+{collector_idle['rss_growth_MB']:.0f} MB, all closed after {collector_idle['closed_after_s']:.1f} s",
            f"held {collector_idle['p99_held_ms']:.2f} ms, closing {collector_idle['p99_closing_ms']:.2f} ms",
            [(f"no idle connection {collector_idle['p99_floor_ms']:.2f} ms",
              f"{collector_idle['p99_ms'] / collector_idle['p99_floor_ms']:.2f}x")])

    for engine, arg in (("SQLite", 0), ("PostgreSQL", 1)):
        catch_up = figures.get(f"BM_RollupCatchUp/{arg}")
        scan = figures.get(f"BM_RollupScanFloor/{arg}")
        if catch_up and scan and not catch_up.get("error_occurred") and not scan.get("error_occurred"):
            reports = catch_up["items_per_second"] * time_us(catch_up) / 1e6
            row(f"dashboard roll-up catch-up after a bulk import, {engine}", f"{reports:,.0f} reports",
                f"{time_us(catch_up) / 1e6:.1f} s",
                [(f"reading every report once {time_us(scan) / 1e6:.2f} s",
                  f"{time_us(catch_up) / time_us(scan):.1f}x")])
        recount = figures.get(f"BM_RollupRecountInNewZone/{arg}")
        if catch_up and recount and not catch_up.get("error_occurred") and not recount.get("error_occurred"):
            row(f"roll-ups counted again in a new time zone, {engine}", "Europe/Berlin after UTC",
                f"{time_us(recount) / 1e6:.1f} s",
                [(f"first catch-up {time_us(catch_up) / 1e6:.1f} s",
                  f"{time_us(recount) / time_us(catch_up):.2f}x")])
        first = figures.get(f"BM_FirstPageAfterBulkImport/{arg}")
        if first and not first.get("error_occurred"):
            row(f"first dashboard page after a bulk import, {engine} (limit 1 s)",
                "says counting" if first.get("says_counting") else "caught up",
                show_time(time_us(first)), [("", "")])
    for engine, arg in (("SQLite", 0), ("PostgreSQL", 1)):
        current = figures.get(f"BM_IngestBesideRollups/0/{arg}")
        catching = figures.get(f"BM_IngestBesideRollups/1/{arg}")
        if not (current and catching) or current.get("error_occurred") or catching.get("error_occurred"):
            continue
        rate = catching["items_per_second"]
        base = current["items_per_second"]
        row(f"bursts of 20,000 reports from 100 connections, dashboard polled, reports/s (no 503), {engine}",
            f"during catch-up (rolled up {catching.get('rolled_up_share', 0):.0%} at the end)",
            f"{rate / 1000:.1f}k/s",
            [(f"roll-ups current {base / 1000:.1f}k/s (min 0.7x)", f"{rate / base:.2f}x")])

    print("| what | size | OrbelReport | floor | ratio |")
    print("|---|---|---|---|---|")
    last = None
    for what, size, ours, floor, ratio in rows:
        print(f"| {what if what != last else ''} | {size} | {ours} | {floor} | {ratio} |")
        last = what


if __name__ == "__main__":
    main()
