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
    const std::string name = port.substr(std::strlen(kSimPortPrefix));
    if (name.empty()) throw std::runtime_error("\"" + port + "\": no profile named after \"sim:\"");
    auto created = std::make_unique<TSimLine>();
    created->AddInstrument(LoadProfile(ProfileFileName(name)));
    if (const int e = created->Start({}))
      throw std::runtime_error("cannot open a pseudo-terminal: " + std::string(std::strerror(e)));
    line = std::move(created);
  }
  return line->Path();
}

}  // namespace tarvio::sim
