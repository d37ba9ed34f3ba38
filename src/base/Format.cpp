/*
 * Formats text printf-style at whatever length the result needs, and parses strict 32-bit
 * integers.
 */
#include "base/Format.h"

#include <cstdio>
#include <limits>
#include <vector>

#include "base/Exceptions.h"
#include "base/Messages.h"

std::string FormatV(const char* format, va_list args) {
    va_list copy;
    // The first vsnprintf uses up the list it is given; args must stay unread for the second pass
    // over a long text.
    va_copy(copy, args);
    char small[256];
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return std::string();
    // n leaves out the terminating zero: 255 characters still fit, 256 go to the larger buffer.
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::vector<char> big(static_cast<size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), format, args);
    return std::string(big.data(), static_cast<size_t>(n));
}

std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string s = FormatV(format, args);
    va_end(args);
    return s;
}

int32_t StrToInt(std::string_view text) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    bool valid = i < text.size();
    int64_t value = 0;
    for (; valid && i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            valid = false;
            break;
        }
        value = value * 10 + (text[i] - '0');
        // The limit is one above the maximum because the sign is applied later: 2147483648 must
        // pass for -2147483648 to be accepted. Stopping here also keeps long digit strings from
        // overflowing the 64-bit value.
        if (value > static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1) valid = false;
    }
    if (negative) value = -value;
    if (!valid || value > std::numeric_limits<int32_t>::max() || value < std::numeric_limits<int32_t>::min())
        throw EConvertError(Format(Tr(SInvalidInteger), std::string(text).c_str()));
    return static_cast<int32_t>(value);
}
