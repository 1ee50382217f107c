// The instrument's tare: "#993T" makes the value shown now the display's
// zero, "#991T" clears it; both answer "!" and the command letters (four
// bytes with the CR).
#include <chrono>

#include "sim/Instrument.h"

namespace tarvio::sim {

bool TInstrument::TareAnswer(const std::string& command, std::optional<std::string>& reply) {
  if (command != "#993T" && command != "#991T") return false;
  if (command == "#991T") {
    tare_ = 0;
  } else if (const auto it = profile_.waves.find("1X"); it != profile_.waves.end()) {
    const double t = std::chrono::duration<double>(Clock::now() - start_).count();
    tare_ = it->second.At(t);
  }
  reply = "!" + command.substr(3, 2);
  return true;
}

}  // namespace tarvio::sim
