// Where a connected instrument keeps its menu: the answers of its parameter
// queries (table and routine addresses, the work area), the rights tables,
// the EEPROM description block of the first generation, the block caches of
// the menu tables and the capability bits derived on the way. The EEPROM
// variable table and the counter table it reads go to the instrument model.
// The basic step runs after every connection; the other steps run once per
// connection on first need or in the background.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "config/MenuList.h"
#include "config/MenuMemory.h"

namespace tarvio::config {

// Initialization steps (InitDone bits).
namespace init {
constexpr uint32_t MenuBase = 0x1;
constexpr uint32_t EeBase = 0x2;
constexpr uint32_t EeCalibs = 0x4;
constexpr uint32_t EeTab = 0x8;
constexpr uint32_t Rights = 0x10;
constexpr uint32_t Counters = 0x20;
constexpr uint32_t LinTable = 0x40;
constexpr uint32_t ScfIndex = 0x80;
}  // namespace init

// The instrument tables with a block cache, in the order of the dump.
enum class TTable { MenuTab, DataTab, DataTabIndex, DataTabFce, TextTab, TextTabIndex, TextCond, RsTab, EeDesc };
inline constexpr int kTableCount = 9;
const char* TableName(TTable t);

// The hardware configuration and the EEPROM variables are the link's.
using TBasicConfig = link::TBasicConfig;
using TEeVariable = link::TEeVariable;

// One record of the instrument's RS table.
struct TRsRecord {
  int16_t DataIndex = 0;
  uint8_t Flag = 255;
  std::string Code;
  uint16_t Param = 0;
};
// Flag byte as a bit set: n < 24 -> 1 << n, 100, 101, 254 (HCF), 255 (always).
uint32_t RsFlagBits(uint8_t flag);
bool ValidRsFlag(uint8_t flag);

// What the instrument's parameter queries told: the tables' and routines'
// addresses, the work area, the rights tables' references, the EEPROM
// description block's lengths and the linearisation block's bytes.
struct TMenuAddresses {
  uint16_t EeBase = 0, DataTabBase = 0, DataTabIndexBase = 0;
  uint16_t DataTabFceBase = 0, TextTabBase = 0, TextTabIndexBase = 0, TextCondBase = 0, RsTabBase = 0;
  std::array<uint16_t, 0x33> FunctionAddress{};  // by function type code
  uint16_t WorkValue = 0, WorkMin = 0, WorkMax = 0, WorkFormat = 0;
  uint16_t WorkBlockLength = 0;  // bytes of one read covering the work area; 0 byte by byte
  uint16_t RsTabCount = 0;       // RS records the instrument announces; 0 unknown
  uint16_t FcfBase = 0, HcfBase = 0, ScfRef = 0, PccfRef = 0;
  uint8_t EeCalibLength = 0, EeTabCount = 0, EeDataStart = 0;
  uint16_t ScfIndexBase = 0;
  uint16_t ScfIndexCount = 10;
  uint8_t LinTabCount = 0, LinTabCapacity = 0, LinTabStride = 0;
};

class TMenuBase {
 public:
  explicit TMenuBase(TMenuMemory& memory) : mem_(memory) {}
  TMenuMemory& Memory() { return mem_; }

  // The initialization steps done so far (init:: bits).
  uint32_t InitDone() const { return initDone_; }
  const TMenuAddresses& Addresses() const { return at_; }
  // The one rule for the work area: one block read when its fields lie
  // close together, else byte by byte.
  bool WorkInOneBlock() const { return at_.WorkBlockLength > 0; }
  // The calibration block of the EEPROM description (first generation).
  const std::vector<uint8_t>& EeCalibs() const { return eeCalibs_; }
  // The rights tables as read; the rights editors change them and write
  // them back (RightsTables.h).
  const TRightsTables& Rights() const { return rights_; }
  TRightsTables& Rights() { return rights_; }
  // A table's block cache as hexadecimal text (the diagnostic dump).
  const std::string& Cache(TTable t) const { return caches_[static_cast<size_t>(t)]; }
  // RS records read so far (the table is read lazily).
  size_t RsRecordCount() const { return rsRecords_.size(); }
  // The highest condition number met in dynamic lists.
  int ConditionMax() const { return conditionMax_; }
  void NoteCondition(uint8_t condition);

  // What the basic-data step learnt, read from the instrument model: the
  // hardware configuration, the menu table's address, the bytes of links
  // (4, or 5 with 16-bit links) and of the title in a menu record, the
  // EEPROM variable table's address and the linearisation block's reference.
  const TBasicConfig& BasicConfig() const { return mem_.Model().basic.config; }
  uint16_t MenuTabBase() const { return mem_.Model().basic.menuTabBase; }
  uint8_t MenuHeaderLength() const;
  uint8_t MenuTextLength() const { return mem_.Model().basic.menuTextLength; }
  uint16_t EeTabBase() const { return mem_.Model().basic.eeTabBase; }
  uint16_t LinTabRef() const { return mem_.Model().basic.linTabRef; }

  uint32_t Caps() const { return mem_.Capabilities(); }
  bool Has(uint32_t capBits) const { return (mem_.Capabilities() & capBits) == capBits; }
  void SetCap(uint32_t bits, bool on);
  bool SecondGen() const { return Has(cap::SecondGeneration); }
  bool Links10() const { return Has(cap::WideLinks); }

  // After each connection: everything forgotten, then the basic step.
  void ResetInstrumentData();
  // Takes what the basic-data step learnt (the connection's model, or the
  // step over a memory image).
  void InitBasicData();
  // Runs the missing steps of mask (and what they need), in step order.
  // Without a menu base the operation is abandoned silently.
  void EnsureInit(uint32_t mask);
  // One step of the background initialization; true while more remain.
  bool InitStepInBackground();
  void ReadRights(bool pccfAndFcf);
  void RefreshScfHcf();
  TMIndexArray ReadScfIndex();
  // Writes the user-menu order table back (at most ScfIndexCount entries);
  // false when an item number does not fit the entries (nothing written) or
  // the instrument refused a byte.
  bool StoreScfIndex(const TMIndexArray& order);
  // The highest item number an SCF-index entry holds: 1022 with 16-bit
  // entries, 254 with bytes (255 is the empty place).
  int MaxScfIndexItem() const { return Links10() ? 1022 : 254; }
  // The rights tables' addresses for writing them back (RightsTables.h
  // stores them): the PCCF table's, and the SCF table's byte i.
  uint16_t PccfAddress() const;
  uint16_t ScfAddress(int i) const;
  // The EEPROM variable table (step EeTab) and the counter table (step
  // Counters), both kept in the instrument model.
  const std::vector<TEeVariable>& EeVariables() const;
  const std::vector<uint16_t>& CounterRefs() const;
  // The instrument's change counter ("~99a86"); -1 without a menu base.
  int ChangeCounter();

  // Table access: block reads through the table's cache with capability
  // 0x20, single-byte reads of program memory otherwise.
  uint16_t TableBase(TTable t) const;
  uint8_t Byte(TTable t, int offset, int countPerRead = 0);
  uint16_t Word(TTable t, int offset, int countPerRead = 0);
  // Characters from program memory: a byte with bit 7 set is the character
  // (byte - 128) followed by ".".
  std::string Text(TTable t, int offset, int length, int countPerRead = 0);
  // Work area and other blocks with a caller's cache.
  uint8_t BlockByte(std::string& cache, int offset, int countPerRead, int type, uint16_t base);
  uint32_t BlockDWord(std::string& cache, int offset, int countPerRead, int type, uint16_t base);
  // Two-byte word in the generation's order from two bytes.
  uint16_t Join(uint8_t first, uint8_t second) const;
  // Raises the repeated-failure error: the first failure with a key gives
  // one text, the same key again another.
  [[noreturn]] void FailKeyed(const std::string& key);

  // Pause after each step and item read so other users of the port get
  // their turn (tests over a memory image need none).
  void SetPauseMs(int ms) { pauseMs_ = ms; }
  void Pause() const;

  // Number of MenuTab bytes per item.
  int MenuRecordLength() const { return MenuHeaderLength() + MenuTextLength(); }

 private:
  void StepMenuBase();
  void StepEeBase();
  void StepEeCalibs();
  void StepEeTab();
  void StepRights();
  void StepCounters();
  void StepLinTable();
  void StepScfIndex();
  uint16_t Q(uint8_t code, bool* answered = nullptr);
  uint8_t EeDescByte(int offset);
  std::vector<uint8_t> ReadF(uint16_t address, int length);
  std::vector<uint8_t> ReadType(int type, uint16_t address, int length);
  const TEeVariable& Variable(int number) const;

  TMenuMemory& mem_;
  uint32_t initDone_ = 0;
  TMenuAddresses at_;
  std::vector<uint8_t> eeCalibs_;
  TRightsTables rights_;
  std::array<std::string, kTableCount> caches_;
  int conditionMax_ = 0;
  std::vector<TRsRecord> rsRecords_;
  int pauseMs_ = 2;
  std::string lastFailKey_;
  int scfLength_ = 0;
  int pccfLength_ = 0;
  int rsLength_ = 6;

  friend class TMenuReader;
  bool ReadRsRecord();
  // ReadRsRecord for a table that is optional: a record that cannot be read
  // is logged and ends the table.
  bool ReadRsRecordOrEnd();
  // Record i of the RS table, read from the instrument when first asked for;
  // nullptr past the end of the table.
  const TRsRecord* RsRecordAt(size_t i);
};

}  // namespace tarvio::config
