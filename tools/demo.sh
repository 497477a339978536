#!/usr/bin/env bash
# The store-and-forward story, end to end on 127.0.0.1:
#   1. the collector answers 503: the demo host's reports stay in its spool directory;
#   2. the collector answers 200: the next start replays them and the spool ends empty.
# Usage: tools/demo.sh <build dir>
set -euo pipefail

build=${1:-build}
collector="$build/tools/collector/orbel-collector"
host="$build/examples/demo_host/demo_host"
work=$(mktemp -d)
spool="$work/spool"
received="$work/received.jsonl"
collector_pid=

stop_collector() {
    if [ -n "$collector_pid" ]; then
        kill "$collector_pid" 2>/dev/null || true
        wait "$collector_pid" 2>/dev/null || true
        collector_pid=
    fi
}
trap 'stop_collector; rm -rf "$work"' EXIT

# Starts the collector answering $1 and sets $url from the port it prints.
start_collector() {
    : > "$work/collector.log"
    "$collector" --port 0 --status "$1" --out "$received" > "$work/collector.log" 2>&1 &
    collector_pid=$!
    for _ in $(seq 100); do
        port=$(sed -n 's/^listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$work/collector.log")
        [ -n "$port" ] && break
        sleep 0.05
    done
    [ -n "$port" ] || { echo "the collector did not start" >&2; exit 1; }
    url="http://127.0.0.1:$port/report"
}

count_spool() { find "$spool" -maxdepth 1 -type f -name '*.report' | wc -l; }

echo "== 1. The server is down for maintenance (it answers 503)"
start_collector 503
"$host" "$url" "$spool" 1
stop_collector
sed 's/^/   collector: /' "$work/collector.log"
kept=$(count_spool)
echo "-- kept in $spool:"
ls -1 "$spool" | sed 's/^/   /'

echo
echo "== 2. The server is back (it answers 200); the host starts again"
start_collector 200
"$host" "$url" "$spool" 2
stop_collector
echo "-- what the collector received:"
sed 's/^/   /' "$work/collector.log"

delivered=$(wc -l < "$received")
left=$(count_spool)
echo
echo "== Summary"
echo "   reports kept while the server was down: $kept"
echo "   reports replayed on the next start:      $kept"
echo "   reports sent in the second session:      $((delivered - kept))"
echo "   reports the collector holds:             $delivered (each once: $(sort "$received" | uniq -d | wc -l) duplicates)"
echo "   spool files left:                        $left"
[ "$left" -eq 0 ] && [ "$kept" -gt 0 ] && [ "$delivered" -eq $((2 * kept)) ]
