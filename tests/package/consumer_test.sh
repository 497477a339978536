#!/usr/bin/env bash
# Installs the built library into a temporary prefix, builds a tiny host against it with
# find_package and with pkg-config, and checks that each one delivers a report.
# Usage: consumer_test.sh <build dir> <collector executable>
set -euo pipefail

build=$1
collector=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
# shellcheck source=tools/collector/run-collector.sh
source "$here/../../tools/collector/run-collector.sh"
trap 'stop_collector; rm -rf "$work"' EXIT

prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" > "$work/install.log"

start_collector "$collector" "$work/collector.log" --db "$work/reports.db"
url=$collector_url

echo "-- find_package"
cmake -S "$here/consumer" -B "$work/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" > "$work/configure.log"
cmake --build "$work/cmake-build" > "$work/build.log"
"$work/cmake-build/consumer" "$url" "$work/spool-cmake" cmake

echo "-- pkg-config"
libdir=$(dirname "$(find "$prefix" -name orbelreport.pc)")/..
flags=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs orbelreport)
# shellcheck disable=SC2086 # the flags are a list of words
c++ -std=c++17 -fPIC "$here/consumer/consumer.cpp" $flags -Wl,-rpath,"$libdir" -o "$work/consumer-pc"
"$work/consumer-pc" "$url" "$work/spool-pc" pkg-config

"$collector" export --db "$work/reports.db" --format jsonl > "$work/received.jsonl"
grep -q '"via":"cmake"' "$work/received.jsonl"
grep -q '"via":"pkg-config"' "$work/received.jsonl"
echo "both consumers delivered their report"
