#!/usr/bin/env bash
# The reporter's lines routed into the Qt logging category "orbel.report": QT_LOGGING_RULES
# shows them, keeps only failures or silences them, and the stand-in prints none of its own.
# Usage: log_to_qt_test.sh <log_to_qt> <collector>
set -euo pipefail

example=$1
collector=$2
work=$(mktemp -d)
source "$(dirname "$0")/examples_support.sh"
trap 'stop_collector; rm -rf "$work"' EXIT
export QT_MESSAGE_PATTERN='%{category} %{type} %{message}'

# Runs the example against a collector answering <status> under <rules>; prints its stderr
# without the spool file's name and the pause the collector asks for, which are random.
run_example() {
    local status=$1 rules=$2
    start_test_collector "run" --status "$status"
    QT_LOGGING_RULES=$rules "$example" "$collector_url" "$work/spool" 2> "$work/stderr" || true
    stop_collector
    rm -rf "$work/spool"
    sed -e "s|$work/spool/{[-0-9a-f]*}.report|SPOOL_FILE|" -e "s|$collector_url|URL|" \
        -e "s|paused for [0-9]* seconds|paused for N seconds|" "$work/stderr"
}

echo "-- all lines"
diff <(printf '%s\n' 'orbel.report info Report: start report SPOOL_FILE' \
    'orbel.report info Report: report url is URL' 'orbel.report info Report: report OK!!!') \
    <(run_example 200 '')

echo "-- failures only"
diff <(printf '%s\n' 'orbel.report warning Report: report paused for N seconds as the server asked' \
    'orbel.report warning Report: report failed!!!, http error code: 503') \
    <(run_example 503 'orbel.report.info=false')

echo "-- silenced"
diff /dev/null <(run_example 503 'orbel.report=false')
echo "the lines followed the logging rules"
