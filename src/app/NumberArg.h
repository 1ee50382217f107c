// Numbers typed on the command line for ports, addresses and bytes.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>

namespace tarvio::app {

// A number as the whole text: decimal, or hexadecimal after 0x; max at
// most. False (value untouched) for anything else, signs included.
inline bool ParseNumber(const std::string& text, uint32_t max, uint32_t& value) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* begin = text.data() + (hex ? 2 : 0);
  const char* end = text.data() + text.size();
  if (begin == end || *begin == '-' || *begin == '+') return false;
  uint32_t v = 0;
  const auto [ptr, ec] = std::from_chars(begin, end, v, hex ? 16 : 10);
  if (ec != std::errc() || ptr != end || v > max) return false;
  value = v;
  return true;
}

}  // namespace tarvio::app
