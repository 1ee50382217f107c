/*
 * Formats printf-style arguments into a std::string of any length, trying a fixed stack buffer
 * first.
 */
#include "core/Printf.h"

#include <cstdio>

namespace tarvio::core {

std::string VPrintf(const char* format, va_list args) {
  char buffer[256];
  va_list again;
  // The first vsnprintf uses up args, so this copy serves the retry when the text needs 256
  // characters or more; an encoding error gives an empty string.
  va_copy(again, args);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  std::string out;
  if (n < 0) {
    va_end(again);
    return out;
  }
  if (static_cast<size_t>(n) < sizeof buffer) {
    out.assign(buffer, static_cast<size_t>(n));
  } else {
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), format, again);
    out.resize(static_cast<size_t>(n));
  }
  va_end(again);
  return out;
}

std::string Printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = VPrintf(format, args);
  va_end(args);
  return out;
}

}  // namespace tarvio::core
