// Hexadecimal numbers in instrument replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/Text.h"

namespace tarvio::link {

using core::HexDigit;

// The count hexadecimal digits of text at index (at most 8 mean something);
// false when they run past the end or one is not a digit.
inline bool HexField(std::string_view text, size_t index, size_t count, int32_t& value) {
  if (index > text.size() || count > text.size() - index) return false;
  uint32_t v = 0;
  for (size_t i = index; i < index + count; ++i) {
    const int d = HexDigit(text[i]);
    if (d < 0) return false;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  value = static_cast<int32_t>(v);
  return true;
}

// A hexadecimal number of 1 to maxDigits (at most 8) digits, nothing else.
inline bool ParseHexDigits(std::string_view digits, int32_t& value, size_t maxDigits = 8) {
  return !digits.empty() && digits.size() <= maxDigits && HexField(digits, 0, digits.size(), value);
}

}  // namespace tarvio::link
