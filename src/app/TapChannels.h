// The values tap channels extract from a tapped line, printed as they come
// (tarvio tap --channel).
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "link/QXComm.h"
#include "measure/TapChannel.h"

namespace tarvio::app {

// The channels of the command line ("NAME:DEFINITION"); false after
// printing what is wrong with one.
bool ParseTapChannelsOrPrint(const std::vector<std::string>& texts, std::vector<measure::TTapChannel>& channels);

// Reads the line and prints one line per value, "hh:nn:ss.zzz NAME VALUE
// (TEXT)" (VALUE "error" when the number did not convert),
// until stop is set or duration (s, 0 = no limit) ran out; then a count per
// channel on stderr. The exit code.
int PrintTapValues(link::TQXComm& comm, const std::vector<measure::TTapChannel>& channels, double duration,
                   const std::atomic<bool>& stop);

}  // namespace tarvio::app
