// The table editor's rules: grid rows taken over as points, the table
// protection judged per access level, and the protection buttons.
#include <gtest/gtest.h>

#include "config/SessionTables.h"

namespace tarvio::config {
namespace {

using Points = std::vector<std::pair<float, float>>;

// Copies only the first Count points, so points left past Count by an earlier, longer commit stay
// out of the comparison.
Points Used(const link::TLinTab& t) { return Points(t.Points.begin(), t.Points.begin() + t.Count); }

TEST(CommitGrid, SortsByXKeepingEqualXInOrderAndSkipsEmptyRows) {
  link::TLinTab t;
  // The row of a blank and an empty cell counts as empty and is skipped, not refused.
  ASSERT_TRUE(CommitGrid({{"5", "50"}, {" ", ""}, {"1", "10"}, {"3", "30"}}, true, TTableKind::Regular, t).ok);
  EXPECT_EQ(Used(t), (Points{{1, 10}, {3, 30}, {5, 50}}));
  // Three rules at once: a comma is read as the decimal point, blanks around a cell are dropped,
  // and the stable sort keeps (2, 1) before (2, 0) as typed.
  ASSERT_TRUE(CommitGrid({{"2", "1"}, {"2", "0"}, {"1,5", " -4 "}}, true, TTableKind::Regular, t).ok);
  EXPECT_EQ(Used(t), (Points{{1.5f, -4}, {2, 1}, {2, 0}}));
}

TEST(CommitGrid, RefusesWhatIsNoNumberOrASinglePointAndKeepsTheTable) {
  link::TLinTab t;
  ASSERT_TRUE(CommitGrid({{"1", "1"}, {"2", "2"}}, true, TTableKind::Regular, t).ok);
  struct Case {
    std::vector<TGridRow> rows;
    int row, column;
    uint32_t error;
  };
  // Each case gives the cell the commit points at, or -1 for both when no single cell is at fault,
  // as with a lone point; after every refusal the table must still hold its two earlier points.
  const Case cases[] = {
      {{{"1", "1"}, {"x", "2"}}, 1, 1, 0x503000C},
      {{{"1", "1"}, {"2", ""}}, 1, 2, 0x503000D},
      {{{"", "3"}}, 0, 1, 0x503000C},
      {{{"7", "7"}}, -1, -1, 0x5030017},
      {{{"1", "1"}, {"1e39", "2"}}, 1, 1, 0x503000C},  // beyond a single: never stored as infinity
      {{{"1", "1"}, {"2", "-1e39"}}, 1, 2, 0x503000D},
  };
  for (const auto& c : cases) {
    const TGridCommit r = CommitGrid(c.rows, true, TTableKind::Regular, t);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.row, c.row);
    EXPECT_EQ(r.column, c.column);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(Used(t), (Points{{1, 1}, {2, 2}}));
  }
  // Not strict (the Delete key): the single point is kept.
  ASSERT_TRUE(CommitGrid({{"7", "7"}}, false, TTableKind::Regular, t).ok);
  EXPECT_EQ(Used(t), (Points{{7, 7}}));
}

TEST(CommitGrid, AnEmptyGridEmptiesARegularTableAndResetsAnMfTable) {
  link::TLinTab regular, mf;
  // Both tables start with two points so the checks can tell an emptied table from one that kept
  // its points.
  regular.Count = mf.Count = 2;
  regular.Points = mf.Points = {{1, 1}, {2, 2}};
  ASSERT_TRUE(CommitGrid({{"", ""}}, true, TTableKind::Regular, regular).ok);
  EXPECT_EQ(regular.Count, 0);
  ASSERT_TRUE(CommitGrid({{"", ""}}, true, TTableKind::Mf, mf).ok);
  // An emptied Mf table is not left with zero points but gets the two points at minus and plus one
  // million.
  EXPECT_EQ(Used(mf), (Points{{-1000000, -1000000}, {1000000, 1000000}}));
}

TEST(TableAccess, FollowsTheInstrumentsValueForTheGrantedLevel) {
  using A = TTableAccess;
  struct Case {
    int32_t value, level;
    A access;
    bool invalid;
  };
  // From the cases: 3 hides the table at level 1 yet leaves it editable at level 2, 7 is editable
  // at level 3 and at level -1, and 0x05 at level 1 and 8 at level 3 set the invalid flag.
  const Case cases[] = {
      {-1, 1, A::Editable, false},  // no protection
      {0, 1, A::Editable, false},   {2, 1, A::ReadOnly, false}, {3, 1, A::Hidden, false},
      {4, 2, A::Hidden, false},     {3, 2, A::Editable, false}, {7, 3, A::Editable, false},
      {7, -1, A::Editable, false},  {0, 0, A::Hidden, false},   {0x05, 1, A::Hidden, true},
      {8, 3, A::Hidden, true},
  };
  for (const auto& c : cases) {
    bool invalid = false;
    const A a = TableAccessFor(c.value, c.level, invalid);
    EXPECT_EQ(invalid, c.invalid) << c.value << " at level " << c.level;
    // The access returned for an invalid value is not checked.
    if (!c.invalid) {
      EXPECT_EQ(a, c.access) << c.value << " at level " << c.level;
    }
  }
}

TEST(TableAccess, TheLevelOneButtonCyclesAndTheCodeAddsTheBits) {
  uint8_t bits = 0;
  // From 0 the button steps to 3, then to 2, then back to 0.
  bits = NextUserProtection(bits);
  EXPECT_EQ(bits, 3);
  bits = NextUserProtection(bits);
  EXPECT_EQ(bits, 2);
  EXPECT_EQ(NextUserProtection(bits), 0);
  // The first argument adds 4 to the bits: 3 becomes 7 and 0 becomes 4, while without it 2 stays
  // 2.
  EXPECT_EQ(TableAccessCode(true, 3), 7);
  EXPECT_EQ(TableAccessCode(false, 2), 2);
  EXPECT_EQ(TableAccessCode(true, 0), 4);
}

}  // namespace
}  // namespace tarvio::config
