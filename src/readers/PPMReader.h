// The "PPM" built-in reader: a numbered sequence of binary PPM ("P6") files
// as video. Each file's maximum value decides its sample size (one byte up to
// 255, two bytes big-endian above) and scales its samples to 0..255. Other
// kinds of PNM file (P3 text, P5 grey, ...) are not opened.
#pragma once

#include <string>

#include "readers/NumberedFiles.h"

class TLargeStream;

inline constexpr const char* SNotPPMFile = "PPM ファイルではありません";

// One header token: bytes up to a line feed or a space (the separator is
// consumed). Carriage returns and tabs belong to the token; comments are not
// recognised. Running out of file raises the stream's read error.
std::string ReadPPMToken(TLargeStream& stream);

class TKMData_PPM : public TKMImageSequenceData {
protected:
    void ReadFrame(const std::string& path, uint8_t* buffer, int32_t pitch) override;
};

extern const TBuiltinReaderDesc PPMReaderDesc;
