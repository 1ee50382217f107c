// The ATMEL serial boot loader's frames: Intel-HEX-formatted records sent as
// text, echoed by the loader and answered with one status character and
// CR LF. The NEC instruments' own loader speaks the same frames with other
// status characters.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "firmware/UploadCodes.h"

namespace tarvio::firmware::atmel {

// Record types.
namespace rec {
constexpr uint8_t Data = 0;       // program frame
constexpr uint8_t End = 1;        // end of program data
constexpr uint8_t Control = 3;    // erase, BSB, BLJB, hardware reset by the first data byte
constexpr uint8_t Display = 4;    // read back a range, or blank check
constexpr uint8_t Rate = 16;      // switch the loader to an upload rate (address = rate index)
constexpr uint8_t Identify = 17;  // the loader's identification
constexpr uint8_t LedOn = 18;
constexpr uint8_t LedOff = 19;
constexpr uint8_t Verify = 32;    // verify frame (the NEC instruments' loader)
}  // namespace rec

// First data bytes of the control record.
constexpr uint8_t kEraseChip = 7;
constexpr uint8_t kWriteBsb = 6;
constexpr uint8_t kWriteBljb = 10;
constexpr uint8_t kHardwareReset = 3;
constexpr size_t kFrameBytes = 128;  // image bytes per program frame

// The frame text: ":" N AAAA TT data CC, upper-case hexadecimal digits; the
// checksum is the Intel HEX record rule (two's complement of the byte sum).
std::string Frame(uint8_t type, uint16_t address, const uint8_t* data, size_t count);
inline std::string Frame(uint8_t type, uint16_t address, const std::vector<uint8_t>& data = {}) {
  return Frame(type, address, data.data(), data.size());
}

// The code of the loader's answer to frame: 0 when the character right after
// the whole echo is '.', else the status mapping of the chip kind (no
// character: no answer; a damaged echo: a frame error).
int32_t StatusCode(TChipKind kind, const std::string& frame, const std::string& reply);

// The bytes of a read-back answer (lines "AAAA=" + 16 bytes after the
// echo); false when a line is missing or garbled.
bool ParseDisplay(const std::string& frame, const std::string& reply, uint16_t start, size_t count,
                  std::vector<uint8_t>& bytes);

// The identification after the echo of an identify frame: from the second
// character after the echo, at most 256, trimmed.
std::string Identification(const std::string& frame, const std::string& reply);

}  // namespace tarvio::firmware::atmel
