#include "readers/PPMReader.h"

#include <climits>
#include <utility>
#include <vector>

#include "base/Format.h"
#include "base/Messages.h"
#include "base/Streams.h"
#include "media/DIB.h"
#include "media/LargeStream.h"
#include "readers/NumberedFiles.h"

namespace {

constexpr const char* SNotPPMFile = KOMRI_TEXT("PPM ファイルではありません");

class TKMData_PPM : public TKMImageSequenceData {
protected:
    void ReadFrame(const std::string& path, uint8_t* buffer, int32_t pitch) override;
};

// No token of a valid header is longer; a longer one ends the reading of a
// file that is not a PPM file at all.
constexpr size_t MaxTokenLength = 64;

// Samples above 255 take two bytes, most significant first.
constexpr int32_t MaxOneByteValue = 255;
constexpr int32_t MaxTwoByteValue = 65535;

struct TPPMHeader {
    int32_t Width;
    int32_t Height;
    int32_t MaxValue;

    int32_t SampleBytes() const { return MaxValue > MaxOneByteValue ? 2 : 1; }
    int64_t PixelBytes() const { return static_cast<int64_t>(Width) * Height * 3 * SampleBytes(); }
};

// One header token: bytes up to a line feed or a space (the separator is
// consumed). Carriage returns and tabs belong to the token; comments are not
// recognised. Running out of file raises the stream's read error.
std::string ReadPPMToken(TLargeStream& stream) {
    std::string token;
    for (;;) {
        char c;
        stream.ReadBuffer(&c, 1);
        if (c == '\n' || c == ' ') return token;
        if (token.size() == MaxTokenLength) throw ETempError(Tr(SNotPPMFile));
        token.push_back(c);
    }
}

TPPMHeader ReadPPMHeader(TLargeStream& stream) {
    if (ReadPPMToken(stream) != "P6") throw ETempError(Tr(SNotPPMFile));
    TPPMHeader header;
    header.Width = StrToInt(ReadPPMToken(stream));
    header.Height = StrToInt(ReadPPMToken(stream));
    header.MaxValue = StrToInt(ReadPPMToken(stream));
    if (header.MaxValue < 1 || header.MaxValue > MaxTwoByteValue) throw ETempError(Tr(SNotPPMFile));
    // A row of the file is read whole: its length must be a read's count.
    if (header.Width > 0 && static_cast<int64_t>(header.Width) * 3 * header.SampleBytes() > INT32_MAX)
        throw ETempError(Tr(SNotPPMFile));
    return header;
}

// v of 0..max as 0..255, rounded to the nearest; a sample above the maximum
// (the file is wrong there) is full intensity rather than wrapped around.
uint8_t ScaleSample(uint32_t v, uint32_t max) {
    if (v >= max) return 255;
    return static_cast<uint8_t>((v * 255 + max / 2) / max);
}

std::unique_ptr<TKMReaderData> OpenPPM(const char* fileName) {
    auto data = std::make_unique<TKMData_PPM>();
    {
        TLargeFileStream stream(fileName, fmOpenRead | fmShareDenyWrite);
        TPPMHeader header = ReadPPMHeader(stream);
        // The host allocates 24-bit frames of this size: the size must be
        // representable and the file must hold the pixels it claims.
        if (!DIBGeometryFits(header.Width, header.Height, 24)) throw ETempError(Tr(SNotPPMFile));
        if (stream.GetSize() - stream.GetPosition() < header.PixelBytes()) throw EReadError(Tr(SReadError));
        data->Width = header.Width;
        data->Height = header.Height;
    }
    data->FindFrames(fileName);
    return data;
}

}  // namespace

void TKMData_PPM::ReadFrame(const std::string& path, uint8_t* buffer, int32_t pitch) {
    TLargeFileStream stream(path, fmOpenRead | fmShareDenyWrite);
    TPPMHeader header = ReadPPMHeader(stream);
    if (header.Width != Width || header.Height != Height) throw ETempError(Tr(SNotPPMFile));
    const int32_t rowLength = Width * 3;
    const uint32_t max = static_cast<uint32_t>(header.MaxValue);
    if (header.SampleBytes() == 1) {
        uint8_t scaled[256];
        for (uint32_t v = 0; v < 256; ++v) scaled[v] = ScaleSample(v, max);
        for (int32_t y = 0; y < Height; ++y) {
            uint8_t* row = buffer + static_cast<ptrdiff_t>(y) * pitch;
            stream.ReadBuffer(row, rowLength);
            for (int32_t i = 0; i < rowLength; i += 3) std::swap(row[i], row[i + 2]);
            if (max != MaxOneByteValue)
                for (int32_t i = 0; i < rowLength; ++i) row[i] = scaled[row[i]];
        }
        return;
    }
    // Two bytes a sample: a row of the file is twice what the caller's row holds.
    std::vector<uint8_t> wide(static_cast<size_t>(rowLength) * 2);
    for (int32_t y = 0; y < Height; ++y) {
        uint8_t* row = buffer + static_cast<ptrdiff_t>(y) * pitch;
        stream.ReadBuffer(wide.data(), static_cast<int32_t>(wide.size()));
        for (int32_t i = 0; i < rowLength; i += 3)
            for (int32_t c = 0; c < 3; ++c) {
                const uint8_t* sample = &wide[static_cast<size_t>(i + c) * 2];
                row[i + 2 - c] = ScaleSample(static_cast<uint32_t>(sample[0]) << 8 | sample[1], max);
            }
    }
}

const TBuiltinReaderDesc PPMReaderDesc = {
    .Name = "PPM",
    .Priority = 0,
    .StreamTypes = KM_STREAM_VIDEO,
    .Description = "PPM File Reader",
    .FileFilter = "PPM File(*.ppm)|*.ppm",
    .Open = &OpenPPM,
    .HasFuncEx = false,
    .FuncExGivesGetPluginFunc = false,
};
