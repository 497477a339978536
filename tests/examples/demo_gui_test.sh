#!/usr/bin/env bash
# Runs make demo-gui's script as a user would, and checks what it shows: the four reports of
# the Widgets host's session and a PNG of its window. Then checks that the collector launcher
# the demos share passes on what a collector that cannot start says. Exits 77 (skipped) where
# no X server can start.
# Usage: demo_gui_test.sh <build dir>
set -euo pipefail

build=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
# shellcheck source=tools/collector/run-collector.sh
source "$root/tools/collector/run-collector.sh"
trap 'stop_collector; rm -rf "$work"' EXIT

echo "-- a collector that cannot start: the launcher prints its own words"
if start_collector "$build/tools/collector/orbel-collector" "$work/refused.log" --out x \
    2> "$work/launcher.err"; then
    echo "the collector started with a flag it does not have"
    exit 1
fi
cat "$work/launcher.err"
head -n 2 "$work/launcher.err" | tail -n 1 | grep -qx '   unknown flag --out' \
    || { echo "the launcher did not pass on the collector's words"; exit 1; }

if ! command -v xvfb-run > /dev/null || ! xvfb-run -a true > "$work/xvfb.log" 2>&1; then
    echo "SKIPPED: no virtual X server starts here"
    cat "$work/xvfb.log" 2>/dev/null || true
    exit 77
fi

echo "-- make demo-gui's script"
bash "$root/tools/demo-gui.sh" "$build" > "$work/demo.out" 2>&1 || {
    cat "$work/demo.out"
    echo "the demo failed"
    exit 1
}
cat "$work/demo.out"
types=$(sed -n 's/^   {"id":.*"type":"\([a-zA-Z]*\)"}}$/\1/p' "$work/demo.out" | LC_ALL=C sort | tr '\n' ' ')
[ "$types" = "export feedback recommend titleCredits " ] \
    || { echo "the demo showed the reports: $types"; exit 1; }
shot=$(sed -n 's/^   screenshot of the window: //p' "$work/demo.out")
[ "$(head -c 8 "$shot" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] \
    || { echo "the screenshot $shot is not a PNG"; exit 1; }
echo "the demo showed the session's four reports and its window"
