# Sourced by the example tests: the collector they run, and the reports it received.
#   start_test_collector <name> [collector flags...]   starts it; sets collector_url
#   received_reports <name>                             the fields of its reports, one JSON
#                                                       object a line, lines sorted
#   stop_collector
# The collector's command line lives here alone, so that a change of its flags is one edit.
# shellcheck source=tools/collector/run-collector.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../tools/collector/run-collector.sh"

start_test_collector() {
    local name=$1
    shift
    start_collector "$collector" "$work/collector-$name.log" --db "$work/received-$name.db" "$@"
}

# The export's fields object is the last member of each line, in the order the body had them.
received_reports() {
    if [ -f "$work/received-$1.db" ]; then
        "$collector" export --db "$work/received-$1.db" --format jsonl \
            | sed -e 's/^.*,"fields"://' -e 's/}$//' | LC_ALL=C sort
    fi
}
