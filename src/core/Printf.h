// The program's one printf into a string: any length, the format checked
// by the compiler where it is a literal.
#pragma once

#include <cstdarg>
#include <string>

namespace tarvio::core {

std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string VPrintf(const char* format, va_list args);

}  // namespace tarvio::core
