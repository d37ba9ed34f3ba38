#include "readers/BitmapReader.h"

#include <cstring>

#include "base/Messages.h"
#include "media/DIB.h"

namespace {

std::unique_ptr<TKMReaderData> OpenBitmap(const char* fileName) {
    auto data = std::make_unique<TKMData_Bitmap>();
    TDIB dib;
    dib.LoadFromFile(fileName);
    // The host allocates 24-bit frames of this size.
    if (dib.Empty() || !DIBGeometryFits(dib.Width(), dib.Height(), 24)) throw ETempError(Tr(SNotBitmapFile));
    data->Width = dib.Width();
    data->Height = dib.Height();
    data->FindFrames(fileName);
    return data;
}

}  // namespace

void TKMData_Bitmap::ReadFrame(const std::string& path, uint8_t* buffer, int32_t pitch) {
    TDIB dib;
    dib.LoadFromFile(path);
    if (dib.Width() != Width || dib.Height() != Height) throw ETempError(Tr(SNotBitmapFile));
    dib.RequestedLayout = Layout888;
    dib.SetBitCount(24);
    const size_t rowLength = static_cast<size_t>(Width) * 3;
    for (int32_t y = 0; y < Height; ++y)
        std::memcpy(buffer + static_cast<ptrdiff_t>(y) * pitch, dib.RowReadOnly(y), rowLength);
}

const TBuiltinReaderDesc BitmapReaderDesc = {
    "BMP", 0, KM_STREAM_VIDEO, "Bitmap File Reader", "BMP File(*.bmp)|*.bmp", &OpenBitmap, false, false,
};
