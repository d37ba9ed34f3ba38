#!/usr/bin/env bash
# The general reader against the ffmpeg command, side by side in one run:
# komri-convert --uncompressed and
#   ffmpeg -i IN -c:v rawvideo -pix_fmt bgr24 -c:a pcm_s16le OUT.avi
# on (a) 1920x1080, 25 fps, 20 s of H.264 + AAC in MP4 and (b) 720x576, 25 fps,
# 20 s of MPEG-2 + MP2 in an MPEG program stream, both made here by ffmpeg.
# Prints both wall times, their ratio and both peak memories, and checks that
# the two AVI files hold the same pictures (frame checksums) and as many frames.
# Then the reference job (komri-convert without --uncompressed) of input (a):
# its processor time, which decodes no picture, beside the full conversion's;
# with a second build folder (another revision), that one's reference job too.
# Outputs go to $TMPDIR, else /dev/shm, else /tmp (about 3 GB each, one at a time).
# Usage: bench/general_reader.sh [BUILD_DIR [BASELINE_BUILD_DIR]]
set -euo pipefail

. "$(dirname "$0")/common.sh"
bench_tools "${1:-build}"
BASELINE=${2:+$2/komri-convert}
[ -z "$BASELINE" ] || [ -x "$BASELINE" ] || { echo "missing $BASELINE" >&2; exit 1; }
bench_work_dir reader

# Checksums of the decoded pictures, one line per frame.
picture_sums() {
  ffmpeg -nostdin -v error -i "$1" -map 0:v:0 -f framemd5 - | grep -v '^#' | awk -F, '{ print $NF }'
}

side_by_side() {
  local name=$1 input=$2
  echo "== $name"
  measure "$CONVERT" -q -y --uncompressed -o "$WORK/komri.avi" "$input"
  local kwall=$WALL kpeak=$PEAK
  FULL_CPU=$CPU
  local kframes; kframes=$(frames_of "$WORK/komri.avi")
  picture_sums "$WORK/komri.avi" > "$WORK/komri.sums"
  rm -f "$WORK/komri.avi"
  measure ffmpeg -nostdin -v error -y -i "$input" -c:v rawvideo -pix_fmt bgr24 -c:a pcm_s16le "$WORK/ffmpeg.avi"
  local fwall=$WALL fpeak=$PEAK
  local fframes; fframes=$(frames_of "$WORK/ffmpeg.avi")
  picture_sums "$WORK/ffmpeg.avi" > "$WORK/ffmpeg.sums"
  rm -f "$WORK/ffmpeg.avi"
  echo "komri-convert: ${kwall} s, peak $(mib "$kpeak"), $kframes frames"
  echo "ffmpeg:        ${fwall} s, peak $(mib "$fpeak"), $fframes frames"
  ratio "$kwall" "$fwall"
  if cmp -s "$WORK/komri.sums" "$WORK/ffmpeg.sums"; then
    echo "pictures: the same in both files"
  else
    echo "pictures: $(diff "$WORK/komri.sums" "$WORK/ffmpeg.sums" | grep -c '^<') frames differ"
  fi
}

echo "making the inputs..."
ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=20 \
  -f lavfi -i sine=frequency=440:sample_rate=48000:duration=20 \
  -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac "$WORK/hd.mp4"
ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=720x576:rate=25:duration=20 \
  -f lavfi -i sine=frequency=440:sample_rate=48000:duration=20 \
  -c:v mpeg2video -b:v 6M -c:a mp2 -f vob "$WORK/sd.mpg"

side_by_side "(a) 1920x1080 H.264 + AAC, MP4, 20 s" "$WORK/hd.mp4"
HD_FULL_CPU=$FULL_CPU
side_by_side "(b) 720x576 MPEG-2 + MP2, program stream, 20 s" "$WORK/sd.mpg"

echo "== reference job of (a): records of the frames, the audio as PCM"
measure "$CONVERT" -q -y -o "$WORK/reference.avi" "$WORK/hd.mp4"
echo "komri-convert: ${WALL} s, ${CPU} s of processor time (the full conversion: ${HD_FULL_CPU} s)"
rm -f "$WORK/reference.avi"
if [ -n "$BASELINE" ]; then
  measure "$BASELINE" -q -o "$WORK/reference.avi" "$WORK/hd.mp4"
  echo "baseline:      ${WALL} s, ${CPU} s of processor time"
  rm -f "$WORK/reference.avi"
fi
