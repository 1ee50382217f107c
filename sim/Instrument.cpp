#include "sim/Instrument.h"

#include <cstdio>

namespace tarvio::sim {

namespace {

bool HexByte(const std::string& s, uint8_t& value) {
  if (s.size() != 2) return false;
  unsigned v = 0;
  for (char c : s) {
    v <<= 4;
    if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
    else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
    else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
    else return false;
  }
  value = static_cast<uint8_t>(v);
  return true;
}

}  // namespace

void TInstrument::CountBytes(const std::string& bytes) {
  uint8_t x = static_cast<uint8_t>(checkRun_ >> 8), s = static_cast<uint8_t>(checkRun_ & 0xFF);
  for (unsigned char b : bytes) {
    x ^= b;
    s = static_cast<uint8_t>(s + b);
  }
  checkRun_ = static_cast<uint16_t>(x << 8 | s);
}

std::optional<std::string> TInstrument::Respond(const std::string& command) {
  if (auto it = profile_.replies.find(command); it != profile_.replies.end()) return it->second;
  char buffer[16];
  if (command == "~99I") return std::string(1, profile_.identAck) + profile_.identification;
  if (command == "~99V") return profile_.product.empty() ? "?" : ">" + profile_.product;
  if (command == "#996S") {
    std::snprintf(buffer, sizeof buffer, ">%.4X", checkRun_);
    checkRun_ = 0;
    return std::string(buffer);
  }
  if (command.size() == 6 && command.compare(0, 4, "~99a") == 0) {
    uint8_t index = 0;
    if (!HexByte(command.substr(4), index)) return "?";
    const auto it = profile_.params.find(index);
    if (it == profile_.params.end()) return "?";
    std::snprintf(buffer, sizeof buffer, ">%.4X", it->second);
    return std::string(buffer);
  }
  if (command == "#99") {
    const auto it = profile_.items.find(selectedItem_);
    if (it == profile_.items.end()) return "?";
    return ">" + it->second;
  }
  if (command.size() > 3 && command.compare(0, 3, "#99") == 0) {
    const std::string code = command.substr(3);
    if (profile_.items.count(code) == 0) return "?";
    selectedItem_ = code;
    return "!" + code;
  }
  return "?";
}

}  // namespace tarvio::sim
