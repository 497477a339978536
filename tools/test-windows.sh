#!/usr/bin/env bash
# make test-windows: the library, the Utility stand-in, the examples without a GUI and the test
# suite built for Windows with mingw-w64 and run under Wine, headless.
# Usage: [ORBELREPORT_WINDOWS_ARCH=x86_64] tools/test-windows.sh [BUILD-DIR] [ctest argument ...]
# ORBELREPORT_WINDOWS_ARCH is i686 (32-bit, the default) or x86_64 (64-bit, under 64-bit Wine).
# JOBS builds at once, TEST_JOBS tests at once (default JOBS), CMAKE_FLAGS adds cmake arguments.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
arch=${ORBELREPORT_WINDOWS_ARCH:-i686}
build=${1:-build-windows}
shift || true
jobs=${JOBS:-4}
test_jobs=${TEST_JOBS:-$jobs}

fail() {
    echo "test-windows: $*" >&2
    exit 1
}

case $arch in
i686) wine_arch=win32 ;;
x86_64) wine_arch=win64 ;;
*) fail "unknown Windows architecture $arch (i686 or x86_64)" ;;
esac
cross=$arch-w64-mingw32
export ORBELREPORT_WINDOWS_ARCH=$arch

prefixes=$(bash "$here/install-deps-windows.sh")
mkdir -p "$build"
build=$(cd "$build" && pwd)

# A Wine of our own in the build folder, without X: no display, no Mono or Gecko installer.
# No winedbg either: a program that crashes then ends at once with a failing code, where the
# debugger would exit 0 (the test "passes") or hang until the timeout.
export WINEPREFIX="$build/wine" WINEARCH=$wine_arch WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
unset DISPLAY WAYLAND_DISPLAY
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    wineboot -i >"$build/wineboot.log" 2>&1 || fail "wine cannot start (wineboot -i failed, see $build/wineboot.log)"
    wineserver -w
fi
[ "$(wine cmd /c echo wine-ok 2>/dev/null | tr -d '\r')" = wine-ok ] || fail "wine cannot start programs (wine cmd /c echo failed)"

# The DLLs the programs load: Qt and libcurl, the compiler's runtime, and the build's own.
gcc_runtime=$(dirname "$($cross-g++-posix -print-file-name=libstdc++-6.dll)")
winpthread=$(dirname "$($cross-g++-posix -print-file-name=libwinpthread-1.dll)")
IFS=';' read -r qt_dir curl_dir _ <<<"$prefixes"
dll_dirs=("$build/bin" "$qt_dir/bin" "$curl_dir/bin" "$gcc_runtime" "$winpthread")
WINEPATH=
for dir in "${dll_dirs[@]}"; do
    WINEPATH+="$(winepath -w "$dir" 2>/dev/null);"
done
export WINEPATH
# The same environment for running one test by hand: . BUILD-DIR/wine-env.sh; ctest -R name
declare -p WINEPREFIX WINEARCH WINEDEBUG WINEDLLOVERRIDES WINEPATH | sed 's/^declare -x/export/' >"$build/wine-env.sh"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORBELREPORT_WERROR=ON \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-$cross.cmake" \
    -DCMAKE_PREFIX_PATH="$prefixes" -DCMAKE_RUNTIME_OUTPUT_DIRECTORY="$build/bin" ${CMAKE_FLAGS:-}
# gtest's test discovery runs the test programs under Wine as they are built.
# One Wine server for the whole run rather than one per program. Its first program starts
# Wine's services, which would otherwise hold the output pipe of whichever test came first.
wineserver -w
wineserver --persistent=60
wine cmd /c exit </dev/null >/dev/null 2>&1
trap 'wineserver -k 2>/dev/null || true' EXIT
cmake --build "$build" -j "$jobs"
cd "$build"
# ctest runs each test as `wine <test>.exe`: this `wine` hands the output on through a file, so
# that a console host Wine leaves behind cannot hold ctest's pipe open (tools/wine-test-output.sh).
mkdir -p "$build/ctest-wine"
ln -sf "$here/wine-test-output.sh" "$build/ctest-wine/wine"
export ORBELREPORT_WINE
ORBELREPORT_WINE=$(type -a -P wine | grep -v -x -F "$build/ctest-wine/wine" | head -n 1)
export PATH="$build/ctest-wine:$PATH"
printf 'export ORBELREPORT_WINE=%q\nexport PATH=%q:"$PATH"\n' "$ORBELREPORT_WINE" "$build/ctest-wine" \
    >>"$build/wine-env.sh"
# Wine now and then hangs in a process's end before any DLL is detached (docs/windows.md,
# "Quit"); a test that failed is run again, up to three times in all, and every run stays in the
# log. The longest test takes about 85 s under Wine on two cores, so a hang is cut at 150 s.
ctest --output-on-failure -j "$test_jobs" --timeout 150 --repeat until-pass:3 "$@"
