#!/usr/bin/env bash
# Renders the main window under a virtual X server to PNG files in
# docs/screenshots/: server.png (server tab, sharing through the stand-in
# tunnel agent) and client.png (client tab, with a listing from a server on
# loopback behind the stand-in tunnel agent and a download under way).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target zok_screenshot

mkdir -p docs/screenshots
tool=./build/default/tests/ui/zok_screenshot
xvfb-run -a -s "-screen 0 1280x1024x24" env QT_QPA_PLATFORM=xcb "$tool" docs/screenshots/server.png 0
xvfb-run -a -s "-screen 0 1280x1024x24" env QT_QPA_PLATFORM=xcb "$tool" docs/screenshots/client.png 1
echo "docs/screenshots/server.png docs/screenshots/client.png"
