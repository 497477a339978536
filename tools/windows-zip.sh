#!/usr/bin/env bash
# make windows-zip: what a Windows shop ships, as one zip per architecture. A Release build with
# debug information, installed, its DLLs stripped, the debug files in a zip of their own:
#   OrbelReport-VERSION-win32.zip (or -win64)
#     bin/       OrbelReport.dll, the stand-in Utility.dll, Qt Core, libcurl, the compiler's runtime
#     lib/       the import libraries, the CMake package, the pkg-config files
#     include/   OrbelReport.h, OrbelReportVersion.h, orbelreport-utility/Log.h
#     share/doc/OrbelReport/  the licence, the third-party notices and licence texts
#   OrbelReport-VERSION-win32-debug.zip: bin/NAME.dll.debug for each DLL that has debug information
# Which DLLs bin/ holds is checked against their import tables: every DLL one of them imports is
# there or is Windows' own, and every one there is imported. Prints the zips' paths.
# Usage: [ORBELREPORT_WINDOWS_ARCH=x86_64] tools/windows-zip.sh [BUILD-DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
arch=${ORBELREPORT_WINDOWS_ARCH:-i686}
jobs=${JOBS:-4}

fail() {
    echo "windows-zip: $*" >&2
    exit 1
}

case $arch in
i686) platform=win32 compiler_package=g++-mingw-w64-i686-posix ;;
x86_64) platform=win64 compiler_package=g++-mingw-w64-x86-64-posix ;;
*) fail "unknown Windows architecture $arch (i686 or x86_64)" ;;
esac
cross=$arch-w64-mingw32
build=${1:-build-windows-zip-$arch}
export ORBELREPORT_WINDOWS_ARCH=$arch

prefixes=$(bash "$here/install-deps-windows.sh")
bash "$here/install-deps.sh" zip >&2 || fail "could not install zip"
mkdir -p "$build"
build=$(cd "$build" && pwd)

# Full debug information whatever CMAKE_FLAGS says: it goes into the debug zip.
# shellcheck disable=SC2086 # CMAKE_FLAGS is a list of arguments
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORBELREPORT_WERROR=ON \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-$cross.cmake" -DCMAKE_PREFIX_PATH="$prefixes" \
    -DORBELREPORT_BUILD_TESTS=OFF -DORBELREPORT_BUILD_EXAMPLES=OFF ${CMAKE_FLAGS:-} \
    -DORBELREPORT_LINE_TABLES_ONLY=OFF >&2
cmake --build "$build" -j "$jobs" >&2
stage=$build/stage
debug=$build/stage-debug
rm -rf "$stage" "$debug"
cmake --install "$build" --prefix "$stage" >&2
version=$(sed -n 's/^set(PACKAGE_VERSION "\(.*\)")$/\1/p' "$stage/lib/cmake/OrbelReport/OrbelReportConfigVersion.cmake")
[ -n "$version" ] || fail "cannot tell the package's version"

# imports DLL: the DLL names in its import table, lower case, one a line.
imports() {
    "$cross-objdump" -p "$1" | sed -n 's/^\s*DLL Name: //p' | tr '[:upper:]' '[:lower:]'
}
# A DLL of Windows itself is one mingw-w64 has an import library for (libkernel32.a).
is_system_dll() {
    [ -f "/usr/$cross/lib/lib${1%.dll}.a" ]
}

# Every DLL imported by one in bin/ is there or is Windows' own; every one there but the two
# the host links is imported by another.
cd "$stage/bin"
shipped=$(ls -1 -- *.dll | tr '[:upper:]' '[:lower:]' | sort)
imported=$(for dll in *.dll; do imports "$dll"; done | sort -u)
for name in $imported; do
    grep -qxF "$name" <<<"$shipped" || is_system_dll "$name" || fail "$name, which bin/ imports, is not in bin/"
done
for name in $shipped; do
    case $name in orbelreport.dll | utility.dll) continue ;; esac
    grep -qxF "$name" <<<"$imported" || fail "$name is in bin/ but nothing there imports it"
done

# Debug files apart, each DLL stripped and pointing at its debug file by name.
mkdir -p "$debug/bin"
for dll in *.dll; do
    if "$cross-objdump" -h "$dll" | grep -q '\.debug_info'; then
        "$cross-objcopy" --only-keep-debug "$dll" "$debug/bin/$dll.debug"
        "$cross-strip" --strip-debug --strip-unneeded "$dll"
        (cd "$debug/bin" && "$cross-objcopy" --add-gnu-debuglink="$dll.debug" "$stage/bin/$dll")
    else
        "$cross-strip" --strip-unneeded "$dll"
    fi
done

# The notices, one entry for each DLL bin/ holds; a DLL without one fails the step.
source_version() {
    dpkg-query -W -f='${source:Version}\n' "$1" 2>/dev/null | sort -u | head -n 1
}
qt_version=$(source_version libqt5core5a)
curl_version=$(source_version libcurl4-openssl-dev)
gcc_version=$(dpkg-query -W -f='${Version}' "$compiler_package")
mingw_version=$(dpkg-query -W -f='${Version}' mingw-w64-common)
docs=$stage/share/doc/OrbelReport
mkdir -p "$docs/licenses"
cp /usr/share/doc/libqt5core5a/copyright "$docs/licenses/Qt-copyright.txt"
cp /usr/share/common-licenses/LGPL-3 "$docs/licenses/LGPL-3.txt"
cp /usr/share/common-licenses/GPL-3 "$docs/licenses/GPL-3.txt"
cp /usr/share/doc/libcurl4-openssl-dev/copyright "$docs/licenses/curl-copyright.txt"
cp /usr/share/doc/gcc-mingw-w64-base/copyright "$docs/licenses/gcc-runtime-copyright.txt"
cp /usr/share/doc/mingw-w64-common/copyright "$docs/licenses/mingw-w64-copyright.txt"
notice() {
    case $1 in
    orbelreport.dll) cat <<EOF
OrbelReport.dll
    OrbelReport $version, MIT License: LICENSE.txt.
EOF
    ;;
    utility.dll) cat <<EOF
Utility.dll
    A stand-in for the host application's own Utility library, which exports the Log function
    OrbelReport.dll imports. Part of OrbelReport, MIT License: LICENSE.txt. A host that has its
    own Utility.dll ships that one instead.
EOF
    ;;
    qt5core.dll) cat <<EOF
Qt5Core.dll
    Qt Core, GNU Lesser General Public License version 3: licenses/LGPL-3.txt with
    licenses/GPL-3.txt, copyright holders in licenses/Qt-copyright.txt.
    Built from Debian's source package qtbase-opensource-src, version
    $qt_version (with Debian's patches), which
    https://snapshot.debian.org/package/qtbase-opensource-src/ keeps, configured by
    tools/install-deps-windows.sh of OrbelReport. Linked dynamically: it may be replaced by
    another build of Qt 5 Core with the same binary interface.
    It contains zlib (zlib licence) and PCRE2 (BSD licence with its exception for binaries),
    which Qt builds in; their notices are in licenses/Qt-copyright.txt (src/3rdparty/zlib,
    src/3rdparty/pcre2).
EOF
    ;;
    libcurl.dll) cat <<EOF
libcurl.dll
    libcurl, the curl licence (MIT/X derivative): licenses/curl-copyright.txt.
    Built from Debian's source package curl, version $curl_version, with TLS through
    Windows' Schannel.
EOF
    ;;
    libstdc++-6.dll | libgcc_s_*.dll) cat <<EOF
$2
    The runtime of mingw-w64's GCC (Debian's gcc-mingw-w64, version $gcc_version):
    GNU General Public License version 3 with the GCC Runtime Library Exception, version 3.1:
    licenses/gcc-runtime-copyright.txt and licenses/GPL-3.txt.
EOF
    ;;
    libwinpthread-1.dll) cat <<EOF
libwinpthread-1.dll
    winpthreads of mingw-w64 (Debian's mingw-w64, version $mingw_version): MIT (expat)
    licence with BSD-3-clause parts: licenses/mingw-w64-copyright.txt
    (mingw-w64-libraries/winpthreads).
EOF
    ;;
    *) fail "no third-party notice for $2" ;;
    esac
}
{
    echo "Third-party notices for the DLLs in bin/ ($platform)"
    echo
    for dll in *.dll; do
        notice "$(tr '[:upper:]' '[:lower:]' <<<"$dll")" "$dll"
        echo
    done
} >"$docs/THIRD-PARTY-NOTICES.txt"

name=OrbelReport-$version-$platform
# Zips of an earlier version go, so that the folder holds one of each.
rm -f "$build"/OrbelReport-*-"$platform".zip "$build"/OrbelReport-*-"$platform"-debug.zip
(cd "$stage" && zip -q -r -X -9 "$build/$name.zip" .)
(cd "$debug" && zip -q -r -X -9 "$build/$name-debug.zip" .)
echo "$build/$name.zip"
echo "$build/$name-debug.zip"
