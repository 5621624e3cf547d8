#!/usr/bin/env bash
# Installs what is missing, checks the source format, then builds and runs
# every test: the normal build, the AddressSanitizer+UndefinedBehaviorSanitizer
# build, the ThreadSanitizer build over the tests labelled "threads", and the
# libFuzzer targets, each replaying its seeds and fuzzing for a bounded time.
#
# Most tests wait on sockets and timers rather than the processor, so each
# stage's tests run while the next stage builds. The builds run at the lowest
# priority: a test that needs the processor gets it first, and its timing is
# that of an idle machine as far as the processor goes. A stage's test output
# comes as one block when its tests end.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

echo "== source format"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# build PRESET [CONFIGURE OPTIONS]
# The options that choose what is built are always given, so that a tree
# configured by another command (run.sh, the benchmark) cannot leave tests out.
build() {
    local preset=$1
    shift
    echo "== ${preset} build"
    cmake --preset "${preset}" -DZOK_WERROR=ON "$@" >/dev/null
    nice -n 19 cmake --build --preset "${preset}" -j "${jobs}"
}

# The stage whose tests run in the background, the stages that failed and
# the names of their failed tests, repeated at the end where a log's tail
# shows them.
testing_pid=""
testing_preset=""
failed=()
failed_tests=""

# start_tests PRESET [CTEST OPTIONS]: the preset's tests, in the background,
# three to a processor unless the options say otherwise. A tree without
# tests fails rather than passing with none run.
start_tests() {
    testing_preset=$1
    shift
    ctest --preset "${testing_preset}" -j "$((jobs * 3))" "$@" \
        >"build/${testing_preset}/test-output.txt" 2>&1 &
    testing_pid=$!
}

# failure_summary OUTPUT: each failed test's result line with the last 40
# lines it printed, then ctest's list of failures.
failure_summary() {
    awk '
        function flush() { for (i = first; i <= n; i++) print kept[i]; showing = 0 }
        /^ *[0-9]+\/[0-9]+ Test +#[0-9]+:/ || /^ +Start +[0-9]+:/ {
            if (showing) flush()
            if (/\*\*\*|Not Run/) { print; showing = 1; n = 0; first = 1 }
            next
        }
        /^The following tests FAILED:/ { if (showing) flush(); listing = 1 }
        listing { print; next }
        showing { kept[++n] = $0; if (n - first >= 40) first = n - 39 }
    ' "$1"
}

# Waits for the tests under way, shows what they printed and notes a failure.
finish_tests() {
    [ -n "${testing_pid}" ] || return 0
    local status=0
    wait "${testing_pid}" || status=$?
    testing_pid=""
    echo "== ${testing_preset} tests"
    cat "build/${testing_preset}/test-output.txt"
    if [ "${status}" -ne 0 ]; then
        failed+=("${testing_preset}")
        failed_tests+=$(failure_summary "build/${testing_preset}/test-output.txt")$'\n'
    fi
}
# A build that fails ends the script; the tests under way are waited for.
trap finish_tests EXIT

everything=(-DZOK_BUILD_TESTS=ON -DZOK_BUILD_UI=ON -DZOK_BUILD_BENCH=OFF -DZOK_BUILD_FUZZ=OFF
            -DZOK_TESTS_LABELLED=)
build default "${everything[@]}" -DZOK_TEST_PACKAGE=ON
start_tests default
build asan "${everything[@]}" -DZOK_TEST_PACKAGE=OFF
finish_tests
start_tests asan
build tsan -DZOK_BUILD_TESTS=ON -DZOK_BUILD_UI=OFF -DZOK_BUILD_BENCH=OFF -DZOK_BUILD_FUZZ=OFF \
    -DZOK_TESTS_LABELLED=threads
finish_tests
start_tests tsan -L threads
build fuzz -DZOK_BUILD_FUZZ=ON -DZOK_BUILD_TESTS=OFF -DZOK_BUILD_UI=OFF -DZOK_BUILD_BENCH=OFF
finish_tests
# Every fuzz test at once: each fuzzes for a fixed time on the clock, however
# much of the processors it gets, so the stage lasts one such time.
start_tests fuzz -j 8
finish_tests

if [ ${#failed[@]} -gt 0 ]; then
    echo "== tests failed: ${failed[*]}"
    printf '%s' "${failed_tests}"
    exit 1
fi
echo "== every test passed"
