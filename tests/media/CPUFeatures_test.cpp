// Processor features, the clamp table and the block copy.
#include <gtest/gtest.h>

#include <cpuid.h>

#include <numeric>
#include <vector>

#include "media/CPUFeatures.h"

TEST(CPUFeatures, MMXFollowsTheProcessor) {
    unsigned eax, ebx, ecx, edx = 0;
    // __get_cpuid returns 0 when leaf 1 is unsupported, and the && then skips the edx test, so
    // such a processor counts as having no MMX. Bit 23 of edx is the MMX flag.
    bool mmx = __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (edx & (1u << 23));
    EXPECT_EQ(EnabledFeatures.MMX, mmx);
    InitializeCPUFeatures();  // a second start-up changes nothing
    EXPECT_EQ(EnabledFeatures.MMX, mmx);
}

TEST(CPUFeatures, ClampTableEntries) {
    struct Case {
        int v, expected;
    } cases[] = {{-2048, 0}, {-5, 0}, {-1, 0}, {0, 0}, {128, 128}, {255, 255}, {256, 255}, {300, 255}, {2048, 255}};
    // Adding the offset turns a signed value into a valid index: -5 reads
    // ClampTable[ClampTableOffset - 5].
    for (const Case& c : cases) EXPECT_EQ(ClampTable[ClampTableOffset + c.v], c.expected) << c.v;
    EXPECT_EQ(sizeof ClampTable / sizeof ClampTable[0], 4097u);
}

TEST(CPUFeatures, FastCopyCopiesExactlyCountBytesWithAndWithoutMMX) {
    // EnabledFeatures is shared by the whole process, so the detected value is kept here and put
    // back at the end.
    const bool detected = EnabledFeatures.MMX;
    std::vector<uint8_t> source(40);
    std::iota(source.begin(), source.end(), uint8_t(1));
    for (bool mmx : {true, false}) {
        EnabledFeatures.MMX = mmx;
        for (int64_t count : {int64_t(13), int64_t(8), int64_t(1), int64_t(0), int64_t(-3)}) {
            std::vector<uint8_t> dest(40, 0xEE);
            FastCopy(source.data() + 1, dest.data() + 3, count);
            for (int64_t i = 0; i < 40; ++i) {
                // Destination byte 3 comes from source byte 1, hence i - 2. For counts 0 and -3
                // the range is empty and all 40 bytes must stay 0xEE.
                bool copied = i >= 3 && i < 3 + count;
                EXPECT_EQ(dest[size_t(i)], copied ? source[size_t(i - 2)] : 0xEE) << "count " << count << " at " << i;
            }
        }
    }
    EnabledFeatures.MMX = detected;
}
