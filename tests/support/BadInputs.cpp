/*
 * Writes a folder of damaged media files with a table describing them, and judges what a job run
 * on them leaves: its status text and its AVI files. MakeSources has ffmpeg make one small clip of
 * each kind and loads it into memory; MakeBadInputs then cuts or patches copies of those bytes and
 * hands each to TTableMaker, which writes the files and records the row. CheckLeftAVI works on the
 * output side: it walks the file first, and only when the walk finds no error does it compare the
 * stream lengths with what ffprobe reads. CheckLeftAVIs runs that check on several threads.
 */
#include "support/BadInputs.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <future>
#include <sstream>
#include <stdexcept>

#include "support/AVIWalk.h"
#include "support/FFmpegOracle.h"
#include "support/TestSupport.h"

namespace {

using TBytes = std::vector<uint8_t>;

// The sources: 1 s of a 64 x 48 picture at 10 fps, 8 kHz mono sound.
constexpr int64_t ClipFrames = 10;
constexpr int64_t ClipSamples = 8000;
constexpr int64_t SequenceFrames = 4;  // BMP files
constexpr int64_t PPMFrames = 3;
// The AAC of the MP4 decodes to whole frames of 1,024 samples.
constexpr int64_t MP4Samples = 8192 + 1024;

// One intact clip, held in memory. Kind also decides how TTableMaker names the files, and Frames
// and Samples become the limits of every row made from the clip, however damaged its bytes.
struct TSource {
    std::string Kind;  // file extension
    TBytes Bytes;      // of the (first) file
    std::vector<TBytes> Others;  // further numbered files of a sequence
    bool Video, Audio;
    int64_t Frames, Samples;
};

// A size past the end gives the whole input back, so a cut meant to shorten must be below
// b.size().
TBytes Cut(const TBytes& b, size_t size) { return TBytes(b.begin(), b.begin() + static_cast<ptrdiff_t>(std::min(size, b.size()))); }

// The bytes with a little-endian value written over them (the source's tags are found with FindFourCC).
TBytes PutLE(TBytes b, size_t at, uint64_t value, int bytes) {
    // b is the caller's copy, so the source stays whole for the next row and calls can be nested
    // to patch two fields.
    PatchLE(b, at, value, bytes);
    return b;
}

// MP4 stores numbers with the high byte first: 0x7FFFFFF0 is written as 7F FF FF F0. at() throws
// when the place lies outside the bytes.
TBytes PutBE32(TBytes b, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) b.at(at + static_cast<size_t>(i)) = static_cast<uint8_t>(value >> (8 * (3 - i)));
    return b;
}

// A linear congruential generator: the same seed gives the same bytes on every run, so a failing
// row can be repeated. The top byte is taken because the low bits of such a generator repeat after
// a few steps.
TBytes RandomBytes(size_t size, uint32_t seed) {
    TBytes b(size);
    uint32_t v = seed * 2654435761u + 12345;
    for (uint8_t& c : b) {
        v = v * 1664525u + 1013904223u;
        c = static_cast<uint8_t>(v >> 24);
    }
    return b;
}

TBytes Concat(const std::string& head, const TBytes& tail) {
    TBytes b(head.begin(), head.end());
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

// Rows keep the order of the Add calls, and callers adjust the newest through Rows.back(), so that
// must happen before the next Add.
class TTableMaker {
public:
    explicit TTableMaker(const std::string& folder) : FFolder(folder) {}

    // One row: the file name's stem, the kind's extension, the bytes of its
    // (first) file. Sequences get their other frames from the source.
    void Add(const std::string& stem, const TSource& source, const TBytes& bytes, const std::string& name,
             const std::vector<TBytes>* others = nullptr) {
        TBadInput row;
        row.Name = name;
        row.Video = source.Video;
        row.Audio = source.Audio;
        row.MaxFrames = source.Frames;
        row.MaxSamples = source.Samples;
        // A null pointer means the source's own further frames; a given list replaces them all,
        // even when it is empty.
        const std::vector<TBytes>& rest = others ? *others : source.Others;
        if (source.Kind == "bmp" || source.Kind == "ppm") {
            const bool bmp = source.Kind == "bmp";
            auto numbered = [&](size_t i) {
                std::string number = std::to_string(i + 1);
                // Pads with zeros to 4 digits for BMP and 2 for PPM: stem-0001.bmp, stem-01.ppm.
                // The number must fit that width, as the count of zeros is unsigned.
                number.insert(0, (bmp ? 4 : 2) - number.size(), '0');
                return FFolder + "/" + stem + "-" + number + "." + source.Kind;
            };
            // The row names the first file only; the others lie beside it under the numbers that
            // follow, rest[0] as number 2.
            row.Path = numbered(0);
            WriteFileBytes(row.Path, bytes);
            for (size_t i = 0; i < rest.size(); ++i) WriteFileBytes(numbered(i + 1), rest[i]);
        } else {
            row.Path = FFolder + "/" + stem + "." + source.Kind;
            WriteFileBytes(row.Path, bytes);
        }
        Rows.push_back(row);
    }

    void AddIntact(const std::string& stem, const TSource& source) {
        Add(stem, source, source.Bytes, "intact " + source.Kind);
        Rows.back().Intact = true;
    }

    std::vector<TBadInput> Rows;

private:
    std::string FFolder;
};

bool MakeSources(const std::string& dir, TSource& avi, TSource& wav, TSource& bmp, TSource& ppm, TSource& mp4) {
    const std::string picture = "-f lavfi -i testsrc=size=64x48:rate=10 ";
    const std::string sound = "-f lavfi -i sine=frequency=440:sample_rate=8000 ";
    const auto in = [&](const char* name) { return " " + ShellQuote(dir + "/" + name); };
    // The lengths here must agree with the constants above: 1 s at 10 fps gives ClipFrames, and
    // the -frames:v values match SequenceFrames and PPMFrames. The picture input comes before the
    // sound, so video is the first stream. With faststart the MP4's moov precedes its mdat, so a
    // cut inside mdat leaves the index whole.
    if (!MakeWithFFmpeg(picture + sound + "-t 1 -c:v mjpeg -c:a pcm_s16le" + in("clip.avi")) ||
        !MakeWithFFmpeg(sound + "-t 1 -c:a pcm_s16le" + in("tone.wav")) ||
        !MakeWithFFmpeg("-f lavfi -i testsrc=size=34x22:rate=5 -frames:v 4" + in("seq%04d.bmp")) ||
        !MakeWithFFmpeg("-f lavfi -i testsrc=size=34x22:rate=5 -frames:v 3" + in("pic%02d.ppm")) ||
        !MakeWithFFmpeg(picture + sound + "-t 1 -c:v mpeg4 -c:a aac -movflags +faststart" + in("clip.mp4")))
        return false;
    avi = {"avi", ReadFileBytes(dir + "/clip.avi"), {}, true, true, ClipFrames, ClipSamples};
    wav = {"wav", ReadFileBytes(dir + "/tone.wav"), {}, false, true, 0, ClipSamples};
    bmp = {"bmp", ReadFileBytes(dir + "/seq0001.bmp"), {}, true, false, SequenceFrames, 0};
    // The zeros in the name are fixed text, so this holds for up to 9 frames.
    for (int i = 2; i <= SequenceFrames; ++i) bmp.Others.push_back(ReadFileBytes(dir + "/seq000" + std::to_string(i) + ".bmp"));
    ppm = {"ppm", ReadFileBytes(dir + "/pic01.ppm"), {}, true, false, PPMFrames, 0};
    for (int i = 2; i <= PPMFrames; ++i) ppm.Others.push_back(ReadFileBytes(dir + "/pic0" + std::to_string(i) + ".ppm"));
    mp4 = {"mp4", ReadFileBytes(dir + "/clip.mp4"), {}, true, true, ClipFrames, MP4Samples};
    return !avi.Bytes.empty() && !wav.Bytes.empty() && !bmp.Bytes.empty() && !ppm.Bytes.empty() && !mp4.Bytes.empty();
}

}  // namespace

std::vector<TBadInput> MakeBadInputs(const std::string& folder) {
    // The clips live in a folder of their own, apart from the table's files; once MakeSources has
    // loaded them, the rows are made from memory.
    TTempDir sources;
    TSource avi, wav, bmp, ppm, mp4;
    if (!MakeSources(sources.Path(), avi, wav, bmp, ppm, mp4)) return {};
    const std::vector<const TSource*> kinds{&avi, &wav, &bmp, &ppm, &mp4};
    TTableMaker t(folder);

    for (const TSource* s : kinds) t.AddIntact("intact-" + s->Kind, *s);

    // Nothing, a folder, a file nobody may read.
    t.Add("empty", avi, {}, "empty file");
    {
        // Built by hand because Add would write a file. The .avi name makes the folder look like a
        // clip, and its limits stay 0.
        TBadInput row;
        row.Name = "folder";
        row.Path = folder + "/folder.avi";
        mkdir(row.Path.c_str(), 0755);
        row.Video = row.Audio = true;
        t.Rows.push_back(row);
    }
    t.Add("unreadable", avi, avi.Bytes, "file without read permission");
    // Must follow Add, which has to write the file before its mode is cleared.
    chmod(t.Rows.back().Path.c_str(), 0);
    t.Rows.back().Unreadable = true;

    // Random bytes under each name, and behind each kind's signature.
    uint32_t seed = 1;
    // Each row takes the next seed: 1 to 5 here, 6 to 10 below. A row put in between changes the
    // bytes of those after it.
    for (const TSource* s : kinds) t.Add("random-" + s->Kind, *s, RandomBytes(4096, seed++), "random bytes ." + s->Kind);
    // The length 16 is given because the text holds zero bytes, which would end it early. The RIFF
    // size is true: 0x0FF8 is 4,088, the 4,096 bytes of the file less 8.
    t.Add("riff-random-avi", avi, Concat(std::string("RIFF\xf8\x0f\0\0AVI LIST", 16), RandomBytes(4080, seed++)),
          "AVI signature, random bytes");
    t.Add("riff-random-wav", wav, Concat(std::string("RIFF\xf8\x0f\0\0WAVEfmt ", 16), RandomBytes(4080, seed++)),
          "WAVE signature, random bytes");
    t.Add("bm-random-bmp", bmp, Concat("BM", RandomBytes(4094, seed++)), "BMP signature, random bytes");
    // A 34 x 22 picture needs 34 * 22 * 3 = 2,244 bytes, so the 4,000 here are enough to fill it
    // with noise.
    t.Add("p6-random-ppm", ppm, Concat("P6\n34 22\n255\n", RandomBytes(4000, seed++)), "PPM header, random bytes");
    // The literal is split after \x18 because the f of ftyp is a hex digit and would be read as
    // part of the escape. The box claims 24 bytes, so the first 12 random ones fall inside it.
    t.Add("ftyp-random-mp4", mp4, Concat(std::string("\0\0\0\x18" "ftypisom", 12), RandomBytes(4084, seed++)),
          "MP4 signature, random bytes");

    // Each kind cut short at places that matter to its parser.
    auto cuts = [&](const TSource& s, const std::vector<size_t>& sizes) {
        for (size_t size : sizes)
            t.Add(s.Kind + "-cut-" + std::to_string(size), s, Cut(s.Bytes, size), s.Kind + " cut at " + std::to_string(size));
    };
    const TBytes& a = avi.Bytes;
    const size_t movi = FindFourCC(a, "movi"), idx1 = FindFourCC(a, "idx1");
    // In order: the RIFF header alone, a place in the headers, 4 bytes into the sound format, an
    // empty movi, half of movi, three 16-byte index entries, and all but the last byte.
    cuts(avi, {12, 100, FindFourCC(a, "strf", 1) + 12, movi + 4, movi + 4 + (idx1 - movi) / 2, idx1 + 8 + 16 * 3, a.size() - 1});
    // Sound data starts at an even offset, so 1,001 splits a 16-bit sample; data + 8 keeps the
    // chunk's header without any sound.
    cuts(wav, {12, 30, FindFourCC(wav.Bytes, "data") + 8, 1001, wav.Bytes.size() - 1});
    // 14 keeps the file header and 54 the 40-byte picture header too, with no pixels.
    cuts(bmp, {14, 54, 1000, bmp.Bytes.size() - 1});
    // 10 ends after the first digit of 255; 13 is the complete header without a pixel.
    cuts(ppm, {2, 10, 13, 1000, ppm.Bytes.size() - 1});
    const TBytes& m = mp4.Bytes;
    // stsz + 16 ends right after the sample count, before the first size in the table.
    cuts(mp4, {8, 32, FindFourCC(m, "stsz") + 16, FindFourCC(m, "mdat") + 4, FindFourCC(m, "mdat") + (m.size() - FindFourCC(m, "mdat")) / 2,
               m.size() - 1});
    // A frame in the middle of a sequence cut, or empty.
    for (const TSource* s : {&bmp, &ppm}) {
        // A copy, so the source's own frames stay whole for the intact rows added at the end.
        // others[0] is the second frame.
        std::vector<TBytes> others = s->Others;
        others[0] = Cut(others[0], 1000);
        t.Add(s->Kind + "-second-cut", *s, s->Bytes, s->Kind + " second frame cut", &others);
        others[0].clear();
        t.Add(s->Kind + "-second-empty", *s, s->Bytes, s->Kind + " second frame empty", &others);
    }

    // Headers claiming far more than the file holds.
    const uint32_t huge = 0x7FFFFFF0u;
    auto claim = [&](const TSource& s, const std::string& what, const TBytes& bytes) {
        t.Add(s.Kind + "-claims-" + what, s, bytes, s.Kind + " claiming " + what);
    };
    // The + 8 skips the tag and the size, so later offsets count from the header's first field.
    // vstrf stays on the tag, because the rows below patch the chunk's size as well.
    const size_t avih = FindFourCC(a, "avih") + 8, vstrh = FindFourCC(a, "strh") + 8, astrh = FindFourCC(a, "strh", 1) + 8;
    const size_t vstrf = FindFourCC(a, "strf"), astrf = FindFourCC(a, "strf", 1) + 8;
    claim(avi, "riff-size", PutLE(a, 4, 0xFFFFFFF0u, 4));
    // A LIST holds its size just before its type, hence 4 back from the tag; movi below is the
    // same.
    claim(avi, "hdrl-size", PutLE(a, FindFourCC(a, "hdrl") - 4, huge, 4));
    claim(avi, "total-frames", PutLE(a, avih + 16, huge, 4));
    claim(avi, "video-length", PutLE(a, vstrh + 32, huge, 4));
    claim(avi, "audio-length", PutLE(a, astrh + 32, huge, 4));
    claim(avi, "buffer-size", PutLE(a, vstrh + 36, huge, 4));
    claim(avi, "audio-sample-size", PutLE(a, astrh + 44, huge, 4));
    claim(avi, "format-size", PutLE(a, vstrf + 4, huge, 4));
    claim(avi, "bitmap-header-size", PutLE(a, vstrf + 8, huge, 4));
    // At 3 bytes a pixel this is 2.7 billion bytes, more than a signed 32-bit size can hold,
    // though each side alone looks plausible.
    claim(avi, "picture-size", PutLE(PutLE(a, vstrf + 12, 30000, 4), vstrf + 16, 30000, 4));
    claim(avi, "audio-block-size", PutLE(a, astrf + 12, 0xFFFF, 2));
    claim(avi, "audio-channels", PutLE(a, astrf + 2, 0xFFFF, 2));
    claim(avi, "movi-size", PutLE(a, movi - 4, huge, 4));
    // Past the movi tag and the first chunk's id lies that chunk's size.
    claim(avi, "first-chunk-size", PutLE(a, movi + 8, huge, 4));
    claim(avi, "idx1-size", PutLE(a, idx1 + 4, huge, 4));
    // An index entry is id, flags, offset and size of 4 bytes each, so + 12 is the size and + 8
    // the offset of the first one.
    claim(avi, "idx1-chunk-size", PutLE(a, idx1 + 8 + 12, huge, 4));
    claim(avi, "idx1-chunk-offset", PutLE(a, idx1 + 8 + 8, huge, 4));

    const TBytes& w = wav.Bytes;
    const size_t fmt = FindFourCC(w, "fmt "), data = FindFourCC(w, "data");
    claim(wav, "riff-size", PutLE(w, 4, 0xFFFFFFF0u, 4));
    claim(wav, "format-size", PutLE(w, fmt + 4, huge, 4));
    claim(wav, "data-size", PutLE(w, data + 4, 0xFFFFFFF0u, 4));
    claim(wav, "block-size", PutLE(w, fmt + 8 + 12, 0xFFFF, 2));
    claim(wav, "channels", PutLE(w, fmt + 8 + 2, 0xFFFF, 2));
    claim(wav, "rate", PutLE(w, fmt + 8 + 4, 0xFFFFFFFFu, 4));

    const TBytes& b = bmp.Bytes;
    claim(bmp, "file-size", PutLE(b, 2, 0xFFFFFFF0u, 4));
    claim(bmp, "pixel-offset", PutLE(b, 10, 0xFFFFFFF0u, 4));
    claim(bmp, "header-size", PutLE(b, 14, huge, 4));
    claim(bmp, "width", PutLE(b, 18, 100000, 4));
    claim(bmp, "height", PutLE(b, 22, 100000, 4));
    // A negative height marks rows stored from the top down. This one is written as 0x80000001,
    // whose absolute value still fits a signed 32-bit number.
    claim(bmp, "top-down-height", PutLE(b, 22, static_cast<uint32_t>(-0x7FFFFFFF), 4));
    claim(bmp, "picture-size", PutLE(PutLE(b, 18, 30000, 4), 22, 30000, 4));
    claim(bmp, "image-size", PutLE(b, 34, huge, 4));
    // The depth is set to 8 bits first, since at that depth the picture uses a palette and the
    // colour count matters.
    claim(bmp, "colours", PutLE(PutLE(b, 28, 8, 2), 46, huge, 4));

    const TBytes pixels(ppm.Bytes.begin() + 13, ppm.Bytes.end());  // after "P6\n34 22\n255\n"
    claim(ppm, "picture-size", Concat("P6\n100000 100000\n255\n", pixels));
    // Fits an unsigned 32-bit number but not a signed one; the height in the next row is too long
    // even for 64 bits.
    claim(ppm, "width", Concat("P6\n4000000000 22\n255\n", pixels));
    claim(ppm, "long-number", Concat("P6\n34 99999999999999999999\n255\n", pixels));
    // A maximum above 255 means two bytes a sample, so the picture needs 4,488 bytes and only
    // 2,244 are there.
    claim(ppm, "max-value", Concat("P6\n34 22\n65535\n", pixels));

    claim(mp4, "moov-size", PutBE32(m, FindFourCC(m, "moov") - 4, huge));
    claim(mp4, "mdat-size", PutBE32(m, FindFourCC(m, "mdat") - 4, 0xFFFFFFF0u));
    // Both the film's and the track's header carry a duration, so both are patched to agree.
    claim(mp4, "duration", PutBE32(PutBE32(m, FindFourCC(m, "mvhd") + 20, huge), FindFourCC(m, "mdhd") + 20, huge));
    // The count of the first run in the time table; the next row patches the number of entries in
    // the size table.
    claim(mp4, "sample-count", PutBE32(m, FindFourCC(m, "stts") + 12, huge));
    claim(mp4, "sample-sizes", PutBE32(m, FindFourCC(m, "stsz") + 12, huge));

    for (const TSource* s : kinds) t.AddIntact("again-" + s->Kind, *s);
    // Done last and by path, so that it covers every row, whichever way it was added.
    for (TBadInput& row : t.Rows) row.NeedsGeneralReader = row.Path.size() > 4 && row.Path.ends_with(".mp4");
    return t.Rows;
}

bool IsClearJobStatus(const std::string& status) {
    if (status.empty()) return false;
    // Statuses that begin with "opening the file", "writing video" or "writing audio" are progress
    // texts, so the job did not reach an end. Only the start is compared, as a count may follow.
    for (const char* unfinished : {"ファイルを開いています", "映像を出力中", "音声を出力中"})
        if (status.rfind(unfinished, 0) == 0) return false;
    // The program's own texts are Japanese; an internal exception's are not.
    return std::any_of(status.begin(), status.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

TLeftAVI CheckLeftAVI(const std::string& path) {
    TLeftAVI result;
    TAVIWalk walk = WalkAVI(path);
    if (!walk.Errors.empty()) {
        result.Problem = "our walk: " + walk.ErrorText();
        return result;
    }
    // One reading by ffprobe: the frames it decodes, its packets, and the
    // bytes of every audio packet.
    std::string probe;
    // Errors are joined to the output, so a complaint arrives as a line that is neither a packet
    // nor a stream.
    const int status = RunCommand("ffprobe -v error -count_frames -count_packets -show_entries "
                                  "stream=index,codec_type,nb_read_frames,nb_read_packets:packet=stream_index,size "
                                  "-of compact " + ShellQuote(path) + " 2>&1",
                                  &probe);
    struct TProbed {
        std::string Type, Frames, Packets;
        uint64_t Bytes = 0;
    };
    // One slot for each stream the walk found; a higher index from ffprobe ends up among the
    // complaints.
    std::vector<TProbed> probed(walk.Streams.size());
    std::istringstream lines(probe);
    std::string line, complaint;
    // Takes a value from the current line: in "packet|stream_index=0|size=512" the name size gives
    // "512", up to the next bar or the line's end. The leading bar keeps index from matching
    // inside stream_index. A missing field gives an empty text.
    auto field = [&](const std::string& name) {
        const size_t at = line.find("|" + name + "=");
        if (at == std::string::npos) return std::string();
        const size_t from = at + name.size() + 2;
        return line.substr(from, line.find('|', from) - from);
    };
    while (std::getline(lines, line)) {
        const bool packet = line.rfind("packet|", 0) == 0, stream = line.rfind("stream|", 0) == 0;
        const size_t index = std::strtoul(field(packet ? "stream_index" : "index").c_str(), nullptr, 10);
        if ((!packet && !stream) || index >= probed.size()) {
            complaint += line + "\n";
        } else if (packet) {
            // Packets add up over the whole file, while a stream's line fills other fields, so the
            // order of the lines does not matter.
            probed[index].Bytes += std::strtoull(field("size").c_str(), nullptr, 10);
        } else {
            probed[index].Type = field("codec_type");
            probed[index].Frames = field("nb_read_frames");
            probed[index].Packets = field("nb_read_packets");
        }
    }
    if (status != 0 || !complaint.empty()) {
        result.Problem = "ffprobe: " + probe;
        return result;
    }
    for (size_t i = 0; i < walk.Streams.size(); ++i) {
        const TWalkStream& s = walk.Streams[i];
        const TProbed& p = probed[i];
        const bool video = s.Type == 0x73646976u;  // 'vids'
        const std::string where = "stream " + std::to_string(i) + ": ";
        if (p.Type != (video ? "video" : "audio")) {
            result.Problem = where + "ffprobe sees " + (p.Type.empty() ? "nothing" : p.Type);
            return result;
        }
        if (video) {
            result.HasVideo = true;
            result.Frames = s.Length;
            // The id is little-endian, so its upper half holds the last two letters: 00db gives d
            // and b.
            const bool uncompressed = (s.ChunkId >> 16) == ('d' | ('b' << 8));
            // Reference frames have no decoder: their packets count. A stream
            // without packets has no counts at all.
            std::string n = p.Frames == "N/A" && !uncompressed ? p.Packets : p.Frames;
            // For uncompressed video N/A frames do not fall back to packets, so they fail the
            // comparison unless there are no packets either, which counts as 0.
            if (n == "N/A" && p.Packets == "N/A") n = "0";
            if (n != std::to_string(s.Length)) {
                result.Problem = where + "ffprobe reads " + n + " frames of the " + std::to_string(s.Length) + " claimed";
                return result;
            }
        } else {
            result.HasAudio = true;
            result.Samples = s.Length;
            // Length counts blocks: 8,000 of 2 bytes must give 16,000 bytes of packets. Widening
            // before the product keeps sound past 4 GiB from wrapping, and a block size of 0 is
            // refused because it would match an empty stream.
            if (s.SampleSize == 0 || p.Bytes != uint64_t(s.Length) * s.SampleSize) {
                result.Problem = where + "ffprobe reads " + std::to_string(p.Bytes) + " bytes of the " +
                                 std::to_string(s.Length) + " blocks of " + std::to_string(s.SampleSize) + " claimed";
                return result;
            }
        }
    }
    return result;
}

std::map<std::string, TLeftAVI> CheckLeftAVIs(const std::vector<std::string>& paths) {
    // ffprobe takes a tenth of a second to start: a few run at once.
    constexpr size_t AtOnce = 4;
    std::map<std::string, TLeftAVI> results;
    for (size_t first = 0; first < paths.size(); first += AtOnce) {
        std::vector<std::future<TLeftAVI>> running;
        // Each check gets its own thread at once; a deferred launch would run them one after
        // another inside get().
        for (size_t i = first; i < std::min(paths.size(), first + AtOnce); ++i)
            running.push_back(std::async(std::launch::async, CheckLeftAVI, paths[i]));
        // Waits for the whole batch, so 9 paths run as 4, 4 and 1. Only this thread writes the
        // map, which therefore needs no lock; get() passes on an exception from a check.
        for (size_t i = 0; i < running.size(); ++i) results[paths[first + i]] = running[i].get();
    }
    return results;
}

std::vector<std::string> AVIFilesIn(const std::string& folder) {
    std::vector<std::string> files;
    // A folder that cannot be opened gives an empty list, just like one without AVI files.
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name.size() > 4 && (name.ends_with(".avi") || name.ends_with(".AVI"))) files.push_back(folder + "/" + name);
        }
        closedir(d);
    }
    // readdir promises no order; sorting makes the list the same on every run.
    std::sort(files.begin(), files.end());
    return files;
}
