#!/usr/bin/env bash
# Runs dashboard.test.mjs: installs playwright-core (npm ci, from the committed lockfile) into a
# work directory, then drives Debian's chromium against orbel-dashboard-dev.
# Usage: run-browser-test.sh <orbel-dashboard-dev> <work dir>; exits 77 (skipped) without
# node, npm or chromium.
set -euo pipefail

server=$1
work=$2
here=$(cd "$(dirname "$0")" && pwd)

for tool in node npm chromium; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "SKIPPED: $tool is not installed (tools/install-deps.sh installs chromium; node and npm come from nodejs)"
        exit 77
    fi
done

mkdir -p "$work"
cp "$here/package.json" "$here/package-lock.json" "$here/dashboard.test.mjs" "$work/"
if ! cmp -s "$here/package-lock.json" "$work/node_modules/.installed-lock" 2>/dev/null; then
    (cd "$work" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$here/package-lock.json" "$work/node_modules/.installed-lock"
fi
cd "$work"
exec node dashboard.test.mjs "$server" "$work/dashboard.png"
