#!/usr/bin/env bash
# Installs playwright-core from the committed lockfile (npm ci) into <work dir>, once per
# lockfile, and copies the scripts there. Exits 77 (skipped) when there is no chromium to start;
# node and npm are build dependencies (tools/install-deps.sh), so their absence is a failure.
# Usage: install-playwright.sh <work dir>
set -euo pipefail

work=$1
here=$(cd "$(dirname "$0")" && pwd)

for tool in node npm; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "$tool is not installed: run tools/install-deps.sh" >&2
        exit 1
    fi
done
if ! command -v "${CHROMIUM:-chromium}" >/dev/null 2>&1; then
    echo "SKIPPED: chromium is not installed (tools/install-deps.sh installs it)" >&2
    exit 77
fi

mkdir -p "$work"
cp "$here/package.json" "$here/package-lock.json" "$here"/*.mjs "$work/"
if ! cmp -s "$here/package-lock.json" "$work/node_modules/.installed-lock" 2>/dev/null; then
    (cd "$work" && npm ci --no-audit --no-fund --loglevel=error >&2)
    cp "$here/package-lock.json" "$work/node_modules/.installed-lock"
fi
