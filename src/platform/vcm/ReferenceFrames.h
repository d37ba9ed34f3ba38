// Reference frames ('KOMR' / 'komr'): each frame of such a video stream is a
// small record naming a file and one of its frames. The decoder here reads
// that frame from the named file through a source that a higher layer
// installs at start-up (the readers and their plug-in list sit above the
// platform, which must not call up into them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/Messages.h"
#include "platform/RIFF.h"

class TICDriver;

// The head of one reference frame; the path follows it, without a
// terminator, PathLength bytes (little-endian, no padding).
#pragma pack(push, 1)
struct ReferenceFrameRecord {
    int64_t FrameNumber;  // also the number of the AVI frame that holds it
    uint16_t PathLength;
};
#pragma pack(pop)
static_assert(sizeof(ReferenceFrameRecord) == 10);

inline constexpr FOURCC ReferenceHandler = MakeFourCC("KOMR");
inline constexpr FOURCC ReferenceCompression = MakeFourCC("komr");

// Files a reference may lead through before it reaches pictures: a
// reference AVI naming a reference AVI naming ... Deeper chains (and loops)
// fail their frames.
inline constexpr int MaxReferenceDepth = 4;

// Texts of the reference decoder.
inline constexpr const char* SReferenceNoSource = KOMRI_TEXT("参照フレームを読み込む仕組みがありません");
inline constexpr const char* SReferenceBadRecord = KOMRI_TEXT("参照フレームの記録が壊れています");
inline constexpr const char* SReferenceMissing = KOMRI_TEXT("参照先のファイル %s が見つかりません");
inline constexpr const char* SReferenceNotRegular = KOMRI_TEXT("参照先 %s は通常のファイルではありません");
inline constexpr const char* SReferenceCannotOpen = KOMRI_TEXT("参照先のファイル %s を開けません (%s)");
inline constexpr const char* SReferenceSizeDiffers = KOMRI_TEXT("参照先のファイル %s の映像 (%d x %d) が参照フレーム (%d x %d) と大きさが違います");
inline constexpr const char* SReferencePastEnd = KOMRI_TEXT("参照先のファイル %s にフレーム %lld はありません (%lld フレームまで)");
inline constexpr const char* SReferenceReadFailed = KOMRI_TEXT("参照先のファイル %s のフレーム %lld を読めません");
inline constexpr const char* SReferenceLoop = KOMRI_TEXT("参照先が循環しています: %s");
inline constexpr const char* SReferenceTooDeep = KOMRI_TEXT("参照先をたどる段数が %d を超えました: %s");
inline constexpr const char* SReferenceMoreFailures = KOMRI_TEXT("ほかに参照フレーム %lld 個を読めませんでした");

// One file opened for the pictures reference frames name.
class TReferencePictures {
public:
    virtual ~TReferencePictures() = default;
    virtual int64_t FrameCount() const = 0;
    virtual int32_t Width() const = 0;
    virtual int32_t Height() const = 0;  // rows, never negative
    // The frame as rows of Width × 3 bytes (blue, green, red), the top row at
    // topRow and each next row pitch bytes on; false when it cannot be read.
    virtual bool ReadFrame(int64_t frame, uint8_t* topRow, ptrdiff_t pitch) = 0;
};

class TReferenceFrameSource {
public:
    virtual ~TReferenceFrameSource() = default;
    // Opens the file for its pictures, or raises an error whose text says why.
    virtual std::unique_ptr<TReferencePictures> Open(const std::string& path) = 0;
    // Why reference frames could not be decoded: each cause once per decoder.
    virtual void Report(const std::string& text) = 0;
};

// Installed by the layer that knows the readers; null takes it away. Decoders
// opened afterwards use it.
void SetReferenceFrameSource(std::shared_ptr<TReferenceFrameSource> source);
std::shared_ptr<TReferenceFrameSource> ReferenceFrameSource();

// 'KOMR' in either letter case.
bool IsReferenceFourCC(FOURCC fourcc);

// For ICOpen: the decoder of reference frames, or null for any other handler.
std::unique_ptr<TICDriver> OpenReferenceDecoder(FOURCC fccHandler);
