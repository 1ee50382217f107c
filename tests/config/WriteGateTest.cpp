/*
 * Checks the write gate that accepts or refuses a value proposed for a menu item before the item
 * is marked changed. TMenu builds one item of each kind as if read from an instrument, with value
 * and description marked read and three rights set. ProposeValue checks the value against the
 * item's kind and limits; on success it stores the value and sets ValueChanged, on refusal it
 * returns a TRefusal with a reason and leaves the item as it was. CheckValue, TextLimit and the
 * table checks CheckTablePoints, CheckTable and CheckSingle are also called directly.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "config/WriteGate.h"

namespace tarvio::config {
namespace {

// One item of each kind, read from an instrument: a number scaled by 1000
// (limits as stored: 0 .. 5000, shown 0 .. 5), a two-character text 'A'..'Z',
// a dynamic list with its second entry switched off, check boxes with rows
// 0..2, and a packed time 23:59.
struct TMenu {
  TFixedMenuHost host;
  TMItemList list{&host};

  // Each item's DataIndex equals its index and it starts with value and description read, so a
  // refusal below comes from the value itself and not from unread limits, which give NotRead.
  TMItem& Add(int16_t index, uint8_t type) {
    TMItem& item = list.Create(index);
    item.DataIndex = index;
    item.SetFunctionType(type);
    item.State = item_state::ValueRead | item_state::DescRead;
    item.Rights = item_rights::Pccf | item_rights::Fcf | item_rights::Hcf;
    return item;
  }
  TMenu() {
    TMItem& n = Add(1, FnType::Number);
    n.Number().SetFromInstrument(0x40, std::bit_cast<uint32_t>(1000.0f), std::bit_cast<uint32_t>(0.0f),
                                 std::bit_cast<uint32_t>(5000.0f));
    TMItem& t = Add(2, FnType::Description);
    // At most two characters from 'A' to 'Z'; MinChar is then lowered to a blank, so "V " passes
    // while "a" still lies above the range.
    t.Text() = {"mA", 'A', 'Z', 2};
    t.Text().MinChar = ' ';
    TMItem& l = Add(3, FnType::List);
    l.List().ListRef = 0x80;
    // Entry B has no enabled flag, so index 1 is refused as not offered, while 0, 2 and -1 for no
    // entry pass.
    l.List().Entries = {{"A", kEntryEnabled}, {"B", 0}, {"C", kEntryEnabled}};
    TMItem& c = Add(4, FnType::CheckboxList);
    // Rows 0 to 2 exist: 0x05 checks rows 0 and 2, and 0x08 names row 3, which does not exist.
    c.Checks().EnabledRows = 0x07;
    TMItem& p = Add(5, FnType::DateTime);
    // The packed time's maximum is 0x173B, so 0x173B itself passes and 0x1800 lies past it.
    p.Number().SetFromInstrument(0x07, 0x0A1E, 0, 0x173B);
    // An action item takes no value of any kind, so even a plain number is the wrong type.
    Add(6, FnType::Executive);
  }
  TMItem& At(int i) { return *list.Get(i); }
};

TEST(WriteGate, EveryKindRefusesWhatBreaksItsRulesAndLeavesTheItem) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    int item;
    TProposal value;
    TRefusal refusal;
  };
  // Worked numbers: 5.001 is 5001 at scale 1000, past the stored 5000; 1e39 exceeds the largest
  // single, about 3.4e38, and counts as not finite like infinity and NaN.
  const Case cases[] = {
      {"number in range", 1, TProposal::OfNumber(4.5), TRefusal::None},
      {"number above the stored limit", 1, TProposal::OfNumber(5.001), TRefusal::OutOfRange},
      {"number +inf", 1, TProposal::OfNumber(inf), TRefusal::NotFinite},
      {"number NaN", 1, TProposal::OfNumber(std::nan("")), TRefusal::NotFinite},
      {"number beyond a single", 1, TProposal::OfNumber(1e39), TRefusal::NotFinite},
      {"number given a text", 1, TProposal::OfText("5"), TRefusal::WrongType},
      {"text within two", 2, TProposal::OfText("V "), TRefusal::None},
      {"text longer than the item keeps", 2, TProposal::OfText("ABC"), TRefusal::TooLong},
      {"text with a control byte", 2, TProposal::OfText("A\x01"), TRefusal::BadCharacter},
      {"text with an 8-bit byte", 2, TProposal::OfText("\xC3\xA9"), TRefusal::BadCharacter},
      {"text outside MinChar..MaxChar", 2, TProposal::OfText("a"), TRefusal::BadCharacter},
      {"list entry", 3, TProposal::OfSelected(2), TRefusal::None},
      {"list none", 3, TProposal::OfSelected(-1), TRefusal::None},
      {"list past the entries", 3, TProposal::OfSelected(3), TRefusal::OutOfRange},
      {"list entry not offered", 3, TProposal::OfSelected(1), TRefusal::NotAllowed},
      {"rows within EnabledRows", 4, TProposal::OfChecked(0x05), TRefusal::None},
      {"a row that does not exist", 4, TProposal::OfChecked(0x08), TRefusal::OutOfRange},
      {"packed time in range", 5, TProposal::OfPacked(0x173B), TRefusal::None},
      {"packed 24:00", 5, TProposal::OfPacked(0x1800), TRefusal::OutOfRange},
      {"packed given a plain number", 5, TProposal::OfNumber(1), TRefusal::WrongType},
      {"an action", 6, TProposal::OfNumber(1), TRefusal::WrongType},
  };
  for (const Case& c : cases) {
    // A fresh menu for every case, so a value accepted in one case cannot change what the next
    // case starts from.
    TMenu m;
    TMItem& item = m.At(c.item);
    // The copy lets each refusal be checked to leave the state and the value of the item's kind as
    // they were.
    const TMItem before = item;
    const TVerdict v = ProposeValue(m.list, item, c.value);
    EXPECT_EQ(v.Refusal, c.refusal) << c.what << ": " << v.Reason;
    if (c.refusal == TRefusal::None) {
      EXPECT_TRUE(item.State & item_state::ValueChanged) << c.what;
      continue;
    }
    EXPECT_FALSE(v.Reason.empty()) << c.what;
    EXPECT_EQ(item.State, before.State) << c.what;
    if (item.IsText()) EXPECT_EQ(item.Text().Text, before.Text().Text) << c.what;
    if (item.IsNumber()) EXPECT_EQ(item.Number().InstrumentValueBits(), before.Number().InstrumentValueBits()) << c.what;
    if (item.IsList()) EXPECT_EQ(item.List().Selected, before.List().Selected) << c.what;
    if (item.IsCheckBoxes()) EXPECT_EQ(item.Checks().Checked, before.Checks().Checked) << c.what;
  }
}

TEST(WriteGate, LimitsMustBeKnownAndTheSameValueIsNoChange) {
  TMenu m;
  TMItem& text = m.At(2);
  // Without DescRead the text's limits are not known, and even "V", which passes otherwise, is
  // refused.
  text.State &= ~item_state::DescRead;
  EXPECT_EQ(CheckValue(text, TProposal::OfText("V")).Refusal, TRefusal::NotRead);
  // An item of no instrument length keeps the file format's eleven.
  text.State |= item_state::DescRead;
  text.Text().TextLength = 0;
  // A TextLength of 0 does not mean no room: the limit is then kMaxItemText.
  EXPECT_EQ(TextLimit(text), kMaxItemText);

  bool changed = true;
  // The number item already shows 1.0, so the proposal is accepted but reports no change and sets
  // no ValueChanged.
  EXPECT_TRUE(ProposeValue(m.list, m.At(1), TProposal::OfNumber(1.0), &changed));
  EXPECT_FALSE(changed);
  EXPECT_FALSE(m.At(1).State & item_state::ValueChanged);
}

TEST(WriteGate, TablesNeedFinitePointsTwoOrMoreWithinTheRoomAndAreSortedStably) {
  using P = std::vector<std::pair<float, float>>;
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    P points;
    int room;
    TRefusal refusal;
  };
  // An empty list is accepted and clears the table, a single point is too few, and three points
  // with room for two are refused as NoRoom.
  const Case cases[] = {
      {"empty clears the table", {}, 0, TRefusal::None},
      {"one point", {{1, 1}}, -1, TRefusal::TooFewPoints},
      {"+inf", {{0, 0}, {inf, 1}}, -1, TRefusal::NotFinite},
      {"NaN", {{0, 0}, {1, std::nanf("")}}, -1, TRefusal::NotFinite},
      {"past the free points", {{0, 0}, {1, 1}, {2, 2}}, 2, TRefusal::NoRoom},
  };
  for (const Case& c : cases) {
    P points = c.points;
    EXPECT_EQ(CheckTablePoints(points, c.room).Refusal, c.refusal) << c.what;
    // A refused list must come back exactly as given, unsorted.
    if (c.refusal != TRefusal::None) EXPECT_EQ(points, c.points) << c.what;
  }
  // Unsorted: sorted by X; equal X keep their order (a step in the curve).
  link::TLinTab table;
  table.Points = {{3, 30}, {1, 10}, {2, 21}, {2, 20}, {9, 99}};
  table.Count = 4;
  // Only the first Count points are sorted: the fifth, (9, 99), stays last, and (2, 21) keeps its
  // place before (2, 20).
  ASSERT_TRUE(CheckTable(table, 4));
  EXPECT_EQ(table.Points, (P{{1, 10}, {2, 21}, {2, 20}, {3, 30}, {9, 99}}));
  // -3.4e38 still fits a single; 1e39 does not.
  EXPECT_EQ(CheckSingle(1e39, "X").Refusal, TRefusal::NotFinite);
  EXPECT_TRUE(CheckSingle(-3.4e38, "X"));
}

}  // namespace
}  // namespace tarvio::config
