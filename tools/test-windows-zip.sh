#!/usr/bin/env bash
# make test-windows-zip: the zip of make windows-zip used as a Windows shop would. Unpacked into
# a fresh Wine prefix, a host of the shop's own (tests/windows/zip_host) is built against it
# alone, with no build tree and no dependency cache: only its Qt, the one the DLLs were built
# with, copied out of the cache as a shop has its own. The zip's bin/ is copied beside the host's
# executable, which runs with no WINEPATH and posts a report to the Linux collector.
# Usage: [ORBELREPORT_WINDOWS_ARCH=x86_64] tools/test-windows-zip.sh ZIP-BUILD-DIR COLLECTOR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
arch=${ORBELREPORT_WINDOWS_ARCH:-i686}
collector=$(realpath "$2")

fail() {
    echo "test-windows-zip: $*" >&2
    exit 1
}

case $arch in
i686) platform=win32 wine_arch=win32 ;;
x86_64) platform=win64 wine_arch=win64 ;;
*) fail "unknown Windows architecture $arch (i686 or x86_64)" ;;
esac
cross=$arch-w64-mingw32
zips=("$1"/OrbelReport-*-"$platform".zip)
[ ${#zips[@]} -eq 1 ] && [ -f "${zips[0]}" ] || fail "not one OrbelReport-*-$platform.zip in $1"
zip=$(realpath "${zips[0]}")
[ -x "$collector" ] || fail "no collector at $2"

qt_dir=$(ORBELREPORT_WINDOWS_ARCH=$arch bash "$here/install-deps-windows.sh" | cut -d';' -f1)
work=$(mktemp -d)
export WINEPREFIX="$work/wine" WINEARCH=$wine_arch WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
unset DISPLAY WAYLAND_DISPLAY WINEPATH
# shellcheck source=tools/collector/run-collector.sh
source "$root/tools/collector/run-collector.sh"
cleanup() {
    stop_collector
    wineserver -k 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

echo "-- the zip's contents"
unzip -q "$zip" -d "$work/OrbelReport"
listing=$(cd "$work/OrbelReport" && find . -type f | sort)
for required in ./bin/OrbelReport.dll ./bin/Utility.dll ./lib/libOrbelReport.dll.a ./lib/libUtility.dll.a \
    ./lib/cmake/OrbelReport/OrbelReportConfig.cmake ./include/OrbelReport.h ./include/orbelreport-utility/Log.h \
    ./share/doc/OrbelReport/THIRD-PARTY-NOTICES.txt ./share/doc/OrbelReport/LICENSE.txt; do
    grep -qxF "$required" <<<"$listing" || fail "the zip has no ${required#./}"
done
# The Linux collector's unit, user and settings have no place on Windows; debug files are apart.
! grep -E 'systemd|sysusers|/default/|\.debug$' <<<"$listing" || fail "the zip holds the files above"
for dll in "$work"/OrbelReport/bin/*.dll; do
    ! "$cross-objdump" -h "$dll" | grep -q '\.debug_info' || fail "$(basename "$dll") is not stripped"
    grep -q "^$(basename "$dll")\$" "$work/OrbelReport/share/doc/OrbelReport/THIRD-PARTY-NOTICES.txt" \
        || fail "$(basename "$dll") has no third-party notice"
done

echo "-- the shop's Qt, moved: its pkg-config file names where it is now"
cp -a "$qt_dir" "$work/Qt"
[ "$(PKG_CONFIG_LIBDIR="$work/Qt/lib/pkgconfig" pkg-config --variable=includedir Qt5Core)" = "$work/Qt/lib/pkgconfig/../../include" ] \
    || fail "Qt5Core.pc does not name the folder it was moved to"

echo "-- a host built against the zip"
cmake -S "$root/tests/windows/zip_host" -B "$work/host" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-$cross.cmake" \
    -DCMAKE_PREFIX_PATH="$work/OrbelReport;$work/Qt" >"$work/host-configure.log" 2>&1 \
    || { cat "$work/host-configure.log"; fail "the host does not configure against the zip"; }
cmake --build "$work/host" >"$work/host-build.log" 2>&1 \
    || { cat "$work/host-build.log"; fail "the host does not build against the zip"; }
# The package names every DLL of bin/ the host needs, and bin/ holds every one it names.
diff <(cd "$work/OrbelReport/bin" && ls -1 -- *.dll | sort) \
    <(xargs -n 1 basename <"$work/host/runtime-dlls.txt" | sort -u) \
    || fail "the package's runtime DLLs and the zip's bin/ differ (above)"

wineboot -i >"$work/wineboot.log" 2>&1 || { cat "$work/wineboot.log"; fail "wine cannot start"; }
wineserver -w
start_collector "$collector" "$work/collector.log" --db "$work/received.db"
# run_host DIR: the host in DIR, with no WINEPATH: it finds its DLLs beside it or not at all.
run_host() {
    (cd "$1" && wine zip_host.exe "$collector_url" "$(winepath -w "$work/spool")") </dev/null \
        >"$work/host.log" 2>&1 || { cat "$work/host.log"; fail "the host in $1 failed"; }
    cat "$work/host.log"
}
echo "-- the host run in its build folder, with the DLLs the package had it copy"
run_host "$work/host"
echo "-- the host run with the zip's bin/ copied beside it"
mkdir "$work/app"
cp "$work/host/zip_host.exe" "$work"/OrbelReport/bin/*.dll "$work/app/"
run_host "$work/app"
stop_collector
received=$("$collector" export --db "$work/received.db" --format jsonl | sed -e 's/^.*,"fields"://' -e 's/}$//')
expected='{"note":"Zoë Мир €","type":"zip-host"}'
[ "$received" = "$expected"$'\n'"$expected" ] || fail "the collector received: $received"
echo "the zip's host delivered its reports"
