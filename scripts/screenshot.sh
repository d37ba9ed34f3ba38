#!/usr/bin/env bash
# Takes the README's pictures of the window under Xvfb, in Japanese and in
# English: a batch while it runs (docs/batch-running.png, -en.png) and the jobs
# of a drop (docs/drop-result.png, -en.png).
# Needs a build (with its test readers), xvfb-run and the ffmpeg command.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
OUT=${2:-docs}
mkdir -p "$OUT"
for language in ja en; do
  suffix=-$language
  [ "$language" = ja ] && suffix=
  KOMRI_LANG=$language xvfb-run -a -s "-screen 0 1024x768x24" "$BUILD/tests/komri-gui-screenshot" \
    "$BUILD/plugins/testpattern.kmp" "$BUILD/tests/plugins/slowframes.kmp" "$OUT" "$suffix"
  echo "wrote $OUT/batch-running$suffix.png and $OUT/drop-result$suffix.png"
done
