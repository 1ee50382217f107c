// A session's menu: the items indexed by menu index and the operations over
// the tree that need more than one item (rights, change propagation,
// accessibility, lookups by name). Links come from an instrument or a file,
// so every walk is guarded against cycles and indexes outside the array.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/MenuItem.h"
#include "core/UserInterface.h"

namespace tarvio::config {

class TMItemList;
class TTextDb;
TTextDb& TextDb();

// The user-menu order table: menu indexes, -1 for an empty place.
using TMIndexArray = std::vector<int16_t>;

// The instrument's rights tables (bit n = bit n mod 8 of byte n div 8;
// bits beyond a table read as 0).
struct TRightsTables {
  std::vector<uint8_t> Pccf, Fcf, Hcf, Scf;
};
bool TableBit(const std::vector<uint8_t>& table, int n);

enum class TMenuSource {
  Instrument,  // a connected instrument: rights from its tables
  Offline,     // a menu from the description database, no instrument
  Other,       // no instrument and nothing to derive: rights stay as they are
};

// What the menu needs to know about the session that owns it.
class TMenuHost {
 public:
  virtual ~TMenuHost() = default;
  virtual TMenuSource Source() const = 0;
  // The instrument's tables; only asked for when Source() is Instrument.
  virtual const TRightsTables& Rights() const = 0;
  // The setup view's service-menu option: every item counts as accessible.
  virtual bool ServiceMenu() const = 0;
  // Creates a missing item (from the description database or by reading
  // the instrument) and puts it into the list; none when the session cannot.
  // May raise.
  virtual TMItem* CreateItem(TMItemList& /*list*/, int /*index*/) { return nullptr; }
  // The instrument's text language and display type (for translations).
  virtual int DeviceLanguage() const { return 0; }
  virtual int DisplayType() const { return 0; }
};

// A host with plain fields, for sessions that just hold the values.
class TFixedMenuHost : public TMenuHost {
 public:
  TMenuSource SourceKind = TMenuSource::Other;
  TRightsTables Tables;
  bool Service = false;
  TMenuSource Source() const override { return SourceKind; }
  const TRightsTables& Rights() const override { return Tables; }
  int TextLanguage = 0;
  int Display = 0;
  std::function<TMItem*(TMItemList&, int)> Creator;
  bool ServiceMenu() const override { return Service; }
  TMItem* CreateItem(TMItemList& list, int index) override { return Creator ? Creator(list, index) : nullptr; }
  int DeviceLanguage() const override { return TextLanguage; }
  int DisplayType() const override { return Display; }
};

// Access level from the SCF field: 254 -> 4, 255 -> 5; otherwise the two
// bits at 2 * (scf mod 4) of byte scf div 4 (0 reads as 2), 4 when the table
// does not reach that far.
int LevelFromScf(uint8_t scf, const std::vector<uint8_t>& scfTable);
// Offline: 254 -> 4, 255 -> 5, anything else 2.
int OfflineLevelFromScf(uint8_t scf);

class TMItemList {
 public:
  explicit TMItemList(TMenuHost* host = nullptr) : host_(host) {}
  void SetHost(TMenuHost* host) { host_ = host; }
  // The session's device text language and display type (0 without a session).
  int DeviceLanguage() const { return host_ ? host_->DeviceLanguage() : 0; }
  int DisplayType() const { return host_ ? host_->DisplayType() : 0; }

  // Bookkeeping the session keeps next to the items.
  int16_t MaxIndex() const { return maxIndex_; }  // highest menu index known
  // The highest index a complete menu has (a stored menu's own count).
  void SetMaxIndex(int index);
  // Links revealed a higher index: MaxIndex follows (never falls).
  void RaiseMaxIndex(int index);
  int16_t NextToRead() const { return nextToRead_; }  // next index the background reader visits
  void SetNextToRead(int index) { nextToRead_ = static_cast<int16_t>(index); }
  int16_t ReadCount() const { return readCount_; }  // complete when ReadCount == MaxIndex
  void CountRead() { ++readCount_; }
  void MarkAllRead() { readCount_ = maxIndex_; }
  bool Complete() const { return readCount_ >= maxIndex_; }
  // The items the session treats apart: "Clear Error" (-1 none), the
  // "Restore list" under item 1 (-1 none) and the calibration values.
  int16_t ClearErrorItem() const { return clearErrorItem_; }
  int16_t RestoreItem() const { return restoreItem_; }
  const std::vector<int16_t>& CalibrationItems() const { return calibrationItems_; }
  // Takes note of an item that is one of those (its parents are in the list).
  void NoteSpecialItem(const TMItem& item);
  int32_t MaxTitleLength() const { return maxTitleLength_; }  // longest display title
  void NoteTitleLength(size_t length);

  // Slots. Get gives none for an index outside the array or an empty slot.
  size_t Count() const { return items_.size(); }
  TMItem* Get(int index) const;
  // Grows the array to at least n slots (new slots empty).
  void EnsureSize(size_t n);
  // Creates a fresh record at index (replacing one there), growing the array.
  TMItem& Create(int16_t index);
  // Puts a record into its slot (by its Index), growing the array.
  TMItem& Put(std::unique_ptr<TMItem> item);
  void Remove(int index);
  // Drops all items and resets the bookkeeping.
  void Clear();

  // An existing item, or with create the one the session creates.
  TMItem* GetItem(int index, bool create);
  // GetItem(index, true) for index >= 0 with its title translated; an item
  // that cannot be had raises core::EQXError with the text for the user
  // ("Menu item %d cannot be read." and the reason), logged here.
  TMItem* GetItemOrFail(int index, const TTextDb& texts = TextDb());

  // Children of item (FirstChild, then Next links); for none: item 0 (when
  // present) and then the top-level chain from item 1.
  std::vector<TMItem*> Children(const TMItem* parent) const;
  // The top-level chain from item 1.
  std::vector<TMItem*> TopLevel() const;
  TMItem* RootOf(TMItem* item) const;
  // First-language parts of the Names from the top-level ancestor down,
  // each trimmed, joined by ":" (the key of the RS-function database).
  std::string ItemPath(const TMItem& item) const;
  // First child of parent whose first-language Name, trimmed, equals name
  // reduced the same way (exact comparison).
  TMItem* FindChild(const TMItem* parent, std::string_view name, bool onlyUnmatched = false) const;

  // Changes.
  void MarkChanged(TMItem& item);
  // Clears change bits of an item (after storing) and propagates.
  void ClearChanged(TMItem& item, uint32_t bits = item_state::ChangeGroup);
  // After any change of an item's change group: recompute the ancestors'.
  void PropagateChange(const TMItem& item);
  bool AnyChanged() const;
  bool AnyLevelChanged() const;

  // Rights.
  void UpdateRights(TMItem& item) const;
  void SetPccf(TMItem& item, bool enabled);
  void TogglePccf(TMItem& item);
  void SetLevel(TMItem& item, int level);
  bool IsAccessible(const TMItem& item, bool forValue, bool deep) const;
  bool InUserMenu(const TMItem& item) const;
  bool InLightMenu(const TMItem& item) const;
  bool ContainsScfVariable(TMItem& item) const;

  // Calibration items changed within the group (from its index up to its
  // Next; the whole menu for none) are confirmed through asker; true when
  // nothing needs it or the answer was yes.
  bool ConfirmCalibration(const TMItem* group, core::IAsker& asker) const;

 private:
  TMenuSource Source() const { return host_ ? host_->Source() : TMenuSource::Other; }
  bool SetPccfWalk(TMItem& item, bool enabled, std::vector<bool>& seen);
  template <class Pred>
  bool AnyBelow(const TMItem& item, Pred pred, std::vector<bool>& seen) const;

  TMenuHost* host_;
  std::vector<std::unique_ptr<TMItem>> items_;
  int16_t maxIndex_ = 1;
  int16_t nextToRead_ = 1;
  int16_t readCount_ = 0;
  int16_t clearErrorItem_ = kNone;
  int16_t restoreItem_ = kNone;
  std::vector<int16_t> calibrationItems_;
  int32_t maxTitleLength_ = 1;
};

}  // namespace tarvio::config
