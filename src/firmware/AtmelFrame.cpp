/*
 * Builds the boot loader's text frames and reads its answers. Frame writes one record. StatusCode,
 * ParseDisplay and Identification each take that same frame text together with the loader's reply,
 * because the reply begins with the echo of the frame and is judged only from the echo's end
 * onwards.
 */
#include "firmware/AtmelFrame.h"

#include <cstdio>

#include "core/Text.h"

namespace tarvio::firmware::atmel {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string Frame(uint8_t type, uint16_t address, const uint8_t* data, size_t count) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  // One ':' plus eight header digits plus two checksum digits make 11.
  text.reserve(11 + 2 * count);
  uint8_t sum = 0;
  auto put = [&](uint8_t b) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 15]);
    sum = static_cast<uint8_t>(sum + b);
  };
  text.push_back(':');
  put(static_cast<uint8_t>(count));
  put(static_cast<uint8_t>(address >> 8));
  put(static_cast<uint8_t>(address & 0xFF));
  put(type);
  for (size_t i = 0; i < count; ++i) put(data[i]);
  // The checksum makes all record bytes sum to zero modulo 256: an end record at address 0 with no
  // data sums to 1, which gives ":00000001FF".
  put(static_cast<uint8_t>(-sum));
  return text;
}

int32_t StatusCode(TChipKind kind, const std::string& frame, const std::string& reply) {
  if (reply.size() <= frame.size()) {
    // Nothing after the echo: no answer, or an echo cut short.
    return reply.empty() || reply.compare(0, reply.size(), frame, 0, reply.size()) == 0 ? code::NoAnswerFrame
                                                                                       : code::Frame;
  }
  if (reply.compare(0, frame.size(), frame) != 0) return code::Frame;
  const char status = reply[frame.size()];
  if (status == '.') return code::Ok;
  if (kind == TChipKind::NecLoader) {
    uint8_t type = 0;
    // Frame digits 7 and 8 are the record type (after ':', two count digits and four address
    // digits); the erase test compares the first data byte at 9 and 10 with "07", the kEraseChip
    // value.
    if (frame.size() >= 9) type = static_cast<uint8_t>(HexDigit(frame[7]) << 4 | HexDigit(frame[8]));
    const bool erase = type == rec::Control && frame.size() >= 11 && frame.compare(9, 2, "07") == 0;
    switch (status) {
      case '!': return code::FrameChecksum;
      case '%': return code::UnknownCommand;
      case '-': return code::NoVoltage;
      // '?' maps to a different failure for a verify frame, for an erase control frame, and for
      // any other command.
      case '?': return type == rec::Verify ? code::VerifyFailed : erase ? code::EraseFailed : code::CommandProcess;
      default: return code::Frame;
    }
  }
  switch (status) {
    case '%': return code::UnknownCommand;
    case '-': return code::NoVoltage;
    case 'X': return code::FrameChecksum;
    default: return code::Frame;
  }
}

bool ParseDisplay(const std::string& frame, const std::string& reply, uint16_t start, size_t count,
                  std::vector<uint8_t>& bytes) {
  bytes.clear();
  if (reply.size() < frame.size() || reply.compare(0, frame.size(), frame) != 0) return false;
  size_t at = frame.size();
  while (bytes.size() < count) {
    const size_t end = reply.find("\r\n", at);
    if (end == std::string::npos) return false;
    const std::string_view line(reply.data() + at, end - at);
    at = end + 2;
    // Empty lines, such as the CR LF right after the echo, are skipped.
    if (line.empty()) continue;
    // "AAAA=" and 16 bytes; the address must be the one expected next.
    char head[8];
    std::snprintf(head, sizeof head, "%.4X=", static_cast<unsigned>(start + bytes.size()) & 0xFFFF);
    // Each line must hold all 32 digits even when fewer bytes are still wanted: with start 0x0100
    // and count 20, lines "0100=" and "0110=" are read and 4 bytes of the second are kept.
    if (line.size() < 5 + 32 || line.compare(0, 5, head) != 0) return false;
    for (size_t i = 0; i < 16 && bytes.size() < count; ++i) {
      const int hi = HexDigit(line[5 + 2 * i]), lo = HexDigit(line[6 + 2 * i]);
      if (hi < 0 || lo < 0) return false;
      bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
  }
  return true;
}

std::string Identification(const std::string& frame, const std::string& reply) {
  // The character right after the echo is skipped; a reply with nothing beyond it gives the empty
  // text.
  if (reply.size() <= frame.size() + 1) return "";
  return core::Trimmed(std::string_view(reply).substr(frame.size() + 1, 256));
}

}  // namespace tarvio::firmware::atmel
