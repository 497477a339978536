#!/usr/bin/env bash
# Runs dashboard.test.mjs with Debian's chromium against orbel-dashboard-dev.
# Usage: run-browser-test.sh <orbel-dashboard-dev> <work dir>; exits 77 (skipped) without
# node, npm or chromium.
set -euo pipefail

server=$1
work=$2
bash "$(dirname "$0")/install-playwright.sh" "$work"
cd "$work"
exec node dashboard.test.mjs "$server" "$work/dashboard.png"
