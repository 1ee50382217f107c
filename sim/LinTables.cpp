// The MF linearization tables of the 640TK family: sixteen tables behind a
// command interface. "#996Wtt" selects a table and starts an empty receive
// buffer; "#994Whhhhhhhh" adds one value (no reply); "#993W" answers the XOR
// of the values received; "#991Wnn" commits the first nn + 1 points of the
// buffer as the selected table; "#992W" answers the selected table's count
// less one; "#995W" sends the table, one value a line, closed by the XOR;
// "#995Pd" acknowledges (the instrument takes it as "table d in use").
// The EEPROM pool tables of the other instruments need no commands of their
// own: they are plain EEPROM that "~99aA1" points at (a profile lays them
// out with "param A1" and "mem 3" lines).
#include <array>
#include <cstdio>
#include <vector>

#include "link/Hex.h"
#include "sim/Instrument.h"

namespace tarvio::sim {

struct TInstrument::TMfTables {
  int selected = -1;
  std::vector<uint32_t> received;                // values since the selection
  std::array<std::vector<uint32_t>, 16> tables;  // X, Y bit patterns of the points
};

namespace {

bool ParseHex(std::string_view s, size_t digits, uint32_t& value) {
  int32_t v = 0;
  if (s.size() != digits || !link::HexField(s, 0, digits, v)) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

std::string Hex8(uint32_t v) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, ">%.8X", v);
  return buffer;
}

}  // namespace

bool TInstrument::LinTableAnswer(const std::string& command, std::optional<std::string>& reply) {
  if (profile_.identification.compare(0, 8, "QX 640TK") != 0) return false;
  if (command.size() < 5 || command.compare(0, 3, "#99") != 0) return false;
  const std::string op = command.substr(3, 2);
  const std::string arg = command.substr(5);
  if (!mfTables_) mfTables_ = std::make_shared<TMfTables>();
  TMfTables& mf = *mfTables_;
  uint32_t v = 0;
  if (op == "6W" && !arg.empty()) {
    if (!ParseHex(arg, 2, v) || v > 15) {
      reply = "?";
      return true;
    }
    mf.selected = static_cast<int>(v);
    mf.received.clear();
    reply = "!" + arg;
    return true;
  }
  if (op == "4W") {
    // A value without a reply; garbage is dropped as the instrument drops it.
    if (ParseHex(arg, 8, v) && mf.selected >= 0) mf.received.push_back(v);
    reply = std::nullopt;
    return true;
  }
  if (op == "3W" && arg.empty()) {
    uint32_t x = 0;
    for (uint32_t r : mf.received) x ^= r;
    reply = Hex8(x);
    return true;
  }
  if (op == "1W") {
    // Commits count + 1 points when the buffer holds them.
    if (mf.selected < 0 || !ParseHex(arg, 2, v) || mf.received.size() < 2 * (v + 1)) {
      reply = "?";
      return true;
    }
    mf.tables[static_cast<size_t>(mf.selected)].assign(mf.received.begin(), mf.received.begin() + 2 * (v + 1));
    mf.received.clear();
    reply = "!" + arg;
    return true;
  }
  if (op == "2W" && arg.empty()) {
    if (mf.selected < 0) {
      reply = "?";
      return true;
    }
    const size_t points = mf.tables[static_cast<size_t>(mf.selected)].size() / 2;
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, ">%.2X", static_cast<unsigned>(points == 0 ? 0 : points - 1));
    reply = buffer;
    return true;
  }
  if (op == "5W" && arg.empty()) {
    if (mf.selected < 0) {
      reply = "?";
      return true;
    }
    std::string text;
    uint32_t x = 0;
    for (uint32_t value : mf.tables[static_cast<size_t>(mf.selected)]) {
      text += Hex8(value) + "\r";
      x ^= value;
    }
    reply = text + Hex8(x) + "<";
    return true;
  }
  if (op == "5P" && !arg.empty() && arg.size() <= 2) {
    reply = "!00";
    return true;
  }
  return false;
}

}  // namespace tarvio::sim
