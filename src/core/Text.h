// Small text helpers shared by the readers of instrument replies, database
// lines and typed commands.
#pragma once

#include <string>
#include <string_view>

namespace tarvio::core {

// The text without the blanks and control characters at either end
// (instruments pad their texts with blanks and end replies with CR).
inline std::string Trimmed(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace tarvio::core
