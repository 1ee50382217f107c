// What is learnt about a connected instrument: its identification, the
// validated identification and product number, the hardware configuration
// of item "1Z", the menu base of the basic-data step, the EEPROM variable
// table, the counter table and the fast-save mode. One owner (the
// instrument's TQXComm, or a memory image's menu memory) keeps it; the
// steps that learn each part write it, the menu and the units read it.
// Written on the user-interface thread with the measurement thread paused;
// the measurement thread only reads it (the connection's lock rule).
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
  // The product number validated transactions expect (at most 9
  // characters): from the validated identification, else the first
  // non-empty "~99V" answer.
  std::string productNumber;
  std::string referenceProduct;  // product number remembered for IsSameProduct
  TBasicData basic;
  // The EEPROM variable table of first-generation instruments, by variable
  // number; empty until its step ran.
  std::vector<TEeVariable> eeVariables;
  // Counters: "~99a90".. give their addresses (second generation) or their
  // numbers in the EEPROM variable table.
  std::vector<uint16_t> counterRefs;
  bool countersRead = false;
  bool fastSaveOn = false;
  bool fastSaveChecked = false;

  // Forgets what the steps after identification learnt: the basic data,
  // the tables and the fast-save check belong to the instrument as it is
  // at the next basic-data step.
  void ForgetSteps() {
    basic = TBasicData();
    eeVariables.clear();
    counterRefs.clear();
    countersRead = false;
    fastSaveChecked = false;
  }
};

// The counter table: "~99a90" up to "~99aA0" until the first query not
// answered. query gives true and the value when answered, false when
// refused, and raises when the transaction fails.
template <class Query>
std::vector<uint16_t> ReadCounterTable(Query&& query) {
  constexpr uint8_t kFirst = 0x90, kLast = 0xA0;
  std::vector<uint16_t> refs;
  for (unsigned code = kFirst; code <= kLast; ++code) {
    uint16_t value = 0;
    if (!query(static_cast<uint8_t>(code), value)) break;
    refs.push_back(value);
  }
  return refs;
}

}  // namespace tarvio::link
