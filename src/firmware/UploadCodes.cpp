/*
 * Maps firmware-upload result codes to message texts, chip kinds to display names, and upload
 * rates to their position in the offered list. Each lookup is a plain search over a fixed table or
 * switch, with a fallback when nothing matches: an empty text, "unknown", or -1.
 */
#include "firmware/UploadCodes.h"

#include <array>
#include <utility>

namespace tarvio::firmware {

namespace {

// Pairs each code with a printf-style template whose %s or %d the caller fills in; codes not
// listed, such as Ok, Cancelled and None, have no text.
constexpr std::array<std::pair<int32_t, const char*>, 23> kTexts = {{
    {code::HexMissing, "The specified hex file does not exist: %s"},
    {code::HexError, "Error in hex file, line: %d"},
    {code::Frame, "Frame error"},
    {code::FrameChecksum, "Frame checksum error"},
    {code::VerifyFailed, "Verification failed at address %s"},
    {code::VerifyRead, "Verification error - cannot read block starting at %s"},
    {code::CommandProcess, "Frame error: command process error"},
    {code::UnknownCommand, "Frame error: unknown command"},
    {code::NoVoltage, "Frame error: missing programming voltage"},
    {code::NoAnswerFrame, "Frame error: no answer from the device"},
    {code::EraseFailed, "Frame error: the erase operation failed"},
    {code::UTestFailed, "Device test failed (U-test error). Restart the device and try again."},
    {code::InvalidAnswer, "Frame error: invalid answer from the device"},
    {code::InvalidParameter, "Frame error: invalid command parameter(s)"},
    {code::Protect, "Protect error"},
    {code::Nak, "Frame error: negative acknowledgement (command frame data is abnormal)"},
    {code::InternalVerify, "Internal verify error"},
    {code::NotBlank, "Flash memory is not blank"},
    {code::WriteFlmd, "Write (FLMD) error"},
    {code::Write, "Write error"},
    {code::Security, "Reading of security information failed"},
    {code::Busy, "Processing in progress (BUSY)"},
    {code::NoAnswer, "No answer from the device"},
}};

}  // namespace

const char* UploadCodeText(int32_t c) {
  for (const auto& [k, text] : kTexts)
    if (k == c) return text;
  // Unmatched codes return an empty string rather than nullptr.
  return "";
}

const char* ChipKindName(TChipKind kind) {
  switch (kind) {
    case TChipKind::AtmelEmpty: return "ATMEL (empty)";
    case TChipKind::AtmelLive: return "ATMEL (live)";
    case TChipKind::NecLoader: return "NEC";
    case TChipKind::NecNative: return "NEC 78K0/Kx2";
    // Unknown, and any value outside the four named kinds, land here.
    default: return "unknown";
  }
}

// Linear search of kUploadRates: 9600 gives 3, while an unlisted rate such as 300 gives -1.
int RateIndex(uint32_t rate) {
  for (size_t i = 0; i < std::size(kUploadRates); ++i)
    if (kUploadRates[i] == rate) return static_cast<int>(i);
  return -1;
}

}  // namespace tarvio::firmware
