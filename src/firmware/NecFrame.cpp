/*
 * Builds and reads the byte frames of the NEC UART flash protocol. Outgoing command and data
 * frames are put together byte by byte and closed with a checksum from Sum. Incoming frames are
 * checked by ParseFrame before StatusCode turns the status bytes into upload codes and
 * ParseSignature reads the device's fields. FrequencyFor picks the oscillator value for a device
 * name, and FrequencyBytes encodes it for the frequency command.
 */
#include "firmware/NecFrame.h"

#include "core/Text.h"
#include "firmware/UploadCodes.h"

namespace tarvio::firmware::nec {

namespace {

// Returns the two's complement of the byte sum over [from, to), wrapping modulo 256, so the summed
// bytes plus the result add to 0. For LEN 0x01 and COM 0x20 the sum is 0x21 and the result 0xDF.
uint8_t Sum(const std::string& bytes, size_t from, size_t to) {
  uint8_t s = 0;
  for (size_t i = from; i < to; ++i) s = static_cast<uint8_t>(s + static_cast<uint8_t>(bytes[i]));
  return static_cast<uint8_t>(-s);
}

// Whether name matches pattern, '?' standing for any one character.
bool Matches(const std::string& name, const char* pattern) {
  const std::string p = pattern;
  // A name of a different length never matches, so "D78F049" does not match "D78F049?".
  if (name.size() != p.size()) return false;
  for (size_t i = 0; i < p.size(); ++i)
    if (p[i] != '?' && p[i] != name[i]) return false;
  return true;
}

}  // namespace

std::string CommandFrame(uint8_t command, const std::vector<uint8_t>& data) {
  std::string f;
  f.push_back(static_cast<char>(SOH));
  f.push_back(static_cast<char>(data.size() + 1));
  f.push_back(static_cast<char>(command));
  f.append(data.begin(), data.end());
  // The sum starts at index 1, so SOH is left out; it covers LEN, COM and the data, and LEN counts
  // COM plus the data.
  f.push_back(static_cast<char>(Sum(f, 1, f.size())));
  f.push_back(static_cast<char>(ETX));
  return f;
}

std::string DataFrame(const uint8_t* data, size_t count, bool last) {
  std::string f;
  f.reserve(count + 4);
  f.push_back(static_cast<char>(STX));
  f.push_back(static_cast<char>(count & 0xFF));  // 256 bytes are written as 0
  f.append(reinterpret_cast<const char*>(data), count);
  f.push_back(static_cast<char>(Sum(f, 1, f.size())));
  // ETB tells the chip that more data frames follow, and ETX ends the transfer.
  f.push_back(static_cast<char>(last ? ETX : ETB));
  return f;
}

// Start 000000 comes first, then the low 24 bits of endAddress, high byte first. 0x00BFFF gives 00
// 00 00 00 BF FF.
std::vector<uint8_t> Range(uint32_t endAddress) {
  return {0, 0, 0, static_cast<uint8_t>(endAddress >> 16), static_cast<uint8_t>(endAddress >> 8),
          static_cast<uint8_t>(endAddress)};
}

bool ParseFrame(const std::string& bytes, std::string& payload) {
  if (bytes.size() < 4 || static_cast<uint8_t>(bytes[0]) != STX) return false;
  const size_t len = static_cast<uint8_t>(bytes[1]);
  // The frame needs len + 4 bytes: STX, LEN, the payload, SUM and ETX. Bytes after the ETX are
  // ignored. With len 2 the SUM sits at index 4 and covers indices 1 to 3, and the ETX is at index
  // 5.
  if (bytes.size() < len + 4) return false;
  const uint8_t end = static_cast<uint8_t>(bytes[len + 3]);
  if (end != ETX) return false;
  if (Sum(bytes, 1, len + 2) != static_cast<uint8_t>(bytes[len + 2])) return false;
  payload = bytes.substr(2, len);
  return true;
}

int32_t StatusCode(const std::string& frame, bool afterBlankCheck) {
  if (frame.empty()) return code::NoAnswerFrame;
  std::string st;
  // A status frame has at least ST1; its SUM is checked, so a damaged frame
  // never reads as success.
  if (frame.size() < 5 || !ParseFrame(frame, st) || st.empty()) return code::InvalidAnswer;
  switch (static_cast<uint8_t>(st[0])) {
    case 0x04: return code::UnknownCommand;
    case 0x05: return code::InvalidParameter;
    case 0x06: break;
    case 0x07: return code::FrameChecksum;
    case 0x0F: return code::VerifyFailed;
    case 0x10: return code::Protect;
    case 0x15: return code::Nak;
    case 0x1A: return code::EraseFailed;
    case 0x1B: return afterBlankCheck ? code::NotBlank : code::InternalVerify;
    case 0x1C: return code::Write;
    case 0x20: return code::Security;
    case 0xFF: return code::Busy;
    default: return code::InvalidAnswer;
  }
  // A command status has only ST1, so 0x06 alone is success. A data status carries ST2, which can
  // still report a verify or write failure, and any other ST2 value counts as success.
  if (st.size() < 2) return code::Ok;
  switch (static_cast<uint8_t>(st[1])) {
    case 0x0F: return code::VerifyFailed;
    case 0x18: return code::WriteFlmd;
    case 0x1C: return code::Write;
    default: return code::Ok;
  }
}

bool ParseSignature(const std::string& frame, TSignature& signature) {
  std::string payload;
  if (frame.size() < kSignatureBytes || !ParseFrame(frame, payload) || payload.size() + 4 < kSignatureBytes)
    return false;
  // Fields are read at fixed positions of the whole frame, and each byte keeps only its low 7
  // bits. Bytes 01, 7F, 02 at 6 to 8 give 1 + 127·128 + 2·16384 = 49025. The size check keeps
  // indices 9 to 18, the ten-character name, inside the frame.
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(frame[i]) & 0x7F); };
  signature.endAddress = b(6) + b(7) * 128 + b(8) * 16384;
  std::string name;
  for (size_t i = 9; i <= 18; ++i) name.push_back(static_cast<char>(b(i)));
  signature.deviceName = core::Trimmed(name);
  return true;
}

uint32_t FrequencyFor(const std::string& deviceName) {
  // The exact name is tested before the patterns, because "D78F0485" also matches "D78F048?".
  if (deviceName == "D78F0485") return 9220000;
  for (const char* p : {"D78F049?", "D78F048?", "D78F047?"})
    if (Matches(deviceName, p)) return 10000000;
  return 20000000;
}

std::array<uint8_t, 4> FrequencyBytes(uint32_t hz) {
  // 20000000 has eight digits, giving bytes 2, 0, 0 and 8 − 3 = 5, which stands for 200·10^5.
  // 9220000 gives 9, 2, 2 and 4. With fewer than three digits the missing ones are 0 and the last
  // byte is 0.
  const std::string digits = std::to_string(hz);
  std::array<uint8_t, 4> out{};
  for (size_t i = 0; i < 3; ++i) out[i] = i < digits.size() ? static_cast<uint8_t>(digits[i] - '0') : 0;
  out[3] = static_cast<uint8_t>(digits.size() >= 3 ? digits.size() - 3 : 0);
  return out;
}

}  // namespace tarvio::firmware::nec
