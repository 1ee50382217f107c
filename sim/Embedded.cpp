#include "sim/Embedded.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "sim/SimLine.h"

namespace tarvio::sim {

bool IsSimPort(const std::string& port) { return port.rfind(kSimPortPrefix, 0) == 0; }

std::string ResolvePort(const std::string& port) {
  if (!IsSimPort(port)) return port;
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<TSimLine>> lines;
  std::lock_guard lock(mutex);
  auto& line = lines[port];
  if (!line) {
    // "sim:PROFILE,state=FILE" keeps what is stored in FILE between runs.
    std::string list = port.substr(std::strlen(kSimPortPrefix)), state;
    if (const size_t at = list.find(",state="); at != std::string::npos) {
      state = list.substr(at + 7);
      list.resize(at);
      if (state.empty()) throw std::runtime_error("\"" + port + "\": no file named after \",state=\"");
    }
    list = list.substr(0, list.find('#'));
    if (list.empty()) throw std::runtime_error("\"" + port + "\": no profile named after \"sim:\"");
    auto created = std::make_unique<TSimLine>();
    for (size_t pos = 0; pos <= list.size();) {
      const size_t comma = std::min(list.find(',', pos), list.size());
      std::string name = list.substr(pos, comma - pos);
      int address = -1;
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
      pos = comma + 1;
    }
    if (!state.empty()) {
      if (created->Instruments().size() != 1)
        throw std::runtime_error("\"" + port + "\": a state file is kept for a line of one instrument");
      created->Instruments().front()->SetStateFile(state);
    }
    if (const int e = created->Start({}))
      throw std::runtime_error("cannot open a pseudo-terminal: " + std::string(std::strerror(e)));
    line = std::move(created);
  }
  return line->Path();
}

}  // namespace tarvio::sim
