/*
 * Reads and writes instrument configurations as XML documents under a QXConfiguration root: a
 * Header, a Menu tree of items, and LinTab and MFLinTab elements of table points. Export walks the
 * session's item list depth-first, refreshes each item and writes its name, type, rights and value
 * fields. Import walks the file's elements, finds the item of the same name under the same parent
 * and puts each value through the write gate, collecting one message line for each element not
 * applied. Both walks report a stage text and a percent to a progress callback that can cancel
 * them. The same loading also serves inspection before an import, a text listing of the menu tree,
 * CSV tables and a line-by-line comparison of two files.
 */
#include "config/ConfigFile.h"

#include <pugixml.hpp>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>

#include "config/LinTabCsv.h"
#include "config/MenuPrint.h"
#include "config/NumberText.h"
#include "config/TextDb.h"
#include "config/WriteGate.h"
#include "core/XmlAttr.h"
#include "core/AppInfo.h"
#include "core/DayTime.h"
#include "core/Errors.h"
#include "core/Log.h"
#include "core/Text.h"
#include "core/TextIds.h"
#include "core/UserInterface.h"
#include "platform/Files.h"

namespace tarvio::config {

namespace {

namespace ids = core::text::cfgfile;

// Menus nest a few levels; a file nested deeper is not one of ours.
constexpr int kMaxDepth = 64;
// 16 MiB: LoadDocument refuses a larger text before parsing it.
constexpr size_t kMaxFileBytes = size_t(16) << 20;
// RoomFor gives an MF table this many points whatever the pool holds; regular tables share
// Capacity instead.
constexpr int kMaxMfPoints = 256;
// Loading matches it without regard to case; export writes it exactly so.
constexpr const char* kRoot = "QXConfiguration";

// A language text with its "%s" placeholders filled in order; any other
// "%" is copied as it stands, so a damaged text cannot read beyond them.
std::string FormatS(const std::string& format, const std::vector<std::string>& args) {
  // Placeholders beyond the arguments give nothing: FormatS("%s : %s", {"A"}) gives "A : ".
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's') {
      if (next < args.size()) out += args[next++];
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

// Characters of a UTF-8 text (titles may hold Czech letters).
size_t Utf8Length(std::string_view s) {
  size_t n = 0;
  // Bytes of the form 10xxxxxx continue a character and are not counted: "č" is two bytes and
  // counts 1.
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// The text of the program's language for id, or fallback when it has none.
std::string Lang(uint32_t id, const std::string& fallback) { return core::App().TextOr(id, fallback); }

bool EqualNoCase(std::string_view a, std::string_view b) {
  // Byte by byte through std::tolower, so texts of different byte lengths never match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Function types that are written to and read from files: groups, and the
// types from 0x20 to 0x32 except the identification.
bool IsFileType(int type) {
  return type == FnType::Group || (type >= FnType::Executive && type <= FnType::PidTable && type != FnType::Identification);
}

// Lists whose Value attribute is the selected entry's number; other list types are written and
// read without a value.
bool IsListValueType(uint8_t type) {
  switch (type) {
    case FnType::List: case FnType::BaudRate: case FnType::ProfiLight: case FnType::RestoreList:
    case FnType::Language: case FnType::ComboBoxList: case FnType::PidTable:
      return true;
    default:
      return false;
  }
}

std::string DevicePart(const TMItemList& list, std::string_view name) {
  // Messages name items by this part of their multi-language name, trimmed.
  return core::Trimmed(LanguagePart(name, list.DeviceLanguage()));
}

std::string XmlText(const pugi::xml_document& doc) {
  std::ostringstream out;
  // Indented with two spaces and always written as UTF-8.
  doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
  return out.str();
}

void WriteText(const std::string& fileName, const std::string& text) {
  std::string error;
  // A failure raises EQXError with the file name and the platform's reason.
  if (!platform::WriteFileAtomic(fileName, text, &error))
    throw core::EQXError("Cannot write " + fileName + ": " + error);
}

std::string ReadText(const std::string& fileName) {
  std::string error;
  auto bytes = platform::ReadWholeFile(fileName, &error);
  // A failure raises EQXError with the file name and the platform's reason.
  if (!bytes) throw core::EQXError("Cannot read " + fileName + ": " + error);
  return *bytes;
}

// Loads a configuration text; the reason in error when it is not one.
bool LoadDocument(pugi::xml_document& doc, const std::string& text, std::string& error) {
  // The checks run from cheapest to dearest: size, parsing, nesting depth, root name; the first
  // failure is the one reported.
  if (text.size() > kMaxFileBytes) {
    error = "the file is larger than " + std::to_string(kMaxFileBytes >> 20) + " MiB";
    return false;
  }
  const pugi::xml_parse_result r = doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_auto);
  if (!r) {
    error = std::string("not a valid XML file: ") + r.description() + " at byte " + std::to_string(r.offset);
    return false;
  }
  // ImportChildren and FlattenMenu recurse once per level, so the depth is bounded before either
  // of them runs.
  if (!core::XmlDepthWithin(doc, kMaxDepth)) {
    error = "elements nested more than " + std::to_string(kMaxDepth) + " levels deep";
    return false;
  }
  if (!EqualNoCase(doc.document_element().name(), kRoot)) {
    error = "not a configuration file (its root element is \"" + std::string(doc.document_element().name()) +
            "\", not \"" + kRoot + "\")";
    return false;
  }
  return true;
}

// The first element child whose name matches without regard to case; an empty node when none does,
// whose attribute() then yields an empty attribute as pugixml's empty nodes do.
pugi::xml_node ChildNoCase(pugi::xml_node parent, const char* name) {
  for (pugi::xml_node c : parent.children())
    if (c.type() == pugi::node_element && EqualNoCase(c.name(), name)) return c;
  return {};
}

std::string Now(const char* layout) {
  const core::TDayTime t = core::SplitDayCount(core::NowDays());
  char buffer[64];
  // "file" gives yymmddhhmmss and four digits of milliseconds for file names; any other layout
  // gives year-month-day and a time with an unpadded hour, as in the header.
  if (std::string_view(layout) == "file")
    std::snprintf(buffer, sizeof buffer, "%.2d%.2d%.2d%.2d%.2d%.2d%.4d", t.Year % 100, t.Month, t.Day, t.Hour,
                  t.Minute, t.Second, t.Millisecond);
  else
    std::snprintf(buffer, sizeof buffer, "%.4d-%.2d-%.2d %d:%.2d:%.2d", t.Year, t.Month, t.Day, t.Hour, t.Minute,
                  t.Second);
  return buffer;
}

// A number in a file: the number text where it reads back as the same
// single, else the fewest digits that do (six digits would turn 1114112
// into 1114110; nine would write 0.000123 as 0.000123000005).
std::string FileNumber(float v) {
  // The short NumberText form is kept when it parses back to the very same float; otherwise the
  // digit count grows from kNumberPrecision to 8, and 9 significant digits read back exactly for
  // any float.
  const std::string t = NumberText(v);
  const auto back = ParseNumber(t);
  if (back && static_cast<float>(*back) == v) return t;
  char buffer[32];
  for (int digits = kNumberPrecision; digits < 9; ++digits) {
    std::snprintf(buffer, sizeof buffer, "%.*g", digits, static_cast<double>(v));
    const auto b = ParseNumber(buffer);
    if (b && static_cast<float>(*b) == v) return buffer;
  }
  std::snprintf(buffer, sizeof buffer, "%.9g", static_cast<double>(v));
  return buffer;
}

// --- Item values: the only place that knows the value fields by type. ---

// The "Value" of a number: the shown value; a packed value (ScaleMode 4)
// as its 32 bits read as a float, with the digits that bring them back
// whole (six digits rounded to five places would turn every time into 0).
std::string NumberValueText(const TMItem& item) {
  if (item.Number().Packed()) return FileNumber(std::bit_cast<float>(item.Number().PackedValue));
  return FileNumber(item.Number().Value);
}

void WriteValueAttributes(const TMItem& item, pugi::xml_node e) {
  // Action lists and PID tables carry no value attributes at all.
  if (item.FunctionType() == FnType::ActionList || item.FunctionType() == FnType::PidTable) return;
  switch (FunctionGroup(item.FunctionType())) {
    case TFnGroup::Numbers:
      e.append_attribute("Value") = NumberValueText(item).c_str();
      break;
    case TFnGroup::Lists:
      if (!IsListValueType(item.FunctionType())) break;
      e.append_attribute("Value") = item.List().Selected;
      // ValueText is added only for a selected index inside the entries, so a -1 selection writes
      // just the number.
      if (item.List().Selected >= 0 && static_cast<size_t>(item.List().Selected) < item.List().Entries.size())
        e.append_attribute("ValueText") = item.List().Entries[static_cast<size_t>(item.List().Selected)].Text.c_str();
      e.append_attribute("EnabledItems") = EnabledItemsText(item).c_str();
      break;
    case TFnGroup::Texts:
      e.append_attribute("Value") = item.Text().Text.c_str();
      break;
    case TFnGroup::CheckBoxes:
      // Written for every check-box item; FileProposal reads EnabledRows and TitleChar back only
      // when not connected.
      e.append_attribute("Value") = static_cast<unsigned>(item.Checks().Checked);
      e.append_attribute("EnabledRows") = static_cast<unsigned>(item.Checks().EnabledRows);
      e.append_attribute("TitleChar") = std::string(1, item.Checks().TitleChar).c_str();
      break;
    default:
      break;
  }
}

// A decimal integer attribute; empty when it is missing or not one.
std::optional<long long> IntAttribute(pugi::xml_node e, const char* name) {
  // Surrounding blanks are trimmed and the rest must be a whole base-10 number: " 12 " gives 12,
  // while "12x", "" and values beyond long long give nothing.
  pugi::xml_attribute a = e.attribute(name);
  if (!a) return std::nullopt;
  const std::string t = core::Trimmed(a.value());
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(t.c_str(), &end, 10);
  if (*end != '\0' || errno == ERANGE) return std::nullopt;
  return v;
}

// The state one import shares: the list edited, whether edits go to a connected instrument, the
// messages collected, and the stage, running percent and cancel flag that ImportElement and
// ImportTables update.
struct TImportRun {
  TConfigSession& session;
  TMItemList& list;
  bool connected;
  std::vector<std::string>& messages;
  const TConfigProgress& progress;
  std::string stage;
  double percent = 0;
  bool cancelled = false;

  // One line for an element of the file that was not applied.
  void NotApplied(const std::string& parent, const std::string& name, const std::string& reason) {
    // Each line reads "parent : item (reason)"; a top-level item has an empty parent part.
    messages.push_back(FormatS("%s : %s (%s)", {parent, name, reason}));
  }
  void NotApplied(const TMItem* parent, const std::string& name, const TVerdict& verdict) {
    // Names are shown in the instrument's language, the refusal's text before the gate's reason.
    NotApplied(parent ? DevicePart(list, parent->Name) : "", DevicePart(list, name),
               std::string(RefusalText(verdict.Refusal)) + ": " + verdict.Reason);
  }
};

// The 32 bits of a packed time or date as the file keeps them: read as a
// float. Older files of this program held the bits as a decimal integer; a
// packed value read as a float is far below 1, so a whole number of 1 or
// more can only be that form.
std::optional<uint32_t> PackedFromText(const std::string& text) {
  const auto x = ParseNumber(text);
  if (!x) return std::nullopt;
  // Example: "3221225472" has no point or exponent and is at least 1, so it is the bits
  // themselves; "0.5" goes the float way and gives 0x3F000000.
  if (*x >= 1 && *x <= 0xFFFFFFFFu && std::floor(*x) == *x && text.find_first_of(".eE") == std::string::npos)
    return static_cast<uint32_t>(*x);
  const float f = static_cast<float>(*x);
  // A text beyond the float range would be infinite and is refused instead of stored as bits.
  if (!std::isfinite(f)) return std::nullopt;
  return std::bit_cast<uint32_t>(f);
}

// The value the element gives for the item, in the gate's terms; empty when
// it gives none. Raises EQXError on a value that cannot be read.
std::optional<TProposal> FileProposal(const TImportRun& run, const TMItem& item, pugi::xml_node e) {
  const pugi::xml_attribute a = e.attribute("Value");
  // List types are handled first: their Value is an entry number whichever group their type falls
  // in.
  if (IsListValueType(item.FunctionType())) {
    if (!a && item.FunctionType() == FnType::PidTable) return std::nullopt;  // written without a value
    const auto g = IntAttribute(e, "Value");
    // Anything outside int32 raises here; whether the entry exists is left to the gate.
    if (!g || *g < INT32_MIN || *g > INT32_MAX) throw core::EQXError("\"Value\" is not a list entry number");
    return TProposal::OfSelected(static_cast<int32_t>(*g));
  }
  switch (FunctionGroup(item.FunctionType())) {
    case TFnGroup::Numbers: {
      if (!a) throw core::EQXError("no \"Value\"");
      // The same text is read two ways: as bits for a packed item, as a number otherwise.
      if (item.Number().Packed()) {
        const auto bits = PackedFromText(a.value());
        if (!bits) throw core::EQXError("\"" + std::string(a.value()) + "\" is not a packed value");
        return TProposal::OfPacked(*bits);
      }
      const auto x = ParseNumber(a.value());
      if (!x) throw core::EQXError("\"" + std::string(a.value()) + "\" is not a number");
      return TProposal::OfNumber(*x);
    }
    case TFnGroup::Texts:
      if (!a) throw core::EQXError("no \"Value\"");
      return TProposal::OfText(a.value());
    case TFnGroup::CheckBoxes: {
      TProposal p;
      // An absent attribute leaves the field empty; one present but outside 0..255 raises, and
      // ImportElement turns that into a not-applied line.
      auto byte = [&](const char* name) -> std::optional<uint8_t> {
        if (!e.attribute(name)) return std::nullopt;
        const auto v = IntAttribute(e, name);
        if (!v || *v < 0 || *v > 255) throw core::EQXError("\"" + std::string(name) + "\" is not a byte");
        return static_cast<uint8_t>(*v);
      };
      // On an instrument the rows and their labels are the instrument's own:
      // only the checked rows are written.
      if (!run.connected) {
        p.EnabledRows = byte("EnabledRows");
        const std::string title = e.attribute("TitleChar").value();
        // Only the first byte of TitleChar is kept; an empty attribute leaves the field empty.
        if (!title.empty()) p.TitleChar = title[0];
      }
      p.Checked = byte("Value");
      // With no field given the element proposes nothing and the item is left alone.
      if (!p.Checked && !p.EnabledRows && !p.TitleChar) return std::nullopt;
      return p;
    }
    default:
      return std::nullopt;
  }
}

// A number as the file writes it, six digits of the value the item holds,
// gives no edit.
bool SameAsWritten(const TMItem& item, pugi::xml_node e) {
  // The attribute is trimmed and compared as text, so " 12.5 " matches an item whose NumberText is
  // "12.5"; packed numbers always go on to the gate.
  return item.IsNumber() && !item.Number().Packed() &&
         core::Trimmed(e.attribute("Value").value()) == NumberText(item.Number().Value);
}

// The element's value put through the write gate. Refused values, values
// the rights keep from the PC and a declined change of address are named.
void ImportValue(TImportRun& run, TMItem& item, const TMItem* parent, pugi::xml_node e) {
  if (run.connected && item.IsNumber() &&
      ((item.State & (item_state::Rs7 | item_state::Rs8 | item_state::Rs9)) || item.FunctionType() == FnType::DateTime))
    return;  // the instrument's clock is its own
  // EnabledItems is applied before the value is read and checked, even when the element then
  // proposes no value.
  if (IsListValueType(item.FunctionType()))
    if (pugi::xml_attribute enabled = e.attribute("EnabledItems")) ParseEnabledItems(item, enabled.value());
  const std::optional<TProposal> value = FileProposal(run, item, e);
  // An element with nothing to propose, or one matching the item's text, ends here without a
  // message.
  if (!value || SameAsWritten(item, e)) return;
  const std::string name = e.attribute("Name").value();
  // A refusal is named with the element's Name as the file spells it.
  const TVerdict verdict = CheckValue(item, *value);
  if (!verdict) {
    run.NotApplied(parent, name, verdict);
    return;
  }
  // The proposal is tried on a copy first, so an unchanged value is dropped before the rights are
  // looked at and gives no message.
  TMItem probe = item;
  if (!RulesFor(item)->Apply(probe, *value)) return;  // the item holds it already
  if (!(item.Rights & item_rights::Fcf)) {
    run.NotApplied(parent, name, TVerdict::Refused(TRefusal::NotAllowed, "the instrument's rights keep it from the PC"));
    return;
  }
  // Only on a connected instrument: a change of its address is asked first, the value rounded to a
  // whole number for the question.
  if (item.FunctionType() == FnType::DeviceAddress && run.connected) {
    const int address = static_cast<int>(std::lround(*value->Number));
    const std::string q = FormatFields(Lang(ids::AddressQuestion, "The configuration changes the instrument's "
                                                                  "address to %d. Change it?"),
                                       {address});
    if (core::UI().AskQuestion(q, core::TButtons::YesNo) != core::TAnswer::Yes) {
      run.NotApplied(parent, name,
                     TVerdict::Refused(TRefusal::NotAllowed, "the change of the address to " + std::to_string(address) +
                                                                 " was not confirmed"));
      return;
    }
  }
  // Connected, the value becomes a proposed edit of the list; off-line the item's rules apply it
  // to the item directly.
  if (run.connected) ProposeValue(run.list, item, *value);
  else RulesFor(item)->Apply(item, *value);
}

// The rights of the file: taken as they are off-line; on an instrument the
// PC right and the access level become edits.
void ImportRights(TImportRun& run, TMItem& item, const TMItem* parent, pugi::xml_node e) {
  const auto r = IntAttribute(e, "Rights");
  // Accepted from INT32_MIN so that the signed form WriteItem writes reads back: -1 becomes
  // 0xFFFFFFFF again.
  if (!r || *r < INT32_MIN || *r > 0xFFFFFFFFLL) throw core::EQXError("no readable \"Rights\"");
  const uint32_t rights = static_cast<uint32_t>(*r);
  // Off-line the file's rights replace the item's whole; a session neither off-line nor connected
  // leaves them as they are.
  if (run.session.Kind() == TConfigKind::Offline) {
    item.Rights = rights;
    return;
  }
  if (!run.connected) return;
  // Only the Pccf bit and the access level in the upper 16 bits are taken from the file.
  if ((rights & item_rights::Pccf) != (item.Rights & item_rights::Pccf)) run.list.TogglePccf(item);
  const int level = static_cast<int>(rights >> 16);
  if (level == item.AccessLevel()) return;
  // Example: Rights 0x00030000 gives level 3, set when it lies within kMinLevel..kMaxLevel and
  // differs from the item's.
  if (level >= kMinLevel && level <= kMaxLevel) run.list.SetLevel(item, level);
  else
    run.NotApplied(parent, e.attribute("Name").value(),
                   TVerdict::Refused(TRefusal::OutOfRange, "the access level " + std::to_string(level) +
                                                               " of \"Rights\" is outside " +
                                                               std::to_string(kMinLevel) + " .. " +
                                                               std::to_string(kMaxLevel)));
}

// Declared ahead because groups recurse through ImportChildren back into ImportElement.
bool ImportElement(TImportRun& run, pugi::xml_node e, TMItem* parent, double share);

void ImportChildren(TImportRun& run, pugi::xml_node e, TMItem* parent, double share) {
  // The element's progress share is split evenly between its element children: 100 over four
  // top-level elements gives 25 each, and a group of five inside one of them gives each child 5.
  size_t count = 0;
  for (pugi::xml_node c : e.children())
    if (c.type() == pugi::node_element) ++count;
  for (pugi::xml_node c : e.children()) {
    if (c.type() != pugi::node_element) continue;
    // A cancel skips the remaining siblings; callers see it through run.cancelled.
    if (!ImportElement(run, c, parent, count ? share / static_cast<double>(count) : 0)) return;
  }
}

void ImportFunctionItem(TImportRun& run, TMItem& item, const TMItem* parent, pugi::xml_node e) {
  // Calibration values belong to the instrument they were made on.
  if (run.connected && item.FunctionType() == FnType::Calibration) return;
  // Rights go first, so off-line the Fcf check in ImportValue already sees the rights the file
  // gives.
  ImportRights(run, item, parent, e);
  ImportValue(run, item, parent, e);
}

// False only when the import was cancelled.
bool ImportElement(TImportRun& run, pugi::xml_node e, TMItem* parent, double share) {
  // Read before the try so an element that fails can still be named in its message.
  const std::string name = e.attribute("Name").value();
  try {
    const auto type = IntAttribute(e, "Type");
    if (!type) throw core::EQXError("no readable \"Type\"");
    // Elements of other types, the identification among them, are passed over without a message.
    if (!IsFileType(static_cast<int>(*type))) return true;
    TMItem* item = run.list.FindChild(parent, name, true);
    // An element whose item is not found under that parent is reported and skipped with all its
    // children.
    if (!item) {
      run.messages.push_back(FormatS("%s : %s (%s)", {parent ? DevicePart(run.list, parent->Name) : "",
                                                     DevicePart(run.list, name),
                                                     Lang(ids::ItemNotFound, "not in the instrument's menu")}));
      return true;
    }
    item->State |= item_state::Imported;
    // The item is refreshed from the session before its value is compared and changed.
    if (IsFileType(item->FunctionType())) run.session.RefreshItem(*item);
    if (item->IsGroup()) {
      ImportChildren(run, e, item, share);
      if (run.cancelled) return false;
    } else {
      ImportFunctionItem(run, *item, parent, e);
      // Only function items add to the percent; a group's share is spent by its children.
      run.percent += share;
    }
    // Reached only when no error was raised: every item found, group or function, is marked read
    // and loses its layout flag.
    item->State = (item->State | item_state::ValueRead | item_state::DescRead) & ~item_state::LaidOut;
  } catch (const core::ESilentAbort&) {
    throw;
  } catch (const std::exception& ex) {
    core::Log("Error processing XML node " + std::string(e.name()) + ": " + ex.what(), core::LogKind::Error);
    run.NotApplied(parent, name, TVerdict::Refused(TRefusal::Unreadable, ex.what()));
  }
  // Progress is reported after each element handled, groups included; a false answer sets
  // cancelled and each level of the recursion returns.
  if (run.progress && !run.progress(run.stage, static_cast<int>(run.percent))) run.cancelled = true;
  return !run.cancelled;
}

// --- Tables ---

std::string TableElementName(int number) {
  char buffer[16];
  // Two digits at least: 1 gives "Tab01", 12 gives "Tab12".
  std::snprintf(buffer, sizeof buffer, "Tab%.2d", number);
  return buffer;
}

// Regular tables number their default names from 1, MF tables from 0, both from the same index.
std::string DefaultName(bool mf, int index) { return DefaultTableName(mf ? index : index + 1, mf); }

void WriteTable(pugi::xml_node parent, const TConfigTable& t, bool mf, int index) {
  pugi::xml_node e = parent.append_child(TableElementName(index + 1).c_str());
  // A default name is left out; StartTable gives it back when the file is read.
  if (t.Table.Name != DefaultName(mf, index)) e.append_attribute("Name") = t.Table.Name.c_str();
  // Only the first Count points are written, never more than the vector holds; a negative Count
  // writes none.
  const size_t n = std::min(t.Table.Points.size(), static_cast<size_t>(std::max(t.Table.Count, 0)));
  for (size_t i = 0; i < n; ++i) {
    pugi::xml_node p = e.append_child("Point");
    p.append_attribute("X") = FileNumber(t.Table.Points[i].first).c_str();
    p.append_attribute("Y") = FileNumber(t.Table.Points[i].second).c_str();
  }
}

bool WriteTables(TConfigTables& tables, bool mf, pugi::xml_node root, const TConfigProgress& progress) {
  auto& list = mf ? tables.Mf : tables.Regular;
  const std::string stage = mf ? Lang(ids::ExportingMfTables, "Exporting the MF tables")
                               : Lang(ids::ExportingTables, "Exporting the linearization tables");
  pugi::xml_node e = root.append_child(mf ? "MFLinTab" : "LinTab");
  for (size_t i = 0; i < list.size(); ++i) {
    // A table not yet read from the instrument is loaded first, so the file holds its real points.
    tables.EnsureLoaded(mf, static_cast<int>(i));
    WriteTable(e, list[i], mf, static_cast<int>(i));
    // Progress is by table: with four tables it reports 25, 50, 75 and 100.
    if (progress && !progress(stage, static_cast<int>((i + 1) * 100 / list.size()))) return false;
  }
  return true;
}

// Empties a table for new points: its points go back to the pool.
void StartTable(TConfigTable& t, const std::string& name, bool mf, int index) {
  // FreePoints counts only Count, so clearing it returns the table's points to the pool.
  t.State = table_state::Edited;
  t.Table.Points.clear();
  t.Table.Count = 0;
  t.Table.Name = name.empty() ? DefaultName(mf, index) : name;
}

// The points a table may hold when it is replaced: an MF table its own 256,
// a pool table the free points with its own given back.
int RoomFor(const TConfigTables& tables, bool mf, const TConfigTable& t) {
  // Example: with 40 points free in the pool and 10 held by the table being replaced, it may take
  // 50.
  return mf ? kMaxMfPoints : tables.FreePoints() + std::max(t.Table.Count, 0);
}

// A table's points through the write gate: finite, two or more (or none),
// within the room, sorted by X. A refused table keeps what it held.
TVerdict ReplaceTable(TConfigTables& tables, bool mf, int index, const std::string& name,
                      std::vector<std::pair<float, float>> points) {
  TConfigTable& t = (mf ? tables.Mf : tables.Regular)[static_cast<size_t>(index)];
  // The check comes before StartTable, so a refusal leaves name, points and state untouched.
  TVerdict verdict = CheckTablePoints(points, RoomFor(tables, mf, t));
  if (!verdict) return verdict;
  StartTable(t, name, mf, index);
  t.Table.Points = std::move(points);
  t.Table.Count = static_cast<int32_t>(t.Table.Points.size());
  return verdict;
}

// A table element: read whole, then put through the gate.
void ImportTable(TImportRun& run, TConfigTables& tables, bool mf, pugi::xml_node e) {
  const std::string name = e.name();
  const std::string part = mf ? "MFLinTab" : "LinTab";
  const auto refuse = [&](TRefusal r, const std::string& why) {
    run.NotApplied(part, name, std::string(RefusalText(r)) + ": " + why);
  };
  // TAB in any case and two digits; only those two digits give the number, so "Tab03" is index 2.
  const bool tab = name.size() >= 5 && EqualNoCase(std::string_view(name).substr(0, 3), "TAB") &&
                   std::isdigit(static_cast<unsigned char>(name[3])) && std::isdigit(static_cast<unsigned char>(name[4]));
  if (!tab) {
    core::Log("Invalid node name: " + name + " (TabNN expected)", core::LogKind::Error);
    return refuse(TRefusal::Unreadable, "not a table (TabNN expected)");
  }
  auto& list = mf ? tables.Mf : tables.Regular;
  const int index = (name[3] - '0') * 10 + (name[4] - '0') - 1;
  // "Tab00" gives -1; it and any number past the instrument's tables are refused with the count it
  // has.
  if (index < 0 || index >= static_cast<int>(list.size()))
    return refuse(TRefusal::NoRoom, list.empty() ? std::string(mf ? "the instrument has no MF tables"
                                                                  : "the instrument has no linearization tables")
                                                 : "the instrument has " + std::to_string(list.size()) + " tables");
  std::vector<std::pair<float, float>> points;
  // Children other than Point elements are ignored; one bad coordinate refuses the whole table,
  // which keeps what it held.
  for (pugi::xml_node p : e.children()) {
    if (p.type() != pugi::node_element || !EqualNoCase(p.name(), "Point")) continue;
    const auto x = ParseNumber(p.attribute("X").value());
    const auto y = ParseNumber(p.attribute("Y").value());
    if (!x || !y) {
      core::Log("Invalid lin. tab. point attributes", core::LogKind::Error);
      return refuse(TRefusal::Unreadable, "point " + std::to_string(points.size() + 1) + " (X=\"" +
                                              p.attribute("X").value() + "\", Y=\"" + p.attribute("Y").value() +
                                              "\") is not a pair of numbers");
    }
    // Each coordinate goes through CheckSingle before it is narrowed to float, named by the
    // point's position.
    for (const double v : {*x, *y})
      if (TVerdict r = CheckSingle(v, "point " + std::to_string(points.size() + 1) + ":"); !r)
        return refuse(r.Refusal, r.Reason);
    points.emplace_back(static_cast<float>(*x), static_cast<float>(*y));
  }
  // A table without Name passes an empty name, which StartTable turns into the default one.
  const TVerdict verdict = ReplaceTable(tables, mf, index, e.attribute("Name") ? e.attribute("Name").value() : "",
                                        std::move(points));
  if (!verdict) refuse(verdict.Refusal, verdict.Reason);
}

bool ImportTables(TImportRun& run, TConfigTables& tables, bool mf, pugi::xml_node e) {
  // The stage replaces the menu's in run, for all later progress reports.
  run.stage = mf ? Lang(ids::ImportingMfTables, "Importing the MF tables")
                 : Lang(ids::ImportingTables, "Importing the linearization tables");
  size_t count = 0, done = 0;
  for (pugi::xml_node c : e.children())
    if (c.type() == pugi::node_element) ++count;
  for (pugi::xml_node c : e.children()) {
    if (c.type() != pugi::node_element) continue;
    ImportTable(run, tables, mf, c);
    // Progress counts elements, refused tables like applied ones; count is at least one whenever
    // the loop body runs.
    if (run.progress && !run.progress(run.stage, static_cast<int>(++done * 100 / count))) return false;
  }
  return true;
}

// --- Export of the menu ---

struct TExportRun {
  TConfigSession& session;
  TMItemList& list;
  const TConfigProgress& progress;
  std::string stage;
  // One flag per item index, set when the item is written.
  std::vector<bool> seen;
  bool cancelled = false;
};

void WriteItem(TExportRun& run, TMItem& item, pugi::xml_node parent) {
  if (!IsFileType(item.FunctionType())) return;
  // Items whose index lies outside the list are not tracked and are written each time they are
  // reached.
  if (item.Index >= 0 && static_cast<size_t>(item.Index) < run.seen.size()) {
    if (run.seen[static_cast<size_t>(item.Index)]) return;  // a link cycle
    run.seen[static_cast<size_t>(item.Index)] = true;
  }
  run.session.RefreshItem(item);
  // The element name comes from ItemElementName; the Name attribute keeps the full trimmed name
  // that import matches on.
  pugi::xml_node e = parent.append_child(ItemElementName(item.Name).c_str());
  e.append_attribute("Name") = core::Trimmed(item.Name).c_str();
  e.append_attribute("Type") = static_cast<unsigned>(item.FunctionType());
  // Groups get only Name and Type, with their children nested inside.
  if (item.IsGroup()) {
    for (TMItem* child : run.list.Children(&item)) {
      WriteItem(run, *child, e);
      if (run.cancelled) return;
    }
    return;
  }
  // Connected, the item's rights are brought up to date from the instrument first.
  if (run.session.Kind() == TConfigKind::Connected) run.list.UpdateRights(item);
  // Written as a signed 32-bit number, which ImportRights and FlatItem read back.
  e.append_attribute("Rights") = static_cast<int32_t>(item.Rights);
  WriteValueAttributes(item, e);
  // Progress is the item's index over the highest one, clamped to 0..100; the floor of 1 keeps a
  // list whose highest index is 0 from dividing by zero.
  const int max = std::max<int>(run.list.MaxIndex(), 1);
  if (run.progress && !run.progress(run.stage, std::clamp(item.Index * 100 / max, 0, 100))) run.cancelled = true;
}

bool BuildDocument(TConfigSession& session, int options, const TConfigProgress& progress, pugi::xml_document& doc) {
  // Header first, then Menu, then regular and MF tables, each only when options ask for it; table
  // elements only when the session has such tables.
  pugi::xml_node root = doc.append_child(kRoot);
  pugi::xml_node header = root.append_child("Header");
  header.append_attribute("DateTime") = Now("header").c_str();
  header.append_attribute("QXID") = session.Identification().c_str();
  // ProductID is written only for a connected session.
  if (session.Kind() == TConfigKind::Connected) header.append_attribute("ProductID") = session.ProductNumber().c_str();
  if (options & cfg_part::Menu) {
    TExportRun run{session, session.Items(), progress, Lang(ids::ExportingMenu, "Exporting the menu"), {}};
    run.seen.assign(run.list.Count(), false);
    pugi::xml_node menu = root.append_child("Menu");
    for (TMItem* item : run.list.TopLevel()) {
      WriteItem(run, *item, menu);
      // A cancel returns false and the caller drops the partly built document.
      if (run.cancelled) return false;
    }
  }
  if (options & cfg_part::Tables) {
    if (TConfigTables* tables = session.Tables()) {
      if (!tables->Regular.empty() && !WriteTables(*tables, false, root, progress)) return false;
      if (!tables->Mf.empty() && !WriteTables(*tables, true, root, progress)) return false;
    }
  }
  return true;
}

// --- The menu tree listing ---

struct TTreeRun {
  TConfigSession& session;
  TMItemList& list;
  // 1: shown titles, 2: device names, any other value: both.
  int form;
  bool values;
  std::string out;
  std::vector<bool> seen;
};

// The function types that get a value column in the listing.
bool HasTreeValue(uint8_t type) {
  return (type >= FnType::Number && type <= FnType::DeviceAddress) ||
         (type >= FnType::ProfiLight && type <= FnType::DateTime) || type == FnType::ComboBoxList ||
         type == FnType::PidTable;
}

std::string TreeTitle(TTreeRun& run, TMItem& item) {
  const std::string device = DevicePart(run.list, item.Name);
  switch (run.form) {
    case 1: return ShownTitle(item, run.list);
    case 2: return device;
    default: return ShownTitle(item, run.list) + " (" + device + ")";
  }
}

std::string TreeEntry(TTreeRun& run, const TMItem& item) {
  // Called only with Selected inside the entries, as TreeValue checks.
  const std::string& entry = item.List().Entries[static_cast<size_t>(item.List().Selected)].Text;
  const std::string device = DevicePart(run.list, entry);
  if (run.form == 2) return device;
  // The entry translated to the program's language through the text database; an empty translation
  // falls back to the device text.
  std::string translated = TextDb()
                               .TranslateText(item.Name, entry, run.list.DeviceLanguage(), run.list.DisplayType(),
                                              core::App().Settings()->LanguageIndex)
                               .Text;
  if (translated.empty()) translated = device;
  return run.form == 1 ? translated : translated + " (" + device + ")";
}

std::string TreeValue(TTreeRun& run, const TMItem& item) {
  // PID tables get a fixed note instead of a value.
  if (item.FunctionType() == FnType::PidTable) return "cannot be exported";
  switch (FunctionGroup(item.FunctionType())) {
    case TFnGroup::Numbers:
      // Packed numbers (ScaleMode 4) are shown through ItemValueText, others through NumberText.
      return item.Number().ScaleMode == 4 ? ItemValueText(item) : NumberText(item.Number().Value);
    case TFnGroup::Texts:
      return "\"" + item.Text().Text + "\"";
    case TFnGroup::CheckBoxes: {
      std::string bits;
      // Eight characters, highest bit first: Checked 5 gives "00000101".
      for (int i = 7; i >= 0; --i) bits += (item.Checks().Checked & (1 << i)) ? '1' : '0';
      return bits;
    }
    case TFnGroup::Lists:
      if (item.List().Selected >= 0 && static_cast<size_t>(item.List().Selected) < item.List().Entries.size()) return TreeEntry(run, item);
      return "";
    default:
      return "";
  }
}

void TreeItem(TTreeRun& run, TMItem& item, int indent) {
  // An item is marked seen before the access checks, so one reached again by another path is not
  // listed even if it was hidden the first time.
  if (item.Index >= 0 && static_cast<size_t>(item.Index) < run.seen.size()) {
    if (run.seen[static_cast<size_t>(item.Index)]) return;
    run.seen[static_cast<size_t>(item.Index)] = true;
  }
  // Items the user cannot reach, or outside the light menu when the session shows that, are left
  // out with their children.
  if (!run.list.IsAccessible(item, false, true)) return;
  if (run.session.LightMenu() && !run.list.InLightMenu(item)) return;
  std::string line(static_cast<size_t>(indent), ' ');
  line += TreeTitle(run, item);
  if (run.values && !item.IsGroup() && HasTreeValue(item.FunctionType())) {
    run.session.RefreshItem(item);
    // The dots end at a column fixed per form, counted in characters, not bytes: a 30-character
    // line in form 3 gets 26 dots, and never fewer than 2.
    const int column = run.form == 1 ? 36 : run.form == 2 ? 24 : 56;
    const int pad = std::max(column - static_cast<int>(Utf8Length(line)), 2);
    line += " " + std::string(static_cast<size_t>(pad), '.') + " " + TreeValue(run, item);
  }
  run.out += line;
  run.out += '\n';
  // Each level of children is indented two more spaces.
  if (item.IsGroup())
    for (TMItem* child : run.list.Children(&item)) TreeItem(run, *child, indent + 2);
}

// --- Comparing two files ---

// A number of a file as the value it stands for: "10" and "10.0" are one.
std::string SameNumber(const std::string& text) {
  // "10" and "10.0" both come out as the same FileNumber text; a text that is no number or
  // overflows a float is compared trimmed.
  const auto x = ParseNumber(text);
  if (!x || !std::isfinite(static_cast<float>(*x))) return core::Trimmed(text);
  return FileNumber(static_cast<float>(*x));
}

// What an import takes of an element, attribute by attribute, each with the
// text that is compared and the text that is shown.
struct TFlatValue {
  std::string compared, shown;
};
using TFlatItem = std::vector<std::pair<std::string, TFlatValue>>;  // attribute, value; in a fixed order

TFlatItem FlatItem(pugi::xml_node c) {
  TFlatItem out;
  // Read with as_int, so an element without Type gets 0.
  const auto type = static_cast<uint8_t>(c.attribute("Type").as_int());
  if (pugi::xml_attribute v = c.attribute("Value")) {
    const std::string value = v.value();
    TFlatValue f{value, value};
    switch (FunctionGroup(type)) {
      case TFnGroup::Numbers: f = {SameNumber(value), SameNumber(value)}; break;
      case TFnGroup::Texts: f = {value, "\"" + value + "\""}; break;
      case TFnGroup::Lists:
        // List entries compare by number but show the entry's first-language text when ValueText
        // is there.
        f.compared = SameNumber(value);
        if (c.attribute("ValueText")) f.shown = core::Trimmed(FirstLanguagePart(c.attribute("ValueText").value()));
        break;
      default: break;
    }
    // The value gets an empty attribute name, so Shown and DiffConfigurations print it bare.
    out.emplace_back("", f);
  }
  if (const auto r = IntAttribute(c, "Rights")) {
    // Rights go through uint32, so -1 and 4294967295 give the same text and compare equal.
    const std::string t = std::to_string(static_cast<uint32_t>(*r));
    out.emplace_back("Rights", TFlatValue{t, t});
  }
  for (const char* name : {"EnabledRows", "TitleChar", "EnabledItems"})
    if (pugi::xml_attribute a = c.attribute(name)) {
      // EnabledRows compares by value; TitleChar and EnabledItems as written.
      const std::string t = std::string_view(name) == "EnabledRows" ? SameNumber(a.value()) : a.value();
      out.emplace_back(name, TFlatValue{t, t});
    }
  return out;
}

// The function items of a "Menu" element by item path (first-language names).
void FlattenMenu(pugi::xml_node e, const std::string& path, std::map<std::string, TFlatItem>& out,
                 std::vector<std::string>& order) {
  for (pugi::xml_node c : e.children()) {
    if (c.type() != pugi::node_element) continue;
    // Names in their first language, so files written in different languages still pair up.
    const std::string name = core::Trimmed(FirstLanguagePart(c.attribute("Name").value()));
    const std::string p = path.empty() ? name : path + ":" + name;
    // An element with a Value, or with no children, counts as a function item; every element is
    // still descended into.
    if (c.attribute("Value") || !c.first_child()) {
      // order keeps the first place a path was seen; a repeated path replaces the earlier values.
      if (!out.count(p)) order.push_back(p);
      out[p] = FlatItem(c);
    }
    FlattenMenu(c, p, out, order);
  }
}

// The tables of a "LinTab" or "MFLinTab" element by element name: the name
// and the points, numbers by their value.
void FlattenTables(pugi::xml_node e, std::map<std::string, TFlatItem>& out, std::vector<std::string>& order) {
  for (pugi::xml_node c : e.children()) {
    if (c.type() != pugi::node_element) continue;
    // Example: Name="Flow" with points (0,0) and (10,5) gives one value like "Flow" [0;0 10;5],
    // numbers in their FileNumber form.
    std::string v = c.attribute("Name") ? "\"" + std::string(c.attribute("Name").value()) + "\" " : "";
    v += "[";
    bool first = true;
    for (pugi::xml_node pt : c.children()) {
      if (pt.type() != pugi::node_element || !EqualNoCase(pt.name(), "Point")) continue;
      v += std::string(first ? "" : " ") + SameNumber(pt.attribute("X").value()) + ";" +
           SameNumber(pt.attribute("Y").value());
      first = false;
    }
    v += "]";
    if (!out.count(c.name())) order.push_back(c.name());
    out[c.name()] = {{"", TFlatValue{v, v}}};
  }
}

std::string Shown(const TFlatItem& item) {
  std::string out;
  // Attributes are joined by ", ", each after its name and the unnamed value bare, as in "5,
  // Rights 7".
  for (const auto& [name, v] : item) out += (out.empty() ? "" : ", ") + (name.empty() ? "" : name + " ") + v.shown;
  return out;
}

}  // namespace

void TConfigTables::EnsureLoaded(bool mf, int index) {
  auto& list = mf ? Mf : Regular;
  // Out-of-range indexes are ignored; Load runs only for a NotRead table and only when it is set.
  if (index < 0 || static_cast<size_t>(index) >= list.size()) return;
  TConfigTable& t = list[static_cast<size_t>(index)];
  if (t.State == table_state::NotRead && Load) Load(mf, index, t);
}

int TConfigTables::FreePoints() const {
  int used = 0;
  // Only regular tables share Capacity; a negative Count uses none of it.
  for (const auto& t : Regular) used += std::max(t.Table.Count, 0);
  return Capacity - used;
}

std::string ItemElementName(const std::string& name) {
  // Example: "2 Input" gives "__Input": a digit is kept only after the first character, and
  // everything but ASCII letters and digits becomes "_".
  std::string out = core::Trimmed(FirstLanguagePart(name));
  for (size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) out[i] = '_';
  }
  // An element needs a name; an item without one is still written.
  return out.empty() ? "_" : out;
}

std::string ConfigurationText(TConfigSession& session, int options, const TConfigProgress& progress) {
  pugi::xml_document doc;
  // A cancelled build gives an empty text.
  if (!BuildDocument(session, options, progress, doc)) return {};
  return XmlText(doc);
}

bool ExportConfiguration(TConfigSession& session, const std::string& fileName, int options,
                         const TConfigProgress& progress) {
  core::Log("Exporting QX device configuration to " + fileName);
  pugi::xml_document doc;
  // The whole document is built before the file is touched, so a cancel writes nothing.
  if (!BuildDocument(session, options, progress, doc)) return false;
  WriteText(fileName, XmlText(doc));
  core::Log("QX device configuration exported");
  return true;
}

TFileInspection InspectConfigurationText(const std::string& text, const std::string& sessionIdentification) {
  TFileInspection r;
  pugi::xml_document doc;
  // On an error Options stays empty, which CheckConfigurationFile takes as not importable.
  if (!LoadDocument(doc, text, r.Error)) return r;
  pugi::xml_node root = doc.document_element();
  // Options records the parts present: Menu, and Tables for either table element.
  if (ChildNoCase(root, "Menu")) r.Options |= cfg_part::Menu;
  if (ChildNoCase(root, "LinTab") || ChildNoCase(root, "MFLinTab")) r.Options |= cfg_part::Tables;
  if (!r.Options) {
    r.Error = "the file holds neither a menu nor tables";
    return r;
  }
  // A missing Header gives an empty node whose attribute is empty too, so it reads as no
  // identification.
  pugi::xml_attribute id = ChildNoCase(root, "Header").attribute("QXID");
  if (!id) {
    r.Question = ids::NoIdentification;
    r.QuestionText = Lang(r.Question, "The configuration does not name the instrument it comes from. Import it anyway?");
    return r;
  }
  const std::string file = id.value();
  // At most 19 characters are kept for the question.
  r.FileIdentification = file.substr(0, 19);
  // Identifications are fixed fields: a missing character reads as a blank.
  const auto part = [](std::string s, size_t from, size_t n) {
    if (s.size() < from + n) s.resize(from + n, ' ');
    return s.substr(from, n);
  };
  // Differing first 12 characters ask about another instrument; differing only in the next 7 ask
  // about another version; when both match no question is set here.
  if (part(file, 0, 12) != part(sessionIdentification, 0, 12)) r.Question = ids::OtherInstrument;
  else if (part(file, 12, 7) != part(sessionIdentification, 12, 7)) r.Question = ids::OtherVersion;
  if (r.Question == ids::OtherInstrument)
    r.QuestionText = FormatS(Lang(r.Question, "The configuration comes from another instrument (%s). Import it anyway?"),
                             {r.FileIdentification});
  else if (r.Question == ids::OtherVersion)
    r.QuestionText = FormatS(
        Lang(r.Question, "The configuration comes from another version of the instrument (%s). Import it anyway?"),
        {r.FileIdentification});
  return r;
}

TFileInspection InspectConfigurationFile(const std::string& fileName, const std::string& sessionIdentification) {
  std::string error;
  auto bytes = platform::ReadWholeFile(fileName, &error);
  if (!bytes) {
    TFileInspection r;
    r.Error = error;
    return r;
  }
  TFileInspection r = InspectConfigurationText(*bytes, sessionIdentification);
  // The file name goes before the reason.
  if (!r.Error.empty()) r.Error = fileName + ": " + r.Error;
  return r;
}

int CheckConfigurationFile(TConfigSession& session, const std::string& fileName) {
  const TFileInspection r = InspectConfigurationFile(fileName, session.Identification());
  // No parts means the inspection failed: the reason is shown and 0 returned.
  if (!r.Options) {
    core::UI().ShowError(Lang(ids::NotImportable, "The file is not a QX instrument configuration or it is damaged.") +
                         "\n" + r.Error);
    return 0;
  }
  // A declined question also returns 0; otherwise the parts found are returned for the import.
  if (r.Question && core::UI().AskQuestion(r.QuestionText, core::TButtons::YesNo) != core::TAnswer::Yes) return 0;
  return r.Options;
}

bool ImportConfigurationText(TConfigSession& session, const std::string& text, int options,
                             std::vector<std::string>& messages, const TConfigProgress& progress) {
  pugi::xml_document doc;
  std::string error;
  // Unlike inspection, a text that is not a configuration raises here.
  if (!LoadDocument(doc, text, error)) throw core::EQXError(error);
  TMItemList& list = session.Items();
  const bool offline = session.Kind() == TConfigKind::Offline;
  for (size_t i = 0; i < list.Count(); ++i) {
    TMItem* item = list.Get(static_cast<int>(i));
    if (!item) continue;
    // Off-line each item starts with the three rights bits set; the file's Rights replace them for
    // the items it lists.
    if (offline) item->Rights |= item_rights::Pccf | item_rights::Fcf | item_rights::Hcf;
    // The Imported mark is cleared from every item first, so afterwards it shows just what this
    // file reached.
    item->State &= ~(item_state::Imported | 0x80u);
  }
  pugi::xml_node root = doc.document_element();
  // Menu progress runs from 0 to 100 across the whole menu.
  TImportRun run{session, list, session.Kind() == TConfigKind::Connected, messages, progress,
                 Lang(ids::ImportingMenu, "Importing the menu")};
  if (pugi::xml_node menu = ChildNoCase(root, "Menu"); menu && (options & cfg_part::Menu))
    ImportChildren(run, menu, nullptr, 100.0);
  // Tables the instrument has no room for are named, each with its reason.
  TConfigTables noTables;
  // A session without tables gets an empty set, so each table element is refused with a reason
  // rather than skipped.
  TConfigTables* tables = session.Tables() ? session.Tables() : &noTables;
  if (!run.cancelled && (options & cfg_part::Tables)) {
    if (pugi::xml_node e = ChildNoCase(root, "LinTab"); e)
      run.cancelled = !ImportTables(run, *tables, false, e);
    if (pugi::xml_node e = ChildNoCase(root, "MFLinTab"); !run.cancelled && e)
      run.cancelled = !ImportTables(run, *tables, true, e);
  }
  // A cancel is also recorded among the messages.
  if (run.cancelled) messages.push_back("Import cancelled");
  return !run.cancelled;
}

bool ImportConfiguration(TConfigSession& session, const std::string& fileName, int options,
                         std::vector<std::string>& messages, const TConfigProgress& progress) {
  core::Log("Importing QX device configuration from " + fileName);
  const std::string text = ReadText(fileName);
  bool done = false;
  try {
    done = ImportConfigurationText(session, text, options, messages, progress);
  } catch (const core::EQXError& e) {
    // Only EQXError is raised again with the file name; other exception types pass unchanged.
    throw core::EQXError(fileName + ": " + e.what());
  }
  core::Log("QX device configuration imported");
  return done;
}

std::string MenuTreeText(TConfigSession& session, int options) {
  // A form of 0 means form 3, titles and device names both.
  const int form = (options & tree_option::FormMask) == 0 ? 3 : options & tree_option::FormMask;
  TTreeRun run{session, session.Items(), form, (options & tree_option::Values) != 0, {}, {}};
  // One seen flag per item, as in export, so items reached by links are not listed again.
  run.seen.assign(run.list.Count(), false);
  bool header = false;
  if (options & tree_option::Header) {
    run.out += Lang(ids::TreeIdentification, "Instrument identification") + ": " + session.Identification() + "\n";
    header = true;
  }
  if ((options & tree_option::Product) && session.Kind() == TConfigKind::Connected) {
    run.out += Lang(ids::TreeProduct, "Product number") + ": " + session.ProductNumber() + "\n";
    header = true;
  }
  // A blank line follows the header lines only when some were written.
  if (header) run.out += "\n";
  for (TMItem* item : run.list.TopLevel()) TreeItem(run, *item, 0);
  return run.out;
}

void ExportMenuTree(TConfigSession& session, const std::string& fileName, int options) {
  WriteText(fileName, MenuTreeText(session, options));
}

std::string LinTabCsvText(TConfigTables& tables, bool mf, int table) {
  auto& list = mf ? tables.Mf : tables.Regular;
  std::vector<std::pair<int, link::TLinTab>> chosen;
  for (size_t i = 0; i < list.size(); ++i) {
    // A negative table selects all; each chosen one is numbered from 1 in the CSV.
    if (table >= 0 && static_cast<int>(i) != table) continue;
    tables.EnsureLoaded(mf, static_cast<int>(i));
    chosen.emplace_back(static_cast<int>(i) + 1, list[i].Table);
  }
  return FormatLinTabCsv(chosen);
}

void ExportLinTabCsv(TConfigTables& tables, bool mf, const std::string& fileName, int table) {
  WriteText(fileName, LinTabCsvText(tables, mf, table));
}

void ImportLinTabCsvText(TConfigTables& tables, bool mf, const std::string& text, const std::string& fileName,
                         std::vector<std::string>* messages) {
  auto& list = mf ? tables.Mf : tables.Regular;
  const auto bad = [&](const std::string& why) {
    core::Log("Error in " + fileName + ": " + why, core::LogKind::Error);
    if (messages) messages->push_back(why);
  };
  // The table being read: its number (0 none), name and points, put through
  // the gate whole when the next header or the end comes.
  int current = 0;
  bool broken = false;
  std::string name;
  std::vector<std::pair<float, float>> points;
  // Applies the open table unless one of its points failed, then resets; it runs at each header
  // and at the end, so the last table is applied too.
  const auto finish = [&] {
    if (current && !broken) {
      const TVerdict v = ReplaceTable(tables, mf, current - 1, name, points);
      if (!v) bad("table " + std::to_string(current) + " not applied: " + RefusalText(v.Refusal) + ": " + v.Reason);
    }
    current = 0;
    broken = false;
    points.clear();
  };
  // A UTF-8 byte order mark at the start is skipped.
  size_t pos = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = core::Trimmed(std::string_view(text).substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty()) continue;
    // Example: "Tab02;Flow" opens table 2 named Flow; "Tab2" works as well, since the number is
    // everything between Tab and the first semicolon.
    if (line.size() >= 3 && EqualNoCase(std::string_view(line).substr(0, 3), "Tab")) {
      finish();
      const size_t semi = line.find(';');
      const std::string digits = core::Trimmed(std::string_view(line).substr(3, semi == std::string::npos ? std::string::npos : semi - 3));
      char* end = nullptr;
      errno = 0;
      const long n = digits.empty() ? 0 : std::strtol(digits.c_str(), &end, 10);
      // A bad header is reported and leaves no table open, so the point lines under it are
      // skipped.
      if (digits.empty() || *end != '\0' || errno || n < 1 || n > static_cast<long>(list.size())) {
        bad(line + " (not a table of the instrument's " + std::to_string(list.size()) + ")");
        continue;
      }
      current = static_cast<int>(n);
      name = semi == std::string::npos ? "" : core::Trimmed(std::string_view(line).substr(semi + 1));
      continue;
    }
    // Point lines before any header, or after a failed point of the same table, are skipped.
    if (!current || broken) continue;
    const size_t semi = line.find(';');
    const auto x = ParseNumber(std::string_view(line).substr(0, semi == std::string::npos ? line.size() : semi));
    // A line without a semicolon gives one number used for both X and Y.
    const auto y = semi == std::string::npos ? x : ParseNumber(std::string_view(line).substr(semi + 1));
    TVerdict v = !x || !y ? TVerdict::Refused(TRefusal::Unreadable, "\"" + line + "\" is not a point") : TVerdict{};
    if (v) v = CheckSingle(*x, "\"" + line + "\":");
    if (v) v = CheckSingle(*y, "\"" + line + "\":");
    // A bad point reports the table and marks it broken, so it is not applied and keeps what it
    // held.
    if (!v) {
      bad("table " + std::to_string(current) + " not applied: " + RefusalText(v.Refusal) + ": " + v.Reason);
      broken = true;
      continue;
    }
    points.emplace_back(static_cast<float>(*x), static_cast<float>(*y));
  }
  finish();
}

void ImportLinTabCsv(TConfigTables& tables, bool mf, const std::string& fileName, std::vector<std::string>* messages) {
  const std::string text = ReadText(fileName);
  // The size is checked after the file has been read whole.
  if (text.size() > kMaxLinTabCsvBytes)
    throw core::EQXError(fileName + " is larger than " + std::to_string(kMaxLinTabCsvBytes) + " bytes");
  ImportLinTabCsvText(tables, mf, text, fileName, messages);
}

TSendRequest SendConfigurationRequest(const std::string& identification, const std::string& folder) {
  // The first 19 characters name both the file and the mail subject.
  const std::string id = identification.substr(0, 19);
  const std::string stamp = Now("file");
  TSendRequest r;
  // The identification names the file: characters a file name cannot hold become "_".
  std::string safe = id;
  // Slashes, NUL and control characters become "_"; folder is joined as it stands, so it carries
  // its own trailing separator.
  for (char& c : safe)
    if (c == '/' || c == '\0' || static_cast<unsigned char>(c) < 0x20) c = '_';
  r.FileName = folder + safe + "_" + stamp + ".qxx";
  r.Subject = FormatS(Lang(ids::MailSubject, "Instrument configuration %s"),
                      {id + "; " + core::FormatDayCountSeconds(core::NowDays())});
  return r;
}

bool SendConfiguration(TConfigSession& session, const std::string& folder,
                       const std::function<bool(const TSendRequest&)>& mail, const TConfigProgress& progress) {
  const TSendRequest r = SendConfigurationRequest(session.Identification(), folder);
  // Both parts are written first; mail is called only when the export finished, and its answer is
  // the result.
  if (!ExportConfiguration(session, r.FileName, cfg_part::Both, progress)) return false;
  return mail(r);
}

std::vector<std::string> DiffConfigurations(const std::string& textA, const std::string& textB) {
  pugi::xml_document a, b;
  std::string error;
  if (!LoadDocument(a, textA, error)) throw core::EQXError("the first file: " + error);
  if (!LoadDocument(b, textB, error)) throw core::EQXError("the second file: " + error);
  std::map<std::string, TFlatItem> va, vb;
  std::vector<std::string> order;
  // Each part is flattened from both files; table paths get the part's name as prefix, as in
  // "LinTab:Tab01", while menu paths stand bare.
  for (const char* part : {"Menu", "LinTab", "MFLinTab"}) {
    const bool menu = std::string_view(part) == "Menu";
    const std::string prefix = menu ? "" : std::string(part) + ":";
    std::vector<std::string> oa, ob;
    std::map<std::string, TFlatItem> pa, pb;
    const auto flatten = [&](pugi::xml_node e, std::map<std::string, TFlatItem>& m, std::vector<std::string>& o) {
      if (menu) FlattenMenu(e, "", m, o);
      else FlattenTables(e, m, o);
    };
    flatten(ChildNoCase(a.document_element(), part), pa, oa);
    flatten(ChildNoCase(b.document_element(), part), pb, ob);
    // order lists the first file's paths in its own order, then those found only in the second.
    for (auto& p : oa) {
      order.push_back(prefix + p);
      va[prefix + p] = pa[p];
    }
    for (auto& p : ob) {
      if (!pa.count(p)) order.push_back(prefix + p);
      vb[prefix + p] = pb[p];
    }
  }
  std::vector<std::string> out;
  for (const auto& p : order) {
    const auto ia = va.find(p), ib = vb.find(p);
    // Example: an item with Value 10 in the first file and 20 in the second gives "path: 10 ->
    // 20"; Rights present only in the second gives "path (Rights): - -> 7".
    if (ia == va.end()) {
      out.push_back(p + ": only in the second file (" + Shown(ib->second) + ")");
      continue;
    }
    if (ib == vb.end()) {
      out.push_back(p + ": only in the first file (" + Shown(ia->second) + ")");
      continue;
    }
    // Attribute by attribute; one missing on a side is shown as "-".
    std::vector<std::string> names;
    for (const auto& [n, v] : ia->second) names.push_back(n);
    for (const auto& [n, v] : ib->second)
      if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
    const auto find = [](const TFlatItem& item, const std::string& n) -> const TFlatValue* {
      for (const auto& [name, v] : item)
        if (name == n) return &v;
      return nullptr;
    };
    for (const auto& n : names) {
      const TFlatValue* x = find(ia->second, n);
      const TFlatValue* y = find(ib->second, n);
      // Attributes whose compared texts are equal give no line.
      if (x && y && x->compared == y->compared) continue;
      out.push_back(p + (n.empty() ? "" : " (" + n + ")") + ": " + (x ? x->shown : "-") + " -> " + (y ? y->shown : "-"));
    }
  }
  return out;
}

}  // namespace tarvio::config
