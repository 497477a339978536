#!/usr/bin/env bash
# Fails unless every dynamic symbol the library defines belongs to the OrbelReport class.
# Usage: check_exported_symbols.sh <shared library>
set -euo pipefail

symbols=$(nm -D --defined-only -C "$1" | cut -d' ' -f3-)
foreign=$(grep -v '^OrbelReport::' <<< "$symbols" || true)
if [ -n "$foreign" ]; then
    echo "exported symbols outside OrbelReport:"
    echo "$foreign" | sed 's/^/  /'
    exit 1
fi
for required in 'OrbelReport::m_pInstanse' 'OrbelReport::instanse()' 'OrbelReport::reportInfo('; do
    grep -qF "$required" <<< "$symbols" || { echo "$required is not exported"; exit 1; }
done
echo "only OrbelReport is exported ($(wc -l <<< "$symbols") symbols)"
