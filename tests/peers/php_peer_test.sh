#!/usr/bin/env bash
# A plain PHP endpoint (php -S with router.php) reads every report as PHP decodes a form:
# bracketed keys become nested arrays, escaped and UTF-8 values arrive as they were given,
# and the Idempotency-Key header arrives in its quoted form, the same on a replay after a 503.
# Exits 77 (skipped) where php is missing.
# Usage: php_peer_test.sh <demo_host> <host_child>
set -euo pipefail

demo_host=$1
host_child=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
php_pid=
stop_php() {
    if [ -n "$php_pid" ]; then
        kill "$php_pid" 2>/dev/null || true
        wait "$php_pid" 2>/dev/null || true
        php_pid=
    fi
}
trap 'stop_php; rm -rf "$work"' EXIT

if ! command -v php > /dev/null; then
    echo "SKIPPED: php is missing (Debian package php-cli; tools/install-deps.sh installs it)"
    exit 77
fi

export ORBEL_PEER_LOG=$work/requests.jsonl ORBEL_PEER_FAIL_NEXT=$work/fail-next
: > "$work/php.log"
php -S 127.0.0.1:0 "$here/router.php" > "$work/php.log" 2>&1 &
php_pid=$!
port=
for _ in $(seq 600); do # up to 30 s on a loaded machine
    port=$(sed -n 's|.*Development Server (http://127.0.0.1:\([0-9]*\)) started.*|\1|p' "$work/php.log")
    [ -n "$port" ] && break
    sleep 0.05
done
[ -n "$port" ] || { echo "php -S did not start:"; cat "$work/php.log"; exit 1; }
url="http://127.0.0.1:$port/report"

# The header's value "<uuid>", quotes and all, stands in the JSON as "\"<uuid>\"".
uuid='[0-9a-f]\{8\}-[0-9a-f]\{4\}-[0-9a-f]\{4\}-[0-9a-f]\{4\}-[0-9a-f]\{12\}'
# The requests received since the last call.
take_requests() {
    cat "$ORBEL_PEER_LOG"
    : > "$ORBEL_PEER_LOG"
}
# Every key in its quoted form, each one different; prints the requests with each key as KEY,
# lines sorted, as they arrive in any order.
distinct_keys() {
    local requests=$1
    local keys
    keys=$(grep -o '"key":[^,]*' <<< "$requests")
    if grep -v -x "\"key\":\"\\\\\"$uuid\\\\\"\"" <<< "$keys"; then
        echo "a key above is not a quoted UUID"
        return 1
    fi
    if [ "$(sort <<< "$keys" | uniq -d)" != "" ]; then
        echo "a key arrived twice: $keys"
        return 1
    fi
    sed "s|\"key\":\"\\\\\"$uuid\\\\\"\"|\"key\":KEY|" <<< "$requests" | LC_ALL=C sort
}
# The products of a status report as far as this test looks: each one's id, name and the counters
# the demo host counts, re-encoded as router.php encodes. A counter the demo never counts is the
# library's tests' business, not the peer's.
demo_counters() {
    php -r '
$lookedAt = array_flip(["productID", "name", "downloaded", "buynow", "open"]);
while (($line = fgets(STDIN)) !== false) {
    $request = json_decode($line, true, 512, JSON_THROW_ON_ERROR);
    if (isset($request["post"]["product"]) && is_array($request["post"]["product"])) {
        foreach ($request["post"]["product"] as $i => $product)
            $request["post"]["product"][$i] = array_intersect_key($product, $lookedAt);
    }
    echo json_encode($request, JSON_UNESCAPED_UNICODE | JSON_UNESCAPED_SLASHES | JSON_THROW_ON_ERROR), "\n";
}'
}
spool_left() {
    find "$1" -maxdepth 1 -type f | wc -l
}

echo "-- the demo host's status reports and one of its own, as \$_POST holds them"
"$demo_host" "$url" "$work/demo-spool" 1
demo_requests=$(take_requests)
expected='{"status":200,"key":KEY,"post":{"author":"1","creditsThanks":"0","dateTime":"1","mainTitle":"1","productID":"demo-host","productVersion":"1.2.0","template":{"A001":"1","Classic":"1","Film & TV":"1"},"type":"titleCredits"}}
{"status":200,"key":KEY,"post":{"note":"café = 100% & more","productID":"demo-host","session":"1","type":"session"}}
{"status":200,"key":KEY,"post":{"productID":"demo-host","productVersion":"1.2.0","product":[{"buynow":"1","downloaded":"0","name":"Orbel Converter","open":"1","productID":"converter"},{"buynow":"1","downloaded":"1","name":"Orbel Editor","open":"1","productID":"editor"}],"type":"recommend"}}'
diff <(echo "$expected") <(distinct_keys "$(demo_counters <<< "$demo_requests")")
[ "$(spool_left "$work/demo-spool")" -eq 0 ] || { echo "spool files left after delivery"; exit 1; }

echo "-- a report answered 503 stays spooled and is replayed with the same key"
pad=$(printf 'x%.0s' $(seq 200))
touch "$ORBEL_PEER_FAIL_NEXT"
"$host_child" reports "$url" "$work/spool" 1 1 > /dev/null
spooled=$(cd "$work/spool" && ls)
key=$(sed -n "s|^{\($uuid\)}\.report\$|\1|p" <<< "$spooled")
[ -n "$key" ] || { echo "not one spool file named by a UUID: $spooled"; exit 1; }
diff <(echo "{\"status\":503,\"key\":\"\\\"$key\\\"\",\"post\":{\"id\":\"1\",\"pad\":\"$pad\"}}") \
    <(take_requests)
"$host_child" reports "$url" "$work/spool" 2 1 > /dev/null
requests=$(take_requests)
diff <(echo "{\"status\":200,\"key\":\"\\\"$key\\\"\",\"post\":{\"id\":\"1\",\"pad\":\"$pad\"}}") \
    <(grep '"id":"1"' <<< "$requests")
diff <(echo "{\"status\":200,\"key\":KEY,\"post\":{\"id\":\"2\",\"pad\":\"$pad\"}}") \
    <(distinct_keys "$(grep -v "$key" <<< "$requests")")
[ "$(spool_left "$work/spool")" -eq 0 ] || { echo "spool files left after the replay"; exit 1; }
echo "the PHP endpoint read every report once, with its key"
