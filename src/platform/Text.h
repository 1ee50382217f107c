// Small text helpers shared by the readers of instrument replies, database
// lines, scripts and typed commands.
#pragma once

#include <string>
#include <string_view>

namespace tarvio::platform {

// The program's one trim: blanks and control characters (bytes up to 0x20)
// go from either end (instruments pad their texts with blanks and end
// replies with CR). TrimmedRight keeps the leading ones (a text item whose
// first blanks are part of the text).
inline bool IsTrimmedByte(char c) { return static_cast<unsigned char>(c) <= ' '; }
inline std::string Trimmed(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsTrimmedByte(s[b])) ++b;
  while (e > b && IsTrimmedByte(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}
inline std::string TrimmedRight(std::string_view s) {
  size_t e = s.size();
  while (e > 0 && IsTrimmedByte(s[e - 1])) --e;
  return std::string(s.substr(0, e));
}

// The bytes as upper-case hexadecimal digit pairs, with separator between
// two pairs: "7E3031" or, with " ", "7E 30 31". The program's one hex dump.
inline std::string HexBytes(std::string_view bytes, std::string_view separator = {}) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * (2 + separator.size()));
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += separator;
    const auto b = static_cast<unsigned char>(bytes[i]);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// The value of one hexadecimal digit, -1 for any other character.
inline int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Equal but for the case of ASCII letters (names in scripts and
// databases).
inline bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace tarvio::platform
