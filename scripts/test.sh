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

run_preset() {
    local preset=$1
    shift
    echo "== ${preset} build"
    cmake --preset "${preset}" -DZOK_WERROR=ON >/dev/null
    cmake --build --preset "${preset}" -j "${jobs}"
    # Most tests wait on sockets and timers rather than the processor.
    ctest --preset "${preset}" -j "$((jobs * 3))" "$@"
}

run_preset default
run_preset asan
run_preset tsan -L threads
run_preset fuzz
