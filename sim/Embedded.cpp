/*
 * Turns a "sim:" port name into the pseudo-terminal path of a simulated line that runs in this
 * process; any other name is returned unchanged. ResolvePort splits the name into profiles and
 * options, loads one instrument per profile, attaches a state file and a boot chip where asked,
 * and starts the line. The line is then cached under the full name. Later calls with the same name
 * return the same path, and a different "#TAG" or option list builds a separate line.
 */
#include "sim/Embedded.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "sim/BootChip.h"
#include "sim/Profile.h"
#include "sim/SimLine.h"

namespace tarvio::sim {

bool IsSimPort(const std::string& port) { return port.rfind(kSimPortPrefix, 0) == 0; }

std::string ResolvePort(const std::string& port) {
  if (!IsSimPort(port)) return port;
  // Both statics live until exit. The lock is held for the whole build, so two threads resolving
  // the same name get one line.
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<TSimLine>> lines;
  std::lock_guard lock(mutex);
  // operator[] leaves an empty entry; the line is stored only at the end, so a name that threw is
  // rebuilt from scratch on the next call.
  auto& line = lines[port];
  if (!line) {
    // "sim:PROFILE,...[,chip=KIND][,flash=FILE][,second-chip][,state=FILE]":
    // options after the profiles; state= takes the rest of the name.
    std::string list = port.substr(std::strlen(kSimPortPrefix)), state, chip, flash;
    bool secondChip = false;
    // state= is cut off before the comma split because its file name may contain commas, e.g.
    // "sim:uni,state=a,b" keeps the file "a,b"; at + 7 skips ",state=".
    if (const size_t at = list.find(",state="); at != std::string::npos) {
      state = list.substr(at + 7);
      list.resize(at);
      if (state.empty()) throw std::runtime_error("\"" + port + "\": no file named after \",state=\"");
    }
    std::vector<std::string> names;
    // pos may reach list.size(), so an empty list or a trailing comma yields an empty token; a
    // lone empty name is caught below, others at the empty-name check.
    for (size_t pos = 0; pos <= list.size();) {
      const size_t comma = std::min(list.find(',', pos), list.size());
      const std::string token = list.substr(pos, comma - pos);
      pos = comma + 1;
      if (token.rfind("chip=", 0) == 0) chip = token.substr(5);
      else if (token.rfind("flash=", 0) == 0) flash = token.substr(6);
      else if (token == "second-chip") secondChip = true;
      else names.push_back(token.substr(0, token.find('#')));
    }
    if (names.empty() || (names.size() == 1 && names[0].empty()))
      throw std::runtime_error("\"" + port + "\": no profile named after \"sim:\"");
    // "flash=" with nothing after it leaves flash empty, which means no flash file; only a name of
    // spaces is rejected.
    if (!flash.empty() && flash.find_first_not_of(" ") == std::string::npos)
      throw std::runtime_error("\"" + port + "\": no file named after \"flash=\"");
    auto created = std::make_unique<TSimLine>();
    for (std::string name : names) {
      int address = -1;
      // "B@7" gives address 7 and profile "B"; one to three digits up to 255 are accepted, and -1
      // is passed when no '@' is given.
      if (const size_t at = name.find('@'); at != std::string::npos) {
        const std::string digits = name.substr(at + 1);
        if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(digits) > 255)
          throw std::runtime_error("\"" + port + "\": \"" + digits + "\" is not an address (0 to 255)");
        address = std::stoi(digits);
        name.resize(at);
      }
      if (name.empty()) throw std::runtime_error("\"" + port + "\": an empty profile name in the list");
      created->AddInstrument(LoadProfile(ProfileFileName(name)), address);
    }
    if (!state.empty()) {
      if (created->Instruments().size() != 1)
        throw std::runtime_error("\"" + port + "\": a state file is kept for a line of one instrument");
      created->Instruments().front()->SetStateFile(state);
    }
    // The first instrument's processor: the one its profile names, or chip=.
    if (chip.empty()) chip = created->Instruments().front()->Profile().chip;
    if (!chip.empty()) {
      TBootOptions boot;
      try {
        boot = BootOptionsOf(chip);
      } catch (const std::exception& e) {
        throw std::runtime_error("\"" + port + "\": " + e.what());
      }
      boot.flashFile = flash;
      boot.secondChip = secondChip;
      created->SetBootChip(std::make_shared<TBootChip>(boot));
    } else if (!flash.empty() || secondChip) {
      throw std::runtime_error("\"" + port + "\": the profile names no processor; give chip=KIND");
    }
    // Start returns 0 on success, otherwise an errno value, which is shown through strerror.
    if (const int e = created->Start({}))
      throw std::runtime_error("cannot open a pseudo-terminal: " + std::string(std::strerror(e)));
    line = std::move(created);
  }
  return line->Path();
}

}  // namespace tarvio::sim
