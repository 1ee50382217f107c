// The simulated digital I/O card, written from the card's side: four 8-bit
// input ports (0 to 3) and two output ports (0 and 1), the outputs latched
// until written again. Inputs are set from outside (tests, the state file)
// and may be wired to outputs, so a relay the program switches is read
// back on an input.
//
// As a card name: "sim:card[,loopback][,absent][,state=FILE]":
//  - loopback: output port p also drives input port p (each bit ORed with
//    the port's external input);
//  - absent: no card answers (opening it fails, as a missing card does);
//  - state=FILE (last: it takes the rest of the name): the card lives in
//    FILE, so another process (`tarvio dio read`) sees what a script
//    wrote. Each change reads the file, changes it and writes it again
//    (temporary name, rename) under an advisory lock on FILE.lock. Without
//    it the card lives in this process, one card per name.
//
// The state file, one entry per line ('#' starts a comment):
//   inputs 05 00 00 00     the external inputs of ports 0 to 3, hexadecimal
//   outputs 00 00          the latched outputs of ports 0 and 1
//   wire 0.3 1.0           output port 0 bit 3 drives input port 1 bit 0
// A missing file is a card with everything 0.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvio::sim {

struct TDioWire {
  uint8_t outPort = 0, outBit = 0, inPort = 0, inBit = 0;
};

struct TDioCardState {
  static constexpr uint8_t kInputPorts = 4;
  static constexpr uint8_t kOutputPorts = 2;
  std::array<uint8_t, kInputPorts> inputs{};
  std::array<uint8_t, kOutputPorts> outputs{};
  std::vector<TDioWire> wires;
  bool loopback = false;  // from the name, not kept in the file

  // What input port port shows: its external byte and the outputs wired to it.
  uint8_t Input(uint8_t port) const;
};

// The state file's text and back. Parse raises std::runtime_error naming
// where ("FILE:LINE: ...") on anything it cannot read.
std::string FormatDioState(const TDioCardState& state);
TDioCardState ParseDioState(const std::string& text, const std::string& where);

// The card behind a name (see above), for tests and benches: its state, and
// an input port's external byte set. Raise std::runtime_error for a name or
// state file that cannot be used.
TDioCardState SimDioState(const std::string& name);
void SetSimDioInput(const std::string& name, uint8_t port, uint8_t value);

// Registers "sim:" as a digital I/O backend (devices::RegisterDioBackend).
void RegisterSimDio();

}  // namespace tarvio::sim
