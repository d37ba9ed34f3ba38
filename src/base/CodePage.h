// Conversions between the program's 8-bit text (UTF-8 here) and the UTF-16
// text of the platform's wide-character records.
#pragma once

#include <string>
#include <string_view>

// Malformed bytes become U+FFFD; characters beyond U+FFFF become surrogate pairs.
std::u16string Utf8ToUtf16(std::string_view text);
// Unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);
