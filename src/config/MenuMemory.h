// What reading the menu needs from a connected instrument: its parameter
// queries, its memories and the menu functions that bring an item's value
// into the work area. The instrument connection provides it; tests and the
// simulator provide it over a memory image.
#pragma once

#include <cstdint>
#include <string>

namespace tarvio::config {

// Memory types: 0..3 go to the wire unchanged; the symbolic types 'e' (work
// area) and 'f' (EEPROM) are mapped by the connection (1 and 2 on the first
// generation, 2 and 3 with capability 0x10).
inline constexpr int kMemProgram = 0;
inline constexpr int kMemE = 'e';
inline constexpr int kMemF = 'f';

// Capability bits the menu base sets and reads (the connection's capability word).
namespace cap {
constexpr uint32_t Simple = 0x1;
constexpr uint32_t NoExtended = 0x2;
constexpr uint32_t MenuBase = 0x4;
constexpr uint32_t Links10 = 0x8;
constexpr uint32_t SecondGen = 0x10;
constexpr uint32_t BlockReads = 0x20;
constexpr uint32_t Fn26 = 0x40;
constexpr uint32_t LinTables = 0x80;
constexpr uint32_t RsTab = 0x400;
constexpr uint32_t RsNoFlag = 0x800;
constexpr uint32_t RsComplete = 0x1000;
constexpr uint32_t ScfIndex = 0x8000;
constexpr uint32_t FastSave = 0x20000;
constexpr uint32_t Fn30 = 0x100000;
}  // namespace cap

class TMenuMemory {
 public:
  virtual ~TMenuMemory() = default;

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
  // The basic step's link-side parts: start the checksum mode, probe the turbo rate.
  virtual void StartChecksumMode() {}
  virtual void ProbeTurbo() {}

  // One byte of a block: the cache holds the block's bytes from base as
  // hexadecimal text; missing bytes up to offset are read countPerRead bytes
  // at a time (0 = 256) and appended. Raises on failure, leaving in the
  // cache what was read.
  virtual uint8_t BlockByte(std::string& cache, int offset, int countPerRead, int type, uint16_t base) = 0;
  // Single-byte reads ("~99R"): an unanswered read gives 0.
  virtual uint8_t ReadByte0(uint16_t address) = 0;
  virtual uint8_t ReadByteE(uint16_t address) = 0;
  virtual uint8_t ReadByteF(uint16_t address) = 0;
  // Single-byte writes of type 'e' and 'f' ("~99W").
  virtual void WriteByteE(uint16_t address, uint8_t value) = 0;
  virtual void WriteByteF(uint16_t address, uint8_t value) = 0;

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
  // After a restore action (0x26) the instrument restarts; the connection reconnects.
  virtual void Reconnect() {}
};

}  // namespace tarvio::config
