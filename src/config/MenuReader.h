// Reads a connected instrument's menu into the session's items: links and
// titles from the menu table, function types and rights from the data
// tables, values from the work area after the pre-function, list texts from
// the text tables, the RS table, and the background reader that does one
// read per step. Everything the instrument gives is bounds-checked: a bad
// link, list number or length raises a clear error and the read can be
// repeated.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "config/MenuBase.h"
#include "config/MenuList.h"
#include "config/MenuMemory.h"

namespace tarvio::config {

class TRsdb;

// RefreshItem options.
namespace refresh {
constexpr int OneRead = 1;     // at most one read per call (the background reader)
constexpr int DescOnly = 2;    // descriptive part only, never the value
constexpr int CheckAccess = 4; // check accessibility before reading the value
}  // namespace refresh

// The model lock. The items, the list's bookkeeping, the menu base and the
// RS table belong to whoever holds the reader's model lock. Every operation
// of the reader takes it itself: the background step only when it is free
// (it never waits), the others waiting. A caller that walks items or keeps
// item pointers across calls while background reading may run holds it for
// the whole walk (LockModel); it may call the reader's operations meanwhile.
class TMenuReader : public TMenuHost {
 public:
  explicit TMenuReader(TMenuMemory& memory);

  TMenuBase& Base() { return base_; }
  const TMenuBase& Base() const { return base_; }
  TMItemList& Items() { return items_; }
  const TMItemList& Items() const { return items_; }

  // Optional: the RS-function database and the instrument's identification
  // used to look items up in it.
  void SetRsDb(const TRsdb* db) { rsDb_ = db; }
  void SetIdentification(std::string identification) { identification_ = std::move(identification); }
  const std::string& Identification() const { return identification_; }
  // The instrument's device text language and display type (its locale
  // information) for translating titles; 0 when it does not tell.
  void SetDeviceLanguage(int language) { textLanguage_ = language; }
  void SetDisplayType(int display) { display_ = display; }
  // Second parameter of the notifications this reader broadcasts.
  void SetSessionId(intptr_t id) { sessionId_ = id; }

  using TModelLock = std::unique_lock<std::recursive_mutex>;
  // Waits for a background step to end.
  TModelLock LockModel() const { return TModelLock(lock_); }
  // Does not wait: owns_lock() is false while another thread holds it.
  TModelLock TryLockModel() const { return TModelLock(lock_, std::try_to_lock); }

  // TMenuHost
  TMenuSource Source() const override { return TMenuSource::Instrument; }
  const TRightsTables& Rights() const override { return base_.Rights(); }
  bool ServiceMenu() const override { return false; }
  TMItem* CreateItem(TMItemList&, int index) override { return ReadItemFromInstrument(index); }
  int DeviceLanguage() const override { return textLanguage_; }
  int DisplayType() const override { return display_; }

  // After a connection: the instrument's data forgotten, the basic step run.
  void Connected();

  void ReadMenuItem(TMItem& item);
  void ReadTextList(uint8_t listRef, std::vector<TListEntry>& entries);
  void ReadNumber(TMItem& item, bool withLimits);
  void ReadText(TMItem& item, bool withChars);
  void ReadListValue(TMItem& item);
  void ReadCheckBoxes(TMItem& item);
  void ReadActionFormat(TMItem& item);
  void ExecuteItem(TMItem& item);

  // RS table, read lazily record by record. codes (when given) collects
  // each code once with the OR of its records' flag bits.
  bool RsCodesFor(int dataIndex, std::map<std::string, uint32_t>* codes);
  uint32_t RsFlagsFor(const std::string& code, int dataIndex);
  // The codes of an item's RS functions, each once: the database's for its
  // path first, then those of the instrument's RS table for its data index.
  std::vector<std::string> RsCodesOf(const TMItem& item);

  TMItem* ReadItemFromInstrument(int index);
  bool RefreshItem(TMItem& item, int options);
  // One step of background reading; true when it did something. Broadcasts
  // the progress (MaxIndex * 65536 + NextToRead).
  bool ReadMenuStep();
  void ResetMenu(bool readAgain);

  // Reads every item with its value. progress(index, maxIndex) is called
  // after each item; returning false cancels and the result is false.
  bool ReadWholeMenu(const std::function<bool(int, int)>& progress = {});

  // The diagnostic dump of the cached tables; nothing is read.
  std::string DumpTablesText() const;
  // Writes it to the data folder as "yymmddhhnnsszzzz.tbl"; returns the path.
  std::string DumpTables() const;

 private:
  struct TWork;
  uint8_t WorkByte(TWork& w, uint16_t address);
  uint32_t WorkDWord(TWork& w, uint16_t address);
  void EndAccess(const TMItem& item);
  int TextListOffset(int list);
  void MarkRsKinds(TMItem& item);

  const TMenuAddresses& At() const { return base_.Addresses(); }

  mutable std::recursive_mutex lock_;  // the model lock
  TMenuBase base_;
  TMItemList items_;
  const TRsdb* rsDb_ = nullptr;
  std::string identification_;
  int textLanguage_ = 0;
  int display_ = 0;
  intptr_t sessionId_ = 0;
  bool lastStepDid_ = false;
  std::vector<int> reading_;  // items whose read is in progress (parents first)
};

}  // namespace tarvio::config
