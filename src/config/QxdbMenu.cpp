/*
 * Converts between an instrument's menu tree and the XML form kept in the device database. Loading
 * walks a "Menu" element recursively: TLoader gives each "I<index>" element an item in the list,
 * links siblings through Next and groups through FirstChild, rejects bad or repeated indexes and
 * looks up each childless item's RS function, and any exception leaves the list cleared. Writing
 * walks the reader's items from item 0 and then along the top-level chain from item 1, with
 * TWriter emitting one element per item, refreshing descriptions on the way and letting a progress
 * callback stop the walk. SaveMenuToQxdb wraps the writing in the database's device choice and
 * reload.
 */
#include "config/QxdbMenu.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <vector>

#include "config/MenuReader.h"
#include "config/NumberText.h"
#include "config/RsDb.h"
#include "core/Errors.h"
#include "core/Log.h"

namespace tarvio::config {

namespace {

// Menu links are 16-bit and the deepest real menu is a few levels down.
constexpr int kMaxMenuIndex = 32767;
// Both the loader (a level reaching 32 fails) and the writer (a depth above 32 fails) bound their
// recursion with this, so cyclic or very deep input ends in an EQXError.
constexpr int kMaxMenuLevels = 32;

// Accepts only an attribute whose whole text is a decimal int, since from_chars takes no leading
// blanks or '+'. A missing attribute, empty text, trailing characters or overflow give fallback:
// "12" gives 12, "12x" gives fallback.
int IntAttr(pugi::xml_node n, const char* name, int fallback) {
  const pugi::xml_attribute a = n.attribute(name);
  if (!a) return fallback;
  std::string_view t = a.value();
  int v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  return ec == std::errc() && p == t.data() + t.size() && !t.empty() ? v : fallback;
}

uint8_t ByteAttr(pugi::xml_node n, const char* name, uint8_t fallback) {
  const int v = IntAttr(n, name, -1);
  return v >= 0 && v <= 255 ? static_cast<uint8_t>(v) : fallback;
}

// A missing attribute or an empty ParseNumber result gives fallback; otherwise the parsed double
// is narrowed to float.
float FloatAttr(pugi::xml_node n, const char* name, float fallback) {
  const pugi::xml_attribute a = n.attribute(name);
  if (!a) return fallback;
  const auto v = ParseNumber(a.value());
  return v ? static_cast<float>(*v) : fallback;
}

// Only the first character of the text counts; a missing attribute or empty text gives fallback.
char CharAttr(pugi::xml_node n, const char* name, char fallback) {
  const pugi::xml_attribute a = n.attribute(name);
  return a && *a.value() ? a.value()[0] : fallback;
}

// Splits at every ';' without trimming, so empty pieces survive: "a;;b" gives "a", "", "b", and
// "a;" gives "a" and "". Only empty input gives no entries, and every entry starts enabled.
std::vector<TListEntry> SplitEntries(std::string_view text) {
  std::vector<TListEntry> out;
  if (text.empty()) return out;
  size_t pos = 0;
  for (;;) {
    const size_t semi = text.find(';', pos);
    out.push_back({std::string(text.substr(pos, semi == std::string_view::npos ? text.npos : semi - pos)),
                   kEntryEnabled});
    if (semi == std::string_view::npos) break;
    pos = semi + 1;
  }
  return out;
}

// Always sets HasRs. For number and date-time items it then scans the consecutive entries that
// share the first entry's key; the first code among 7S/7T, 8S/8T and 9S/9T sets exactly one of
// Rs7, Rs8 and Rs9 and ends the scan. This depends on the database keeping the entries of one key
// adjacent.
void MarkRsKinds(TMItem& item, const TRsdb& db) {
  item.State |= item_state::HasRs;
  if (item.FunctionType() != FnType::Number && item.FunctionType() != FnType::DateTime) return;
  const uint64_t key = db.RsEntryKey(item.RsFunction);
  for (int e = item.RsFunction; e < db.EntryCount() && db.RsEntryKey(e) == key; ++e) {
    const std::string c = db.RsEntryCode(e);
    if (c == "7S" || c == "7T") return void(item.State |= item_state::Rs7);
    if (c == "8S" || c == "8T") return void(item.State |= item_state::Rs8);
    if (c == "9S" || c == "9T") return void(item.State |= item_state::Rs9);
  }
}

// Builds items from the XML tree into list_. A single seen_ record serves every recursive call, so
// a duplicate index is caught anywhere in the tree, not just within one level.
class TLoader {
 public:
  TLoader(TMItemList& list, const TOfflineMenuOptions& o) : list_(list), o_(o) {}

  // Loads the element children of container as one sibling chain and returns the first item's
  // index, or kNone when there is none. It walks the children backwards, so each item's Next is
  // the item loaded just before it, which is its following sibling. Example: top-level I0003 then
  // I0007 gives I0007 Next kNone and I0003 Next 7, and 3 is returned.
  int LoadList(pugi::xml_node container, TMItem* parent) {
    const int level = parent ? parent->Level + 1 : 0;
    // The level is 0 at the top and parent level + 1 below; a container at level 32 throws before
    // any of its children is read.
    if (level >= kMaxMenuLevels) Fail(container, "the menu is nested more than " + std::to_string(kMaxMenuLevels) + " levels deep");
    int next = kNone;
    for (pugi::xml_node e = container.last_child(); e; e = e.previous_sibling()) {
      // Comments, text and other non-element nodes are skipped and take no index.
      if (e.type() != pugi::node_element) continue;
      const int index = IndexOf(e);
      // An index above the current maximum raises it and grows the storage to index + 1 so that
      // Create can address the slot.
      if (index > list_.MaxIndex()) {
        list_.RaiseMaxIndex(index);
        list_.EnsureSize(static_cast<size_t>(index) + 1);
      }
      TMItem& item = list_.Create(static_cast<int16_t>(index));
      item.Name = e.attribute("Name").value();
      const int type = IntAttr(e, "Type", 0);
      // A missing or unparsable Type reads as 0; a number outside a byte makes the item a group.
      item.SetFunctionType(type >= 0 && type <= 255 ? static_cast<uint8_t>(type) : FnType::Group);
      // Item 0 stands beside the top-level chain, not in it.
      item.Next = static_cast<int16_t>(index == 0 && !parent ? kNone : next);
      // Because top-level item 0 never becomes next, the value returned for the top level is the
      // first item other than 0, or kNone.
      if (!(index == 0 && !parent)) next = index;
      item.Parent = parent ? parent->Index : kNone;
      item.Level = static_cast<int16_t>(level);
      // Leaves get no children, a DataIndex of -1 when it is missing or above kMaxMenuIndex, and
      // HCF 255 and SCF 254 when those are absent or outside a byte.
      if (item.FunctionType() != FnType::Group) {
        item.FirstChild = kNone;
        const int data = IntAttr(e, "DataIndex", -1);
        item.DataIndex = static_cast<int16_t>(data >= 0 && data <= kMaxMenuIndex ? data : -1);
        item.HCF = ByteAttr(e, "HCF", 255);
        item.SCF = ByteAttr(e, "SCF", 254);
        Describe(item, e);
      } else {
        item.DataIndex = kNone;
        // The children are loaded, with this item as their parent, before this item's State and
        // rights are set.
        item.FirstChild = static_cast<int16_t>(LoadList(e, &item));
      }
      // Assigning State here drops earlier flags; the RS flags that MarkRsKinds adds below come
      // after it.
      item.State = item_state::DescRead;
      // Only items without children get the RS lookup by their path. This includes empty groups,
      // since LoadList returns kNone for them. RsChecked is set whether or not a database was
      // given.
      if (item.FirstChild < 0) {
        if (o_.RsDb) {
          item.RsFunction = o_.RsDb->FindRs(o_.Identification, list_.ItemPath(item));
          if (item.RsFunction >= 0) MarkRsKinds(item, *o_.RsDb);
        }
        item.State |= item_state::RsChecked;
        list_.NoteSpecialItem(item);
      }
      // Rights are 7 when loading for off-line use and 0 otherwise, and are then applied through
      // the list.
      item.Rights = o_.Offline ? 7 : 0;
      list_.UpdateRights(item);
    }
    return next;
  }

 private:
  // Each kind of damage throws an EQXError that names the element; LoadOfflineMenu clears the list
  // and rethrows it.
  [[noreturn]] static void Fail(pugi::xml_node e, const std::string& what) {
    throw core::EQXError("Damaged off-line menu in the device database at <" + std::string(e.name()) + ">: " + what);
  }

  // Accepts only "I" followed by digits and nothing else, in 0..kMaxMenuIndex: "I0042" gives 42,
  // while "I", "I4x" and "I-1" fail. seen_ grows on demand to index + 1.
  int IndexOf(pugi::xml_node e) {
    const std::string_view name = e.name();
    int index = -1;
    if (name.size() >= 2 && name[0] == 'I') {
      auto [p, ec] = std::from_chars(name.data() + 1, name.data() + name.size(), index);
      if (ec != std::errc() || p != name.data() + name.size()) index = -1;
    }
    if (index < 0 || index > kMaxMenuIndex) Fail(e, "not a menu item (\"I\" and a menu index up to 32767)");
    if (static_cast<size_t>(index) < seen_.size() && seen_[static_cast<size_t>(index)])
      Fail(e, "menu index " + std::to_string(index) + " is given twice");
    if (seen_.size() <= static_cast<size_t>(index)) seen_.resize(static_cast<size_t>(index) + 1, false);
    seen_[static_cast<size_t>(index)] = true;
    return index;
  }

  // Fills the type-specific part of a leaf. Restore, identification and clear-error items have
  // none, and checkbox lists get fixed values. Numbers, texts and lists read their bounds,
  // characters or ';'-separated entries, with defaults where attributes are absent. The text
  // length comes from the options, not from the XML.
  void Describe(TMItem& item, pugi::xml_node e) const {
    const uint8_t type = item.FunctionType();
    if (type == FnType::RestoreSingle || type == FnType::Identification || type == FnType::ClearError) return;
    if (type == FnType::CheckboxList) {
      item.Checks().EnabledRows = 255;
      item.Checks().TitleChar = '*';
      item.Checks().FirstRowChar = 'A';
      return;
    }
    switch (FunctionGroup(type)) {
      case TFnGroup::Numbers:
        item.Number().MinValue = FloatAttr(e, "MinValue", -999999.0f);
        item.Number().MaxValue = FloatAttr(e, "MaxValue", 999999.0f);
        break;
      case TFnGroup::Texts:
        item.Text().MinChar = CharAttr(e, "MinChar", 'a');
        item.Text().MaxChar = CharAttr(e, "MaxChar", 'z');
        item.Text().TextLength = o_.TextLength;
        break;
      case TFnGroup::Lists:
        item.List().ListRef = 0;
        item.List().Entries = SplitEntries(e.attribute("TextList").value());
        item.List().Commands.clear();
        break;
      default: break;
    }
  }

  TMItemList& list_;
  const TOfflineMenuOptions& o_;
  std::vector<bool> seen_;
};

// Writes one item with its subtree; false when the progress stopped it.
class TWriter {
 public:
  TWriter(TMenuReader& reader, const TGenerateOptions& o) : reader_(reader), o_(o) {}

  // Appends an element named "I" with at least four digits (index 5 gives "I0005") carrying Name
  // and Type. Leaves are first refreshed from the reader so that their descriptive fields are
  // current; groups recurse over their child chain. A false return unwinds every level without
  // writing more.
  bool Write(pugi::xml_node container, TMItem& item, int depth) {
    if (depth > kMaxMenuLevels) throw core::EQXError("The menu is nested too deep at item " + std::to_string(item.Index));
    // Progress is asked before the element is appended, so a stop leaves this item out of the
    // output.
    if (o_.Progress && !o_.Progress(item.Index, reader_.Items().MaxIndex())) return false;
    char name[16];
    std::snprintf(name, sizeof name, "I%.4d", static_cast<int>(item.Index));
    pugi::xml_node e = container.append_child(name);
    e.append_attribute("Name").set_value(item.Name.c_str());
    e.append_attribute("Type").set_value(static_cast<int>(item.FunctionType()));
    if (item.FunctionType() != FnType::Group) {
      reader_.RefreshItem(item, refresh::DescOnly);
      e.append_attribute("DataIndex").set_value(static_cast<int>(item.DataIndex));
      e.append_attribute("HCF").set_value(static_cast<int>(item.HCF));
      e.append_attribute("SCF").set_value(static_cast<int>(item.SCF));
      const uint8_t type = item.FunctionType();
      // Only types 0x21 through 0x32, other than these four, get range, character or list
      // attributes; all other leaves carry only DataIndex, HCF and SCF.
      const bool described = type >= 0x21 && type <= 0x32 && type != FnType::RestoreSingle &&
                             type != FnType::Identification && type != FnType::CheckboxList &&
                             type != FnType::ClearError;
      if (described) {
        switch (FunctionGroup(type)) {
          case TFnGroup::Numbers:
            e.append_attribute("MinValue").set_value(NumberText(item.Number().MinValue).c_str());
            e.append_attribute("MaxValue").set_value(NumberText(item.Number().MaxValue).c_str());
            break;
          case TFnGroup::Texts:
            e.append_attribute("MinChar").set_value(std::string(1, item.Text().MinChar).c_str());
            e.append_attribute("MaxChar").set_value(std::string(1, item.Text().MaxChar).c_str());
            break;
          case TFnGroup::Lists:
            if (const auto& entries = item.List().Entries; !entries.empty()) {
              std::string list;
              // Entries are joined with the ';' that SplitEntries splits on; an empty list writes
              // no TextList attribute.
              for (size_t i = 0; i < entries.size(); ++i) list += (i ? ";" : "") + entries[i].Text;
              e.append_attribute("TextList").set_value(list.c_str());
            }
            break;
          default: break;
        }
      }
    } else {
      // Follows the children through Next. Fetch returns null at an index already visited, which
      // ends a looping chain.
      for (int index = item.FirstChild; index >= 0;) {
        TMItem* child = Fetch(index);
        if (!child) break;
        if (!Write(e, *child, depth + 1)) return false;
        index = child->Next;
      }
    }
    return true;
  }

  // The item at index, read from the instrument when it is not known yet;
  // none at the end of a chain or where a chain loops.
  TMItem* Fetch(int index) {
    // Callers only pass indexes of 0 or more, so the cast to size_t keeps the value.
    if (static_cast<size_t>(index) >= seen_.size()) seen_.resize(static_cast<size_t>(index) + 1, false);
    // Each index is given out once per writer, so an item reached from two chains is written only
    // at its first place.
    if (seen_[static_cast<size_t>(index)]) return nullptr;
    seen_[static_cast<size_t>(index)] = true;
    return reader_.Items().GetItem(index, true);
  }

 private:
  TMenuReader& reader_;
  const TGenerateOptions& o_;
  std::vector<bool> seen_;
};

}  // namespace

// The list is sized from the stored MaxMenuIndex, clipped to kMaxMenuIndex, before loading, and
// the loader grows it for higher indexes. Only a load that finishes marks all items as read.
bool LoadOfflineMenu(const TQxdbData& data, TMItemList& list, const TOfflineMenuOptions& options) {
  if (!data.Menu) return false;
  list.Clear();
  if (data.MaxMenuIndex >= 0) list.SetMaxIndex(std::min(data.MaxMenuIndex, kMaxMenuIndex));
  list.EnsureSize(static_cast<size_t>(list.MaxIndex()) + 1);
  try {
    TLoader(list, options).LoadList(data.Menu, nullptr);
  } catch (...) {
    list.Clear();
    throw;
  }
  list.MarkAllRead();
  return true;
}

// Every existing QXInfo, Menu and MaxMenuIndex child is removed, including repeated ones. QXInfo
// is written only when at least one of its values is known. MaxMenuIndex is appended only after a
// complete walk, so a stopped run leaves a Menu without it.
bool GenerateOfflineMenu(TMenuReader& reader, pugi::xml_node device, const TGenerateOptions& options) {
  const std::string id = PaddedIdentification(reader.Identification()).substr(0, kDeviceIdLength);
  core::Log("Generating off-line menu for " + id);
  for (const char* name : {"QXInfo", "Menu", "MaxMenuIndex"})
    while (device.remove_child(name)) {
    }
  if (options.DisplayType >= 0 || options.QXLanguage >= 0) {
    pugi::xml_node info = device.append_child("QXInfo");
    if (options.DisplayType >= 0) info.append_attribute("DisplayType").set_value(options.DisplayType);
    if (options.QXLanguage >= 0) info.append_attribute("QXLanguage").set_value(options.QXLanguage);
  }
  pugi::xml_node menu = device.append_child("Menu");
  TWriter writer(reader, options);
  bool complete = true;
  // Item 0, then the top-level chain from item 1; items not read yet are
  // read as the walk reaches them.
  if (TMItem* zero = writer.Fetch(0)) complete = writer.Write(menu, *zero, 0);
  // The top-level walk ends at a negative Next, at an index already fetched, or when Write reports
  // a stop.
  for (int index = 1; complete && index >= 0;) {
    TMItem* item = writer.Fetch(index);
    if (!item) break;
    complete = writer.Write(menu, *item, 0);
    index = item->Next;
  }
  if (complete) device.append_child("MaxMenuIndex").text().set(static_cast<int>(reader.Items().MaxIndex()));
  core::Log("Off-line menu generated");
  return complete;
}

// A read-only database fails with an error text. Without force, a menu in data that already
// belongs to data's own device returns false and leaves error untouched. An existing device is
// reused; otherwise a new one is created under the padded identification cut to kDeviceIdLength.
// After generation, whether it succeeds, stops or throws, the database is closed and reloaded and
// data is looked up again.
bool SaveMenuToQxdb(TQxdb& db, TMenuReader& reader, TQxdbData& data, bool force, const TGenerateOptions& options,
                    std::string* error) {
  if (db.ReadOnly) {
    if (error) *error = "the device database is read-only";
    return false;
  }
  if (!force && data.Menu && data.Menu.parent() == data.Device) return false;
  core::Log("Saving menu to QXDB");
  pugi::xml_node node;
  if (data.Device) {
    db.NewDevice(nullptr);
    node = data.Device;
  } else {
    const std::string id = PaddedIdentification(reader.Identification()).substr(0, kDeviceIdLength);
    node = db.NewDevice(&id);
  }
  if (!node) {
    if (error) *error = "no device database is loaded";
    return false;
  }
  bool ok = false;
  try {
    ok = GenerateOfflineMenu(reader, node, options);
  } catch (...) {
    // After a throw the reload is asked with false, and data is refreshed before the exception
    // continues.
    db.CloseAndReload(false);
    data = db.FindDevice(reader.Identification());
    throw;
  }
  std::string why;
  // A failed reload after a complete walk turns the result into false with the reload's reason; a
  // walk stopped by progress reports "stopped" whether or not the reload succeeded.
  if (!db.CloseAndReload(ok, &why) && ok) {
    ok = false;
    if (error) *error = why;
  } else if (!ok && error) {
    *error = "stopped";
  }
  data = db.FindDevice(reader.Identification());
  return ok;
}

}  // namespace tarvio::config
