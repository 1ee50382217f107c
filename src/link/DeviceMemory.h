// The device memory of an instrument: single bytes by memory type, blocks
// through a cache of hexadecimal text (with the turbo rate for long reads
// and checksum-confirmed transactions), the menu pre- and post-functions,
// access queries, text-list conditions, fast-save, the EEPROM variables,
// the sign and the counters. A unit over the connection; the counters and
// the fast-save mode it learns go to the instrument model its owner lends it.
// Types are 0 to 3 or the symbolic 'e' and 'f'; values of second-generation
// instruments are big-endian.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "link/InstrumentModel.h"

namespace tarvio::link {

class TConnection;

class TDeviceMemory {
 public:
  TDeviceMemory(TConnection& connection, TInstrumentModel& model) : conn_(connection), model_(model) {}
  TDeviceMemory(const TDeviceMemory&) = delete;
  TDeviceMemory& operator=(const TDeviceMemory&) = delete;

  uint8_t MapType(int type) const;
  uint8_t ReadByte0(uint16_t address);
  bool WriteByte0(uint16_t address, uint8_t value);
  uint16_t ReadWord0(uint16_t address);
  std::string ReadString0(uint16_t address, size_t length);
  uint8_t ReadByteE(uint16_t address);
  uint8_t ReadByteF(uint16_t address);
  bool WriteByteF(uint16_t address, uint8_t value);
  bool WriteWordF(uint16_t address, uint16_t value);
  bool WriteFloatF(uint16_t address, float value);
  float ReadFloatF(uint16_t address);
  // Writes one byte of any type; true only when the instrument acknowledged.
  bool WriteByte(int type, uint16_t address, uint8_t value);
  // One byte of the menu's work area (type 'e') as storing writes it: a
  // plain transaction, whose acknowledgement confirms the byte while the
  // running checksum still counts it for the next checked exchange. True
  // only when the instrument acknowledged it.
  bool WriteWorkByte(uint16_t address, uint8_t value);
  // Block access through a cache of hexadecimal text owned by the caller:
  // bytes already read cost no transaction. Raise EQXCommError on failure.
  uint8_t BlockByte(std::string& cache, uint32_t offset, uint32_t countPerRead, int type, uint16_t base);
  uint16_t BlockWord(std::string& cache, uint32_t offset, uint32_t countPerRead, int type, uint16_t base);
  uint32_t BlockDWord(std::string& cache, uint32_t offset, uint32_t countPerRead, int type, uint16_t base);
  float BlockFloat(std::string& cache, uint32_t offset, uint32_t countPerRead, int type, uint16_t base);
  void BlockString(std::string& cache, uint32_t offset, std::string& text, uint32_t countPerRead, int type,
                   uint16_t base, size_t length);
  // Writes a byte of a block and, only once the instrument acknowledged it,
  // the cache.
  bool WriteBlockByte(std::string& cache, uint32_t offset, uint8_t value, int type, uint16_t base);
  uint8_t ReadMemByte(int type, uint16_t base, uint32_t countPerRead, std::string& cache, uint32_t offset);
  uint16_t ReadMemWord(int type, uint16_t base, uint32_t countPerRead, std::string& cache, uint32_t offset);
  void PreFunction(uint32_t itemIndex, bool longWait);
  bool PostFunction(uint32_t itemIndex, int mode, bool raiseOnFail);
  int32_t CheckMenuAccess(int32_t accessCode);
  int32_t LinTableAccess(int32_t code);
  bool ItemAvailable(uint8_t condition);
  // Forgets the cached condition answers 0..highest.
  void ForgetConditions(int highest = 254);
  // Switches fast-save (the instrument holds its EEPROM writes back until
  // "off"); true when the instrument is in the requested mode. evenIfOff:
  // "off" is sent even when the connection believes the mode is off (a
  // reconnection forgets it; the instrument does not).
  bool SetFastSave(bool on, bool evenIfOff = false);
  // After a refused work-area write: the one-byte block read "~99R%.4x%.2x01"
  // that puts the instrument and the running checksum in step again.
  void ResyncWorkArea(uint16_t address);
  uint32_t ReadTableValue(const TEeVariable& entry);
  bool WriteTableValue(const TEeVariable& entry, uint32_t value);
  std::string ReadTableText(const TEeVariable& entry);
  // The instrument's sign text; first-generation instruments need the
  // model's EEPROM variable table (without it: "").
  std::string ReadSign();
  // The counter table of the model, read once per basic-data step.
  void EnsureCounterTable();
  // Counters: the table gives their addresses (second generation) or their
  // numbers in the model's EEPROM variable table, which first-generation
  // instruments need (without it: false).
  bool ReadCounters(std::vector<uint32_t>& values);
  bool ResetCounters();
  // Display settings: value1, value2 from "~99a85", value3 the limit mask.
  void ReadLocaleInfo(int32_t& value1, int32_t& value2, int32_t& value3);

 private:
  // One "~99R" byte read of a mapped memory type; raises on a failed transaction.
  uint8_t ReadByteAs(uint16_t address, uint8_t memType);

  TConnection& conn_;
  TInstrumentModel& model_;                     // lent by the owner: counter table, fast-save
  std::string lastOffsetKey_;                   // last too-large block offset reported
  std::pair<bool, bool> conditions_[255] = {};  // (known, value) per text-list condition
};

}  // namespace tarvio::link
