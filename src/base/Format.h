// Text formatting with fixed formats only: the format is always a literal of
// the program, never a text from outside (the compiler checks the arguments).
#pragma once

#include <cstdarg>
#include <string>

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

