/*
 * Prepares inputs for tests of reference AVIs in two ways. MakeReferenceSources works through a
 * table of recipes: ffmpeg makes each source, then the convert program makes a reference AVI from
 * it, and one failure empties the whole result. WriteReferenceAVI runs no program and builds the
 * frame records itself, so the files it names need not exist.
 */
#include "support/ReferenceFixtures.h"

#include "platform/vcm/ReferenceFrames.h"
#include "support/AVIBuilder.h"
#include "support/FFmpegOracle.h"
#include "support/TestSupport.h"

std::vector<TReferenceSource> MakeReferenceSources(const std::string& folder, const std::string& convert) {
    const std::string pictures = "-f lavfi -i testsrc2=size=64x48:rate=10:duration=1";
    const std::string tone = "-f lavfi -i sine=frequency=440:sample_rate=22050:duration=1";
    struct TRecipe {
        const char* name;
        const char* source;
        std::string args;
        const char* reference;
        bool exact;
        bool keyFramesOnly;
    } recipes[] = {
        {"MP4 (H.264 + AAC)", "clip.mp4", pictures + " " + tone + " -c:v libx264 -pix_fmt yuv420p -c:a aac", "clip-mp4.avi",
         true, false},
        {"AVI (MJPEG + PCM)", "clip-mjpeg.avi", pictures + " " + tone + " -c:v mjpeg -c:a pcm_s16le", "clip-mjpeg-ref.avi",
         false, true},
        {"BMP sequence", "frame000.bmp", pictures + " -pix_fmt bgr24 -start_number 0 " + ShellQuote(folder + "/frame%03d.bmp"),
         "frames.avi", true, true},
    };
    std::vector<TReferenceSource> made;
    for (const TRecipe& r : recipes) {
        const std::string source = folder + "/" + r.source;
        // The sequence recipe already ends in its own output pattern, so no output name is added
        // to it.
        const bool sequence = r.args.find("%03d") != std::string::npos;
        const std::string output = sequence ? "" : " " + ShellQuote(source);
        if (!MakeWithFFmpeg(r.args + output)) return {};
        const std::string reference = folder + "/" + r.reference;
        if (RunCommand("KOMRI_REGISTRY=" + ShellQuote(folder + "/registry.ini") + " " + ShellQuote(convert) +
                       " -q -y --reference -o " + ShellQuote(reference) + " " + ShellQuote(source) + " >/dev/null 2>&1") != 0)
            return {};
        // The converter was given only the first picture, frame000.bmp, while ffmpeg needs the
        // numbered pattern to read them all.
        made.push_back({r.name, source, reference, sequence ? folder + "/frame%03d.bmp" : source, r.exact, r.keyFramesOnly});
    }
    return made;
}

// The list of names must not be empty, and each name must fit a 16-bit length.
void WriteReferenceAVI(const std::string& path, int width, int height, int frames, const std::vector<std::string>& names) {
    TAVIBuilder avi;
    TAVIBuilderStream video;
    video.Type = "vids";
    video.Handler = "KOMR";
    video.Rate = 10;
    video.Format = BitmapFormat(width, height, 24, ReferenceCompression);
    avi.Streams.push_back(video);
    for (int i = 0; i < frames; ++i) {
        // Frame numbers run on across the names: with two names, frame 2 refers to frame 2 of the
        // first name, not to its frame 1.
        const std::string& name = names[size_t(i) % names.size()];
        std::vector<uint8_t> record;
        // A record is an 8-byte frame number, a 2-byte name length and the name without a
        // terminator, so "a.avi" takes 15 bytes.
        PutU64(record, uint64_t(i));
        PutU16(record, uint16_t(name.size()));
        record.insert(record.end(), name.begin(), name.end());
        avi.Chunks.push_back({0, record, true});
    }
    WriteFileBytes(path, avi.Build());
}
