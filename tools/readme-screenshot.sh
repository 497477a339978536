#!/usr/bin/env bash
# Makes docs/dashboard-products.png, the README's picture of the Products page: the tests' known
# data set in a fresh store, served by orbel-dashboard-dev from BUILD_DIR, the first 1200x900.
# Usage: tools/readme-screenshot.sh [BUILD_DIR]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
work=$(mktemp -d)
trap 'kill "$server" 2>/dev/null || true; rm -rf "$work"' EXIT
echo readme-screenshot-token-0001 >"$work/token"
# The server runs until its standard input closes.
mkfifo "$work/stdin"
"$build/tests/orbel-dashboard-dev" --db "$work/store.db" --seed --token-file "$work/token" \
    <"$work/stdin" >"$work/out" &
server=$!
exec 3>"$work/stdin"
for _ in $(seq 50); do
    grep -q listening "$work/out" && break
    sleep 0.2
done
port=$(sed -n 's/.*127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/out")
SCREENFUL=1200x900 bash "$root/tools/dashboard-screenshot.sh" \
    "http://127.0.0.1:$port/products?from=2026-03-01&to=2026-04-30&group=week" "$work/token" \
    "$root/docs/dashboard-products.png" "$build/browser-tools"
