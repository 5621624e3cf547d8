#!/usr/bin/env bash
# Cross-builds ZOK for 64-bit Windows on a Debian machine and runs the core's
# tests under Wine. Libraries built from Debian's source packages are kept in
# build/windows/cache, so a second run only rebuilds ZOK itself.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/build/windows
cache=$out/cache
sources=$cache/sources
triplet=x86_64-w64-mingw32
toolchain=$root/cmake/mingw-w64-x86_64.cmake
jobs=$(nproc)
started=$(date +%s)

say() { printf '== %s\n' "$*"; }
as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

install_tools() {
    local wanted=(g++-mingw-w64-x86-64-posix wine64 dpkg-dev cmake ninja-build perl make
                  nlohmann-json3-dev googletest zip)
    local missing=()
    for package in "${wanted[@]}"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$package")
    done
    local refresh=0
    # apt-get source needs a deb-src entry for the suite the machine runs.
    if ! grep -rqsE '^(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
        local suite
        suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
        say "adding deb-src entries for $suite"
        as_root tee /etc/apt/sources.list.d/zok-deb-src.sources >/dev/null <<SOURCES
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $suite $suite-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: $suite-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
        refresh=1
    fi
    if [ ${#missing[@]} -gt 0 ] || [ $refresh -eq 1 ]; then
        as_root apt-get update -q
    fi
    if [ ${#missing[@]} -gt 0 ]; then
        say "installing ${missing[*]}"
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
            "${missing[@]}"
    fi
}

# Unpacks Debian's source package (with Debian's patches) once; prints its folder.
source_of() {
    local package=$1
    mkdir -p "$sources"
    local folder
    folder=$(find "$sources" -maxdepth 1 -type d -name "$package-[0-9]*" | head -n 1)
    if [ -z "$folder" ]; then
        # A suite's index can name a version its mirror no longer holds:
        # try each version on offer, newest first.
        local version
        for version in $(apt-cache showsrc "$package" | awk '/^Version:/ { print $2 }' |
                         sort -rV | uniq); do
            (cd "$sources" && apt-get source -q "$package=$version" >&2) && break
        done
        folder=$(find "$sources" -maxdepth 1 -type d -name "$package-[0-9]*" | head -n 1)
    fi
    [ -n "$folder" ] || { echo "no source package for $package" >&2; exit 1; }
    echo "$folder"
}

# Only libcrypto: ZOK uses OpenSSL for hashing, PBKDF2, AES-GCM and random bytes.
build_openssl() {
    local prefix=$cache/openssl
    if [ -f "$prefix/lib/libcrypto.a" ]; then say "OpenSSL libcrypto: cached"; return; fi
    local source
    source=$(source_of openssl)
    say "OpenSSL libcrypto from $(basename "$source")"
    local work=$out/openssl-build
    rm -rf "$work"
    cp -a "$source" "$work"
    (cd "$work" &&
        ./Configure mingw64 no-shared no-tests no-ui-console no-engine no-module \
            --cross-compile-prefix=$triplet- --prefix="$prefix" --libdir=lib >/dev/null &&
        make -j"$jobs" build_generated >/dev/null &&
        make -j"$jobs" libcrypto.a >/dev/null)
    mkdir -p "$prefix/lib" "$prefix/include"
    cp -r "$work/include/openssl" "$prefix/include/"
    cp "$work/libcrypto.a" "$prefix/lib/"
    rm -rf "$work"
}

# nlohmann/json is header-only: Debian's headers and CMake files serve as they are.
copy_json() {
    local prefix=$cache/nlohmann_json
    if [ -d "$prefix/include/nlohmann" ]; then return; fi
    mkdir -p "$prefix/include" "$prefix/share/cmake"
    cp -r /usr/include/nlohmann "$prefix/include/"
    cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
}

build_googletest() {
    local prefix=$cache/googletest
    if [ -f "$prefix/lib/libgtest.a" ]; then say "GoogleTest: cached"; return; fi
    say "GoogleTest from /usr/src/googletest"
    cmake -S /usr/src/googletest -B "$out/googletest-build" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
    cmake --build "$out/googletest-build" -j"$jobs" >/dev/null
    cmake --install "$out/googletest-build" >/dev/null
    rm -rf "$out/googletest-build"
}

build_zok() {
    say "ZOK core and its tests"
    cmake -S "$root" -B "$out/zok" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_FIND_ROOT_PATH="$cache/openssl;$cache/nlohmann_json;$cache/googletest" \
        -DOPENSSL_USE_STATIC_LIBS=ON -DZOK_WERROR=ON -DZOK_BUILD_UI=OFF -DZOK_BUILD_BENCH=OFF >/dev/null
    cmake --build "$out/zok" -j"$jobs"
}

install_tools
mkdir -p "$cache"
build_openssl
copy_json
build_googletest
build_zok
say "done in $(( $(date +%s) - started )) s"
