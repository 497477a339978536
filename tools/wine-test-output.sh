#!/usr/bin/env bash
# The `wine` that ctest runs each Windows test with (tools/test-windows.sh puts it first in
# ctest's PATH): the real wine, with the test's output through a file instead of ctest's pipe.
# Wine starts a console host for each console program and its children; the host inherits the
# program's output and may stay on after the program has ended. On ctest's pipe that kept ctest
# waiting for the end of the output until its time-out, after the test had passed and its
# process was gone. The output is passed on as it comes, and ends when the program does.
set -uo pipefail
output=$(mktemp)
trap 'rm -f "$output"' EXIT
"${ORBELREPORT_WINE:-/usr/bin/wine}" "$@" >"$output" 2>&1 </dev/null &
program=$!
tail -n +1 -f --pid="$program" "$output"
wait "$program"
