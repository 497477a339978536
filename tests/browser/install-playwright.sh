#!/usr/bin/env bash
# Installs playwright-core from the committed lockfile (npm ci) into <work dir>, once per
# lockfile, and copies the scripts there. Exits 77 without node, npm or chromium.
# Usage: install-playwright.sh <work dir>
set -euo pipefail

work=$1
here=$(cd "$(dirname "$0")" && pwd)

for tool in node npm chromium; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "SKIPPED: $tool is not installed (tools/install-deps.sh installs chromium; node and npm come from nodejs)" >&2
        exit 77
    fi
done

mkdir -p "$work"
cp "$here/package.json" "$here/package-lock.json" "$here"/*.mjs "$work/"
if ! cmp -s "$here/package-lock.json" "$work/node_modules/.installed-lock" 2>/dev/null; then
    (cd "$work" && npm ci --no-audit --no-fund --loglevel=error >&2)
    cp "$here/package-lock.json" "$work/node_modules/.installed-lock"
fi
