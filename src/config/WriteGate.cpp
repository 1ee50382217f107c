/*
 * Checks values proposed for menu items and linearization tables, and stores item values that
 * pass. Each kind of item that holds a value has one row in kRules with a Check and an Apply
 * function. RulesFor finds the row by the item's group, CheckValue runs Check, and ProposeValue
 * runs Apply only after Check has passed, marking the item changed in its list when Apply reports
 * a difference. Table points go through CheckTablePoints, which sorts them only once every test
 * holds; CheckTable copies the counted points out and writes them back only on success.
 */
#include "config/WriteGate.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>

#include "config/NumberText.h"

namespace tarvio::config {

namespace {

// Two uppercase hex digits of the low byte, so 0x1B gives "1B" and 0x1FF gives "FF". The 8-byte
// buffer easily holds them with the terminator.
std::string Hex2(unsigned v) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%.2X", v & 0xFFu);
  return buffer;
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// A proposal that carries a field of another kind than the item's.
TVerdict OtherKind(const TMItem& item, const char* kind) {
  // The reason names the item's own function type, so the user sees why the proposal's fields do
  // not fit it.
  return TVerdict::Refused(TRefusal::WrongType, "the item is " + std::string(FunctionTypeName(item.FunctionType())) +
                                                    " and takes " + kind);
}

// A packed or a plain number field marks a number proposal. Which one the item accepts is decided
// later, in CheckNumber.
bool HasNumberFields(const TProposal& v) { return v.Number || v.Packed; }
bool HasCheckFields(const TProposal& v) { return v.Checked || v.EnabledRows || v.TitleChar; }

TVerdict NeedsLimits(const TMItem& item) {
  // Limits are known only after the item's description was read. Each Check calls this after its
  // kind test, so a proposal of the wrong kind is reported as WrongType, not NotRead.
  if (item.State & item_state::DescRead) return {};
  return TVerdict::Refused(TRefusal::NotRead, "the item's limits were not read yet");
}

// --- numbers ---

TVerdict CheckNumber(const TMItem& item, const TProposal& v) {
  // Any text, list or check-box field, or no number field at all, is another kind. A proposal with
  // both Number and Packed passes this test and is sorted out by the packed test below.
  if (v.Text || v.Selected || HasCheckFields(v) || !HasNumberFields(v)) return OtherKind(item, "a number");
  if (TVerdict r = NeedsLimits(item); !r) return r;
  const TNumberData& n = item.Number();
  if (n.Packed()) {
    // A packed item accepts only Packed, so a plain Number sent to it is refused here.
    if (!v.Packed) return OtherKind(item, "a packed time or date, not a plain number");
    // Without a known layout, neither the range test nor the message can be done.
    if (!HasPackedLayout(n.PackedMax))
      return TVerdict::Refused(TRefusal::NotAllowed, "the item's time or date layout is unknown to the program");
    if (!PackedInRange(item, *v.Packed)) {
      // A copy holding the proposed value lets FormatPacked show it in the item's own layout,
      // while the item itself stays untouched.
      TMItem shown = item;
      shown.Number().PackedValue = *v.Packed;
      return TVerdict::Refused(TRefusal::OutOfRange, FormatPacked(shown, TPackedWhat::Value) + " is outside " +
                                                         FormatPacked(item, TPackedWhat::Lowest) + " .. " +
                                                         FormatPacked(item, TPackedWhat::Highest));
    }
    return {};
  }
  if (!v.Number) return OtherKind(item, "a plain number, not a packed time or date");
  // NaN, infinities and magnitudes above FLT_MAX are refused before the cast to float, so the cast
  // cannot overflow.
  if (TVerdict r = CheckSingle(*v.Number, "the value"); !r) return r;
  // The limits are as the instrument stores them: compare the stored value.
  const float stored = InstrumentFromShown(n.ScaleMode, static_cast<float>(*v.Number));
  // Converting to the stored form can still give a non-finite number from a finite shown one; that
  // value is refused here instead of being compared.
  if (!std::isfinite(stored))
    return TVerdict::Refused(TRefusal::NotFinite, NumberText(*v.Number) + " does not fit the instrument's number");
  // Limits of 0 and 0 mean no range applies. The test runs in stored units, and the message
  // converts both limits back to shown units so the user sees the same scale they typed.
  if (!(n.MinValue == 0 && n.MaxValue == 0) && !(n.MinValue <= stored && stored <= n.MaxValue))
    return TVerdict::Refused(TRefusal::OutOfRange, NumberText(*v.Number) + " is outside " +
                                                       NumberText(ShownFromInstrument(n.ScaleMode, n.MinValue)) +
                                                       " .. " + NumberText(ShownFromInstrument(n.ScaleMode, n.MaxValue)));
  return {};
}

bool ApplyNumber(TMItem& item, const TProposal& v) {
  TNumberData& n = item.Number();
  // Runs only after CheckNumber, so the field that matches the item's packing is the one that is
  // set.
  if (n.Packed()) {
    const bool changed = n.PackedValue != *v.Packed;
    n.PackedValue = *v.Packed;
    return changed;
  }
  const float f = static_cast<float>(*v.Number);
  const bool changed = n.Value != f;
  n.Value = f;
  return changed;
}

// --- texts ---

// The instrument keeps one byte a position, shown by its own display: the
// program's texts are UTF-8, so a byte above 0x7F is part of a character the
// instrument would show as something else. Control bytes are never shown.
TVerdict CheckText(const TMItem& item, const TProposal& v) {
  if (!v.Text || HasNumberFields(v) || v.Selected || HasCheckFields(v)) return OtherKind(item, "a text");
  if (TVerdict r = NeedsLimits(item); !r) return r;
  const std::string& t = *v.Text;
  const TTextData& d = item.Text();
  // MinChar and MaxChar are compared as unsigned bytes. Both at 0 means no character range applies
  // beyond the tests below.
  const unsigned lo = static_cast<unsigned char>(d.MinChar), hi = static_cast<unsigned char>(d.MaxChar);
  for (size_t i = 0; i < t.size(); ++i) {
    const unsigned c = static_cast<unsigned char>(t[i]);
    // Positions in the reason count from 1, so a tab at index 0 is reported as 0x09 at position 1.
    if (c < 0x20 || c == 0x7F)
      return TVerdict::Refused(TRefusal::BadCharacter, "the text holds the control byte 0x" + Hex2(c) +
                                                           " at position " + std::to_string(i + 1));
    if (c >= 0x80) {
      // The continuation bytes (10xxxxxx) that follow the lead byte are gathered so the whole
      // UTF-8 character is quoted. For example, 'é' is the two bytes C3 A9 and is reported with
      // byte 0xC3.
      size_t n = 1;
      while (i + n < t.size() && (static_cast<unsigned char>(t[i + n]) & 0xC0) == 0x80) ++n;
      return TVerdict::Refused(TRefusal::BadCharacter, "the character '" + t.substr(i, n) + "' (byte 0x" + Hex2(c) +
                                                           ") is not one the instrument shows");
    }
    // With MinChar '0' and MaxChar '9', 'A' (0x41) is above 0x39 and is refused.
    if ((lo || hi) && (c < lo || c > hi))
      return TVerdict::Refused(TRefusal::BadCharacter, "the character '" + t.substr(i, 1) + "' is outside '" +
                                                           std::string(1, d.MinChar) + "' .. '" +
                                                           std::string(1, d.MaxChar) + "'");
  }
  // Length is tested after the characters, so a text that is both too long and holds a bad
  // character is reported for the character.
  const size_t limit = TextLimit(item);
  if (t.size() > limit)
    return TVerdict::Refused(TRefusal::TooLong, Quoted(t) + " is longer than the " + std::to_string(limit) +
                                                    " characters the item keeps");
  return {};
}

bool ApplyText(TMItem& item, const TProposal& v) {
  const bool changed = item.Text().Text != *v.Text;
  item.Text().Text = *v.Text;
  return changed;
}

// --- lists ---

TVerdict CheckList(const TMItem& item, const TProposal& v) {
  if (!v.Selected || HasNumberFields(v) || v.Text || HasCheckFields(v)) return OtherKind(item, "an entry of its list");
  if (TVerdict r = NeedsLimits(item); !r) return r;
  // -1 means no entry and passes the range test. Entries count from 0, so with 3 entries only -1
  // to 2 are accepted.
  const int32_t g = *v.Selected;
  // A signed 64-bit count keeps g >= count and count - 1 free of unsigned wrap-around. An empty
  // list therefore accepts only -1, and the message reads "0 .. -1".
  const auto count = static_cast<int64_t>(item.List().Entries.size());
  if (g < -1 || g >= count)
    return TVerdict::Refused(TRefusal::OutOfRange, "entry " + std::to_string(g) + " is outside the list's " +
                                                       std::to_string(count) + " entries (0 .. " +
                                                       std::to_string(count - 1) + ")");
  // A dynamic list accepts only the entries it offers now. The reason names the entry by the first
  // language part of its text.
  if (g >= 0 && IsDynamicList(item) && !EntryEnabled(item, g))
    return TVerdict::Refused(TRefusal::NotAllowed, "entry " + std::to_string(g) + " (" +
                                                       FirstLanguagePart(item.List().Entries[static_cast<size_t>(g)].Text) +
                                                       ") is not offered now");
  return {};
}

bool ApplyList(TMItem& item, const TProposal& v) {
  const bool changed = item.List().Selected != *v.Selected;
  item.List().Selected = *v.Selected;
  return changed;
}

// --- check boxes ---

TVerdict CheckBoxes(const TMItem& item, const TProposal& v) {
  if (!HasCheckFields(v) || HasNumberFields(v) || v.Text || v.Selected) return OtherKind(item, "check-box rows");
  if (TVerdict r = NeedsLimits(item); !r) return r;
  // Fields that are not proposed fall back to the item's current values, so Checked alone is
  // tested against the rows the item already has.
  const uint8_t rows = v.EnabledRows.value_or(item.Checks().EnabledRows);
  const uint8_t checked = v.Checked.value_or(item.Checks().Checked);
  // Checked bits outside the rows are refused. For example, Checked 0x05 with rows 0x03 leaves
  // 0x04 set and fails. A proposal without Checked is not tested against the current checks.
  if (v.Checked && (checked & ~rows))
    return TVerdict::Refused(TRefusal::OutOfRange, "rows 0x" + Hex2(checked) + " are checked, but only rows 0x" +
                                                       Hex2(rows) + " exist");
  if (v.TitleChar) {
    const auto c = static_cast<unsigned char>(*v.TitleChar);
    // Only printable ASCII from 0x20 to 0x7E is accepted as a label character.
    if (c < 0x20 || c >= 0x7F)
      return TVerdict::Refused(TRefusal::BadCharacter, "the row label character 0x" + Hex2(c) + " is not one");
  }
  return {};
}

bool ApplyBoxes(TMItem& item, const TProposal& v) {
  TCheckData& d = item.Checks();
  // The copy taken before the fields are set is what the change test compares against.
  const TCheckData was = d;
  if (v.EnabledRows) d.EnabledRows = *v.EnabledRows;
  if (v.TitleChar) d.TitleChar = *v.TitleChar;
  if (v.Checked) d.Checked = *v.Checked;
  return d.EnabledRows != was.EnabledRows || d.TitleChar != was.TitleChar || d.Checked != was.Checked;
}

// One row per kind of value item. RulesFor returns the first row with the item's group, so each
// group may appear only once.
constexpr TItemKindRules kRules[] = {
    {"number", TFnGroup::Numbers, CheckNumber, ApplyNumber},
    {"text", TFnGroup::Texts, CheckText, ApplyText},
    {"list", TFnGroup::Lists, CheckList, ApplyList},
    {"check boxes", TFnGroup::CheckBoxes, CheckBoxes, ApplyBoxes},
};

}  // namespace

const char* RefusalText(TRefusal refusal) {
  switch (refusal) {
    case TRefusal::None: return "accepted";
    case TRefusal::NotFound: return "not found";
    case TRefusal::Unreadable: return "unreadable value";
    case TRefusal::WrongType: return "wrong type";
    case TRefusal::NotRead: return "not read";
    case TRefusal::NotFinite: return "not a finite number";
    case TRefusal::OutOfRange: return "out of range";
    case TRefusal::TooLong: return "too long";
    case TRefusal::BadCharacter: return "character not allowed";
    case TRefusal::NotAllowed: return "not allowed";
    case TRefusal::TooFewPoints: return "too few points";
    case TRefusal::NoRoom: return "no room";
  }
  // Reached only for a value outside the listed enumerators.
  return "refused";
}

std::span<const TItemKindRules> ItemKindRules() { return kRules; }

const TItemKindRules* RulesFor(const TMItem& item) {
  const TFnGroup group = item.Group();
  for (const TItemKindRules& row : kRules)
    if (row.Group == group) return &row;
  return nullptr;
}

// A TextLength of 0 means the item sets no limit, so kMaxItemText applies. Otherwise the smaller
// of the two applies; for example, 8 gives 8 when kMaxItemText is larger.
size_t TextLimit(const TMItem& item) {
  const uint8_t n = item.Text().TextLength;
  return n > 0 ? std::min<size_t>(n, kMaxItemText) : kMaxItemText;
}

TVerdict CheckValue(const TMItem& item, const TProposal& value) {
  // Group items hold no value and are refused before any rule lookup.
  const TItemKindRules* rules = item.IsGroup() ? nullptr : RulesFor(item);
  if (!rules)
    return TVerdict::Refused(TRefusal::WrongType, std::string("the item is ") + FunctionTypeName(item.FunctionType()) +
                                                      " and holds no value");
  return rules->Check(item, value);
}

TVerdict ProposeValue(TMItemList& list, TMItem& item, const TProposal& value, bool* changed) {
  if (changed) *changed = false;
  TVerdict verdict = CheckValue(item, value);
  // A refused value returns before Apply, so the item and its list are left exactly as they were.
  if (!verdict) return verdict;
  // RulesFor cannot return null here, because CheckValue has just found the same row for this
  // item.
  const bool differs = RulesFor(item)->Apply(item, value);
  if (differs) list.MarkChanged(item);
  // changed is set only after Apply, so on a refusal the caller still sees the false set at the
  // start.
  if (changed) *changed = differs;
  return verdict;
}

TVerdict CheckSingle(double value, const std::string& what) {
  // The FLT_MAX bound refuses finite doubles that a float cannot hold, such as 1e39, instead of
  // letting them become infinity.
  if (!std::isfinite(value) || std::fabs(value) > static_cast<double>(FLT_MAX))
    return TVerdict::Refused(TRefusal::NotFinite, what + " " + (std::isnan(value) ? std::string("is not a number")
                                                                                  : NumberText(value) +
                                                                                        " is not a finite single"));
  return {};
}

TVerdict CheckTablePoints(std::vector<std::pair<float, float>>& points, int freePoints) {
  for (size_t i = 0; i < points.size(); ++i) {
    const auto [x, y] = points[i];
    // A point that is not finite is reported from 0 in Point and from 1 in the reason.
    if (!std::isfinite(x) || !std::isfinite(y))
      return TVerdict::Refused(TRefusal::NotFinite, "point " + std::to_string(i + 1) + " is not a pair of finite numbers",
                               static_cast<int>(i));
  }
  // Zero points pass, and storing them clears the table; a single point is refused.
  if (points.size() == 1)
    return TVerdict::Refused(TRefusal::TooFewPoints, "a table needs at least two points (or none)", 0);
  // freePoints of -1 means no bound. Point then carries freePoints, the index of the first point
  // that has no room; for example, 5 points with 3 free gives Point 3, the fourth point.
  if (freePoints >= 0 && points.size() > static_cast<size_t>(freePoints))
    return TVerdict::Refused(TRefusal::NoRoom, std::to_string(points.size()) + " points, but only " +
                                                   std::to_string(freePoints) + " are free",
                             freePoints);
  // Equal X keep their order.
  std::stable_sort(points.begin(), points.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return {};
}

TVerdict CheckTable(link::TLinTab& table, int freePoints) {
  // Count may be negative or larger than Points, so n is clamped to the range 0 to Points.size().
  // For example, Count 12 with 10 points gives 10, and Count -1 gives 0.
  const size_t n = std::min(table.Points.size(), static_cast<size_t>(std::max(table.Count, 0)));
  std::vector<std::pair<float, float>> points(table.Points.begin(), table.Points.begin() + static_cast<ptrdiff_t>(n));
  TVerdict verdict = CheckTablePoints(points, freePoints);
  if (!verdict) return verdict;
  // Points are written back only on success, so a refused table keeps its old order. Points past n
  // are never touched.
  std::copy(points.begin(), points.end(), table.Points.begin());
  return verdict;
}

}  // namespace tarvio::config
