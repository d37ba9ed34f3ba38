/*
 * Checks that StrToInt takes an optionally signed decimal up to the 32-bit limits, and throws
 * EConvertError for empty, padded, hexadecimal or overflowing text.
 */
#include <gtest/gtest.h>

#include <climits>

#include "base/Exceptions.h"
#include "base/Format.h"

TEST(StrToInt, StrictDecimal) {
    EXPECT_EQ(StrToInt("640"), 640);
    EXPECT_EQ(StrToInt("-5"), -5);
    EXPECT_EQ(StrToInt("+7"), 7);
    EXPECT_EQ(StrToInt("2147483647"), 2147483647);
    EXPECT_EQ(StrToInt("-2147483648"), INT32_MIN);
    for (const char* bad : {"", "-", "640\r", "6 4", "0x10", "2147483648", "99999999999999999999", "12a"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(StrToInt(bad), EConvertError);
    }
}
