// CRC-16/MODBUS: reflected polynomial 0xA001, initial value 0xFFFF, sent low
// byte first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarvio::link {

constexpr uint16_t Crc16Modbus(const uint8_t* data, size_t size, uint16_t crc = 0xFFFF) {
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

inline uint16_t Crc16Modbus(std::string_view data) {
  return Crc16Modbus(reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

// Appends the CRC of text, low byte first.
inline void AppendCrc16(std::string& frame) {
  const uint16_t crc = Crc16Modbus(frame);
  frame.push_back(static_cast<char>(crc & 0xFF));
  frame.push_back(static_cast<char>(crc >> 8));
}

// True when the last two bytes are the CRC of the bytes before them.
inline bool CrcMatches(std::string_view frame) {
  if (frame.size() < 2) return false;
  const uint16_t crc = Crc16Modbus(frame.substr(0, frame.size() - 2));
  return static_cast<uint8_t>(frame[frame.size() - 2]) == (crc & 0xFF) &&
         static_cast<uint8_t>(frame[frame.size() - 1]) == (crc >> 8);
}

}  // namespace tarvio::link
