#!/usr/bin/env bash
# Usage: wine-screenshot.sh ZOK.exe picture.png
# Run on a display of its own (build-windows.sh runs it under xvfb-run):
# starts ZOK.exe under Wine in a Wine desktop window, so that it gets a
# Windows frame, and saves the server tab and the client tab side by side.
set -euo pipefail

program=$1
picture=$2
wine=/usr/lib/wine/wine64
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$wine" explorer /desktop=ZOK,920x790 "$program" >/dev/null 2>&1 &
wine_pid=$!

# The desktop window appears first; ZOK's window is drawn inside it.
desktop=$(timeout 60 xdotool search --sync --name 'Wine desktop' | head -n 1)
sleep 8

import -window "$desktop" "$work/server.png"
# The client tab's label, right of the server tab's in the tab bar.
xdotool mousemove --window "$desktop" 175 116 click 1
sleep 3
import -window "$desktop" "$work/client.png"
convert "$work/server.png" "$work/client.png" +append "$picture"

/usr/lib/wine/wineserver -k 2>/dev/null || true
wait "$wine_pid" 2>/dev/null || true
