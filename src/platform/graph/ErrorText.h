// Texts of failure codes: the streaming framework's own codes, and the system's
// message table (generic COM codes and system error numbers).
#pragma once

#include "platform/com/Com.h"

// Copies the text of a VFW_E code into buffer (at most size bytes with the
// terminator, cut at a character boundary); the byte count, 0 for a code it
// does not know.
DWORD AMGetErrorTextA(HRESULT code, char* buffer, DWORD size);

inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x1000;

// The system's message for messageId: a generic COM code, or a system error
// number (bare or as a FACILITY_WIN32 code), whose text comes from strerror.
// Like the system's own table the text ends with CR LF. Only
// FORMAT_MESSAGE_FROM_SYSTEM is offered; source and arguments are not used.
// The byte count, 0 when there is no message.
DWORD FormatMessageA(DWORD flags, const void* source, DWORD messageId, DWORD languageId, char* buffer, DWORD size,
                     void* arguments);

// An errno value as a failure code: the system error number of the same
// meaning in FACILITY_WIN32, or E_FAIL when none matches.
HRESULT HResultFromErrno(int error);
