// An instrument profile: what one simulated instrument answers. Profiles are
// text files (data/profiles/*.prof), so a new instrument is a new file.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tarvio::sim {

// A value that moves over time: mid + amplitude * shape(t / period), plus
// noise: a uniform deviation of at most `noise` either way that changes
// every millisecond and is the same for the same time.
struct TWave {
  enum class TShape { Sine, Triangle, Square, Ramp, Constant } shape = TShape::Constant;
  double mid = 0;
  double amplitude = 0;
  double periodS = 10;
  int decimals = 2;
  std::string unit;  // appended to the value text after a blank
  double noise = 0;
  double At(double seconds) const;
};

struct TProfile {
  std::string name;                      // description
  uint8_t address = 1;                   // default address
  std::string identification;            // 26 characters after the acknowledgement
  char identAck = '>';                   // acknowledgement of the identification reply
  std::string product;                   // product number, 9 characters
  std::map<uint8_t, uint16_t> params;    // "~99aXX" answers
  std::map<std::string, std::string> items;    // text items by code ("1X")
  std::map<std::string, std::string> replies;  // fixed replies by command (address "99")
  std::map<std::string, TWave> waves;          // items whose value moves
  std::vector<int> turbo;                      // turbo rate indexes accepted
  uint32_t restartMs = 1500;                   // silence after "~99S"
  bool validated = false;                      // answers "#992Y"
  uint16_t programCrc = 0, dataCrc = 0, accessCounter = 0;
  uint8_t displayStatus = 0;                   // "#996X"
  // Memory types 0 to 3, 64 KiB each; bytes not given are 0.
  std::map<uint8_t, std::map<uint16_t, uint8_t>> memory;
  struct TRange {
    uint8_t type;
    uint16_t from, to;
  };
  std::vector<TRange> readOnly;  // writes there are refused
  int32_t accessCode = -1;   // menu access code 0..9999 ("~99a7F"); -1 = no access control
  uint8_t accessLevel = 1;   // level granted for the right code
  int32_t userMenuLevel = 0; // level granted to the user menu (code FFFE); -1 = refused
  // Stores are refused while the menu is locked; a granted access lapses
  // this many seconds after the last access query (0: never). -1 = no guard.
  int32_t accessGuardS = -1;
  // The protection of the linearization tables ("~99a7E"): bits 0-1 what
  // level 1 may do, bit 2 hidden for level 2; -1 = the instrument has none.
  int32_t tableAccess = -1;
  bool silentOnUnknown = false;                // unknown commands get no reply instead of '?'
  // Menu description whose memory image (menu tables, parameter answers,
  // work area) the instrument carries; a path, empty = none.
  std::string menu;
  // Data log and clock: "PROTOCOL RECORDS [KEY=VALUE ...]" (sim/RtcLog.h); empty = none.
  std::string rtc;
  // The processor and its boot loaders (sim/BootChip.h): atmel, nec (the
  // instrument's own loader) or nec-native (NEC 78K0/Kx2); empty = none.
  std::string chip;
};

// Reads a profile; throws std::runtime_error "file:line: reason" on garbage.
TProfile LoadProfile(const std::string& fileName);
TProfile ParseProfile(const std::string& text, const std::string& fileName);

// The file of a profile name: a path when it holds a '/' or ends in ".prof",
// else the shipped profile of that name.
std::string ProfileFileName(const std::string& name);

}  // namespace tarvio::sim
