// The NEC 78K0/Kx2 UART flash programming frames: SOH-framed commands,
// STX-framed data and the processor's status frames.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvio::firmware::nec {

constexpr uint8_t SOH = 0x01, STX = 0x02, ETX = 0x03, ETB = 0x17;

// Commands.
namespace cmd {
constexpr uint8_t Reset = 0x00;
constexpr uint8_t Verify = 0x13;
constexpr uint8_t ChipErase = 0x20;
constexpr uint8_t BlankCheck = 0x32;
constexpr uint8_t Programming = 0x40;
constexpr uint8_t Frequency = 0x90;
constexpr uint8_t Signature = 0xC0;
constexpr uint8_t Version = 0xC5;
}  // namespace cmd

constexpr size_t kCommandStatusBytes = 5;  // STX LEN ST1 SUM ETX
constexpr size_t kDataStatusBytes = 6;     // STX LEN ST1 ST2 SUM ETX
constexpr size_t kSignatureBytes = 23;
constexpr size_t kVersionBytes = 10;

// SOH LEN COM data SUM ETX; SUM = two's complement of LEN + COM + data.
std::string CommandFrame(uint8_t command, const std::vector<uint8_t>& data = {});
// STX LEN data SUM ETX (last) or ETB; SUM over LEN and the data.
std::string DataFrame(const uint8_t* data, size_t count, bool last);
// The range argument of verify, blank check and programming: start 0 and
// end address, three bytes each, big-endian.
std::vector<uint8_t> Range(uint32_t endAddress);

// A frame from the processor: STX LEN payload SUM ETX, the SUM checked
// (two's complement of LEN + payload). True with the payload.
bool ParseFrame(const std::string& bytes, std::string& payload);

// The upload code of a status frame: 0 on success, 0x3000A for none, and
// 0x3000D for one that is not a well-formed status frame or whose SUM does
// not match. afterBlankCheck maps 0x1B to "not blank".
int32_t StatusCode(const std::string& frame, bool afterBlankCheck = false);

// The silicon signature's data frame (23 bytes with STX .. ETX).
struct TSignature {
  uint32_t endAddress = 0;  // last flash address
  std::string deviceName;
};
bool ParseSignature(const std::string& frame, TSignature& signature);

// The oscillation frequency for a device name and its four command bytes:
// the first three decimal digits and the power of ten of the last of them.
uint32_t FrequencyFor(const std::string& deviceName);
std::array<uint8_t, 4> FrequencyBytes(uint32_t hz);

}  // namespace tarvio::firmware::nec
