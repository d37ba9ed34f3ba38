// The "BMP" built-in reader: a numbered sequence of BMP files as video.
#pragma once

#include "base/Messages.h"
#include "readers/NumberedFiles.h"

inline constexpr const char* SNotBitmapFile = KOMRI_TEXT("ビットマップファイルではありません");

class TKMData_Bitmap : public TKMImageSequenceData {
protected:
    void ReadFrame(const std::string& path, uint8_t* buffer, int32_t pitch) override;
};

extern const TBuiltinReaderDesc BitmapReaderDesc;
