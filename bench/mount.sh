#!/usr/bin/env bash
# komri-mount against komri-convert and the ffmpeg command, side by side in one
# run, on the 1920x1080, 25 fps, 20 s H.264 + AAC MP4 of bench/general_reader.sh
# and its reference AVI:
#   (1) reading the reference AVI's virtual file from start to end (dd bs=1M to
#       /dev/null) against komri-convert --uncompressed of the same reference
#       AVI to /dev/shm, with komri-mount's peak memory;
#   (2) ffmpeg -i MOUNT/clip.avi -f null - against ffmpeg -i clip.mp4 -f null -;
#   (3) one frame in the middle read from the virtual file (on a fresh open,
#       and on an open file whose first frame was read), against the reader's
#       own first read of that frame (one seek).
# Each figure is the best of ROUNDS runs (default 3): the machine may be busy.
# Needs /dev/fuse, fusermount3, ffmpeg and ffprobe. Files go to $TMPDIR, else
# /dev/shm, else /tmp (the converted file takes about 3 GB).
# Usage: bench/mount.sh [BUILD_DIR [ROUNDS]]
set -euo pipefail

BUILD=${1:-build}
ROUNDS=${2:-3}
CONVERT="$BUILD/komri-convert"
MOUNT="$BUILD/komri-mount"
FRAMES="$BUILD/bench/bench_reader_frames"
for tool in "$CONVERT" "$MOUNT" "$FRAMES"; do
  [ -x "$tool" ] || { echo "missing $tool: build first" >&2; exit 1; }
done
command -v ffmpeg >/dev/null && command -v ffprobe >/dev/null || { echo "needs ffmpeg and ffprobe" >&2; exit 1; }
command -v fusermount3 >/dev/null && [ -w /dev/fuse ] || { echo "needs /dev/fuse and fusermount3" >&2; exit 1; }

BASE=${TMPDIR:-}
if [ -z "$BASE" ]; then
  if [ -d /dev/shm ] && [ -w /dev/shm ]; then BASE=/dev/shm; else BASE=/tmp; fi
fi
WORK=$(mktemp -d "$BASE/komri-bench-mount-XXXXXX")
MOUNTED=
MOUNT_PID=
cleanup() {
  if [ -n "$MOUNTED" ]; then fusermount3 -uz "$WORK/view" 2>/dev/null || true; fi
  if [ -n "$MOUNT_PID" ]; then kill "$MOUNT_PID" 2>/dev/null || true; wait "$MOUNT_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
export KOMRI_REGISTRY="$WORK/registry.ini"
mkdir "$WORK/source" "$WORK/view"

now() { date +%s.%N; }
best() { # best VAR VALUE: keeps the smaller
  local current=${!1:-}
  if [ -z "$current" ] || awk -v a="$2" -v b="$current" 'BEGIN { exit !(a < b) }'; then printf -v "$1" '%s' "$2"; fi
}
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

# komri-mount -f under /usr/bin/time; PEAK (KiB) is read after the unmount.
mount_view() {
  /usr/bin/time -f "%M" -o "$WORK/mount.time" "$MOUNT" -f "$@" "$WORK/source" "$WORK/view" 2>"$WORK/mount.log" &
  MOUNT_PID=$!
  for _ in $(seq 200); do
    if grep -q " $WORK/view " /proc/self/mountinfo; then MOUNTED=1; return; fi
    sleep 0.05
  done
  echo "komri-mount did not mount:" >&2; cat "$WORK/mount.log" >&2; exit 1
}
unmount_view() {
  fusermount3 -u "$WORK/view"
  MOUNTED=
  wait "$MOUNT_PID"
  MOUNT_PID=
  PEAK=$(tail -1 "$WORK/mount.time")
}

echo "making the input..."
ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=20 \
  -f lavfi -i sine=frequency=440:sample_rate=48000:duration=20 \
  -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac "$WORK/source/clip.mp4"
"$CONVERT" -q -o "$WORK/source/clip.avi" "$WORK/source/clip.mp4" >/dev/null
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) processors (figures are noisy on a busy machine)"

# (1) whole file, and (2) ffmpeg.
CONV= READ= PEAK_MAX=0 FF_MOUNT= FF_SOURCE=
for round in $(seq "$ROUNDS"); do
  t0=$(now); "$CONVERT" -q --uncompressed -o "$WORK/converted.avi" "$WORK/source/clip.avi" >/dev/null; t1=$(now)
  best CONV "$(elapsed "$t0" "$t1")"
  [ "$round" = "$ROUNDS" ] || rm -f "$WORK/converted.avi"
  mount_view
  t0=$(now); dd if="$WORK/view/clip.avi" of=/dev/null bs=1M status=none; t1=$(now)
  best READ "$(elapsed "$t0" "$t1")"
  t0=$(now); ffmpeg -v error -nostdin -i "$WORK/view/clip.avi" -f null -; t1=$(now)
  best FF_MOUNT "$(elapsed "$t0" "$t1")"
  unmount_view
  [ "$PEAK" -gt "$PEAK_MAX" ] && PEAK_MAX=$PEAK
  t0=$(now); ffmpeg -v error -nostdin -i "$WORK/source/clip.mp4" -f null -; t1=$(now)
  best FF_SOURCE "$(elapsed "$t0" "$t1")"
done
echo "== (1) the virtual file from start to end"
echo "komri-convert --uncompressed to $BASE: $CONV s"
echo "dd of the virtual file to /dev/null:   $READ s (ratio $(ratio "$READ" "$CONV"), target <= 1.20)"
echo "komri-mount peak memory:               $(awk -v k="$PEAK_MAX" 'BEGIN { printf "%.1f MiB", k / 1024 }') (target <= 200 MiB)"
echo "== (2) ffmpeg -f null"
echo "ffmpeg -i SOURCE/clip.mp4: $FF_SOURCE s"
echo "ffmpeg -i MOUNT/clip.avi:  $FF_MOUNT s (ratio $(ratio "$FF_MOUNT" "$FF_SOURCE"), target <= 1.50)"

# The same bytes: the converted file is the oracle.
mount_view
if cmp -s "$WORK/view/clip.avi" "$WORK/converted.avi"; then echo "bytes: the virtual file is the converted file"; else echo "bytes: DIFFERENT"; fi

# (3) the middle frame: where ffprobe finds it in the converted file.
TOTAL=$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$WORK/converted.avi")
MIDDLE=$((TOTAL / 2))
POSITIONS=$(ffprobe -v error -select_streams v:0 -show_entries packet=pos -of csv=p=0 "$WORK/converted.avi")
FIRST=$(sed -n 1p <<<"$POSITIONS")
POSITION=$(sed -n "$((MIDDLE + 1))p" <<<"$POSITIONS")
FRAME_BYTES=$((1080 * 1920 * 3))
unmount_view
MID= MID_OPEN=
for round in $(seq "$ROUNDS"); do
  mount_view
  t0=$(now)
  dd if="$WORK/view/clip.avi" of=/dev/null bs="$FRAME_BYTES" count=1 skip="$POSITION" iflag=skip_bytes status=none
  t1=$(now)
  best MID "$(elapsed "$t0" "$t1")"
  # One open file: its readers are open once frame 0 has been read.
  exec 3<"$WORK/view/clip.avi"
  dd of=/dev/null bs=4096 count=1 skip="$FIRST" iflag=skip_bytes status=none <&3
  t0=$(now)
  dd of=/dev/null bs="$FRAME_BYTES" count=1 skip="$POSITION" iflag=skip_bytes status=none <&3
  t1=$(now)
  exec 3<&-
  best MID_OPEN "$(elapsed "$t0" "$t1")"
  unmount_view
done
rm -f "$WORK/converted.avi"
ms() { awk -v s="$1" 'BEGIN { printf "%.1f ms", s * 1000 }'; }
echo "== (3) frame $MIDDLE of $TOTAL, read at once after another frame"
echo "through the mount, fresh open:         $(ms "$MID") (opening the reference AVI and its input included)"
echo "through the mount, after frame 0:      $(ms "$MID_OPEN")"
echo "through the readers, best of $ROUNDS:"
for input in "$WORK/source/clip.mp4" "$WORK/source/clip.avi"; do
  line=
  for round in $(seq "$ROUNDS"); do
    out=$("$FRAMES" "$input")
    seek=$(sed -n 's/.*one seek) \([0-9.]*\) ms.*/\1/p' <<<"$out")
    best SEEK "$seek"
    line=$out
  done
  echo "  $(basename "$input"): best seek $SEEK ms; last run: $line"
  SEEK=
done
