// "sim:PROFILE" as a port name: the simulated instrument of that profile is
// started in this process on a pseudo-terminal, and the terminal is used
// like a real port. Lets everything run without hardware.
#pragma once

#include <string>

namespace tarvio::sim {

constexpr const char* kSimPortPrefix = "sim:";

bool IsSimPort(const std::string& port);

// The device path to open for a port name: for "sim:PROFILE" the slave of a
// simulated line (started once per process and profile, kept until exit);
// other names are returned unchanged. "sim:A,B@7,..." is one multi-drop
// line with an instrument of each profile (at the address after '@', else
// the profile's own); "#TAG" after the list makes another line of the same
// instruments ("sim:uni#2"). Options after the profiles: "chip=KIND" the
// first instrument's processor (atmel, nec, nec-native, "-empty" for the
// factory state; default: the one its profile names), "flash=FILE" keeps
// the processor's flash image in FILE, "second-chip" puts an ATMEL chip
// behind it, and "state=FILE" (last: it takes the rest of the name) keeps
// what is stored in FILE between runs. Throws std::runtime_error when the
// profile cannot be loaded, an option is wrong or the line cannot be opened.
std::string ResolvePort(const std::string& port);

}  // namespace tarvio::sim
