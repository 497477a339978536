#!/usr/bin/env bash
# Runs lintian on the three Debian packages of PACKAGE_DIR (no error allowed), installs them with
# dpkg -i on this machine, runs the installed collector as its unit would (the unit's own
# command line and environment file, its user, /var/lib/orbel-collector, the certificate and
# token in /etc/orbel-collector as the operating guide lays them out; no systemd needed), posts
# a report, reads it back through the JSON API and through a real nginx with TLS on the /orbel/
# prefix (the guide's example), runs the guide's backup, restore and import commands, builds a
# host against the installed -dev package, and purges the packages again. A package that does
# not install ends the script with one line, and whatever dpkg left of it is purged.
# Usage: tools/test-packages.sh PACKAGE_DIR   (as root)
set -euo pipefail

dir=$1
root=$(cd "$(dirname "$0")/.." && pwd)
packages=(liborbelreport1 liborbelreport-dev orbel-collector)
user=orbel-collector
work=$(mktemp -d)
collector_pid=
nginx_pid_file=
user_existed=0
getent passwd "$user" > /dev/null && user_existed=1

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'ok installed'; }
present() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -qv 'not-installed'; }

remove_all() {
    local package left=()
    for package in "${packages[@]}"; do
        if present "$package"; then left+=("$package"); fi
    done
    # In one call, so that no package waits for the one that depends on it; this run's data goes
    # with them.
    if [ ${#left[@]} -gt 0 ]; then
        ORBEL_COLLECTOR_PURGE_DATA=yes dpkg --purge "${left[@]}" > "$work/purge.log" 2>&1 || true
    fi
    # The package keeps its user on purge, as Debian packages do; this test made it, so it goes.
    if [ "$user_existed" -eq 0 ] && getent passwd "$user" > /dev/null; then
        userdel "$user" 2>/dev/null || true
        if getent group "$user" > /dev/null; then groupdel "$user" 2>/dev/null || true; fi
    fi
}

stop_nginx() {
    if [ -n "$nginx_pid_file" ] && [ -s "$nginx_pid_file" ]; then
        kill "$(cat "$nginx_pid_file")" 2>/dev/null || true
        for _ in $(seq 100); do [ -s "$nginx_pid_file" ] || break; sleep 0.05; done
    fi
    nginx_pid_file=
}

finish() {
    stop_nginx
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
for folder in /etc/orbel-collector /var/lib/orbel-collector; do
    if [ -e "$folder" ]; then
        echo "test-packages: $folder is there already; not touching this machine's collector" >&2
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

echo "-- lintian ${debs[*]##*/}"
# The findings are on stdout; run as root, lintian also says so on stderr.
status=0
lintian --fail-on error --tag-display-limit 0 "${debs[@]}" > "$work/lintian.log" 2> "$work/lintian.err" \
    || status=$?
if [ "$status" -ne 0 ] || grep -q '^E: ' "$work/lintian.log"; then
    cat "$work/lintian.log" "$work/lintian.err" >&2
    echo "test-packages: lintian reports errors (status $status)" >&2
    exit 1
fi
echo "   no error; $(grep -c '^W: ' "$work/lintian.log" || true) warning(s)"
sed -n 's/^W: /   warning: /p' "$work/lintian.log"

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
for expected in "/etc/orbel-collector root $user 750" "/var/lib/orbel-collector $user $user 750" \
    "/var/lib/orbel-collector/backups $user $user 750"; do
    set -- $expected
    actual="$1 $(stat -c '%U %G %a' "$1" 2>/dev/null || echo missing)"
    [ "$actual" = "$expected" ] || { echo "test-packages: $actual, not $expected" >&2; exit 1; }
done
echo "   /etc/orbel-collector root:$user 0750, /var/lib/orbel-collector with backups/ $user's"
# Read whole before they are searched: grep -q would stop reading, and pipefail fail the pipe.
for file in /usr/bin/orbel-collector /usr/lib/x86_64-linux-gnu/libOrbelReport.so.1; do
    [[ "$(file -L "$file")" == *", stripped"* ]] || { echo "test-packages: $file is not stripped" >&2; exit 1; }
done
dynamic=$(readelf -d /usr/bin/orbel-collector)
symbols=$(readelf --dyn-syms -W /usr/bin/orbel-collector)
grep -q 'FLAGS.*BIND_NOW' <<< "$dynamic" \
    || { echo "test-packages: the collector is not linked with BIND_NOW" >&2; exit 1; }
grep -q '__stack_chk_fail' <<< "$symbols" \
    || { echo "test-packages: the collector has no stack protector" >&2; exit 1; }
grep -q '__[a-z]*_chk@' <<< "$symbols" \
    || { echo "test-packages: the collector has no fortified calls" >&2; exit 1; }
grep -q -- '--base-path' <<< "$(man -l /usr/share/man/man1/orbel-collector.1.gz 2>/dev/null)" \
    || { echo "test-packages: the manual page does not list the flags" >&2; exit 1; }
echo "   stripped, PIE with BIND_NOW, stack protector and fortified calls; the manual page"

echo "-- one version everywhere"
version=$(dpkg-query -W -f='${Version}' orbel-collector)
[ "$(/usr/bin/orbel-collector --version)" = "orbel-collector $version" ]
[ "$(pkg-config --modversion orbelreport)" = "$version" ]
grep -q "^#define ORBELREPORT_BUILD_VERSION \"$version\"$" /usr/include/OrbelReportVersion.h
[ "$(dpkg-query -W -f='${Version}' liborbelreport1)" = "$version" ]
dpkg-query -W -f='${Depends}' liborbelreport-dev | grep -qx "liborbelreport1 (= $version), qtbase5-dev" \
    || { echo "test-packages: liborbelreport-dev depends on $(dpkg-query -W -f='${Depends}' liborbelreport-dev)" >&2; exit 1; }
for package in "${packages[@]}"; do
    grep -q '^MIT License$' "/usr/share/doc/$package/copyright"
    [[ "$(zcat "/usr/share/doc/$package/changelog.gz")" == "$package ($version) "* ]] \
        || { echo "test-packages: the changelog of $package is not of $version" >&2; exit 1; }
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
unit=/usr/lib/systemd/system/orbel-collector.service
# The operating guide's layout: certificate, key and token in /etc/orbel-collector, readable by
# the service's group; the flags in /etc/default/orbel-collector (a free port for this run).
od -An -tx1 -N32 /dev/urandom | tr -d ' \n' > "$work/token"
install -o root -g "$user" -m 0640 "$work/token" /etc/orbel-collector/dashboard-token
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 -keyout "$work/nginx.key" -out "$work/nginx.pem" \
    > "$work/openssl.log" 2>&1 || { cat "$work/openssl.log"; exit 1; }
cat > /etc/default/orbel-collector <<'FLAGS'
ORBEL_COLLECTOR_FLAGS="--listen 127.0.0.1:0 --base-path /orbel --dashboard-token-file /etc/orbel-collector/dashboard-token"
FLAGS
start_as_unit() {
    local exec_start user_of group_of umask_of
    exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
    user_of=$(sed -n 's/^User=//p' "$unit")
    group_of=$(sed -n 's/^Group=//p' "$unit")
    umask_of=$(sed -n 's/^UMask=//p' "$unit")
    # systemd expands $VARIABLE from the environment file into separate words, as this does.
    (
        set -a
        # shellcheck disable=SC1091
        . /etc/default/orbel-collector
        set +a
        umask "$umask_of"
        cd /
        # shellcheck disable=SC2086
        exec env STATE_DIRECTORY=/var/lib/orbel-collector setpriv --reuid="$user_of" \
            --regid="$group_of" --init-groups -- $(eval echo "$exec_start")
    ) > "$work/collector.log" 2>&1 &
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
}
stop_collector() {
    kill "$collector_pid"
    wait "$collector_pid" || { echo "test-packages: the collector did not exit cleanly" >&2; exit 1; }
    collector_pid=
}
start_as_unit
state=/var/lib/orbel-collector
[ "$(stat -c '%U %a' "$state/reports.db")" = "$user 600" ]
echo "   it read its token from /etc/orbel-collector and keeps its store in $state"

echo "-- a host built against liborbelreport-dev posts a report"
cmake -S "$root/tests/package/consumer" -B "$work/consumer" -G Ninja > "$work/consumer.log" 2>&1 \
    || { cat "$work/consumer.log"; exit 1; }
cmake --build "$work/consumer" >> "$work/consumer.log" 2>&1 || { cat "$work/consumer.log"; exit 1; }
"$work/consumer/consumer" "http://127.0.0.1:$port/report" "$work/spool" installed-package > /dev/null

echo "-- read back through the JSON API"
token=$(cat "$work/token")
reports_of() { # url [ca file]
    python3 - "$1" "$token" "${2:-}" <<'PY'
import json, ssl, sys, urllib.request
url, token, ca = sys.argv[1], sys.argv[2], sys.argv[3]
context = ssl.create_default_context(cafile=ca) if ca else None
request = urllib.request.Request(url, headers={"Authorization": f"Bearer {token}"})
reports = json.load(urllib.request.urlopen(request, context=context))["reports"]
print(" ".join(sorted(r["fields"].get("via", "") for r in reports)))
PY
}
answer=$(reports_of "http://127.0.0.1:$port/api/reports?type=consumer")
[ "$answer" = installed-package ] || { echo "test-packages: the API answered: $answer" >&2; exit 1; }
echo "   the report is in the installed collector's store"

echo "-- the dashboard through nginx, TLS at nginx, on /orbel/ (the operating guide's example)"
nginx_dir="$work/nginx"
mkdir -p "$nginx_dir/temp"
chmod 0777 "$nginx_dir/temp"
# The guide's server block, with this run's certificate and ports.
awk '/^<!-- nginx-example -->$/ { found = 1; next } found && /^```nginx$/ { inside = 1; next }
     inside && /^```$/ { exit } inside { print }' "$root/docs/operating.md" > "$nginx_dir/example.conf"
grep -q 'location /orbel/' "$nginx_dir/example.conf" \
    || { echo "test-packages: no nginx example in docs/operating.md" >&2; exit 1; }
start_nginx() {
    local attempt nginx_port
    for attempt in 1 2 3; do
        nginx_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
        sed -e "s|listen 443 ssl;|listen 127.0.0.1:$nginx_port ssl;|" \
            -e "s|ssl_certificate .*;|ssl_certificate $work/nginx.pem;|" \
            -e "s|ssl_certificate_key .*;|ssl_certificate_key $work/nginx.key;|" \
            -e "s|http://127.0.0.1:8080/|http://127.0.0.1:$port/|g" \
            "$nginx_dir/example.conf" > "$nginx_dir/server.conf"
        cat > "$nginx_dir/nginx.conf" <<CONF
daemon on;
pid $nginx_dir/nginx.pid;
error_log $nginx_dir/error.log;
events { worker_connections 64; }
http {
    access_log $nginx_dir/access.log;
    client_body_temp_path $nginx_dir/temp/body;
    proxy_temp_path $nginx_dir/temp/proxy;
    fastcgi_temp_path $nginx_dir/temp/fastcgi;
    uwsgi_temp_path $nginx_dir/temp/uwsgi;
    scgi_temp_path $nginx_dir/temp/scgi;
    include $nginx_dir/server.conf;
}
CONF
        nginx_pid_file="$nginx_dir/nginx.pid"
        if nginx -c "$nginx_dir/nginx.conf" -p "$nginx_dir" > "$nginx_dir/start.log" 2>&1; then
            proxy="https://127.0.0.1:$nginx_port/orbel"
            return 0
        fi
        nginx_pid_file=
        grep -q 'Address already in use' "$nginx_dir/start.log" "$nginx_dir/error.log" 2>/dev/null || break
    done
    cat "$nginx_dir/start.log" >&2
    echo "test-packages: nginx did not start" >&2
    exit 1
}
start_nginx
python3 - "$proxy" "$token" "$work/nginx.pem" <<'PY'
import re, ssl, sys, urllib.error, urllib.parse, urllib.request
proxy, token, ca = sys.argv[1], sys.argv[2], sys.argv[3]
context = ssl.create_default_context(cafile=ca)
class Stay(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args):
        return None
opener = urllib.request.build_opener(urllib.request.HTTPSHandler(context=context), Stay)
def get(path, headers={}, data=None):
    request = urllib.request.Request(proxy + path, data=data, headers=headers)
    try:
        answer = opener.open(request)
    except urllib.error.HTTPError as error:
        answer = error
    return answer.status, answer.headers, answer.read().decode()
def check(what, ok):
    if not ok:
        sys.exit(f"test-packages: through nginx, {what}")
status, _, page = get("/")
check(f"/orbel/ without a session answered {status}", status == 401)
check("the login form does not post to /orbel/login", 'action="/orbel/login"' in page)
form = urllib.parse.urlencode({"token": token, "next": "/products"}).encode()
status, headers, _ = get("/login", {"Content-Type": "application/x-www-form-urlencoded"}, form)
check(f"the sign-in answered {status}", status == 303)
check(f"the sign-in sent the browser to {headers['Location']}", headers["Location"] == "/orbel/products")
cookie = headers["Set-Cookie"]
check(f"the session cookie is {cookie}", "; Path=/orbel;" in cookie)
# A token in an address signs nobody in; even so, nginx must not log the sign-in's addresses.
status, headers, _ = get("/login?token=" + token)
check(f"a sign-in address with the token answered {status}", status == 400)
status, _, page = get("/products", {"Cookie": cookie.split(";")[0]})
check(f"/orbel/products answered {status}", status == 200)
addresses = re.findall(r'(?:href|src|action)="([^"]*)"', page)
check(f"addresses outside /orbel/: {[a for a in addresses if not a.startswith('/orbel/')]}",
      addresses and all(a.startswith("/orbel/") for a in addresses))
for asset in re.findall(r'(?:href|src)="/orbel(/static/[^"]*)"', page):
    status, headers, _ = get(asset)
    check(f"{asset} answered {status}", status == 200)
print(f"   signed in, {len(addresses)} addresses on /orbel/products all under /orbel/, its assets load")
PY
answer=$(reports_of "$proxy/api/reports?type=consumer" "$work/nginx.pem")
[ "$answer" = installed-package ] || { echo "test-packages: the API through nginx answered: $answer" >&2; exit 1; }
if grep -q "$token" "$nginx_dir/access.log"; then
    echo "test-packages: the token is in nginx's access log" >&2
    exit 1
fi
echo "   the API answers through nginx; the token is not in its access log"
stop_nginx

echo "-- backup, restore and import, as the operating guide writes them"
backup="$state/backups/reports-$(date +%F).db"
runuser -u orbel-collector -- orbel-collector backup --db /var/lib/orbel-collector/reports.db \
    "$backup" > "$work/backup.log"
"$work/consumer/consumer" "http://127.0.0.1:$port/report" "$work/spool" after-backup > /dev/null
stop_collector
(
    cd /var/lib/orbel-collector
    runuser -u orbel-collector -- orbel-collector export --db reports.db --format jsonl > "$work/since-backup.jsonl"
    runuser -u orbel-collector -- mv reports.db "backups/replaced-$(date +%F).db"
    rm -f reports.db-wal reports.db-shm
    runuser -u orbel-collector -- cp "$backup" reports.db
    runuser -u orbel-collector -- orbel-collector import --db reports.db < "$work/since-backup.jsonl"
) > "$work/restore.log" 2>&1 || { cat "$work/restore.log" >&2; exit 1; }
grep -qx 'imported 1 reports, skipped 1 already stored' "$work/restore.log" \
    || { cat "$work/restore.log" >&2; echo "test-packages: the import did not bring back one report" >&2; exit 1; }
start_as_unit
answer=$(reports_of "http://127.0.0.1:$port/api/reports?type=consumer")
[ "$answer" = "after-backup installed-package" ] \
    || { echo "test-packages: after the restore and import the API answered: $answer" >&2; exit 1; }
echo "   the restored store has the report from after the backup, once"
stop_collector

echo "-- dpkg --purge orbel-collector: the configuration goes, the reports database stays"
dpkg --purge orbel-collector > "$work/purge-collector.log" 2>&1 \
    || { cat "$work/purge-collector.log" >&2; exit 1; }
[ ! -e /etc/orbel-collector ] || { echo "test-packages: /etc/orbel-collector is left after the purge" >&2; exit 1; }
[ -f "$state/reports.db" ] || { echo "test-packages: the purge removed the reports database" >&2; exit 1; }
grep -qF "orbel-collector: the reports database stays in $state; remove it with rm -r $state" \
    "$work/purge-collector.log" || { cat "$work/purge-collector.log" >&2; exit 1; }
echo "   /etc/orbel-collector removed; $state kept, and the purge said so"
rm -r "$state"

echo "-- dpkg --purge"
remove_all
for package in "${packages[@]}"; do
    if present "$package"; then echo "test-packages: $package is still installed" >&2; exit 1; fi
done
for file in /usr/bin/orbel-collector /usr/lib/systemd/system/orbel-collector.service \
    /usr/include/OrbelReport.h /etc/orbel-collector /var/lib/orbel-collector; do
    [ ! -e "$file" ] || { echo "test-packages: $file is left after the purge" >&2; exit 1; }
done
echo "the packages passed lintian, installed, served through nginx, restored a backup, built a host and were removed"
