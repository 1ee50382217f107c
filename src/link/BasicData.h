// The basic-data step that follows every connection: the family
// capabilities, the hardware configuration "1Z", the running checksum, the
// menu base and the length of a menu item's title, and the turbo probing.
// It runs over what an instrument offers, so the connection and the menu
// tests' memory images take the same step.
#pragma once

#include <cstdint>
#include <string>

#include "link/InstrumentModel.h"

namespace tarvio::link {

// What the basic-data step (and the menu reading above it) needs from an
// instrument.
class TInstrumentAccess {
 public:
  virtual ~TInstrumentAccess() = default;

  // The connection's capability word.
  virtual uint32_t Capabilities() const = 0;
  virtual void SetCapabilities(uint32_t caps) = 0;
  // Capabilities derived from the identification; the basic step starts from them.
  virtual uint32_t FamilyCapabilities() const { return 0; }
  // "~99a%.2x": true and the 16-bit value when answered with '>' and a
  // hexadecimal number; false when the instrument refused (never raises for
  // a refusal); a failed transaction raises.
  virtual bool Query(uint8_t code, uint16_t& value) = 0;
  // The text item "1Z" (hardware configuration): 0 and the reply text, or
  // the result code (0x20003 not answered).
  virtual int32_t ReadBasicConfigText(std::string& reply) = 0;
  // The link-side parts of the step: the data output kind decides the pause
  // before each command; the running checksum; the turbo rate.
  virtual void UseBasicConfig(const TBasicConfig&) {}
  virtual void StartChecksumMode() {}
  virtual void ProbeTurbo() {}
  // One byte of a block through a cache of hexadecimal text (raises on
  // failure), and a single program-memory byte ("~99R").
  virtual uint8_t BlockByte(std::string& cache, int offset, int countPerRead, int type, uint16_t base) = 0;
  virtual uint8_t ReadByte0(uint16_t address) = 0;
};

// Runs the step; capabilities go to the access, the rest is returned.
// Raises EQXCommError when a transaction fails or the menu table has no
// recognisable record length.
TBasicData RunBasicDataStep(TInstrumentAccess& access);

}  // namespace tarvio::link
