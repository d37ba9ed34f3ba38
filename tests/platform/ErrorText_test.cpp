/*
 * Checks how result codes turn into text: AMGetErrorTextA for the DirectShow codes, FormatMessageA
 * for generic and system ones, and HResultFromErrno for turning errno values into such codes. Both
 * text functions fill the caller's buffer and return the length written, with 0 for a code they
 * don't know or arguments they can't use. The tests therefore check the count together with the
 * buffer's content.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/System.h"
#include "platform/graph/DShow.h"
#include "platform/graph/ErrorText.h"

TEST(AMGetErrorText, KnownCodesFitTheBufferAtACharacterBoundary) {
    char buffer[256];
    const DWORD n = AMGetErrorTextA(VFW_E_NOT_STOPPED, buffer, sizeof buffer);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(std::strlen(buffer), n);
    const std::string full = buffer;

    // Each Japanese character is three bytes: 8 bytes hold two of them.
    char small[8];
    // One byte goes to the terminator, leaving 7; a third character would need 9. A cut text still
    // returns its length, not 0.
    EXPECT_EQ(AMGetErrorTextA(VFW_E_NOT_STOPPED, small, sizeof small), 6u);
    EXPECT_EQ(std::string(small), full.substr(0, 6));

    EXPECT_EQ(AMGetErrorTextA(E_FAIL, buffer, sizeof buffer), 0u);  // not one of its codes
    EXPECT_EQ(AMGetErrorTextA(VFW_E_NOT_STOPPED, nullptr, 10), 0u);
    EXPECT_EQ(AMGetErrorTextA(VFW_E_NOT_STOPPED, buffer, 0), 0u);
}

TEST(AMGetErrorText, EveryCodeTheFrameworkReturnsHasAText) {
    const HRESULT codes[] = {VFW_E_ENUM_OUT_OF_SYNC,   VFW_E_ALREADY_CONNECTED, VFW_E_NO_ACCEPTABLE_TYPES,
                             VFW_E_INVALID_DIRECTION,  VFW_E_NOT_CONNECTED,     VFW_E_BUFFER_OVERFLOW,
                             VFW_E_BADALIGN,           VFW_E_ALREADY_COMMITTED, VFW_E_BUFFERS_OUTSTANDING,
                             VFW_E_NOT_COMMITTED,      VFW_E_SIZENOTSET,        VFW_E_NOT_FOUND,
                             VFW_E_NOT_STOPPED,        VFW_E_TYPE_NOT_ACCEPTED, VFW_E_TIMEOUT,
                             VFW_E_SAMPLE_TIME_NOT_SET, VFW_E_MEDIA_TIME_NOT_SET, VFW_E_UNKNOWN_FILE_TYPE};
    char buffer[256];
    for (HRESULT code : codes) EXPECT_GT(AMGetErrorTextA(code, buffer, sizeof buffer), 0u) << std::hex << code;
}

TEST(FormatMessage, GenericCodesAndSystemErrorNumbers) {
    char buffer[256];
    ASSERT_GT(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, static_cast<DWORD>(E_NOTIMPL), 0, buffer,
                             sizeof buffer, nullptr),
              0u);
    EXPECT_TRUE(std::string(buffer).ends_with("\r\n"));

    // A bare system error number and its failure code name the same errno text.
    const std::string expected = SystemErrorText(EACCES) + "\r\n";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 5, 0, buffer, sizeof buffer, nullptr);
    EXPECT_EQ(buffer, expected);
    // HRESULT_FROM_WIN32(5) is 0x80070005: the error number sits in the low 16 bits under facility
    // 7.
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, static_cast<DWORD>(HRESULT_FROM_WIN32(5)), 0, buffer,
                   sizeof buffer, nullptr);
    EXPECT_EQ(buffer, expected);

    // Facility 4 is not the system's, so the low word 0x1234 must not be looked up as an error
    // number.
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0x80041234u, 0, buffer, sizeof buffer, nullptr), 0u);
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 9999, 0, buffer, sizeof buffer, nullptr), 0u);
    // This code gave text above; without the FROM_SYSTEM flag there is no table to search.
    EXPECT_EQ(FormatMessageA(0, nullptr, static_cast<DWORD>(E_NOTIMPL), 0, buffer, sizeof buffer, nullptr), 0u);
}

TEST(FormatMessage, ErrnoValuesBecomeSystemCodes) {
    EXPECT_EQ(HResultFromErrno(ENOENT), HRESULT_FROM_WIN32(2));
    // ENOMEM is 12 on Linux, so a plain cast of errno would fail here.
    EXPECT_EQ(HResultFromErrno(ENOMEM), HRESULT_FROM_WIN32(8));
    EXPECT_EQ(HResultFromErrno(EINVAL), E_INVALIDARG);
    EXPECT_EQ(HResultFromErrno(EXDEV), E_FAIL);  // no system number of that meaning
    // Zero must stay success; adding the failure bits would give 0x80070000.
    EXPECT_EQ(HRESULT_FROM_WIN32(0), S_OK);
}
