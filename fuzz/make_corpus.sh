#!/bin/sh
# Makes the seed corpora fuzz/corpus/<target>/: byte-level files shaped like
# the tests' fixtures (make_seeds.py), tiny clips and pictures made by
# ffmpeg, and AVI files written by our own converter when it is built.
#   fuzz/make_corpus.sh [path of komri-convert]
# Every seed stays a few KiB. Seeds from elsewhere (the shared corpus) are
# given to fuzz/run.sh at run time and never copied here.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
corpus="$here/corpus"
convert=${1:-"$here/../build/komri-convert"}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 "$here/make_seeds.py" "$corpus"

ff() { ffmpeg -hide_banner -loglevel error -y "$@"; }
put() {  # put FILE MAKER TARGET...: copies a made file into the named targets' folders
    file=$1
    maker=$2
    shift 2
    for target in "$@"; do
        mkdir -p "$corpus/$target"
        cp "$file" "$corpus/$target/$maker-$(basename "$file")"
    done
}
avi_targets="avi_parser_fuzzer avi_reader_fuzzer vfw_avi_reader_fuzzer"
video="-f lavfi -i testsrc=size=16x8:rate=5:duration=0.4"
audio="-f lavfi -i sine=frequency=440:sample_rate=8000:duration=0.1"

# AVI: uncompressed and coded video, PCM and coded audio.
ff $video $audio -c:v rawvideo -pix_fmt bgr24 -c:a pcm_s16le "$work/raw_pcm.avi"
ff $video -c:v rawvideo -pix_fmt pal8 "$work/raw_pal8.avi"
ff $video -c:v rawvideo -pix_fmt rgb555le "$work/raw_rgb555.avi"
ff $video -c:v mjpeg -q:v 20 "$work/mjpeg.avi"
ff $video -c:v msvideo1 "$work/msvideo1.avi"
ff $video -c:v mpeg4 -q:v 20 -g 2 "$work/mpeg4.avi"
ff $video -c:v zmbv "$work/zmbv.avi"
ff $audio -c:a adpcm_ms "$work/adpcm_ms.avi"
ff $audio -c:a pcm_u8 "$work/pcm_u8.avi"
ff -f lavfi -i sine=frequency=440:sample_rate=8000:duration=0.5 -c:a libmp3lame -b:a 8k "$work/mp3.avi"
for f in "$work"/*.avi; do put "$f" ffmpeg $avi_targets; done

# What our own writer makes, uncompressed and as reference frames.
if [ -x "$convert" ]; then
    ff $video $audio -c:v rawvideo -pix_fmt bgr24 -c:a pcm_s16le "$work/src.avi"
    for mode in uncompressed reference; do
        "$convert" -q --$mode -o "$work/written_$mode.avi" "$work/src.avi" >/dev/null
        python3 "$here/make_seeds.py" --shrink "$work/written_$mode.avi" "$work/$mode.avi"
        put "$work/$mode.avi" komri $avi_targets
    done
else
    echo "make_corpus: $convert not built, skipping the converter's own AVI files" >&2
fi

# What the DirectShow reader plays: MPEG, QuickTime, ASF and MP4, and AVI and WAVE too.
dshow=dshow_reader_fuzzer
ff $video $audio -r 25 -c:v mpeg1video -q:v 20 -c:a mp2 -b:a 32k "$work/mpeg1.mpg"
ff $video $audio -r 25 -c:v mpeg2video -q:v 20 -c:a ac3 -b:a 32k -f vob "$work/mpeg2.vob"
ff $video $audio -c:v mjpeg -q:v 20 -c:a pcm_s16be "$work/mjpeg_pcm.mov"
ff $video $audio -c:v mpeg4 -q:v 20 -c:a aac -b:a 16k "$work/mpeg4_aac.mp4"
ff $video $audio -c:v wmv2 -q:v 20 -c:a wmav2 -b:a 24k "$work/wmv2.asf"
ff $video -r 25 -c:v mpeg1video -q:v 20 -f mpeg1video "$work/elementary.m1v"
for f in "$work"/mpeg1.mpg "$work"/mpeg2.vob "$work"/mjpeg_pcm.mov "$work"/mpeg4_aac.mp4 "$work"/wmv2.asf \
         "$work"/elementary.m1v "$work"/raw_pcm.avi "$work"/mp3.avi; do
    put "$f" ffmpeg $dshow
done

# BMP in every format ffmpeg writes.
for fmt in bgr24 bgra rgb565le rgb555le rgb444le pal8 rgb8 rgb4_byte gray monob; do
    ff -f lavfi -i testsrc=size=7x5:rate=1 -frames:v 1 -pix_fmt $fmt "$work/$fmt.bmp"
    put "$work/$fmt.bmp" ffmpeg dib_fuzzer bmp_reader_fuzzer
done

# PPM, 8 and 16 bits per sample.
ff -f lavfi -i testsrc=size=7x5:rate=1 -frames:v 1 -pix_fmt rgb24 "$work/rgb24.ppm"
ff -f lavfi -i testsrc=size=7x5:rate=1 -frames:v 1 -pix_fmt rgb48be "$work/rgb48.ppm"
put "$work/rgb24.ppm" ffmpeg ppm_reader_fuzzer
put "$work/rgb48.ppm" ffmpeg ppm_reader_fuzzer

# WAVE in the formats the decoder knows.
short="-f lavfi -i sine=frequency=440:sample_rate=8000:duration=0.05"
for codec in pcm_u8 pcm_s16le pcm_s24le pcm_s32le pcm_f32le pcm_f64le pcm_alaw pcm_mulaw adpcm_ms adpcm_ima_wav; do
    ff $short -c:a $codec "$work/$codec.wav"
    put "$work/$codec.wav" ffmpeg wave_fuzzer
done
ff $short -ac 4 -c:a pcm_s16le "$work/quad_extensible.wav"
ff $short -c:a libgsm_ms "$work/gsm_ms.wav"
ff -f lavfi -i sine=frequency=440:sample_rate=8000:duration=0.3 -c:a libmp3lame -b:a 8k "$work/mp3.wav"
for f in quad_extensible gsm_ms mp3; do put "$work/$f.wav" ffmpeg wave_fuzzer; done
put "$work/mp3.wav" ffmpeg $dshow

ls "$corpus" | while read -r target; do
    echo "$target: $(ls "$corpus/$target" | wc -l) seeds, $(du -sk "$corpus/$target" | cut -f1) KiB"
done
