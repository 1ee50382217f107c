/*
 * Exercises the menu description parser and the simulated instrument image built from a parsed
 * description. Shipped menus must load with their generation, size and depth. Parse errors must
 * start with "file:line:" and carry a message. An image too large for program memory must be
 * refused while it is built. Parameter answers must give table addresses that differ by
 * generation, and the pre- and post-functions must move a value between an item's EEPROM slot and
 * the work area.
 */
#include <gtest/gtest.h>

#include "MenuRig.h"

namespace tarvio::test {
namespace {

TEST(MenuDescription, ShippedMenusHaveTheirSize) {
  // The uni description is second generation, has at least 100 items and nests at least three
  // levels below the top; the thermometer menu is first generation.
  const auto uni = sim::LoadMenuDecl(MenuFile("uni-process-indicator.menu"));
  EXPECT_EQ(uni.Generation, 2);
  EXPECT_GE(uni.Items.size(), 100u);
  int deepest = 0;
  for (const auto& x : uni.Items) deepest = std::max(deepest, x.Level);
  EXPECT_GE(deepest, 3);
  EXPECT_EQ(sim::LoadMenuDecl(MenuFile("thermometer-gen1.menu")).Generation, 1);
}

TEST(MenuDescription, ErrorsNameFileAndLine) {
  const std::string head = "generation 2\ntext-length 6\n";
  struct {
    std::string text;
    const char* where;
    const char* message;
  } cases[] = {
      {head + "group \"A|B\"\n  number \"X|Y\" value=abc\n", "m.menu:4:", "expected a number"},
      {head + "frobnicate 1\n", "m.menu:3:", "unknown keyword"},
      {head + "number \"A|B\" colour=red\n", "m.menu:3:", "unknown attribute"},
      {head + "number \"TOOLONGTITLE|B\"\n", "m.menu:3:", "longer than 6"},
      {head + "number \"AB\"\n", "m.menu:3:", "two languages"},
      {head + "list \"A|B\" list=none\n", "m.menu:3:", "no text list named"},
      {head + "textlist l\n  entry 300 \"A|B\"\n", "m.menu:4:", "outside 0..255"},
      {head + "textlist l\n  entry 0 \"A|B\"\nlist \"X|Y\" list=l value=4\n", "m.menu:5:", "selected entry"},
      // The instrument stores a choice as the entry's number: values count from 0.
      {head + "textlist l\n  entry 0 \"A|B\"\n  entry 3 \"C|D\"\n", "m.menu:5:", "entry value 3 at position 1"},
      {head + "number \"A|B\"\n  number \"C|D\"\n", "m.menu:4:", "only groups hold items"},
      {head + "group \"A|B\" value=3\n", "m.menu:3:", "a group has no value"},
      {head + "text \"A|B\" value=\"ABC\"\n", "m.menu:3:", "holds 2 characters"},
      {head + "number \"A|B\" rs=4LX\n", "m.menu:3:", "two characters"},
      {head + "number \"A|B\" title=\"unterminated\n", "m.menu:3:", "unterminated"},
      {"generation 1\ntextlist l dynamic\n", "m.menu:2:", "no dynamic lists"},
      {head, "m.menu:", "no items"},
  };
  for (const auto& c : cases) {
    try {
      sim::ParseMenuDecl(c.text, "m.menu");
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const sim::EMenuDeclError& e) {
      const std::string m = e.what();
      // rfind with position 0 matches only at the start, so the message must begin with the file
      // and line.
      EXPECT_EQ(m.rfind(c.where, 0), 0u) << m;
      EXPECT_NE(m.find(c.message), std::string::npos) << m;
    }
  }
  // A file that cannot be read says why.
  try {
    sim::LoadMenuDecl("/nonexistent/m.menu");
    ADD_FAILURE() << "loaded";
  } catch (const sim::EMenuDeclError& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/m.menu:0: Cannot open"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("No such file"), std::string::npos) << e.what();
  }
}

TEST(MenuImage, DescriptionTooLargeForTheMemoryIsRefused) {
  // 1000 items of 85 bytes: the menu table alone runs past 64 KiB.
  std::string text = "generation 2\ntext-length 40\n";
  for (int i = 0; i < 1000; ++i) text += "number \"N" + std::to_string(i) + "|N\"\n";
  // Parsing succeeds; only building the image checks the sizes against program memory.
  const sim::TMenuDecl d = sim::ParseMenuDecl(text, "big.menu");
  try {
    sim::TMenuImage image(d);
    ADD_FAILURE() << "built";
  } catch (const sim::EMenuDeclError& e) {
    const std::string m = e.what();
    EXPECT_EQ(m.rfind("big.menu:0: the menu tables do not fit the program memory", 0), 0u) << m;
    EXPECT_NE(m.find("MenuTab"), std::string::npos) << m;
  }
}

TEST(MenuImage, ParameterAnswersPointAtTheTables) {
  const auto g2 = sim::TMenuImage(sim::LoadMenuDecl(MenuFile("uni-process-indicator.menu")));
  EXPECT_EQ(g2.Params.count(0x01), 0u);  // second generation: no EEPROM variable table
  EXPECT_EQ(g2.Params.count(0x02), 0u);  // 10-bit links
  // In the second generation parameter 0x10 answers the MenuTab address and 0x04 the DataTabIndex
  // address.
  EXPECT_EQ(g2.Params.at(0x10), g2.Table("MenuTab")->Address);
  EXPECT_EQ(g2.Params.at(0x04), g2.Table("DataTabIndex")->Address);
  const auto g1 = sim::TMenuImage(sim::LoadMenuDecl(MenuFile("thermometer-gen1.menu")));
  // In the first generation MenuTab comes from parameter 0x02 and DataTabFce from 0x05, and 0x10
  // is not answered.
  EXPECT_EQ(g1.Params.at(0x02), g1.Table("MenuTab")->Address);
  EXPECT_EQ(g1.Params.at(0x05), g1.Table("DataTabFce")->Address);
  EXPECT_EQ(g1.Params.count(0x10), 0u);
}

TEST(MenuImage, PreAndPostFunctionsMoveTheValueThroughTheWorkArea) {
  sim::TMenuImage image(sim::LoadMenuDecl(MenuFile("uni-process-indicator.menu")));
  // ByPath takes titles joined by ':' from the top level down.
  const int filter = image.Decl().ByPath("KONFIG:VSTUP:FILTR")->Index;
  ASSERT_TRUE(image.PreFunction(filter));
  // Memory is indexed by memory type, and the work area lives in the memory of WorkType.
  auto& work = image.Memory[static_cast<size_t>(image.WorkType())];
  // 10.0f big-endian
  EXPECT_EQ(work[image.WorkValue], 0x41);
  EXPECT_EQ(work[image.WorkValue + 1], 0x20);
  work[image.WorkValue] = 0x42;  // 40.0f
  // The post-function with argument 1 copies the work value back to the item's EEPROM slot, so the
  // slot's first byte becomes 0x42.
  ASSERT_TRUE(image.PostFunction(filter, 1));
  EXPECT_EQ(image.Memory[static_cast<size_t>(image.EepromType())][image.SlotAddress(filter)], 0x42);
  EXPECT_FALSE(image.PreFunction(image.Decl().ByPath("KONFIG")->Index));  // a group has no function
}

}  // namespace
}  // namespace tarvio::test
