// A large stream over bytes in memory that counts its reads, for the
// parser's tests.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "media/LargeStream.h"

// A large stream over bytes in memory that counts its reads.
class TBytesLargeStream : public TLargeStream {
public:
    explicit TBytesLargeStream(std::vector<uint8_t> bytes) : FBytes(std::move(bytes)) {}
    int32_t Read(void* buffer, int32_t count) override {
        ++ReadCount;
        // Widens the gap between a seek and its read, for the tests of the lock.
        if (YieldOnRead) std::this_thread::yield();
        if (count <= 0 || FPosition >= static_cast<int64_t>(FBytes.size())) return 0;
        const auto n = static_cast<int32_t>(std::min<int64_t>(count, static_cast<int64_t>(FBytes.size()) - FPosition));
        std::memcpy(buffer, FBytes.data() + FPosition, static_cast<size_t>(n));
        FPosition += n;
        return n;
    }
    int32_t Write(const void*, int32_t) override { return 0; }
    int64_t Seek(uint16_t origin, int64_t offset) override {
        const int64_t base = origin == 0 ? 0 : origin == 1 ? FPosition : static_cast<int64_t>(FBytes.size());
        if (origin > 2 || base + offset < 0) return -1;
        FPosition = base + offset;
        return FPosition;
    }
    const std::vector<uint8_t>& Bytes() const { return FBytes; }
    std::atomic<int64_t> ReadCount{0};
    bool YieldOnRead = false;

private:
    std::vector<uint8_t> FBytes;
    int64_t FPosition = 0;
};
