/*
 * Builds a fake sysfs and /dev tree inside a temporary folder and checks what ListPorts makes of
 * it when pointed at those two roots: which tty entries are listed, in what order, with which
 * kind, USB product and stable name. FakeSysfs only lays down files and symlinks through TTempDir,
 * so each test declares its devices first and then calls ListPorts once or more over the finished
 * tree. KindFromUsbIdentity is also checked directly against a table of vendor id, product id and
 * product string.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "TempDir.h"
#include "platform/PortList.h"

using namespace tarvio::platform;
using tarvio::test::TTempDir;
namespace fs = std::filesystem;

namespace {
// A sysfs tree as the kernel lays it out: class/tty entries are links into
// devices/, whose "device" link leads to the port device below the USB device.
class FakeSysfs {
 public:
  // Both folders are made up front, because each later class entry and by-id link is created
  // inside them.
  explicit FakeSysfs(const TTempDir& dir) : dir_(dir) {
    fs::create_directories(dir / "sys/class/tty");
    fs::create_directories(dir / "dev/serial/by-id");
  }
  // The type file holds the UART type as text; the tests use "0" for an empty slot and "4" for a
  // fitted one. The device link climbs from tty/<name>/device up to platform/serial8250.
  void Uart(const std::string& name, const std::string& type) {
    const std::string dev = "sys/devices/platform/serial8250/tty/" + name;
    dir_.Write(dev + "/type", type + "\n");
    fs::create_directories(dir_ / "sys/devices/platform/serial8250");
    fs::create_symlink("../../../serial8250", dir_ / (dev + "/device"));
    fs::create_symlink("../../devices/platform/serial8250/tty/" + name, dir_ / ("sys/class/tty/" + name));
  }
  // Ids and the optional product string go in the USB device folder, the tty sits below its
  // interface folder 1-1:1.0, and port.substr(4) drops the leading "sys/" so the class link is
  // relative to sys. An empty product writes no product file, and an empty byId makes no by-id
  // link.
  void Usb(const std::string& name, const std::string& vid, const std::string& pid, const std::string& product,
           const std::string& byId) {
    const std::string usb = "sys/devices/pci0000:00/usb1/1-" + name;
    dir_.Write(usb + "/idVendor", vid + "\n");
    dir_.Write(usb + "/idProduct", pid + "\n");
    if (!product.empty()) dir_.Write(usb + "/product", product + "\n");
    const std::string port = usb + "/1-1:1.0/" + name;
    fs::create_directories(dir_ / (port + "/tty/" + name));
    fs::create_symlink("../../../" + name, dir_ / (port + "/tty/" + name + "/device"));
    fs::create_symlink("../../" + port.substr(4) + "/tty/" + name, dir_ / ("sys/class/tty/" + name));
    if (!byId.empty()) fs::create_symlink("../../" + name, dir_ / ("dev/serial/by-id/" + byId));
  }
  // A virtual terminal gets no device link, so nothing leads to hardware.
  void Virtual(const std::string& name) {
    fs::create_directories(dir_ / ("sys/devices/virtual/tty/" + name));
    fs::create_symlink("../../devices/virtual/tty/" + name, dir_ / ("sys/class/tty/" + name));
  }

 private:
  // Held by reference, so a FakeSysfs must not outlive its TTempDir.
  const TTempDir& dir_;
};
}  // namespace

TEST(PortList, MarksTheMakersDevicesAndSkipsEmptyUarts) {
  TTempDir dir;
  FakeSysfs sys(dir);
  sys.Uart("ttyS0", "4");
  // Type 0 marks this UART slot as empty.
  sys.Uart("ttyS1", "0");
  sys.Uart("ttyS10", "4");
  sys.Usb("ttyUSB0", "0403", "e8d0", "", "usb-Maker_Cable_A1-if00-port0");
  sys.Usb("ttyUSB1", "0403", "6001", "QX USB RS converter", "usb-FTDI_QX_USB_RS_converter_B2-if00-port0");
  sys.Usb("ttyACM0", "2341", "0043", "Arduino Uno", "");
  sys.Virtual("tty0");
  sys.Virtual("ttyS99");  // a serial name without hardware behind it

  // With true, ttyS1 (type 0) is dropped. tty0 and ttyS99 are missing either way, since neither
  // has a device link.
  const auto ports = ListPorts(true, dir / "sys", dir / "dev");
  std::vector<std::string> names;
  for (const auto& p : ports) names.push_back(fs::path(p.name).filename().string());
  // The expected order is plain string order of the names, with ttyS10 after ttyS0.
  EXPECT_EQ(names, (std::vector<std::string>{"ttyACM0", "ttyS0", "ttyS10", "ttyUSB0", "ttyUSB1"}));
  // A name that is not found yields a default TPortInfo, so the checks below fail cleanly instead
  // of reading past the list.
  auto find = [&](const std::string& n) {
    for (const auto& p : ports)
      if (fs::path(p.name).filename() == n) return p;
    return TPortInfo{};
  };
  EXPECT_EQ(find("ttyUSB0").kind, PortKind::TarvioCable);
  EXPECT_EQ(find("ttyUSB0").stableName, dir / "dev/serial/by-id/usb-Maker_Cable_A1-if00-port0");
  // The ids match ttyACM-like generic chips here, so the product string is what makes this one an
  // RsConverter.
  EXPECT_EQ(find("ttyUSB1").kind, PortKind::RsConverter);
  EXPECT_EQ(find("ttyACM0").kind, PortKind::Ordinary);
  EXPECT_EQ(find("ttyACM0").usbProduct, "Arduino Uno");
  EXPECT_EQ(find("ttyS0").kind, PortKind::Ordinary);
  // A UART with no by-id link has no stable name.
  EXPECT_EQ(find("ttyS0").stableName, "");

  // Asked for all ports, the empty UART slot is listed too.
  EXPECT_EQ(ListPorts(false, dir / "sys", dir / "dev").size(), 6u);
}

// The udev rule's name of a maker's device comes before the system's by-id
// link; other links in /dev are not stable names.
TEST(PortList, UdevRuleNameIsTheStableName) {
  TTempDir dir;
  FakeSysfs sys(dir);
  sys.Usb("ttyUSB0", "0403", "e8d0", "", "usb-Maker_Cable_A1-if00-port0");
  sys.Usb("ttyUSB1", "0403", "e8d1", "", "usb-Maker_Converter_B2-if00-port0");
  sys.Usb("ttyUSB2", "0403", "6001", "", "");
  // Only ttyUSB0 has a udev-rule link; the dev/modem link to ttyUSB2 below must not count as a
  // stable name.
  fs::create_symlink("ttyUSB0", dir / "dev/tarvio-cable-A1");
  fs::create_symlink("ttyUSB2", dir / "dev/modem");
  const auto ports = ListPorts(true, dir / "sys", dir / "dev");
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0].stableName, dir / "dev/tarvio-cable-A1");
  EXPECT_EQ(ports[1].stableName, dir / "dev/serial/by-id/usb-Maker_Converter_B2-if00-port0");
  // ttyUSB2 has neither a by-id link nor a rule link, so it has no stable name.
  EXPECT_EQ(ports[2].stableName, "");
}

// The same ids, 0403:6001, give two different kinds depending on the product string. A matching
// product string under vendor 0x1234 still gives Ordinary, so the vendor id has to match as well.
TEST(PortList, IdentityTableDecidesTheKind) {
  const struct {
    uint16_t vid, pid;
    const char* product;
    PortKind kind;
  } cases[] = {
      {0x0403, 0xE8D0, "", PortKind::TarvioCable},
      {0x0403, 0xE8D1, "", PortKind::RsConverter},
      {0x0403, 0xE8D2, "", PortKind::Third},
      {0x0403, 0x6001, "Tarvio USB Cable v2", PortKind::TarvioCable},
      {0x0403, 0x6001, "FT232R USB UART", PortKind::Ordinary},
      {0x1234, 0xE8D0, "Tarvio USB Cable", PortKind::Ordinary},
  };
  // The product is streamed so that a failing row names itself.
  for (const auto& c : cases) EXPECT_EQ(KindFromUsbIdentity(c.vid, c.pid, c.product), c.kind) << c.product;
}

TEST(PortList, DamagedEntriesAreSkippedNotFatal) {
  TTempDir dir;
  FakeSysfs sys(dir);
  // The entries with bad ids are still listed, just as Ordinary ports.
  sys.Usb("ttyUSB0", "zz03", "e8d0", "", "");             // unreadable vendor id
  sys.Usb("ttyUSB1", "0403", "e8d00000", "", "");         // over-long product id
  // A dangling class entry is dropped, and a broken by-id link is passed over without failing.
  fs::create_symlink("nowhere", dir / "sys/class/tty/ttyUSB7");  // dangling entry
  fs::create_symlink("nowhere", dir / "dev/serial/by-id/broken");
  const auto ports = ListPorts(true, dir / "sys", dir / "dev");
  // Two entries: ttyUSB0 and ttyUSB1; ttyUSB7 is gone.
  ASSERT_EQ(ports.size(), 2u);
  for (const auto& p : ports) EXPECT_EQ(p.kind, PortKind::Ordinary);
  // A sys root that does not exist gives an empty list, not a failure.
  EXPECT_TRUE(ListPorts(true, dir / "nothing", dir / "dev").empty());
}
