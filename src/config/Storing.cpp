#include "config/Storing.h"

#include <cmath>
#include <cstdio>
#include <utility>

#include "config/NumberText.h"
#include "config/RightsTables.h"
#include "core/AppInfo.h"
#include "core/Errors.h"
#include "core/Log.h"
#include "core/Text.h"
#include "core/UserInterface.h"
#include "link/MeasurementPause.h"

namespace tarvio::config {

namespace {

constexpr uint32_t kStoreKinds = 0x31000;
constexpr const char* kSource = "Storing";
constexpr uint32_t kCancelledText = 0x5030024;
constexpr int kMaxDepth = 64;  // a menu from an instrument may link in circles

bool IsFunction(const TMItem& item) { return !item.IsGroup(); }

// The read state (bits 0 and 1 of State): 3 complete, 2 value stale.
void MakeValueStale(TMItem& item) { item.State = (item.State & ~3u) | item_state::DescRead; }

}  // namespace

const char* PassName(TStorePass pass) {
  switch (pass) {
    case TStorePass::Restoring: return "(Restoring settings)";
    case TStorePass::First: return "(1st pass of storing)";
    case TStorePass::Second: return "(2nd pass of storing)";
  }
  return "";
}

uint32_t RateOfEntry(const std::string& entryText) {
  const std::string text = core::Trimmed(FirstLanguagePart(entryText));
  if (text.empty()) return 0;
  if (text.find('.') == std::string::npos) {
    uint64_t rate = 0;
    bool digits = false;
    for (char c : text) {
      if (c == ' ') continue;
      if (c < '0' || c > '9') return 0;
      rate = rate * 10 + static_cast<uint64_t>(c - '0');
      if (rate > 100000000) return 0;
      digits = true;
    }
    return digits ? static_cast<uint32_t>(rate) : 0;
  }
  const auto thousands = ParseNumber(text, '.');
  if (!thousands || *thousands <= 0 || *thousands > 100000) return 0;
  return static_cast<uint32_t>(std::lround(*thousands * 1000));
}

TMenuStorer::TMenuStorer(TMenuReader& reader, TStoreLink& link)
    : reader_(reader), items_(reader.Items()), link_(link) {}

void TMenuStorer::Fail(const std::string& reason) {
  if (failure_.empty()) failure_ = reason;
}

bool TMenuStorer::StoreItems(TMItem* item, std::vector<std::string>* notStored, const TStoreProgress& progress) {
  core::Log("Storing menu items", kStoreKinds, kSource);
  link::TMeasurementPause pause;
  progress_ = progress ? &progress : nullptr;
  struct TForget {
    const TStoreProgress*& p;
    ~TForget() { p = nullptr; }
  } forget{progress_};
  single_ = item && IsFunction(*item);
  storeAll_ = false;
  reread_ = false;
  stopped_ = false;
  failure_.clear();
  written_.clear();
  current_ = kNone;
  bool ok = true;
  // Storing runs at the connection's own rate: the writes are short, and
  // a new address or rate must not meet a turbo switch.
  try {
    reader_.Base().EnsureInit(init::MenuBase);
    if (single_) {
      ok = RunPass(item, item->FunctionType() == FnType::RestoreList ? TStorePass::Restoring : TStorePass::First);
    } else if (TMItem* restore = items_.Get(items_.RestoreItem()); restore && restore->IsChanged()) {
      ok = RunPass(restore, TStorePass::Restoring);
      if (ok) {
        // The Restore list put the defaults back: every first-pass setting
        // is written again as the menu holds it.
        storeAll_ = true;
        ok = RunPass(item, TStorePass::First);
      }
    } else {
      ok = RunPass(item, TStorePass::First);
    }
    if (ok && (!item || item->IsChanged())) {
      storeAll_ = false;
      ok = RunPass(item, TStorePass::Second);
    }
  } catch (const core::ESilentAbort&) {
    Fail(CurrentItemText() + "the instrument gave a reply the program cannot read");
    ok = false;
  } catch (const core::EQXError& e) {
    Fail(CurrentItemText() + e.what());
    ok = false;
  }
  storeAll_ = false;
  // Items the rights keep from the PC lose their edits once the passes ran
  // (they cannot be stored as the instrument stands); they and whatever
  // else is still changed were not written and are reported.
  refused_.clear();
  for (size_t i = 1; i < items_.Count(); ++i) {
    TMItem* x = items_.Get(static_cast<int>(i));
    if (!x || !IsFunction(*x) || !x->IsChanged()) continue;
    if (notStored) notStored->push_back(x->Title.empty() ? core::Trimmed(FirstLanguagePart(x->Name)) : x->Title);
    if (ok && !HasStoreRights(*x)) {
      refused_.push_back(x->Index);
      items_.ClearChanged(*x);
    }
  }
  if (ok) {
    for (size_t i = 1; i < items_.Count(); ++i) {
      TMItem* x = items_.Get(static_cast<int>(i));
      if (!x) continue;
      if ((x->State & 3) == 3 && (!(x->State & item_state::ValueChanged) || IsDynamicList(*x))) MakeValueStale(*x);
      x->State &= ~item_state::LaidOut;
    }
  }
  if (ok) {
    core::Log("Storing finished", kStoreKinds, kSource);
  } else {
    core::Log("Storing cancelled - device locked", kStoreKinds, kSource);
    if (!stopped_ && ShowFailure)
      core::UI().ShowError(core::App().TextOr(kCancelledText, "Storing was cancelled: the instrument did not take a setting."));
  }
  return ok;
}

bool TMenuStorer::HasStoreRights(const TMItem& item) const {
  return ServiceMenu || ((item.Rights & item_rights::Fcf) && (item.Rights & item_rights::Hcf));
}

std::string TMenuStorer::WhyNotStorable(TMItem& item) {
  items_.UpdateRights(item);
  if (!ServiceMenu && !(item.Rights & item_rights::Fcf)) return "the instrument does not offer it to the PC (no FCF right)";
  if (!ServiceMenu && !(item.Rights & item_rights::Hcf))
    return "the instrument's equipment keeps it from the PC (no HCF right)";
  if (item.FunctionType() == FnType::RestoreList && item.Index != items_.RestoreItem())
    return "only the Restore list under the first item is applied";
  if (item.IsList() && item.FunctionType() != FnType::PidTable && item.List().Selected < 0)
    return "its value matches no entry of its list";
  return "";
}

int TMenuStorer::MarkAllForStoring() {
  int marked = 0;
  for (size_t i = 1; i < items_.Count(); ++i) {
    TMItem* x = items_.Get(static_cast<int>(i));
    if (!x || !IsFunction(*x) || (x->State & 3) != 3) continue;
    switch (x->FunctionType()) {
      // Writing these runs an action or puts the defaults back.
      case FnType::Executive: case FnType::RestoreSingle: case FnType::Identification:
      case FnType::RestoreList: case FnType::ActionList: case FnType::ClearError: case FnType::PidTable:
        continue;
      default: break;
    }
    if (x->FunctionType() < FnType::Number || x->FunctionType() > FnType::PidTable) continue;
    // The clock's items would set the instrument's clock back to the time
    // they were read; items at a fixed level (SCF 254, 255) are what the
    // instrument tells about itself (version, serial number, hours run).
    if (x->State & (item_state::Rs7 | item_state::Rs8 | item_state::Rs9)) continue;
    if (x->SCF >= 254) continue;
    if (!WhyNotStorable(*x).empty()) continue;
    // An item the instrument keeps from the PC (its PCCF bit) is not a setting to send.
    if (!(x->Rights & item_rights::Pccf)) continue;
    items_.MarkChanged(*x);
    ++marked;
  }
  return marked;
}

bool TMenuStorer::RunPass(TMItem* item, TStorePass pass) {
  core::Log(PassName(pass), kStoreKinds, kSource);
  maxPccfByte_ = maxScfByte_ = -1;
  tableEdits_.clear();
  const size_t writtenBefore = written_.size();
  // Fast-save goes on at the start of the pass and off at its end, however
  // it ends and on whatever connection it ends (a new address or rate moves
  // the connection midway): the "off" commits what the instrument held back.
  // A PID table is many writes even when stored alone.
  const bool manyWrites = !single_ || (item && item->FunctionType() == FnType::PidTable);
  fastSaveOn_ = manyWrites && link_.SetFastSave(true);
  bool ok = true;
  try {
    ok = StorePassItems(item, pass);
    if (ok) ok = StorePassTables();
  } catch (...) {
    EndFastSave();
    throw;
  }
  if (!EndFastSave() && ok) {
    Fail("the instrument did not confirm the end of fast-save; what was stored may not be kept");
    ok = false;
  }
  if (!ok) return false;
  // What the instrument grants may have changed with what was written; a
  // pass that wrote nothing changed nothing.
  if (written_.size() > writtenBefore || maxPccfByte_ >= 0 || maxScfByte_ >= 0) RefreshScfHcf(reader_.Base());
  return true;
}

bool TMenuStorer::EndFastSave() {
  if (!std::exchange(fastSaveOn_, false)) return true;
  return link_.SetFastSave(false);
}

bool TMenuStorer::StorePassItems(TMItem* item, TStorePass pass) {
  bool ok = true;
  if (item) {
    first_ = item->Index;
    const TMItem* next = items_.Get(item->Next);
    last_ = next ? next->Index : item->Index + 1;
    ok = StoreSubtree(*item, pass, 0);
    if (ok) items_.PropagateChange(*item);
  } else {
    first_ = 1;
    last_ = items_.MaxIndex();
    for (TMItem* top : items_.TopLevel())
      if (!(ok = StoreSubtree(*top, pass, 0))) break;
  }
  return ok;
}

bool TMenuStorer::StorePassTables() {
  // The rights tables as this pass left them (still under fast-save); a
  // refused byte fails the run and the rights edits of the pass stay
  // changed.
  const bool pccf = StorePccf(reader_.Base(), maxPccfByte_);
  if (pccf && StoreScf(reader_.Base(), maxScfByte_)) return true;
  Fail(pccf ? "the instrument refused its SCF table (the access levels)"
            : "the instrument refused its PCCF table (the items the PC may configure)");
  for (const auto& [index, bits] : tableEdits_) {
    if (TMItem* x = items_.Get(index)) {
      x->State |= bits;
      items_.PropagateChange(*x);
    }
  }
  return false;
}

bool TMenuStorer::StoreSubtree(TMItem& item, TStorePass pass, int depth) {
  if (depth > kMaxDepth) {
    Fail("the menu links item " + std::to_string(item.Index) + " in a circle");
    return false;
  }
  if (progress_) {
    const int span = last_ - first_;
    const int percent = span > 0 ? std::clamp(100 * (item.Index - first_) / span, 0, 100) : 0;
    if (!(*progress_)(pass, percent)) {
      stopped_ = true;
      Fail("stopped");
      return false;
    }
  }
  if (item.IsGroup()) {
    for (TMItem* child : items_.Children(&item))
      if (child != &item && !StoreSubtree(*child, pass, depth + 1)) return false;
    if (pass == TStorePass::Second) {
      bool changed = false;
      for (TMItem* child : items_.Children(&item)) changed |= child != &item && child->IsChanged();
      if (!changed) item.State &= ~item_state::ChangeGroup;
    }
    return true;
  }
  if (!storeAll_ && !item.IsChanged()) return true;
  return StoreLeaf(item, pass);
}

std::string TMenuStorer::CurrentItemText() const {
  const TMItem* x = items_.Get(current_);
  if (!x) return {};
  return "item " + std::to_string(x->Index) + " (" + core::Trimmed(FirstLanguagePart(x->Name)) + "): ";
}

bool TMenuStorer::StoreLeaf(TMItem& item, TStorePass pass) {
  current_ = item.Index;
  items_.UpdateRights(item);
  const bool rights = HasStoreRights(item);
  const bool inPass = pass == TStorePass::Second || (item.FormatByte & kFormatFirstPass);
  if (!rights || !inPass) {
    if (pass != TStorePass::First) {
      char message[160];
      std::snprintf(message, sizeof message, "Cannot store item %d - %s", item.Index, item.Name.c_str());
      core::Log(message, kStoreKinds, kSource);
    }
    return true;
  }
  leftUnwritten_ = false;
  if ((storeAll_ || (item.State & item_state::ValueChanged)) && !WriteByType(item, pass)) {
    if (failure_.empty()) Fail(CurrentItemText() + "the instrument did not take it");
    return false;
  }
  // Not this pass's to write (a Restore list outside its pass) or not
  // writable as it stands (a list value the instrument did not name): the
  // edit stays and is reported unless a later pass writes it.
  if (leftUnwritten_) return true;
  MarkTables(item);
  // A rights edit is stored with the table at the pass's end: remembered,
  // so that a refused table gives the edit back.
  if (const uint32_t edits = item.State & (item_state::PccfChanged | item_state::LevelChanged))
    tableEdits_.emplace_back(item.Index, edits);
  items_.ClearChanged(item);
  return true;
}

void TMenuStorer::MarkTables(TMItem& item) {
  TRightsTables& t = reader_.Base().Rights();
  if ((storeAll_ || (item.State & item_state::PccfChanged)) && item.DataIndex >= 0) {
    const size_t byte = static_cast<size_t>(item.DataIndex) / 8;
    if (byte < t.Pccf.size()) {
      const uint8_t bit = static_cast<uint8_t>(1u << (item.DataIndex % 8));
      // A set PCCF bit keeps the item from the PC.
      if (item.Rights & item_rights::Pccf) t.Pccf[byte] &= static_cast<uint8_t>(~bit);
      else t.Pccf[byte] |= bit;
      maxPccfByte_ = std::max(maxPccfByte_, static_cast<int>(byte));
    }
  }
  if ((storeAll_ || (item.State & item_state::LevelChanged)) && item.SCF < 254) {
    const size_t byte = item.SCF / 4u;
    if (byte < t.Scf.size()) {
      const int shift = 2 * (item.SCF % 4);
      const auto level = static_cast<uint8_t>(item.AccessLevel() & 3);
      t.Scf[byte] = static_cast<uint8_t>((t.Scf[byte] & ~(3 << shift)) | (level << shift));
      maxScfByte_ = std::max(maxScfByte_, static_cast<int>(byte));
    }
  }
}

bool TMenuStorer::WriteByType(TMItem& item, TStorePass pass) {
  const uint8_t type = item.FunctionType();
  if (type < FnType::Number || type > FnType::PidTable) return true;
  const bool moves = MovesConnection(item);
  bool ok = true;
  switch (FunctionGroup(type)) {
    case TFnGroup::Numbers:
      ok = WriteNumber(item);
      if (!ok) break;
      if (type == FnType::Number || type == FnType::Calibration || type == FnType::DateTime) MakeValueStale(item);
      if (type == FnType::DeviceAddress && moves) {
        const long address = std::lround(item.Number().Value);
        if (address > 98 || !link_.FollowAddress(static_cast<uint8_t>(address))) {
          Fail("the instrument does not answer at its new address " + std::to_string(address));
          ok = false;
        }
      }
      break;
    case TFnGroup::Texts:
      if (TTextData& t = item.Text(); t.Text.size() < t.TextLength) t.Text.insert(0, t.TextLength - t.Text.size(), ' ');
      ok = WriteText(item);
      break;
    case TFnGroup::CheckBoxes:
      ok = WriteByteValue(item.Index, item.Checks().Checked);
      break;
    case TFnGroup::Lists:
      if (IsDynamicList(item) && !(item.Rights & item_rights::Hcf)) return true;
      // A Restore list outside its pass, and a value that matches no entry
      // (never sent as entry 0), are left as they are.
      if ((type == FnType::RestoreList && pass != TStorePass::Restoring) ||
          (type != FnType::PidTable && item.List().Selected < 0)) {
        leftUnwritten_ = true;
        return true;
      }
      ok = type == FnType::PidTable ? SendTable(item) : WriteListValue(item);
      if (!ok) break;
      if (type == FnType::BaudRate && moves) FollowBaudRate(item);
      if (type == FnType::Language) reread_ = true;
      break;
    default:
      return true;
  }
  if (ok) written_.push_back({item.Index, pass});
  return ok;
}

bool TMenuStorer::MovesConnection(const TMItem& item) const {
  if (item.FunctionType() == FnType::DeviceAddress) {
    // A connection at the universal address reaches the instrument at any.
    const long address = std::lround(item.Number().Value);
    return link_.Address() != link::TConnection::kUniversalAddress && address >= 0 && address != link_.Address();
  }
  if (item.FunctionType() == FnType::BaudRate && item.List().Selected >= 0 &&
      static_cast<size_t>(item.List().Selected) < item.List().Entries.size()) {
    const uint32_t rate = RateOfEntry(item.List().Entries[static_cast<size_t>(item.List().Selected)].Text);
    return rate > 0 && rate != link_.Rate();
  }
  return false;
}

void TMenuStorer::FollowBaudRate(const TMItem& item) {
  if (item.List().Selected < 0 || static_cast<size_t>(item.List().Selected) >= item.List().Entries.size()) return;
  const uint32_t rate = RateOfEntry(item.List().Entries[static_cast<size_t>(item.List().Selected)].Text);
  // The instrument took the rate; a connection that cannot follow shows in
  // the next write.
  if (rate > 0) link_.FollowRate(rate);
}

bool TMenuStorer::WriteWork(int index, bool longPre, const std::vector<uint8_t>& bytes, int postMode) {
  TMenuMemory& m = reader_.Base().Memory();
  const uint16_t at = reader_.Base().Addresses().WorkValue;
  for (int attempt = 0; attempt < 2; ++attempt) {
    m.PreFunction(index, longPre);
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (!link_.WriteWorkByte(static_cast<uint16_t>(at + i), bytes[i])) {
        link_.ResyncWork(at);
        return false;
      }
    }
    if (m.PostFunction(index, postMode, attempt == 1)) return true;
  }
  return false;
}

bool TMenuStorer::WriteNumber(TMItem& item) {
  const uint32_t bits = item.Number().InstrumentValueBits();
  const bool bigEndian = reader_.Base().SecondGen();
  std::vector<uint8_t> bytes(4);
  for (int i = 0; i < 4; ++i)
    bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(bigEndian ? bits >> (8 * (3 - i)) : bits >> (8 * i));
  return WriteWork(item.Index, false, bytes, 1);
}

bool TMenuStorer::WriteText(TMItem& item) {
  std::vector<uint8_t> bytes(4, 0);
  for (size_t i = 0; i < 3 && i < item.Text().Text.size(); ++i) bytes[i] = static_cast<uint8_t>(item.Text().Text[i]);
  return WriteWork(item.Index, false, bytes, 1);
}

bool TMenuStorer::WriteListValue(TMItem& item) {
  // No entry chosen: there is nothing to send (never entry 0 in its place).
  if (item.List().Selected < 0) return false;
  const auto value = static_cast<uint8_t>(item.List().Selected);
  return WriteWork(item.Index, true, {value}, item.FunctionType() == FnType::BaudRate ? 0 : 1);
}

bool TMenuStorer::WriteByteValue(int index, uint8_t value) { return WriteWork(index, false, {value}, 1); }

bool TMenuStorer::SendTable(TMItem& item) {
  const auto& commands = item.List().Commands;
  for (size_t k = 0; k < commands.size(); ++k) {
    std::string reply;
    if (link_.SendCommand(commands[k], reply) && !reply.empty() && reply[0] == '!') continue;
    // The table goes as a header, pairs of rows and a closing command: the
    // message names the row and the commands around the failure. A run
    // that did not reach its end fails, whichever command stopped it.
    const size_t sent = k + 1;
    const size_t lastCommand = commands.size() - 1;
    const size_t a = std::min(sent % 2 ? sent - 1 : sent, lastCommand), b = std::min(a + 1, lastCommand);
    Fail("the instrument refused command " + std::to_string(sent / 2 + 1) + " of the table: " + commands[a] + "; " +
         commands[b] + "; " + (reply.empty() ? std::string("(no reply)") : core::Trimmed(reply)));
    return false;
  }
  item.List().TableState.assign(kPidTableCells, -1);
  return true;
}

void TMenuStorer::InvalidateItems(bool dropChanges) {
  core::Log("Invalidating menu items", kStoreKinds, kSource);
  for (size_t i = 1; i < items_.Count(); ++i) {
    TMItem* x = items_.Get(static_cast<int>(i));
    if (!x) continue;
    if ((x->State & 3) == 3) MakeValueStale(*x);
    x->State &= ~item_state::LaidOut;
    if (dropChanges) x->State &= ~item_state::ChangeGroup;
  }
  RefreshScfHcf(reader_.Base());
}

void TMenuStorer::InvalidateClockItems() {
  core::Log("Invalidating RTC menu items", kStoreKinds, kSource);
  constexpr uint32_t kClock = item_state::Rs7 | item_state::Rs8 | item_state::Rs9;
  for (size_t i = 1; i < items_.Count(); ++i) {
    TMItem* x = items_.Get(static_cast<int>(i));
    if (!x || !(x->FunctionType() == FnType::DateTime || (x->State & kClock))) continue;
    if ((x->State & 3) == 3) MakeValueStale(*x);
    x->State &= ~item_state::LaidOut;
    items_.ClearChanged(*x);
  }
}

void TMenuStorer::CheckInstrumentChanges() {
  const int counter = reader_.Base().ChangeCounter();
  const int32_t access = link_.AccessCode();
  if (counter >= 0 && counter == rememberedCounter_ && access == rememberedAccess_) return;
  InvalidateItems(false);
  rememberedCounter_ = counter;
  rememberedAccess_ = access;
}

void TMenuStorer::RememberChangeCounter() {
  rememberedCounter_ = reader_.Base().ChangeCounter();
  rememberedAccess_ = link_.AccessCode();
}

void TMenuStorer::DropChanges() {
  for (size_t i = 1; i < items_.Count(); ++i) {
    TMItem* x = items_.Get(static_cast<int>(i));
    if (!x) continue;
    if (x->State & item_state::ChangeGroup) x->State = (x->State & ~(item_state::ChangeGroup | 3u)) | item_state::DescRead;
    x->State &= ~(item_state::TitleTranslated | item_state::LaidOut);
  }
}

}  // namespace tarvio::config
