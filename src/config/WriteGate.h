// The one write gate: every value proposed for a menu item, and every
// linearization table, is checked by its rules before anything is written,
// whoever proposes it (the menu commands, configuration files, scripts, the
// setup view's editors and table grid). A value that fails is not taken and
// the verdict names it with its reason; the item is left as it was.
//
// The rules are kept in one row per item kind (ItemKindRules), a table that
// other parts of the program extend with what they need of each kind.
//
// Threads: no state of its own; callers hold the menu lock around the items
// as they do for any change of them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/MenuList.h"
#include "link/LinTables.h"

namespace tarvio::config {

// Why a value was refused.
enum class TRefusal : uint8_t {
  None = 0,
  NotFound,      // no such item (or table)
  Unreadable,    // the value is not one of the item's kind (a word where a number belongs)
  WrongType,     // the item does not take such a value (a group, an action, another kind)
  NotRead,       // the item's limits are not known yet
  NotFinite,     // infinity or not a number
  OutOfRange,    // outside the item's limits, the list's entries or the check box's rows
  TooLong,       // more characters than the item keeps
  BadCharacter,  // a control byte, an 8-bit byte or a character outside the item's set
  NotAllowed,    // the instrument's rights or protection keep it from the PC
  TooFewPoints,  // a table of a single point
  NoRoom,        // more points than the free points
};

// The short name of a refusal: "out of range", "too long", ...
const char* RefusalText(TRefusal refusal);

struct TVerdict {
  TRefusal Refusal = TRefusal::None;
  std::string Reason;  // for the user: what was refused and why
  int Point = -1;      // tables: the offending point (from 0), -1 none

  bool Ok() const { return Refusal == TRefusal::None; }
  explicit operator bool() const { return Ok(); }
  static TVerdict Refused(TRefusal refusal, std::string reason, int point = -1) {
    return {refusal, std::move(reason), point};
  }
};

// A value proposed for an item in the item's own terms: the fields of its
// kind are set, the others left empty. A field of another kind is refused
// as WrongType.
struct TProposal {
  std::optional<double> Number;       // numbers: the shown value (scaled as the item shows it)
  std::optional<uint32_t> Packed;     // numbers with packed fields (ScaleMode 4): the 32 bits
  std::optional<std::string> Text;    // texts: the characters, without the blanks storing adds
  std::optional<int32_t> Selected;    // lists: the entry number, -1 none
  std::optional<uint8_t> Checked;     // check boxes: bit i row i checked
  std::optional<uint8_t> EnabledRows; // check boxes (off-line menus): the rows that exist
  std::optional<char> TitleChar;      // check boxes: how the rows are labelled

  static TProposal OfNumber(double v) { TProposal p; p.Number = v; return p; }
  static TProposal OfPacked(uint32_t v) { TProposal p; p.Packed = v; return p; }
  static TProposal OfText(std::string v) { TProposal p; p.Text = std::move(v); return p; }
  static TProposal OfSelected(int32_t v) { TProposal p; p.Selected = v; return p; }
  static TProposal OfChecked(uint8_t v) { TProposal p; p.Checked = v; return p; }
};

// The rules of one item kind.
struct TItemKindRules {
  const char* Kind;  // "number", "text", "list", "check boxes"
  TFnGroup Group;
  // Whether the item may take the value; the item is not changed.
  TVerdict (*Check)(const TMItem& item, const TProposal& value);
  // Puts a checked value into the item; true when the item's data changed.
  bool (*Apply)(TMItem& item, const TProposal& value);
};

// The rows, one per kind of item that holds a value.
std::span<const TItemKindRules> ItemKindRules();
// The row of an item's kind; null for groups, actions and unknown functions.
const TItemKindRules* RulesFor(const TMItem& item);

// The item's rules on a value; the item is not changed.
TVerdict CheckValue(const TMItem& item, const TProposal& value);
// The gate: the value is checked and, when it holds, put into the item,
// which is marked changed (list.MarkChanged) when it differs. changed (when
// given) tells whether it differed. A refused value leaves the item as it was.
TVerdict ProposeValue(TMItemList& list, TMItem& item, const TProposal& value, bool* changed = nullptr);

// Texts: the characters an item takes (a UTF-8 text is checked as the
// instrument keeps it, one byte a position) and how many.
size_t TextLimit(const TMItem& item);

// Tables: finite numbers, at least two points (an empty table is allowed:
// it clears the table), no more than freePoints points (-1: no bound).
// When everything holds, the points are sorted by X, equal X keeping their
// order; a refused table is left as it was. Only Points[0, Count) count.
TVerdict CheckTable(link::TLinTab& table, int freePoints);
// The same for a list of points as typed or read from a file.
TVerdict CheckTablePoints(std::vector<std::pair<float, float>>& points, int freePoints);
// Numbers read as text for a table point or a number item: finite and
// within the range of a single (1e39 is refused, not stored as infinity).
TVerdict CheckSingle(double value, const std::string& what);

}  // namespace tarvio::config
