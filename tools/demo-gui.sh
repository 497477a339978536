#!/usr/bin/env bash
# The Widgets host against the bundled collector, under a virtual X server: its self-test
# clicks every button and quits, the collector's export shows the four reports of the session,
# and the window's screenshot is kept.
# Usage: tools/demo-gui.sh <build dir>
set -euo pipefail

build=${1:-build}
collector="$build/tools/collector/orbel-collector"
host="$build/examples/widgets_host/widgets_host"
screenshot="$build/widgets_host.png"
work=$(mktemp -d)
# shellcheck source=tools/collector/run-collector.sh
source "$(dirname "$0")/collector/run-collector.sh"
trap 'stop_collector; rm -rf "$work"' EXIT

start_collector "$collector" "$work/collector.log" --db "$work/received.db"
echo "== The Widgets host: install, open twice, buy, a template twice, feedback, an export; quit"
if ! xvfb-run -a "$host" --selftest --screenshot "$screenshot" "$collector_url" "$work/spool"; then
    stop_collector
    echo "the Widgets host failed; the collector said:" >&2
    sed 's/^/   /' "$work/collector.log" >&2
    exit 1
fi
stop_collector
echo "-- what the collector received:"
"$collector" export --db "$work/received.db" --format jsonl | sed 's/^/   /'
echo
echo "   screenshot of the window: $screenshot"
