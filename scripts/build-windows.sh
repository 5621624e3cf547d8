#!/usr/bin/env bash
# Cross-builds ZOK for 64-bit Windows on a Debian machine, packs
# build/windows/ZOK-windows-x86_64.zip, runs the core's tests under Wine and
# saves a picture of ZOK.exe's window under Wine in
# docs/screenshots/windows.png. Libraries built from Debian's source packages
# are kept in build/windows/cache, so a second run only rebuilds ZOK itself.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/build/windows
cache=$out/cache
sources=$cache/sources
triplet=x86_64-w64-mingw32
toolchain=$root/cmake/mingw-w64-x86_64.cmake
host_cmake=/usr/lib/$(gcc -dumpmachine)/cmake
jobs=$(nproc)
started=$(date +%s)

say() { printf '== %s\n' "$*"; }
as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

install_tools() {
    local wanted=(g++-mingw-w64-x86-64-posix wine64 dpkg-dev cmake ninja-build perl make
                  nlohmann-json3-dev googletest zip qt6-base-dev qt6-base-dev-tools
                  xvfb xauth xdotool imagemagick fonts-noto-cjk)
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

# Unpacks Debian's source package (with Debian's patches) once; prints its
# folder. With a version, only that one will do.
source_of() {
    local package=$1 wanted_version=${2:-}
    mkdir -p "$sources"
    local folder
    folder=$(find "$sources" -maxdepth 1 -type d -name "$package-[0-9]*" | head -n 1)
    if [ -z "$folder" ]; then
        # A suite's index can name a version its mirror no longer holds:
        # try each version on offer, newest first.
        local version
        for version in $(apt-cache showsrc "$package" | awk '/^Version:/ { print $2 }' |
                         sort -rV | uniq); do
            [ -z "$wanted_version" ] || [ "$version" = "$wanted_version" ] || continue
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

# Qt Core, Gui and Widgets as DLLs, with the windows platform plugin and the
# windowsvista style. moc, rcc and uic are the build machine's own
# (qt6-base-dev-tools), so the source must be the same version as they are.
build_qt() {
    local prefix=$cache/qt
    if [ -f "$prefix/lib/cmake/Qt6Widgets/Qt6WidgetsConfig.cmake" ]; then
        say "Qt: cached"
        return
    fi
    local source
    source=$(source_of qt6-base "$(dpkg-query -W -f='${source:Version}' qt6-base-dev)")
    say "Qt from $(basename "$source") (about an hour on two cores)"
    local work=$out/qt-build log=$out/qt-build.log
    rm -rf "$work"
    # Debian leaves the Wintab headers out of its source, so no tablet events.
    # Without OpenGL, dynamic GL loading must go too, and without Direct2D
    # the DirectWrite 3 font database, or the platform plugin does not build
    # (fonts then come from GDI, Qt's default on Windows).
    cmake -S "$source" -B "$work" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=ON \
        -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR="$host_cmake" \
        -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
        -DFEATURE_pkg_config=OFF -DFEATURE_network=OFF -DFEATURE_sql=OFF \
        -DFEATURE_printsupport=OFF -DFEATURE_xml=OFF -DFEATURE_testlib=OFF \
        -DFEATURE_concurrent=OFF -DFEATURE_dbus=OFF -DFEATURE_opengl=OFF \
        -DFEATURE_dynamicgl=OFF -DFEATURE_vulkan=OFF -DFEATURE_tabletevent=OFF \
        -DFEATURE_direct2d=OFF -DFEATURE_directwrite3=OFF \
        -DFEATURE_freetype=OFF -DFEATURE_jpeg=OFF -DFEATURE_gif=OFF \
        -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_harfbuzz=OFF \
        -DFEATURE_system_png=OFF -DFEATURE_system_doubleconversion=OFF >"$log" 2>&1 ||
        { tail -n 30 "$log"; exit 1; }
    # Its warnings go to the log: Qt is Debian's code, not ours.
    cmake --build "$work" -j"$jobs" >>"$log" 2>&1 || { tail -n 30 "$log"; exit 1; }
    cmake --install "$work" >>"$log"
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
tests=(base/base_tests sys/child_process_tests sys/long_path_tests net/net_tests net/net_thread_tests
       protocol/protocol_tests protocol/protocol_thread_tests
       nat/nat_tests nat/nat_slow_tests discovery/discovery_tests discovery/discovery_timing_tests
       server/server_request_tests client/client_tests client/fetch_jobs_tests client/client_slow_tests
       client/client_server_tests client/hostile_server_tests)

build_zok() {
    say "ZOK.exe and the core's tests"
    cmake -S "$root" -B "$out/zok" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_FIND_ROOT_PATH="$cache/openssl;$cache/nlohmann_json;$cache/googletest;$cache/qt" \
        -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR="$host_cmake" \
        -DOPENSSL_USE_STATIC_LIBS=ON -DZOK_WERROR=ON -DZOK_BUILD_UI=ON -DZOK_BUILD_BENCH=OFF \
        >/dev/null
    cmake --build "$out/zok" -j"$jobs" --target ZOK "${tests[@]##*/}"
}

# The DLLs a program or DLL loads that come with Qt or MinGW, and theirs in
# turn; Windows' own DLLs are on every machine.
copy_dlls() {
    local stage=$1
    local search=("$cache/qt/bin" /usr/lib/gcc/$triplet/*-posix /usr/$triplet/lib)
    local pending=("$stage"/*.exe "$stage"/*/*.dll) file name folder
    while [ ${#pending[@]} -gt 0 ]; do
        file=${pending[0]}
        pending=("${pending[@]:1}")
        for name in $($triplet-objdump -p "$file" | awk '/DLL Name:/ { print $3 }'); do
            [ -f "$stage/$name" ] && continue
            for folder in "${search[@]}"; do
                if [ -f "$folder/$name" ]; then
                    cp "$folder/$name" "$stage/"
                    pending+=("$stage/$name")
                    break
                fi
            done
        done
    done
}

# ZOK.exe with the plugins and DLLs it loads, as the folder the zip unpacks to.
pack_zip() {
    local name=ZOK-windows-x86_64
    local stage=$out/$name
    say "packing $name.zip"
    rm -rf "$stage" "$out/$name.zip"
    mkdir -p "$stage/platforms" "$stage/styles"
    cp "$out/zok/src/app/ZOK.exe" "$stage/"
    $triplet-strip "$stage/ZOK.exe"
    cp "$cache/qt/plugins/platforms/qwindows.dll" "$stage/platforms/"
    cp "$cache/qt/plugins/styles/qwindowsvistastyle.dll" "$stage/styles/"
    copy_dlls "$stage"
    # Debug information would make up most of the zip.
    $triplet-strip --strip-unneeded "$stage"/*.dll "$stage"/*/*.dll
    (cd "$out" && zip -qr "$name.zip" "$name")
    echo "   $out/$name.zip ($(du -h "$out/$name.zip" | cut -f1))"
}

# Cases left out under Wine, each "executable|test pattern|reason".
left_out=(
    "net_tests|Resolve.AnUnknownNameIsAGaierror|expects glibc's negative EAI error numbers"
    "net_tests|Resolve.AMalformedNameIsAGaierror|Windows resolves an empty name to this machine"
    "base_tests|Errors/SystemFailure.*|expects Linux's errno numbers in the texts"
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
    "discovery_tests|Listener.ASearchReportsAtMost64Peers|Wine gives datagrams sent from other 127.0.0.x addresses the source 127.0.0.1"
    "discovery_tests|Listener.OneAddressGetsAtMostFourPeersAndOthersAreStillHeard|Wine gives datagrams sent from other 127.0.0.x addresses the source 127.0.0.1"
    "server_request_tests|RequestTest.ListingFollowsLinksToFilesInsideButNoOthers|makes symbolic links, which MinGW's std::filesystem cannot and Wine 8 does not"
    "server_request_tests|RequestTest.ErrorsAreAnsweredWithTheirTextsAndLogged|makes symbolic links, which MinGW's std::filesystem cannot and Wine 8 does not"
    "server_request_tests|RequestTest.NamesThatStayInsideAreServed|makes symbolic links, which MinGW's std::filesystem cannot and Wine 8 does not"
    "server_request_tests|RequestTest.BackslashInANameIsListedAsSlashAndNotFoundUnderThatName|a backslash parts names on Windows, so the file is found there"
    "server_request_tests|ConnectionSlots.ThreadsTakingAtOnceNeverPassTheCaps|its 20 µs sleeps end at once under Wine, so each thread is through before the next holds a slot"
    "server_request_tests|ConnectionSlots.ThreadsMakingRoomAtOnceGiveEveryPlaceBack|its 20 µs sleeps end at once under Wine, so each thread is through before the next needs room"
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
        # Wine's console ends lines with a carriage return.
        sed -i 's/\r$//' "$log"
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

# ZOK.exe under Wine on a virtual display, both tabs in one picture.
take_screenshot() {
    say "ZOK.exe under Wine"
    local picture=$root/docs/screenshots/windows.png
    export WINEPREFIX=$out/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    xvfb-run -a -s "-screen 0 1280x1024x24" \
        bash "$root/scripts/wine-screenshot.sh" "$out/ZOK-windows-x86_64/ZOK.exe" "$picture"
    echo "   $picture"
}

install_tools
mkdir -p "$cache"
build_openssl
copy_json
build_googletest
build_qt
build_zok
pack_zip
run_tests_under_wine || tests_failed=1
take_screenshot
say "done in $(( $(date +%s) - started )) s"
exit "${tests_failed:-0}"
