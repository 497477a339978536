#!/usr/bin/env bash
# Formats the tracked C++ sources with the checked-in .clang-format, or with --check lists the
# files it would change and fails.
# Usage: tools/format.sh [--check]
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t sources < <(git ls-files '*.cpp' '*.h')
if [ "${1:-}" = --check ]; then
    unformatted=()
    for source in "${sources[@]}"; do
        if ! clang-format --dry-run -Werror "$source" >/dev/null 2>&1; then
            unformatted+=("$source")
        fi
    done
    if [ ${#unformatted[@]} -gt 0 ]; then
        echo "not formatted (run make format):" >&2
        printf '  %s\n' "${unformatted[@]}" >&2
        exit 1
    fi
    echo "format-check: ${#sources[@]} files formatted"
else
    clang-format -i "${sources[@]}"
fi
