#!/usr/bin/env bash
# Builds the Debian package from this build tree and checks it as a user meets
# it: what it holds and declares, its menu entry, and the unpacked program
# started the way the menu starts it, under the offscreen platform.
# Usage: debian_package_test.sh CPACK CPACK_CONFIG VERSION
set -euo pipefail

cpack=$1
cpack_config=$2
version=$3

scratch=$(mktemp -d)
zok_pid=
cleanup() {
    if [ -n "$zok_pid" ]; then
        kill -KILL "$zok_pid" 2>/dev/null || true
        wait "$zok_pid" 2>/dev/null || true
    fi
    rm -rf "$scratch"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# A process that has ended but is not yet waited for still answers kill -0.
running() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    [[ "$stat" != *") Z "* ]]
}

echo "== build the package"
if ! "$cpack" --config "$cpack_config" -B "$scratch/out" >"$scratch/cpack.log" 2>&1; then
    cat "$scratch/cpack.log"
    fail "cpack failed"
fi
deb="$scratch/out/zok_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || fail "no $(basename "$deb") among: $(ls "$scratch/out")"

echo "== control fields"
dpkg-deb --info "$deb"
[ "$(dpkg-deb --field "$deb" Package)" = zok ] || fail "package name"
[ "$(dpkg-deb --field "$deb" Version)" = "$version" ] || fail "version is not the project's $version"
[ -n "$(dpkg-deb --field "$deb" Maintainer)" ] || fail "no maintainer"
depends=$(dpkg-deb --field "$deb" Depends)
for library in libc6 libstdc++6 libqt6widgets6 libssl3 libcurl4; do
    [[ "$depends" == *"$library"* ]] || fail "Depends lacks $library: $depends"
done
[[ "$(dpkg-deb --field "$deb" Recommends)" == *fonts-noto-cjk* ]] || fail "fonts-noto-cjk not recommended"

echo "== contents"
dpkg-deb --contents "$deb" | tee "$scratch/contents"
files=$(awk '$1 !~ /^d/ {print $1, $2, $NF}' "$scratch/contents" | sort)
expected="-rw-r--r-- root/root ./usr/share/applications/zok.desktop
-rw-r--r-- root/root ./usr/share/icons/hicolor/scalable/apps/zok.svg
-rwxr-xr-x root/root ./usr/bin/ZOK"
[ "$files" = "$(sort <<<"$expected")" ] || fail "the package holds other files than expected: $files"

echo "== unpacked files"
root="$scratch/root"
dpkg-deb -x "$deb" "$root"
entry="$root/usr/share/applications/zok.desktop"
validation=$(desktop-file-validate "$entry" 2>&1) || fail "desktop entry: $validation"
[ -z "$validation" ] || fail "desktop entry: $validation"
icon_name=$(sed -n 's/^Icon=//p' "$entry")
icon_type=$(file --brief --mime-type "$root/usr/share/icons/hicolor/scalable/apps/$icon_name.svg")
[ "$icon_type" = image/svg+xml ] || fail "icon $icon_name is $icon_type"
try_exec=$(sed -n 's/^TryExec=//p' "$entry")
[ -x "$root/usr/bin/$try_exec" ] || fail "TryExec $try_exec is not in the package"

libraries=$(ldd "$root/usr/bin/ZOK") || fail "ldd: $libraries"
! grep 'not found' <<<"$libraries" || fail "missing libraries"

echo "== start from the menu entry"
# Exec quotes as the shell's double quotes do, once the file's own \\ escape is
# undone, so the shell splits it into the menu's command.
exec_line=$(sed -n 's/^Exec=//p' "$entry")
eval "set -- ${exec_line//\\\\/\\}"
# A desktop session gives every program a private runtime folder.
home="$scratch/home"
runtime="$scratch/runtime"
mkdir "$home"
mkdir -m 700 "$runtime"
(cd / && HOME="$home" XDG_RUNTIME_DIR="$runtime" PATH="$root/usr/bin:$PATH" \
    QT_QPA_PLATFORM=offscreen exec "$@" >/dev/null 2>"$scratch/stderr") &
zok_pid=$!
# The shell of the entry replaces itself with ZOK; two seconds count from then.
for _ in $(seq 100); do
    [ "$(readlink "/proc/$zok_pid/exe")" = "$root/usr/bin/ZOK" ] && break
    sleep 0.1
done
[ "$(readlink "/proc/$zok_pid/exe")" = "$root/usr/bin/ZOK" ] ||
    fail "the menu entry did not start the unpacked ZOK: $(cat "$scratch/stderr")"
sleep 2
running "$zok_pid" || fail "ZOK ended early: $(cat "$scratch/stderr")"
[ "$(readlink "/proc/$zok_pid/cwd")" = "$(cd "$home" && pwd -P)" ] ||
    fail "ZOK runs in $(readlink "/proc/$zok_pid/cwd"), not the home folder"

kill -TERM "$zok_pid"
for _ in $(seq 100); do
    running "$zok_pid" || break
    sleep 0.1
done
running "$zok_pid" && fail "ZOK still runs 10 seconds after SIGTERM"
status=0
wait "$zok_pid" || status=$?
zok_pid=
echo "ZOK ended with status $status"
# The offscreen platform itself says this of any window whose layout sets a
# minimum size; under a display server the line is not there.
errors=$(grep -vFx 'This plugin does not support propagateSizeHints()' "$scratch/stderr" || true)
[ -z "$errors" ] || fail "ZOK wrote to its error output: $errors"
echo "package checked: $(basename "$deb")"
