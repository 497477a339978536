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
# shellcheck source=tools/collector/run-collector.sh
source "$(dirname "$0")/collector/run-collector.sh"
trap 'stop_collector; rm -rf "$work"' EXIT

count_spool() { find "$spool" -maxdepth 1 -type f -name '*.report' | wc -l; }

echo "== 1. The server is down for maintenance (it answers 503)"
start_collector "$collector" "$work/collector.log" --status 503 --out "$received"
"$host" "$collector_url" "$spool" 1
stop_collector
sed 's/^/   collector: /' "$work/collector.log"
kept=$(count_spool)
echo "-- kept in $spool:"
ls -1 "$spool" | sed 's/^/   /'

echo
echo "== 2. The server is back (it answers 200); the host starts again"
start_collector "$collector" "$work/collector.log" --out "$received"
"$host" "$collector_url" "$spool" 2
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
