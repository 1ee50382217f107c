// How the front ends (the command line and the desktop window) connect a
// session: a device path through the serial port, "sim:PROFILE" through a
// simulated instrument started inside the program. A simulated port keeps
// its "sim:PROFILE" name in what the session shows and the workspace saves.
#pragma once

#include <memory>
#include <string>

#include "measure/Session.h"

namespace tarvio::app {

// False when path names something that is surely no serial port: a file,
// a folder, a pipe, or a character device the kernel does not count among
// its terminals (/dev/null). A path that does not exist, or cannot be
// judged, passes (opening it will tell).
bool MayBeSerialPort(const std::string& path);

std::unique_ptr<measure::TInstrumentLink> Connect(const measure::TLinkParams& params, measure::TSessionKind kind,
                                                  std::string& error);

}  // namespace tarvio::app
