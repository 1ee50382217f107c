// The simulator's instrument profiles: parsed from any text; a profile
// that parses makes an instrument that answers the usual commands.
#include <stdexcept>

#include "FuzzSupport.h"
#include "sim/Instrument.h"
#include "sim/Profile.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvio::fuzz::PrepareFolders();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvio;
  if (size > 64 * 1024) return 0;
  fuzz::TMemoryBudget budget(fuzz::kDefaultBudget);
  sim::TProfile profile;
  try {
    profile = sim::ParseProfile(fuzz::Text(data, size), "fuzz.prof");
  } catch (const std::runtime_error&) {
    return 0;
  }
  // The menu description is a file of its own (the menu target reads those).
  profile.menu.clear();
  std::vector<std::string> commands = {"~99I",   "~99V",   "~99a00", "~99a1B", "~99a7F0001", "#996S", "#996X",
                                       "#997W",  "#999W",  "#992Y",  "~99t00", "~99R00000010", "~99W0000FF02",
                                       "~99d1",  "#991X",  "#99",    "~99J",   "~99",   "#",  "",
                                       // a data log and its clock
                                       "#992S", "#994S", "#995S", "#995Y", "#995Z", "#993S", "#993S", "#992Z0000",
                                       "#992ZFFFF", "#997S", "#99", "#998S", "#99", "#998T12.34.56", "#997T29.02.31",
                                       "#999T07", "#998Tx", "#991S", "#993S"};
  for (const auto& [code, text] : profile.items) commands.push_back("#99" + code);
  for (const auto& [command, reply] : profile.replies) commands.push_back(command);
  sim::TInstrument instrument(profile, profile.address);
  for (const auto& c : commands) {
    instrument.CountBytes(c + "\r");
    instrument.Respond(c);
  }
  return 0;
}
