#!/usr/bin/env bash
# Installs the three Debian packages of PACKAGE_DIR with dpkg -i on this machine, runs the
# installed collector as its unit would (its own user, a state directory of its own, no
# systemd needed), posts a report, reads it back through the JSON API with a token, builds a
# host against the installed -dev package, and removes the packages again. A package that does
# not install ends the script with one line, and whatever dpkg left of it is purged.
# Usage: tools/test-packages.sh PACKAGE_DIR   (as root)
set -euo pipefail

dir=$1
root=$(cd "$(dirname "$0")/.." && pwd)
packages=(liborbelreport1 liborbelreport-dev orbel-collector)
user=orbel-collector
work=$(mktemp -d)
collector_pid=
user_existed=0
getent passwd "$user" > /dev/null && user_existed=1

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'ok installed'; }
present() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -qv 'not-installed'; }

remove_all() {
    local package left=()
    for package in "${packages[@]}"; do
        if present "$package"; then left+=("$package"); fi
    done
    # In one call, so that no package waits for the one that depends on it.
    if [ ${#left[@]} -gt 0 ]; then dpkg --purge "${left[@]}" > "$work/purge.log" 2>&1 || true; fi
    # The package keeps its user on purge, as Debian packages do; this test made it, so it goes.
    if [ "$user_existed" -eq 0 ] && getent passwd "$user" > /dev/null; then
        userdel "$user" 2>/dev/null || true
        if getent group "$user" > /dev/null; then groupdel "$user" 2>/dev/null || true; fi
    fi
}

finish() {
    if [ -n "$collector_pid" ]; then
        kill "$collector_pid" 2>/dev/null || true
        wait "$collector_pid" 2>/dev/null || true
    fi
    remove_all
    rm -rf "$work"
}

if [ "$(id -u)" -ne 0 ]; then
    echo "test-packages: dpkg -i needs root" >&2
    exit 1
fi
for package in "${packages[@]}"; do
    if present "$package"; then
        echo "test-packages: $package is already installed here; not touching this machine's copy" >&2
        exit 1
    fi
done
debs=()
for package in "${packages[@]}"; do
    deb=$(find "$dir" -maxdepth 1 -name "${package}_*.deb" | head -n 1)
    [ -n "$deb" ] || { echo "test-packages: no ${package}_*.deb in $dir (make packages)" >&2; exit 1; }
    debs+=("$deb")
done
trap finish EXIT

echo "-- a package that cannot install: the -dev package without its library"
if dpkg -i "${debs[1]}" > "$work/alone.log" 2>&1; then
    echo "test-packages: liborbelreport-dev installed without liborbelreport1" >&2
    exit 1
fi
grep -m1 'depends on liborbelreport1' "$work/alone.log" | sed 's/^ */   dpkg: /'
remove_all
if present liborbelreport-dev; then
    echo "test-packages: the failed install left liborbelreport-dev behind" >&2
    exit 1
fi

echo "-- dpkg -i ${debs[*]##*/}"
if ! dpkg -i "${debs[@]}" > "$work/install.log" 2>&1; then
    echo "test-packages: the packages did not install: $(grep -m1 -iE 'error|fail|cannot' "$work/install.log")" >&2
    exit 1
fi
for package in "${packages[@]}"; do
    installed "$package" || { echo "test-packages: $package is not fully installed" >&2; exit 1; }
done
getent passwd "$user" > /dev/null || { echo "test-packages: no system user $user" >&2; exit 1; }

echo "-- one version everywhere"
version=$(dpkg-query -W -f='${Version}' orbel-collector)
[ "$(/usr/bin/orbel-collector --version)" = "orbel-collector $version" ]
[ "$(pkg-config --modversion orbelreport)" = "$version" ]
grep -q "^#define ORBELREPORT_VERSION_STRING \"$version\"$" /usr/include/OrbelReportVersion.h
for package in "${packages[@]}"; do
    grep -q '^MIT License$' "/usr/share/doc/$package/copyright"
done
echo "   $version: the packages, --version, pkg-config and OrbelReportVersion.h"

if command -v systemd-analyze > /dev/null; then
    systemd-analyze security --offline=true /usr/lib/systemd/system/orbel-collector.service \
        > "$work/security.log" 2>&1 || true
    score=$(sed -n 's/.*Overall exposure level for orbel-collector.service: \([0-9.]*\).*/\1/p' "$work/security.log")
    echo "   systemd-analyze security: exposure $score"
    awk -v s="$score" 'BEGIN { exit !(s != "" && s <= 2.0) }' \
        || { echo "test-packages: the unit's exposure is ${score:-unknown}, more than 2.0" >&2; exit 1; }
fi

echo "-- the installed collector, as its unit runs it"
state="$work/state"
install -d -o "$user" -g "$user" -m 0750 "$state"
od -An -tx1 -N32 /dev/urandom | tr -d ' \n' > "$work/token"
install -o root -g "$user" -m 0640 "$work/token" "$work/dashboard-token"
chmod 0711 "$work" # the service user reaches its state directory and token, nothing else
setpriv --reuid="$user" --regid="$user" --init-groups -- /usr/bin/orbel-collector --db "$state/reports.db" --listen 127.0.0.1:0 \
    --dashboard-token-file "$work/dashboard-token" > "$work/collector.log" 2>&1 &
collector_pid=$!
port=
for _ in $(seq 100); do
    port=$(sed -n 's/.* listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$work/collector.log")
    [ -n "$port" ] && break
    kill -0 "$collector_pid" 2>/dev/null || break
    sleep 0.05
done
if [ -z "$port" ]; then
    echo "test-packages: the installed collector did not start: $(head -n 1 "$work/collector.log")" >&2
    exit 1
fi
[ "$(stat -c %U "$state/reports.db")" = "$user" ]

echo "-- a host built against liborbelreport-dev posts a report"
cmake -S "$root/tests/package/consumer" -B "$work/consumer" -G Ninja > "$work/consumer.log" 2>&1 \
    || { cat "$work/consumer.log"; exit 1; }
cmake --build "$work/consumer" >> "$work/consumer.log" 2>&1 || { cat "$work/consumer.log"; exit 1; }
"$work/consumer/consumer" "http://127.0.0.1:$port/report" "$work/spool" installed-package > /dev/null

echo "-- read back through the JSON API"
token=$(cat "$work/token")
answer=$(python3 - "$port" "$token" <<'PY'
import json, sys, urllib.request
port, token = sys.argv[1], sys.argv[2]
request = urllib.request.Request(f"http://127.0.0.1:{port}/api/reports?type=consumer",
                                 headers={"Authorization": f"Bearer {token}"})
reports = json.load(urllib.request.urlopen(request))["reports"]
print(" ".join(r["fields"].get("via", "") for r in reports))
PY
)
[ "$answer" = installed-package ] || { echo "test-packages: the API answered: $answer" >&2; exit 1; }
echo "   the report is in the installed collector's store"
kill "$collector_pid"
wait "$collector_pid" || { echo "test-packages: the collector did not exit cleanly" >&2; exit 1; }
collector_pid=

echo "-- dpkg --purge"
remove_all
for package in "${packages[@]}"; do
    if present "$package"; then echo "test-packages: $package is still installed" >&2; exit 1; fi
done
for file in /usr/bin/orbel-collector /usr/lib/systemd/system/orbel-collector.service \
    /usr/include/OrbelReport.h; do
    [ ! -e "$file" ] || { echo "test-packages: $file is left after the purge" >&2; exit 1; }
done
echo "the packages installed, served, built a host and were removed"
