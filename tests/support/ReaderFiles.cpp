/*
 * Opens a media file through a plug-in's function table and hands its frames and samples to tests
 * as plain byte vectors. The constructor fills the table, opens the file and takes the video
 * record, and Rows, Stride and the frame reads take their sizes from that record, so they need a
 * successful open first. The audio calls ask for a fresh record instead. A failed open does not
 * throw: its code stays in Status, and the destructor then closes nothing.
 */
#include "support/ReaderFiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "readers/KOMRI_Plugin.h"
#include "support/TestSupport.h"

TKM_PluginClass BuiltinReaderClass(const std::string& name) {
    for (const TKM_PluginClass& c : BuiltinReaderClasses())
        if (name == c.Name) return c;
    throw std::runtime_error("no built-in reader " + name);
}

TReaderFile::TReaderFile(const TKM_PluginClass& reader, const std::string& path) : Class(reader) {
    Table.Size = sizeof Table;
    if (Class.GetPluginFunc(&Table) != 0) throw std::runtime_error(std::string("GetPluginFunc of ") + Class.Name);
    if (Class.GetPluginFuncEx) ReadEx = reinterpret_cast<KMReadExFunc>(Class.GetPluginFuncEx(KM_FUNC_READEX));
    Status = Table.Open(path.c_str(), &Handle);
    if (Status != 0) {
        Handle = 0;
        return;
    }
    // The answer is kept but not checked here, so a file for which the reader gives no video
    // record still counts as opened.
    Video.Size = sizeof Video;
    VideoStatus = Table.QueryStreamInfo(Handle, KM_STREAM_VIDEO, &Video);
}

TReaderFile::TReaderFile(const std::string& reader, const std::string& path)
    : TReaderFile(BuiltinReaderClass(reader), path) {}

TReaderFile::~TReaderFile() {
    if (Opened()) {
        EXPECT_EQ(Table.Close(Handle), 0u);
    }
}

uint32_t TReaderFile::Streams() {
    FileInfoRecord info{sizeof info, 0};
    return Table.QueryFileInfo(Handle, &info) == 0 ? info.Streams : 0;
}

VideoStreamInfoRecord TReaderFile::VideoInfo() {
    VideoStreamInfoRecord info{};
    info.Size = sizeof info;
    EXPECT_EQ(Table.QueryStreamInfo(Handle, KM_STREAM_VIDEO, &info), 0u);
    return info;
}

AudioStreamInfoRecord TReaderFile::AudioInfo() {
    AudioStreamInfoRecord info{};
    info.Size = sizeof info;
    EXPECT_EQ(Table.QueryStreamInfo(Handle, KM_STREAM_AUDIO, &info), 0u);
    return info;
}

// A negative height still gives a row count: -48 means 48 rows.
int32_t TReaderFile::Rows() const { return std::abs(int32_t(Video.Height)); }

int32_t TReaderFile::Stride() const { return int32_t(DIBStride(int32_t(Video.Width))); }

// Options need a reader that has ReadEx. The picture is filled even when the read fails, and rows
// the reader did not touch come out as zeros, so callers must look at the status.
uint32_t TReaderFile::ReadFrame(uint64_t frame, std::vector<uint8_t>& picture, const TFrameRequest& how) {
    const size_t rowBytes = size_t(Video.Width) * 3;
    const size_t pitch = how.Rows == TFrameRows::TopDownPacked ? rowBytes : size_t(Stride());
    std::vector<uint8_t> rows(pitch * Rows(), 0);
    VideoReadRequest r{};
    r.Size = how.Size;
    r.FrameNumber = frame;
    r.Buffer = rows.data();
    r.Pitch = int32_t(pitch);
    // Row 0 is the top row, which a bottom-up bitmap keeps last in memory. With a pitch of 16 and
    // 48 rows the buffer starts at offset 752 and each step goes back 16 bytes, ending at offset
    // 0.
    if (how.Rows == TFrameRows::BottomUpBitmap && Rows() > 0) {
        r.Buffer = rows.data() + pitch * (Rows() - 1);
        r.Pitch = -int32_t(pitch);
    }
    const uint32_t status =
        how.Options ? ReadEx(Handle, KM_STREAM_VIDEO, &r, how.Options) : Table.Read(Handle, KM_STREAM_VIDEO, &r);
    picture.clear();
    // Walking by the request's own start and signed pitch gives top-down rows for all three
    // layouts, and copying rowBytes drops the padding.
    for (int32_t y = 0; y < Rows(); ++y) {
        const uint8_t* row = static_cast<const uint8_t*>(r.Buffer) + int64_t(y) * r.Pitch;
        picture.insert(picture.end(), row, row + rowBytes);
    }
    return status;
}

std::vector<std::vector<uint8_t>> TReaderFile::ReadAllFrames() {
    std::vector<std::vector<uint8_t>> frames(Video.Length);
    for (uint64_t i = 0; i < Video.Length; ++i)
        if (ReadFrame(i, frames[i]) != 0) frames[i].clear();
    return frames;
}

uint32_t TReaderFile::ReadAudio(uint64_t position, uint32_t count, std::vector<uint8_t>& buffer, uint32_t& samplesRead) {
    AudioReadRequest r{};
    r.Size = sizeof r;
    r.SamplePosition = position;
    r.SampleCount = count;
    r.BufferSize = static_cast<uint32_t>(buffer.size());
    r.Buffer = buffer.data();
    // A count the reader leaves unset then shows up as 12345 instead of passing for a plausible 0.
    r.SamplesRead = 12345;  // the reader sets it
    const uint32_t status = Table.Read(Handle, KM_STREAM_AUDIO, &r);
    samplesRead = r.SamplesRead;
    return status;
}

std::vector<uint8_t> TReaderFile::ReadAllAudio(uint64_t position, uint32_t framesPerRead) {
    const AudioStreamInfoRecord info = AudioInfo();
    std::vector<uint8_t> out;
    if (info.BlockAlign == 0) return out;
    // With a BlockAlign of 4 the default is 16384 sample frames a read.
    const uint32_t frames = framesPerRead ? framesPerRead : 65536 / info.BlockAlign;
    std::vector<uint8_t> buffer(size_t(frames) * info.BlockAlign);
    // The guard ends the loop after 100000 reads, however little each one delivers.
    for (int guard = 0; guard < 100000 && position < info.Length; ++guard) {
        uint32_t got = 0;
        if (ReadAudio(position, frames, buffer, got) != 0 || got == 0) break;
        out.insert(out.end(), buffer.begin(), buffer.begin() + size_t(got) * info.BlockAlign);
        position += got;
    }
    return out;
}
