#!/usr/bin/env bash
# Installs the built library into a temporary prefix, builds a tiny host against it with
# find_package and with the README's pkg-config line, neither seeing libcurl, and checks that
# each one runs as built, routes the log lines through the installed Log.h and delivers a report.
# The consumers are built for the library's architecture: the compiler, its flags (-m32 in the
# i386 build) and the toolchain file come from the library's own configuration, and pkg-config
# reads the caller's PKG_CONFIG_LIBDIR, the i386 .pc files in that build, when it is set.
# Usage: consumer_test.sh <build dir> <collector executable> <c++ compiler> <c++ flags> [toolchain file]
set -euo pipefail

build=$1
collector=$2
cxx=$3
cxx_flags_text=$4
read -r -a cxx_flags <<< "$cxx_flags_text"
toolchain=${5:-}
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
consumer_cmake_args=(-DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_DISABLE_FIND_PACKAGE_CURL=ON
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cxx_flags_text")
if [ -n "$toolchain" ]; then
    consumer_cmake_args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
fi
cmake -S "$here/consumer" -B "$work/cmake-build" -G Ninja "${consumer_cmake_args[@]}" > "$work/configure.log"
cmake --build "$work/cmake-build" > "$work/build.log"
"$work/cmake-build/consumer" "$url" "$work/spool-cmake" cmake

echo "-- pkg-config, with libcurl.pc hidden, as the README spells it"
# Every system .pc file but libcurl's, so that a Requires on libcurl fails the line.
mkdir "$work/pc"
system_pc_path=${PKG_CONFIG_LIBDIR:-$(pkg-config --variable pc_path pkg-config)}
for dir in $(echo "$system_pc_path" | tr ':' ' '); do
    for pc in "$dir"/*.pc; do
        [ -e "$pc" ] && [ "$(basename "$pc")" != libcurl.pc ] && ln -sf "$pc" "$work/pc/"
    done
done
export PKG_CONFIG_LIBDIR="$libdir/pkgconfig:$work/pc"
# shellcheck disable=SC2046 # the flags are a list of words
"$cxx" "${cxx_flags[@]}" -std=c++17 -fPIC "$here/consumer/consumer.cpp" -o "$work/consumer-pc" \
    $(pkg-config --cflags --libs orbelreport orbelreport-utility) \
    -Wl,-rpath,"$(pkg-config --variable=libdir orbelreport)"
unset PKG_CONFIG_LIBDIR
env -u LD_LIBRARY_PATH "$work/consumer-pc" "$url" "$work/spool-pc" pkg-config

"$collector" export --db "$work/reports.db" --format jsonl > "$work/received.jsonl"
grep -q '"via":"cmake"' "$work/received.jsonl"
grep -q '"via":"pkg-config"' "$work/received.jsonl"
echo "both consumers delivered and logged their report"
