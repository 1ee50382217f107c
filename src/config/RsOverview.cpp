/*
 * Builds the RS-function overview tree and the detail rows of one item, and renders the tree as
 * tab-indented text. TBuilder walks the top-level menu items recursively and also the general
 * entry, which is the one FindRs finds for an empty name. For each item, Select picks the
 * functions either from the instrument's own RS table through the reader or from a run of database
 * entries, and passes each one with its flags to a callback. AddLine turns a function into a
 * summary line from RsLine, with note, type and value children below it. Rows splits the same
 * summary into conditions and texts. Language texts come through T, and their placeholders are
 * filled by Fill.
 */
#include "config/RsOverview.h"

#include <functional>
#include <map>
#include <optional>

#include "config/MenuItem.h"
#include "config/MenuList.h"
#include "config/MenuReader.h"
#include "config/NumberText.h"
#include "config/RsDb.h"
#include "config/TextDb.h"
#include "core/AppInfo.h"
#include "core/Text.h"

namespace tarvio::config {

namespace {

// Looks up the language text by id and falls back to the English text when the application has
// none.
std::string T(uint32_t id, const char* english) { return core::App().TextOr(id, english); }

// Puts the fields into the placeholders of a language text in order
// (%c, %s, %d, %.2d and the like); anything else is copied as it stands.
std::string Fill(const std::string& format, const std::vector<std::string>& fields) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    // A '%' as the last character has no specifier after it, so it is copied like any other
    // character.
    if (format[i] != '%' || i + 1 >= format.size()) {
      out += format[i];
      continue;
    }
    // j skips a width or precision such as ".2", so "%.2d" takes one field as a whole; with fields
    // {"A", "0"}, "channel %c (bit %d)" becomes "channel A (bit 0)".
    size_t j = i + 1;
    while (j < format.size() && (format[j] == '.' || (format[j] >= '0' && format[j] <= '9'))) ++j;
    if (j < format.size() && (format[j] == 'c' || format[j] == 's' || format[j] == 'd') && next < fields.size()) {
      out += fields[next++];
      i = j;
    } else {
      // An unknown specifier, or a placeholder left once the fields run out, keeps its '%'. The
      // characters after it are copied on later turns.
      out += format[i];
    }
  }
  return out;
}

// Function-type codes from item.FunctionType() for which Describe lists choices, shows a number
// range, or shows a text length; an item whose type is in none of the tables gets no description
// line.
const uint8_t kListTypes[] = {0x22, 0x24, 0x28, 0x29, 0x2A, 0x2E, 0x31, 0x32};
const uint8_t kNumberTypes[] = {0x21, 0x25, 0x2C, 0x2F};
const uint8_t kTextTypes[] = {0x23, 0x2B};

// Linear membership test over a fixed array whose size is deduced, so the tables can grow without
// touching the callers.
template <size_t N>
bool OneOf(uint8_t type, const uint8_t (&types)[N]) {
  for (uint8_t t : types)
    if (t == type) return true;
  return false;
}

class TBuilder {
 public:
  // The channel naming is worked out once per builder from the menu's shape and is then used for
  // every flag text.
  explicit TBuilder(const TRsOverviewInput& in) : in_(in), naming_(ChannelNaming(*in.items)) {}

  // The general functions come first, under a root that exists only when the database has an entry
  // for the identification with an empty name. After it comes each top-level item that yields at
  // least one line.
  std::vector<TRsNode> Build() {
    std::vector<TRsNode> tree;
    // general_ is also passed to GetRsFunction in Select, so it must be set before any
    // AddFunctions call.
    general_ = in_.db->FindRs(in_.identification, "");
    if (general_ >= 0) {
      TRsNode root{T(0x508000B, "General functions"), {}};
      AddFunctions(nullptr, general_, root);
      tree.push_back(std::move(root));
    }
    for (TMItem* item : in_.items->TopLevel())
      if (auto node = AddItem(*item)) tree.push_back(std::move(*node));
    return tree;
  }

  // A group recurses and is kept only when a child survives. A function item is kept only when it
  // has the HasRs state and at least one function line was produced, so empty branches never reach
  // the tree. An empty Title falls back to the first language part of Name.
  std::optional<TRsNode> AddItem(TMItem& item) {
    TRsNode node{core::Trimmed(item.Title.empty() ? FirstLanguagePart(item.Name) : item.Title), {}};
    if (item.IsGroup()) {
      for (TMItem* child : in_.items->Children(&item))
        if (auto c = AddItem(*child)) node.children.push_back(std::move(*c));
      if (node.children.empty()) return std::nullopt;
      return node;
    }
    if (!(item.State & item_state::HasRs)) return std::nullopt;
    AddFunctions(&item, item.RsFunction, node);
    if (node.children.empty()) return std::nullopt;
    return node;
  }

  // The detail rows of one item (none: the general functions).
  std::vector<TRsDetailRow> Rows(TMItem* item) {
    // Rows runs on a fresh builder without Build, so general_ is looked up here too.
    general_ = in_.db->FindRs(in_.identification, "");
    std::vector<TRsDetailRow> rows;
    const int entry = item ? item->RsFunction : general_;
    // true asks the database for its default texts where a function has none of its own.
    Select(item, entry, true, [&](const TRsFunction& function, uint32_t flags) {
      TRsDetailRow row;
      row.code = function.Code;
      // The summary line split: its flag texts are the conditions, what
      // follows them (direction, text, value type) and the note describe it.
      std::string prefix = function.Code;
      for (const auto& f : FlagTexts(flags, naming_)) {
        row.conditions += (row.conditions.empty() ? "" : ", ") + f;
        prefix += ", " + f;
      }
      const std::string line = RsLine(function, flags, naming_, in_.languageColumn);
      // With code "X1" and the one flag text "always", the prefix is "X1, always". A summary "X1,
      // always, write, decimal number" then leaves texts "write, decimal number", because the ", "
      // after the prefix is skipped. When the summary has nothing past the prefix, texts stays
      // empty.
      if (line.compare(0, prefix.size(), prefix) == 0 && line.size() > prefix.size() + 2)
        row.texts = line.substr(prefix.size() + 2);
      // languageColumn != 0 turns any column number into index 0 or 1.
      const std::string& note = function.TextB[static_cast<size_t>(in_.languageColumn != 0)];
      if (!note.empty()) row.texts += (row.texts.empty() ? "" : "\n") + note;
      rows.push_back(std::move(row));
    });
    return rows;
  }

 private:
  // Adds one summary line per selected function, without the database's default texts.
  void AddFunctions(TMItem* item, int entry, TRsNode& node) {
    Select(item, entry, false,
           [&](const TRsFunction& function, uint32_t flags) { AddLine(item, function, node, flags); });
  }

  // The functions of an item (or the general ones) with their flags, in
  // code order for an online item, in database order otherwise.
  void Select(TMItem* item, int entry, bool defaultTexts, const std::function<void(const TRsFunction&, uint32_t)>& take) {
    const TRsdb& db = *in_.db;
    // Online with an item, only the codes the reader reports for the item's DataIndex count. A
    // group gets an empty map and so no functions, and std::map visits the codes in sorted order.
    if (in_.reader && item) {
      // The instrument's own table says which functions the item has.
      std::map<std::string, uint32_t> codes;
      if (!item->IsGroup()) in_.reader->RsCodesFor(item->DataIndex, &codes);
      for (const auto& [code, flags] : codes) {
        // Zero flags mean the item does not have that function.
        if (!flags) continue;
        TRsFunction function;
        // A code the database cannot resolve is skipped.
        if (db.GetRsFunction(code, entry, function, defaultTexts, general_)) take(function, flags);
      }
      return;
    }
    // Off-line, or for the general functions, the entries from entry onward that share its key
    // form one run, and the loop stops at the first entry with another key.
    if (entry < 0) return;
    const uint64_t key = db.RsEntryKey(entry);
    int32_t previousRow = -1;
    for (int e = entry; e < db.EntryCount() && db.RsEntryKey(e) == key; ++e) {
      const int32_t row = db.RsEntryRow(e);
      uint32_t flags = db.RsEntryFlags(e);
      // With a reader, the instrument's flags replace the database's; DataIndex -1 is used for the
      // general functions.
      if (in_.reader) flags = in_.reader->RsFlagsFor(db.RsEntryCode(e), item ? item->DataIndex : -1);
      // Skipped: entries with no flags, a row equal to the one just taken (only consecutive
      // duplicates), and rows outside Functions().
      if (!flags || row == previousRow || row < 0 || static_cast<size_t>(row) >= db.Functions().size()) continue;
      previousRow = row;
      take(db.Functions()[static_cast<size_t>(row)], flags);
    }
  }

  // The children are the note in the chosen column, a "no description" type line when Types is 0,
  // and for a write function of an item its value description.
  void AddLine(TMItem* item, const TRsFunction& function, TRsNode& node, uint32_t flags) {
    const int col = in_.languageColumn;
    TRsNode line{RsLine(function, flags, naming_, col), {}};
    if (!function.TextB[static_cast<size_t>(col)].empty())
      line.children.push_back({T(0x5080004, "Note:") + " " + function.TextB[static_cast<size_t>(col)], {}});
    if (function.Types == 0)
      line.children.push_back({T(0x508000D, "Type:") + " " + T(0x508000E, "(no description available)"), {}});
    if (item && (function.Types & RsType::In)) Describe(*item, function, line);
    node.children.push_back(std::move(line));
  }

  void Describe(TMItem& item, const TRsFunction& function, TRsNode& line) {
    // Online, the item's descriptive parts are refreshed before they are used.
    if (in_.reader) in_.reader->RefreshItem(item, refresh::DescOnly);
    // The low byte of Types is the value type, read the same way as in RsLine.
    const int valueType = function.Types & 0xFF;
    const uint8_t type = item.FunctionType();
    if (valueType == RsType::Choice && OneOf(type, kListTypes) && item.IsList()) {
      const auto& entries = item.List().Entries;
      std::string text = T(0x5080006, "Values:") + " ";
      bool any = false;
      TRsNode* into = &line;
      // Entries are numbered by their position, as in "0 - first, 1 - second".
      for (size_t i = 0; i < entries.size(); ++i) {
        std::string entryText =
            TextDb().TranslateText(item.Name, entries[i].Text, in_.items->DeviceLanguage(), in_.items->DisplayType()).Text;
        if (entryText.empty()) entryText = core::Trimmed(FirstLanguagePart(entries[i].Text));
        const std::string piece = std::to_string(i) + " - " + entryText;
        const std::string longer = text + (any ? ", " : "") + piece;
        // A piece that would take the line to kRsLineLimit or more closes the current line with a
        // trailing comma and starts a new one. The first piece always goes in, however long it is.
        if (any && longer.size() >= kRsLineLimit) {
          // After the switch, lines go only into into->children and line.children gets nothing
          // more, so the pointer to its last element stays valid.
          into->children.push_back({text + ",", {}});
          // The first broken line holds the ones after it.
          if (into == &line) into = &line.children.back();
          text = piece;
        } else {
          text = longer;
        }
        any = true;
      }
      // The last line, still open, is always added.
      into->children.push_back({text, {}});
    } else if ((valueType & 5) && OneOf(type, kNumberTypes) && item.IsNumber()) {
      const TNumberData& n = item.Number();
      // Packed numbers are shown through FormatPacked; other numbers by NumberText of the raw
      // limits.
      const std::string low = n.Packed() ? FormatPacked(item, TPackedWhat::Lowest) : NumberText(n.MinValue);
      const std::string high = n.Packed() ? FormatPacked(item, TPackedWhat::Highest) : NumberText(n.MaxValue);
      line.children.push_back({T(0x5080007, "Range:") + " " + low + "  -  " + high, {}});
    } else if ((valueType & 4) && OneOf(type, kTextTypes) && item.IsText()) {
      line.children.push_back({T(0x5080008, "Length:") + " " + std::to_string(item.Text().TextLength), {}});
    }
  }

  const TRsOverviewInput& in_;
  int naming_;
  int general_ = -1;
};

// Depth first, each parent before its children, one tab per level: a root "r" with one child "a"
// gives "r\n\ta\n".
void Write(const TRsNode& node, int depth, std::string& out) {
  out.append(static_cast<size_t>(depth), '\t');
  out += node.text;
  out += '\n';
  for (const auto& c : node.children) Write(c, depth + 1, out);
}

}  // namespace

// Looks at the trimmed name of the first child of the second top-level item, where a space or dot
// before a final letter decides. "Input A" gives 1, since any letter from A to D does. "Range I"
// gives 2. "AB", "Input 1" or a menu with fewer than two top-level items give 0.
int ChannelNaming(const TMItemList& items) {
  const auto top = items.TopLevel();
  if (top.size() < 2) return 0;
  const auto children = items.Children(top[1]);
  if (children.empty()) return 0;
  const std::string name = core::Trimmed(FirstLanguagePart(children.front()->Name));
  if (name.size() <= 2) return 0;
  const char before = name[name.size() - 2], last = name.back();
  if (before != ' ' && before != '.') return 0;
  if (last >= 'A' && last <= 'D') return 1;
  if (last == 'F' || last == 'I' || last == 'P' || last == 'U') return 2;
  return 0;
}

// Always and HCF come first and conditions 100 and 101 come last. In between, bits 0 to 23 stand
// for channels 1 to 24, lowest first: naming 1 letters the first eight A to H, naming 2 names the
// first four I, U, P, F, and the rest stay numbered. Only bit 2 set gives "channel C (bit 2)"
// under naming 1 and "channel 3 (bit 2)" under naming 0.
std::vector<std::string> FlagTexts(uint32_t flags, int naming) {
  std::vector<std::string> out;
  if (flags & RsFlag::Always) out.push_back(T(0x5080300, "always"));
  if (flags & RsFlag::Hcf) out.push_back(T(0x5080301, "HCF"));
  static const char kNamed[] = "IUPF";
  for (int i = 1; i <= 24; ++i) {
    if (!(flags & (1u << (i - 1)))) continue;
    const std::string bit = std::to_string(i - 1);
    if (naming == 1 && i <= 8)
      out.push_back(Fill(T(0x5080307, "channel %c (bit %d)"), {std::string(1, static_cast<char>('A' + i - 1)), bit}));
    else if (naming == 2 && i <= 4)
      out.push_back(Fill(T(0x5080307, "channel %c (bit %d)"), {std::string(1, kNamed[i - 1]), bit}));
    else
      out.push_back(Fill(T(0x5080308, "channel %d (bit %d)"), {std::to_string(i), bit}));
  }
  if (flags & RsFlag::Special100) out.push_back(T(0x5080303, "condition 100"));
  if (flags & RsFlag::Special101) out.push_back(T(0x5080304, "condition 101"));
  return out;
}

std::string RsLine(const TRsFunction& function, uint32_t flags, int naming, int languageColumn) {
  std::vector<std::string> parts = FlagTexts(flags, naming);
  const int32_t t = function.Types;
  // Only one direction text is added. "run and read" needs both Run and Out; otherwise Run, then
  // In, then Out is taken in that order.
  if ((t & RsType::Run) && (t & RsType::Out)) parts.push_back(T(0x5080203, "run and read"));
  else if (t & RsType::Run) parts.push_back(T(0x5080200, "run"));
  else if (t & RsType::In) parts.push_back(T(0x5080201, "write"));
  else if (t & RsType::Out) parts.push_back(T(0x5080202, "read"));
  const std::string& a = function.TextA[static_cast<size_t>(languageColumn != 0)];
  if (!a.empty()) parts.push_back(a);
  static const char* const kValueTypes[] = {"decimal number", "hexadecimal number", "choice", "text", "integer"};
  const int v = t & 0xFF;
  // Value types 1 to 5 map to consecutive text ids: 3 gives id 0x5080206 with "choice". A value
  // type of 0 or above 5 adds nothing.
  if (v >= 1 && v <= 5) parts.push_back(T(0x5080204 + static_cast<uint32_t>(v - 1), kValueTypes[v - 1]));
  std::string line = function.Code;
  for (const auto& p : parts) line += ", " + p;
  return line;
}

std::vector<TRsNode> BuildRsOverview(const TRsOverviewInput& input) {
  // Without a menu list or a database there is nothing to build; each call gets a fresh builder,
  // so no general_ carries over between calls.
  if (!input.items || !input.db) return {};
  return TBuilder(input).Build();
}

std::vector<TRsDetailRow> RsDetailRows(const TRsOverviewInput& input, TMItem* item) {
  if (!input.items || !input.db) return {};
  return TBuilder(input).Rows(item);
}

std::string RsOverviewText(const std::vector<TRsNode>& tree) {
  std::string out;
  // Each root is written at depth 0.
  for (const auto& node : tree) Write(node, 0, out);
  return out;
}

}  // namespace tarvio::config
