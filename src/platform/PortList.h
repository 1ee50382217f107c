// Serial port discovery: the ports that exist, their stable names, and which
// of them belong to the maker's USB cable or converter.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarvio::platform {

// Port kinds; consumers map PortKind::Third to cable version 2, others to 1.
enum class PortKind : int {
  Ordinary = 0,
  TarvioCable = 1,   // "Tarvio USB Cable"
  RsConverter = 2,   // "QX USB RS converter"
  Third = 3,         // a third device of the same family
};

const char* PortKindName(PortKind kind);

struct TPortInfo {
  std::string name;        // device path, e.g. /dev/ttyUSB0
  std::string stableName;  // /dev/tarvio-cable-SERIAL (our udev rule), else /dev/serial/by-id/...
  PortKind kind = PortKind::Ordinary;
  std::string driver;      // kernel driver, when known
  std::string usbProduct;  // USB product string, when a USB device
};

// The USB identities of the maker's devices: the one table that decides the
// kinds. A zero productId matches any product of the vendor whose product
// string begins with productPrefix.
struct TUsbIdentity {
  uint16_t vendorId;
  uint16_t productId;
  const char* productPrefix;
  PortKind kind;
};
extern const std::vector<TUsbIdentity> kMakerUsbIdentities;

PortKind KindFromUsbIdentity(uint16_t vendorId, uint16_t productId, const std::string& product);

// Lists ttyS, ttyUSB and ttyACM devices under sysRoot/class/tty that have a
// device behind them. With availableOnly, a ttyS whose UART type is 0 (no
// hardware) is left out. Sorted by name. Unreadable entries are skipped.
std::vector<TPortInfo> ListPorts(bool availableOnly, const std::string& sysRoot = "/sys",
                                 const std::string& devRoot = "/dev");

}  // namespace tarvio::platform
