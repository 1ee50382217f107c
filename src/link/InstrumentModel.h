// What is learnt about a connected instrument: its identification, the
// validated identification, the hardware configuration of item "1Z", the
// menu base of the basic-data step, the counters and the fast-save mode.
// One owner (the instrument's TQXComm) fills it; the menu reads it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarvio::link {

// The hardware configuration an instrument reports in text item "1Z".
struct TBasicConfig {
  bool valid = false;          // "1Z" was answered with a number
  bool analogOutput = false;
  bool dataOutput = false;
  uint8_t dataOutputKind = 0;  // 0 unknown, 1 RS-485, 2 RS-232
  uint8_t flashCode = 0;       // 255 none, 0 the largest
  bool rtcClock = false;
  bool fastFlash = false;
  uint8_t limitMask = 3;
  bool HasLoggedData() const { return static_cast<int8_t>(flashCode) > 0 || fastFlash; }
  // From the number the instrument gave.
  static TBasicConfig FromNumber(uint32_t value);
};
// The one parser of the "1Z" text: one to eight hexadecimal digits between
// blanks (a CR or LF left by the reply counts as a blank). false, and an
// invalid configuration, for anything else.
bool ParseBasicConfig(const std::string& text, TBasicConfig& config);

// One entry of the EEPROM variable table of first-generation instruments.
struct TEeVariable {
  uint16_t address = 0;
  uint16_t length = 0;  // bytes
};

// What the basic-data step learns after each connection.
struct TBasicData {
  TBasicConfig config;          // item "1Z"
  uint16_t menuTabBase = 0;     // "~99a02" (8-bit links) or "~99a10" (16-bit)
  uint8_t menuHeaderLength = 0; // 4, or 5 with 16-bit links; 0 without a menu base
  uint8_t menuTextLength = 0;   // characters of a menu item's title
  uint16_t eeTabBase = 0;       // "~99a01"; first generation only
  uint16_t linTabRef = 0;       // "~99aA1" when the instrument has linearisation tables
  std::string menuTabCache;     // the menu table's bytes the probe read (hexadecimal text)
};

struct TInstrumentModel {
  std::string identification;   // 26 characters of "~99I"; '/' and '\' become '_'
  // Validated identification ("#992Y").
  bool validatedIdRead = false;
  bool validatedIdAvailable = false;
  int32_t programCrc = -1;
  int32_t dataCrc = -1;
  int32_t accessCounter = -1;
  std::string referenceProduct;  // product number remembered for IsSameProduct
  TBasicData basic;
  // Counters: "~99a90".. give their addresses (second generation) or their
  // numbers in the EEPROM variable table.
  std::vector<uint16_t> counterRefs;
  bool countersRead = false;
  bool fastSaveOn = false;
  bool fastSaveChecked = false;
};

}  // namespace tarvio::link
