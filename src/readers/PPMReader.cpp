#include "readers/PPMReader.h"

#include <utility>

#include "base/Format.h"
#include "base/Streams.h"
#include "media/DIB.h"
#include "media/LargeStream.h"

namespace {

// No token of a valid header is longer; a longer one ends the reading of a
// file that is not a PPM file at all.
constexpr size_t MaxTokenLength = 64;

struct TPPMHeader {
    int32_t Width;
    int32_t Height;
};

TPPMHeader ReadPPMHeader(TLargeStream& stream) {
    if (ReadPPMToken(stream) != "P6") throw ETempError(SNotPPMFile);
    TPPMHeader header;
    header.Width = StrToInt(ReadPPMToken(stream));
    header.Height = StrToInt(ReadPPMToken(stream));
    StrToInt(ReadPPMToken(stream));  // the maximum sample value is not used
    return header;
}

std::unique_ptr<TKMReaderData> OpenPPM(const char* fileName) {
    auto data = std::make_unique<TKMData_PPM>();
    {
        TLargeFileStream stream(fileName, fmOpenRead | fmShareDenyWrite);
        TPPMHeader header = ReadPPMHeader(stream);
        // The host allocates 24-bit frames of this size: the size must be
        // representable and the file must hold the pixels it claims.
        if (!DIBGeometryFits(header.Width, header.Height, 24)) throw ETempError(SNotPPMFile);
        int64_t pixelBytes = static_cast<int64_t>(header.Width) * header.Height * 3;
        if (stream.GetSize() - stream.GetPosition() < pixelBytes) throw EReadError(SReadError);
        data->Width = header.Width;
        data->Height = header.Height;
    }
    data->FindFrames(fileName);
    return data;
}

}  // namespace

std::string ReadPPMToken(TLargeStream& stream) {
    std::string token;
    for (;;) {
        char c;
        stream.ReadBuffer(&c, 1);
        if (c == '\n' || c == ' ') return token;
        if (token.size() == MaxTokenLength) throw ETempError(SNotPPMFile);
        token.push_back(c);
    }
}

void TKMData_PPM::ReadFrame(const std::string& path, uint8_t* buffer, int32_t pitch) {
    TLargeFileStream stream(path, fmOpenRead | fmShareDenyWrite);
    TPPMHeader header = ReadPPMHeader(stream);
    if (header.Width != Width || header.Height != Height) throw ETempError(SNotPPMFile);
    const int32_t rowLength = Width * 3;
    for (int32_t y = 0; y < Height; ++y) {
        uint8_t* row = buffer + static_cast<ptrdiff_t>(y) * pitch;
        stream.ReadBuffer(row, rowLength);
        for (int32_t i = 0; i < rowLength; i += 3) std::swap(row[i], row[i + 2]);
    }
}

const TBuiltinReaderDesc PPMReaderDesc = {
    "PPM", 0, KM_STREAM_VIDEO, "PPM File Reader", "PPM File(*.ppm)|*.ppm", &OpenPPM, false, false,
};
