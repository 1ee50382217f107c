#include "sim/Embedded.h"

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
    std::string name = port.substr(std::strlen(kSimPortPrefix)), state;
    if (const size_t at = name.find(",state="); at != std::string::npos) {
      state = name.substr(at + 7);
      name.resize(at);
      if (state.empty()) throw std::runtime_error("\"" + port + "\": no file named after \",state=\"");
    }
    if (name.empty()) throw std::runtime_error("\"" + port + "\": no profile named after \"sim:\"");
    auto created = std::make_unique<TSimLine>();
    created->AddInstrument(LoadProfile(ProfileFileName(name)));
    if (!state.empty()) created->Instruments().front()->SetStateFile(state);
    if (const int e = created->Start({}))
      throw std::runtime_error("cannot open a pseudo-terminal: " + std::string(std::strerror(e)));
    line = std::move(created);
  }
  return line->Path();
}

}  // namespace tarvio::sim
