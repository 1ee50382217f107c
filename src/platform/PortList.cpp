#include "platform/PortList.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>

#include "platform/Text.h"

namespace tarvio::platform {

namespace fs = std::filesystem;

const std::vector<TUsbIdentity> kMakerUsbIdentities = {
    // The maker's FTDI-based devices: the last digit of the product id is the
    // device digit of the cable family (0 cable, 1 converter, 2 third).
    {0x0403, 0xE8D0, "", PortKind::TarvioCable},
    {0x0403, 0xE8D1, "", PortKind::RsConverter},
    {0x0403, 0xE8D2, "", PortKind::Third},
    // Older cables carry FTDI's own product id and tell themselves by name.
    {0x0403, 0, "Tarvio USB Cable", PortKind::TarvioCable},
    {0x0403, 0, "QX USB RS converter", PortKind::RsConverter},
};

const char* PortKindName(PortKind kind) {
  switch (kind) {
    case PortKind::Ordinary: return "serial port";
    case PortKind::TarvioCable: return "Tarvio USB Cable";
    case PortKind::RsConverter: return "QX USB RS converter";
    case PortKind::Third: return "QX USB device";
  }
  return "serial port";
}

PortKind KindFromUsbIdentity(uint16_t vendorId, uint16_t productId, const std::string& product) {
  for (const auto& id : kMakerUsbIdentities) {
    if (id.vendorId != vendorId) continue;
    if (id.productId != 0 && id.productId == productId) return id.kind;
    if (id.productId == 0 && *id.productPrefix && product.rfind(id.productPrefix, 0) == 0) return id.kind;
  }
  return PortKind::Ordinary;
}

namespace {

// First line of a small sysfs attribute, trimmed; empty when unreadable.
std::string ReadAttribute(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  return TrimmedRight(line).substr(0, 256);
}

bool ParseHex16(const std::string& text, uint16_t& out) {
  if (text.empty() || text.size() > 4) return false;
  unsigned v = 0;
  for (char c : text) {
    const int d = HexDigit(c);
    if (d < 0) return false;
    v = v * 16 + static_cast<unsigned>(d);
  }
  out = static_cast<uint16_t>(v);
  return true;
}

bool IsSerialName(const std::string& name) {
  for (const char* prefix : {"ttyS", "ttyUSB", "ttyACM"})
    if (name.rfind(prefix, 0) == 0 && name.size() > std::char_traits<char>::length(prefix)) return true;
  return false;
}

// Stable names keyed by the device name they point at: the names our udev
// rule gives the maker's devices (/dev/tarvio-cable-SERIAL, ...) before
// the system's /dev/serial/by-id links; of several, the first in text order.
std::map<std::string, std::string> StableNames(const std::string& devRoot) {
  std::map<std::string, std::string> out;
  auto collect = [&out](const fs::path& dir, const std::string& prefix) {
    std::map<std::string, std::string> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      if (e.path().filename().string().rfind(prefix, 0) != 0) continue;
      std::error_code lec;
      const fs::path target = fs::read_symlink(e.path(), lec);
      if (lec) continue;
      const std::string tty = target.filename().string();
      if (!found.count(tty) || e.path().string() < found[tty]) found[tty] = e.path().string();
    }
    out.insert(found.begin(), found.end());  // names found earlier stay
  };
  collect(fs::path(devRoot), "tarvio-");
  collect(fs::path(devRoot) / "serial" / "by-id", "");
  return out;
}

}  // namespace

std::vector<TPortInfo> ListPorts(bool availableOnly, const std::string& sysRoot, const std::string& devRoot) {
  std::vector<TPortInfo> ports;
  const auto stable = StableNames(devRoot);
  std::error_code ec;
  const fs::path ttyClass = fs::path(sysRoot) / "class" / "tty";
  const std::string sysTop = fs::weakly_canonical(sysRoot, ec).string();
  for (const auto& entry : fs::directory_iterator(ttyClass, ec)) {
    const std::string name = entry.path().filename().string();
    if (!IsSerialName(name)) continue;
    std::error_code dec;
    const fs::path device = entry.path() / "device";
    if (!fs::exists(device, dec)) continue;  // virtual tty: no hardware behind it
    if (availableOnly && name.rfind("ttyS", 0) == 0) {
      const std::string type = ReadAttribute(entry.path() / "type");
      if (type == "0") continue;  // a UART slot the kernel found empty
    }
    TPortInfo info;
    info.name = devRoot + "/" + name;
    if (auto s = stable.find(name); s != stable.end()) info.stableName = s->second;
    const fs::path real = fs::weakly_canonical(device, dec);
    if (!dec) {
      std::error_code drvEc;
      info.driver = fs::read_symlink(device / "driver", drvEc).filename().string();
      // The USB device is the nearest ancestor with idVendor and idProduct.
      for (fs::path p = real; !p.empty() && p != p.root_path() && p.string().size() > sysTop.size();
           p = p.parent_path()) {
        const std::string vid = ReadAttribute(p / "idVendor");
        if (vid.empty()) continue;
        uint16_t v = 0, pid = 0;
        if (!ParseHex16(vid, v) || !ParseHex16(ReadAttribute(p / "idProduct"), pid)) break;
        info.usbProduct = ReadAttribute(p / "product");
        info.kind = KindFromUsbIdentity(v, pid, info.usbProduct);
        break;
      }
    }
    ports.push_back(std::move(info));
  }
  std::sort(ports.begin(), ports.end(), [](const TPortInfo& a, const TPortInfo& b) {
    // ttyS2 before ttyS10: compare the prefix, then the number.
    auto split = [](const std::string& n) {
      size_t i = n.size();
      while (i > 0 && std::isdigit(static_cast<unsigned char>(n[i - 1]))) --i;
      return std::make_pair(n.substr(0, i), i < n.size() ? std::stol(n.substr(i, 9)) : -1L);
    };
    return split(a.name) < split(b.name);
  });
  return ports;
}

}  // namespace tarvio::platform
