// The instruments' addresses on a line, in one place: ASCII frames carry
// 0 to 31, or 99, the universal address that any instrument accepts (and
// answers under its own); MODBUS stations are 1 to 247, and a request to
// station 99 is answered by whichever instrument hears it. Command
// templates are written for address 99 ("~99I"); the connection puts its
// own address in when it sends them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace tarvio::link {

constexpr uint8_t kUniversalAddress = 99;
constexpr uint8_t kNoAddress = 255;  // a connection that is not connected

constexpr int MinAddress(bool modbus) { return modbus ? 1 : 0; }
constexpr int MaxAddress(bool modbus) { return modbus ? 247 : 31; }
// An address a connection can be given: within the limits of its mode, or
// the universal address in ASCII frames.
constexpr bool IsValidAddress(int address, bool modbus) {
  return (address >= MinAddress(modbus) && address <= MaxAddress(modbus)) ||
         (!modbus && address == kUniversalAddress);
}

// The address as names and logs show it: "%.3d" for MODBUS, "UNI" for the
// universal address, "%.2d" otherwise.
inline std::string AddressText(bool modbus, int address) {
  if (!modbus && address == kUniversalAddress) return "UNI";
  char text[16];
  std::snprintf(text, sizeof text, modbus ? "%.3d" : "%.2d", address);
  return text;
}

// The instrument parameter query of a code ("~99a%.2X"); its reply is a
// '>' and the value in four hexadecimal digits.
inline std::string ParameterQuery(uint8_t code) {
  char command[8];
  std::snprintf(command, sizeof command, "~99a%.2X", static_cast<unsigned>(code));
  return command;
}

}  // namespace tarvio::link
