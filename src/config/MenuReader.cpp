/*
 * Reads the instrument's menu through the table caches and work area access held in base_. It
 * decodes menu records into item links, names, function types and rights data, and text lists into
 * tagged entries. It reads a value by bringing the item into the work area with the pre-function,
 * reading it there and then ending access. ReadItemFromInstrument builds and places items, reading
 * a missing parent first. RefreshItem reads an item's description and then its value; ReadMenuStep
 * does this one item per call, and ReadWholeMenu does it for every item. Each public entry takes
 * the model lock first.
 */
#include "config/MenuReader.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "config/MenuShared.h"
#include "config/RsDb.h"
#include "core/AppInfo.h"
#include "core/Errors.h"
#include "core/Log.h"
#include "core/Notify.h"
#include "platform/Files.h"

namespace tarvio::config {

using menu_detail::Garbage;
using menu_detail::kSource;

namespace {
std::string OnBackground() { return core::IsBackgroundThread() ? " (on background)" : ""; }

// Codes 0x20 to 0x32 inclusive are function items; any other type needs nothing read.
bool IsFunctionType(uint8_t t) { return t >= 0x20 && t <= 0x32; }

// Guards a recursion over menu indexes: a link back to an item being read
// is a cycle in the instrument's tables.
struct TReadingGuard {
  std::vector<int>& list;
  // A duplicate index means the recursion has come back to an item still being read, and Garbage
  // raises; the destructor pops the index on every exit.
  TReadingGuard(std::vector<int>& l, int index) : list(l) {
    if (std::find(list.begin(), list.end(), index) != list.end())
      Garbage("The links of the instrument's menu form a cycle at item " + std::to_string(index));
    list.push_back(index);
  }
  ~TReadingGuard() { list.pop_back(); }
};
}  // namespace

TMenuReader::TMenuReader(TMenuMemory& memory) : base_(memory), items_(this) {}

void TMenuReader::Connected() {
  const TModelLock lock = LockModel();
  base_.ResetInstrumentData();
}

void TMenuReader::ReadMenuItem(TMItem& item) {
  const TModelLock lock = LockModel();
  base_.EnsureInit(init::MenuBase);
  core::Log("Reading menu item " + std::to_string(item.Index) + OnBackground(), core::LogKind::Instrument, kSource);
  const int h = base_.MenuHeaderLength();
  const int t = base_.MenuTextLength();
  const bool block = base_.Has(cap::BlockReads);
  // With block reads a record is the header plus the text; otherwise it is a 4-byte header plus
  // the text. For index 3 with h 5 and t 20, the record starts at byte 75.
  const int rec = item.Index * (block ? h + t : 4 + t);
  const int textAt = rec + (block ? h : 4);
  uint8_t b[5] = {};
  for (int i = 0; i < h; ++i) b[i] = base_.Byte(TTable::MenuTab, rec + i);
  int parent, next, child, data;
  // A 5-byte header packs four 10-bit links. For example, b0 0x01 and b1 0x40 give parent 1*4+1 =
  // 5.
  if (h == 5) {
    parent = b[0] * 4 + (b[1] >> 6);
    next = (b[1] & 0x3F) * 16 + (b[2] >> 4);
    child = (b[2] & 0x0F) * 64 + (b[3] >> 2);
    data = ((b[3] * 256) & 0x3FF) + b[4];
  } else {
    parent = b[0], next = b[1], child = b[2], data = b[3];
  }
  // The all-ones value of the field width, 1023 for 10 bits or 255 for 8, and anything above it
  // become kNone.
  const int none = h == 5 ? 1023 : 255;
  auto link = [none](int v) { return static_cast<int16_t>(v >= none ? kNone : v); };
  item.Parent = link(parent);
  item.Next = link(next);
  item.FirstChild = link(child);
  item.DataIndex = link(data);
  if (base_.SecondGen()) {
    // Second-generation names hold two halves of t/2 bytes joined by "|", which FirstLanguagePart
    // later splits.
    item.Name = base_.Text(TTable::MenuTab, textAt, t / 2) + "|" + base_.Text(TTable::MenuTab, textAt + t / 2, t / 2);
  } else {
    item.Name = base_.Text(TTable::MenuTab, textAt, t);
  }
  // An item without a data record is a group and needs no function type.
  if (item.DataIndex < 0) {
    item.SetFunctionType(FnType::Group);
    core::Log("MenuItem " + std::to_string(item.Index) + " read: " + item.Name, core::LogKind::Instrument, kSource);
    base_.Pause();
    return;
  }

  int recordOffset = 0;
  uint16_t a;
  if (base_.SecondGen()) {
    // Second generation: the index word is an absolute address, and the record offset is that
    // address less DataTabBase; an address below the base raises.
    const uint16_t p = base_.Word(TTable::DataTabIndex, 2 * item.DataIndex);
    if (p < At().DataTabBase)
      Garbage("The data record of menu item " + std::to_string(item.Index) + " lies outside the data table");
    recordOffset = p - At().DataTabBase;
    a = base_.Word(TTable::DataTab, recordOffset + 4);
  } else {
    a = base_.Word(TTable::DataTabFce, 6 * item.DataIndex + 2);
  }
  item.SetFunctionType(FnType::Unknown);
  // The routine address of the record picks the first function type in kFunctionTypeOrder with
  // that address; a zero address never matches.
  for (uint8_t code : menu_detail::kFunctionTypeOrder)
    if (At().FunctionAddress[code] == a && a != 0) {
      item.SetFunctionType(code);
      break;
    }
  if (item.FunctionType() == FnType::Unknown) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "Unknown function type encountered while reading the device menu item %s (index: %d).",
                  item.Name.c_str(), item.Index);
    core::Log(text, core::LogKind::Error, kSource);
    // An unknown type is logged and then fails with a key made of the data index and the address.
    base_.FailKeyed("RMI_FT_" + std::to_string(item.DataIndex) + "_" + std::to_string(a));
  }

  base_.EnsureInit(init::MenuBase | init::Rights);
  const bool list = IsListType(item.FunctionType());
  if (base_.SecondGen()) {
    item.HCF = base_.Byte(TTable::DataTab, recordOffset);
    item.SCF = base_.Byte(TTable::DataTab, recordOffset + 1);
    if (list) item.List().ListRef = base_.Byte(TTable::DataTab, recordOffset + 10);
    if (item.FunctionType() == FnType::Description) item.Text().TextLength = 2;
    if (item.FunctionType() == FnType::Description3) item.Text().TextLength = 3;
  } else {
    const int o = base_.Word(TTable::DataTabIndex, 2 * item.DataIndex, 64);
    item.HCF = base_.Byte(TTable::DataTab, o, 64);
    item.SCF = base_.Byte(TTable::DataTab, o + 1, 64);
    const int scfLength = static_cast<int>(base_.Rights().Scf.size());
    if (scfLength > 0) {
      const int v = base_.Byte(TTable::DataTab, o + 2, 64);
      // With ScfRef 10 and 3 SCF entries, a byte from 10 to 12 marks the item's SCF as variable.
      if (v >= At().ScfRef && v <= At().ScfRef + scfLength - 1) item.State |= item_state::ScfVariable;
    }
    if (list) item.List().ListRef = base_.Byte(TTable::DataTab, o + 3, 64);
    if (item.FunctionType() == FnType::Description) item.Text().TextLength = 3;
  }
  core::Log("MenuItem " + std::to_string(item.Index) + " read: " + item.Name, core::LogKind::Instrument, kSource);
  base_.Pause();
}

// First generation returns the index word as it is; second generation turns an absolute address
// into an offset in the text table and raises below its base.
int TMenuReader::TextListOffset(int list) {
  const int cpr = base_.SecondGen() ? 0 : 64;
  const uint16_t word = base_.Word(TTable::TextTabIndex, 2 * list, cpr);
  if (!base_.SecondGen()) return word;
  if (word < At().TextTabBase) Garbage("Text list " + std::to_string(list) + " lies outside the text table");
  return word - At().TextTabBase;
}

void TMenuReader::ReadTextList(uint8_t listRef, std::vector<TListEntry>& entries) {
  const TModelLock lock = LockModel();
  base_.EnsureInit(init::MenuBase);
  const bool dynamic = base_.SecondGen() && (listRef & 0x80);
  core::Log("Reading text list; index: " + std::to_string(listRef & 0x7F) + (dynamic ? "; dynamic" : "") +
                OnBackground(),
            core::LogKind::Instrument, kSource);
  // The caller's entries are cleared first and replaced only at the end, so a failed read leaves
  // them empty.
  entries.clear();
  const int t = base_.MenuTextLength();
  std::vector<TListEntry> out;
  if (base_.SecondGen()) {
    const int l = listRef & 0x7F;
    const int o = TextListOffset(l);
    const int n = base_.Byte(TTable::TextTab, o);
    int c = 0;
    // The condition bytes of all dynamic lists run on in TextCond, so this list's first condition
    // comes after the entries of every earlier list: lists of 3 and 2 entries put list 2's first
    // condition at TextCond[5].
    if (dynamic)
      for (int i = 0; i < l; ++i) c += base_.Byte(TTable::TextTab, TextListOffset(i));
    for (int d = 0; d < n; ++d) {
      // A list is a count byte followed by entries of t+1 bytes each: a value byte, then the text.
      const int e = o + 1 + d * (t + 1);
      const uint8_t v = base_.Byte(TTable::TextTab, e);
      TListEntry entry;
      entry.Text = base_.Text(TTable::TextTab, e + 1, t / 2) + "|" + base_.Text(TTable::TextTab, e + 1 + t / 2, t / 2);
      if (dynamic) {
        const uint8_t k = base_.Byte(TTable::TextCond, c++);
        // Tag is condition*256 + value; static entries get condition 0xFF, which ItemAvailable
        // treats as always offered.
        entry.Tag = static_cast<uint32_t>(k) * 256 + v;
        base_.NoteCondition(k);
      } else {
        entry.Tag = 0xFF00u + v;
      }
      out.push_back(std::move(entry));
    }
  } else {
    const int o = TextListOffset(listRef);
    const int n = base_.Byte(TTable::TextTab, o, 64);
    for (int d = 0; d < n; ++d) {
      const int e = o + 1 + d * (t + 1);
      TListEntry entry;
      entry.Tag = base_.Byte(TTable::TextTab, e, 64);
      entry.Text = base_.Text(TTable::TextTab, e + 1, t, 64);
      out.push_back(std::move(entry));
    }
  }
  entries = std::move(out);
  core::Log("List of " + std::to_string(entries.size()) + " texts read", core::LogKind::Instrument, kSource);
}

struct TMenuReader::TWork {
  bool block = false;
  std::string cache;
};

// With a one-block work area, addresses from WorkValue up come from a single cached block read
// starting there; lower addresses, and every address without block mode, are read byte by byte.
uint8_t TMenuReader::WorkByte(TWork& w, uint16_t address) {
  if (w.block && address >= At().WorkValue)
    return base_.BlockByte(w.cache, address - At().WorkValue, At().WorkBlockLength, kMemE, At().WorkValue);
  return base_.Memory().ReadByteE(address);
}

uint32_t TMenuReader::WorkDWord(TWork& w, uint16_t address) {
  if (w.block && address >= At().WorkValue)
    return base_.BlockDWord(w.cache, address - At().WorkValue, At().WorkBlockLength, kMemE, At().WorkValue);
  uint32_t v = 0;
  // Little-endian: bytes 0x01 0x02 0x00 0x00 give 0x0201.
  for (int i = 0; i < 4; ++i) v |= uint32_t(base_.Memory().ReadByteE(static_cast<uint16_t>(address + i))) << (8 * i);
  return v;
}

// Only an instrument without block reads has its access ended by the
// post-function: with block reads it would close a store, and for an action
// run it, so a read sends none there even when it fetched a scattered work
// area byte by byte.
void TMenuReader::EndAccess(const TMItem& item) {
  if (!base_.Has(cap::BlockReads)) base_.Memory().PostFunction(item.Index, 1, true);
}

void TMenuReader::ReadNumber(TMItem& item, bool withLimits) {
  const TModelLock lock = LockModel();
  base_.EnsureInit(init::MenuBase);
  // The pre-function must come first so that the work area holds this item's value.
  base_.Memory().PreFunction(item.Index, false);
  TWork w{base_.WorkInOneBlock(), {}};
  const uint32_t raw = WorkDWord(w, At().WorkValue);
  uint32_t mn, mx;
  // A byte-by-byte read fetches the limits only when asked to and otherwise keeps the item's
  // earlier limits; a block read has them anyway.
  if (w.block || withLimits) {
    mn = WorkDWord(w, At().WorkMin);
    mx = WorkDWord(w, At().WorkMax);
  } else {
    mn = item.Number().MinBits(), mx = item.Number().MaxBits();
  }
  const uint8_t format = WorkByte(w, At().WorkFormat);
  EndAccess(item);
  item.FormatByte = format;
  item.Number().SetFromInstrument(format, raw, mn, mx);
}

void TMenuReader::ReadText(TMItem& item, bool withChars) {
  const TModelLock lock = LockModel();
  base_.EnsureInit(init::MenuBase);
  base_.Memory().PreFunction(item.Index, false);
  TWork w{base_.WorkInOneBlock(), {}};
  std::string text;
  if (w.block) {
    for (int i = 0; i < item.Text().TextLength; ++i) text += static_cast<char>(WorkByte(w, At().WorkValue + i));
    item.Text().MinChar = static_cast<char>(WorkByte(w, At().WorkMin));
    item.Text().MaxChar = static_cast<char>(WorkByte(w, At().WorkMax));
    item.FormatByte = WorkByte(w, At().WorkFormat);
  } else {
    if (withChars) {
      item.Text().MinChar = static_cast<char>(WorkByte(w, At().WorkMin));
      item.Text().MaxChar = static_cast<char>(WorkByte(w, At().WorkMax));
    }
    const uint32_t v = WorkDWord(w, At().WorkValue);
    item.FormatByte = WorkByte(w, At().WorkFormat);
    // Without block mode the text comes from one double word, so at most 4 characters: TextLength
    // 2 with v 0x4241 gives "AB".
    for (int i = 0; i < item.Text().TextLength && i < 4; ++i) text += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  EndAccess(item);
  if (text.size() > kMaxItemText) text.resize(kMaxItemText);
  item.Text().Text = text;
}

void TMenuReader::ReadListValue(TMItem& item) {
  const TModelLock lock = LockModel();
  base_.EnsureInit(init::MenuBase);
  base_.Memory().PreFunction(item.Index, false);
  if (base_.SecondGen() && IsDynamicList(item)) {
    // The cached condition answers are forgotten so that each entry's availability is asked again,
    // using the condition in the tag's high byte.
    base_.Memory().ForgetConditions(base_.ConditionMax());
    for (size_t i = 0; i < item.List().Entries.size(); ++i) {
      const auto k = static_cast<uint8_t>(item.List().Entries[i].Tag >> 8);
      SetEntryEnabled(item, static_cast<int>(i), base_.Memory().ItemAvailable(k));
    }
  }
  TWork w{base_.WorkInOneBlock(), {}};
  item.List().Selected = WorkByte(w, At().WorkValue);
  item.FormatByte = WorkByte(w, At().WorkFormat);
  EndAccess(item);
  // An entry the list does not have is no choice at all.
  if ((item.State & item_state::DescRead) && item.List().Selected >= static_cast<int>(item.List().Entries.size())) {
    core::Log("Menu item " + std::to_string(item.Index) + " selects entry " + std::to_string(item.List().Selected) +
                  " of a list of " + std::to_string(item.List().Entries.size()),
              core::LogKind::Warning, kSource);
    item.List().Selected = -1;
  }
}

void TMenuReader::ReadCheckBoxes(TMItem& item) {
  const TModelLock lock = LockModel();
  base_.EnsureInit(init::MenuBase);
  base_.Memory().PreFunction(item.Index, false);
  TWork w{base_.WorkInOneBlock(), {}};
  item.Checks().Checked = WorkByte(w, At().WorkValue);
  item.Checks().EnabledRows = WorkByte(w, At().WorkValue + 1);
  item.Checks().TitleChar = static_cast<char>(WorkByte(w, At().WorkValue + 2));
  item.Checks().FirstRowChar = static_cast<char>(WorkByte(w, At().WorkValue + 3));
  item.FormatByte = WorkByte(w, At().WorkFormat);
  EndAccess(item);
}

void TMenuReader::ReadActionFormat(TMItem& item) {
  const TModelLock lock = LockModel();
  base_.EnsureInit(init::MenuBase);
  // The format byte is written before the pre-function, and with block reads it is read back with
  // one block byte and no post-function.
  base_.Memory().WriteByteE(At().WorkFormat, 0x10);
  base_.Memory().PreFunction(item.Index, false);
  if (base_.Has(cap::BlockReads)) {
    std::string cache;
    item.FormatByte = base_.BlockByte(cache, 0, 1, kMemE, At().WorkFormat);
  } else {
    item.FormatByte = base_.Memory().ReadByteE(At().WorkFormat);
    EndAccess(item);
  }
}

void TMenuReader::ExecuteItem(TMItem& item) {
  const TModelLock lock = LockModel();
  TMenuMemory& m = base_.Memory();
  m.PreFunction(item.Index, false);
  switch (item.FunctionType()) {
    case FnType::Executive:
    case FnType::Identification:
    // These types end access with the long wait; any other type uses the normal wait.
    case FnType::ClearError: m.PostFunction(item.Index, 2, true); break;
    case FnType::RestoreSingle:
      // The instrument restarts after a restore, so the post-function neither waits nor raises,
      // and the connection reconnects.
      m.PostFunction(item.Index, 0, false);
      m.Reconnect();
      break;
    default: m.PostFunction(item.Index, 1, true); break;
  }
}

bool TMenuReader::RsCodesFor(int dataIndex, std::map<std::string, uint32_t>* codes) {
  const TModelLock lock = LockModel();
  if (!base_.Has(cap::RsTab)) return false;
  bool found = false;
  // The scan stops at the first record with a larger data index, so the records are taken in
  // ascending data-index order. With codes null it only reports whether the item has any record.
  for (size_t i = 0; const TRsRecord* r = base_.RsRecordAt(i); ++i) {
    if (r->DataIndex > dataIndex) break;
    if (r->DataIndex == dataIndex) {
      found = true;
      if (codes) (*codes)[r->Code] |= RsFlagBits(r->Flag);
    }
  }
  return found;
}

uint32_t TMenuReader::RsFlagsFor(const std::string& code, int dataIndex) {
  const TModelLock lock = LockModel();
  if (!base_.Has(cap::RsTab)) return 0;
  uint32_t flags = 0;
  for (size_t i = 0; const TRsRecord* r = base_.RsRecordAt(i); ++i) {
    // A negative data index gathers the flags of the code across every record.
    if (dataIndex >= 0 && r->DataIndex > dataIndex) break;
    if (r->Code == code && (dataIndex < 0 || r->DataIndex == dataIndex)) flags |= RsFlagBits(r->Flag);
  }
  return flags;
}

std::vector<std::string> TMenuReader::RsCodesOf(const TMItem& item) {
  const TModelLock lock = LockModel();
  std::vector<std::string> codes;
  // Codes keep their first-seen order with duplicates dropped: database entries first, then the
  // instrument's RS table.
  const auto add = [&codes](const std::string& code) {
    if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(code);
  };
  if (rsDb_ && item.RsFunction >= 0) {
    const uint64_t key = rsDb_->RsEntryKey(item.RsFunction);
    for (int e = item.RsFunction; e < rsDb_->EntryCount() && rsDb_->RsEntryKey(e) == key; ++e) add(rsDb_->RsEntryCode(e));
  }
  std::map<std::string, uint32_t> table;
  if (!item.IsGroup() && RsCodesFor(item.DataIndex, &table))
    for (const auto& entry : table) add(entry.first);
  return codes;
}

void TMenuReader::MarkRsKinds(TMItem& item) {
  item.State |= item_state::HasRs;
  // HasRs is always set; the 7, 8 or 9 kind is looked up only for number and date-time items that
  // have a database entry, and the first matching code among the entries sharing its key decides.
  if ((item.FunctionType() != FnType::Number && item.FunctionType() != FnType::DateTime) || item.RsFunction < 0 || !rsDb_)
    return;
  const uint64_t key = rsDb_->RsEntryKey(item.RsFunction);
  for (int e = item.RsFunction; e < rsDb_->EntryCount() && rsDb_->RsEntryKey(e) == key; ++e) {
    const std::string c = rsDb_->RsEntryCode(e);
    if (c == "7S" || c == "7T") return void(item.State |= item_state::Rs7);
    if (c == "8S" || c == "8T") return void(item.State |= item_state::Rs8);
    if (c == "9S" || c == "9T") return void(item.State |= item_state::Rs9);
  }
}

TMItem* TMenuReader::ReadItemFromInstrument(int index) {
  const TModelLock lock = LockModel();
  // The guard is built before reading, so a cycle through parents raises instead of recursing
  // without end.
  if (index < 0 || index > items_.MaxIndex()) return nullptr;
  TReadingGuard guard(reading_, index);
  if (items_.Count() == 0) items_.EnsureSize(21);
  auto rec = std::make_unique<TMItem>();
  rec->Index = static_cast<int16_t>(index);
  rec->SetFunctionType(FnType::Group);
  rec->State = 0;
  rec->RsFunction = -1;
  TMItem& item = *rec;
  ReadMenuItem(item);
  if (item.Parent >= 0) {
    TMItem* parent = items_.Get(item.Parent);
    if (!parent) {
      // The menu is normally reached from the top; a parent not read yet is read first.
      items_.RaiseMaxIndex(item.Parent);
      parent = ReadItemFromInstrument(item.Parent);
    }
    if (!parent) Garbage("The parent of menu item " + std::to_string(index) + " cannot be read");
    item.Level = static_cast<int16_t>(parent->Level + 1);
    // Each level is one more than its parent's, and more than 64 levels is treated as damage.
    if (item.Level > 64) Garbage("The instrument's menu is nested too deep at item " + std::to_string(index));
  } else {
    item.Level = 0;
  }
  // A link to the same or an earlier index is dropped so that a sibling chain can only move
  // forward. Raising MaxIndex to the larger link extends what later steps read.
  if (item.Next <= item.Index) item.Next = kNone;
  items_.RaiseMaxIndex(std::max(item.Next, item.FirstChild));
  if (IsListType(item.FunctionType())) {
    item.List().Entries.clear();
    item.List().Commands.clear();
  }
  item.State |= item_state::ValueRead;
  if (item.FirstChild < 0) {
    // Leaves look up their RS function by path, which needs the parents already placed.
    item.State |= 0x201;
    if (rsDb_) item.RsFunction = rsDb_->FindRs(identification_, items_.ItemPath(item));
    if (item.RsFunction >= 0 || RsCodesFor(item.DataIndex, nullptr)) MarkRsKinds(item);
    item.State |= item_state::RsChecked;
    // The restore item counts only under item 1; its parents are read already.
    items_.NoteSpecialItem(item);
  }
  items_.EnsureSize(static_cast<size_t>(items_.MaxIndex()) + 1);
  TMItem& placed = items_.Put(std::move(rec));
  // Item 0 is left out of the read count.
  if (placed.Index > 0) items_.CountRead();
  items_.UpdateRights(placed);
  return &placed;
}

bool TMenuReader::RefreshItem(TMItem& item, int options) {
  const TModelLock lock = LockModel();
  // Without CheckAccess every item counts as accessible; an inaccessible item gets no value read
  // and keeps its low state bits open for a later try.
  const bool b = (options & refresh::CheckAccess) ? items_.IsAccessible(item, true, false) : true;
  bool readDesc = false, readValue = false;
  const uint8_t type = item.FunctionType();
  const TFnGroup group = FunctionGroup(type);
  if (!(item.State & item_state::DescRead)) {
    if (!IsFunctionType(type)) {
      item.State |= 3;
    } else {
      switch (group) {
        case TFnGroup::Action:
          ReadActionFormat(item);
          item.State |= 3;
          readDesc = true;
          break;
        case TFnGroup::Numbers:
          ReadNumber(item, true);
          item.State |= 3;
          readDesc = true;
          break;
        case TFnGroup::Texts:
          ReadText(item, true);
          item.State |= 3;
          readDesc = true;
          break;
        case TFnGroup::CheckBoxes:
          ReadCheckBoxes(item);
          item.State |= 3;
          readDesc = true;
          break;
        case TFnGroup::Lists:
          ReadTextList(item.List().ListRef, item.List().Entries);
          // A list sets only bit 2 after its entries, so the value step below still runs for it.
          item.State = (item.State & ~3u) | 2;
          readDesc = true;
          break;
        default: item.State |= 3; break;  // 0x27: nothing to read
      }
    }
  }
  // With OneRead, a call that read the description leaves the value for the next call, so each
  // step does one read.
  if (!(options & refresh::DescOnly) && (item.State & 3) != 3 && (!readDesc || !(options & refresh::OneRead))) {
    switch (group) {
      case TFnGroup::Action:
        if (b) ReadActionFormat(item), readValue = true;
        break;
      case TFnGroup::Numbers:
        if (b) ReadNumber(item, false), readValue = true;
        break;
      case TFnGroup::Texts:
        if (b) ReadText(item, false), readValue = true;
        break;
      case TFnGroup::CheckBoxes:
        if (b) ReadCheckBoxes(item), readValue = true;
        break;
      case TFnGroup::Lists:
        // A dynamic list is read only with the Hcf right; otherwise, or when the item is not
        // accessible, the selection is set to -1.
        if (b && ((item.Rights & item_rights::Hcf) || !IsDynamicList(item))) {
          const int before = item.List().Selected;
          ReadListValue(item);
          readValue = true;
          // When a dynamic list had a pending change and the earlier choice is still enabled, that
          // choice is kept; otherwise the change is dropped and passed on.
          if (IsDynamicList(item) && (item.State & item_state::ValueChanged)) {
            if (EntryEnabled(item, before)) {
              item.List().Selected = before;
            } else {
              item.State &= ~item_state::ValueChanged;
              items_.PropagateChange(item);
            }
          }
        } else {
          item.List().Selected = -1;
        }
        break;
      default: break;
    }
    if (b || type == FnType::Identification) item.State |= 3;
  }
  if (readDesc || readValue) base_.Pause();
  // The result is true when something was read, or whenever OneRead is unset.
  return readDesc || readValue || !(options & refresh::OneRead);
}

bool TMenuReader::ReadMenuStep() {
  // The measurement thread never waits for the model: a held lock skips the step.
  TModelLock lk = core::IsBackgroundThread() ? TryLockModel() : LockModel();
  if (!lk.owns_lock()) return false;
  // The step loops until one item actually reads something or the items run out.
  bool done = base_.InitStepInBackground();
  while (!done && items_.NextToRead() <= items_.MaxIndex()) {
    TMItem* item = items_.Get(items_.NextToRead());
    if (item) {
      try {
        done = RefreshItem(*item, refresh::OneRead);
      } catch (...) {
        // The failing item is skipped before rethrowing so that the next step does not retry it
        // forever.
        items_.SetNextToRead(items_.NextToRead() + 1);
        throw;
      }
    } else {
      item = items_.GetItem(items_.NextToRead(), true);
      done = item != nullptr;
    }
    if (!item || (item->State & 3) == 3) items_.SetNextToRead(items_.NextToRead() + 1);
  }
  // After the last index the walk starts again from 0.
  if (items_.NextToRead() > items_.MaxIndex()) items_.SetNextToRead(0);
  // The progress is taken under the lock and told outside it.
  const bool tell = done || lastStepDid_;
  lastStepDid_ = done;
  const core::Event::MenuProgress progress{static_cast<int32_t>(sessionId_), items_.MaxIndex(), items_.NextToRead()};
  lk.unlock();
  if (tell) core::Bus().Broadcast(progress);
  return done;
}

void TMenuReader::ResetMenu(bool readAgain) {
  core::Bus().Broadcast(
      core::Event::SessionChanged{static_cast<int32_t>(sessionId_), core::Event::TSessionChange::MenuReloadBegins});
  {
    const TModelLock lk = LockModel();
    items_.Clear();
    reading_.clear();
    // A read-again also drops the instrument data, so the tables are fetched again.
    if (readAgain) base_.ResetInstrumentData();
    base_.RefreshScfHcf();
  }
  core::Bus().Broadcast(
      core::Event::SessionChanged{static_cast<int32_t>(sessionId_), core::Event::TSessionChange::MenuReloadDone});
}

bool TMenuReader::ReadWholeMenu(const std::function<bool(int, int)>& progress) {
  const TModelLock lk = LockModel();
  // One turbo switch for the whole read instead of one per long block.
  struct THold {
    TMenuMemory& m;
    explicit THold(TMenuMemory& memory) : m(memory) { m.HoldTurbo(true); }
    ~THold() { m.HoldTurbo(false); }
  } hold(base_.Memory());
  base_.RefreshScfHcf();
  // MaxIndex is read again on every pass because reading items raises it; a progress callback
  // returning false stops the read with false, and THold releases the turbo on every exit.
  for (int i = 0; i <= items_.MaxIndex(); ++i) {
    TMItem* item = items_.GetItem(i, true);
    if (item && (item->State & 3) != 3) RefreshItem(*item, 0);
    if (progress && !progress(i, items_.MaxIndex())) return false;
  }
  return true;
}

std::string TMenuReader::DumpTablesText() const {
  const TModelLock lock = LockModel();
  std::string out;
  for (int t = 0; t < kTableCount; ++t) {
    const auto table = static_cast<TTable>(t);
    out += std::string(TableName(table)) + ":\n";
    const std::string& cache = base_.Cache(table);
    const uint32_t base = base_.TableBase(table);
    // Each 128 characters of a cached table get a line headed by an address that grows by 64 per
    // line; addresses from 0x10000 up are left out.
    for (size_t a = 0; a * 128 < cache.size(); ++a) {
      const uint32_t address = base + 64 * static_cast<uint32_t>(a);
      if (address >= 0x10000) break;
      char head[16];
      std::snprintf(head, sizeof head, "%.4X: ", address);
      out += head + cache.substr(a * 128, 128) + "\n";
    }
    out += "\n";
  }
  return out;
}

std::string TMenuReader::DumpTables() const {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t tt = system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&tt, &tm);
  const int ms = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
  char name[32];
  // The name is two-digit year, month, day, hour, minute and second, then four-digit milliseconds
  // and ".tbl".
  std::snprintf(name, sizeof name, "%.2d%.2d%.2d%.2d%.2d%.2d%.4d.tbl", tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  const std::string path = core::App().DataFolder + name;
  std::string error;
  // A failed write throws with the path and the reason.
  if (!platform::WriteFileAtomic(path, DumpTablesText(), &error))
    throw core::EQXError("Cannot write the table dump " + path + ": " + error);
  return path;
}

}  // namespace tarvio::config
