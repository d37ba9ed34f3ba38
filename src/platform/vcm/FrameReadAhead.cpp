#include "platform/vcm/FrameReadAhead.h"

#include "platform/FFmpegLog.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// Pictures decoded ahead of the latest request.
constexpr size_t ReadAheadPictures = 4;
// Pictures held while earlier chunks may still give theirs; beyond this the
// earliest of those count as giving none.
constexpr size_t MaxHeldPictures = 32;
// How far a picture of a decoder that reorders may stand before the key frame
// it was decoded after (the leading pictures of an open group), in frames: a
// run started at a key frame answers from this far after it on.
constexpr int64_t MaxLeadingPictures = 16;
// Consecutive decoding failures that end reading as if the stream ended.
constexpr int MaxReceiveErrors = 64;

constexpr int64_t Unbounded = INT64_MAX;

}  // namespace

TFrameReadAhead::TFrameReadAhead(TCodecPtr codec, TICChunkSource& source, std::vector<uint32_t> palette)
    : FCodec(std::move(codec)), FSource(source), FLength(source.Length()), FFormatPalette(std::move(palette)),
      FPacket(NewPacket()), FFrame(NewFrame()) {
    const AVCodecDescriptor* d = avcodec_descriptor_get(FCodec->codec_id);
    FCodecReorders = !d || (d->props & AV_CODEC_PROP_REORDER);
}

TFrameReadAhead::~TFrameReadAhead() { StopThread(); }

// ---- Request side ----------------------------------------------------------

LRESULT TFrameReadAhead::PictureAt(int64_t position, AVFrame* picture) {
    if (position < 0 || position >= FLength) return ICERR_BADPARAM;
    std::unique_lock<std::mutex> lock(FLock);
    if (!CanServe(position)) {
        lock.unlock();
        Restart(position);
        lock.lock();
    }
    FWanted = position;
    FWakeReader.notify_one();
    FWakeRequester.wait(lock, [&] { return FFinished || FResolvedUpTo > position; });
    if (FFailure != ICERR_OK) return FFailure;
    // The picture standing at or before the position; older ones are done with.
    while (FPictures.size() >= 2 && FPictures[1].Position <= position) {
        FPictures.pop_front();
        FFloor = std::max(FFloor, FPictures.front().Position);
    }
    FWakeReader.notify_one();
    if (FUnreadable.count(position)) return ICERR_ERROR;
    if (FPictures.empty() || FPictures.front().Position > position) return ICERR_OK;
    return av_frame_ref(picture, FPictures.front().Frame.get()) < 0 ? ICERR_MEMORY : ICERR_OK;
}

// Under FLock.
bool TFrameReadAhead::CanServe(int64_t position) {
    if (!FRunning || FFailure != ICERR_OK || position < FFloor) return false;
    if (position <= FCursor) return true;
    // Ahead of the chunks read: from its own key frame when that lies beyond them.
    int64_t start = 0, trusted = 0;
    ChooseStart(position, start, trusted);
    return start <= FCursor;
}

// Until its first pictures, a decoder that can reorder is taken to.
bool TFrameReadAhead::Reorders() { return FCodecReorders && (!FObserved || FReordering); }

// The key frame to start from for a request, and the first position that a
// run started there places as a run from the stream's start would.
void TFrameReadAhead::ChooseStart(int64_t position, int64_t& start, int64_t& trustedFrom) {
    const int64_t margin = Reorders() ? MaxLeadingPictures : 0;
    int64_t key = FSource.KeyAtOrBefore(position);
    while (key > 0 && position - key < margin) key = FSource.KeyAtOrBefore(key - 1);
    // Before the first key frame, and from it, as the start of the stream.
    if (key <= 0 || FSource.KeyAtOrBefore(key - 1) < 0) {
        start = 0;
        trustedFrom = 0;
        return;
    }
    start = key;
    trustedFrom = key + margin;
}

void TFrameReadAhead::StopThread() {
    {
        std::lock_guard<std::mutex> lock(FLock);
        FStop = true;
    }
    FWakeReader.notify_all();
    if (FThread.joinable()) FThread.join();
    std::lock_guard<std::mutex> lock(FLock);
    FStop = false;
    FRunning = false;
}

void TFrameReadAhead::Restart(int64_t position) {
    StopThread();
    FPictures.clear();
    FHeld.clear();
    FFed.clear();
    FProduced.clear();
    avcodec_flush_buffers(FCodec.get());
    int64_t start = 0, trusted = 0;
    {
        std::lock_guard<std::mutex> lock(FLock);
        ChooseStart(position, start, trusted);
        FFinished = false;
        FFailure = ICERR_OK;
        FWanted = position;
        FCursor = start;
        FResolvedUpTo = start;
        // Pictures before the trusted position may stand elsewhere than a run from the start puts them.
        FFloor = trusted;
        FUnreadable.clear();
        FRunning = true;
    }
    FReadPosition = start;
    FDraining = false;
    FLastAssigned = start - 1;
    FSentPalette.clear();
    FThread = std::thread(&TFrameReadAhead::Run, this);
}

// ---- Reading thread -------------------------------------------------------

// Under FLock: the latest request is not answered yet, or fewer pictures than
// wanted wait beyond it.
bool TFrameReadAhead::NeedsMore() const {
    if (FResolvedUpTo <= FWanted) return true;
    size_t ahead = 0;
    for (auto it = FPictures.rbegin(); it != FPictures.rend() && it->Position > FWanted; ++it)
        if (++ahead >= ReadAheadPictures) return false;
    return true;
}

void TFrameReadAhead::Run() {
    try {
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(FLock);
                FWakeReader.wait(lock, [&] { return FStop || NeedsMore(); });
                if (FStop) return;
            }
            if (!Step()) return;
        }
    } catch (const std::bad_alloc&) {
        std::lock_guard<std::mutex> lock(FLock);
        FFailure = ICERR_MEMORY;
    } catch (...) {
        std::lock_guard<std::mutex> lock(FLock);
        FFailure = ICERR_INTERNAL;
    }
    std::lock_guard<std::mutex> lock(FLock);
    FFinished = true;
    FResolvedUpTo = Unbounded;
    FWakeRequester.notify_all();
}

// Reads and feeds one chunk (or the end of the stream) and takes what the
// decoder gives; false once the stream is over.
bool TFrameReadAhead::Step() {
    bool ended = false;
    if (FReadPosition < FLength) {
        const int64_t position = FReadPosition++;
        bool key = false;
        if (!FSource.ReadChunk(position, FChunk, key)) {
            std::lock_guard<std::mutex> lock(FLock);
            FUnreadable.insert(position);
        } else if (!FChunk.empty()) {
            Send(position, key);
        }
        ended = Receive();
    } else {
        if (!FDraining) {
            FDraining = true;
            avcodec_send_packet(FCodec.get(), nullptr);
        }
        ended = Receive();
        // A decoder that gives nothing more without saying so is over too.
        ended = ended || FDraining;
    }
    if (ended) {
        // What never came out gives no picture.
        FFed.clear();
        Assign(true);
        std::vector<TPicture> none;
        Publish(none, true);
        return false;
    }
    Assign(false);
    return true;
}

void TFrameReadAhead::AttachPalette(int64_t position) {
    uint32_t table[256];
    std::vector<uint32_t> wanted;
    if (FSource.ColourTableAt(position, table)) {
        wanted.resize(256);
        for (int i = 0; i < 256; ++i) wanted[i] = 0xFF000000u | (table[i] & 0xFFFFFF);
    } else {
        wanted = FFormatPalette;
    }
    if (wanted.empty() || wanted == FSentPalette) return;
    uint8_t* side = av_packet_new_side_data(FPacket.get(), AV_PKT_DATA_PALETTE, AVPALETTE_SIZE);
    if (!side) throw std::bad_alloc();
    std::memcpy(side, wanted.data(), AVPALETTE_SIZE);
    FSentPalette = std::move(wanted);
}

void TFrameReadAhead::Send(int64_t position, bool key) {
    if (FChunk.size() > size_t(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) return;
    if (av_new_packet(FPacket.get(), int(FChunk.size())) < 0) throw std::bad_alloc();
    std::memcpy(FPacket->data, FChunk.data(), FChunk.size());
    FPacket->pts = position;
    FPacket->dts = position;
    if (key) FPacket->flags |= AV_PKT_FLAG_KEY;
    AttachPalette(position);
    int rc;
    while ((rc = avcodec_send_packet(FCodec.get(), FPacket.get())) == AVERROR(EAGAIN)) {
        if (Receive()) break;
    }
    av_packet_unref(FPacket.get());
    if (rc == AVERROR(ENOMEM)) throw std::bad_alloc();
    // A chunk the decoder refuses gives no picture: the frame shows the one before.
    if (rc >= 0) FFed.insert(position);
}

// Takes every picture the decoder has ready; true when it has no more to give.
bool TFrameReadAhead::Receive() {
    int errors = 0;
    for (;;) {
        const int rc = avcodec_receive_frame(FCodec.get(), FFrame.get());
        if (rc >= 0) {
            TFramePtr picture = NewFrame();
            av_frame_move_ref(picture.get(), FFrame.get());
            Produce(std::move(picture));
            errors = 0;
            continue;
        }
        if (rc == AVERROR(EAGAIN)) return false;
        if (rc == AVERROR_EOF) return true;
        if (rc == AVERROR(ENOMEM)) throw std::bad_alloc();
        // A damaged picture is lost; the others still come.
        if (++errors > MaxReceiveErrors) return true;
    }
}

// A picture out of the decoder, in display order, carrying the position of
// the chunk it was coded in. Its place is the smallest position among the
// chunks whose pictures are still to be placed; a picture that is not a
// B-picture comes after every picture coded before it, so chunks before its
// own that gave nothing never will.
void TFrameReadAhead::Produce(TFramePtr frame) {
    int64_t chunk = frame->pts;
    if (chunk == AV_NOPTS_VALUE) chunk = FFed.empty() ? FLastAssigned + 1 : *FFed.begin();
    FFed.erase(chunk);
    if (frame->pict_type == AV_PICTURE_TYPE_B || frame->pict_type == AV_PICTURE_TYPE_BI)
        FSeenB = true;
    else
        FFed.erase(FFed.begin(), FFed.lower_bound(chunk));
    FHeld.push_back({chunk, std::move(frame)});
    FProduced.insert(chunk);
}

void TFrameReadAhead::Assign(bool final) {
    std::vector<TPicture> assigned;
    while (!FHeld.empty()) {
        const int64_t smallest = *FProduced.begin();
        if (!final && !FFed.empty() && *FFed.begin() < smallest) {
            if (FHeld.size() <= MaxHeldPictures) break;
            FFed.erase(FFed.begin(), FFed.lower_bound(smallest));
        }
        FProduced.erase(FProduced.begin());
        FLastAssigned = std::max(smallest, FLastAssigned + 1);
        assigned.push_back({FLastAssigned, std::move(FHeld.front().Frame)});
        FHeld.pop_front();
    }
    Publish(assigned, false);
}

void TFrameReadAhead::Publish(std::vector<TPicture>& assigned, bool finished) {
    int64_t resolved = FReadPosition;
    if (!FFed.empty()) resolved = std::min(resolved, *FFed.begin());
    if (!FProduced.empty()) resolved = std::min(resolved, *FProduced.begin());
    resolved = std::max(resolved, FLastAssigned + 1);
    const bool observed = !assigned.empty();
    const bool reordering = FSeenB || FCodec->has_b_frames > 0;
    std::lock_guard<std::mutex> lock(FLock);
    for (TPicture& p : assigned) FPictures.push_back(std::move(p));
    assigned.clear();
    FCursor = FReadPosition;
    FResolvedUpTo = finished ? Unbounded : resolved;
    if (observed) FObserved = true;
    FReordering = FReordering || reordering;
    if (finished) FFinished = true;
    FWakeRequester.notify_all();
}
