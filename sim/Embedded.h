// "sim:PROFILE" as a port name: the simulated instrument of that profile is
// started in this process on a pseudo-terminal, and the terminal is used
// like a real port. Lets everything run without hardware.
#pragma once

#include <string>

namespace tarvio::sim {

constexpr const char* kSimPortPrefix = "sim:";

bool IsSimPort(const std::string& port);

// The device path to open for a port name: for "sim:PROFILE" the slave of a
// simulated line (started once per process and profile, kept until exit;
// "sim:PROFILE,state=FILE" keeps what is stored in FILE between runs);
// other names are returned unchanged. Throws std::runtime_error when the
// profile cannot be loaded or the line cannot be opened.
std::string ResolvePort(const std::string& port);

}  // namespace tarvio::sim
