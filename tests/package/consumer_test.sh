#!/usr/bin/env bash
# Installs the built library into a temporary prefix, builds a tiny host against it with
# find_package and with the README's pkg-config line, neither seeing libcurl, and checks that
# each one runs as built, routes the log lines through the installed Log.h and delivers a report.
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
libdir=$(dirname "$(find "$prefix" -name orbelreport.pc)")/..

echo "-- the stand-in Utility is versioned and installed with its header"
readelf -d "$libdir/libOrbelReport.so" | grep -q 'NEEDED.*\[libUtility\.so\.1\]'
readelf -d "$libdir/libUtility.so.1" | grep -q 'SONAME.*\[libUtility\.so\.1\]'
[ -f "$prefix/include/orbelreport-utility/Log.h" ]

start_collector "$collector" "$work/collector.log" --db "$work/reports.db"
url=$collector_url

echo "-- find_package, with CURL unfindable"
cmake -S "$here/consumer" -B "$work/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_DISABLE_FIND_PACKAGE_CURL=ON > "$work/configure.log"
cmake --build "$work/cmake-build" > "$work/build.log"
"$work/cmake-build/consumer" "$url" "$work/spool-cmake" cmake

echo "-- pkg-config, with libcurl.pc hidden, as the README spells it"
# Every system .pc file but libcurl's, so that a Requires on libcurl fails the line.
mkdir "$work/pc"
for dir in $(pkg-config --variable pc_path pkg-config | tr ':' ' '); do
    for pc in "$dir"/*.pc; do
        [ -e "$pc" ] && [ "$(basename "$pc")" != libcurl.pc ] && ln -sf "$pc" "$work/pc/"
    done
done
export PKG_CONFIG_LIBDIR="$libdir/pkgconfig:$work/pc"
# shellcheck disable=SC2046 # the flags are a list of words
c++ -std=c++17 -fPIC "$here/consumer/consumer.cpp" -o "$work/consumer-pc" \
    $(pkg-config --cflags --libs orbelreport orbelreport-utility) \
    -Wl,-rpath,"$(pkg-config --variable=libdir orbelreport)"
unset PKG_CONFIG_LIBDIR
env -u LD_LIBRARY_PATH "$work/consumer-pc" "$url" "$work/spool-pc" pkg-config

"$collector" export --db "$work/reports.db" --format jsonl > "$work/received.jsonl"
grep -q '"via":"cmake"' "$work/received.jsonl"
grep -q '"via":"pkg-config"' "$work/received.jsonl"
echo "both consumers delivered and logged their report"
