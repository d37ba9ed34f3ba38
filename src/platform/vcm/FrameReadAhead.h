// Reading ahead for one decompressor: a thread reads the stream's chunks from
// a key frame on, feeds them to the decoder with their positions as
// timestamps, and gives the decoded pictures, which come out in display
// order, the positions they stand at. Chunks are fed in order; a request
// that the pictures at hand cannot answer stops the thread, flushes the
// decoder and starts it again at a key frame before the request.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/FFmpegObjects.h"
#include "platform/vcm/VCM.h"

class TFrameReadAhead {
public:
    // Takes the opened decoder; palette: the input format's colours (ARGB,
    // 256 of them) for a palettised stream, else empty.
    TFrameReadAhead(TCodecPtr codec, TICChunkSource& source, std::vector<uint32_t> palette);
    ~TFrameReadAhead();
    TFrameReadAhead(const TFrameReadAhead&) = delete;
    TFrameReadAhead& operator=(const TFrameReadAhead&) = delete;

    // The picture that frame `position` shows, as a new reference in picture:
    // ICERR_OK; ICERR_OK with picture left empty when no picture comes before
    // it (black); an ICERR code when its chunk could not be read or decoding
    // failed.
    LRESULT PictureAt(int64_t position, AVFrame* picture);

private:
    struct TPicture {
        int64_t Position;  // assigned: where it stands; held: the chunk it came from
        TFramePtr Frame;
    };

    // Request side.
    bool CanServe(int64_t position);
    void Restart(int64_t position);
    void StopThread();
    void ChooseStart(int64_t position, int64_t& start, int64_t& trustedFrom);
    bool Reorders();

    // Reading thread.
    void Run();
    bool NeedsMore() const;
    bool Step();
    void Send(int64_t position, bool key);
    bool Receive();
    void Produce(TFramePtr frame);
    void Assign(bool final);
    void Publish(std::vector<TPicture>& assigned, bool finished);
    void AttachPalette(int64_t position);

    TCodecPtr FCodec;
    TICChunkSource& FSource;
    const int64_t FLength;
    const std::vector<uint32_t> FFormatPalette;
    bool FCodecReorders = true;

    // Shared between the two sides, under FLock.
    std::mutex FLock;
    std::condition_variable FWakeReader, FWakeRequester;
    std::thread FThread;
    bool FRunning = false;
    bool FStop = false;
    bool FFinished = false;
    LRESULT FFailure = ICERR_OK;
    int64_t FWanted = 0;
    int64_t FCursor = 0;         // next position the thread reads
    int64_t FResolvedUpTo = 0;   // no picture still to come stands before this
    // The first request answered: pictures from here on stand where reading
    // from the start puts them, and the oldest picture kept stands here or before.
    int64_t FFloor = 0;
    bool FObserved = false;      // the decoder has given pictures
    bool FReordering = false;    // and shown that it reorders
    std::deque<TPicture> FPictures;  // assigned, in position order
    std::set<int64_t> FUnreadable;

    // The thread's own.
    int64_t FReadPosition = 0;
    bool FDraining = false;
    std::set<int64_t> FFed;          // fed, no picture out yet, not known to give none
    std::deque<TPicture> FHeld;      // out of the decoder, position not yet certain
    std::multiset<int64_t> FProduced;  // chunks of the held pictures
    int64_t FLastAssigned = -1;
    bool FSeenB = false;
    std::vector<uint8_t> FChunk;
    std::vector<uint32_t> FSentPalette;
    TPacketPtr FPacket;
    TFramePtr FFrame;
};
