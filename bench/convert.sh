#!/usr/bin/env bash
# Conversion benchmarks, side by side with the ffmpeg command, in one run:
#   (a) 1920x1080, 500 frames of uncompressed video from the test-pattern
#       reader, against ffmpeg writing as many 1920x1080 bgr24 frames from its
#       own cheap source: ratio of wall times and both peak memories;
#   (b) reference mode, 200,000 frames: wall time, and the same program only
#       opening the input (--info) for the part before the conversion;
#   (c) with --large only: one run past 4 GiB of output, counted by ffprobe and
#       by the RIFF walk of the test suite.
# Usage: bench/convert.sh [BUILD_DIR] [--large]
set -euo pipefail

BUILD=build
LARGE=0
for arg in "$@"; do
  case "$arg" in
    --large) LARGE=1 ;;
    *) BUILD=$arg ;;
  esac
done
CONVERT="$BUILD/komri-convert"
PLUGIN="$BUILD/plugins/testpattern.kmp"
for f in "$CONVERT" "$PLUGIN"; do
  [ -e "$f" ] || { echo "missing $f: build first" >&2; exit 1; }
done
command -v ffmpeg >/dev/null && command -v ffprobe >/dev/null || { echo "needs ffmpeg and ffprobe" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/komri-bench-XXXXXX")
trap 'rm -rf "$WORK"' EXIT

. "$(dirname "$0")/common.sh"

echo "== (a) 1920x1080, 500 uncompressed frames"
printf 'width=1920\nheight=1080\nframes=500\nrate=25\n' > "$WORK/hd.kmtest"
measure "$CONVERT" --plugin "$PLUGIN" -q --uncompressed -o "$WORK/komri.avi" "$WORK/hd.kmtest"
KWALL=$WALL KPEAK=$PEAK
KFRAMES=$(frames_of "$WORK/komri.avi")
rm -f "$WORK/komri.avi"
measure ffmpeg -nostdin -v error -y -f lavfi -i color=c=gray:s=1920x1080:r=25 -frames:v 500 -pix_fmt bgr24 -c:v rawvideo "$WORK/ffmpeg.avi"
FWALL=$WALL FPEAK=$PEAK
FFRAMES=$(frames_of "$WORK/ffmpeg.avi")
rm -f "$WORK/ffmpeg.avi"
FRAME_KIB=$(( 1920 * 1080 * 3 / 1024 ))
echo "komri-convert: ${KWALL} s, peak $(mib "$KPEAK") (one frame is $(mib $FRAME_KIB)), $KFRAMES frames"
echo "ffmpeg:        ${FWALL} s, peak $(mib "$FPEAK"), $FFRAMES frames"
ratio "$KWALL" "$FWALL"

echo "== (b) reference mode, 200,000 frames"
printf 'width=1920\nheight=1080\nframes=200000\nrate=25\n' > "$WORK/ref.kmtest"
measure "$CONVERT" --plugin "$PLUGIN" --info "$WORK/ref.kmtest"
OWALL=$WALL
measure "$CONVERT" --plugin "$PLUGIN" -q --reference -o "$WORK/ref.avi" "$WORK/ref.kmtest"
RWALL=$WALL RPEAK=$PEAK
RFRAMES=$(frames_of "$WORK/ref.avi")
echo "komri-convert --reference: ${RWALL} s in all, peak $(mib "$RPEAK"), $RFRAMES frames, $(stat -c %s "$WORK/ref.avi") bytes"
echo "the same start-up and opening alone (--info): ${OWALL} s"
awk -v r="$RWALL" -v o="$OWALL" 'BEGIN { d = r - o; if (d < 0) d = 0; printf "conversion after the input is open: about %.3f s\n", d }'
rm -f "$WORK/ref.avi"

if [ "$LARGE" = 1 ]; then
  echo "== (c) past 4 GiB: 1920x1080, 700 uncompressed frames"
  printf 'width=1920\nheight=1080\nframes=700\nrate=25\n' > "$WORK/large.kmtest"
  measure "$CONVERT" --plugin "$PLUGIN" -q --uncompressed -o "$WORK/large.avi" "$WORK/large.kmtest"
  echo "komri-convert: ${WALL} s, peak $(mib "$PEAK"), $(stat -c %s "$WORK/large.avi") bytes"
  echo "ffprobe counts $(frames_of "$WORK/large.avi") frames"
  KOMRI_WALK_AVI="$WORK/large.avi" KOMRI_WALK_FRAMES=700 \
    "$BUILD/tests/tests_platform" --gtest_filter=AVIWriterWalk.FileNamedByTheEnvironment | grep -E "RIFF walk|PASSED|FAILED"
fi
