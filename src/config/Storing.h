// Storing the edits of a menu back to the instrument. Edits live in the
// items (their change group); storing writes them in a fixed order of
// passes: the Restore list first (when it was changed), then every item the
// instrument marks with format bit 4 (their value changes the meaning of
// others), then the rest. Storing also writes the touched bytes of the PCCF
// and SCF tables, follows a new address or baud rate with the connection and
// marks what it wrote stale so that the next read fetches what the
// instrument really holds.
//
// Threads: one storing run at a time per session, on the user-interface
// thread with the measurement thread paused (TMeasurementPause for the
// whole run); the items and the menu base belong to that thread then.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "config/MenuReader.h"

namespace tarvio::config {

// What storing needs from the instrument besides the menu memory (menu
// functions, table writes): acknowledged work-area writes, commands,
// fast-save and following a new address or rate. The instrument connection
// provides it (TCommStoreLink); tests may provide their own.
class TStoreLink {
 public:
  virtual ~TStoreLink() = default;
  // One byte of the work area ("~99W%.4x%.2x02" or "...01"); true only
  // when the instrument acknowledged it with '!'.
  virtual bool WriteWorkByte(uint16_t address, uint8_t value) = 0;
  // After a failed write: one byte read of the work area, so the instrument
  // and the running checksum are in step again.
  virtual void ResyncWork(uint16_t address) = 0;
  // One command of a table item; true when a reply came (in reply).
  virtual bool SendCommand(const std::string& command, std::string& reply) = 0;
  // Fast-save on or off; true when the instrument confirmed. "Off" is sent
  // even when the connection believes it off (a reconnection forgets the
  // mode; the instrument keeps it until "off" commits).
  virtual bool SetFastSave(bool on) = 0;
  // The connection's instrument address (99 = universal) and base rate.
  virtual uint8_t Address() const = 0;
  virtual uint32_t Rate() const = 0;
  // Connects again at a new address or rate (the other parameters as they
  // are) and runs the basic-data step; false when the instrument does not
  // answer there.
  virtual bool FollowAddress(uint8_t address) = 0;
  virtual bool FollowRate(uint32_t rate) = 0;
  // The menu access code in use (-1 none).
  virtual int32_t AccessCode() const { return -1; }
  // Holds the turbo rate for a whole job (on) and lets it go (off).
  virtual void HoldTurbo(bool /*on*/) {}
};

// Pass numbers.
enum class TStorePass { Restoring = 0, First = 1, Second = 2 };
const char* PassName(TStorePass pass);
// What a storing run reports before each item: the pass and the percentage
// of it done; false stops the run.
using TStoreProgress = std::function<bool(TStorePass, int)>;

// One write that was sent, in order: the item and the pass.
struct TStoredItem {
  int16_t Index = kNone;
  TStorePass Pass = TStorePass::Second;
};

class TMenuStorer {
 public:
  TMenuStorer(TMenuReader& reader, TStoreLink& link);

  // The setup view's service-menu option: every item counts as writable.
  bool ServiceMenu = false;
  // A failed run shows its message box; a caller that reports Failure()
  // itself turns it off (one failure, one message).
  bool ShowFailure = true;
  // Stores the edits of item (a function item or a group) or of the whole
  // menu (nullptr). Items without the rights to be written go to notStored
  // (their titles). progress, when given, is called before each item with
  // the pass and its percentage; false from it stops the run before the
  // next write (the current one always completes). True when everything
  // was written; false when a write failed, the instrument stopped
  // answering or the run was stopped.
  bool StoreItems(TMItem* item, std::vector<std::string>* notStored, const TStoreProgress& progress = {});
  // Marks every eligible, configurable function item changed, so that
  // StoreItems writes the whole menu as it stands.
  int MarkAllForStoring();

  // Why storing cannot write the item as the menu stands ("" when it can):
  // the instrument's rights, a Restore list other than the session's, a
  // list value that matches no entry. Recomputes the item's rights.
  std::string WhyNotStorable(TMItem& item);

  // What the last run did.
  const std::vector<TStoredItem>& Written() const { return written_; }
  // Changed items the rights kept from the PC: not written, their edits
  // dropped (they are in notStored too).
  const std::vector<int16_t>& Refused() const { return refused_; }
  bool Stopped() const { return stopped_; }
  // The reason of a failed run ("" when it succeeded).
  const std::string& Failure() const { return failure_; }
  // A Language item was stored: titles need translating again.
  bool LanguageChanged() const { return reread_; }

  // Every value stale (with dropChanges: edits forgotten too).
  void InvalidateItems(bool dropChanges);
  // The values of the instrument clock's items stale.
  void InvalidateClockItems();
  // Invalidates when the instrument's change counter or the access code
  // moved since they were remembered.
  void CheckInstrumentChanges();
  void RememberChangeCounter();
  void DropChanges();

  // The writes by function type; true on success.
  bool WriteNumber(TMItem& item);
  bool WriteText(TMItem& item);
  bool WriteListValue(TMItem& item);
  bool WriteByteValue(int index, uint8_t value);
  bool SendTable(TMItem& item);

 private:
  bool RunPass(TMItem* item, TStorePass pass);
  bool StorePassItems(TMItem* item, TStorePass pass);
  bool StorePassTables();
  // Switches fast-save off when the pass switched it on; false when the
  // instrument did not confirm.
  bool EndFastSave();
  bool StoreSubtree(TMItem& item, TStorePass pass, int depth);
  bool StoreLeaf(TMItem& item, TStorePass pass);
  bool WriteByType(TMItem& item, TStorePass pass);
  void MarkTables(TMItem& item);
  bool HasStoreRights(const TMItem& item) const;
  // The pre-function, the bytes at WorkValue and the post-function, with a
  // second attempt when the post-function fails the first time.
  bool WriteWork(int index, bool longPre, const std::vector<uint8_t>& bytes, int postMode);
  // Whether storing the item moves the instrument to another address or
  // rate than the connection's (only then is the connection moved after it).
  bool MovesConnection(const TMItem& item) const;
  void FollowBaudRate(const TMItem& item);
  void Fail(const std::string& reason);
  // "item N (NAME): " of the item being stored, "" before the first.
  std::string CurrentItemText() const;

  TMenuReader& reader_;
  TMItemList& items_;
  TStoreLink& link_;
  bool single_ = false;
  bool storeAll_ = false;
  bool reread_ = false;
  bool stopped_ = false;
  bool fastSaveOn_ = false;  // the pass switched fast-save on
  int maxPccfByte_ = -1, maxScfByte_ = -1;
  std::vector<std::pair<int16_t, uint32_t>> tableEdits_;  // the pass's rights edits: item, state bits
  int first_ = 1, last_ = 2;
  std::vector<TStoredItem> written_;
  std::vector<int16_t> refused_;
  bool leftUnwritten_ = false;  // the item being stored was left for another pass or as it stands
  std::string failure_;
  const TStoreProgress* progress_ = nullptr;  // the running StoreItems' own
  int16_t current_ = kNone;  // the item being stored
  int rememberedCounter_ = -1;
  int32_t rememberedAccess_ = -1;
};

// The rate a Baud Rate entry names: without "." the digits with blanks
// removed ("19 200" -> 19200), with "." thousands ("57.6" -> 57600); 0 when
// the text names no rate.
uint32_t RateOfEntry(const std::string& entryText);

}  // namespace tarvio::config
