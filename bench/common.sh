# Helpers of the benchmark scripts (sourced, not run).

# The converter of the build folder $1 (default build) and the ffmpeg
# command, or exit: sets CONVERT.
bench_tools() {
  CONVERT="${1:-build}/komri-convert"
  [ -x "$CONVERT" ] || { echo "missing $CONVERT: build first" >&2; exit 1; }
  command -v ffmpeg >/dev/null && command -v ffprobe >/dev/null || { echo "needs ffmpeg and ffprobe" >&2; exit 1; }
}

# A work folder removed at exit, in $TMPDIR, else in /dev/shm (fast), else in /tmp:
# sets WORK. $1: a word for its name.
bench_work_dir() {
  local base=${TMPDIR:-}
  if [ -z "$base" ]; then
    if [ -d /dev/shm ] && [ -w /dev/shm ]; then base=/dev/shm; else base=/tmp; fi
  fi
  WORK=$(mktemp -d "$base/komri-bench-$1-XXXXXX")
  trap 'rm -rf "$WORK"' EXIT
}

# Runs a command under /usr/bin/time; sets WALL (s), PEAK (KiB), CPU (user +
# system s) and STATUS (its exit status: a job that ends with a message of its
# own is still timed).
measure() {
  STATUS=0
  /usr/bin/time -f "%e %M %U %S" -o "$WORK/time" "$@" >/dev/null || STATUS=$?
  local user system
  read -r WALL PEAK user system < <(tail -n 1 "$WORK/time")
  CPU=$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%.2f", u + s }')
}
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }
frames_of() {
  ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets -of csv=p=0 "$1"
}
ratio() { awk -v k="$1" -v f="$2" 'BEGIN { printf "wall-time ratio komri/ffmpeg: %.2f\n", (f > 0 ? k / f : 0) }'; }
# The median of numbers separated by spaces (the mean of the middle two of an even count).
median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ v[NR] = $1 } END { printf "%.3f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
