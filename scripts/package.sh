#!/usr/bin/env bash
# Installs what is missing, builds ZOK for release and packs it into a Debian
# package (the executable, its menu entry and its icon); prints the package's
# path.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset package >/dev/null
cmake --build --preset package -j "$(nproc)"
rm -f build/package/zok_*.deb
cpack --preset package
deb=$(ls "$PWD"/build/package/zok_*.deb)
echo "$deb"
