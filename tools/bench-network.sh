#!/usr/bin/env bash
# Drains 500 spooled 1 KB reports over a link with real round-trip delay, with the library, the
# keep-alive floor and a client that opens a new connection per post, over HTTP and HTTPS, to
# the plain keep-alive server and to the bundled collector; then prints the table of the
# "Over a real link" in docs/performance.md.
#
# The link: a client and a server network namespace, each with a veth pair whose far end is in
# a third namespace, where a vde_switch hub and wirefilter join the two ends through two tap
# devices and delay every frame (this kernel has no netem). Addresses are 10.200.0.1 and .2, and
# they exist only inside these namespaces: no route leads out of them. Everything made here is
# removed when the script ends, also on a failure or Ctrl-C. Should it be killed outright
# (kill -9), every process it started still ends by itself within the run's lifetime, and the
# next run removes the namespaces and folder it left. Where it cannot run (not root, no vde2, no
# network namespaces) it says so and exits 0.
#
# Usage: tools/bench-network.sh [build dir]
#   BENCH_NETWORK_RTTS="20 100"   round trips to set up, in ms
#   BENCH_NETWORK_ROUNDS=3        runs of each case, interleaved; the table shows the median
#   BENCH_NETWORK_COLLECTOR=FILE  another collector build to run (default: this tree's)
#   BENCH_NETWORK_KEEP=1          keep the run's folder (logs, each run's JSON) for a look
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(realpath -m "${1:-build-netbench}")
rtts_ms=${BENCH_NETWORK_RTTS:-20 100}
rounds=${BENCH_NETWORK_ROUNDS:-3}
# The client gives up after 60 s by itself; this is the backstop for a run that hangs.
run_timeout_seconds=90
client_address=10.200.0.1
server_address=10.200.0.2
http_port=8080
https_port=8443
# A second plain server closes each connection after 25 posts: every client then reconnects
# (500 reports over 10 connections make 20 of them), which shows whether it resumes TLS.
reconnect_http_port=8081
reconnect_https_port=8444
posts_per_connection=25
collector_http_port=9080
collector_https_port=9443
# The servers, the hub and wirefilter stop by themselves after this, should this script be
# killed outright: the longest a whole run may take (at most 14 runs a round), and ten minutes
# more.
lifetime_seconds=$(( $(wc -w <<<"$rtts_ms") * rounds * 14 * run_timeout_seconds + 600 ))

say() { echo "bench-network: $*" >&2; }
cannot() {
    say "$*; nothing was measured"
    exit 0
}

[ "$(id -u)" -eq 0 ] || cannot "it needs root to make network namespaces"
bash "$here/tools/install-deps.sh" vde2 iproute2 iputils-ping openssl libssl-dev python3 \
    || cannot "the packages it needs could not be installed"
for tool in ip vde_switch wirefilter ping openssl python3 timeout setsid; do
    command -v "$tool" >/dev/null || cannot "$tool is missing (Debian: vde2 iproute2 iputils-ping openssl)"
done
[ -c /dev/net/tun ] || cannot "there is no /dev/net/tun for the link's tap devices"

cmake -S "$here" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORBELREPORT_BUILD_BENCHMARKS=ON \
    -DORBELREPORT_BUILD_TESTS=OFF -DORBELREPORT_BUILD_EXAMPLES=ON -DORBELREPORT_INSTALL=OFF >/dev/null
cmake --build "$build_dir" --target orbel_network_bench orbel_network_server orbel-collector
bench=$build_dir/bench/network/orbel_network_bench
plain_server=$build_dir/bench/network/orbel_network_server
collector=${BENCH_NETWORK_COLLECTOR:-$build_dir/tools/collector/orbel-collector}

tag=orbelnb$$
ns_client=$tag-client
ns_server=$tag-server
ns_link=$tag-link
work=$(mktemp -d "/tmp/$tag.XXXXXX")
namespaces=()
pids=()           # the servers, ended by their id
switch_group=     # the hub and the sleep that holds its console open
wirefilter_group= # the same for wirefilter
ping_pid=         # the ping beside the current run
client_pid=       # the current run's client, under timeout

# Ends one process started here: TERM, then KILL after 5 s. Its state is read from /proc, since
# a child that has ended stays a zombie (and kill -0 still finds it) until this shell reaps it.
end_process() {
    kill "$1" 2>/dev/null || return 0
    for _ in $(seq 50); do
        [ -r "/proc/$1/stat" ] || return 0
        [ "$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null)" = Z ] && return 0
        sleep 0.1
    done
    say "process $1 did not end on TERM; killing it"
    kill -KILL "$1" 2>/dev/null || true
}

# True while a process of group $1 has not ended (zombies, which init reaps, have).
group_alive() {
    ps -e -o pgid=,stat= | awk -v group="$1" '$1 == group && $2 !~ /^Z/ { alive = 1 } END { exit !alive }'
}

# Ends a process group started by start_held: TERM, then KILL after 5 s.
end_group() {
    kill -- "-$1" 2>/dev/null || return 0
    for _ in $(seq 50); do
        group_alive "$1" || return 0
        sleep 0.1
    done
    say "process group $1 did not end on TERM; killing it"
    kill -KILL -- "-$1" 2>/dev/null || true
}

stop_delay() {
    if [ -n "$wirefilter_group" ]; then
        end_group "$wirefilter_group"
        wirefilter_group=
    fi
}

cleanup() {
    set +e
    [ -n "$client_pid" ] && end_process "$client_pid"
    [ -n "$ping_pid" ] && end_process "$ping_pid"
    # The servers before the link, so that they still see their clients hang up.
    for pid in "${pids[@]}"; do
        end_process "$pid"
    done
    stop_delay
    [ -n "$switch_group" ] && end_group "$switch_group"
    for device in tapclient tapserver brclient brserver client server; do
        ip -n "$ns_link" link del "$device" 2>/dev/null
    done
    for ns in "${namespaces[@]}"; do
        ip netns del "$ns"
    done
    if [ -n "${BENCH_NETWORK_KEEP:-}" ]; then
        say "kept $work"
    else
        rm -rf "$work"
    fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

in_client() { ip netns exec "$ns_client" "$@"; }

# A run killed outright leaves its namespaces and folder behind (its processes end by
# themselves); they are named after its process id, so those of runs no longer alive can go.
remove_stale_runs() {
    local ns folder
    for ns in $(ip netns list | awk '{ print $1 }'); do
        [[ $ns =~ ^orbelnb([0-9]+)-(client|server|link)$ ]] || continue
        [ -d "/proc/${BASH_REMATCH[1]}" ] && continue
        say "removing the namespace $ns of an earlier run that was killed"
        ip netns del "$ns" 2>/dev/null || true
    done
    for folder in /tmp/orbelnb*.*; do
        [[ $folder =~ ^/tmp/orbelnb([0-9]+)\. ]] || continue
        [ -d "/proc/${BASH_REMATCH[1]}" ] || rm -rf "$folder"
    done
}

# Runs a command in the link's namespace, in a process group of its own, with its stdin held
# open by a sleep of the run's lifetime: vde_switch and wirefilter read a console there and end
# when it closes, so neither outlives that even if this script is killed outright. Leaves the
# group's id in $work/NAME.pid.
start_held() { # name command...
    local name=$1
    shift
    rm -f "$work/$name.pid"
    # shellcheck disable=SC2016 # the inner shell expands them
    ip netns exec "$ns_link" setsid sh -c 'pidfile=$1 lifetime=$2; shift 2; echo $$ >"$pidfile"
        sleep "$lifetime" | "$@"' sh "$work/$name.pid" "$lifetime_seconds" "$@" \
        </dev/null >"$work/$name.log" 2>&1 &
    for _ in $(seq 50); do
        [ -s "$work/$name.pid" ] && return 0
        sleep 0.1
    done
    say "$name did not start: $(cat "$work/$name.log")"
    exit 1
}

mac_of() { # namespace
    ip -n "$1" -o link show eth0 | sed -n 's|.* link/ether \([0-9a-f:]*\) .*|\1|p'
}

make_namespaces() {
    for ns in "$ns_client" "$ns_server" "$ns_link"; do
        ip netns add "$ns" 2>/dev/null || cannot "network namespaces cannot be made here"
        namespaces+=("$ns")
        ip -n "$ns" link set lo up
    done
    ip -n "$ns_client" link add eth0 type veth peer name client netns "$ns_link"
    ip -n "$ns_server" link add eth0 type veth peer name server netns "$ns_link"
    ip -n "$ns_link" link add brclient type bridge
    ip -n "$ns_link" link add brserver type bridge
    ip -n "$ns_link" tuntap add dev tapclient mode tap
    ip -n "$ns_link" tuntap add dev tapserver mode tap
    ip -n "$ns_link" link set client master brclient
    ip -n "$ns_link" link set tapclient master brclient
    ip -n "$ns_link" link set server master brserver
    ip -n "$ns_link" link set tapserver master brserver
    for device in client server tapclient tapserver brclient brserver; do
        ip -n "$ns_link" link set "$device" up
    done
    ip -n "$ns_client" addr add "$client_address/24" dev eth0
    ip -n "$ns_server" addr add "$server_address/24" dev eth0
    ip -n "$ns_client" link set eth0 up
    ip -n "$ns_server" link set eth0 up
    # Static neighbours: an ARP exchange over the delayed link would add to the first round trip.
    local client_mac server_mac
    client_mac=$(mac_of "$ns_client")
    server_mac=$(mac_of "$ns_server")
    ip -n "$ns_client" neigh replace "$server_address" lladdr "$server_mac" dev eth0 nud permanent
    ip -n "$ns_server" neigh replace "$client_address" lladdr "$client_mac" dev eth0 nud permanent
    # The hub sits on the client's bridge; wirefilter (start_delay) joins it to the server's.
    start_held switch vde_switch --hub --tap tapclient --sock "$work/switch"
    switch_group=$(cat "$work/switch.pid")
    for _ in $(seq 50); do
        [ -S "$work/switch/ctl" ] && return 0
        sleep 0.1
    done
    say "vde_switch made no socket: $(cat "$work/switch.log")"
    exit 1
}

# Delays each direction by half of the round trip $1 (ms).
start_delay() {
    start_held wirefilter wirefilter -v "$work/switch:tap://tapserver" -d "$(( $1 / 2 ))"
    wirefilter_group=$(cat "$work/wirefilter.pid")
}

# The median of the "time=" values in a ping log, in ms.
ping_median() {
    sed -n 's/.* time=\([0-9.]*\) ms/\1/p' "$1" | sort -n | awk '{ v[NR] = $1 } END {
        if (NR == 0) exit 1
        print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

check_link() {
    local log=$work/ping-check-$1.log rtt
    in_client ping -q -c 1 -W 5 "$server_address" >/dev/null 2>&1 || true
    in_client ping -c 20 -i 0.05 -W 2 "$server_address" >"$log" 2>&1 || true
    rtt=$(ping_median "$log") || { say "no ping crosses the link: $(tail -2 "$log")"; exit 1; }
    say "link set to $1 ms round trip: ping measures $rtt ms (median of 20, idle)"
}

make_certificates() {
    local dir=$work/tls
    mkdir -p "$dir"
    openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=orbel-netbench-ca \
        -keyout "$dir/ca.key" -out "$dir/ca.pem" >/dev/null 2>&1
    openssl req -newkey rsa:2048 -nodes -subj "/CN=$server_address" \
        -keyout "$dir/server.key" -out "$dir/server.csr" >/dev/null 2>&1
    printf 'subjectAltName=IP:%s\n' "$server_address" >"$dir/server.ext"
    openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
        -days 1 -extfile "$dir/server.ext" -out "$dir/server.pem" >/dev/null 2>&1
    ca_file=$dir/ca.pem
    cert_file=$dir/server.pem
    key_file=$dir/server.key
}

wait_for_listening() { # log, address:port
    for _ in $(seq 100); do
        # The plain server's line starts with it; the collector's has its time and level first.
        grep -qE "(^| )listening on $2$" "$1" 2>/dev/null && return 0
        sleep 0.05
    done
    return 1
}

start_plain_server() { # name http-port https-port [flags...]
    local name=$1 http=$2 https=$3
    shift 3
    ip netns exec "$ns_server" timeout "$lifetime_seconds" "$plain_server" --listen "$server_address" --http-port "$http" \
        --https-port "$https" --cert "$cert_file" --key "$key_file" "$@" >"$work/$name.log" 2>&1 &
    pids+=($!)
    wait_for_listening "$work/$name.log" "$server_address:$https" \
        || { say "the $name server did not start: $(cat "$work/$name.log")"; exit 1; }
}

# Every detail of running the collector is here. It needs --listen ADDR:PORT to be reachable
# from the client's namespace; a collector that only binds 127.0.0.1 is not run.
collector_can_listen() {
    local usage
    usage=$("$collector" --help 2>&1 || true)
    [[ $usage == *--listen* ]]
}

start_collector() { # protocol
    local port=$collector_http_port args=()
    [ "$1" = https ] && port=$collector_https_port
    args=(--listen "$server_address:$port" --db "$work/collector-$1.db")
    [ "$1" = https ] && args+=(--tls-cert "$cert_file" --tls-key "$key_file")
    ip netns exec "$ns_server" timeout "$lifetime_seconds" "$collector" "${args[@]}" >"$work/collector-$1.log" 2>&1 &
    pids+=($!)
    wait_for_listening "$work/collector-$1.log" "$server_address:$port" \
        || { say "the collector did not start: $(cat "$work/collector-$1.log")"; exit 1; }
}

url_of() { # protocol server path
    local port
    case "$1/$2" in
        http/plain) port=$http_port ;;
        https/plain) port=$https_port ;;
        http/reconnect) port=$reconnect_http_port ;;
        https/reconnect) port=$reconnect_https_port ;;
        http/collector) port=$collector_http_port ;;
        https/collector) port=$collector_https_port ;;
    esac
    echo "$1://$server_address:$port$3"
}

run_count=0
# One run of one client; a ping beside it measures the round trip the run had.
run_client() { # rtt protocol server client
    local rtt=$1 protocol=$2 server=$3 client=$4 flags=() status=0
    run_count=$((run_count + 1))
    local stem=$work/run-$run_count
    flags=(--url="$(url_of "$protocol" "$server" /report)")
    [ "$protocol" = https ] && flags+=(--ca="$ca_file")
    [ "$server" != collector ] && flags+=(--stats-url="$(url_of "$protocol" "$server" /netbench-stats)")
    ip netns exec "$ns_client" ping -i 0.1 -W 2 -w "$run_timeout_seconds" "$server_address" \
        >"$stem.ping" 2>&1 &
    ping_pid=$!
    # In the background, so that a signal to this script ends the run at once: bash runs its
    # traps only after a foreground command has ended, but interrupts a wait.
    timeout --kill-after=5 "$run_timeout_seconds" ip netns exec "$ns_client" "$bench" "${flags[@]}" \
        --benchmark_filter="^BM_$client/" --benchmark_out="$stem.json" --benchmark_out_format=json \
        >"$stem.log" 2>&1 &
    client_pid=$!
    wait "$client_pid" || status=$?
    client_pid=
    end_process "$ping_pid"
    wait "$ping_pid" 2>/dev/null || true
    ping_pid=
    [ "$status" -eq 0 ] || say "run $run_count ($rtt ms, $protocol, $server, $client) ended with $status: $(tail -2 "$stem.log")"
    printf '%s\t%s\t%s\t%s\t%s.json\t%s.ping\n' "$rtt" "$protocol" "$server" "$client" "$stem" "$stem" \
        >>"$work/runs.tsv"
    local rate
    rate=$(sed -n 's/.*"reports_per_s": \([-+0-9.eE]*\).*/\1/p' "$stem.json" 2>/dev/null | head -1)
    say "$(printf '%3s ms %-5s %-9s %-20s %5.0f reports/s' "$rtt" "$protocol" "$server" "$client" "${rate:-0}")"
}

remove_stale_runs
make_namespaces
make_certificates
start_plain_server plain "$http_port" "$https_port"
start_plain_server reconnect "$reconnect_http_port" "$reconnect_https_port" \
    --posts-per-connection "$posts_per_connection"
servers=(plain)
if collector_can_listen; then
    start_collector http
    start_collector https
    servers+=(collector)
else
    say "the collector only listens on 127.0.0.1 (no --listen), out of the client's reach: its rows are not run"
fi

: >"$work/runs.tsv"
for rtt in $rtts_ms; do
    stop_delay
    start_delay "$rtt"
    check_link "$rtt"
    for round in $(seq "$rounds"); do
        say "round $round of $rounds at $rtt ms"
        for protocol in http https; do
            for server in "${servers[@]}"; do
                for client in LibraryDrain KeepAliveFloor NewConnectionPerPost; do
                    run_client "$rtt" "$protocol" "$server" "$client"
                done
            done
        done
        for client in LibraryDrain KeepAliveFloor; do
            run_client "$rtt" https reconnect "$client"
        done
    done
done

python3 "$here/tools/bench-network-table.py" "$work/runs.tsv" "${servers[*]}"
