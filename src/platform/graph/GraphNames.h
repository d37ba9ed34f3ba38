// The names of pins and filters as the streaming interfaces hand them out,
// for the filter framework and the file source alike.
#pragma once

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "base/CodePage.h"
#include "platform/graph/DShow.h"

// A name widened into a fixed record field (PIN_INFO, FILTER_INFO), cut to
// fit with its terminator.
inline void CopyWideName(std::u16string_view wide, WCHAR (&field)[128]) {
    size_t n = std::min<size_t>(wide.size(), 127);
    // A character in two units is kept whole or not at all.
    if (n > 0 && n < wide.size() && wide[n - 1] >= 0xD800 && wide[n - 1] <= 0xDBFF) --n;
    std::memcpy(field, wide.data(), n * sizeof(WCHAR));
    field[n] = 0;
}

inline void CopyWideName(const std::string& name, WCHAR (&field)[128]) { CopyWideName(Utf8ToUtf16(name), field); }

// A name widened into task memory, which the caller frees (IPin::QueryId).
inline LPWSTR NewTaskMemWideName(const std::string& name) {
    const std::u16string wide = Utf8ToUtf16(name);
    const size_t bytes = (wide.size() + 1) * sizeof(WCHAR);
    void* block = CoTaskMemAlloc(bytes);
    if (!block) throw std::bad_alloc();
    std::memcpy(block, wide.c_str(), bytes);
    return static_cast<LPWSTR>(block);
}
