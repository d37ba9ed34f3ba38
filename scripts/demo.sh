#!/usr/bin/env bash
# The main job on a sample made here: list the readers in search order.
set -euo pipefail
BUILD=${1:-build}
echo "Readers in search order (with the example test-pattern reader):"
"$BUILD/komri-convert" --plugin "$BUILD/plugins/testpattern.kmp" --list-readers
