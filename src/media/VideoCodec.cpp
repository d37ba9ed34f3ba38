/*
 * Converts four-character codes to and from text, and wraps the messages sent to a video
 * decompressor and the opening and closing of a stream's frame decompressor. The message wrappers
 * pass the header pointers on as message parameters, and those with a result return the codec's
 * answer unchanged.
 */
#include "media/VideoCodec.h"

#include <cstring>

FOURCC StrToFourCC(const std::string& text) {
    char bytes[4] = {' ', ' ', ' ', ' '};
    // Text shorter than four characters keeps its padding: "DIB" comes back from FourCCToStr as
    // "DIB" plus a space.
    std::memcpy(bytes, text.data(), text.size() < 4 ? text.size() : 4);
    return MakeFourCC(bytes[0], bytes[1], bytes[2], bytes[3]);
}

std::string FourCCToStr(FOURCC fourcc) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        char c = static_cast<char>((fourcc >> (8 * i)) & 0xFF);
        if (c == 0) break;
        text += c;
    }
    return text;
}

namespace {
uintptr_t Param(const void* p) { return reinterpret_cast<uintptr_t>(p); }
}  // namespace

LRESULT DecompressQuery(HIC codec, const BITMAPINFOHEADER* input, const BITMAPINFOHEADER* output) {
    return ICSendMessage(codec, ICM_DECOMPRESS_QUERY, Param(input), Param(output));
}

LRESULT DecompressGetFormat(HIC codec, const BITMAPINFOHEADER* input, BITMAPINFOHEADER* output) {
    return ICSendMessage(codec, ICM_DECOMPRESS_GET_FORMAT, Param(input), Param(output));
}

LRESULT DecompressGetFormatSize(HIC codec, const BITMAPINFOHEADER* input) {
    // The same message as in DecompressGetFormat, but a null output asks for the size instead of a
    // filled header.
    return ICSendMessage(codec, ICM_DECOMPRESS_GET_FORMAT, Param(input), 0);
}

LRESULT DecompressBegin(HIC codec, const BITMAPINFOHEADER* input, const BITMAPINFOHEADER* output) {
    return ICSendMessage(codec, ICM_DECOMPRESS_BEGIN, Param(input), Param(output));
}

void DecompressEnd(HIC codec, const BITMAPINFOHEADER* input, const BITMAPINFOHEADER* output) {
    ICSendMessage(codec, ICM_DECOMPRESS_END, Param(input), Param(output));
}

TComPtr<IGetFrame> OpenGetFrame(IAVIStream* stream, BITMAPINFOHEADER* wanted) {
    if (!stream) return TComPtr<IGetFrame>();
    const TComPtr<IAVIStream> hold = ComShare(stream);  // held for the duration of the call
    // Ours, dropped by CloseGetFrame after the system's own.
    return ComShare(AVIStreamGetFrameOpen(stream, wanted));
}

void CloseGetFrame(TComPtr<IGetFrame>& frame) {
    if (!frame) return;
    // The close call needs a live object, so our own reference is released only after it.
    AVIStreamGetFrameClose(frame.Get());
    frame.Reset();
}
