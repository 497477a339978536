#!/usr/bin/env bash
# Installs what the 32-bit build (make test-i386) needs on a 64-bit Debian machine: the
# multilib compiler and the :i386 development packages, which multiarch installs beside the
# amd64 ones. The i386 architecture is added, and the package lists fetched, only when missing.
# Usage: tools/install-deps-i386.sh [extra package ...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

# libpq-dev is left out: it is not Multi-Arch "same", so libpq-dev:i386 would remove the amd64
# one; the i386 build leaves out the collector's PostgreSQL store instead.
packages=(
    g++-multilib
    qtbase5-dev:i386 libcurl4-openssl-dev:i386
    libcpp-httplib-dev:i386 libgtest-dev:i386
    libsqlite3-dev:i386 libssl-dev:i386
    "$@"
)

if [ "$(dpkg --print-architecture)" != i386 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "the i386 architecture is not enabled" >&2
        echo "enable it with: sudo dpkg --add-architecture i386 && sudo apt-get update" >&2
        exit 1
    fi
    echo "enabling the i386 architecture"
    dpkg --add-architecture i386
    # install-deps.sh updates the package lists, since the :i386 packages are now missing.
fi

exec bash "$here/install-deps.sh" "${packages[@]}"
