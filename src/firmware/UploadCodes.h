// Result codes of a firmware upload and their texts, and the chip kinds.
#pragma once

#include <cstdint>
#include <string>

namespace tarvio::firmware {

// What a run found behind the line.
enum class TChipKind : uint8_t {
  Unknown = 0,
  AtmelEmpty = 1,  // the ATMEL boot loader is active (a chip in its factory state)
  AtmelLive = 2,   // the instrument program runs on an ATMEL chip
  NecLoader = 3,   // NEC chip, programmed through the instrument's own loader
  NecNative = 4,   // NEC 78K0/Kx2, programmed with the processor's flash protocol
};
const char* ChipKindName(TChipKind kind);

namespace code {
constexpr int32_t Ok = 0;
constexpr int32_t Cancelled = -1;
constexpr int32_t None = 0x30000;  // the run failed without a code of its own
constexpr int32_t HexMissing = 0x30001;
constexpr int32_t HexError = 0x30002;
constexpr int32_t Frame = 0x30003;
constexpr int32_t FrameChecksum = 0x30004;
constexpr int32_t VerifyFailed = 0x30005;
constexpr int32_t VerifyRead = 0x30006;
constexpr int32_t CommandProcess = 0x30007;
constexpr int32_t UnknownCommand = 0x30008;
constexpr int32_t NoVoltage = 0x30009;
constexpr int32_t NoAnswerFrame = 0x3000A;
constexpr int32_t EraseFailed = 0x3000B;
constexpr int32_t UTestFailed = 0x3000C;
constexpr int32_t InvalidAnswer = 0x3000D;
constexpr int32_t InvalidParameter = 0x3000E;
constexpr int32_t Protect = 0x3000F;
constexpr int32_t Nak = 0x30010;
constexpr int32_t InternalVerify = 0x30011;
constexpr int32_t NotBlank = 0x30012;
constexpr int32_t WriteFlmd = 0x30013;
constexpr int32_t Write = 0x30014;
constexpr int32_t Security = 0x30015;
constexpr int32_t Busy = 0x30016;
constexpr int32_t NoAnswer = 0x30017;
}  // namespace code

// The message of an upload code ("%s"/"%d" left for the caller), "" for
// codes outside the table.
const char* UploadCodeText(int32_t code);

// The upload rates offered, by list index.
inline constexpr uint32_t kUploadRates[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800};
// The index of a rate in the list, -1 when it is not offered.
int RateIndex(uint32_t rate);

}  // namespace tarvio::firmware
