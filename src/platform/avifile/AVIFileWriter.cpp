#include "platform/avifile/AVIFileWriter.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/avifile/AVIFileInternal.h"

namespace {

constexpr FOURCC ckidRIFF = MakeFourCC("RIFF");
constexpr FOURCC ckidLIST = MakeFourCC("LIST");
constexpr FOURCC ckidJUNK = MakeFourCC("JUNK");
constexpr FOURCC formtypeAVI = MakeFourCC("AVI ");
constexpr FOURCC formtypeAVIX = MakeFourCC("AVIX");
constexpr FOURCC listtypeHeader = MakeFourCC("hdrl");
constexpr FOURCC listtypeStream = MakeFourCC("strl");
constexpr FOURCC listtypeODML = MakeFourCC("odml");
constexpr FOURCC listtypeMovie = MakeFourCC("movi");
constexpr FOURCC ckidMainHeader = MakeFourCC("avih");
constexpr FOURCC ckidStreamHeader = MakeFourCC("strh");
constexpr FOURCC ckidStreamFormat = MakeFourCC("strf");
constexpr FOURCC ckidSuperIndex = MakeFourCC("indx");
constexpr FOURCC ckidExtendedHeader = MakeFourCC("dmlh");
constexpr FOURCC ckidOldIndex = MakeFourCC("idx1");

constexpr uint32_t AVIF_HASINDEX = 0x10;
constexpr uint8_t AVI_INDEX_OF_INDEXES = 0;
constexpr uint8_t AVI_INDEX_OF_CHUNKS = 1;
constexpr uint32_t StdIndexNotKeyFrame = 0x80000000u;

constexpr uint32_t ChunkHeaderSize = 8;
constexpr uint32_t ListHeaderSize = 12;
constexpr uint32_t ExtendedHeaderSize = 248;
constexpr uint32_t SuperIndexHeaderSize = 24;
constexpr uint32_t SuperIndexEntrySize = 16;
constexpr uint32_t StdIndexHeaderSize = 24;
constexpr uint32_t StdIndexEntrySize = 8;
constexpr uint32_t Idx1EntrySize = 16;
constexpr int MaxStreams = 99;  // two digits in the chunk ids

// Small chunks are gathered here; chunks of DirectWriteSize or more (video
// frames) go to the file straight from the caller's memory.
constexpr size_t OutputBufferSize = 1u << 20;
constexpr uint32_t DirectWriteSize = 256u << 10;
constexpr size_t MaxWriteSize = 1u << 20;

TAVIWriterLimits CurrentLimits;

constexpr uint64_t Padded(uint64_t n) { return n + (n & 1); }

// Little-endian record builder with nested chunk sizes.
class TRiffBytes {
public:
    void U8(uint8_t v) { B.push_back(v); }
    void U16(uint16_t v) {
        U8(static_cast<uint8_t>(v));
        U8(static_cast<uint8_t>(v >> 8));
    }
    void U32(uint32_t v) {
        for (int i = 0; i < 4; ++i) U8(static_cast<uint8_t>(v >> (8 * i)));
    }
    void U64(uint64_t v) {
        U32(static_cast<uint32_t>(v));
        U32(static_cast<uint32_t>(v >> 32));
    }
    void I16(int32_t v) { U16(static_cast<uint16_t>(static_cast<int16_t>(std::clamp(v, -32768, 32767)))); }
    void Zeros(size_t n) { B.insert(B.end(), n, 0); }
    void Bytes(const void* data, size_t n) {
        const auto* p = static_cast<const uint8_t*>(data);
        B.insert(B.end(), p, p + n);
    }
    size_t BeginChunk(FOURCC id) {
        size_t at = B.size();
        U32(id);
        U32(0);
        return at;
    }
    size_t BeginList(FOURCC id, FOURCC type) {
        size_t at = BeginChunk(id);
        U32(type);
        return at;
    }
    void EndChunk(size_t at) {
        uint32_t size = static_cast<uint32_t>(B.size() - at - ChunkHeaderSize);
        for (int i = 0; i < 4; ++i) B[at + 4 + i] = static_cast<uint8_t>(size >> (8 * i));
        if (size & 1) U8(0);
    }
    size_t Size() const { return B.size(); }

    std::vector<uint8_t> B;
};

uint32_t Low32(uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, 0xFFFFFFFFu)); }

FOURCC StreamFourCC(int number, char c, char d) {
    return MakeFourCC(static_cast<char>('0' + number / 10), static_cast<char>('0' + number % 10), c, d);
}

// One chunk of the part being written.
struct TChunkEntry {
    uint32_t Offset;  // of the chunk header, from the start of its part
    uint32_t Size;    // of the data, without header and pad byte
    uint32_t Samples;
    uint8_t Stream;
    bool Key;
};

struct TSuperIndexEntry {
    uint64_t Offset;  // of an ix## chunk
    uint32_t Size;    // of that chunk, header included
    uint32_t Duration;
};

struct TStreamState {
    AVISTREAMINFOW Info{};
    std::vector<uint8_t> Format;
    FOURCC ChunkId = 0;
    FOURCC IndexId = 0;
    uint32_t SampleSize = 0;  // bytes per sample of an audio stream; 0 for frames
    // Everything Write accepted.
    uint64_t WrittenSamples = 0;
    uint32_t LargestChunk = 0;
    // What the completed parts hold: the values of the headers.
    uint64_t Length = 0;
    uint64_t FirstPartChunks = 0;
    std::vector<TSuperIndexEntry> SuperIndex;
};

struct TPart {
    uint64_t Start;     // its RIFF header
    uint64_t MoviList;  // its movi LIST header
    uint64_t MoviEnd = 0;
    uint64_t End = 0;  // set once the part is complete
};

class TAVIFileWriter final : public TComObject<IAVIFile> {
public:
    TAVIFileWriter(int handle, const TAVIWriterLimits& limits) : FHandle(handle), FLimits(limits) {
        FBuffer.reserve(OutputBufferSize);
    }
    ~TAVIFileWriter() override {
        Complete();
        close(FHandle);
    }

    // Writes what is buffered, the indexes and the headers; once only.
    HRESULT Complete() noexcept {
        if (!FCompleted) {
            FCompleted = true;
            Finish();
        }
        return FFailed ? AVIERR_FILEWRITE : S_OK;
    }

    int SystemError() const { return FError; }

    HRESULT Info(AVIFILEINFOW* info, LONG size) override;
    HRESULT GetStream(IAVIStream** stream, DWORD fccType, LONG param) override;
    HRESULT CreateStream(IAVIStream** stream, AVISTREAMINFOW* info) override;
    HRESULT WriteData(DWORD, const void*, LONG) override { return AVIERR_UNSUPPORTED; }
    HRESULT ReadData(DWORD, void*, LONG*) override { return AVIERR_UNSUPPORTED; }
    HRESULT EndRecord() override { return S_OK; }
    HRESULT DeleteStream(DWORD, LONG) override { return AVIERR_UNSUPPORTED; }

    // The methods of the stream objects.
    AVISTREAMINFOW StreamInfo(int index) const;
    const std::vector<uint8_t>& StreamFormat(int index) const { return FStreams[index].Format; }
    HRESULT SetStreamFormat(int index, LONG position, const void* format, LONG size);
    HRESULT WriteStream(int index, LONG samples, const void* data, LONG size, DWORD flags, LONG* samplesWritten,
                        LONG* bytesWritten);

private:
    uint64_t End() const { return FDurable + FBuffer.size(); }
    const TStreamState* VideoStream() const;
    std::vector<uint8_t> BuildHeader() const;
    void LayOut();
    void StartPartCounters();
    bool StartPart();
    bool NextPart();
    bool AppendChunk(FOURCC id, const void* data, uint32_t size);
    bool Flush();
    bool WriteVectors(iovec* vectors, int count);
    bool WriteAt(const void* data, size_t size, uint64_t offset);
    bool CompletePart(size_t keep);
    void CompleteAfterFailure();
    void Fail() {
        FFailed = true;
        FBuffer.clear();
    }
    // Keeps the reason of the first system call that failed.
    bool SystemCallFailed() {
        if (FError == 0) FError = errno;
        return false;
    }
    void Finish() noexcept;

    const int FHandle;
    const TAVIWriterLimits FLimits;
    std::vector<TStreamState> FStreams;
    std::vector<TPart> FParts;
    std::vector<TChunkEntry> FEntries;  // chunks of the last part
    std::vector<uint32_t> FPartChunks;  // per stream, in the last part
    uint64_t FPartIndexBytes = 0;       // the last part's indexes as they stand
    std::vector<uint8_t> FBuffer;
    uint64_t FDurable = 0;  // bytes written to the file: the size it is known to reach
    bool FLaidOut = false;
    bool FFailed = false;  // a write failed: only the completion touches the file now
    bool FFull = false;    // no super index room for another part
    bool FCompleted = false;
    int FError = 0;  // errno of the first failed system call
};

class TAVIStreamWriter final : public TComObject<IAVIStream> {
public:
    TAVIStreamWriter(TAVIFileWriter* file, int index) : FFile(file), FIndex(index) { FFile->AddRef(); }
    ~TAVIStreamWriter() override { FFile->Release(); }

    HRESULT Create(intptr_t, intptr_t) override { return AVIERR_UNSUPPORTED; }
    HRESULT Info(AVISTREAMINFOW* info, LONG size) override {
        return ComGuard([&] {
            if (!info || size < 0) return AVIERR_BADPARAM;
            AVISTREAMINFOW current = FFile->StreamInfo(FIndex);
            std::memcpy(info, &current, std::min<size_t>(static_cast<size_t>(size), sizeof current));
            return S_OK;
        });
    }
    LONG FindSample(LONG, LONG) override { return -1; }
    HRESULT ReadFormat(LONG, void* format, LONG* size) override {
        if (!size) return AVIERR_BADPARAM;
        const std::vector<uint8_t>& f = FFile->StreamFormat(FIndex);
        if (format && *size > 0) std::memcpy(format, f.data(), std::min<size_t>(static_cast<size_t>(*size), f.size()));
        *size = static_cast<LONG>(f.size());
        return S_OK;
    }
    HRESULT SetFormat(LONG position, const void* format, LONG size) override {
        return ComGuard([&] { return FFile->SetStreamFormat(FIndex, position, format, size); });
    }
    HRESULT Read(LONG, LONG, void*, LONG, LONG*, LONG*) override { return AVIERR_UNSUPPORTED; }
    HRESULT Write(LONG, LONG samples, const void* buffer, LONG bufferSize, DWORD flags, LONG* samplesWritten,
                  LONG* bytesWritten) override {
        // The writer only appends: the start position is not looked at.
        return ComGuard([&] {
            return FFile->WriteStream(FIndex, samples, buffer, bufferSize, flags, samplesWritten, bytesWritten);
        });
    }
    HRESULT Delete(LONG, LONG) override { return AVIERR_UNSUPPORTED; }
    HRESULT ReadData(DWORD, void*, LONG*) override { return AVIERR_UNSUPPORTED; }
    HRESULT WriteData(DWORD, const void*, LONG) override { return AVIERR_UNSUPPORTED; }
    HRESULT SetInfo(AVISTREAMINFOW*, LONG) override { return AVIERR_UNSUPPORTED; }

private:
    TAVIFileWriter* const FFile;  // one reference held
    const int FIndex;
};

// ---------------------------------------------------------------------------
// Streams and formats

HRESULT TAVIFileWriter::CreateStream(IAVIStream** stream, AVISTREAMINFOW* info) {
    return ComGuard([&] {
        if (!stream || !info) return AVIERR_BADPARAM;
        *stream = nullptr;
        // The header room is laid out at the first write.
        if (FLaidOut || static_cast<int>(FStreams.size()) >= MaxStreams) return AVIERR_UNSUPPORTED;
        if (info->fccType != streamtypeVIDEO && info->fccType != streamtypeAUDIO) return AVIERR_UNSUPPORTED;
        TStreamState s;
        s.Info = *info;
        int number = static_cast<int>(FStreams.size());
        // 'ix##' has the digits last.
        s.IndexId = MakeFourCC('i', 'x', static_cast<char>('0' + number / 10), static_cast<char>('0' + number % 10));
        s.ChunkId = info->fccType == streamtypeVIDEO ? StreamFourCC(number, 'd', 'b') : StreamFourCC(number, 'w', 'b');
        FStreams.push_back(std::move(s));
        auto* object = new TAVIStreamWriter(this, number);
        object->AddRef();
        *stream = object;
        return S_OK;
    });
}

HRESULT TAVIFileWriter::SetStreamFormat(int index, LONG position, const void* format, LONG size) {
    if (!format || size <= 0) return AVIERR_BADPARAM;
    TStreamState& s = FStreams[static_cast<size_t>(index)];
    const auto* bytes = static_cast<const uint8_t*>(format);
    if (FLaidOut || position != 0) {
        // Format changes are not offered; setting the same format again is harmless.
        bool same = position == 0 && s.Format.size() == static_cast<size_t>(size) &&
                    std::memcmp(s.Format.data(), bytes, s.Format.size()) == 0;
        return same ? S_OK : AVIERR_UNSUPPORTED;
    }
    if (s.Info.fccType == streamtypeVIDEO) {
        if (static_cast<size_t>(size) < sizeof(BITMAPINFOHEADER)) return AVIERR_BADFORMAT;
        BITMAPINFOHEADER bi;
        std::memcpy(&bi, bytes, sizeof bi);
        s.ChunkId = StreamFourCC(index, 'd', bi.biCompression == BI_RGB ? 'b' : 'c');
    } else {
        if (static_cast<size_t>(size) < sizeof(WAVEFORMAT)) return AVIERR_BADFORMAT;
        WAVEFORMAT wf;
        std::memcpy(&wf, bytes, sizeof wf);
        s.SampleSize = wf.nBlockAlign;
    }
    s.Format.assign(bytes, bytes + size);
    return S_OK;
}

AVISTREAMINFOW TAVIFileWriter::StreamInfo(int index) const {
    const TStreamState& s = FStreams[static_cast<size_t>(index)];
    AVISTREAMINFOW info = s.Info;
    info.dwLength = Low32(s.WrittenSamples);
    info.dwSuggestedBufferSize = std::max(info.dwSuggestedBufferSize, s.LargestChunk);
    if (s.SampleSize) info.dwSampleSize = s.SampleSize;
    return info;
}

const TStreamState* TAVIFileWriter::VideoStream() const {
    for (const TStreamState& s : FStreams)
        if (s.Info.fccType == streamtypeVIDEO) return &s;
    return nullptr;
}

HRESULT TAVIFileWriter::Info(AVIFILEINFOW* info, LONG size) {
    if (!info || size < 0) return AVIERR_BADPARAM;
    AVIFILEINFOW fi{};
    fi.dwStreams = static_cast<DWORD>(FStreams.size());
    if (const TStreamState* v = VideoStream()) {
        fi.dwWidth = static_cast<DWORD>(v->Info.rcFrame.right - v->Info.rcFrame.left);
        fi.dwHeight = static_cast<DWORD>(v->Info.rcFrame.bottom - v->Info.rcFrame.top);
        fi.dwScale = v->Info.dwScale;
        fi.dwRate = v->Info.dwRate;
        fi.dwLength = Low32(v->WrittenSamples);
    }
    for (const TStreamState& s : FStreams)
        fi.dwSuggestedBufferSize = std::max({fi.dwSuggestedBufferSize, s.Info.dwSuggestedBufferSize, s.LargestChunk});
    std::memcpy(info, &fi, std::min<size_t>(static_cast<size_t>(size), sizeof fi));
    return S_OK;
}

HRESULT TAVIFileWriter::GetStream(IAVIStream** stream, DWORD fccType, LONG param) {
    return ComGuard([&] {
        if (!stream) return AVIERR_BADPARAM;
        *stream = nullptr;
        LONG seen = 0;
        for (size_t i = 0; i < FStreams.size(); ++i) {
            if (fccType != 0 && FStreams[i].Info.fccType != fccType) continue;
            if (seen++ != param) continue;
            auto* object = new TAVIStreamWriter(this, static_cast<int>(i));
            object->AddRef();
            *stream = object;
            return S_OK;
        }
        return AVIERR_NODATA;
    });
}

// ---------------------------------------------------------------------------
// Headers

std::vector<uint8_t> TAVIFileWriter::BuildHeader() const {
    const TPart* first = FParts.empty() || FParts[0].End == 0 ? nullptr : &FParts[0];
    const TStreamState* video = VideoStream();
    TRiffBytes h;
    h.U32(ckidRIFF);
    h.U32(first ? static_cast<uint32_t>(first->End - first->Start - ChunkHeaderSize) : 0);
    h.U32(formtypeAVI);

    size_t hdrl = h.BeginList(ckidLIST, listtypeHeader);
    uint32_t suggested = 0;
    uint64_t bytesPerSecond = 0;
    for (const TStreamState& s : FStreams) {
        uint32_t largest = std::max(s.Info.dwSuggestedBufferSize, s.LargestChunk);
        suggested = std::max(suggested, largest);
        if (s.Info.dwScale)
            bytesPerSecond += (s.SampleSize ? uint64_t(s.SampleSize) : uint64_t(largest)) * s.Info.dwRate / s.Info.dwScale;
    }
    size_t avih = h.BeginChunk(ckidMainHeader);
    uint32_t usPerFrame = video && video->Info.dwRate
                            ? Low32((uint64_t(video->Info.dwScale) * 1000000u + video->Info.dwRate / 2) / video->Info.dwRate)
                            : 0;
    int32_t width = 0, height = 0;
    if (video) {
        width = video->Info.rcFrame.right - video->Info.rcFrame.left;
        height = video->Info.rcFrame.bottom - video->Info.rcFrame.top;
        if ((width <= 0 || height <= 0) && video->Format.size() >= sizeof(BITMAPINFOHEADER)) {
            BITMAPINFOHEADER bi;
            std::memcpy(&bi, video->Format.data(), sizeof bi);
            width = bi.biWidth;
            height = bi.biHeight < 0 ? -bi.biHeight : bi.biHeight;
        }
    }
    h.U32(usPerFrame);
    h.U32(Low32(bytesPerSecond));
    h.U32(0);  // padding granularity
    h.U32(AVIF_HASINDEX);
    h.U32(video ? Low32(video->FirstPartChunks) : 0);  // frames of the first part only
    h.U32(0);                                          // initial frames
    h.U32(static_cast<uint32_t>(FStreams.size()));
    h.U32(suggested);
    h.U32(static_cast<uint32_t>(std::max(width, 0)));
    h.U32(static_cast<uint32_t>(std::max(height, 0)));
    h.Zeros(16);
    h.EndChunk(avih);

    for (const TStreamState& s : FStreams) {
        size_t strl = h.BeginList(ckidLIST, listtypeStream);
        size_t strh = h.BeginChunk(ckidStreamHeader);
        h.U32(s.Info.fccType);
        h.U32(s.Info.fccHandler);
        h.U32(s.Info.dwFlags);
        h.U16(s.Info.wPriority);
        h.U16(s.Info.wLanguage);
        h.U32(s.Info.dwInitialFrames);
        h.U32(s.Info.dwScale);
        h.U32(s.Info.dwRate);
        h.U32(s.Info.dwStart);
        h.U32(Low32(s.Length));
        h.U32(std::max(s.Info.dwSuggestedBufferSize, s.LargestChunk));
        h.U32(s.Info.dwQuality);
        h.U32(s.SampleSize ? s.SampleSize : s.Info.dwSampleSize);
        h.I16(s.Info.rcFrame.left);
        h.I16(s.Info.rcFrame.top);
        h.I16(s.Info.rcFrame.right);
        h.I16(s.Info.rcFrame.bottom);
        h.EndChunk(strh);

        size_t strf = h.BeginChunk(ckidStreamFormat);
        h.Bytes(s.Format.data(), s.Format.size());
        h.EndChunk(strf);

        // Fixed room for the super index; what it does not use is JUNK. A
        // stream without data has no index (an empty one is not valid).
        size_t room = ChunkHeaderSize + SuperIndexHeaderSize + size_t(SuperIndexEntrySize) * FLimits.SuperIndexEntries;
        size_t roomStart = h.Size();
        if (!s.SuperIndex.empty()) {
            size_t indx = h.BeginChunk(ckidSuperIndex);
            h.U16(SuperIndexEntrySize / 4);
            h.U8(0);
            h.U8(AVI_INDEX_OF_INDEXES);
            h.U32(static_cast<uint32_t>(s.SuperIndex.size()));
            h.U32(s.ChunkId);
            h.Zeros(12);
            for (const TSuperIndexEntry& e : s.SuperIndex) {
                h.U64(e.Offset);
                h.U32(e.Size);
                h.U32(e.Duration);
            }
            h.EndChunk(indx);
        }
        size_t rest = room - (h.Size() - roomStart);
        if (rest > 0) {
            size_t junk = h.BeginChunk(ckidJUNK);
            h.Zeros(rest - ChunkHeaderSize);
            h.EndChunk(junk);
        }
        h.EndChunk(strl);
    }

    size_t odml = h.BeginList(ckidLIST, listtypeODML);
    size_t dmlh = h.BeginChunk(ckidExtendedHeader);
    h.U32(video ? Low32(video->Length) : 0);
    h.Zeros(ExtendedHeaderSize - 4);
    h.EndChunk(dmlh);
    h.EndChunk(odml);
    h.EndChunk(hdrl);

    h.U32(ckidLIST);
    h.U32(first ? static_cast<uint32_t>(first->MoviEnd - first->MoviList - ChunkHeaderSize) : 4);
    h.U32(listtypeMovie);
    return std::move(h.B);
}

void TAVIFileWriter::LayOut() {
    FLaidOut = true;
    std::vector<uint8_t> header = BuildHeader();
    FParts.push_back({0, header.size() - ListHeaderSize});
    StartPartCounters();
    FBuffer.insert(FBuffer.end(), header.begin(), header.end());
}

void TAVIFileWriter::StartPartCounters() {
    FEntries.clear();
    FPartChunks.assign(FStreams.size(), 0);
    FPartIndexBytes = FParts.size() == 1 ? ChunkHeaderSize : 0;  // the empty idx1
}

bool TAVIFileWriter::StartPart() {
    uint64_t start = End();
    FParts.push_back({start, start + ListHeaderSize});
    StartPartCounters();
    TRiffBytes b;
    b.U32(ckidRIFF);
    b.U32(0);
    b.U32(formtypeAVIX);
    b.U32(ckidLIST);
    b.U32(0);
    b.U32(listtypeMovie);
    FBuffer.insert(FBuffer.end(), b.B.begin(), b.B.end());
    return true;
}

bool TAVIFileWriter::NextPart() {
    // Every stream must keep room for this part and the next.
    for (size_t s = 0; s < FStreams.size(); ++s)
        if (FStreams[s].SuperIndex.size() + (FPartChunks[s] ? 1 : 0) + 1 > FLimits.SuperIndexEntries) {
            FFull = true;
            return false;
        }
    if (!Flush() || !CompletePart(FEntries.size())) {
        Fail();
        return false;
    }
    return StartPart();
}

// ---------------------------------------------------------------------------
// Chunks

HRESULT TAVIFileWriter::WriteStream(int index, LONG samples, const void* data, LONG size, DWORD flags,
                                    LONG* samplesWritten, LONG* bytesWritten) {
    if (samplesWritten) *samplesWritten = 0;
    if (bytesWritten) *bytesWritten = 0;
    if (samples < 0 || size < 0 || (size > 0 && !data)) return AVIERR_BADPARAM;
    if (FFailed || FFull || FCompleted) return AVIERR_FILEWRITE;
    TStreamState& s = FStreams[static_cast<size_t>(index)];
    if (s.Format.empty()) return AVIERR_BADFORMAT;
    if (!FLaidOut) LayOut();

    uint32_t bytes = static_cast<uint32_t>(size);
    uint64_t moreIndex = StdIndexEntrySize + (FPartChunks[index] ? 0 : ChunkHeaderSize + StdIndexHeaderSize) +
                         (FParts.size() == 1 ? Idx1EntrySize : 0);
    uint64_t partEnd = End() + ChunkHeaderSize + Padded(bytes) + FPartIndexBytes + moreIndex;
    if (!FEntries.empty() && partEnd > FParts.back().Start + FLimits.PartSize) {
        if (!NextPart()) return AVIERR_FILEWRITE;
        moreIndex = StdIndexEntrySize + ChunkHeaderSize + StdIndexHeaderSize;
    }

    bool key = (flags & AVIIF_KEYFRAME) || s.SampleSize != 0;  // every block of audio is a key
    FEntries.push_back({static_cast<uint32_t>(End() - FParts.back().Start), bytes, static_cast<uint32_t>(samples),
                        static_cast<uint8_t>(index), key});
    ++FPartChunks[index];
    FPartIndexBytes += moreIndex;
    if (!AppendChunk(s.ChunkId, data, bytes)) {
        Fail();
        return AVIERR_FILEWRITE;
    }
    s.WrittenSamples += static_cast<uint64_t>(samples);
    s.LargestChunk = std::max(s.LargestChunk, bytes);
    if (samplesWritten) *samplesWritten = samples;
    if (bytesWritten) *bytesWritten = size;
    return S_OK;
}

bool TAVIFileWriter::AppendChunk(FOURCC id, const void* data, uint32_t size) {
    uint8_t header[ChunkHeaderSize];
    for (int i = 0; i < 4; ++i) {
        header[i] = static_cast<uint8_t>(id >> (8 * i));
        header[4 + i] = static_cast<uint8_t>(size >> (8 * i));
    }
    static const uint8_t pad = 0;
    if (size >= DirectWriteSize) {
        iovec v[4] = {{FBuffer.data(), FBuffer.size()},
                      {header, sizeof header},
                      {const_cast<void*>(data), size},
                      {const_cast<uint8_t*>(&pad), size & 1u}};
        bool ok = WriteVectors(v, 4);
        FBuffer.clear();
        return ok;
    }
    if (FBuffer.size() + ChunkHeaderSize + Padded(size) > OutputBufferSize && !Flush()) return false;
    FBuffer.insert(FBuffer.end(), header, header + sizeof header);
    const auto* p = static_cast<const uint8_t*>(data);
    FBuffer.insert(FBuffer.end(), p, p + size);
    if (size & 1) FBuffer.push_back(0);
    return true;
}

bool TAVIFileWriter::Flush() {
    if (FBuffer.empty()) return true;
    iovec v{FBuffer.data(), FBuffer.size()};
    bool ok = WriteVectors(&v, 1);
    FBuffer.clear();
    return ok;
}

bool TAVIFileWriter::WriteVectors(iovec* vectors, int count) {
    while (count > 0) {
        if (vectors->iov_len == 0) {
            ++vectors;
            --count;
            continue;
        }
        // At most MaxWriteSize bytes a call: the page cache takes large
        // writes in pieces far faster than whole.
        iovec piece[8];
        int pieces = 0;
        size_t bytes = 0;
        for (int i = 0; i < count && pieces < 8 && bytes < MaxWriteSize; ++i) {
            piece[pieces] = vectors[i];
            piece[pieces].iov_len = std::min(vectors[i].iov_len, MaxWriteSize - bytes);
            bytes += piece[pieces++].iov_len;
        }
        // Appends at an explicit offset: the indexes are placed with pwrite.
        ssize_t n = pwritev(FHandle, piece, pieces, static_cast<off_t>(FDurable));
        if (n < 0) {
            if (errno == EINTR) continue;
            return SystemCallFailed();
        }
        if (n == 0) return false;
        FDurable += static_cast<uint64_t>(n);
        auto left = static_cast<size_t>(n);
        while (count > 0 && left >= vectors->iov_len) {
            left -= vectors->iov_len;
            ++vectors;
            --count;
        }
        if (count > 0) {
            vectors->iov_base = static_cast<uint8_t*>(vectors->iov_base) + left;
            vectors->iov_len -= left;
        }
    }
    return true;
}

bool TAVIFileWriter::WriteAt(const void* data, size_t size, uint64_t offset) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        ssize_t n = pwrite(FHandle, p, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return SystemCallFailed();
        }
        if (n == 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
        FDurable = std::max(FDurable, offset);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Completion

// Writes the indexes of the first keep chunks of the last part after them,
// sets the part's sizes and ends the file there.
bool TAVIFileWriter::CompletePart(size_t keep) {
    TPart& part = FParts.back();
    const bool first = FParts.size() == 1;
    const uint64_t base = part.MoviList + ChunkHeaderSize;  // the 'movi' list type
    uint64_t chunkEnd = part.MoviList + ListHeaderSize;
    if (keep > 0) {
        const TChunkEntry& last = FEntries[keep - 1];
        chunkEnd = part.Start + last.Offset + ChunkHeaderSize + Padded(last.Size);
    }

    TRiffBytes out;
    std::vector<TSuperIndexEntry> added(FStreams.size(), TSuperIndexEntry{0, 0, 0});
    for (size_t s = 0; s < FStreams.size(); ++s) {
        uint32_t count = 0;
        for (size_t i = 0; i < keep; ++i) count += FEntries[i].Stream == s;
        if (count == 0) continue;
        uint64_t at = chunkEnd + out.Size();
        size_t ix = out.BeginChunk(FStreams[s].IndexId);
        out.U16(StdIndexEntrySize / 4);
        out.U8(0);
        out.U8(AVI_INDEX_OF_CHUNKS);
        out.U32(count);
        out.U32(FStreams[s].ChunkId);
        out.U64(base);
        out.U32(0);
        uint64_t duration = 0;
        for (size_t i = 0; i < keep; ++i) {
            const TChunkEntry& e = FEntries[i];
            if (e.Stream != s) continue;
            out.U32(static_cast<uint32_t>(part.Start + e.Offset + ChunkHeaderSize - base));
            out.U32(e.Size | (e.Key ? 0 : StdIndexNotKeyFrame));
            duration += e.Samples;
        }
        out.EndChunk(ix);
        added[s] = {at, static_cast<uint32_t>(chunkEnd + out.Size() - at), Low32(duration)};
    }
    const uint64_t moviEnd = chunkEnd + out.Size();
    if (first) {
        size_t idx1 = out.BeginChunk(ckidOldIndex);
        for (size_t i = 0; i < keep; ++i) {
            const TChunkEntry& e = FEntries[i];
            out.U32(FStreams[e.Stream].ChunkId);
            out.U32(e.Key ? AVIIF_KEYFRAME : 0);
            out.U32(static_cast<uint32_t>(part.Start + e.Offset - base));
            out.U32(e.Size);
        }
        out.EndChunk(idx1);
    }
    const uint64_t end = chunkEnd + out.Size();
    if (!WriteAt(out.B.data(), out.Size(), chunkEnd)) return false;
    uint8_t size[4];
    auto putSize = [&](uint64_t v) {
        for (int i = 0; i < 4; ++i) size[i] = static_cast<uint8_t>(v >> (8 * i));
    };
    putSize(end - part.Start - ChunkHeaderSize);
    if (!WriteAt(size, 4, part.Start + 4)) return false;
    putSize(moviEnd - part.MoviList - ChunkHeaderSize);
    if (!WriteAt(size, 4, part.MoviList + 4)) return false;
    // After a failure the file may hold a broken chunk beyond the indexes.
    if (ftruncate(FHandle, static_cast<off_t>(end)) != 0) return SystemCallFailed();

    part.End = end;
    part.MoviEnd = moviEnd;
    for (size_t i = 0; i < keep; ++i) {
        TStreamState& s = FStreams[FEntries[i].Stream];
        s.Length += FEntries[i].Samples;
        if (first) ++s.FirstPartChunks;
    }
    for (size_t s = 0; s < FStreams.size(); ++s)
        if (added[s].Size) FStreams[s].SuperIndex.push_back(added[s]);
    FDurable = end;
    FEntries.clear();
    return true;
}

// The file could reach FDurable bytes: keep the chunks that are wholly in it
// and leave room there for their indexes.
void TAVIFileWriter::CompleteAfterFailure() {
    FBuffer.clear();
    const TPart& part = FParts.back();
    const bool first = FParts.size() == 1;
    const uint64_t limit = FDurable;
    std::vector<uint32_t> counts(FStreams.size(), 0);
    uint64_t indexBytes = first ? ChunkHeaderSize : 0;
    size_t keep = 0;
    for (; keep < FEntries.size(); ++keep) {
        const TChunkEntry& e = FEntries[keep];
        uint64_t chunkEnd = part.Start + e.Offset + ChunkHeaderSize + Padded(e.Size);
        uint64_t more = StdIndexEntrySize + (counts[e.Stream] ? 0 : ChunkHeaderSize + StdIndexHeaderSize) +
                        (first ? Idx1EntrySize : 0);
        if (chunkEnd + indexBytes + more > limit) break;
        indexBytes += more;
        ++counts[e.Stream];
    }
    if (!first && keep == 0) {
        // Nothing of the last part survived: the file ends with the part before.
        uint64_t end = part.Start;
        FParts.pop_back();
        FEntries.clear();
        if (ftruncate(FHandle, static_cast<off_t>(end)) == 0) FDurable = end;
        return;
    }
    CompletePart(keep);
}

void TAVIFileWriter::Finish() noexcept {
    try {
        if (!FLaidOut) LayOut();
        if (!FFailed && !(Flush() && CompletePart(FEntries.size()))) Fail();
        if (FFailed) CompleteAfterFailure();
        std::vector<uint8_t> header = BuildHeader();
        if (!WriteAt(header.data(), header.size(), 0)) FFailed = true;
    } catch (...) {
        // Out of memory while completing: the file stays as far as it got.
        FFailed = true;
    }
}

}  // namespace

TAVIWriterLimits AVIWriterLimits() { return CurrentLimits; }

void SetAVIWriterLimits(const TAVIWriterLimits& limits) {
    CurrentLimits.PartSize = std::min(limits.PartSize, AVIWriterMaxPartSize);
    CurrentLimits.SuperIndexEntries = std::max<uint32_t>(limits.SuperIndexEntries, 1);
}

HRESULT AVIFileComplete(IAVIFile* file) {
    auto* writer = dynamic_cast<TAVIFileWriter*>(file);
    return writer ? writer->Complete() : AVIERR_UNSUPPORTED;
}

int AVIFileSystemError(IAVIFile* file) {
    auto* writer = dynamic_cast<TAVIFileWriter*>(file);
    return writer ? writer->SystemError() : 0;
}

namespace {

thread_local int OpenError = 0;

HRESULT OpenFailed(int error) {
    OpenError = error;
    return AVIERR_FILEOPEN;
}

// Opens path for writing under an exclusive advisory lock, held until the
// handle is closed; a file another writer holds is refused (EWOULDBLOCK).
// The old content goes only once the lock is ours.
int OpenLocked(const char* path) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        // No O_TRUNC and no following of a link: nothing is changed before the lock.
        int handle = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
        if (handle < 0) return -1;
        struct stat held, named;
        if (flock(handle, LOCK_EX | LOCK_NB) != 0 || fstat(handle, &held) != 0) {
            const int error = errno;
            close(handle);
            errno = error;
            return -1;
        }
        // The name may have been given to another file meanwhile: the lock must hold the named one.
        if (lstat(path, &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
            // Headers and indexes are patched in place: only a regular file can hold them.
            const int error = !S_ISREG(held.st_mode) ? ESPIPE : ftruncate(handle, 0) != 0 ? errno : 0;
            if (error == 0) return handle;
            close(handle);
            errno = error;
            return -1;
        }
        close(handle);
    }
    errno = EWOULDBLOCK;
    return -1;
}

}  // namespace

int AVIWriterOpenError() { return OpenError; }

HRESULT CreateAVIFileWriter(const char* path, IAVIFile** file) {
    OpenError = 0;
    if (!path || !file) return AVIERR_BADPARAM;
    *file = nullptr;
    int handle = OpenLocked(path);
    if (handle < 0) return OpenFailed(errno);
    HRESULT hr = ComGuard([&] {
        auto* writer = new TAVIFileWriter(handle, CurrentLimits);
        writer->AddRef();
        *file = writer;
        return S_OK;
    });
    if (FAILED(hr)) close(handle);
    return hr;
}
