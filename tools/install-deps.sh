#!/usr/bin/env bash
# Installs the Debian packages the build needs, skipping those already present.
# Usage: tools/install-deps.sh [extra package ...]
set -euo pipefail

packages=(
    cmake ninja-build g++ make pkg-config binutils
    qtbase5-dev libcurl4-openssl-dev libssl-dev
    libcpp-httplib-dev libgtest-dev libbenchmark-dev
    libboost1.81-dev  # Boost.Beast and Asio (header-only) for the collector's HTTP server
    libsqlite3-dev libssl-dev
    tzdata  # the collector's --time-zone reads /usr/share/zoneinfo
    xvfb xauth python3
    libpq-dev postgresql-15
    libjs-chart.js chromium
    php-cli  # the PHP peer test: a plain PHP endpoint reading the reports
    dpkg-dev  # make packages: dpkg-shlibdeps finds the packages' library dependencies
    nginx  # the sign-in test's reverse proxy in front of the collector
    libfaketime  # the retention test runs a collector under a clock 400 days ahead
    "$@"
)
# The browser test drives Chromium from node (playwright-core, installed by npm ci). A node
# from elsewhere (NodeSource) brings its own npm, which Debian's npm package would conflict with.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$package")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]}" >&2
    echo "install them with: sudo apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 1
fi

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
