#!/usr/bin/env bash
# Installs the built library into a temporary prefix, builds a tiny host against it with
# find_package and with pkg-config, and checks that each one delivers a report. The consumers
# are built for the library's architecture: the compiler, its flags (-m32 in the i386 build)
# and the toolchain file come from the library's own configuration.
# Usage: consumer_test.sh <build dir> <collector executable> <c++ compiler> <c++ flags> [toolchain file]
# pkg-config is asked with the caller's PKG_CONFIG_LIBDIR, the i386 .pc files in that build.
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

start_collector "$collector" "$work/collector.log" --out "$work/received.jsonl"
url=$collector_url

echo "-- find_package"
consumer_cmake_args=(-DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cxx_flags_text")
if [ -n "$toolchain" ]; then
    consumer_cmake_args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
fi
cmake -S "$here/consumer" -B "$work/cmake-build" -G Ninja "${consumer_cmake_args[@]}" > "$work/configure.log"
cmake --build "$work/cmake-build" > "$work/build.log"
"$work/cmake-build/consumer" "$url" "$work/spool-cmake" cmake

echo "-- pkg-config"
libdir=$(dirname "$(find "$prefix" -name orbelreport.pc)")/..
flags=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs orbelreport)
# shellcheck disable=SC2086 # the flags are a list of words
"$cxx" "${cxx_flags[@]}" -std=c++17 -fPIC "$here/consumer/consumer.cpp" $flags -Wl,-rpath,"$libdir" -o "$work/consumer-pc"
"$work/consumer-pc" "$url" "$work/spool-pc" pkg-config

grep -q '"via":"cmake"' "$work/received.jsonl"
grep -q '"via":"pkg-config"' "$work/received.jsonl"
echo "both consumers delivered their report"
