# Sourced by the scripts that run the collector in the background.
#   start_collector <collector> <log file> [collector flags...]
#       starts it on a free port; sets collector_pid and collector_url. When it does not start,
#       prints what the collector itself said and returns 1.
#   stop_collector
collector_pid=
collector_url=

start_collector() {
    local executable=$1 log=$2 port=
    shift 2
    # Made before the collector starts, so that the first look for its port finds a file even
    # when the background shell has not opened it yet (a failing sed would end a set -e caller).
    : > "$log"
    "$executable" --port 0 "$@" > "$log" 2>&1 &
    collector_pid=$!
    # Up to a minute: a loaded machine (a CI run beside others) may take its time to start it.
    for _ in $(seq 1200); do
        port=$(sed -n 's/.* listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$log")
        [ -n "$port" ] && break
        # A collector that refused its flags or its database has said why and exited.
        kill -0 "$collector_pid" 2>/dev/null || break
        sleep 0.05
    done
    if [ -z "$port" ]; then
        echo "the collector did not start ($executable $*); it said:" >&2
        sed 's/^/   /' "$log" >&2
        stop_collector
        return 1
    fi
    collector_url="http://127.0.0.1:$port/report"
}

stop_collector() {
    if [ -n "$collector_pid" ]; then
        kill "$collector_pid" 2>/dev/null || true
        wait "$collector_pid" 2>/dev/null || true
        collector_pid=
    fi
}
