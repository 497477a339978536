# Sourced by the example tests: the collector they run, and the reports it received.
#   start_test_collector <name> [collector flags...]   starts it; sets collector_url
#   received_reports <name>                             its reports, one JSON line each, sorted
#   stop_collector
# The collector's command line lives here alone, so that a change of its flags is one edit.
# shellcheck source=tools/collector/run-collector.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../tools/collector/run-collector.sh"

start_test_collector() {
    local name=$1
    shift
    start_collector "$collector" "$work/collector-$name.log" --out "$work/received-$name.jsonl" "$@"
}

received_reports() {
    if [ -f "$work/received-$1.jsonl" ]; then
        LC_ALL=C sort "$work/received-$1.jsonl"
    fi
}
