#include "app/LinkOptions.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>

#include "app/common/Connector.h"
#include "core/AppInfo.h"
#include "link/Address.h"
#include "platform/Folders.h"
#include "platform/PortLock.h"
#include "sim/Embedded.h"

namespace tarvio::app {

namespace {

// The limits of the link's own address rules: 0-31 or 99 in ASCII frames,
// 1-247 in MODBUS frames.
CLI::Validator AddressValidator(const TLinkOptions& o) {
  return CLI::Validator(
      [&o](std::string& text) -> std::string {
        int address = -1;
        if (!CLI::detail::lexical_cast(text, address)) return "Value " + text + " is not a number";
        if (link::IsValidAddress(address, o.modbus)) return {};
        return "Value " + text + " not in range " + (o.modbus ? "1 to 247" : "0 to 31 or 99");
      },
      "ADDRESS");
}

}  // namespace

void AddLinkOptions(CLI::App* cmd, TLinkOptions& o, bool lineSettings) {
  cmd->add_option("--port", o.port, "Serial port (ttyUSB0, /dev/ttyS1) or sim:PROFILE for a simulated instrument")
      ->required();
  // Rate 0 would hang the line up.
  cmd->add_option("--baud", o.baud, "Baud rate")->check(CLI::Range(50u, 4000000u))->capture_default_str();
  if (lineSettings) {
    cmd->add_option("--parity", o.parity, "Parity")
        ->check(CLI::IsMember({"none", "odd", "even", "mark", "space"}))
        ->capture_default_str();
    cmd->add_option("--stop-bits", o.stopBits, "Stop bits")
        ->check(CLI::IsMember({"1", "1.5", "2"}))
        ->capture_default_str();
  }
  // The flag comes first: options are taken in the order they are added, and
  // the address is checked against the mode.
  cmd->add_flag("--modbus", o.modbus, "Tunnel the commands in MODBUS RTU frames");
  cmd->add_option("--address", o.address, "Instrument address (99 = any instrument; 1-247 with --modbus)")
      ->check(AddressValidator(o))
      ->capture_default_str();
}

platform::TParity ParityOf(const std::string& parity) {
  static const std::map<std::string, platform::TParity> parities = {
      {"none", platform::TParity::None}, {"odd", platform::TParity::Odd}, {"even", platform::TParity::Even},
      {"mark", platform::TParity::Mark}, {"space", platform::TParity::Space}};
  return parities.at(parity);
}

uint8_t StopBitsOf(const std::string& stopBits) { return stopBits == "1.5" ? 1 : stopBits == "2" ? 2 : 0; }

namespace {

// The errno of opening the port's device as the serial port does; 0 when it
// opens now. The rights are tried first, which touches nothing; a real open
// (which may raise the modem lines) only when they do not tell.
int OpenError(const std::string& path) {
  if (::access(path.c_str(), R_OK | W_OK) != 0) return errno;
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

}  // namespace

void PrintLinkError(const std::string& port, int32_t code, const std::string& text) {
  std::cerr << "tarvio: " << text;
  if (code != link::ToInt(link::TCode::OpenFailed) || sim::IsSimPort(port)) {
    std::cerr << "\n";
    return;
  }
  const std::string path = platform::PortDevicePath(port);
  if (const auto holder = platform::FindPortHolder(path, platform::PortLockFolder())) {
    const std::string inUse = platform::InUseText(path, *holder);
    // The connection's own text names the holder already.
    if (text.find(inUse) == std::string::npos) std::cerr << "\ntarvio: " << inUse;
    std::cerr << "\n";
    return;
  }
  const int e = OpenError(path);
  if (e == 0) {
    std::cerr << "\n";
    return;
  }
  std::cerr << " (" << std::strerror(e) << ")\n";
  // Busy with nobody holding it by the usual signs: the exclusive flag of
  // a killed holder.
  if (e == EBUSY) std::cerr << "tarvio: " << platform::LeftExclusiveText(path) << "\n";
  if (e == EACCES) {
    // Serial devices belong to a group (dialout on Debian, uucp elsewhere)
    // whose members may open them.
    std::string owner = "dialout";
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0)
      if (const struct group* g = ::getgrgid(st.st_gid)) owner = g->gr_name;
    std::cerr << "tarvio: " << path << " belongs to the group " << owner << "; join it with\n"
              << "  sudo usermod -aG " << owner << " $USER\n"
              << "and log in again.\n";
  }
}

std::string ResolvePortOrPrint(const std::string& port) {
  try {
    std::string path = sim::ResolvePort(port);
    if (!MayBeSerialPort(path)) {
      std::cerr << "tarvio: " << port << ": not a serial port\n";
      return {};
    }
    return path;
  } catch (const std::exception& e) {
    std::cerr << "tarvio: " << e.what() << "\n";
    return {};
  }
}

bool ConnectOrPrint(const TLinkOptions& o, link::TQXComm& comm, bool checkIdentity) {
  const std::string port = ResolvePortOrPrint(o.port);
  if (port.empty()) return false;
  const int32_t code = comm.Connect(port, o.baud, checkIdentity, 0, static_cast<uint8_t>(o.address),
                                    o.modbus ? link::TDeviceMode::Modbus : link::TDeviceMode::Standard);
  if (code != 0) {
    PrintLinkError(o.port, code, comm.LastError().empty() ? link::ErrorText(code) : comm.LastError());
    return false;
  }
  // The link remembers nothing: the command that connected does.
  auto& app = core::App();
  app.WriteString("Port", port);
  app.WriteInt("BaudRate", static_cast<int32_t>(o.baud));
  app.WriteInt("DeviceMode", static_cast<int32_t>(comm.Mode()));
  app.WriteInt("DeviceID", comm.Address());
  return true;
}

void RememberTapParameters(const std::string& port, const TLinkOptions& o) {
  auto& app = core::App();
  app.WriteString("Tap_Port", port);
  app.WriteInt("Tap_Rate", static_cast<int32_t>(o.baud));
  app.WriteInt("Tap_Parity", static_cast<int32_t>(ParityOf(o.parity)));
  app.WriteInt("Tap_StopBits", StopBitsOf(o.stopBits));
}

}  // namespace tarvio::app
