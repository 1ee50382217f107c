/*
 * Learns where an instrument keeps its menu, data, text, RSTab, EEPROM and rights tables, and
 * reads them through mem_, the link's memory access. mem_ answers coded queries, reads single
 * bytes in program, E and F memory, and reads cached blocks. Initialization is split into steps
 * tracked as bits in initDone_. EnsureInit adds the steps a request depends on and runs the
 * missing ones in a fixed order, and InitStepInBackground advances one step per call. The two
 * instrument generations differ in word byte order (Join), in where table addresses come from and
 * in record widths. Out-of-range data is passed to Garbage. RSTab records are read only as they
 * are asked for.
 */
#include "config/MenuBase.h"

#include <algorithm>
#include <cstdio>

#include "config/MenuShared.h"
#include "config/RsDb.h"
#include "core/AppInfo.h"
#include "core/Errors.h"
#include "core/Log.h"
#include "core/Sleep.h"
#include "core/TextIds.h"
#include "core/UserInterface.h"

namespace tarvio::config {

using menu_detail::Garbage;
using menu_detail::kSource;

namespace {
constexpr int kMaxTableBytes = 1024;  // longest rights or order table we accept
}  // namespace

// The names are indexed by the enum's value, so their order must follow TTable's order.
const char* TableName(TTable t) {
  static const char* const names[kTableCount] = {"MenuTab", "DataTab", "DataTabIndex", "DataTabFce", "TextTab",
                                                  "TextTabIndex", "TextCond", "RSTab", "EECalibs"};
  return names[static_cast<int>(t)];
}

// Flags 0 to 23 map to one bit each (5 gives 0x20), and four special values map to their own bits.
// Any other flag gives 0, matching exactly the flags ValidRsFlag refuses.
uint32_t RsFlagBits(uint8_t flag) {
  if (flag < 24) return 1u << flag;
  switch (flag) {
    case 100: return RsFlag::Special100;
    case 101: return RsFlag::Special101;
    case 254: return RsFlag::Hcf;
    case 255: return RsFlag::Always;
    default: return 0;
  }
}

bool ValidRsFlag(uint8_t flag) { return flag < 24 || flag == 100 || flag == 101 || flag == 254 || flag == 255; }

// Condition 255 is left out of the maximum.
void TMenuBase::NoteCondition(uint8_t condition) {
  if (condition != 255) conditionMax_ = std::max<int>(conditionMax_, condition);
}

void TMenuBase::SetCap(uint32_t bits, bool on) {
  const uint32_t c = mem_.Capabilities();
  mem_.SetCapabilities(on ? (c | bits) : (c & ~bits));
}

// An unanswered query gives 0, so a caller that passes no answered flag cannot tell 0 from no
// answer.
uint16_t TMenuBase::Q(uint8_t code, bool* answered) {
  uint16_t v = 0;
  const bool ok = mem_.Query(code, v);
  if (answered) *answered = ok;
  return ok ? v : 0;
}

// Clears every step bit, table cache, the condition maximum and the last failure key before
// redoing the basic data, so the next EnsureInit reruns every step.
void TMenuBase::ResetInstrumentData() {
  initDone_ = 0;
  for (auto& c : caches_) c.clear();
  conditionMax_ = 0;
  lastFailKey_.clear();
  InitBasicData();
}

void TMenuBase::InitBasicData() {
  rsRecords_.clear();
  at_.LinTabCount = at_.LinTabCapacity = at_.LinTabStride = 0;
  at_.WorkBlockLength = 0;
  mem_.RunBasicDataStep();
  // The probe's bytes of the menu table start the table's cache.
  caches_[0] = mem_.Model().basic.menuTabCache;
}

uint8_t TMenuBase::MenuHeaderLength() const {
  // Without a menu base the step learnt none: the 8-bit links' header.
  const uint8_t h = mem_.Model().basic.menuHeaderLength;
  return h ? h : 4;
}

// Without a menu base the request ends in a silent abort. On the first generation, Rights,
// LinTable and ScfIndex resolve EEPROM variable numbers and so need EeTab, which needs EeCalibs,
// which needs EeBase. Example: a first-generation request for Rights alone becomes
// Rights|EeTab|EeCalibs|EeBase. Steps then run in dependency order, and each sets its own bit only
// at its end, so a step that throws is retried by the next call.
void TMenuBase::EnsureInit(uint32_t mask) {
  if (!Has(cap::MenuBase)) throw core::ESilentAbort();
  const bool first = !SecondGen();
  if (mask & (init::Rights | init::LinTable | init::ScfIndex) && first) mask |= init::EeTab;
  if (mask & init::EeTab) mask |= init::EeCalibs;
  if (mask & init::EeCalibs) mask |= init::EeBase;
  const uint32_t missing = mask & ~initDone_;
  if (!missing) return;
  if (missing & init::MenuBase) StepMenuBase();
  if (missing & init::EeBase) StepEeBase();
  if (missing & init::EeCalibs) StepEeCalibs();
  if (missing & init::EeTab) StepEeTab();
  if (missing & init::Rights) StepRights();
  if (missing & init::Counters) StepCounters();
  if (missing & init::LinTable) StepLinTable();
  if (missing & init::ScfIndex) StepScfIndex();
}

// Returns false once Rights is done. Otherwise it runs the first undone step of its generation's
// list, together with whatever that step depends on, and returns true. Repeated calls therefore
// finish the rights one step at a time.
bool TMenuBase::InitStepInBackground() {
  if (!Has(cap::MenuBase) || (initDone_ & init::Rights)) return false;
  static const uint32_t second[] = {init::MenuBase, init::Rights};
  static const uint32_t first[] = {init::MenuBase, init::EeBase, init::EeCalibs, init::EeTab, init::Rights};
  const uint32_t* steps = SecondGen() ? second : first;
  const int n = SecondGen() ? 2 : 5;
  for (int i = 0; i < n; ++i)
    if (!(initDone_ & steps[i])) {
      EnsureInit(steps[i]);
      return true;
    }
  return false;
}

// On the second generation, the data and text table bases are the first word of their index
// tables, so the index bases must be queried first. On the first generation, RsTabCount is the
// 0x0B answer shifted right by 6, so 0x0280 gives 10. The ok flag is then reused for the 0x09
// query. RSTab is switched on provisionally and confirmed by reading its first record; if that
// read fails it is switched off again.
void TMenuBase::StepMenuBase() {
  core::Log("Initializing menu base", core::LogKind::Instrument, kSource);
  at_.DataTabIndexBase = Q(0x04);
  at_.TextTabIndexBase = Q(0x07);
  bool ok = false;
  if (SecondGen()) {
    at_.DataTabBase = Word(TTable::DataTabIndex, 0);
    at_.TextTabBase = Word(TTable::TextTabIndex, 0);
    at_.TextCondBase = Q(0x0D);
    at_.RsTabCount = 0;
  } else {
    at_.DataTabBase = Q(0x03);
    at_.DataTabFceBase = Q(0x05);
    at_.TextTabBase = Q(0x06);
    const uint16_t n = Q(0x0B, &ok);
    at_.RsTabCount = ok ? static_cast<uint16_t>(n >> 6) : 0;
  }
  at_.RsTabBase = Q(0x09, &ok);
  rsRecords_.clear();
  if (ok) {
    SetCap(cap::RsTab, true);
    SetCap(cap::RsComplete | cap::RsNoFlag, false);
    rsRecords_.reserve(100);
    if (!ReadRsRecordOrEnd()) {
      SetCap(cap::RsTab, false);
      rsRecords_.clear();
    }
  }
  // Fn26 and Fn30 are set only when their query is answered with a nonzero address.
  at_.FunctionAddress.fill(0);
  for (uint8_t code : menu_detail::kFunctionTypeOrder) {
    at_.FunctionAddress[code] = Q(code, &ok);
    if (code == 0x26) SetCap(cap::Fn26, ok && at_.FunctionAddress[code] != 0);
    if (code == 0x30) SetCap(cap::Fn30, ok && at_.FunctionAddress[code] != 0);
  }
  at_.WorkValue = Q(0x40);
  at_.WorkMin = Q(0x41);
  at_.WorkMax = Q(0x42);
  at_.WorkFormat = Q(0x43);
  at_.WorkBlockLength = 0;
  // The work area is read as one block only when the highest of the min, max and format addresses
  // lies within 252 bytes after the value's address. The block then runs to that address plus 1
  // when it is the format's, else plus 4. Example: value 0x100, min 0x104, max 0x108, format 0x10C
  // gives a length of 13; with max at 0x110 instead, the length is 20.
  if (Has(cap::BlockReads)) {
    const uint16_t a = std::max({at_.WorkMin, at_.WorkMax, at_.WorkFormat});
    if (a < at_.WorkValue || a > at_.WorkValue + 252) {
      // Worth knowing, nothing to decide: logged, not shown (this step runs
      // on connecting, in every front end and in scripts).
      if (!SecondGen())
        core::Log(core::App().TextOr(core::text::ScatteredWorkArea,
                                     "The instrument's work area is scattered; its values are read byte by byte."),
                  core::LogKind::Warning);
    } else {
      at_.WorkBlockLength = static_cast<uint16_t>(a - at_.WorkValue + (a == at_.WorkFormat ? 1 : 4));
    }
  }
  initDone_ |= init::MenuBase;
  Pause();
}

// The EeDesc cache is cleared because the base may have moved. Byte 0 holds the calibration length
// L, byte L+1 the table count and byte L+2 the data start. Example: with L=3 the calibrations are
// bytes 1 to 3, the count is byte 4 and the start is byte 5.
void TMenuBase::StepEeBase() {
  core::Log("Initializing EE base", core::LogKind::Instrument, kSource);
  at_.EeBase = Q(0x00);
  caches_[static_cast<int>(TTable::EeDesc)].clear();
  at_.EeCalibLength = EeDescByte(0);
  at_.EeTabCount = EeDescByte(at_.EeCalibLength + 1);
  at_.EeDataStart = EeDescByte(at_.EeCalibLength + 2);
  initDone_ |= init::EeBase;
}

// With block reads, 32 bytes are fetched per read through the EeDesc cache; otherwise single
// program-memory bytes are read at EeBase+offset.
uint8_t TMenuBase::EeDescByte(int offset) {
  if (Has(cap::BlockReads)) return Byte(TTable::EeDesc, offset, 32);
  return mem_.ReadByte0(static_cast<uint16_t>(at_.EeBase + offset));
}

void TMenuBase::StepEeCalibs() {
  core::Log("Initializing EECalibs", core::LogKind::Instrument, kSource);
  eeCalibs_.clear();
  for (int i = 0; i < at_.EeCalibLength; ++i) eeCalibs_.push_back(EeDescByte(1 + i));
  initDone_ |= init::EeCalibs;
}

// Each variable's length is the distance from its address to the next higher one after a stable
// sort, and the highest address gets 1. Addresses {0x20,0x10,0x14} give variable 1 length 4,
// variable 2 length 12 and variable 0 length 1. Equal addresses give length 0.
void TMenuBase::StepEeTab() {
  core::Log("Initializing EETab", core::LogKind::Instrument, kSource);
  const auto raw = ReadType(kMemProgram, EeTabBase(), 2 * at_.EeTabCount);
  std::vector<std::pair<uint16_t, int>> pairs;
  for (int i = 0; i < at_.EeTabCount; ++i) pairs.emplace_back(Join(raw[2 * i], raw[2 * i + 1]), i);
  std::stable_sort(pairs.begin(), pairs.end(), [](auto& a, auto& b) { return a.first < b.first; });
  // The table belongs to the instrument model: the link's counters and
  // sign read their variables from it too.
  std::vector<TEeVariable> table(at_.EeTabCount);
  for (size_t i = 0; i < pairs.size(); ++i) {
    const uint16_t len = i + 1 < pairs.size() ? static_cast<uint16_t>(pairs[i + 1].first - pairs[i].first) : 1;
    table[static_cast<size_t>(pairs[i].second)] = {pairs[i].first, len};
  }
  mem_.Model().eeVariables = std::move(table);
  initDone_ |= init::EeTab;
}

const std::vector<TEeVariable>& TMenuBase::EeVariables() const { return mem_.Model().eeVariables; }

// A number outside the model's table is handed to Garbage with the number in the message.
const TEeVariable& TMenuBase::Variable(int number) const {
  const auto& table = EeVariables();
  if (number < 0 || static_cast<size_t>(number) >= table.size())
    Garbage("The instrument refers to EEPROM variable " + std::to_string(number) + ", which its table lacks");
  return table[static_cast<size_t>(number)];
}

// The length is bounded by kMaxTableBytes and the range by 64 KiB before any read. Block reads use
// a fresh local cache per call, asking for 0 bytes per read at 256 bytes or more and for the whole
// length otherwise. Byte reads pick the reader by type, and any type other than program or E is
// read as F.
std::vector<uint8_t> TMenuBase::ReadType(int type, uint16_t address, int length) {
  if (length < 0 || length > kMaxTableBytes || address + length > 0x10000)
    Garbage("The instrument gives a table of " + std::to_string(length) + " bytes at address " +
            std::to_string(address) + ", which is out of range");
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(length));
  if (Has(cap::BlockReads)) {
    std::string cache;
    for (int i = 0; i < length; ++i)
      out.push_back(mem_.BlockByte(cache, i, length >= 256 ? 0 : length, type, address));
    return out;
  }
  for (int i = 0; i < length; ++i) {
    const auto a = static_cast<uint16_t>(address + i);
    out.push_back(type == kMemProgram ? mem_.ReadByte0(a) : type == kMemE ? mem_.ReadByteE(a) : mem_.ReadByteF(a));
  }
  return out;
}

std::vector<uint8_t> TMenuBase::ReadF(uint16_t address, int length) { return ReadType(kMemF, address, length); }

// On the first generation, query 0x82 packs the SCF length in its high byte and its variable
// number in its low byte: 0x0A15 gives length 10 and variable 21. The PCCF length is that
// variable's EEPROM length. On the second generation, the SCF length is capped at kMaxTableBytes
// and the PCCF length is fixed by Links10. Only PCCF and FCF are read here; SCF and HCF are read
// by RefreshScfHcf.
void TMenuBase::StepRights() {
  core::Log("Initializing rights", core::LogKind::Instrument, kSource);
  if (SecondGen()) {
    at_.ScfRef = Q(0x87);
    scfLength_ = std::min<int>(Q(0x88), kMaxTableBytes);
    at_.PccfRef = Q(0x83);
    pccfLength_ = Links10() ? 128 : 32;
  } else {
    const uint16_t v = Q(0x82);
    scfLength_ = v >> 8;
    at_.ScfRef = v & 0xFF;
    at_.PccfRef = Q(0x83);
    pccfLength_ = Variable(at_.PccfRef).length;
  }
  at_.FcfBase = Q(0x84);
  at_.HcfBase = Q(0x52);
  ReadRights(true);
  initDone_ |= init::Rights;
  Pause();
}

// HCF is read with pccfLength_ as well. The first generation without block reads takes SCF as one
// variable per byte, numbered ScfRef+i.
void TMenuBase::ReadRights(bool pccfAndFcf) {
  if (pccfAndFcf) {
    core::Log("Updating PCCF & FCF rights", core::LogKind::Instrument, kSource);
    const uint16_t a = SecondGen() ? at_.PccfRef : Variable(at_.PccfRef).address;
    rights_.Pccf = ReadF(a, pccfLength_);
    rights_.Fcf = ReadType(kMemProgram, at_.FcfBase, pccfLength_);
    return;
  }
  core::Log("Updating SCF & HCF rights", core::LogKind::Instrument, kSource);
  if (SecondGen()) {
    rights_.Scf = ReadF(at_.ScfRef, scfLength_);
  } else if (Has(cap::BlockReads)) {
    rights_.Scf = scfLength_ ? ReadF(Variable(at_.ScfRef).address, scfLength_) : std::vector<uint8_t>{};
  } else {
    rights_.Scf.clear();
    for (int i = 0; i < scfLength_; ++i) rights_.Scf.push_back(mem_.ReadByteF(Variable(at_.ScfRef + i).address));
  }
  rights_.Hcf = ReadType(kMemE, at_.HcfBase, pccfLength_);
}

void TMenuBase::RefreshScfHcf() {
  EnsureInit(init::Rights);
  ReadRights(false);
}

// The flag lives in the model, so the counter table is read once per model even across
// ResetInstrumentData.
void TMenuBase::StepCounters() {
  // The model keeps the counter table; the link's counter reads share it.
  link::TInstrumentModel& model = mem_.Model();
  if (!model.countersRead) {
    core::Log("Initializing counters", core::LogKind::Instrument, kSource);
    model.counterRefs = link::ReadCounterTable([this](uint8_t code, uint16_t& value) { return mem_.Query(code, value); });
    model.countersRead = true;
  }
  initDone_ |= init::Counters;
}

const std::vector<uint16_t>& TMenuBase::CounterRefs() const { return mem_.Model().counterRefs; }

// Capacity is at a+1 and count at a+2. The stride is count+5 with its two low bits cleared: count
// 3 gives 8, count 4 gives 8 and count 7 gives 12. A count of 0 switches the capability off.
void TMenuBase::StepLinTable() {
  core::Log("Initializing linearization table", core::LogKind::Instrument, kSource);
  if (Has(cap::LinTables)) {
    const uint16_t a = SecondGen() ? LinTabRef() : Variable(LinTabRef()).address;
    at_.LinTabCapacity = mem_.ReadByteF(static_cast<uint16_t>(a + 1));
    at_.LinTabCount = mem_.ReadByteF(static_cast<uint16_t>(a + 2));
    at_.LinTabStride = static_cast<uint8_t>((at_.LinTabCount + 5) & ~3);
    if (at_.LinTabCount == 0) SetCap(cap::LinTables, false);
  }
  initDone_ |= init::LinTable;
}

// The second generation caps the count at 256 and uses 10 when the count query goes unanswered.
// The first generation always uses 10 entries, at the address of the variable query 0x87 names.
void TMenuBase::StepScfIndex() {
  core::Log("Initializing SCF index", core::LogKind::Instrument, kSource);
  bool ok = false;
  if (SecondGen()) {
    at_.ScfIndexBase = Q(0x8B, &ok);
    if (ok) {
      SetCap(cap::ScfIndex, true);
      bool okCount = false;
      const uint16_t n = Q(0x8D, &okCount);
      at_.ScfIndexCount = okCount ? std::min<uint16_t>(n, 256) : 10;
    }
  } else {
    const uint16_t var = Q(0x87, &ok);
    if (ok) {
      SetCap(cap::ScfIndex, true);
      at_.ScfIndexBase = Variable(var).address;
      at_.ScfIndexCount = 10;
    }
  }
  initDone_ |= init::ScfIndex;
}

// Entries are two bytes wide with Links10, else one byte. A word above 1022 or a byte of 255 reads
// as kNone.
TMIndexArray TMenuBase::ReadScfIndex() {
  EnsureInit(init::ScfIndex);
  TMIndexArray out;
  if (!Has(cap::ScfIndex)) return out;
  core::Log("Reading SCF-index table", core::LogKind::Instrument, kSource);
  const int width = Links10() ? 2 : 1;
  const auto raw = ReadF(at_.ScfIndexBase, at_.ScfIndexCount * width);
  for (int i = 0; i < at_.ScfIndexCount; ++i) {
    if (width == 2) {
      const uint16_t v = Join(raw[2 * i], raw[2 * i + 1]);
      out.push_back(v > 1022 ? kNone : static_cast<int16_t>(v));
    } else {
      out.push_back(raw[i] == 255 ? kNone : raw[i]);
    }
  }
  return out;
}

// At most ScfIndexCount entries are written. Every entry is checked before any byte is written,
// and an empty entry (below 0) is written as 0xFFFF or 255. Word bytes follow Join's order: high
// byte first on the second generation, low byte first on the first. A failed write stops with
// false, leaving earlier entries written.
bool TMenuBase::StoreScfIndex(const TMIndexArray& order) {
  EnsureInit(init::ScfIndex);
  if (!Has(cap::ScfIndex)) return false;
  const size_t n = std::min<size_t>(order.size(), at_.ScfIndexCount);
  // Checked before the first byte: an item number the entry cannot hold
  // would be written as an empty place.
  const int highest = MaxScfIndexItem();
  for (size_t i = 0; i < n; ++i)
    if (order[i] > highest) return false;
  core::Log("Storing SCF-index table", core::LogKind::Instrument, kSource);
  for (size_t i = 0; i < n; ++i) {
    const int v = order[i];
    if (Links10()) {
      const uint16_t w = v < 0 ? 0xFFFF : static_cast<uint16_t>(v);
      const uint8_t hi = static_cast<uint8_t>(w >> 8), lo = static_cast<uint8_t>(w);
      const auto a = static_cast<uint16_t>(at_.ScfIndexBase + 2 * i);
      if (!mem_.WriteByteF(a, SecondGen() ? hi : lo)) return false;
      if (!mem_.WriteByteF(static_cast<uint16_t>(a + 1), SecondGen() ? lo : hi)) return false;
    } else {
      if (!mem_.WriteByteF(static_cast<uint16_t>(at_.ScfIndexBase + i), v < 0 ? 255 : static_cast<uint8_t>(v))) return false;
    }
  }
  return true;
}

uint16_t TMenuBase::PccfAddress() const { return SecondGen() ? at_.PccfRef : Variable(at_.PccfRef).address; }

// The second generation addresses SCF bytes directly from ScfRef.
uint16_t TMenuBase::ScfAddress(int i) const {
  if (SecondGen()) return static_cast<uint16_t>(at_.ScfRef + i);
  // The first generation keeps the table as one variable (read as a block)
  // or as one variable per byte.
  if (Has(cap::BlockReads)) return static_cast<uint16_t>(Variable(at_.ScfRef).address + i);
  return Variable(at_.ScfRef + i).address;
}

// Gives -1 without a menu base or when query 0x86 is unanswered.
int TMenuBase::ChangeCounter() {
  if (!Has(cap::MenuBase)) return -1;
  bool ok = false;
  const uint16_t v = Q(0x86, &ok);
  return ok ? v : -1;
}

uint16_t TMenuBase::TableBase(TTable t) const {
  switch (t) {
    case TTable::MenuTab: return MenuTabBase();
    case TTable::DataTab: return at_.DataTabBase;
    case TTable::DataTabIndex: return at_.DataTabIndexBase;
    case TTable::DataTabFce: return at_.DataTabFceBase;
    case TTable::TextTab: return at_.TextTabBase;
    case TTable::TextTabIndex: return at_.TextTabIndexBase;
    case TTable::TextCond: return at_.TextCondBase;
    case TTable::RsTab: return at_.RsTabBase;
    case TTable::EeDesc: return at_.EeBase;
  }
  return 0;
}

// Each table has its own block cache, so reads of different tables do not evict each other.
uint8_t TMenuBase::Byte(TTable t, int offset, int countPerRead) {
  const uint16_t base = TableBase(t);
  if (offset < 0 || base + offset > 0xFFFF)
    Garbage(std::string("A link of the instrument's ") + TableName(t) + " points outside its memory (offset " +
            std::to_string(offset) + ")");
  if (Has(cap::BlockReads)) return mem_.BlockByte(caches_[static_cast<int>(t)], offset, countPerRead, kMemProgram, base);
  return mem_.ReadByte0(static_cast<uint16_t>(base + offset));
}

// Join(0x12,0x34) gives 0x1234 on the second generation and 0x3412 on the first.
uint16_t TMenuBase::Join(uint8_t first, uint8_t second) const {
  return SecondGen() ? static_cast<uint16_t>(first << 8 | second) : static_cast<uint16_t>(second << 8 | first);
}

uint16_t TMenuBase::Word(TTable t, int offset, int countPerRead) {
  const uint8_t a = Byte(t, offset, countPerRead);
  return Join(a, Byte(t, offset + 1, countPerRead));
}

// A byte with its top bit set becomes its low seven bits followed by '.': 0xB1 gives "1.".
std::string TMenuBase::Text(TTable t, int offset, int length, int countPerRead) {
  std::string s;
  for (int i = 0; i < length; ++i) {
    const uint8_t b = Byte(t, offset + i, countPerRead);
    if (b & 0x80) {
      s += static_cast<char>(b - 128);
      s += '.';
    } else {
      s += static_cast<char>(b);
    }
  }
  return s;
}

uint8_t TMenuBase::BlockByte(std::string& cache, int offset, int countPerRead, int type, uint16_t base) {
  return mem_.BlockByte(cache, offset, countPerRead, type, base);
}

// Uses the same byte order as Join, extended to four bytes.
uint32_t TMenuBase::BlockDWord(std::string& cache, int offset, int countPerRead, int type, uint16_t base) {
  uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = mem_.BlockByte(cache, offset + i, countPerRead, type, base);
  if (SecondGen()) return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  return uint32_t(b[3]) << 24 | uint32_t(b[2]) << 16 | uint32_t(b[1]) << 8 | b[0];
}

// The key is stored before throwing, so the same key twice in a row raises the "again" message
// with its own code.
void TMenuBase::FailKeyed(const std::string& key) {
  const bool again = key == lastFailKey_;
  lastFailKey_ = key;
  if (again)
    throw core::EQXError(core::App().TextOr(core::text::OffsetOutOfRangeAgain,
                                            "The instrument keeps giving invalid data (" + key + ")."),
                         1, 0x2000F);
  throw core::EQXError(
      core::App().TextOr(core::text::OffsetOutOfRange, "The instrument gave invalid data (" + key + ")."), 1,
      0x2000E);
}

void TMenuBase::Pause() const {
  if (pauseMs_ > 0) core::SleepMs(static_cast<uint32_t>(pauseMs_));
}

// Records are read lazily up to index i. Reaching the end sets RsComplete, so later calls stop
// without reading again.
const TRsRecord* TMenuBase::RsRecordAt(size_t i) {
  while (i >= rsRecords_.size()) {
    if (Has(cap::RsComplete)) return nullptr;
    if (!ReadRsRecordOrEnd()) {
      SetCap(cap::RsComplete, true);
      return nullptr;
    }
  }
  return &rsRecords_[i];
}

// A read error ends the table at this record and is logged rather than passed on.
bool TMenuBase::ReadRsRecordOrEnd() {
  try {
    return ReadRsRecord();
  } catch (const core::EQXError& e) {
    core::Log("RSTab record " + std::to_string(rsRecords_.size()) + " cannot be read, the table ends there: " +
                  e.what(),
              core::LogKind::Error, kSource);
    return false;
  }
}

// The first record fixes the layout: 7 bytes with Links10 (a two-byte data index), else 6. A digit
// from 1 to 9 where the flag would be means records carry no flag byte. If the bytes at the next
// record's assumed start are a digit from 1 to 9 followed by a byte from 0x20 to 0x30 or from
// above '9' up to 0x7F, the record is taken as one byte shorter.
bool TMenuBase::ReadRsRecord() {
  const size_t n = rsRecords_.size();
  core::Log("Reading RSTab record " + std::to_string(n), core::LogKind::Instrument, kSource);
  const bool links10 = Links10();
  if (n == 0) {
    rsLength_ = links10 ? 7 : 6;
    const uint8_t probe = Byte(TTable::RsTab, links10 ? 2 : 1);
    if (probe >= '1' && probe <= '9') {
      SetCap(cap::RsNoFlag, true);
      const uint8_t a = Byte(TTable::RsTab, rsLength_);
      const uint8_t b = Byte(TTable::RsTab, rsLength_ + 1);
      if (a >= '1' && a <= '9' && ((b >= 0x20 && b <= 0x30) || (b > '9' && b <= 0x7F))) --rsLength_;
    } else if (!ValidRsFlag(probe)) {
      core::Log("Invalid data in RSTab", core::LogKind::Error, kSource);
      return false;
    } else {
      SetCap(cap::RsNoFlag, false);
    }
  }
  if (n >= 1023) {
    SetCap(cap::RsComplete, true);
    return false;
  }
  // With a flag: data index, flag, two code characters, then the parameter word two bytes after
  // the code's start. Without a flag the flag reads as 255 and the parameter starts three bytes
  // after the code. Example: Links10 with a flag, record 2 of 7 bytes starts at 14, flag 16, code
  // 17 to 18, parameter 19 to 20.
  const int off = static_cast<int>(n) * rsLength_;
  TRsRecord r;
  int pos = off;
  if (links10) {
    r.DataIndex = static_cast<int16_t>(Word(TTable::RsTab, pos));
    pos += 2;
  } else {
    r.DataIndex = Byte(TTable::RsTab, pos++);
  }
  const bool noFlag = Has(cap::RsNoFlag);
  r.Flag = noFlag ? 255 : Byte(TTable::RsTab, pos++);
  r.Code += static_cast<char>(Byte(TTable::RsTab, pos));
  r.Code += static_cast<char>(Byte(TTable::RsTab, pos + 1));
  r.Param = Word(TTable::RsTab, pos + (noFlag ? 3 : 2));
  // A data index of 0 or below ends the table without storing the record.
  if (r.DataIndex <= 0) return false;
  rsRecords_.push_back(r);
  // RsTabCount is set only on the first generation; once reached, the table is complete.
  if (at_.RsTabCount != 0 && rsRecords_.size() >= at_.RsTabCount) SetCap(cap::RsComplete, true);
  return true;
}

}  // namespace tarvio::config
