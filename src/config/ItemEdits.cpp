/*
 * Every edit runs the same way: take a hold on the session's menu lock (or nothing for a bare
 * list), look the item up by index under that hold, change it, and for accepted value changes mark
 * it taken so a stale background read does not overwrite it. The five value setters all go through
 * Propose and the write gate. The other edits act on the item or its list directly. Holds are
 * scoped objects, so the lock is released on every return path.
 */
#include "config/ItemEdits.h"

#include <algorithm>
#include <string>

#include "config/SessionConfig.h"

namespace tarvio::config {

namespace {

// An edited value is the user's: a stale one is not read again over it (the
// background reader reads stale values), so it counts as complete.
void Taken(TMItem& item) {
  // Only an item whose DescRead bit is set gets the extra state bits; any other item keeps its
  // state unchanged.
  if (item.State & item_state::DescRead) item.State |= 3;
}

}  // namespace

// The session form keeps the configuration rather than its list, so Items() fetches the list on
// each call and sees a list a reset put in place. The list form leaves lock_ null, so its holds
// lock nothing.
TItemEdits::TItemEdits(TSessionConfig& config) : config_(&config), lock_(&config.MenuLock()) {}

TItemEdits::TItemEdits(TMItemList& items) : items_(&items) {}

TItemEdits::THold::THold(TMenuLock* lock) : lock_(lock) {
  if (lock_) lock_->Lock();
}

TItemEdits::THold::~THold() {
  if (lock_) lock_->Unlock();
}

// Exactly one of config_ and items_ is set by the constructors, which decides where the list comes
// from.
TMItemList& TItemEdits::Items() const { return config_ ? config_->Items() : *items_; }

TMItem* TItemEdits::Item(int index) const { return Items().Get(index); }

// The hold is taken before the lookup, so the item pointer stays valid through ProposeValue and
// Taken. Taken runs only for an accepted verdict; a refused value leaves both the item and its
// state bits as they were.
TVerdict TItemEdits::Propose(int index, const TProposal& value) {
  const THold hold = Hold();
  TMItem* it = Item(index);
  if (!it) return TVerdict::Refused(TRefusal::NotFound, "item " + std::to_string(index) + " is not in the menu");
  TVerdict verdict = ProposeValue(Items(), *it, value);
  if (verdict) Taken(*it);
  return verdict;
}

TVerdict TItemEdits::SetText(int index, const std::string& text) { return Propose(index, TProposal::OfText(text)); }

TVerdict TItemEdits::SetSelected(int index, int entry) { return Propose(index, TProposal::OfSelected(entry)); }

TVerdict TItemEdits::SetChecked(int index, uint8_t rows) { return Propose(index, TProposal::OfChecked(rows)); }

TVerdict TItemEdits::SetNumber(int index, float value) { return Propose(index, TProposal::OfNumber(value)); }

TVerdict TItemEdits::SetPacked(int index, uint32_t value) { return Propose(index, TProposal::OfPacked(value)); }

// MarkChanged runs only while ValueChanged is clear, so repeated keystrokes mark the item once;
// Taken runs on every call.
bool TItemEdits::MarkTyped(int index) {
  const THold hold = Hold();
  TMItem* it = Item(index);
  if (!it) return false;
  if (!(it->State & item_state::ValueChanged)) Items().MarkChanged(*it);
  Taken(*it);
  return true;
}

// The cells grow to kPidTableCells, with new cells set to -1 meaning free. A row already present
// is not stored twice; otherwise it takes the first free cell. For example, cells {3,-1,...} with
// row 5 become {3,5,-1,...}, and row 3 again leaves them as they are. With no free cell the row is
// not stored, but the item is still marked changed.
bool TItemEdits::MarkPidRow(int index, int row) {
  const THold hold = Hold();
  TMItem* it = Item(index);
  if (!it || !it->IsList() || row < 1) return false;
  auto& cells = it->List().TableState;
  cells.resize(kPidTableCells, -1);
  if (std::find(cells.begin(), cells.end(), row) == cells.end())
    if (auto free = std::find(cells.begin(), cells.end(), -1); free != cells.end()) *free = row;
  Items().MarkChanged(*it);
  Taken(*it);
  return true;
}

bool TItemEdits::SetPidCommands(int index, std::vector<std::string> commands) {
  const THold hold = Hold();
  TMItem* it = Item(index);
  if (!it || !it->IsList()) return false;
  it->List().Commands = std::move(commands);
  return true;
}

// The rights are recomputed before the level is set, in that order.
bool TItemEdits::SetLevel(int index, int level) {
  const THold hold = Hold();
  TMItem* it = Item(index);
  if (!it) return false;
  Items().UpdateRights(*it);
  Items().SetLevel(*it, level);
  return true;
}

bool TItemEdits::TogglePccf(int index) {
  const THold hold = Hold();
  TMItem* it = Item(index);
  if (!it) return false;
  Items().TogglePccf(*it);
  return true;
}

}  // namespace tarvio::config
