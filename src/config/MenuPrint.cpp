/*
 * Turns a read menu into text. ShownTitle translates an item's title once and falls back to its
 * name. ItemValueText formats a value by the item's function group. FindItemByPath matches each
 * colon-separated part of a path against the children of the item found so far. MenuText walks the
 * tree depth first and writes one line per item, either indented with columns or as flat path
 * lines.
 */
#include "config/MenuPrint.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "config/DbText.h"
#include "core/Text.h"
#include "config/NumberText.h"

namespace tarvio::config {

namespace {

// Titles compare without surrounding blanks and without case, Czech letters included.
std::string Folded(std::string_view s) { return FoldCase(core::Trimmed(s)); }

// A position outside the list, such as a selection of -1, gives "(none)"; otherwise only the first
// language part of the entry, trimmed.
std::string EntryText(const TMItem& item, int position) {
  if (position < 0 || static_cast<size_t>(position) >= item.List().Entries.size()) return "(none)";
  return core::Trimmed(FirstLanguagePart(item.List().Entries[static_cast<size_t>(position)].Text));
}

}  // namespace

// The translation runs only while TitleTranslated is unset, so each item is translated at most
// once; an empty translation falls back to the name.
std::string ShownTitle(TMItem& item, TMItemList& list, const TTextDb& db) {
  if (!(item.State & item_state::TitleTranslated))
    TranslateItem(item, list, list.DeviceLanguage(), list.DisplayType(), db);
  const std::string title = core::Trimmed(item.Title);
  return title.empty() ? core::Trimmed(FirstLanguagePart(item.Name)) : title;
}

std::string ItemValueText(const TMItem& item) {
  char buffer[64];
  switch (FunctionGroup(item.FunctionType())) {
    case TFnGroup::Numbers:
      // Scale mode 4 holds a packed value whose layout is chosen by PackedMax.
      if (item.Number().ScaleMode == 4) {
        if (HasPackedLayout(item.Number().PackedMax)) return FormatPacked(item, TPackedWhat::Value);
        // A layout the program does not know: the bits as they are.
        std::snprintf(buffer, sizeof buffer, "0x%.8X", item.Number().PackedValue);
        return buffer;
      }
      return NumberText(item.Number().Value);
    case TFnGroup::Texts:
      return "\"" + item.Text().Text + "\"";
    case TFnGroup::Lists:
      return EntryText(item, item.List().Selected);
    case TFnGroup::CheckBoxes: {
      std::string rows;
      // Only rows whose bit is set in EnabledRows appear, lettered from FirstRowChar: 'a' with
      // rows 0b101 and checks 0b001 gives "a[x] c[ ]".
      for (int i = 0; i < 8; ++i) {
        if (!(item.Checks().EnabledRows & (1 << i))) continue;
        if (!rows.empty()) rows += ' ';
        rows += static_cast<char>(item.Checks().FirstRowChar + i);
        rows += (item.Checks().Checked & (1 << i)) ? "[x]" : "[ ]";
      }
      return rows;
    }
    case TFnGroup::Action:
      return "(action)";
    default:
      return "";
  }
}

TMItem* FindItemByPath(TMItemList& list, std::string_view path, const TTextDb& db) {
  TMItem* at = nullptr;
  size_t pos = 0;
  // "A:B" gives part "a", then "b" from the children of A, and stops when the colon search reaches
  // the end; a trailing colon adds an empty part.
  while (pos <= path.size()) {
    const size_t colon = std::min(path.find(':', pos), path.size());
    const std::string part = Folded(path.substr(pos, colon - pos));
    pos = colon + 1;
    TMItem* found = nullptr;
    for (TMItem* child : list.Children(at)) {
      if (!child || child == at) continue;
      // The first child whose name or shown title matches is taken, so of two equal titles the
      // earlier one wins.
      if (Folded(FirstLanguagePart(child->Name)) == part || Folded(ShownTitle(*child, list, db)) == part) {
        found = child;
        break;
      }
    }
    if (!found) return nullptr;
    at = found;
    if (colon == path.size()) break;
  }
  return at;
}

std::string MenuText(TMItemList& list, TMItem* root, bool flat, const TTextDb& db, const TRsCodes& rsCodes) {
  std::string out;
  std::set<const TMItem*> seen;  // a damaged menu may link in circles
  const auto line = [&](TMItem& item, int depth) {
    const std::string value = ItemValueText(item);
    if (flat) {
      if (!item.IsGroup()) out += list.ItemPath(item) + " = " + value + "\n";
      return;
    }
    // The title is padded to column 28 and the value to column 48 before the access level, so the
    // values line up.
    std::string text = std::string(2 * static_cast<size_t>(depth), ' ') + ShownTitle(item, list, db);
    if (!item.IsGroup()) {
      if (text.size() < 28) text.resize(28, ' ');
      text += " " + value;
      if (text.size() < 48) text.resize(48, ' ');
      text += " [" + LevelName(item.AccessLevel()) + "]";
      const std::vector<std::string> codes = rsCodes ? rsCodes(item) : std::vector<std::string>();
      for (size_t i = 0; i < codes.size(); ++i) text += (i ? "," : " RS ") + codes[i];
    }
    out += text + "\n";
  };
  // Only groups with a first child are descended into; the seen set skips any item reached a
  // second time.
  const auto walk = [&](auto& self, TMItem* parent, int depth) -> void {
    for (TMItem* child : list.Children(parent)) {
      if (!child || !seen.insert(child).second) continue;
      line(*child, depth);
      if (!child->IsGroup() || child->FirstChild < 0) continue;
      self(self, child, depth + 1);
    }
  };
  if (root) {
    // Marking the root as seen first keeps a child linking back to it from printing it again.
    seen.insert(root);
    line(*root, 0);
    walk(walk, root, 1);
  } else {
    walk(walk, nullptr, 0);
  }
  return out;
}

}  // namespace tarvio::config
