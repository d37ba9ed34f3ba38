// Streams with 64-bit sizes and positions over an operating-system file
// descriptor, for files beyond 4 GiB.
#pragma once

#include <cstdint>
#include <string>

class TLargeStream {
public:
    virtual ~TLargeStream() = default;
    virtual int64_t GetSize();
    virtual int32_t Read(void* buffer, int32_t count) = 0;
    virtual int32_t Write(const void* buffer, int32_t count) = 0;
    // Origins: 0 from the beginning, 1 from the current position, 2 from the end.
    // The new position, or -1 on failure.
    virtual int64_t Seek(uint16_t origin, int64_t offset) = 0;

    void SetPosition(int64_t position) { Seek(0, position); }
    int64_t GetPosition() { return Seek(1, 0); }
    // Reads exactly count bytes or raises EReadError.
    void ReadBuffer(void* buffer, int32_t count);
};

class TLargeRandomStream : public TLargeStream {};

// Over a descriptor that it does not own.
class TLargeHandleStream : public TLargeRandomStream {
public:
    explicit TLargeHandleStream(int handle) : FHandle(handle) {}
    int32_t Read(void* buffer, int32_t count) override;
    int32_t Write(const void* buffer, int32_t count) override;
    int64_t Seek(uint16_t origin, int64_t offset) override;
    int Handle() const { return FHandle; }

protected:
    int FHandle;
};

// Opens (or with mode 0xFFFF creates) a named file and owns its descriptor.
// Raises EFCreateError / EFOpenError.
class TLargeFileStream : public TLargeHandleStream {
public:
    TLargeFileStream(const std::string& fileName, uint16_t mode);
    ~TLargeFileStream() override;
    TLargeFileStream(const TLargeFileStream&) = delete;
    TLargeFileStream& operator=(const TLargeFileStream&) = delete;
};
