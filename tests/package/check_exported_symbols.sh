#!/usr/bin/env bash
# Fails unless every dynamic symbol the library defines belongs to the OrbelReport class.
# Usage: check_exported_symbols.sh <shared library> [objdump for a DLL]
set -euo pipefail

case $1 in
*.dll)
    # A DLL's export table, as the Windows loader sees it.
    headers=$("${2:-objdump}" -p "$1")
    symbols=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/s/^\s*\[ *[0-9]*\] //p' <<< "$headers" | c++filt)
    # Log() comes from the host's Utility.dll, under its C++ name.
    sed -n '/DLL Name: Utility.dll/,/^$/p' <<< "$headers" | grep -qw '_Z3LogPKciS0_z' \
        || { echo "Log(char const*, int, char const*, ...) is not imported from Utility.dll"; exit 1; }
    ;;
*)
    symbols=$(nm -D --defined-only -C "$1" | cut -d' ' -f3-)
    ;;
esac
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
