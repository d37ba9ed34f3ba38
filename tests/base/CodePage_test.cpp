/*
 * Checks that text survives UTF-8 to UTF-16 and back, and that lone surrogates become U+FFFD.
 */
#include <gtest/gtest.h>

#include "base/CodePage.h"

TEST(CodePage, WideAndBackAgain) {
    const char* texts[] = {"", "Input", "変換", "a\xF0\x9F\x8E\xA5z"};  // the last has a character beyond U+FFFF
    for (const char* text : texts) EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(text)), text);
    // Beyond U+FFFF a character takes two units.
    EXPECT_EQ(Utf8ToUtf16("\xF0\x9F\x8E\xA5").size(), 2u);
}

TEST(CodePage, UnpairedSurrogatesBecomeReplacementCharacters) {
    const std::u16string lone = {u'a', char16_t(0xD800), u'b', char16_t(0xDC00)};
    EXPECT_EQ(Utf16ToUtf8(lone), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}
