/*
 * Keeps a session's menu as an array of owned items indexed by menu index, with tree walks over
 * their FirstChild, Next and Parent links. Walks either mark visited indexes in a seen vector or
 * cap their steps at the array size, so bad links end a walk instead of looping. Rights are packed
 * into one Rights word, with the access level from bit 16 upward and flags below. UpdateRights
 * derives that word from the host's tables, and the change bits of each item are ORed upward
 * through its ancestors by PropagateChange.
 */
#include "config/MenuList.h"

#include <algorithm>
#include <climits>

#include "config/TextDb.h"
#include "core/AppInfo.h"
#include "core/Errors.h"
#include "core/Log.h"
#include "core/Text.h"
#include "core/TextIds.h"
#include "core/UserInterface.h"

namespace tarvio::config {

// Bit n is bit n mod 8 of byte n div 8: n = 11 reads bit 3 of byte 1. A negative n, or a byte past
// the table, reads as false.
bool TableBit(const std::vector<uint8_t>& table, int n) {
  if (n < 0) return false;
  const size_t byte = static_cast<size_t>(n) / 8;
  return byte < table.size() && ((table[byte] >> (n % 8)) & 1);
}

// Example: scf = 6 reads byte 1, shifted right by 4, masked to two bits. A value of 3 gives level
// 3 and 0 gives level 2.
int LevelFromScf(uint8_t scf, const std::vector<uint8_t>& scfTable) {
  if (scf == 254) return 4;
  if (scf == 255) return 5;
  const size_t byte = scf / 4u;
  if (byte >= scfTable.size()) return 4;
  const int bits = (scfTable[byte] >> (2 * (scf % 4))) & 3;
  return bits == 0 ? 2 : bits;
}

int OfflineLevelFromScf(uint8_t scf) { return scf == 254 ? 4 : scf == 255 ? 5 : 2; }

TMItem* TMItemList::Get(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= items_.size()) return nullptr;
  return items_[static_cast<size_t>(index)].get();
}

void TMItemList::EnsureSize(size_t n) {
  if (items_.size() < n) items_.resize(n);
}

TMItem& TMItemList::Create(int16_t index) {
  auto item = std::make_unique<TMItem>();
  item->Index = index;
  return Put(std::move(item));
}

TMItem& TMItemList::Put(std::unique_ptr<TMItem> item) {
  // A null record is reported as index -1 in the message.
  if (!item || item->Index < 0)
    throw core::EQXError("Invalid menu index " + std::to_string(item ? item->Index : -1));
  const size_t index = static_cast<size_t>(item->Index);
  // The slot must exist before the move; a record already there is destroyed when it is replaced.
  EnsureSize(index + 1);
  items_[index] = std::move(item);
  return *items_[index];
}

void TMItemList::Remove(int index) {
  if (index >= 0 && static_cast<size_t>(index) < items_.size()) items_[static_cast<size_t>(index)].reset();
}

// Resets the bookkeeping to the same values the member initializers give a new list.
void TMItemList::Clear() {
  items_.clear();
  maxIndex_ = 1;
  nextToRead_ = 1;
  readCount_ = 0;
  clearErrorItem_ = kNone;
  restoreItem_ = kNone;
  calibrationItems_.clear();
  maxTitleLength_ = 1;
}

// Clamped to fit int16_t: 40000 becomes 32767 and -5 becomes 0.
void TMItemList::SetMaxIndex(int index) { maxIndex_ = static_cast<int16_t>(std::clamp(index, 0, INT16_MAX)); }

void TMItemList::RaiseMaxIndex(int index) {
  if (index > maxIndex_) SetMaxIndex(index);
}

void TMItemList::NoteSpecialItem(const TMItem& item) {
  switch (item.FunctionType()) {
    // Noting the same calibration item twice lists it twice.
    case FnType::Calibration: calibrationItems_.push_back(item.Index); break;
    case FnType::ClearError: clearErrorItem_ = item.Index; break;
    case FnType::RestoreList: {
      // Only the restore item under item 1 restores the instrument.
      const TMItem* top = &item;
      // The step cap stops a parent cycle; the restore item is then kept only if the walk happens
      // to stand on item 1.
      for (size_t steps = 0; steps <= items_.size(); ++steps) {
        const TMItem* parent = Get(top->Parent);
        if (!parent) break;
        top = parent;
      }
      if (top->Index == 1) restoreItem_ = item.Index;
      break;
    }
    default: break;
  }
}

void TMItemList::NoteTitleLength(size_t length) {
  // The size_t length is capped at INT32_MAX before the comparison so the narrowing cast cannot
  // wrap.
  maxTitleLength_ = std::max(maxTitleLength_, static_cast<int32_t>(std::min<size_t>(length, INT32_MAX)));
}

// An existing item is returned even when create is false. Creation goes to the host, which must
// put the item into this list; without a host nothing is created.
TMItem* TMItemList::GetItem(int index, bool create) {
  if (TMItem* item = Get(index)) return item;
  if (!create || !host_ || index < 0) return nullptr;
  return host_->CreateItem(*this, index);
}

TMItem* TMItemList::GetItemOrFail(int index, const TTextDb& texts) {
  if (index < 0) return nullptr;
  TMItem* item = nullptr;
  std::string reason;
  // ESilentAbort passes through unchanged. The message of any other exception becomes the reason
  // shown to the user.
  try {
    item = GetItem(index, true);
  } catch (const core::ESilentAbort&) {
    throw;
  } catch (const std::exception& e) {
    reason = e.what();
  }
  if (!item) {
    if (reason.empty())
      reason = core::App().TextOr(core::text::MenuItemNotProvided, "The instrument did not provide it.");
    const std::string text =
        FormatFields(core::App().TextOr(core::text::MenuItemUnreadable, "Menu item %d cannot be read."), {index}) +
        " " + reason;
    // Only the logged copy has its control characters replaced; the thrown text keeps them.
    core::Log(core::ReplaceControlChars(text), core::LogKind::Error);
    throw core::EQXError(text);
  }
  // The translation runs only while TitleTranslated is clear in the item's State.
  if (!(item->State & item_state::TitleTranslated))
    TranslateItem(*item, *this, host_ ? host_->DeviceLanguage() : 0, host_ ? host_->DisplayType() : 0, texts);
  return item;
}

std::vector<TMItem*> TMItemList::Children(const TMItem* parent) const {
  std::vector<TMItem*> out;
  // One seen vector serves the whole walk, so an item reached twice through Next links ends the
  // chain.
  std::vector<bool> seen(items_.size(), false);
  auto walk = [&](int index) {
    // A negative index or an empty slot makes Get return none, which ends the chain.
    while (TMItem* item = Get(index)) {
      if (seen[static_cast<size_t>(index)]) break;  // a link cycle
      seen[static_cast<size_t>(index)] = true;
      out.push_back(item);
      index = item->Next;
    }
  };
  if (parent) {
    walk(parent->FirstChild);
  } else {
    if (TMItem* zero = Get(0)) {
      // Item 0 is marked seen so a chain from item 1 that links back to 0 does not list it twice.
      seen[0] = true;
      out.push_back(zero);
    }
    walk(1);
  }
  return out;
}

std::vector<TMItem*> TMItemList::TopLevel() const {
  std::vector<TMItem*> out;
  std::vector<bool> seen(items_.size(), false);
  int index = 1;
  while (TMItem* item = Get(index)) {
    if (seen[static_cast<size_t>(index)]) break;
    seen[static_cast<size_t>(index)] = true;
    out.push_back(item);
    index = item->Next;
  }
  return out;
}

// Returns the last item reached before a missing parent; a null item gives null.
TMItem* TMItemList::RootOf(TMItem* item) const {
  for (size_t steps = 0; item && steps <= items_.size(); ++steps) {
    TMItem* parent = Get(item->Parent);
    if (!parent) return item;
    item = parent;
  }
  return item;  // a parent cycle: stop where the walk stands
}

std::string TMItemList::ItemPath(const TMItem& item) const {
  std::vector<const TMItem*> chain{&item};
  // The chain is built from the item up to its root, and a parent already in the chain stops it.
  // It is read in reverse below, so the root's name comes first.
  for (size_t steps = 0; steps < items_.size(); ++steps) {
    const TMItem* parent = Get(chain.back()->Parent);
    if (!parent || std::find(chain.begin(), chain.end(), parent) != chain.end()) break;
    chain.push_back(parent);
  }
  std::string path;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (!path.empty()) path += ':';
    path += core::Trimmed(FirstLanguagePart((*it)->Name));  // instruments pad titles with blanks
  }
  return path;
}

TMItem* TMItemList::FindChild(const TMItem* parent, std::string_view name, bool onlyUnmatched) const {
  const std::string key = core::Trimmed(FirstLanguagePart(name));
  for (TMItem* child : Children(parent)) {
    // Lets a caller skip children already marked Imported, so several children with the same name
    // can be matched one after another.
    if (onlyUnmatched && (child->State & item_state::Imported)) continue;
    if (core::Trimmed(FirstLanguagePart(child->Name)) == key) return child;
  }
  return nullptr;
}

void TMItemList::MarkChanged(TMItem& item) {
  // An item already marked needs no propagation, because its ancestors already carry the bit.
  if (item.State & item_state::ValueChanged) return;
  item.State |= item_state::ValueChanged;
  PropagateChange(item);
}

void TMItemList::ClearChanged(TMItem& item, uint32_t bits) {
  // Only bits inside ChangeGroup are cleared; other State bits are left alone.
  item.State &= ~(bits & item_state::ChangeGroup);
  PropagateChange(item);
}

void TMItemList::PropagateChange(const TMItem& item) {
  TMItem* parent = Get(item.Parent);
  // Each parent's change group is rebuilt as the OR of its children's. The walk stops at the first
  // parent whose bits did not change, since the ancestors above it are already consistent; the
  // step cap bounds a parent cycle.
  for (size_t steps = 0; parent && steps <= items_.size(); ++steps) {
    const uint32_t before = parent->State & item_state::ChangeGroup;
    uint32_t after = 0;
    for (const TMItem* child : Children(parent)) after |= child->State & item_state::ChangeGroup;
    parent->State = (parent->State & ~item_state::ChangeGroup) | after;
    if (after == before) return;
    parent = Get(parent->Parent);
  }
}

// Checks only the top level, which relies on PropagateChange having lifted the bits of lower
// items.
bool TMItemList::AnyChanged() const {
  for (const TMItem* item : TopLevel())
    if (item->IsChanged()) return true;
  return false;
}

bool TMItemList::AnyLevelChanged() const {
  for (const TMItem* item : TopLevel())
    if (item->State & item_state::LevelChanged) return true;
  return false;
}

void TMItemList::UpdateRights(TMItem& item) const {
  switch (Source()) {
    case TMenuSource::Other: return;
    // Offline, the flag bits are kept and only the level is replaced, unless the user set the
    // level.
    case TMenuSource::Offline:
      if (!(item.State & item_state::LevelChanged))
        item.Rights =
            (static_cast<uint32_t>(OfflineLevelFromScf(item.SCF)) << 16) | (item.Rights & item_rights::FlagMask);
      return;
    case TMenuSource::Instrument: break;
  }
  // A group gets the three flags with level 0 and without All.
  if (item.IsGroup()) {
    item.Rights = item_rights::Pccf | item_rights::Fcf | item_rights::Hcf;
    return;
  }
  // Source() is Instrument only when host_ is set, so host_ is non-null here.
  const TRightsTables& t = host_->Rights();
  uint32_t flags = 0;
  // A Pccf the user changed is kept. Otherwise Pccf is set when its table bit is clear, the
  // reverse of Fcf and Hcf.
  if (item.State & item_state::PccfChanged) flags |= item.Rights & item_rights::Pccf;
  else if (!TableBit(t.Pccf, item.DataIndex)) flags |= item_rights::Pccf;
  if (TableBit(t.Fcf, item.DataIndex)) flags |= item_rights::Fcf;
  // An HCF of 255 always grants Hcf.
  if (item.HCF == 255 || TableBit(t.Hcf, item.HCF)) flags |= item_rights::Hcf;
  // All is added only when the low three flag bits are all set.
  if ((flags & 7) == 7) flags |= item_rights::All;
  const uint32_t level = (item.State & item_state::LevelChanged) ? (item.Rights >> 16)
                                                         : static_cast<uint32_t>(LevelFromScf(item.SCF, t.Scf));
  item.Rights = (level << 16) | flags;
}

bool TMItemList::SetPccfWalk(TMItem& item, bool enabled, std::vector<bool>& seen) {
  if (item.Index >= 0 && static_cast<size_t>(item.Index) < seen.size()) {
    if (seen[static_cast<size_t>(item.Index)]) return false;
    seen[static_cast<size_t>(item.Index)] = true;
  }
  // The rights are refreshed first, so the comparison below sees the current Pccf. A leaf already
  // in the wanted state reports no change.
  if (!item.IsGroup()) {
    UpdateRights(item);
    if (((item.Rights & item_rights::Pccf) != 0) == enabled) return false;
    item.Rights = enabled ? (item.Rights | item_rights::Pccf) : (item.Rights & ~item_rights::Pccf);
    item.Rights = (item.Rights & item_rights::Pccf && item.Rights & item_rights::Fcf && item.Rights & item_rights::Hcf)
                      ? (item.Rights | item_rights::All)
                      : (item.Rights & ~item_rights::All);
    item.State |= item_state::PccfChanged;
    return true;
  }
  // A group reports a change, and is marked PccfChanged, only when at least one leaf below it
  // changed. Each index is walked once through seen.
  bool changed = false;
  for (TMItem* child : Children(&item)) changed |= SetPccfWalk(*child, enabled, seen);
  if (changed) item.State |= item_state::PccfChanged;
  return changed;
}

void TMItemList::SetPccf(TMItem& item, bool enabled) {
  std::vector<bool> seen(items_.size(), false);
  SetPccfWalk(item, enabled, seen);
  PropagateChange(item);
}

void TMItemList::TogglePccf(TMItem& item) {
  UpdateRights(item);
  // UpdateRights always sets Pccf on a group, so toggling a group clears Pccf on its leaves.
  SetPccf(item, (item.Rights & item_rights::Pccf) == 0);
}

void TMItemList::SetLevel(TMItem& item, int level) {
  if (item.AccessLevel() == level) return;
  // The new level goes into bits 16 and above; the flag bits are kept.
  item.Rights = (static_cast<uint32_t>(level) << 16) | (item.Rights & item_rights::FlagMask);
  // Propagation is needed only the first time LevelChanged is set.
  if (item.State & item_state::LevelChanged) return;
  item.State |= item_state::LevelChanged;
  PropagateChange(item);
}

// Depth-first search: groups are searched recursively and leaves are tested with pred. The shared
// seen vector visits each index once, and the search stops at the first match.
template <class Pred>
bool TMItemList::AnyBelow(const TMItem& item, Pred pred, std::vector<bool>& seen) const {
  for (TMItem* child : Children(&item)) {
    const size_t i = static_cast<size_t>(child->Index);
    if (child->Index >= 0 && i < seen.size()) {
      if (seen[i]) continue;
      seen[i] = true;
    }
    if (child->IsGroup() ? AnyBelow(*child, pred, seen) : pred(*child)) return true;
  }
  return false;
}

// Without deep, a group always counts as accessible; with deep, it counts when any leaf below it
// is. With the service-menu option every leaf is accessible. Reading a value from an instrument
// also needs Hcf unless the item was changed.
bool TMItemList::IsAccessible(const TMItem& item, bool forValue, bool deep) const {
  if (item.IsGroup()) {
    if (!deep) return true;
    std::vector<bool> seen(items_.size(), false);
    return AnyBelow(item, [&](const TMItem& i) { return IsAccessible(i, forValue, false); }, seen);
  }
  if (host_ && host_->ServiceMenu()) return true;
  uint32_t required = item_rights::Fcf;
  if (forValue && Source() == TMenuSource::Instrument && !item.IsChanged()) required |= item_rights::Hcf;
  return (item.Rights & required) == required;
}

// An item fits at levels 1, 3 or 5 when its value is accessible; a group fits when any leaf below
// it does.
bool TMItemList::InUserMenu(const TMItem& item) const {
  auto fits = [this](const TMItem& i) {
    const int level = i.AccessLevel();
    return (level == 1 || level == 3 || level == 5) && IsAccessible(i, true, false);
  };
  if (!item.IsGroup()) return fits(item);
  std::vector<bool> seen(items_.size(), false);
  return AnyBelow(item, fits, seen);
}

// An item fits when Pccf is set and its value is accessible; a group fits when any leaf below it
// does.
bool TMItemList::InLightMenu(const TMItem& item) const {
  auto fits = [this](const TMItem& i) { return (i.Rights & item_rights::Pccf) && IsAccessible(i, true, false); };
  if (!item.IsGroup()) return fits(item);
  std::vector<bool> seen(items_.size(), false);
  return AnyBelow(item, fits, seen);
}

bool TMItemList::ContainsScfVariable(TMItem& item) const {
  // A group's answer is cached in its own State as ScfKnown plus ScfVariable, so later calls read
  // the bits instead of searching.
  if (!item.IsGroup() || (item.State & item_state::ScfKnown)) return (item.State & item_state::ScfVariable) != 0;
  std::vector<bool> seen(items_.size(), false);
  const bool found = AnyBelow(item, [](const TMItem& i) { return (i.State & item_state::ScfVariable) != 0; }, seen);
  item.State |= item_state::ScfKnown | (found ? item_state::ScfVariable : 0);
  return found;
}

bool TMItemList::ConfirmCalibration(const TMItem* group, core::IAsker& asker) const {
  if (calibrationItems_.empty()) return true;
  // From the group up to its next sibling; the whole menu without a group
  // or when the group is the last of its chain.
  const bool whole = !group || group->Next == kNone;
  // The range relies on a group's descendants having indexes from the group's own index up to its
  // next sibling's. Example: group 10 with Next 25 covers calibration items 10 to 24.
  const int low = whole ? 0 : group->Index;
  const int high = whole ? INT_MAX : group->Next;
  for (int16_t index : calibrationItems_) {
    const TMItem* item = Get(index);
    // The question is asked at most once, for the first changed calibration item in range.
    if (index >= low && index < high && item && (item->State & item_state::ValueChanged))
      return asker.AskQuestion(
                 core::App().TextOr(core::text::StoreCalibrationQuestion,
                                    "Calibration values were changed. Do you really want to store them?"),
                 core::TButtons::YesNo) == core::TAnswer::Yes;
  }
  return true;
}

}  // namespace tarvio::config
