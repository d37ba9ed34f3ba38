// Four-character codes as text, and the few calls the AVI reader makes to
// installed video decompressors and to the frame decompressor.
#pragma once

#include <string>

#include "platform/avifile/AVIFile.h"
#include "platform/vcm/VCM.h"
#include "platform/wintypes.h"

// Four spaces overwritten by the first (up to) four characters of text.
FOURCC StrToFourCC(const std::string& text);
// The four bytes as text, ending before the first zero byte.
std::string FourCCToStr(FOURCC fourcc);

// 0 (ICERR_OK): the codec can decompress input, to output when one is given.
LRESULT DecompressQuery(HIC codec, const BITMAPINFOHEADER* input, const BITMAPINFOHEADER* output);
// The codec's preferred output format into output; 0 on success.
LRESULT DecompressGetFormat(HIC codec, const BITMAPINFOHEADER* input, BITMAPINFOHEADER* output);
// Bytes the preferred output format needs; 0 (or an error code below 0) on failure.
LRESULT DecompressGetFormatSize(HIC codec, const BITMAPINFOHEADER* input);
LRESULT DecompressBegin(HIC codec, const BITMAPINFOHEADER* input, const BITMAPINFOHEADER* output);
void DecompressEnd(HIC codec, const BITMAPINFOHEADER* input, const BITMAPINFOHEADER* output);

// The frame decompressor over stream (wanted null: its own choice), or null.
TComPtr<IGetFrame> OpenGetFrame(IAVIStream* stream, BITMAPINFOHEADER* wanted);
// Closes and forgets it; nothing when it is null.
void CloseGetFrame(TComPtr<IGetFrame>& frame);
