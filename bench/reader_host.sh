#!/usr/bin/env bash
# The cost of running a reader library in its own process, side by side in one
# run: komri-convert --uncompressed of 1920x1080, 500 frames from
# testpattern.kmp through komri-reader-host, the same with
# KOMRI_READERS_IN_PROCESS=1, and ffmpeg writing as many 1920x1080 bgr24 frames
# from its own cheap source. Each is run ROUNDS times, in turns; the medians are
# printed: wall times, their ratios, the program's peak memory and the host's
# own (as the host reports it when it ends).
# Outputs go to $TMPDIR, else /tmp (about 3 GB, one at a time); TMPDIR=/dev/shm
# takes the disk out of the figures, which leaves the host's own cost larger
# in proportion.
# Usage: bench/reader_host.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail

. "$(dirname "$0")/common.sh"
BUILD=${1:-build}
ROUNDS=${2:-5}
bench_tools "$BUILD"
PLUGIN="$BUILD/plugins/testpattern.kmp"
for f in "$PLUGIN" "$BUILD/komri-reader-host"; do
  [ -e "$f" ] || { echo "missing $f: build first" >&2; exit 1; }
done

BASE=${TMPDIR:-/tmp}
WORK=$(mktemp -d "$BASE/komri-bench-host-XXXXXX")
trap 'rm -rf "$WORK"' EXIT

# measure, with the previous run's 3 GB on disk first, so no run pays for
# another's writing; the command's standard error goes to $WORK/err.
measure_synced() {
  sync
  measure "$@" 2>"$WORK/err"
}

printf 'width=1920\nheight=1080\nframes=500\nrate=25\n' > "$WORK/hd.kmtest"
HW="" HP="" HH="" IW="" IP="" FW="" FP=""
run_host() {
  measure_synced env KOMRI_DEBUG=1 "$CONVERT" --plugin "$PLUGIN" -q --uncompressed -o "$WORK/out.avi" "$WORK/hd.kmtest"
  HW="$HW $WALL" HP="$HP $PEAK"
  # The job's host is the largest of the run's hosts (the others only describe the reader or probe the file).
  HH="$HH $(grep -o 'peak memory [0-9]*' "$WORK/err" | awk '{ if ($3 > m) m = $3 } END { print m + 0 }')"
  HFRAMES=$(frames_of "$WORK/out.avi")
  rm -f "$WORK/out.avi"
}
run_in_program() {
  measure_synced env KOMRI_READERS_IN_PROCESS=1 "$CONVERT" --plugin "$PLUGIN" -q --uncompressed -o "$WORK/out.avi" "$WORK/hd.kmtest"
  IW="$IW $WALL" IP="$IP $PEAK"
  IFRAMES=$(frames_of "$WORK/out.avi")
  rm -f "$WORK/out.avi"
}
run_ffmpeg() {
  measure_synced ffmpeg -nostdin -v error -y -f lavfi -i color=c=gray:s=1920x1080:r=25 -frames:v 500 -pix_fmt bgr24 -c:v rawvideo "$WORK/ffmpeg.avi"
  FW="$FW $WALL" FP="$FP $PEAK"
  FFRAMES=$(frames_of "$WORK/ffmpeg.avi")
  rm -f "$WORK/ffmpeg.avi"
}
# Each round in another order, so no program always follows the same one.
ORDERS=("run_host run_in_program run_ffmpeg" "run_in_program run_ffmpeg run_host" "run_ffmpeg run_host run_in_program")
for round in $(seq "$ROUNDS"); do
  for step in ${ORDERS[$(( (round - 1) % 3 ))]}; do $step; done
done

hw=$(median "$HW") hp=$(median "$HP") hh=$(median "$HH")
iw=$(median "$IW") ip=$(median "$IP")
fw=$(median "$FW") fp=$(median "$FP")
FRAME_KIB=$(( 1920 * 1080 * 3 / 1024 ))
echo "== 1920x1080, 500 uncompressed frames from testpattern.kmp; median of $ROUNDS runs each (outputs in $BASE)"
echo "through komri-reader-host: ${hw} s, program peak $(mib "$hp"), host peak $(mib "$hh"), $HFRAMES frames"
echo "in the program:            ${iw} s, peak $(mib "$ip"), $IFRAMES frames"
echo "ffmpeg:                    ${fw} s, peak $(mib "$fp"), $FFRAMES frames"
echo "all runs (s): host$HW | in the program$IW | ffmpeg$FW"
awk -v h="$hw" -v i="$iw" -v f="$fw" 'BEGIN {
  printf "wall-time ratio host/in the program: %.3f (target <= 1.05)\n", (i > 0 ? h / i : 0)
  printf "wall-time ratios to ffmpeg: host %.2f, in the program %.2f\n", (f > 0 ? h / f : 0), (f > 0 ? i / f : 0) }'
awk -v hp="$hp" -v hh="$hh" -v ip="$ip" -v frame="$FRAME_KIB" 'BEGIN {
  printf "peak memory through the host: program %.1f MiB (target <= one frame + 64 MiB = %.1f MiB), plus the host%s own %.1f MiB\n",
         hp / 1024, (frame + 65536) / 1024, "\047s", hh / 1024
  printf "the program through the host holds %.1f MiB more than the program alone\n", (hp - ip) / 1024 }'
