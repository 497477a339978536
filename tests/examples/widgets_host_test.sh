#!/usr/bin/env bash
# Runs the Widgets host's self-test under a virtual X server against the bundled collector,
# as a user would click through it, and checks the reports that arrived. Exits 77 (skipped)
# where no X server can start.
# Usage: widgets_host_test.sh <widgets_host> <collector>
set -euo pipefail

host=$1
collector=$2
work=$(mktemp -d)
source "$(dirname "$0")/examples_support.sh"
trap 'stop_collector; rm -rf "$work"' EXIT

if ! command -v xvfb-run > /dev/null; then
    echo "SKIPPED: xvfb-run is missing (Debian packages xvfb and xauth)"
    exit 77
fi
if ! xvfb-run -a true > "$work/xvfb.log" 2>&1; then
    echo "SKIPPED: no virtual X server starts here:"
    cat "$work/xvfb.log"
    exit 77
fi

run_host() {
    timeout 120 xvfb-run -a "$host" --selftest "$@"
}

# The "recommend" report as far as this test looks: each product's id, name and the counters the
# buttons count. A counter the window has no button for is the library's tests' business.
clicked_counters() {
    python3 -c '
import json, re, sys
looked_at = {"productID", "name", "downloaded", "buynow", "open"}
for line in sys.stdin:
    report = json.loads(line)
    if report.get("type") == "recommend":
        fields = {}
        for key, value in report.items():
            item = re.fullmatch(r"product\[[0-9]+\]\[(.*)\]", key)
            if item is None or item.group(1) in looked_at:
                fields[key] = value
        line = json.dumps(fields, ensure_ascii=False, separators=(",", ":")) + "\n"
    sys.stdout.write(line)
'
}

echo "-- a session: every button once (open and the template twice), status reports at quit"
start_test_collector session
run_host --screenshot "$work/window.png" "$collector_url" "$work/spool"
stop_collector
# Keys in order, as the collector writes each report; lines sorted, as they arrive in any order.
expected='{"author":"0","creditsThanks":"0","dateTime":"0","mainTitle":"1","productID":"widgets-host","productVersion":"1.0.0","template[Classic]":"2","type":"titleCredits"}
{"format":"mp4","productID":"widgets-host","productVersion":"1.0.0","type":"export"}
{"productID":"widgets-host","productVersion":"1.0.0","product[0][buynow]":"1","product[0][downloaded]":"0","product[0][name]":"Orbel Converter","product[0][open]":"0","product[0][productID]":"converter","product[1][buynow]":"1","product[1][downloaded]":"1","product[1][name]":"Orbel Editor","product[1][open]":"2","product[1][productID]":"editor","type":"recommend"}
{"productID":"widgets-host","productVersion":"1.0.0","text":"Works well: café & 100%","type":"feedback"}'
diff <(echo "$expected") <(received_reports session | clicked_counters | LC_ALL=C sort)
left=$(find "$work/spool" -maxdepth 1 -type f | wc -l)
[ "$left" -eq 0 ] || { echo "spool files left after delivery: $left"; exit 1; }
[ "$(head -c 8 "$work/window.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] \
    || { echo "the screenshot is not a PNG"; exit 1; }

echo "-- opting out while the server is down: what waits is purged, nothing more is spooled"
mkdir -p "$work/spool-opt-out"
printf 'type=left' > "$work/spool-opt-out/{00000000-0000-4000-8000-000000000000}.report"
start_test_collector opt-out --status 503
run_host --opt-out "$collector_url" "$work/spool-opt-out"
stop_collector
if [ -e "$work/spool-opt-out" ]; then
    echo "the spool folder survived the opt-out:"
    find "$work/spool-opt-out"
    exit 1
fi
[ -z "$(received_reports opt-out)" ]
echo "the host's reports arrived as expected"
