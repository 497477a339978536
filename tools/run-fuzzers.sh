#!/usr/bin/env bash
# Runs each libFuzzer target for a bounded time and prints executions and crashes.
# Usage: tools/run-fuzzers.sh <fuzz build dir> <seconds per target>
set -uo pipefail

build=$1
seconds=$2
source_dir=$(cd "$(dirname "$0")/.." && pwd)
failed=0

for target in body replay; do
    corpus="$build/corpus/$target"
    artifacts="$build/artifacts/$target/"
    mkdir -p "$corpus" "$artifacts"
    log="$build/$target-fuzzer.log"
    "$build/fuzz/${target}_fuzzer" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="$artifacts" "$corpus" "$source_dir/fuzz/corpus/$target" > "$log" 2>&1
    status=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    crashes=$(find "$artifacts" -type f | wc -l)
    echo "${target}_fuzzer: ${runs:-0} executions in ${seconds} s, ${crashes} crashes (exit ${status})"
    if [ "$status" -ne 0 ] || [ "$crashes" -ne 0 ]; then
        failed=1
        tail -n 40 "$log"
    fi
done
exit $failed
