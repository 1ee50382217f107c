// Which driver a card's spec names: comedi is built in, other backends (the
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

std::unique_ptr<IDioDriver> MakeDioDriver(const std::string& spec) {
  if (spec == "comedi") return MakeComediDriver("");
  if (spec.rfind("comedi:", 0) == 0) {
    if (spec.size() == 7) throw EDioError("\"" + spec + "\": no device file named after \"comedi:\"");
    return MakeComediDriver(spec.substr(7));
  }
  for (const auto& [prefix, maker] : Backends())
    if (spec.rfind(prefix, 0) == 0) return maker(spec);
  throw EDioError("\"" + spec + "\" names no digital I/O backend (comedi, comedi:/dev/FILE or sim:card,...).");
}

std::string DioSpecFor(int32_t deviceNumber) {
  if (deviceNumber >= 0) {
    const std::string name = "TARVIO_DIO" + std::to_string(deviceNumber);
    if (const char* env = std::getenv(name.c_str()); env && *env) return env;
  }
  return "comedi";
}

std::unique_ptr<TDioCard> OpenDioCard(int32_t deviceNumber, const std::string& spec) {
  auto card = std::make_unique<TDioCard>(MakeDioDriver(spec));
  card->Open(deviceNumber);
  return card;
}

}  // namespace tarvio::devices
