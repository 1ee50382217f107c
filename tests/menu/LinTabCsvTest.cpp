// Linearization-table CSV: what a file gives, and every kind of garbage
// refused with its line number before anything reaches an instrument.
#include <gtest/gtest.h>

#include "config/LinTabCsv.h"

namespace tarvio::test {
namespace {

using config::TCsvTable;

// The input mixes CRLF and LF line ends, an empty line and spaces around fields. Header "tab01"
// gives table number 1 and "TAB3" gives table 3, so the case of the header letters and a leading
// zero do not change the number.
TEST(LinTabCsv, TablesPointsAndNames) {
  std::vector<TCsvTable> tables;
  std::string error;
  ASSERT_TRUE(config::ParseLinTabCsv("tab01;Inlet \r\n0;1\r\n\r\n 1.5 ; -2e1 \r\nTAB3\n7\n8;9\n", "f.csv", tables, error))
      << error;
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[0].Number, 1);
  EXPECT_EQ(tables[0].Table.Name, "Inlet");
  EXPECT_EQ(tables[0].Table.Count, 2);
  EXPECT_EQ(tables[0].Table.Points, (std::vector<std::pair<float, float>>{{0, 1}, {1.5f, -20}}));
  EXPECT_EQ(tables[0].PointLines, (std::vector<int>{2, 4}));
  EXPECT_EQ(tables[1].Number, 3);
  EXPECT_EQ(tables[1].Table.Name, "");  // the caller gives the default name
  // The line "7" alone gives the point (7, 7).
  EXPECT_EQ(tables[1].Table.Points, (std::vector<std::pair<float, float>>{{7, 7}, {8, 9}}));  // one number: x = y
}

TEST(LinTabCsv, WrittenTablesParseBackEqual) {
  link::TLinTab a;
  a.Name = "Tab01";
  a.Points = {{-1000000, -5.5f}, {0.125f, 3}, {250.5f, 1e6f}};
  a.Count = 3;
  link::TLinTab empty;
  empty.Name = "none";
  // FormatLinTabCsv takes pairs of table number and table; the table named "none" has no points
  // and Count 0.
  const std::string text = config::FormatLinTabCsv({{1, a}, {2, empty}});
  // The first 44 characters are the header line "Tab01;" plus the name, then the first point with
  // nine decimals on each number.
  EXPECT_EQ(text.substr(0, 44), "Tab01;Tab01\n-1000000.000000000;-5.500000000\n");
  std::vector<TCsvTable> tables;
  std::string error;
  ASSERT_TRUE(config::ParseLinTabCsv(text, "f.csv", tables, error)) << error;
  ASSERT_EQ(tables.size(), 1u);  // a table without points is not written
  EXPECT_EQ(tables[0].Table.Points, a.Points);
}

TEST(LinTabCsv, PointsAreSortedStablyByInput) {
  // Equal inputs are a step of the curve: kept, in the file's order. A
  // byte-order mark before the first header is skipped.
  std::vector<TCsvTable> tables;
  std::string error;
  ASSERT_TRUE(config::ParseLinTabCsv("\xEF\xBB\xBFTab01;a\n5;50\n1;10\n3;30\nTab02;b\n2;1\n2;0\n0;9\n", "f.csv",
                                     tables, error))
      << error;
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[0].Table.Points, (std::vector<std::pair<float, float>>{{1, 10}, {3, 30}, {5, 50}}));
  EXPECT_EQ(tables[0].PointLines, (std::vector<int>{3, 4, 2}));
  // {2, 1} stays before {2, 0} because equal inputs keep the file's order.
  EXPECT_EQ(tables[1].Table.Points, (std::vector<std::pair<float, float>>{{0, 9}, {2, 1}, {2, 0}}));
}

TEST(LinTabCsv, GarbageIsRefusedWithItsLine) {
  std::string big = "Tab01;x\n";
  for (int i = 0; i < 257; ++i) big += std::to_string(i) + ";1\n";
  struct TCase {
    std::string text;
    std::string error;
  } cases[] = {
      {"1;2\n", "f.csv:1: a point before the first table header"},
      {"Tab01;a\n1;2\nx;3\n", "f.csv:3: the input \"x\" is not a number"},
      {"Tab01;a\n1;2\n2;3,5\n", "f.csv:3: the output \"3,5\" is not a number"},
      {"Tab01;a\n1;nan\n", "f.csv:2: the output \"nan\" is not a number"},
      {"Tab01;a\n1;1e39\n", "f.csv:2: the output \"1e39\" is not a number"},
      {"Tab01;a\n\n5;2\nTab02;b\n1;1\n2;2\n", "f.csv:3: table 1 has a single point"},
      {"Tab01;a\n1;2;3\n", "f.csv:2: a point has two numbers"},
      {"Tabx;a\n", "f.csv:1: \"Tabx;a\" is not a table header"},
      {"Tab0;a\n", "f.csv:1: \"Tab0;a\" is not a table header"},
      {"Tab01;a\n1;1\nTab1;b\n", "f.csv:3: table 1 appears twice (first on line 1)"},
      {big, "f.csv:258: table 1 has more than 256 points"},
      {std::string(config::kMaxLinTabCsvBytes + 1, '1'), "f.csv:0: the file is larger than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    std::vector<TCsvTable> tables;
    std::string error;
    EXPECT_FALSE(config::ParseLinTabCsv(c.text, "f.csv", tables, error));
    // Only the prefix is compared, so a message may go on after it, as the size case does with the
    // limit.
    EXPECT_EQ(error.substr(0, c.error.size()), c.error);
    // A refused file yields no tables, even when tables before the bad line were well formed.
    EXPECT_TRUE(tables.empty());
  }
}

}  // namespace
}  // namespace tarvio::test
