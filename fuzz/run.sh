#!/bin/bash
# Runs every fuzz target (or the named ones) for SECONDS each, all at once,
# each with JOBS parallel workers, and prints per target its CPU time,
# executions and executions per second, and the findings it saved.
#   fuzz/run.sh SECONDS [TARGET...]
# Environment: FUZZ_BUILD (the fuzz build folder, default build-fuzz),
# FUZZ_WORK (corpora grown by the run, findings and logs; default
# $FUZZ_BUILD/fuzz-work), JOBS (workers per target, default 1),
# KOMRI_CORPUS_DIR (the shared corpus, read in place as extra seeds).
# Build first:
#   CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DKOMRI_BUILD_FUZZERS=ON \
#     -DKOMRI_SANITIZE=ON -DKOMRI_BUILD_GUI=OFF -DKOMRI_BUILD_TESTS=OFF && cmake --build build-fuzz
set -eu
seconds=${1:?usage: fuzz/run.sh SECONDS [TARGET...]}
shift
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${FUZZ_BUILD:-$root/build-fuzz}" && pwd)
work=${FUZZ_WORK:-$build/fuzz-work}
jobs=${JOBS:-1}
shared=${KOMRI_CORPUS_DIR:-$root/../shared/corpus}
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for f in "$root"/fuzz/*_fuzzer.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi

# Per target: the shared corpus folders read as seeds, the longest input, a dictionary.
shared_of() {
    case $1 in
        avi_*|vfw_avi_*) echo avi ;;
        dib_*|bmp_*) echo bmp ;;
        ppm_*) echo ppm ;;
        wave_*) echo wav ;;
        dshow_*) echo mpeg mov asf dv avi wav ;;
        *) echo "" ;;
    esac
}
max_len_of() {
    case $1 in
        avi_*|vfw_avi_*|dshow_*) echo 262144 ;;
        plugin_*) echo 2200 ;;
        *) echo 65536 ;;
    esac
}
dict_of() {
    case $1 in
        avi_*|vfw_avi_*|dshow_*) echo "$root/fuzz/avi.dict" ;;
        wave_*) echo "$root/fuzz/wave.dict" ;;
        dib_*|bmp_*) echo "$root/fuzz/bmp.dict" ;;
        *) echo "" ;;
    esac
}

# Readers open their input by name: keep those files in memory.
scratch=$(mktemp -d /dev/shm/komri-fuzz.XXXXXX 2>/dev/null || mktemp -d)
trap 'rm -rf "$scratch"' EXIT

pids=()
for t in "${targets[@]}"; do
    exe="$build/fuzz/$t"
    [ -x "$exe" ] || { echo "run.sh: $exe is not built" >&2; exit 1; }
    mkdir -p "$work/$t/corpus" "$work/$t/findings" "$work/$t/logs"
    rm -f "$work/$t/logs"/*
    dirs=("$work/$t/corpus" "$root/fuzz/corpus/$t")
    for kind in $(shared_of "$t"); do
        [ -d "$shared/$kind" ] && dirs+=("$shared/$kind")
    done
    options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$(max_len_of "$t")"
             -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$work/$t/findings/")
    dict=$(dict_of "$t")
    [ -n "$dict" ] && options+=(-dict="$dict")
    (
        cd "$work/$t/logs"
        mkdir -p "$scratch/$t"
        export TMPDIR="$scratch/$t"
        if [ "$jobs" -gt 1 ]; then
            /usr/bin/time -f "%U %S" -o "$work/$t/logs/cpu" \
                "$exe" "${options[@]}" -jobs="$jobs" -workers="$jobs" "${dirs[@]}" >/dev/null 2>&1 || true
        else
            /usr/bin/time -f "%U %S" -o "$work/$t/logs/cpu" \
                "$exe" "${options[@]}" "${dirs[@]}" >"$work/$t/logs/fuzz-0.log" 2>&1 || true
        fi
    ) &
    pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || true; done

printf '%-24s %10s %12s %12s %s\n' target cpu_s executions exec/cpu_s findings
for t in "${targets[@]}"; do
    logs="$work/$t/logs"
    cpu=$(tail -n 1 "$logs/cpu" 2>/dev/null | awk '{printf "%.0f", $1 + $2}')
    execs=$(cat "$logs"/fuzz-*.log 2>/dev/null | awk '/stat::number_of_executed_units/ {n += $NF} END {print n + 0}')
    rate=$(awk -v e="$execs" -v c="$cpu" 'BEGIN {if (c > 0) printf "%.0f", e / c; else print "?"}')
    found=$(ls "$work/$t/findings" | wc -l)
    printf '%-24s %10s %12s %12s %s\n' "$t" "$cpu" "$execs" "$rate" "$found"
done
