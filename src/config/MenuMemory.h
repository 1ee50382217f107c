// What reading the menu needs from a connected instrument: its parameter
// queries, its memories and the menu functions that bring an item's value
// into the work area. The instrument connection provides it; tests and the
// simulator provide it over a memory image.
#pragma once

#include <cstdint>
#include <string>

#include "link/BasicData.h"
#include "link/Connection.h"

namespace tarvio::config {

// Memory types: 0..3 go to the wire unchanged; the symbolic types 'e' (work
// area) and 'f' (EEPROM) are mapped by the connection (1 and 2 on the first
// generation, 2 and 3 with capability 0x10).
inline constexpr int kMemProgram = 0;
inline constexpr int kMemE = 'e';
inline constexpr int kMemF = 'f';

// The capability word has one table of names, the link's.
namespace cap = link::cap;

// The capability word, the parameter queries, "1Z", block and program
// memory reads come from the instrument access the basic-data step uses.
class TMenuMemory : public link::TInstrumentAccess {
 public:
  // The instrument model the menu reads and its steps fill: a connection's
  // (it owns what is learnt about its instrument), or a memory image's own.
  virtual link::TInstrumentModel& Model() { return ownModel_; }
  // The basic-data step into the model: a connection runs its own for
  // every user; a memory image runs it over itself.
  virtual void RunBasicDataStep() {
    Model().ForgetSteps();
    Model().basic = link::RunBasicDataStep(*this);
  }

  // Single-byte reads ("~99R") of the work area and the EEPROM.
  virtual uint8_t ReadByteE(uint16_t address) = 0;
  virtual uint8_t ReadByteF(uint16_t address) = 0;
  // Single-byte writes of type 'e' and 'f' ("~99W"); true when the
  // instrument acknowledged.
  virtual bool WriteByteE(uint16_t address, uint8_t value) = 0;
  virtual bool WriteByteF(uint16_t address, uint8_t value) = 0;

  // Menu functions: "~99p" brings an item's value into the work area (raises
  // on failure); "~99o" ends the access (mode 0 no wait, 1 normal, 2 long)
  // and returns false on failure, or raises when asked to.
  virtual void PreFunction(int itemIndex, bool longWait) = 0;
  virtual bool PostFunction(int itemIndex, int mode, bool raiseOnFail) = 0;
  // Whether a text-list entry with this condition is offered now ("~99a0E%.2x";
  // 255 always; answers are cached by the connection).
  virtual bool ItemAvailable(uint8_t condition) = 0;
  // Forgets the cached condition answers 0..highest.
  virtual void ForgetConditions(int highest) = 0;
  // Holds the turbo rate for a whole job (a menu read or store): on at the
  // start, off at the end; holds nest.
  virtual void HoldTurbo(bool /*on*/) {}
  // After a restore action (0x26) the instrument restarts; the connection reconnects.
  virtual void Reconnect() {}

 private:
  link::TInstrumentModel ownModel_;
};

}  // namespace tarvio::config
