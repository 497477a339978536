#!/usr/bin/env bash
# Saves a screenshot of the dashboard page at URL, signed in with the token in TOKEN_FILE ("-"
# for a loopback collector without one), and prints where it wrote it.
# Usage: tools/dashboard-screenshot.sh URL TOKEN_FILE OUT.png [work dir for playwright-core]
# With SCREENFUL=WIDTHxHEIGHT only the first screenful of that size is saved.
set -euo pipefail

url=$1
token_file=$2
out=$3
root=$(cd "$(dirname "$0")/.." && pwd)
work=${4:-$root/build/browser-tools}

bash "$root/tests/browser/install-playwright.sh" "$work"
out_abs=$(cd "$(dirname "$out")" && pwd)/$(basename "$out")
token_abs=$token_file
[ "$token_file" = "-" ] || token_abs=$(cd "$(dirname "$token_file")" && pwd)/$(basename "$token_file")
size=()
[ -z "${SCREENFUL:-}" ] || size=("${SCREENFUL%x*}" "${SCREENFUL#*x}")
(cd "$work" && node screenshot.mjs "$url" "$token_abs" "$out_abs" "${size[@]}")
echo "dashboard screenshot: $out_abs"
