#!/usr/bin/env bash
# The AVI readers against the ffmpeg command, side by side in one run:
# komri-convert --uncompressed and
#   ffmpeg -i IN -c:v rawvideo -pix_fmt bgr24 -c:a pcm_s16le OUT.avi
# on 1920x1080, 25 fps, 20 s AVI files made here by ffmpeg:
#   (a) H.264 with B-frames + AAC, (b) MPEG-4 ASP + MP3, (c) MJPEG + PCM.
# Prints both wall times, their ratio, both peak memories, which reader read
# the file and both frame counts. Wall times on a shared machine are noisy:
# run it on a quiet one, or several times.
# Outputs go to $TMPDIR, else /dev/shm, else /tmp (about 3 GB each, one at a time).
# Usage: bench/avi_readers.sh [BUILD_DIR]
set -euo pipefail

. "$(dirname "$0")/common.sh"
bench_tools "${1:-build}"
bench_work_dir avi

side_by_side() {
  local name=$1 input=$2
  echo "== $name"
  local reader; reader=$("$CONVERT" --info "$input" 2>&1 | sed -n 's/^Reader: *//p')
  measure "$CONVERT" -q -y --uncompressed -o "$WORK/komri.avi" "$input"
  local kwall=$WALL kpeak=$PEAK kstatus=$STATUS
  local kframes; kframes=$(frames_of "$WORK/komri.avi")
  rm -f "$WORK/komri.avi"
  measure ffmpeg -nostdin -v error -y -i "$input" -c:v rawvideo -pix_fmt bgr24 -c:a pcm_s16le "$WORK/ffmpeg.avi"
  local fwall=$WALL fpeak=$PEAK
  local fframes; fframes=$(frames_of "$WORK/ffmpeg.avi")
  rm -f "$WORK/ffmpeg.avi"
  echo "read by:       $reader"
  echo "komri-convert: ${kwall} s, peak $(mib "$kpeak"), $kframes frames$([ "$kstatus" = 0 ] || echo ", exit status $kstatus")"
  echo "ffmpeg:        ${fwall} s, peak $(mib "$fpeak"), $fframes frames"
  ratio "$kwall" "$fwall"
}

echo "load before the run: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) processors (wall times are noisy when others run)"
echo "making the inputs..."
SRC="-f lavfi -i testsrc2=size=1920x1080:rate=25:duration=20 -f lavfi -i sine=frequency=440:sample_rate=48000:duration=20"
ffmpeg -nostdin -v error -y $SRC -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac "$WORK/h264.avi"
ffmpeg -nostdin -v error -y $SRC -c:v mpeg4 -q:v 4 -c:a libmp3lame "$WORK/mpeg4.avi"
ffmpeg -nostdin -v error -y $SRC -c:v mjpeg -q:v 4 -pix_fmt yuvj420p -c:a pcm_s16le "$WORK/mjpeg.avi"

side_by_side "(a) 1920x1080 H.264 with B-frames + AAC, AVI, 20 s" "$WORK/h264.avi"
side_by_side "(b) 1920x1080 MPEG-4 ASP + MP3, AVI, 20 s" "$WORK/mpeg4.avi"
side_by_side "(c) 1920x1080 MJPEG + PCM, AVI, 20 s" "$WORK/mjpeg.avi"
echo "load after the run: $(cut -d' ' -f1-3 /proc/loadavg)"
