// Text formatting with fixed formats only: the format is always a literal of
// the program, never a text from outside (the compiler checks the arguments).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));


// A decimal integer: optional sign, then digits only, within 32 bits;
// anything else raises EConvertError.
int32_t StrToInt(std::string_view text);
