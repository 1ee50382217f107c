// Which driver a card name picks: comedi is built in, other backends (the
// simulated card) register their prefix at start-up.
#include <cstdlib>
#include <utility>
#include <vector>

#include "devices/DigitalIo.h"

namespace tarvio::devices {

namespace {

// Filled before any card is opened, read-only afterwards (no lock).
std::vector<std::pair<std::string, TDioDriverMaker>>& Backends() {
  static std::vector<std::pair<std::string, TDioDriverMaker>> backends;
  return backends;
}

}  // namespace

void RegisterDioBackend(const std::string& prefix, TDioDriverMaker maker) {
  for (auto& b : Backends())
    if (b.first == prefix) {
      b.second = maker;
      return;
    }
  Backends().emplace_back(prefix, maker);
}

std::unique_ptr<IDioDriver> MakeDioDriver(const std::string& name) {
  if (name == "comedi") return MakeComediDriver("");
  if (name.rfind("comedi:", 0) == 0) {
    if (name.size() == 7) throw EDioError("\"" + name + "\": no device file named after \"comedi:\"");
    return MakeComediDriver(name.substr(7));
  }
  for (const auto& [prefix, maker] : Backends())
    if (name.rfind(prefix, 0) == 0) return maker(name);
  throw EDioError("\"" + name + "\" names no digital I/O backend (comedi, comedi:/dev/FILE or sim:card,...).");
}

std::string DioCardName(int32_t deviceNumber) {
  if (deviceNumber >= 0) {
    const std::string name = "TARVIO_DIO" + std::to_string(deviceNumber);
    if (const char* env = std::getenv(name.c_str()); env && *env) return env;
  }
  return "comedi";
}

std::unique_ptr<TDioCard> OpenDioCard(int32_t deviceNumber, const std::string& name) {
  auto card = std::make_unique<TDioCard>(MakeDioDriver(name));
  card->Open(deviceNumber);
  return card;
}

}  // namespace tarvio::devices
