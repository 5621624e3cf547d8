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
    # Its compiler warnings go to a log: OpenSSL is Debian's code, not ours.
    (cd "$work" &&
        ./Configure mingw64 no-shared no-tests no-ui-console no-engine no-module \
            --cross-compile-prefix=$triplet- --prefix="$prefix" --libdir=lib >/dev/null &&
        make -j"$jobs" build_generated >/dev/null 2>"$out/openssl-build.log" &&
        make -j"$jobs" libcrypto.a >/dev/null 2>>"$out/openssl-build.log")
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

# The core's test executables that run on Windows.
tests=(net/net_tests net/net_thread_tests net/child_process_tests protocol/protocol_tests protocol/protocol_thread_tests
       nat/nat_tests nat/nat_slow_tests discovery/discovery_tests discovery/discovery_timing_tests
       server/server_request_tests client/client_tests client/fetch_jobs_tests client/client_slow_tests
       client/client_server_tests)

build_zok() {
    say "ZOK core and its tests"
    cmake -S "$root" -B "$out/zok" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_FIND_ROOT_PATH="$cache/openssl;$cache/nlohmann_json;$cache/googletest" \
        -DOPENSSL_USE_STATIC_LIBS=ON -DZOK_WERROR=ON -DZOK_BUILD_UI=OFF -DZOK_BUILD_BENCH=OFF \
        >/dev/null
    cmake --build "$out/zok" -j"$jobs" --target "${tests[@]##*/}"
}

# Cases left out under Wine, each "executable|test pattern|reason".
left_out=(
    "net_tests|Resolve.AnUnknownNameIsAGaierror|expects glibc's negative EAI error numbers"
    "net_tests|Resolve.AMalformedNameIsAGaierror|Windows resolves an empty name to this machine"
    "net_tests|Errors/SystemFailure.*|expects Linux's errno numbers in the texts"
    "net_tests|Socket.ConnectToClosedPortIsRefused|expects Linux's errno number in the text"
    "net_tests|Socket.ConnectionBegunWithoutWaitingIsMadeOrRefusedLater|expects Linux's errno number in the text"
    "net_tests|Socket.SameConnectionFromASharedPortIsNotBegun|expects Linux's errno number in the text"
    "net_tests|Socket.UdpPortIsReusableRightAfterClose|expects Linux's errno number in the text"
    "net_tests|Socket.TcpPortIsReusableRightAfterClose|Windows does not keep a port in TIME_WAIT from a plain bind"
    "net_thread_tests|SocketClose.ReleasesTheDescriptorExactlyOnce|Wine does not count a process's handles"
    "protocol_tests|Frame.ReadsInPiecesOfAtMost8192BytesAndNeverPastTheFrame|sees read sizes through UDP truncation, which Winsock reports as an error"
    "protocol_tests|Frame.AFailingConnectionIsThrownNotNothing|Wine closes a socket with unread data without a reset"
    "nat_tests|StunExchange.TakenPortFailsAtEveryServer|expects Linux's errno number in the text"
    "nat_tests|HolePunching.BoundLocalPortFailsAtOnce|expects Linux's errno number in the text"
    "discovery_tests|Listener.PortTakenWithoutAddressReuseEndsTheThread|Windows refuses that bind as access denied, not address in use"
    "server_request_tests|RequestTest.ListingFollowsFileLinksButNotFolderLinks|makes symbolic links, which MinGW's std::filesystem cannot and Wine 8 does not"
    "server_request_tests|RequestTest.ErrorsAreAnsweredWithTheirTextsAndLogged|makes symbolic links, which MinGW's std::filesystem cannot and Wine 8 does not"
    "server_request_tests|RequestTest.NamesThatStayInsideAreServed|makes symbolic links, which MinGW's std::filesystem cannot and Wine 8 does not"
    "server_request_tests|RequestTest.BackslashInANameIsListedAsSlashAndNotFoundUnderThatName|a backslash parts names on Windows, so the file is found there"
    "server_request_tests|RequestTest.NonAsciiNamesTravelAsEscapesAndComeBack|makes its file from UTF-8 in a std::string, which MinGW's std::filesystem takes byte by byte"
    "server_request_tests|ConnectionSlots.ThreadsTakingAtOnceNeverPassTheCaps|its 20 µs sleeps end at once under Wine, so each thread is through before the next holds a slot"
    "client_tests|PartialFile.ReplacesALinkAndLeavesItsTarget|makes symbolic links, which MinGW's std::filesystem cannot and Wine 8 does not"
    "client_tests|SaveFolder.ItsOwnPathMayPassThroughALink|makes symbolic links, which MinGW's std::filesystem cannot and Wine 8 does not"
    "client_tests|Cases/SaveFolderObstacle.FailsAndWritesNothingAnywhere/*Link*|makes symbolic links, which MinGW's std::filesystem cannot and Wine 8 does not"
    "client_tests|PartialFile.StaysWithTheFolderItWasGiven|Wine refuses a rename relative to a folder handle once that folder was renamed (safely: nothing is written)"
    "client_tests|P2PClientDestination.RemovedFolderFailsOnceTheFileComesAndLeavesNothing|Windows keeps a removed folder that is still open until its last handle closes"
    "client_tests|Holders/P2PClientDrawnPort.HeldElsewhereIsDrawnAgain/BoundTcpSocket|Wine lets the client bind a TCP port another socket holds, and its connections from there are refused"
    "client_slow_tests|P2PClientConnection.RefusedTenTimesThenGivesUp|expects Linux's errno number in the text"
    "client_slow_tests|P2PClientConnection.NothingAnsweringTakesTheWholeDance|expects Linux's errno number in the text"
    "client_slow_tests|P2PClientConnection.LocalPortInUseFailsEveryAttempt|expects Linux's errno number in the text"
)

run_tests_under_wine() {
    say "core tests under Wine"
    export WINEPREFIX=$out/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    local wine=/usr/lib/wine/wine64
    [ -d "$WINEPREFIX" ] || "$wine" wineboot -i >/dev/null 2>&1
    local entry
    for entry in "${left_out[@]}"; do
        IFS='|' read -r name pattern reason <<<"$entry"
        printf '   left out: %s %s (%s)\n' "$name" "$pattern" "$reason"
    done
    local summary=() failed=0 test
    for test in "${tests[@]}"; do
        local name=${test##*/} filter=""
        for entry in "${left_out[@]}"; do
            IFS='|' read -r owner pattern _ <<<"$entry"
            [ "$owner" = "$name" ] && filter+="${filter:+:}$pattern"
        done
        local log=$out/test-logs/$name.log
        mkdir -p "$out/test-logs"
        local status=0
        timeout 900 "$wine" "$out/zok/tests/$test.exe" ${filter:+--gtest_filter=-$filter} \
            >"$log" 2>&1 || status=$?
        [ "$status" -eq 124 ] && echo "   $name: no end within 900 s" >>"$log"
        local passed skipped failing
        passed=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\./\1/p' "$log")
        skipped=$(sed -n 's/^\[  SKIPPED \] \([0-9]*\) tests\?, listed below:/\1/p' "$log")
        failing=$(grep -c '^\[  FAILED  \] .*)$' "$log" || true)
        summary+=("$(printf '%-24s %4s passed %4s failed %4s skipped' \
            "$name" "${passed:-0}" "$failing" "${skipped:-0}")")
        if [ "$status" -ne 0 ]; then
            failed=1
            grep -E '^\[  FAILED  \] .*\)$|no end within' "$log" | sed 's/^/   /'
        fi
    done
    /usr/lib/wine/wineserver -k 2>/dev/null || true
    say "Wine test summary"
    printf '   %s\n' "${summary[@]}"
    return $failed
}

install_tools
mkdir -p "$cache"
build_openssl
copy_json
build_googletest
build_zok
run_tests_under_wine || tests_failed=1
say "done in $(( $(date +%s) - started )) s"
exit "${tests_failed:-0}"
