#include "support/AVIBuilder.h"

#include "support/TestSupport.h"

namespace {

void PutChunk(std::vector<uint8_t>& out, const char* id, const std::vector<uint8_t>& data) {
    PutFourCC(out, id);
    PutU32(out, static_cast<uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    if (data.size() & 1) out.push_back(0);
}

void PutList(std::vector<uint8_t>& out, const char* kind, const char* type, const std::vector<uint8_t>& body) {
    PutFourCC(out, kind);
    PutU32(out, static_cast<uint32_t>(body.size() + 4));
    PutFourCC(out, type);
    out.insert(out.end(), body.begin(), body.end());
}

std::string ChunkId(const TAVIBuilderStream& stream, const TAVIBuilderChunk& chunk) {
    std::string id = {char('0' + chunk.Stream / 10), char('0' + chunk.Stream % 10)};
    if (chunk.PaletteChange) return id + "pc";
    return id + (stream.Type == "auds" ? "wb" : "dc");
}

}  // namespace

std::vector<uint8_t> TAVIBuilder::Build() const {
    std::vector<uint32_t> lengths(Streams.size(), 0);
    for (const TAVIBuilderChunk& c : Chunks) {
        const TAVIBuilderStream& s = Streams[c.Stream];
        if (!c.PaletteChange) lengths[c.Stream] += s.SampleSize ? static_cast<uint32_t>(c.Data.size() / s.SampleSize) : 1;
    }

    std::vector<uint8_t> hdrl;
    std::vector<uint8_t> avih;
    PutU32(avih, 40000);  // dwMicroSecPerFrame
    PutU32(avih, 0);
    PutU32(avih, 0);
    PutU32(avih, WithIndex ? 0x10 : 0);  // AVIF_HASINDEX
    PutU32(avih, lengths.empty() ? 0 : lengths[0]);
    PutU32(avih, 0);
    PutU32(avih, static_cast<uint32_t>(DeclaredStreams >= 0 ? DeclaredStreams : static_cast<int>(Streams.size())));
    for (int i = 0; i < 7; ++i) PutU32(avih, 0);  // buffer size, width, height, reserved
    PutChunk(hdrl, "avih", avih);
    for (size_t i = 0; i < Streams.size(); ++i) {
        const TAVIBuilderStream& s = Streams[i];
        std::vector<uint8_t> strh;
        PutFourCC(strh, s.Type.c_str());
        PutFourCC(strh, s.Handler.c_str());
        PutU32(strh, 0);  // flags
        PutU32(strh, 0);  // priority, language
        PutU32(strh, 0);  // initial frames
        PutU32(strh, s.Scale);
        PutU32(strh, s.Rate);
        PutU32(strh, 0);  // start
        PutU32(strh, lengths[i]);
        PutU32(strh, 0);           // suggested buffer size
        PutU32(strh, 0xFFFFFFFF);  // quality
        PutU32(strh, s.SampleSize);
        PutU64(strh, 0);  // rcFrame
        std::vector<uint8_t> strl;
        PutChunk(strl, "strh", strh);
        PutChunk(strl, "strf", s.Format);
        PutList(hdrl, "LIST", "strl", strl);
    }

    std::vector<uint8_t> movi;
    std::vector<uint8_t> idx1;
    for (const TAVIBuilderChunk& c : Chunks) {
        const std::string id = ChunkId(Streams[c.Stream], c);
        PutFourCC(idx1, id.c_str());
        PutU32(idx1, c.PaletteChange ? 0x100 : c.Key ? 0x10 : 0);  // AVIIF_NOTIME, AVIIF_KEYFRAME
        PutU32(idx1, static_cast<uint32_t>(movi.size() + 4));  // from the 'movi' type
        PutU32(idx1, static_cast<uint32_t>(c.Data.size()));
        PutChunk(movi, id.c_str(), c.Data);
    }

    std::vector<uint8_t> body;
    PutList(body, "LIST", "hdrl", hdrl);
    PutList(body, "LIST", "movi", movi);
    if (WithIndex) PutChunk(body, "idx1", idx1);
    std::vector<uint8_t> file;
    PutList(file, "RIFF", "AVI ", body);
    return file;
}

std::vector<uint8_t> MakeBitmapFormat(int32_t width, int32_t height, uint16_t bits, uint32_t compression,
                                  const std::vector<uint8_t>& extra) {
    std::vector<uint8_t> f;
    PutU32(f, 40);
    PutU32(f, static_cast<uint32_t>(width));
    PutU32(f, static_cast<uint32_t>(height));
    PutU16(f, 1);
    PutU16(f, bits);
    PutU32(f, compression);
    const uint32_t rowBytes = ((uint32_t(bits) * uint32_t(width) + 31) / 32) * 4;
    PutU32(f, rowBytes * uint32_t(height < 0 ? -height : height));
    PutU32(f, 0);
    PutU32(f, 0);
    PutU32(f, bits <= 8 && !extra.empty() ? static_cast<uint32_t>(extra.size() / 4) : 0);
    PutU32(f, 0);
    f.insert(f.end(), extra.begin(), extra.end());
    return f;
}

std::vector<uint8_t> MakePaletteChange(uint8_t firstEntry, const std::vector<uint32_t>& colours) {
    std::vector<uint8_t> d{firstEntry, static_cast<uint8_t>(colours.size()), 0, 0};
    for (uint32_t c : colours) d.insert(d.end(), {uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c), 0});
    return d;
}

std::vector<uint8_t> MakePCMFormat(uint16_t channels, uint32_t rate, uint16_t bits, size_t size) {
    std::vector<uint8_t> f;
    const uint16_t align = static_cast<uint16_t>(channels * bits / 8);
    PutU16(f, 1);
    PutU16(f, channels);
    PutU32(f, rate);
    PutU32(f, rate * align);
    PutU16(f, align);
    PutU16(f, bits);
    if (size >= 18) PutU16(f, 0);
    return f;
}
