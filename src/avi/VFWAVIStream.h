// One parsed stream of a TAVIFileReader as a read-only IAVIStream, so that
// the frame decompressor can decode a stream the program parsed itself.
#pragma once

#include <cstdint>

#include "avi/AVIFileReader.h"
#include "platform/avifile/AVIFile.h"

class TVFWAVIStream : public TComObject<IAVIStream> {
public:
    // The reader is not owned and must outlive the object.
    TVFWAVIStream(TAVIFileReader& reader, int32_t stream) : FReader(reader), FStream(stream) {}

    HRESULT Create(intptr_t lParam1, intptr_t lParam2) override;
    HRESULT Info(AVISTREAMINFOW* info, LONG size) override;
    LONG FindSample(LONG position, LONG flags) override;
    HRESULT ReadFormat(LONG position, void* format, LONG* size) override;
    HRESULT SetFormat(LONG position, const void* format, LONG size) override;
    HRESULT Read(LONG start, LONG samples, void* buffer, LONG bufferSize, LONG* bytesRead, LONG* samplesRead) override;
    HRESULT Write(LONG start, LONG samples, const void* buffer, LONG bufferSize, DWORD flags, LONG* samplesWritten,
                  LONG* bytesWritten) override;
    HRESULT Delete(LONG start, LONG samples) override;
    HRESULT ReadData(DWORD fcc, void* data, LONG* size) override;
    HRESULT WriteData(DWORD fcc, const void* data, LONG size) override;
    HRESULT SetInfo(AVISTREAMINFOW* info, LONG size) override;

private:
    TAVIFileReader& FReader;
    int32_t FStream;
};

// The stream that key selects (index or type, as StreamRecordAt) with one
// reference held by the caller. Raises EAVIFileError when there is none.
IAVIStream* CreateStreamInterface(TAVIFileReader& reader, int32_t key);
