#!/usr/bin/env bash
# The store-and-forward story, end to end on 127.0.0.1:
#   1. the collector answers 503: the demo host's reports stay in its spool directory;
#   2. the collector answers 200: the next start replays them and the spool ends empty;
# then a headless-Chromium screenshot of the collector's dashboard of this run, whose overview
# must show the run's reports and 503s.
# Usage: tools/demo.sh <build dir>
set -euo pipefail

build=${1:-build}
collector="$build/tools/collector/orbel-collector"
host="$build/examples/demo_host/demo_host"
work=$(mktemp -d)
spool="$work/spool"
database="$work/reports.db"
# shellcheck source=tools/collector/run-collector.sh
source "$(dirname "$0")/collector/run-collector.sh"
trap 'stop_collector; rm -rf "$work"' EXIT

count_spool() { find "$spool" -maxdepth 1 -type f -name '*.report' | wc -l; }

echo "== 1. The server is down for maintenance (it answers 503)"
start_collector "$collector" "$work/collector.log" --status 503 --db "$database" --verbose
"$host" "$collector_url" "$spool" 1
stop_collector
sed 's/^/   collector: /' "$work/collector.log"
kept=$(count_spool)
# The 503s as the collector counted them: the host's failure breaker may hold a report back
# after the first 503 rather than post it, so this can be fewer than the reports kept.
busy=$(sed -n 's/.*, 503s \([0-9]*\)$/\1/p' "$work/collector.log" | awk '{ n += $1 } END { print n + 0 }')
echo "-- kept in $spool:"
ls -1 "$spool" | sed 's/^/   /'

echo
echo "== 2. The server is back (it answers 200); the host starts again"
start_collector "$collector" "$work/collector.log" --db "$database" --verbose
"$host" "$collector_url" "$spool" 2
stop_collector
echo "-- what the collector received:"
sed 's/^/   /' "$work/collector.log"

# The collector's own export: one JSON line per stored report; duplicates compare the fields.
"$collector" export --db "$database" --format jsonl > "$work/stored.jsonl"
delivered=$(wc -l < "$work/stored.jsonl")
duplicates=$(sed 's/.*"fields"://' "$work/stored.jsonl" | sort | uniq -d | wc -l)
left=$(count_spool)
echo
echo "== Summary"
echo "   reports kept while the server was down: $kept"
echo "   reports replayed on the next start:      $kept"
echo "   reports sent in the second session:      $((delivered - kept))"
echo "   reports in the collector's database:     $delivered (each once: $duplicates duplicates)"
echo "   spool files left:                        $left"
story=0
[ "$left" -eq 0 ] && [ "$kept" -gt 0 ] && [ "$busy" -gt 0 ] && [ "$delivered" -eq $((2 * kept)) ] && [ "$duplicates" -eq 0 ] || story=1

# The dashboard of the same store, behind a token of this run's own.
od -An -tx1 -N32 /dev/urandom | tr -d ' \n' > "$work/dashboard-token"
start_collector "$collector" "$work/dashboard.log" --db "$database" \
    --dashboard-token-file "$work/dashboard-token"
shot=$(cd "$build" && pwd)/demo-dashboard.png
screenshot=0
# The overview's first screen must show this run: its reports and the 503s the collector answered.
EXPECT_TEXT="{\"#reports-in-range\":\"$delivered\",\"#busy-answers\":\"$busy\"}" \
    bash "$(dirname "$0")/dashboard-screenshot.sh" "${collector_url%/report}/" "$work/dashboard-token" \
    "$shot" "$build/browser-tools" > "$work/screenshot.log" 2>&1 || screenshot=$?
stop_collector
if [ "$screenshot" -eq 0 ]; then
    echo "   dashboard screenshot:                    $shot"
    echo "   the dashboard shows:                     $delivered reports, $busy 503s answered"
elif [ "$screenshot" -eq 77 ]; then
    echo "   dashboard screenshot:                    none (headless Chromium cannot start here)"
else
    echo "   dashboard screenshot:                    FAILED (status $screenshot)"
    sed 's/^/   /' "$work/screenshot.log"
fi
[ "$story" -eq 0 ] && { [ "$screenshot" -eq 0 ] || [ "$screenshot" -eq 77 ]; }
