#!/usr/bin/env bash
# ZOK against scp and curl on loopback, in one run with the rounds
# alternating; prints medians and ratios, asserts nothing.
#
#   bash bench/compare.sh [--rounds N] [--folder DIR]
#
# Serves a folder with a 1 GiB file and 20 files of 4 KiB, and a folder of
# 1000 files of 4 KiB in 10 subfolders (made in a fresh folder under DIR,
# default /dev/shm) by:
#   - zok_test_host, twice for each folder: without and with a password (its
#     direct port, and the stand-in tunnel agent's forwarded port for one
#     listing figure); the 1000 files are fetched by the core's download
#     batch, as "全てダウンロード" runs it;
#   - a private sshd on 127.0.0.1 with its own host key, client key and
#     configuration in the work folder (openssh-server from Debian; scp with
#     aes256-gcm@openssh.com, and rsync -a over the same ssh);
#   - python3 -m http.server on 127.0.0.1, fetched by curl.
# The 1000 files are fetched again over a link with 50 ms of round trip: two
# network namespaces of the script's own joined by a veth pair, each end
# delaying by 25 ms (tc netem), the servers in one namespace and the clients
# in the other. Without the right to make namespaces that part is skipped
# with a line. One key derivation is timed against PKCS5_PBKDF2_HMAC.
# Missing tools are installed with apt-get (as root, through sudo otherwise),
# with services kept from starting, and the packages this script installed
# are purged again at the end. Every server is stopped by its pid and the
# work folder removed, whatever happens.
set -euo pipefail

ROUNDS=5
BASE=/dev/shm
while (($#)); do
    case "$1" in
        --rounds) ROUNDS="$2"; shift 2 ;;
        --folder) BASE="$2"; shift 2 ;;
        *) echo "usage: $0 [--rounds N] [--folder DIR]" >&2; exit 2 ;;
    esac
done

REPO="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$REPO/build/default"
PASSWORD=bench-password
SMALL_FILES=20
MANY_FOLDERS=10
MANY_PER_FOLDER=100
LISTINGS=20
DERIVATIONS=21
# The namespaces of the slow link and their addresses.
NS_SERVER=zok-bench-server
NS_CLIENT=zok-bench-client
SERVER_IP=10.77.0.1
CLIENT_IP=10.77.0.2

as_root() { if ((EUID == 0)); then "$@"; else sudo "$@"; fi; }

WORK=""
PIDS=()
INSTALLED=()
POLICY_ADDED=""
PRIVSEP_ADDED=""
NAMESPACES=()

cleanup() {
    local pid namespace
    for pid in "${PIDS[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    for namespace in "${NAMESPACES[@]}"; do
        as_root ip netns delete "$namespace" 2>/dev/null || true
    done
    [[ -n "$WORK" ]] && rm -rf "$WORK"
    [[ -n "$PRIVSEP_ADDED" ]] && as_root rmdir /run/sshd 2>/dev/null || true
    if ((${#INSTALLED[@]})); then
        echo "Purging what this run installed: ${INSTALLED[*]}" >&2
        as_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${INSTALLED[@]}" \
            >/dev/null 2>&1 || true
    fi
    [[ -n "$POLICY_ADDED" ]] && as_root rm -f /usr/sbin/policy-rc.d
    return 0
}
trap cleanup EXIT

# ---- tools ----------------------------------------------------------------

installed_packages() { dpkg-query -W -f='${Package} ${Status}\n' | awk '/ installed$/ {print $1}' | sort; }

need=()
[[ -x /usr/sbin/sshd ]] || need+=(openssh-server)
command -v scp >/dev/null && command -v ssh-keygen >/dev/null || need+=(openssh-client)
command -v curl >/dev/null || need+=(curl)
command -v python3 >/dev/null || need+=(python3)
command -v rsync >/dev/null || need+=(rsync)
command -v tc >/dev/null && command -v ip >/dev/null || need+=(iproute2)
if ((${#need[@]})); then
    echo "Installing ${need[*]} ..." >&2
    # Debian starts a package's service on installation; sshd must listen on
    # 127.0.0.1 only, with our configuration, so nothing starts here.
    if [[ ! -e /usr/sbin/policy-rc.d ]]; then
        printf '#!/bin/sh\nexit 101\n' | as_root tee /usr/sbin/policy-rc.d >/dev/null
        as_root chmod 755 /usr/sbin/policy-rc.d
        POLICY_ADDED=1
    fi
    before="$(installed_packages)"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        "${need[@]}" >/dev/null
    mapfile -t INSTALLED < <(comm -13 <(echo "$before") <(installed_packages))
fi

echo "Building zok_test_host and zok_bench_client ..." >&2
if [[ ! -f "$BUILD/CMakeCache.txt" ]]; then
    (cd "$REPO" && cmake --preset default -DZOK_BUILD_UI=OFF >/dev/null)
fi
cmake --build "$BUILD" --target zok_test_host zok_bench_client -j2 >/dev/null
HOST_BIN="$BUILD/tests/support/zok_test_host"
CLIENT_BIN="$BUILD/bench/zok_bench_client"

# ---- files --------------------------------------------------------------------

WORK="$(mktemp -d "$BASE/zok-compare-XXXXXX")"
SHARE="$WORK/share"
RECEIVED="$WORK/received"
mkdir -p "$SHARE/small" "$RECEIVED" "$WORK/ssh"
echo "Making the files in $WORK ..." >&2
head -c $((1024 * 1024 * 1024)) /dev/urandom >"$SHARE/big.bin"
SMALL_NAMES=()
for ((i = 0; i < SMALL_FILES; i++)); do
    head -c 4096 /dev/urandom >"$SHARE/small/f$i.bin"
    SMALL_NAMES+=("small/f$i.bin")
done
MANY="$WORK/many"
for ((d = 0; d < MANY_FOLDERS; d++)); do
    mkdir -p "$MANY/d$d"
    for ((i = 0; i < MANY_PER_FOLDER; i++)); do
        head -c 4096 /dev/urandom >"$MANY/d$d/f$i.bin"
    done
done
MANY_FILES=$((MANY_FOLDERS * MANY_PER_FOLDER))

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_for_port() {
    local port="$1" tries=0
    until (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
        ((++tries < 100)) || { echo "nothing listens on port $port" >&2; return 1; }
        sleep 0.1
    done
}

# ---- servers ------------------------------------------------------------------

# start_host NAME FOLDER [OPTIONS...]: a zok_test_host whose standard input
# stays open (through a fifo) until the script ends; sets NAME_DIRECT,
# NAME_PUBLIC. With IN_NAMESPACE set it runs in that namespace.
IN_NAMESPACE=()
start_host() {
    local name="$1" folder="$2"
    shift 2
    mkfifo "$WORK/$name.in"
    "${IN_NAMESPACE[@]}" "$HOST_BIN" "$folder" "$@" <"$WORK/$name.in" >"$WORK/$name.out" 2>/dev/null &
    PIDS+=($!)
    exec {fd}>"$WORK/$name.in"
    local line="" tries=0
    until line="$(head -n 1 "$WORK/$name.out")" && [[ "$line" == PORTS* ]]; do
        ((++tries < 600)) || { echo "zok_test_host did not start: $line" >&2; return 1; }
        sleep 0.1
    done
    read -r _ direct public <<<"$line"
    printf -v "${name}_DIRECT" '%s' "$direct"
    printf -v "${name}_PUBLIC" '%s' "$public"
}
start_host PLAIN "$SHARE"
start_host SEALED "$SHARE" --password "$PASSWORD"
start_host MANY_PLAIN "$MANY"
start_host MANY_SEALED "$MANY" --password "$PASSWORD"

SSH_PORT="$(free_port)"
ssh-keygen -q -t ed25519 -N '' -f "$WORK/ssh/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$WORK/ssh/client_key"
cp "$WORK/ssh/client_key.pub" "$WORK/ssh/authorized_keys"
echo "[127.0.0.1]:$SSH_PORT $(cut -d' ' -f1,2 "$WORK/ssh/host_key.pub")" >"$WORK/ssh/known_hosts"
SFTP_SERVER=/usr/lib/openssh/sftp-server
# sshd_config ADDRESS: the private sshd's configuration, listening there.
sshd_config() {
    cat <<EOF
ListenAddress $1
Port $SSH_PORT
HostKey $WORK/ssh/host_key
PidFile $WORK/ssh/sshd.pid
AuthorizedKeysFile $WORK/ssh/authorized_keys
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
UsePAM no
StrictModes no
Ciphers aes256-gcm@openssh.com
Subsystem sftp $SFTP_SERVER
LogLevel ERROR
EOF
}
sshd_config 127.0.0.1 >"$WORK/ssh/sshd_config"
if ((EUID == 0)) && [[ ! -d /run/sshd ]]; then
    mkdir -m 0755 /run/sshd
    PRIVSEP_ADDED=1
fi
/usr/sbin/sshd -D -e -f "$WORK/ssh/sshd_config" 2>"$WORK/ssh/sshd.log" &
PIDS+=($!)
wait_for_port "$SSH_PORT"
SCP=(scp -q -F /dev/null -c aes256-gcm@openssh.com -P "$SSH_PORT" -i "$WORK/ssh/client_key"
    -o BatchMode=yes -o UserKnownHostsFile="$WORK/ssh/known_hosts" -o StrictHostKeyChecking=yes)
SSH_SOURCE="$(id -un)@127.0.0.1"
SSH_COMMAND="ssh -F /dev/null -c aes256-gcm@openssh.com -p $SSH_PORT -i $WORK/ssh/client_key \
-o BatchMode=yes -o UserKnownHostsFile=$WORK/ssh/known_hosts -o StrictHostKeyChecking=yes"

HTTP_PORT="$(free_port)"
python3 -m http.server "$HTTP_PORT" --bind 127.0.0.1 --directory "$SHARE" >/dev/null 2>&1 &
PIDS+=($!)
wait_for_port "$HTTP_PORT"

# ---- measuring ----------------------------------------------------------------

declare -A SAMPLES

# record NAME SECONDS
record() { SAMPLES[$1]+="$2 "; }

# timed COMMAND...: runs it; ELAPSED is its wall time in seconds.
timed() {
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null || { echo "failed: $*" >&2; exit 1; }
    end=$(date +%s%N)
    ELAPSED=$(awk -v ns=$((end - start)) 'BEGIN {printf "%.6f", ns / 1e9}')
}

check_big() {
    cmp -s "$SHARE/big.bin" "$RECEIVED/big.bin" || { echo "$1: the file differs" >&2; exit 1; }
    rm -f "$RECEIVED/big.bin"
}

zok_big() {
    timed "$CLIENT_BIN" get "$2" "$3" "$RECEIVED" big.bin
    record "zok_$1" "$ELAPSED"
    check_big "ZOK $1"
}
big_zok_plain() { zok_big plain "$PLAIN_DIRECT" -; }
big_zok_sealed() { zok_big sealed "$SEALED_DIRECT" "$PASSWORD"; }
big_scp() {
    timed "${SCP[@]}" "$SSH_SOURCE:$SHARE/big.bin" "$RECEIVED/big.bin"
    record scp "$ELAPSED"
    check_big scp
}
big_curl() {
    timed curl -sS --fail -o "$RECEIVED/big.bin" "http://127.0.0.1:$HTTP_PORT/big.bin"
    record curl "$ELAPSED"
    check_big curl
}

check_small() {
    local i
    for ((i = 0; i < SMALL_FILES; i++)); do
        cmp -s "$SHARE/small/f$i.bin" "$1/f$i.bin" || { echo "$2: f$i.bin differs" >&2; exit 1; }
    done
    rm -rf "$1"
}
small_zok() {
    mkdir -p "$RECEIVED/small"
    timed "$CLIENT_BIN" get "$2" "$3" "$RECEIVED/small" "${SMALL_NAMES[@]}"
    record "small_zok_$1" "$ELAPSED"
    check_small "$RECEIVED/small" "ZOK $1"
}
small_zok_plain() { small_zok plain "$PLAIN_DIRECT" -; }
small_zok_sealed() { small_zok sealed "$SEALED_DIRECT" "$PASSWORD"; }
small_scp() {
    timed "${SCP[@]}" -r "$SSH_SOURCE:$SHARE/small" "$RECEIVED/"
    record small_scp "$ELAPSED"
    check_small "$RECEIVED/small" "scp -r"
}

check_many() {
    diff -r "$MANY" "$1" >/dev/null || { echo "$2: the folder differs" >&2; exit 1; }
    rm -rf "$1"
}
# many_zok NAME HOST PORT PASSWORD: the core's batch over the whole folder.
# With IN_CLIENT set the client runs in that namespace.
IN_CLIENT=()
many_zok() {
    rm -rf "$RECEIVED/many"
    mkdir -p "$RECEIVED/many"
    timed "${IN_CLIENT[@]}" "$CLIENT_BIN" batch "$2" "$3" "$4" "$RECEIVED/many"
    record "$1" "$ELAPSED"
    check_many "$RECEIVED/many" "$1"
}
# many_scp NAME HOST, many_rsync NAME HOST: one session over the folder.
many_scp() {
    rm -rf "$RECEIVED/many"
    timed "${IN_CLIENT[@]}" "${SCP[@]}" -r "$(id -un)@$2:$MANY" "$RECEIVED/"
    record "$1" "$ELAPSED"
    check_many "$RECEIVED/many" "$1"
}
many_rsync() {
    rm -rf "$RECEIVED/many"
    timed "${IN_CLIENT[@]}" rsync -a -e "$SSH_COMMAND" "$(id -un)@$2:$MANY/" "$RECEIVED/many/"
    record "$1" "$ELAPSED"
    check_many "$RECEIVED/many" "$1"
}
many_zok_plain() { many_zok many_zok_plain 127.0.0.1 "$MANY_PLAIN_DIRECT" -; }
many_zok_sealed() { many_zok many_zok_sealed 127.0.0.1 "$MANY_SEALED_DIRECT" "$PASSWORD"; }
many_scp_local() { many_scp many_scp 127.0.0.1; }
many_rsync_local() { many_rsync many_rsync 127.0.0.1; }

# listings NAME PORT: the median of LISTINGS requests, each timed in-process.
listings() {
    local times
    times="$("$CLIENT_BIN" list "$2" - "$LISTINGS")" || { echo "listing failed" >&2; exit 1; }
    record "$1" "$(awk '{print $2}' <<<"$times" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}')"
}

TASKS=(big_zok_plain big_zok_sealed big_scp big_curl small_zok_plain small_zok_sealed small_scp
       many_zok_plain many_zok_sealed many_scp_local many_rsync_local)
LOAD_BEFORE="$(uptime)"
echo "Load before: $LOAD_BEFORE" >&2
for ((round = 0; round < ROUNDS; round++)); do
    echo "Round $((round + 1)) of $ROUNDS ..." >&2
    # Each round starts one task later, so that none always runs first.
    for ((i = 0; i < ${#TASKS[@]}; i++)); do
        "${TASKS[(i + round) % ${#TASKS[@]}]}"
    done
    listings list_direct "$PLAIN_DIRECT"
    listings list_forwarded "$PLAIN_PUBLIC"
done

# ---- the slow link ------------------------------------------------------------

# Two namespaces joined by a veth pair, 25 ms each way: the servers of the
# 1000 files in one, the clients in the other.
# make_slow_link: the two namespaces and the delaying veth pair; fails, with
# whatever it made left to the cleanup, where the system does not allow it.
make_slow_link() {
    as_root ip netns add "$NS_SERVER" 2>/dev/null || return 1
    NAMESPACES+=("$NS_SERVER")
    as_root ip netns add "$NS_CLIENT" || return 1
    NAMESPACES+=("$NS_CLIENT")
    as_root ip link add zok-bench-s netns "$NS_SERVER" type veth peer zok-bench-c \
        netns "$NS_CLIENT" || return 1
    local side namespace device address
    for side in "$NS_SERVER zok-bench-s $SERVER_IP" "$NS_CLIENT zok-bench-c $CLIENT_IP"; do
        read -r namespace device address <<<"$side"
        as_root ip -n "$namespace" link set lo up || return 1
        as_root ip -n "$namespace" addr add "$address/24" dev "$device" || return 1
        as_root ip -n "$namespace" link set "$device" up || return 1
        as_root ip netns exec "$namespace" tc qdisc add dev "$device" root netem delay 25ms \
            limit 100000 2>/dev/null || return 1
    done
}

SLOW=""
SLOW_SKIPPED="network namespaces or netem (sch_netem) are not available here"
if make_slow_link; then
    SLOW=1
    IN_NAMESPACE=(as_root ip netns exec "$NS_SERVER")
    start_host SLOW_PLAIN "$MANY"
    start_host SLOW_SEALED "$MANY" --password "$PASSWORD"
    IN_NAMESPACE=()
    sshd_config "$SERVER_IP" >"$WORK/ssh/sshd_slow_config"
    as_root ip netns exec "$NS_SERVER" /usr/sbin/sshd -D -e -f "$WORK/ssh/sshd_slow_config" \
        2>"$WORK/ssh/sshd_slow.log" &
    PIDS+=($!)
    echo "[$SERVER_IP]:$SSH_PORT $(cut -d' ' -f1,2 "$WORK/ssh/host_key.pub")" >>"$WORK/ssh/known_hosts"
    IN_CLIENT=(as_root ip netns exec "$NS_CLIENT")
    tries=0
    until "${IN_CLIENT[@]}" bash -c "exec 3<>/dev/tcp/$SERVER_IP/$SSH_PORT" 2>/dev/null; do
        ((++tries < 100)) || { echo "the slow link's sshd did not start" >&2; exit 1; }
        sleep 0.1
    done
    slow_zok_plain() { many_zok slow_zok_plain "$SERVER_IP" "$SLOW_PLAIN_DIRECT" -; }
    slow_zok_sealed() { many_zok slow_zok_sealed "$SERVER_IP" "$SLOW_SEALED_DIRECT" "$PASSWORD"; }
    slow_scp() { many_scp slow_scp "$SERVER_IP"; }
    slow_rsync() { many_rsync slow_rsync "$SERVER_IP"; }
    SLOW_TASKS=(slow_zok_plain slow_zok_sealed slow_scp slow_rsync)
    for ((round = 0; round < ROUNDS; round++)); do
        echo "Slow link, round $((round + 1)) of $ROUNDS ..." >&2
        for ((i = 0; i < ${#SLOW_TASKS[@]}; i++)); do
            "${SLOW_TASKS[(i + round) % ${#SLOW_TASKS[@]}]}"
        done
    done
    IN_CLIENT=()
else
    echo "The 50 ms link is skipped: $SLOW_SKIPPED." >&2
fi

read -r DERIVE_OURS DERIVE_OPENSSL < <("$CLIENT_BIN" derive "$DERIVATIONS" | awk '{print $2, $3}')
LOAD_AFTER="$(uptime)"

# ---- report -------------------------------------------------------------------

sorted() { tr ' ' '\n' <<<"${SAMPLES[$1]}" | grep . | sort -g; }
median() { sorted "$1" | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
spread() { sorted "$1" | awk 'NR == 1 {low = $1} {high = $1} END {printf "%.3f-%.3f", low, high}'; }
ratio() { awk -v a="$(median "$1")" -v b="$(median "$2")" 'BEGIN {printf "%.2f", a / b}'; }
mbps() { awk -v s="$(median "$1")" 'BEGIN {printf "%.0f", 1073.741824 / s}'; }
per_file_ms() { awk -v s="$(median "$1")" -v n="$SMALL_FILES" 'BEGIN {printf "%.1f", s * 1000 / n}'; }
ms() { awk -v s="$(median "$1")" 'BEGIN {printf "%.1f", s * 1000}'; }

printf '\nZOK against scp and curl on loopback, files in %s, %d rounds (medians).\n' "$BASE" "$ROUNDS"
printf 'Every time is a whole process run: connection, transfer, file in place.\n'
printf 'MB = 10^6 bytes. Ratios are speeds: other time / ZOK time. Range: the\n'
printf 'fastest and slowest round.\n\n'
row() { printf '%-38s %8.3f %8s %13s\n' "$2" "$(median "$1")" "$3" "$(spread "$1")"; }
printf '%-38s %8s %8s %13s\n' "1 GiB file" "seconds" "MB/s" "range"
row zok_sealed "ZOK, password (AES-256-GCM)" "$(mbps zok_sealed)"
row scp "scp -c aes256-gcm@openssh.com" "$(mbps scp)"
row zok_plain "ZOK, no password" "$(mbps zok_plain)"
row curl "curl from python3 -m http.server" "$(mbps curl)"
printf '  ZOK/scp  (encrypted): %sx\n' "$(ratio scp zok_sealed)"
printf '  ZOK/curl (plain):     %sx\n\n' "$(ratio curl zok_plain)"
printf '%-38s %8s %8s %13s\n' "$SMALL_FILES files of 4 KiB" "seconds" "ms/file" "range"
row small_zok_plain "ZOK, no password, one request each" "$(per_file_ms small_zok_plain)"
row small_zok_sealed "ZOK, password, one request each" "$(per_file_ms small_zok_sealed)"
row small_scp "scp -r of their folder (one session)" "$(per_file_ms small_scp)"
printf '  ZOK/scp  (no password): %sx\n' "$(ratio small_scp small_zok_plain)"
printf '  ZOK/scp  (password):    %sx\n\n' "$(ratio small_scp small_zok_sealed)"
printf '%-38s %8s %8s %13s\n' "$MANY_FILES files of 4 KiB, 10 folders" "seconds" "ms/file" "range"
many_row() {
    printf '%-38s %8.3f %8.2f %13s\n' "$2" "$(median "$1")" \
        "$(awk -v s="$(median "$1")" -v n="$MANY_FILES" 'BEGIN {print s * 1000 / n}')" "$(spread "$1")"
}
many_row many_zok_plain "ZOK batch, no password"
many_row many_zok_sealed "ZOK batch, password"
many_row many_scp "scp -r (one session)"
many_row many_rsync "rsync -a over ssh (one session)"
printf '  ZOK time / scp time (no password): %sx\n' "$(ratio many_zok_plain many_scp)"
printf '  ZOK time / scp time (password):    %sx\n\n' "$(ratio many_zok_sealed many_scp)"
if [[ -n "$SLOW" ]]; then
    printf 'The same over a link of 50 ms round trip (veth, netem):\n'
    many_row slow_zok_plain "ZOK batch, no password"
    many_row slow_zok_sealed "ZOK batch, password"
    many_row slow_scp "scp -r (one session)"
    many_row slow_rsync "rsync -a over ssh (one session)"
    printf '  ZOK time / scp time (no password): %sx\n' "$(ratio slow_zok_plain slow_scp)"
    printf '  ZOK time / scp time (password):    %sx\n\n' "$(ratio slow_zok_sealed slow_scp)"
else
    printf 'The 50 ms link: skipped, %s.\n\n' "$SLOW_SKIPPED"
fi
printf 'One key derivation (PBKDF2-HMAC-SHA1, 100,000 iterations), median of %d:\n' "$DERIVATIONS"
printf '  %-42s %8s ms\n' "ZOK's" "$DERIVE_OURS" "PKCS5_PBKDF2_HMAC" "$DERIVE_OPENSSL"
printf '  %-42s %8s\n\n' "speed-up" \
    "$(awk -v a="$DERIVE_OPENSSL" -v b="$DERIVE_OURS" 'BEGIN {printf "%.2fx", a / b}')"
printf 'One listing, in-process, median of %d per round:\n' "$LISTINGS"
printf '  %-42s %8s ms\n' "server that answers punches" "$(ms list_direct)"
printf '  %-42s %8s ms\n' "through the agent's TCP-only forward" "$(ms list_forwarded)"
printf '\nLoad before: %s\nLoad after:  %s\n' "$LOAD_BEFORE" "$LOAD_AFTER"
