#!/usr/bin/env bash
# Runs clang-tidy with the checked-in .clang-tidy over the library's, the tools' and the tests'
# sources, using the compile commands of a configured build; any finding fails. The package
# consumer and the Windows zip's host are left out: they are outside projects, built against the
# installed package or the zip only.
# Usage: tools/tidy.sh BUILD_DIR [JOBS]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:?usage: tools/tidy.sh BUILD_DIR [JOBS]}
jobs=${2:-$(nproc)}

if [ ! -f "$build_dir/compile_commands.json" ]; then
    echo "no $build_dir/compile_commands.json: configure the build first" >&2
    exit 1
fi
report=$(mktemp)
trap 'rm -f "$report"' EXIT
# Only the files this build compiles: a platform's own files (the Windows spool calls, the Qt-only
# file code) have no compile command here and are checked by the builds that compile them.
compiled=$(mktemp)
trap 'rm -f "$report" "$compiled"' EXIT
grep -o '"file": "[^"]*"' "$build_dir/compile_commands.json" | sed 's/^"file": "//; s/"$//' | sort -u >"$compiled"
git ls-files 'src/*.cpp' 'tools/*.cpp' 'tests/*.cpp' ':!:tests/package/consumer/*' ':!:tests/windows/zip_host/*' \
    | while read -r file; do
        if grep -qxF "$PWD/$file" "$compiled"; then echo "$file"; fi
    done \
    | xargs -P "$jobs" -n 4 clang-tidy -p "$build_dir" --quiet >"$report" 2>/dev/null || true
if grep -q ': warning:\|: error:' "$report"; then
    cat "$report" >&2
    exit 1
fi
echo "tidy: no findings in src/, tools/ and tests/"
