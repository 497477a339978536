#!/usr/bin/env bash
# Installs what the Windows build (make test-windows) needs on a Debian machine: the mingw-w64
# cross compiler and Wine from Debian, then Qt Core, libcurl (Schannel) and GoogleTest
# cross-built from Debian's own source packages of the versions installed here.
# ORBELREPORT_WINDOWS_ARCH picks the architecture: i686 (32-bit, the default) or x86_64.
# Each build is kept under $ORBELREPORT_CACHE (default /var/cache/orbelreport) in a folder
# named after its version and a hash of its build options, outside any clone, so a second run
# reuses it. A build is moved into place only once complete: nothing half-built is ever reused.
# Prints the prefixes, separated by ";", as its only standard output (for CMAKE_PREFIX_PATH).
# Usage: [ORBELREPORT_WINDOWS_ARCH=x86_64] tools/install-deps-windows.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
cache=${ORBELREPORT_CACHE:-/var/cache/orbelreport}
jobs=${JOBS:-$(nproc)}
mirror=${ORBELREPORT_DEBIAN_MIRROR:-http://deb.debian.org}
arch=${ORBELREPORT_WINDOWS_ARCH:-i686}

fail() {
    echo "test-windows: $*" >&2
    exit 1
}

# suffix: the 64-bit builds' names in the cache; the 32-bit ones predate them and stay as they
# were, so that existing caches are reused.
case $arch in
i686) compiler_package=g++-mingw-w64-i686-posix wine_package=wine32 suffix= ;;
x86_64) compiler_package=g++-mingw-w64-x86-64-posix wine_package=wine64 suffix=-x86_64 ;;
*) fail "unknown Windows architecture $arch (i686 or x86_64)" ;;
esac
cross=$arch-w64-mingw32
toolchain=$root/cmake/toolchain-$cross.cmake

# wine32 is an i386 package, so multiarch needs i386 as the 32-bit build does.
if [ "$arch" = i686 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    [ "$(id -u)" -eq 0 ] || fail "the i386 architecture is not enabled (sudo dpkg --add-architecture i386)"
    echo "enabling the i386 architecture" >&2
    dpkg --add-architecture i386
fi
packages=("$compiler_package" wine "$wine_package" dpkg-dev googletest openssl)
bash "$here/install-deps.sh" "${packages[@]}" >&2 \
    || fail "could not install the Debian packages (${packages[*]})"

command -v $cross-g++-posix >/dev/null || fail "the cross compiler $cross-g++-posix is missing"
command -v wine >/dev/null || fail "wine is missing"
# Qt's win32-g++ mkspec calls the unsuffixed compiler; it must be the posix flavour, whose
# libstdc++ the library and tests are built with.
case $(readlink -f "$(command -v $cross-g++ || true)") in
*-posix) ;;
*) fail "$cross-g++ is not the posix flavour (update-alternatives --set $cross-g++ /usr/bin/$cross-g++-posix)" ;;
esac

source_version() {
    dpkg-query -W -f='${source:Version}\n' "$1" 2>/dev/null | sort -u | head -n 1
}
qt_version=$(source_version libqt5core5a)
curl_version=$(source_version libcurl4-openssl-dev)
gtest_version=$(source_version googletest)
httplib_version=$(source_version libcpp-httplib-dev)
[ -n "$qt_version" ] && [ -n "$curl_version" ] && [ -n "$gtest_version" ] && [ -n "$httplib_version" ] \
    || fail "cannot tell the Debian versions of qtbase, curl, googletest and cpp-httplib"
compiler_id=$(dpkg-query -W -f='${Version}' "$compiler_package")

qt_options=(
    -opensource -confirm-license -release -shared -nomake examples -nomake tests
    -xplatform win32-g++ -device-option CROSS_COMPILE=$cross-
    -no-gui -no-widgets -no-opengl -no-dbus -no-icu -no-openssl
    -no-feature-network -no-feature-sql -no-feature-xml -no-feature-testlib -no-feature-concurrent
    -qt-zlib -qt-pcre
)
curl_options=(
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_ZLIB=OFF
    -DUSE_NGHTTP2=OFF -DCURL_DISABLE_LDAP=ON -DENABLE_MANUAL=OFF -DENABLE_UNICODE=ON
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none
)
gtest_options=(-DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -Dgtest_disable_pthreads=OFF)

mkdir -p "$cache" || fail "cannot create the cache folder $cache"

# cache_dir NAME VERSION OPTION...: the folder for one build of NAME.
cache_dir() {
    local name=$1 version=$2
    shift 2
    local hash
    hash=$(printf '%s\n' "$compiler_id" "$@" | sha256sum | cut -c1-12)
    echo "$cache/$name-${version//:/_}-$hash"
}

work=
cleanup() { [ -z "$work" ] || rm -rf "$work"; }
trap cleanup EXIT

# fetch_source PACKAGE VERSION DEST: Debian's source package, unpacked. apt-get verifies the
# files against the signed Sources index and dpkg-source against the .dsc's checksums. The
# deb-src entry lives in a private apt state folder for this step only; /etc/apt and the
# system's package lists are never touched.
fetch_source() {
    local package=$1 version=$2 dest=$3
    local apt=$work/apt codename
    codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    [ -n "$codename" ] || fail "cannot tell the Debian release from /etc/os-release"
    mkdir -p "$apt/lists/partial" "$apt/archives/partial" "$apt/download"
    cat >"$apt/sources.list" <<EOF
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror/debian $codename main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror/debian $codename-updates main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror/debian-security $codename-security main
EOF
    local options=(-q -o Dir::Etc::SourceList="$apt/sources.list" -o Dir::Etc::SourceParts=-
        -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt" -o Dir::Cache::Archives="$apt/archives"
        -o APT::Sandbox::User=root)
    apt-get "${options[@]}" update >"$apt/update.log" 2>&1 \
        || fail "cannot read the Debian source index from $mirror (see apt-get update)"
    (cd "$apt/download" && apt-get "${options[@]}" source --download-only "$package=$version") \
        >"$apt/source.log" 2>&1 || fail "cannot download the source package $package $version"
    dpkg-source --require-strong-checksums -x "$apt/download/${package}_${version#*:}.dsc" "$dest" \
        >"$apt/unpack.log" 2>&1 || fail "the source package $package $version does not verify or unpack"
    rm -rf "$apt"
}

# build_cached NAME DIR FUNCTION: runs FUNCTION SOURCE-FOLDER PREFIX in a scratch folder under
# the cache and moves PREFIX to DIR when it succeeds. A lock keeps two runs from building the
# same thing at once.
build_cached() {
    local name=$1 dir=$2 function=$3
    exec {lock}>"$cache/.$name.lock"
    flock "$lock"
    if [ ! -d "$dir" ]; then
        echo "building $name for Windows into $dir" >&2
        local start=$SECONDS
        work=$(mktemp -d "$cache/.build-$name-XXXXXX")
        (cd "$work" && "$function" "$work" "$work/prefix") >"$work/build.log" 2>&1 || {
            # A step that names its own failure says it in one line; a build shows its end.
            local last
            last=$(tail -n 1 "$work/build.log")
            case $last in
            "test-windows: "*) echo "$last" >&2 && exit 1 ;;
            esac
            tail -n 30 "$work/build.log" >&2
            fail "building $name for Windows failed"
        }
        mv "$work/prefix" "$dir"
        rm -rf "$work"
        work=
        echo "built $name in $((SECONDS - start)) s" >&2
    fi
    exec {lock}>&-
}

build_qt() {
    local work=$1 prefix=$2
    fetch_source qtbase-opensource-src "$qt_version" "$work/src"
    mkdir "$work/build"
    cd "$work/build"
    # configure builds qmake with make, serially unless told.
    MAKEFLAGS=-j"$jobs" "$work/src/configure" -prefix "$prefix" "${qt_options[@]}"
    make -j"$jobs"
    make install
    relocate_qt_pc "$prefix"
}

# Qt writes its install prefix into its .pc files, and the prefix is a scratch folder moved into
# place once complete: the files name their folder relative to themselves instead. Also run on
# a cached build made before this was done.
relocate_qt_pc() {
    local pc
    for pc in "$1"/lib/pkgconfig/*.pc; do
        [ -f "$pc" ] && [ -w "$pc" ] || continue
        grep -q '^prefix=${pcfiledir}/../..$' "$pc" && continue
        sed -i 's|^prefix=.*$|prefix=${pcfiledir}/../..|' "$pc"
    done
}

build_curl() {
    local work=$1 prefix=$2
    fetch_source curl "$curl_version" "$work/src"
    cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_INSTALL_PREFIX="$prefix" "${curl_options[@]}"
    cmake --build "$work/build" -j "$jobs"
    cmake --install "$work/build"
}

build_gtest() {
    local work=$1 prefix=$2
    cmake -S /usr/src/googletest -B "$work/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_INSTALL_PREFIX="$prefix" "${gtest_options[@]}"
    cmake --build "$work/build" -j "$jobs"
    cmake --install "$work/build"
}

# cpp-httplib as one header from its Debian source package (the Debian binary package splits it
# into a Linux library), with a .pc file that links Winsock and names its folder relative to
# itself, since the folder is moved into place once complete.
build_httplib() {
    local work=$1 prefix=$2
    fetch_source cpp-httplib "$httplib_version" "$work/src"
    mkdir -p "$prefix/include" "$prefix/lib/pkgconfig"
    cp "$work/src/httplib.h" "$prefix/include/"
    cat >"$prefix/lib/pkgconfig/cpp-httplib.pc" <<EOF
prefix=\${pcfiledir}/../..
includedir=\${prefix}/include

Name: cpp-httplib
Description: A C++ HTTP/HTTPS server and client library
Version: ${httplib_version%%+*}
Cflags: -I\${includedir}
Libs: -lws2_32
EOF
}

# The cpp-httplib header is the same for both architectures, so one build serves both.
qt_dir=$(cache_dir "qtbase$suffix" "$qt_version" "${qt_options[@]}")
curl_dir=$(cache_dir "curl$suffix" "$curl_version" "${curl_options[@]}")
gtest_dir=$(cache_dir "googletest$suffix" "$gtest_version" "${gtest_options[@]}")
httplib_dir=$(cache_dir cpp-httplib "$httplib_version" header)
build_cached "qtbase$suffix" "$qt_dir" build_qt
build_cached "curl$suffix" "$curl_dir" build_curl
build_cached "googletest$suffix" "$gtest_dir" build_gtest
build_cached cpp-httplib "$httplib_dir" build_httplib
relocate_qt_pc "$qt_dir"

echo "$qt_dir;$curl_dir;$gtest_dir;$httplib_dir"
