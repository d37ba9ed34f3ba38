/*
 * Serves numbered BMP files as a video stream, one file to a frame. OpenBitmap loads the chosen
 * file to fix the picture size and then has FindFrames gather the sequence; ReadFrame loads the
 * file of the wanted frame and copies it out as 24-bit rows.
 */
#include "readers/BitmapReader.h"

#include <cstring>

#include "base/Messages.h"
#include "media/DIB.h"
#include "readers/NumberedFiles.h"

namespace {

constexpr const char* SNotBitmapFile = KOMRI_TEXT("ビットマップファイルではありません");

class TKMData_Bitmap : public TKMImageSequenceData {
protected:
    void ReadFrame(const std::string& path, uint8_t* buffer, int32_t pitch) override;
};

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
    // The caller's buffer follows the size of the file first opened, so a differing picture is
    // refused before any copying.
    if (dib.Width() != Width || dib.Height() != Height) throw ETempError(Tr(SNotBitmapFile));
    dib.RequestedLayout = Layout888;
    dib.SetBitCount(24);
    // Pixels only, without row padding: a width of 5 copies 15 bytes, whatever the pitch.
    const size_t rowLength = static_cast<size_t>(Width) * 3;
    for (int32_t y = 0; y < Height; ++y)
        std::memcpy(buffer + static_cast<ptrdiff_t>(y) * pitch, dib.RowReadOnly(y), rowLength);
}

const TBuiltinReaderDesc BitmapReaderDesc = {
    .Name = "BMP",
    .Priority = 0,
    .StreamTypes = KM_STREAM_VIDEO,
    .Description = "Bitmap File Reader",
    .FileFilter = "BMP File(*.bmp)|*.bmp",
    .Open = &OpenBitmap,
    .HasFuncEx = false,
    .FuncExGivesGetPluginFunc = false,
};
