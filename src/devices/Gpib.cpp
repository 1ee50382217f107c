/*
 * Implements TGpibDevice's three routes. Open picks one by mode and address: a connector on this
 * computer, the shared local bus for addresses up to 100, or a connector to a remote workstation.
 * Every later call goes to the connector when there is one, else to the bus singleton when
 * directOpen_ is set, else raises "not open". The workstation's TCP address comes from the
 * settings list at Open time.
 */
#include "devices/Gpib.h"

#include "core/AppInfo.h"
#include "core/Errors.h"
#include "core/Printf.h"

#include <cstdlib>

namespace tarvio::devices {

namespace {

constexpr uint8_t kModeLocalService = 3;
constexpr const char* kDefaultPrefix = "GPIBWS";

}  // namespace

// Entries are split on ';', one without '=' is skipped, and spaces are trimmed at both ends. The
// number is compared as text, so "02=h:1" does not match workstation 2. The first match wins: for
// "2 = a:1;3=b:2", workstation 3 gives "b:2".
std::string WorkstationAddress(const std::string& list, int32_t workstation) {
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    const std::string entry = list.substr(start, end - start);
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) {
      std::string number = entry.substr(0, eq), address = entry.substr(eq + 1);
      const auto trim = [](std::string& t) {
        while (!t.empty() && t.back() == ' ') t.pop_back();
        while (!t.empty() && t.front() == ' ') t.erase(0, 1);
      };
      trim(number);
      trim(address);
      if (number == std::to_string(workstation)) return address;
    }
    start = end + 1;
  }
  return "";
}

TGpibSite TGpibSite::FromSettings() {
  TGpibSite site;
  site.workstationPrefix = core::App().ReadString("GpibWorkstationPrefix", kDefaultPrefix);
  // The lambda reads the setting anew on each call, so a changed GpibWorkstations takes effect at
  // the next Open.
  site.remoteAddress = [](int32_t workstation) {
    return WorkstationAddress(core::App().ReadString("GpibWorkstations", ""), workstation);
  };
  return site;
}

TGpibDevice::TGpibDevice(int32_t address, bool localService, TGpibSite site)
    : address_(address), mode_(localService ? kModeLocalService : 0), site_(std::move(site)) {}

void TGpibDevice::Open(bool reset) {
  Close();
  // For 305 the index is 5 (the instrument) and 305 / 100 = 3 is the workstation.
  const int32_t index = address_ % 100;
  if (mode_ == kModeLocalService) {
    const std::string folder = site_.localFolder.empty() ? ConnectorFolder() : site_.localFolder;
    // The local service is reached through a socket path in the folder named after the index, with
    // no TCP address.
    connector_ = std::make_unique<TGpibConnector>(index, ".", TConnectorRoute{folder + std::to_string(index), {}});
  } else if (address_ <= 100) {
    TGpibBus::Instance().OpenAddress(uint8_t(address_), reset);
    directOpen_ = true;
  } else {
    // With the default prefix, address 305 gives the server "GPIBWS3".
    const std::string server = site_.workstationPrefix + std::to_string(address_ / 100);
    const std::string tcp = site_.remoteAddress ? site_.remoteAddress(address_ / 100) : std::string();
    if (tcp.empty())
      throw core::EQXError(core::Printf(
          "No address is set for the GPIB workstation %s (the setting GpibWorkstations holds %d=HOST:PORT).",
          server.c_str(), address_ / 100));
    connector_ = std::make_unique<TGpibConnector>(index, server, TConnectorRoute{{}, tcp});
  }
}

bool TGpibDevice::Write(const std::string& text) {
  try {
    // Only std::exception is caught; the error's text is dropped and only false is returned.
    Send(text);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void TGpibDevice::Send(const std::string& text) {
  if (connector_) connector_->Transact("WRITE", text);
  else if (directOpen_) TGpibBus::Instance().Send(uint8_t(address_), text);
  else throw core::EQXError(core::Printf("The GPIB device at address %d is not open.", address_));
}

std::string TGpibDevice::Read() {
  std::string text;
  if (connector_) text = connector_->Transact("READ", "");
  else if (directOpen_) text = TGpibBus::Instance().Receive(uint8_t(address_));
  while (!text.empty() && static_cast<unsigned char>(text.back()) < 32) text.pop_back();
  return text;
}

namespace {
[[noreturn]] void NotOpen(int32_t address) {
  throw core::EQXError(core::Printf("The GPIB device at address %d is not open.", address));
}
}  // namespace

void TGpibDevice::Clear() {
  if (connector_) connector_->Transact("CLEAR", "");
  else if (directOpen_) TGpibBus::Instance().Clear(uint8_t(address_));
  else NotOpen(address_);
}

int TGpibDevice::SerialPoll() {
  // Unlike Read, a poll on a closed device raises instead of returning an empty result.
  if (!connector_ && !directOpen_) NotOpen(address_);
  if (!connector_) return TGpibBus::Instance().SerialPoll(uint8_t(address_));
  const std::string status = connector_->Transact("POLL", "");
  char* end = nullptr;
  const long value = std::strtol(status.c_str(), &end, 10);
  // The whole reply must be a decimal number from 0 to 255: "12\n" is refused because end stops at
  // the newline.
  if (status.empty() || *end != 0 || value < 0 || value > 255)
    throw core::EQXError("The device connector gave no status byte for a serial poll: \"" + status + "\"");
  return int(value);
}

void TGpibDevice::SetTermination(TGpibTermination termination) {
  if (connector_)
    connector_->Transact("EOS", std::to_string(termination.readChar) + "," + std::to_string(termination.sendEnd));
  else if (directOpen_) TGpibBus::Instance().SetTermination(uint8_t(address_), termination);
  else NotOpen(address_);
}

void TGpibDevice::Close() {
  // The connector goes first; bus errors on closing are swallowed because Close also runs from the
  // destructor.
  connector_.reset();
  if (directOpen_) {
    directOpen_ = false;
    try {
      TGpibBus::Instance().CloseAddress(uint8_t(address_));
    } catch (const std::exception&) {
      // the bus is gone with its addresses
    }
  }
}

std::string TGpibDevice::Server() const { return connector_ ? connector_->Server() : std::string(); }

}  // namespace tarvio::devices
