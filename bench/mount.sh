#!/usr/bin/env bash
# komri-mount against komri-convert and the ffmpeg command, side by side in one
# run, on the 1920x1080, 25 fps, 20 s H.264 + AAC MP4 of bench/general_reader.sh
# and its reference AVI:
#   (1) reading the reference AVI's virtual file from start to end (dd bs=1M to
#       /dev/null) against komri-convert --uncompressed of the same reference
#       AVI to /dev/shm, with komri-mount's peak memory (and, to show what
#       moving the bytes costs by itself, dd of the converted file);
#   (2) ffmpeg -i MOUNT/clip.avi -f null - against ffmpeg -i clip.mp4 -f null -
#       (and, to show what ffmpeg's reading of 3 GB of pictures costs by
#       itself, against ffmpeg -i of the converted file);
#   (3) one frame in the middle read from the virtual file (on a fresh open,
#       and on an open file whose first frame was read), against the reader's
#       own first read of that frame (one seek).
# Each figure is the best and the median of ROUNDS runs (default 3): the
# machine may be busy (the load average is printed before and after). Before
# each timed command the inputs are read once, so that every side finds them
# in the page cache alike.
# Needs /dev/fuse, fusermount3, ffmpeg and ffprobe. Files go to $TMPDIR, else
# /dev/shm, else /tmp (the converted file takes about 3 GB).
# Usage: bench/mount.sh [BUILD_DIR [ROUNDS]]
set -euo pipefail

. "$(dirname "$0")/common.sh"
BUILD=${1:-build}
ROUNDS=${2:-3}
bench_tools "$BUILD"
MOUNT="$BUILD/komri-mount"
FRAMES="$BUILD/bench/bench_reader_frames"
for tool in "$MOUNT" "$FRAMES"; do
  [ -x "$tool" ] || { echo "missing $tool: build first" >&2; exit 1; }
done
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

# Where the bytes read go: the null device. A /dev/null that something has
# replaced with a plain file would have every byte written to memory and timed.
SINK=/dev/null
if [ ! -c /dev/null ]; then
  SINK="$WORK/null"
  if ! mknod "$SINK" c 1 3 2>/dev/null || [ ! -c "$SINK" ] || ! : >"$SINK"; then
    echo "/dev/null is not the null device here, and no other could be made" >&2; exit 1
  fi
  echo "note: /dev/null is a plain file on this machine; bytes read go to $SINK"
fi

now() { date +%s.%N; }
runs() { # runs VAR VALUE: adds a run to the list VAR
  printf -v "$1" '%s' "${!1:-} $2"
}
best() { tr ' ' '\n' <<<"$1" | grep . | sort -g | head -1; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
quotient() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
load() { cut -d' ' -f1-3 /proc/loadavg; }
warm() { cat "$WORK/source/clip.mp4" "$WORK/source/clip.avi" >"$SINK"; }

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
echo "load average: $(load) on $(nproc) processors (figures are noisy on a busy machine)"

# (1) whole file, and (2) ffmpeg.
CONV= READ= READ_CONVERTED= PEAK_MAX=0 FF_MOUNT= FF_SOURCE= FF_CONVERTED=
for round in $(seq "$ROUNDS"); do
  rm -f "$WORK/converted.avi"
  warm; t0=$(now); "$CONVERT" -q --uncompressed -o "$WORK/converted.avi" "$WORK/source/clip.avi" >/dev/null; t1=$(now)
  runs CONV "$(elapsed "$t0" "$t1")"
  mount_view
  warm; t0=$(now); dd if="$WORK/view/clip.avi" of="$SINK" bs=1M status=none; t1=$(now)
  runs READ "$(elapsed "$t0" "$t1")"
  warm; t0=$(now); ffmpeg -v error -nostdin -i "$WORK/view/clip.avi" -f null -; t1=$(now)
  runs FF_MOUNT "$(elapsed "$t0" "$t1")"
  unmount_view
  [ "$PEAK" -gt "$PEAK_MAX" ] && PEAK_MAX=$PEAK
  warm; t0=$(now); ffmpeg -v error -nostdin -i "$WORK/source/clip.mp4" -f null -; t1=$(now)
  runs FF_SOURCE "$(elapsed "$t0" "$t1")"
  t0=$(now); ffmpeg -v error -nostdin -i "$WORK/converted.avi" -f null -; t1=$(now)
  runs FF_CONVERTED "$(elapsed "$t0" "$t1")"
  t0=$(now); dd if="$WORK/converted.avi" of="$SINK" bs=1M status=none; t1=$(now)
  runs READ_CONVERTED "$(elapsed "$t0" "$t1")"
done
figures() { # figures RUNS [BASE_RUNS]: best and median, with their ratios to the base's
  local line
  line="best $(best "$1") s, median $(median "$1") s"
  [ -z "${2:-}" ] || line="$line (ratios $(quotient "$(best "$1")" "$(best "$2")"), $(quotient "$(median "$1")" "$(median "$2")"))"
  echo "$line"
}
echo "== (1) the virtual file from start to end, $ROUNDS runs"
echo "komri-convert --uncompressed to $BASE: $(figures "$CONV")"
echo "dd of the virtual file to $SINK: $(figures "$READ" "$CONV"), target <= 1.20"
echo "dd of the converted file in $BASE: $(figures "$READ_CONVERTED") (no target: the same bytes without the mount)"
echo "komri-mount peak memory: $(awk -v k="$PEAK_MAX" 'BEGIN { printf "%.1f MiB", k / 1024 }') (target <= 200 MiB)"
echo "== (2) ffmpeg -f null, $ROUNDS runs"
echo "ffmpeg -i SOURCE/clip.mp4: $(figures "$FF_SOURCE")"
echo "ffmpeg -i MOUNT/clip.avi:  $(figures "$FF_MOUNT" "$FF_SOURCE"), target <= 1.50"
echo "ffmpeg -i the converted file in $BASE: $(figures "$FF_CONVERTED") (no target: ffmpeg's own share)"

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
  dd if="$WORK/view/clip.avi" of="$SINK" bs="$FRAME_BYTES" count=1 skip="$POSITION" iflag=skip_bytes status=none
  t1=$(now)
  runs MID "$(elapsed "$t0" "$t1")"
  # One open file: its readers are open once frame 0 has been read.
  exec 3<"$WORK/view/clip.avi"
  dd of="$SINK" bs=4096 count=1 skip="$FIRST" iflag=skip_bytes status=none <&3
  t0=$(now)
  dd of="$SINK" bs="$FRAME_BYTES" count=1 skip="$POSITION" iflag=skip_bytes status=none <&3
  t1=$(now)
  exec 3<&-
  runs MID_OPEN "$(elapsed "$t0" "$t1")"
  unmount_view
done
rm -f "$WORK/converted.avi"
ms() { awk -v s="$1" 'BEGIN { printf "%.1f ms", s * 1000 }'; }
echo "== (3) frame $MIDDLE of $TOTAL, read at once after another frame"
echo "through the mount, fresh open:    best $(ms "$(best "$MID")"), median $(ms "$(median "$MID")") (opening the reference AVI and its input included)"
echo "through the mount, after frame 0: best $(ms "$(best "$MID_OPEN")"), median $(ms "$(median "$MID_OPEN")")"
echo "through the readers, $ROUNDS runs:"
for input in "$WORK/source/clip.mp4" "$WORK/source/clip.avi"; do
  line= SEEK=
  for round in $(seq "$ROUNDS"); do
    out=$("$FRAMES" "$input")
    runs SEEK "$(sed -n 's/.*one seek) \([0-9.]*\) ms.*/\1/p' <<<"$out")"
    line=$out
  done
  echo "  $(basename "$input"): seek best $(best "$SEEK") ms, median $(awk -v m="$(median "$SEEK")" 'BEGIN { printf "%.1f", m }') ms; last run: $line"
done
echo "load average at the end: $(load)"
