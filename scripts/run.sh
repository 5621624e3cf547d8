#!/usr/bin/env bash
# Installs what is missing, builds ZOK and starts its window.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset default -DZOK_BUILD_TESTS=OFF -DZOK_BUILD_BENCH=OFF >/dev/null
cmake --build --preset default -j "$(nproc)" --target ZOK
exec ./build/default/src/app/ZOK
