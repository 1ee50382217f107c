/*
 * Simulates a digital I/O card behind the devices' driver interface. Its state lives either in a
 * process-wide map keyed by card name or in a text state file shared under a file lock. Each
 * driver call goes through Update, which reads the state, applies a change, writes it back when
 * the change asks for that, and returns a copy carrying the name's loopback flag. Input then
 * merges the external inputs, looped-back outputs and wires. The state file is written by
 * FormatDioState and read by ParseDioState.
 */
#include "sim/DioCard.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "devices/DigitalIo.h"
#include "platform/Files.h"

namespace tarvio::sim {

// An input is the external byte, ORed with the output of the same number when loopback is on and
// with each wire whose output bit is set. Example: a wire 0.3 to 2.5 with output 0 at 0x08 sets
// bit 5 of input 2, giving 0x20.
uint8_t TDioCardState::Input(uint8_t port) const {
  if (port >= kInputPorts) return 0;
  uint8_t value = inputs[port];
  if (loopback && port < kOutputPorts) value |= outputs[port];
  for (const auto& w : wires)
    if (w.inPort == port && (outputs[w.outPort] >> w.outBit & 1)) value |= uint8_t(1u << w.inBit);
  return value;
}

namespace {

std::string Hex(uint8_t b) {
  char text[4];
  std::snprintf(text, sizeof text, "%02X", b);
  return text;
}

// Marked noreturn, so the parsers can call it in place of a throw; its messages read "where:line:
// why".
[[noreturn]] void Bad(const std::string& where, int line, const std::string& why) {
  throw std::runtime_error(where + ":" + std::to_string(line) + ": " + why);
}

// Only one or two hex digits pass, so every accepted word fits a byte and stoul sees only checked
// text.
uint8_t ByteOf(const std::string& word, const std::string& where, int line) {
  if (word.empty() || word.size() > 2 || word.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    Bad(where, line, "\"" + word + "\" is not a byte in hexadecimal (00 to FF)");
  return uint8_t(std::stoul(word, nullptr, 16));
}

// "PORT.BIT" with the port below ports.
void PortBit(const std::string& word, uint8_t ports, uint8_t& port, uint8_t& bit, const std::string& where, int line) {
  // One digit names the port, checked against ports, and one digit 0-7 the bit; "1.7" passes,
  // while "10.1" and "1.8" throw.
  if (word.size() != 3 || word[1] != '.' || word[0] < '0' || word[0] >= char('0' + ports) || word[2] < '0' ||
      word[2] > '7')
    Bad(where, line, "\"" + word + "\" is not PORT.BIT (port 0 to " + std::to_string(ports - 1) + ", bit 0 to 7)");
  port = uint8_t(word[0] - '0');
  bit = uint8_t(word[2] - '0');
}

}  // namespace

// Written in the form ParseDioState reads; loopback is left out because Update takes it from the
// card name.
std::string FormatDioState(const TDioCardState& s) {
  std::string text = "# Simulated digital I/O card: external inputs of ports 0-3, latched outputs of ports 0-1\ninputs";
  for (uint8_t b : s.inputs) text += " " + Hex(b);
  text += "\noutputs";
  for (uint8_t b : s.outputs) text += " " + Hex(b);
  text += "\n";
  for (const auto& w : s.wires)
    text += "wire " + std::to_string(w.outPort) + "." + std::to_string(w.outBit) + " " + std::to_string(w.inPort) +
            "." + std::to_string(w.inBit) + "\n";
  return text;
}

TDioCardState ParseDioState(const std::string& text, const std::string& where) {
  TDioCardState s;
  std::istringstream in(text);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    // A '#' anywhere drops the rest of the line, and blank or comment-only lines are skipped.
    if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string key, word;
    if (!(words >> key)) continue;
    std::vector<std::string> rest;
    while (words >> word) rest.push_back(word);
    // An inputs or outputs line must give a byte for every port; a later line replaces an earlier
    // one, while wire lines add up.
    if (key == "inputs" || key == "outputs") {
      const bool inputs = key == "inputs";
      const size_t ports = inputs ? s.inputs.size() : s.outputs.size();
      if (rest.size() != ports) Bad(where, number, key + " takes " + std::to_string(ports) + " bytes");
      for (size_t i = 0; i < ports; ++i) (inputs ? s.inputs[i] : s.outputs[i]) = ByteOf(rest[i], where, number);
    } else if (key == "wire") {
      if (rest.size() != 2) Bad(where, number, "wire takes OUTPORT.BIT INPORT.BIT");
      TDioWire w;
      PortBit(rest[0], TDioCardState::kOutputPorts, w.outPort, w.outBit, where, number);
      PortBit(rest[1], TDioCardState::kInputPorts, w.inPort, w.inBit, where, number);
      s.wires.push_back(w);
    } else {
      Bad(where, number, "unknown entry \"" + key + "\" (inputs, outputs, wire)");
    }
  }
  return s;
}

namespace {

constexpr const char* kPrefix = "sim:card";

struct TCardName {
  bool loopback = false;
  bool absent = false;
  std::string stateFile;  // empty: the card lives in the process
  std::string key;        // the in-process card's name
};

TCardName ParseCardName(const std::string& name) {
  if (name.rfind(kPrefix, 0) != 0)
    throw std::runtime_error("\"" + name + "\": a simulated card is \"sim:card[,loopback][,absent][,state=FILE]\"");
  TCardName s;
  std::string options = name.substr(std::string(kPrefix).size());
  // Everything after the first ",state=" is the file name, so it may hold commas;
  // "sim:card,loopback,state=/tmp/c" gives the file /tmp/c and the options ",loopback".
  if (const size_t at = options.find(",state="); at != std::string::npos) {
    s.stateFile = options.substr(at + 7);
    options.resize(at);
    if (s.stateFile.empty()) throw std::runtime_error("\"" + name + "\": no file named after \",state=\"");
  }
  if (!options.empty() && options[0] != ',') throw std::runtime_error("\"" + name + "\": options follow \"sim:card,\"");
  // A token begins after each comma; an empty token, as from a trailing comma, is an unknown
  // option.
  for (size_t pos = 1; pos <= options.size() && !options.empty();) {
    const size_t comma = std::min(options.find(',', pos), options.size());
    const std::string token = options.substr(pos, comma - pos);
    pos = comma + 1;
    if (token == "loopback") s.loopback = true;
    else if (token == "absent") s.absent = true;
    else throw std::runtime_error("\"" + name + "\": unknown option \"" + token + "\" (loopback, absent, state=FILE)");
  }
  // The whole name is the key, so names that differ only in their options are separate in-process
  // cards.
  s.key = name;
  return s;
}

// The cards that live in this process, by name.
std::mutex gCardsMutex;
// Update holds gCardsMutex around each access, and operator[] creates a default card the first
// time a name is used.
std::map<std::string, TDioCardState>& Cards() {
  static std::map<std::string, TDioCardState> cards;
  return cards;
}

// Runs change on the card's state (read, changed, written back when change
// returns true) and returns the state after it.
template <class F>
TDioCardState Update(const TCardName& name, F change) {
  TDioCardState state;
  // In-process, the mutex covers the read, the change and the copy. File-backed, the .lock file
  // serialises processes. A file that cannot be opened yet starts from a default state, while one
  // that opens but cannot be read throws.
  if (name.stateFile.empty()) {
    std::lock_guard lock(gCardsMutex);
    TDioCardState& card = Cards()[name.key];
    change(card);
    state = card;
  } else {
    std::string error;
    const platform::TFileLock lock(name.stateFile + ".lock", &error);
    if (!lock.Locked()) throw std::runtime_error("cannot lock the card's state file: " + error);
    std::string readError;
    if (const auto text = platform::ReadWholeFile(name.stateFile, &readError)) {
      state = ParseDioState(*text, name.stateFile);
    } else if (FILE* probe = std::fopen(name.stateFile.c_str(), "r")) {
      std::fclose(probe);
      throw std::runtime_error(name.stateFile + ": " + readError);
    }
    // Written atomically and only when change returns true, so plain reads never rewrite the file.
    if (change(state) && !platform::WriteFileAtomic(name.stateFile, FormatDioState(state), &error))
      throw std::runtime_error("cannot write the card's state file: " + error);
  }
  // Loopback always comes from this name and overrides whatever the stored state held.
  state.loopback = name.loopback;
  return state;
}

// The card through the driver seam. Its own error codes: 1 no card, 2 the
// state cannot be had (the text of the last failure).
class TSimDioDriver : public devices::IDioDriver {
 public:
  explicit TSimDioDriver(TCardName name) : name_(std::move(name)) {}

  // An absent card fails with code 1 before any state is touched; otherwise a no-change Update
  // shows whether the state can be read, and a failure there gives code 2.
  int32_t Open(int32_t) override {
    if (name_.absent) return Fail(1, "no card answers at this device number");
    return Guard([&] { Update(name_, [](TDioCardState&) { return false; }); });
  }
  void Close() override {}
  // The code is ignored: the text is that of this driver's last failure.
  std::string ErrorText(int32_t) override { return lastError_; }
  devices::TDioFeatures Features() override {
    return {"simulated card", TDioCardState::kInputPorts, TDioCardState::kOutputPorts};
  }
  int32_t ReadPort(uint16_t port, uint8_t& value) override {
    if (port >= TDioCardState::kInputPorts) return Fail(3, "the card has no input port " + std::to_string(port));
    return Guard([&] { value = Update(name_, [](TDioCardState&) { return false; }).Input(uint8_t(port)); });
  }
  int32_t WritePort(uint16_t port, uint8_t mask, uint8_t state) override {
    if (port >= TDioCardState::kOutputPorts) return Fail(3, "the card has no output port " + std::to_string(port));
    return Guard([&] {
      Update(name_, [&](TDioCardState& s) {
        // Only masked bits change: outputs 0xF0, mask 0x0F and state 0x05 give 0xF5.
        s.outputs[port] = uint8_t((s.outputs[port] & ~mask) | (state & mask));
        return true;
      });
    });
  }
  int32_t ReadOutputs(uint16_t port, uint8_t& value) override {
    if (port >= TDioCardState::kOutputPorts) return Fail(3, "the card has no output port " + std::to_string(port));
    // Returns the latched output byte alone, without inputs, loopback or wires.
    return Guard([&] { value = Update(name_, [](TDioCardState&) { return false; }).outputs[port]; });
  }

 private:
  int32_t Fail(int32_t code, std::string text) {
    lastError_ = std::move(text);
    return code;
  }
  template <class F>
  int32_t Guard(F f) {
    try {
      f();
      return 0;
    } catch (const std::exception& e) {
      return Fail(2, e.what());
    }
  }
  TCardName name_;
  std::string lastError_;
};

// Errors in the name are rethrown as EDioError with the same text.
std::unique_ptr<devices::IDioDriver> MakeSimDriver(const std::string& name) {
  try {
    return std::make_unique<TSimDioDriver>(ParseCardName(name));
  } catch (const std::runtime_error& e) {
    throw devices::EDioError(e.what());
  }
}

}  // namespace

TDioCardState SimDioState(const std::string& name) {
  return Update(ParseCardName(name), [](TDioCardState&) { return false; });
}

// Only the external input byte changes; the outputs and wires stay as stored.
void SetSimDioInput(const std::string& name, uint8_t port, uint8_t value) {
  if (port >= TDioCardState::kInputPorts) throw std::runtime_error("the card has no input port " + std::to_string(port));
  Update(ParseCardName(name), [&](TDioCardState& s) {
    s.inputs[port] = value;
    return true;
  });
}

// MakeSimDriver is registered under the "sim:" prefix and throws EDioError for a name that does
// not start with "sim:card".
void RegisterSimDio() { devices::RegisterDioBackend("sim:", MakeSimDriver); }

}  // namespace tarvio::sim
