// Intel HEX records for the firmware tests, with their checksums.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tarvio::test {

// Each byte becomes two upper-case hex digits, and the checksum is the two's complement of the
// byte sum, so all bytes of the record add to zero modulo 256. For type 0x12, address 0 and no
// data the sum is 0x12 and the record is ":00000012EE".
inline std::string HexRecord(uint8_t type, uint16_t address, const std::vector<uint8_t>& data) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, ":%.2X%.4X%.2X", static_cast<unsigned>(data.size()), address, type);
  std::string line = buffer;
  // The address adds as its high and low byte, and the casts keep the running sum modulo 256.
  uint8_t sum = static_cast<uint8_t>(data.size() + (address >> 8) + (address & 0xFF) + type);
  for (uint8_t b : data) {
    std::snprintf(buffer, sizeof buffer, "%.2X", b);
    line += buffer;
    sum = static_cast<uint8_t>(sum + b);
  }
  std::snprintf(buffer, sizeof buffer, "%.2X", static_cast<uint8_t>(-sum & 0xFF));
  return line + buffer + "\r\n";
}

inline std::string HexData(uint16_t address, const std::vector<uint8_t>& data) { return HexRecord(0, address, data); }
inline std::string HexEnd() { return ":00000001FF\r\n"; }

// A whole image in 16-byte records: byte a holds (a * 7 + a / 256) & 0xFF.
inline std::string FullImageHex(uint32_t bytes = 0x10000) {
  std::string text;
  for (uint32_t a = 0; a < bytes; a += 16) {
    std::vector<uint8_t> data;
    // For example, byte 0x101 holds (257 * 7 + 1) & 0xFF = 0x08.
    for (uint32_t i = a; i < a + 16 && i < bytes; ++i) data.push_back(static_cast<uint8_t>(i * 7 + i / 256));
    text += HexData(static_cast<uint16_t>(a), data);
  }
  return text + HexEnd();
}

}  // namespace tarvio::test
