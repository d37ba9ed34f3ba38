// The AVI-file library: writing (our own RIFF/OpenDML writer), reading
// (libavformat's AVI demuxer) and the frame decompressor over any IAVIStream.
// Declarations written from the interfaces' public slot orders and constants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/com/Com.h"
#include "platform/RIFF.h"

inline constexpr IID IID_IAVIFile = MakeGUID("00020020-0000-0000-C000-000000000046");
inline constexpr IID IID_IAVIStream = MakeGUID("00020021-0000-0000-C000-000000000046");
inline constexpr IID IID_IGetFrame = MakeGUID("00020023-0000-0000-C000-000000000046");

// File modes of AVIFileOpenA.
inline constexpr uint32_t OF_READ = 0x0000;
inline constexpr uint32_t OF_WRITE = 0x0001;
inline constexpr uint32_t OF_SHARE_DENY_WRITE = 0x0020;
inline constexpr uint32_t OF_CREATE = 0x1000;

// Write flags and index flags.
inline constexpr uint32_t AVIIF_LIST = 0x01;
inline constexpr uint32_t AVIIF_KEYFRAME = 0x10;
inline constexpr uint32_t AVIIF_NOTIME = 0x100;

// FindSample flags: type in 0xF0, direction in 0x0F.
inline constexpr LONG FIND_NEXT = 0x0001;
inline constexpr LONG FIND_PREV = 0x0004;
inline constexpr LONG FIND_FROM_START = 0x0008;
inline constexpr LONG FIND_KEY = 0x0010;
inline constexpr LONG FIND_ANY = 0x0020;
inline constexpr LONG FIND_FORMAT = 0x0040;
inline constexpr LONG FIND_TYPE = 0x00F0;
inline constexpr LONG FIND_DIR = 0x000F;
// What FindSample answers: the position (default) or the found sample's size.
inline constexpr LONG FIND_POS = 0x0000;
inline constexpr LONG FIND_SIZE = 0x3000;
inline constexpr LONG FIND_RET = 0xF000;

// Read of as many samples as convenient.
inline constexpr LONG AVISTREAMREAD_CONVENIENT = -1;

// Status values.
inline constexpr HRESULT AVIERR_UNSUPPORTED = MakeHResult(0x80044065u);
inline constexpr HRESULT AVIERR_BADFORMAT = MakeHResult(0x80044066u);
inline constexpr HRESULT AVIERR_MEMORY = MakeHResult(0x80044067u);
inline constexpr HRESULT AVIERR_INTERNAL = MakeHResult(0x80044068u);
inline constexpr HRESULT AVIERR_BADFLAGS = MakeHResult(0x80044069u);
inline constexpr HRESULT AVIERR_BADPARAM = MakeHResult(0x8004406Au);
inline constexpr HRESULT AVIERR_BADSIZE = MakeHResult(0x8004406Bu);
inline constexpr HRESULT AVIERR_BADHANDLE = MakeHResult(0x8004406Cu);
inline constexpr HRESULT AVIERR_FILEREAD = MakeHResult(0x8004406Du);
inline constexpr HRESULT AVIERR_FILEWRITE = MakeHResult(0x8004406Eu);
inline constexpr HRESULT AVIERR_FILEOPEN = MakeHResult(0x8004406Fu);
inline constexpr HRESULT AVIERR_NODATA = MakeHResult(0x80044073u);
inline constexpr HRESULT AVIERR_BUFFERTOOSMALL = MakeHResult(0x80044074u);
inline constexpr HRESULT AVIERR_CANTCOMPRESS = MakeHResult(0x80044075u);
inline constexpr HRESULT AVIERR_ERROR = MakeHResult(0x800440C7u);

#pragma pack(push, 1)

struct AVISTREAMINFOW {
    DWORD fccType;
    DWORD fccHandler;
    DWORD dwFlags;
    DWORD dwCaps;
    uint16_t wPriority;
    uint16_t wLanguage;
    DWORD dwScale;
    DWORD dwRate;
    DWORD dwStart;
    DWORD dwLength;
    DWORD dwInitialFrames;
    DWORD dwSuggestedBufferSize;
    DWORD dwQuality;
    DWORD dwSampleSize;
    RECT32 rcFrame;
    DWORD dwEditCount;
    DWORD dwFormatChangeCount;
    char16_t szName[64];
};

struct AVIFILEINFOW {
    DWORD dwMaxBytesPerSec;
    DWORD dwFlags;
    DWORD dwCaps;
    DWORD dwStreams;
    DWORD dwSuggestedBufferSize;
    DWORD dwWidth;
    DWORD dwHeight;
    DWORD dwScale;
    DWORD dwRate;
    DWORD dwLength;
    DWORD dwEditCount;
    char16_t szFileType[64];
};

#pragma pack(pop)

static_assert(sizeof(AVISTREAMINFOW) == 204);
static_assert(offsetof(AVISTREAMINFOW, rcFrame) == 52);
static_assert(offsetof(AVISTREAMINFOW, szName) == 76);

struct IAVIStream : IUnknown {
    static constexpr IID InterfaceId = IID_IAVIStream;
    virtual HRESULT Create(intptr_t lParam1, intptr_t lParam2) = 0;
    virtual HRESULT Info(AVISTREAMINFOW* info, LONG size) = 0;
    virtual LONG FindSample(LONG position, LONG flags) = 0;
    virtual HRESULT ReadFormat(LONG position, void* format, LONG* size) = 0;
    virtual HRESULT SetFormat(LONG position, const void* format, LONG size) = 0;
    virtual HRESULT Read(LONG start, LONG samples, void* buffer, LONG bufferSize, LONG* bytesRead, LONG* samplesRead) = 0;
    virtual HRESULT Write(LONG start, LONG samples, const void* buffer, LONG bufferSize, DWORD flags,
                          LONG* samplesWritten, LONG* bytesWritten) = 0;
    virtual HRESULT Delete(LONG start, LONG samples) = 0;
    virtual HRESULT ReadData(DWORD fcc, void* data, LONG* size) = 0;
    virtual HRESULT WriteData(DWORD fcc, const void* data, LONG size) = 0;
    virtual HRESULT SetInfo(AVISTREAMINFOW* info, LONG size) = 0;

protected:
    ~IAVIStream() = default;
};

struct IAVIFile : IUnknown {
    static constexpr IID InterfaceId = IID_IAVIFile;
    virtual HRESULT Info(AVIFILEINFOW* info, LONG size) = 0;
    virtual HRESULT GetStream(IAVIStream** stream, DWORD fccType, LONG param) = 0;
    virtual HRESULT CreateStream(IAVIStream** stream, AVISTREAMINFOW* info) = 0;
    virtual HRESULT WriteData(DWORD fcc, const void* data, LONG size) = 0;
    virtual HRESULT ReadData(DWORD fcc, void* data, LONG* size) = 0;
    virtual HRESULT EndRecord() = 0;
    virtual HRESULT DeleteStream(DWORD fccType, LONG param) = 0;

protected:
    ~IAVIFile() = default;
};

struct IGetFrame : IUnknown {
    static constexpr IID InterfaceId = IID_IGetFrame;
    // A packed DIB (header, colour table or masks, pixels), owned by the decompressor.
    virtual void* GetFrame(LONG position) = 0;
    virtual HRESULT Begin(LONG start, LONG end, LONG rate) = 0;
    virtual HRESULT End() = 0;
    virtual HRESULT SetFormat(BITMAPINFOHEADER* wanted, void* buffer, int x, int y, int dx, int dy) = 0;

protected:
    ~IGetFrame() = default;
};

// Library use count; AVIFileOpenA for reading needs it initialised.
void AVIFileInit();
void AVIFileExit();
int AVIFileInitCount();

// mode OF_WRITE | OF_CREATE (0x1001) creates a file for writing; OF_READ opens one.
HRESULT AVIFileOpenA(IAVIFile** file, const char* path, uint32_t mode, const CLSID* handler);

// Whether the chunks of an audio stream are packets of its codec (a frame or
// so each, one chunk a position, dwSampleSize 0) rather than runs of whole
// blocks: audio other than plain samples (PCM, float, A-law, mu-law, also as
// an extensible format) whose stored dwSampleSize is 0, or whose chunks are
// not whole nBlockAlign blocks (frames smaller than the block the header
// states). chunksAreWholeBlocks is asked only when the rest does not decide.
bool AudioChunksArePackets(const void* format, size_t formatSize, uint32_t storedSampleSize,
                           const std::function<bool()>& chunksAreWholeBlocks);

// Frame decompressor over any IAVIStream; wanted null or 24-bit asks for 24-bit bottom-up.
IGetFrame* AVIStreamGetFrameOpen(IAVIStream* stream, BITMAPINFOHEADER* wanted);
HRESULT AVIStreamGetFrameClose(IGetFrame* frame);
