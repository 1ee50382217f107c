/*
 * Adapts one card to its IDioDriver. Open closes any earlier device, clears the shadow and opens
 * through the driver. Each port call first checks the port's range, then that the card is open,
 * then calls the driver; a non-zero result code becomes an EDioError carrying the driver's text.
 * Writes merge masked bits into the shadow and send the whole byte. AdoptOutputs instead loads the
 * shadow from what the card holds.
 */
#include "devices/DigitalIo.h"

#include <cstdio>

namespace tarvio::devices {

namespace {

// The formatted message is cut at 511 characters by snprintf, so a long driver text is truncated
// rather than overflowing.
std::string Printf(const char* format, int32_t number, const std::string& text) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, format, number, text.c_str());
  return buffer;
}

}  // namespace

TDioCard::TDioCard(std::unique_ptr<IDioDriver> driver) : driver_(std::move(driver)) {
  if (!driver_) throw EDioError("No driver for the digital I/O card.");
}

TDioCard::~TDioCard() {
  try {
    Close();
  } catch (...) {
    // a driver that fails to close leaves nothing to do here
  }
}

void TDioCard::Open(int32_t deviceNumber) {
  Close();
  deviceNumber_ = deviceNumber;
  shadow_.fill(0);
  // A negative device number never reaches the driver; its error text is the fixed "no such device
  // number" instead of a lookup of the driver's code.
  const int32_t code = deviceNumber < 0 ? -1 : driver_->Open(deviceNumber);
  if (code != 0) {
    const std::string text = deviceNumber < 0 ? "no such device number" : driver_->ErrorText(code);
    throw EDioError(Printf("Cannot initialize the device on Advantech card at address %d. Error: %s", deviceNumber, text));
  }
  // Set only after the driver succeeds, so a failed Open leaves the card closed and a later Close
  // makes no driver call.
  opened_ = true;
  features_ = driver_->Features();
}

void TDioCard::Close() {
  if (!opened_) return;
  // Cleared before the driver call, so a driver Close that raises still leaves the card counted as
  // closed.
  opened_ = false;
  driver_->Close();
}

void TDioCard::CheckOpen() const {
  if (!opened_) throw EDioError(Printf("The digital I/O card %d is not open.%s", deviceNumber_, ""));
}

int32_t TDioCard::ReadPortByte(int32_t port) {
  if (port < 0 || port >= kInputPorts) return -1;
  CheckOpen();
  uint8_t value = 0;
  if (const int32_t code = driver_->ReadPort(uint16_t(port), value); code != 0)
    throw EDioError(Printf("Cannot read port %d of the digital I/O card: %s", port, driver_->ErrorText(code)));
  return value;
}

void TDioCard::WritePortByte(int32_t port, uint8_t mask, uint8_t value) {
  if (port < 0 || port >= kOutputPorts) return;
  CheckOpen();
  // Example: shadow 0xA0, mask 0x0F, value 0x05 gives (0xA0 & 0xF0) | 0x05 = 0xA5.
  const uint8_t state = uint8_t((shadow_[size_t(port)] & ~mask) | (mask & value));
  if (const int32_t code = driver_->WritePort(uint16_t(port), 0xFF, state); code != 0)
    throw EDioError(Printf("Cannot write port %d of the digital I/O card: %s", port, driver_->ErrorText(code)));
  // Stored only after the write succeeded, so the shadow keeps matching the card.
  shadow_[size_t(port)] = state;
}

uint8_t TDioCard::GetBitState(int32_t port, int32_t bit) const {
  if (bit < 0 || bit > 7 || port < 0 || port >= kOutputPorts) return 255;
  return (shadow_[size_t(port)] >> bit) & 1;
}

void TDioCard::AdoptOutputs() {
  CheckOpen();
  // Bounded by both the adapter's two ports and the card's reported count; a port the card lacks
  // keeps its shadow value (0 after Open).
  for (uint8_t port = 0; port < kOutputPorts && port < features_.outputPorts; ++port) {
    uint8_t value = 0;
    if (const int32_t code = driver_->ReadOutputs(port, value); code != 0)
      throw EDioError(Printf("Cannot read the outputs of port %d of the digital I/O card: %s", port,
                             driver_->ErrorText(code)));
    shadow_[port] = value;
  }
}

}  // namespace tarvio::devices
