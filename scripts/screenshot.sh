#!/usr/bin/env bash
# Takes the README's screenshot of the main window under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
OUT=${2:-docs/main-window.png}
mkdir -p "$(dirname "$OUT")"
xvfb-run -a -s "-screen 0 1024x768x24" "$BUILD/tests/komri-gui-screenshot" "$BUILD/plugins/testpattern.kmp" "$OUT"
echo "wrote $OUT"
