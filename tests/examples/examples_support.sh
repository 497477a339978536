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
    start_collector "$collector" "$work/collector-$name.log" --db "$work/received-$name.db" "$@"
}

# Each report's fields as one compact JSON object with its keys sorted, from the collector's own
# export (which keeps them in body order).
received_reports() {
    if [ -f "$work/received-$1.db" ]; then
        "$collector" export --db "$work/received-$1.db" --format jsonl | python3 -c '
import json, sys
for line in sys.stdin:
    print(json.dumps(json.loads(line)["fields"], sort_keys=True, separators=(",", ":"),
                     ensure_ascii=False))' | LC_ALL=C sort
    fi
}
