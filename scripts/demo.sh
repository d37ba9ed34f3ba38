#!/usr/bin/env bash
# The main job on a sample made here: a two-second test-pattern clip with
# stereo sound, converted twice (uncompressed and reference video), and what
# was written as ffprobe and the converter see it.
set -euo pipefail
BUILD=${1:-build}
CONVERT="$BUILD/komri-convert"
PLUGIN="$BUILD/plugins/testpattern.kmp"
OUT=${KOMRI_DEMO_DIR:-$BUILD/demo}
mkdir -p "$OUT"

echo "Readers in search order (with the example test-pattern reader):"
"$CONVERT" --plugin "$PLUGIN" --list-readers
echo

SAMPLE="$OUT/sample.kmtest"
cat > "$SAMPLE" <<'EOF'
# 2 seconds of 320x240 at 25 fps with stereo 16-bit audio
width=320
height=240
frames=50
rate=25
audio_rate=44100
channels=2
bits=16
samples=88200
EOF
echo "The sample $SAMPLE:"
"$CONVERT" --plugin "$PLUGIN" --info "$SAMPLE"
echo

echo "Converting, uncompressed video and reference video:"
"$CONVERT" --plugin "$PLUGIN" -y --uncompressed -o "$OUT/sample-uncompressed.avi" "$SAMPLE"
"$CONVERT" --plugin "$PLUGIN" -y --reference -o "$OUT/sample-reference.avi" "$SAMPLE"
echo

for avi in "$OUT/sample-uncompressed.avi" "$OUT/sample-reference.avi"; do
  echo "$avi ($(stat -c %s "$avi") bytes), as ffprobe reads it:"
  if command -v ffprobe >/dev/null; then
    ffprobe -v error -count_packets \
      -show_entries stream=index,codec_type,codec_name,codec_tag_string,width,height,r_frame_rate,sample_rate,channels,nb_read_packets \
      -of compact=p=0 "$avi"
  else
    echo "(ffprobe is not installed)"
  fi
  echo
done
if command -v ffmpeg >/dev/null; then
  ffmpeg -v error -y -i "$OUT/sample-uncompressed.avi" -frames:v 1 "$OUT/first-frame.png"
  echo "First frame of the uncompressed file: $OUT/first-frame.png"
fi
