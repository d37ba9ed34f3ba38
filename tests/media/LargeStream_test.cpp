// 64-bit file streams over POSIX descriptors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "base/Exceptions.h"
#include "base/Streams.h"
#include "media/LargeStream.h"
#include "support/TestSupport.h"

namespace {

// The low hexadecimal digit is 0 here and 2 in ReadWrite, so the two modes differ in access as
// well as in sharing.
constexpr uint16_t ReadShared = 0x20;  // read, others may read: every caller's mode
constexpr uint16_t ReadWrite = 2;

}  // namespace

TEST(LargeStream, SizeKeepsThePositionAndReadBufferIsExact) {
    TTempDir dir;
    std::string path = dir.File("data.bin");
    WriteFileBytes(path, {1, 2, 3, 4, 5, 6, 7});
    TLargeFileStream s(path, ReadShared);
    // A position other than 0 shows whether GetSize, if it seeks to the end to measure, comes back
    // to where it was.
    s.SetPosition(3);
    EXPECT_EQ(s.GetSize(), 7);
    EXPECT_EQ(s.GetPosition(), 3);

    uint8_t buf[8] = {};
    s.ReadBuffer(buf, 2);
    EXPECT_EQ(buf[0], 4);
    EXPECT_EQ(buf[1], 5);
    // Across the end: the bytes that were there are consumed, then the read error.
    try {
        // The position is 5 of 7, so two of the four bytes asked for exist. They land in buf[0]
        // and buf[1] before the throw, and the position stays at the end.
        s.ReadBuffer(buf, 4);
        FAIL() << "no exception";
    } catch (const EReadError& e) {
        EXPECT_STREQ(e.what(), SReadError);
    }
    EXPECT_EQ(buf[0], 6);
    EXPECT_EQ(buf[1], 7);
    EXPECT_EQ(s.GetPosition(), 7);
    s.ReadBuffer(buf, 0);  // a count of 0 never raises, even at the end
    EXPECT_EQ(s.Read(buf, 4), 0);
    EXPECT_EQ(s.Write(buf, 1), 0);  // opened for reading: the write fails quietly
    // The origin comes first and the offset second: this asks for one byte before the start, and
    // the failure is returned as -1, not thrown.
    EXPECT_EQ(s.Seek(0, -1), -1);
    EXPECT_EQ(s.Seek(7, 0), -1);  // no such origin
}

TEST(LargeStream, SeeksBeyondFourGigabytesOnASparseFile) {
    TTempDir dir;
    std::string path = dir.File("sparse.bin");
    // 9 GiB and 3 bytes. ftruncate sets the length without writing data, so the holes need hardly
    // any disk space where the file system supports them.
    const int64_t size = (int64_t(9) << 30) + 3;
    {
        TLargeFileStream create(path, fmCreate);
        ASSERT_EQ(ftruncate(create.Handle(), size), 0);
        // The low 32 bits of this offset are just 17, so an offset cut to 32 bits would return 17
        // and fail the comparison.
        const int64_t far = (int64_t(4) << 30) + 17;
        ASSERT_EQ(create.Seek(0, far), far);
        ASSERT_EQ(create.Write("KOMRI", 5), 5);
        // Low 32 bits all ones is a position like any other.
        ASSERT_EQ(create.Seek(0, 0x1FFFFFFFFLL), 0x1FFFFFFFFLL);
        ASSERT_EQ(create.Write("!", 1), 1);
    }
    TLargeFileStream s(path, ReadShared);
    EXPECT_EQ(s.GetSize(), size);
    EXPECT_EQ(s.Seek(2, -3), (int64_t(9) << 30));
    EXPECT_EQ(s.Seek(0, (int64_t(4) << 30) + 17), (int64_t(4) << 30) + 17);
    char text[6] = {};
    s.ReadBuffer(text, 5);
    EXPECT_STREQ(text, "KOMRI");
    // Reading five bytes left the position at 4 GiB + 22, so this relative step is 4 GiB - 23,
    // itself too large for a signed 32-bit offset.
    EXPECT_EQ(s.Seek(1, 0x1FFFFFFFFLL - s.GetPosition()), 0x1FFFFFFFFLL);
    s.ReadBuffer(text, 1);
    EXPECT_EQ(text[0], '!');
}

TEST(LargeStream, OpenAndCreateErrorsNameTheFile) {
    TTempDir dir;
    std::string missing = dir.File("missing.avi");
    try {
        TLargeFileStream s(missing, ReadShared);
        FAIL() << "no exception";
    } catch (const EFOpenError& e) {
        EXPECT_EQ(e.Message(), "ファイル " + missing + " を開けません");
    }
    std::string noFolder = dir.File("no/such/out.avi");
    try {
        TLargeFileStream s(noFolder, fmCreate);
        FAIL() << "no exception";
    } catch (const EFCreateError& e) {
        EXPECT_EQ(e.Message(), "ファイル " + noFolder + " を作成できません");
    }
    // POSIX open() accepts a folder for reading, so this refusal needs more than a check of the
    // descriptor it returns.
    EXPECT_THROW(TLargeFileStream(dir.Path(), ReadShared), EFOpenError);
}

TEST(LargeStream, CreateReplacesAndHandleStreamLeavesTheDescriptorOpen) {
    TTempDir dir;
    std::string path = dir.File("out.bin");
    WriteFileText(path, "old contents");
    {
        TLargeFileStream s(path, fmCreate);
        EXPECT_EQ(s.GetSize(), 0);
        EXPECT_EQ(s.Write("new", 3), 3);
    }
    EXPECT_EQ(ReadFileBytes(path), (std::vector<uint8_t>{'n', 'e', 'w'}));

    // The test owns this descriptor. TLargeHandleStream borrows it, and the lseek after the scope
    // would return -1 if the stream had closed it.
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    {
        TLargeHandleStream s(fd);
        EXPECT_EQ(s.Seek(2, 0), 3);
        EXPECT_EQ(s.Write("er", 2), 2);
    }
    EXPECT_EQ(lseek(fd, 0, SEEK_END), 5);  // still open
    close(fd);
    {
        // ReadWrite keeps the contents, unlike fmCreate: "new" from the first stream and "er" from
        // the second are both there.
        TLargeFileStream s(path, ReadWrite);
        uint8_t b[5];
        s.ReadBuffer(b, 5);
        EXPECT_EQ(std::string(b, b + 5), "newer");
    }
}
