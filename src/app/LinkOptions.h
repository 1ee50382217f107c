// Options shared by the commands that talk to an instrument.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>

#include "link/QXComm.h"

namespace tarvio::app {

struct TLinkOptions {
  std::string port;
  uint32_t baud = 9600;
  std::string parity = "none";
  std::string stopBits = "1";
  int address = 99;
  bool modbus = false;
};

// --port, --baud, --address, --modbus and, with lineSettings, --parity and
// --stop-bits.
void AddLinkOptions(CLI::App* cmd, TLinkOptions& options, bool lineSettings);

// The line settings of --parity and --stop-bits as the serial port takes
// them (the options accept only the listed texts).
platform::TParity ParityOf(const std::string& parity);
uint8_t StopBitsOf(const std::string& stopBits);  // 0 = 1, 1 = 1.5, 2 = 2

// The device path of the port ("sim:PROFILE" starts the simulated
// instrument); "" after printing why it cannot be used.
std::string ResolvePortOrPrint(const std::string& port);

// Prints a failure of the link at port as "tarvio: text". When the port
// could not be opened, the system's reason follows, and for a port the user
// may not open, how to get the right.
void PrintLinkError(const std::string& port, int32_t code, const std::string& text);

// Connects comm to the instrument the options name (with its
// identification checked unless checkIdentity is false) and remembers the
// parameters that worked; false after printing why it failed.
bool ConnectOrPrint(const TLinkOptions& options, link::TQXComm& comm, bool checkIdentity = true);

// The tapping parameters that worked, remembered in the settings.
void RememberTapParameters(const std::string& port, const TLinkOptions& options);

}  // namespace tarvio::app
