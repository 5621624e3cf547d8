#!/usr/bin/env bash
# Installs what is missing, checks the source format, then builds and runs
# every test: the normal build, the AddressSanitizer+UndefinedBehaviorSanitizer
# build, the ThreadSanitizer build over the tests labelled "threads", and the
# libFuzzer targets, each replaying its seeds and fuzzing for a bounded time.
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

# run_preset PRESET [CONFIGURE OPTIONS] -- [CTEST OPTIONS]
# The options that choose what is built are always given, so that a tree
# configured by another command (run.sh, the benchmark) cannot leave tests out.
run_preset() {
    local preset=$1
    shift
    local configure=()
    while [ "$1" != -- ]; do
        configure+=("$1")
        shift
    done
    shift
    echo "== ${preset} build"
    cmake --preset "${preset}" -DZOK_WERROR=ON "${configure[@]}" >/dev/null
    cmake --build --preset "${preset}" -j "${jobs}"
    # Most tests wait on sockets and timers rather than the processor. A
    # tree without tests fails here rather than passing with none run.
    ctest --preset "${preset}" -j "$((jobs * 3))" "$@"
}

everything=(-DZOK_BUILD_TESTS=ON -DZOK_BUILD_UI=ON -DZOK_BUILD_BENCH=OFF -DZOK_BUILD_FUZZ=OFF
            -DZOK_TESTS_LABELLED=)
run_preset default "${everything[@]}" -DZOK_TEST_PACKAGE=ON --
run_preset asan "${everything[@]}" -DZOK_TEST_PACKAGE=OFF --
run_preset tsan -DZOK_BUILD_TESTS=ON -DZOK_BUILD_UI=OFF -DZOK_BUILD_BENCH=OFF -DZOK_BUILD_FUZZ=OFF \
    -DZOK_TESTS_LABELLED=threads -- -L threads
run_preset fuzz -DZOK_BUILD_FUZZ=ON -DZOK_BUILD_TESTS=OFF -DZOK_BUILD_UI=OFF -DZOK_BUILD_BENCH=OFF --
