/*
 * Checks the menu text database that turns instrument menu titles and list entries into texts,
 * images and hints for a chosen language and display type. Most tests build a small file in memory
 * with Line and load it through LoadFromBytes after four header lines; one fixture loads the menu
 * file of the build's data folder. Translations are asked for with TranslateTitle and
 * TranslateText, and the menu helpers TranslateItem, FindItemByPath, ShownTitle and ItemValueText
 * use a loaded database together with an item list. Failed loads, damaged lines with their
 * warnings and log lines, and the helpers FoldCase, SplitValueColumns, SplitLines and
 * SplitImageTag are checked as well.
 */
#include <gtest/gtest.h>

#include <map>

#include "TempDir.h"
#include "config/DbText.h"
#include "config/MenuPrint.h"
#include "config/TextDb.h"
#include "core/Log.h"

namespace tarvio::config {
namespace {

// A data line with the given columns (the others empty).
std::string Line(std::map<int, std::string> columns, int count = 22) {
  // Every line is a key, "=", then count columns joined by ";"; indexing the map fills absent
  // columns with empty strings, so Line({{16, "T"}}) gives sixteen empty columns before T.
  std::string line = "X=";
  for (int i = 0; i < count; ++i) line += (i ? ";" : "") + columns[i];
  return line + "\n";
}

// The macro gives the build's data folder; if the file there cannot be loaded, every test of the
// fixture stops in SetUp.
const std::string kShippedMenu = std::string(TARVIO_BUILD_DATA_DIR) + "/Tarvio_Menu.ini";

class ShippedTextDbTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // A failed load stops the test here and prints the loader's error text.
    ASSERT_TRUE(db.Load(kShippedMenu, &error)) << error;
  }
  TTextDb db;
};

TEST_F(ShippedTextDbTest, TranslatesTheSimulatedInstrumentsTitles) {
  struct Case {
    const char* parent;
    const char* name;
    int l, t, u;
    const char* text;
    const char* image;
    const char* hint;
  };
  // In each case the name holds two device texts split by "|", l picks the part used as key and
  // quoted in the hint, t is the display type and u the language of the texts; with no match the
  // text falls back to the name's part and the hint to that part with an empty description.
  const Case cases[] = {
      // Universal indicator, two text languages: the device language picks the part.
      {"", "KONFIG|CONFIG", 0, 0, 1, "Configuration", "", "\"KONFIG\": Settings of the input, display, limits, outputs and communication"},
      {"", "KONFIG|CONFIG", 1, 0, 0, "Konfigurace", "", "\"CONFIG\": Nastavení vstupu, zobrazení, limit, výstupů a komunikace"},
      {"KONFIG|CONFIG", "VSTUP|INPUT", 1, 0, 0, "Vstup", "", "\"INPUT\": Typ a rozsah měřicího vstupu"},
      {"VSTUP|INPUT", "TYP|TYPE", 0, 0, 1, "Input type", "uni_input.png", "\"TYP\": Kind of the measured quantity"},
      {"VSTUP|INPUT", "TYP|TYPE", 0, 0, 0, "Typ vstupu", "uni_input.png", "\"TYP\": Druh měřené veličiny"},
      {"RS|RS", "ADRESA|ADDR", 0, 0, 3, "Adresse", "", "\"ADRESA\": "},
      {"RS|RS", "ADRESA|ADDR", 0, 0, 2, "Instrument address", "", "\"ADRESA\": Address 0 to 99 on the RS-485 line"},
      // French text missing: English text and description.
      {"LIMITY|LIMITS", "LIM 1|LIM 1", 0, 0, 3, "Limit 1", "", "\"LIM 1\": Switching point of relay 1"},
      // No English text: the device text stays.
      {"SERVIS|SERVICE", "KALIB|CALIB", 0, 0, 1, "KALIB", "", "\"KALIB\": "},
      {"SERVIS|SERVICE", "KALIB|CALIB", 1, 0, 0, "Kalibrace", "", "\"CALIB\": Kalibrační konstanty"},
      // Keys ignore letter case; blanks around the title do not count.
      {"", "konfig ", 0, 0, 0, "Konfigurace", "", "\"konfig\": Nastavení vstupu, zobrazení, limit, výstupů a komunikace"},
      {"", "servis|service", 1, 0, 1, "Service", "", "\"service\": Language, restoring settings, password and clock"},
      // First-generation instruments: one text language.
      {"INPUT", "SENSOR", 0, 0, 0, "Snímač", "", "\"SENSOR\": Typ připojeného snímače"},
      {"", "CONFIG", 0, 0, 1, "Configuration", "", "\"CONFIG\": Settings of the instrument"},
      // Unknown titles, display types and languages the file has no keys for.
      {"", "XYZ|ABC", 0, 0, 1, "XYZ", "", "\"XYZ\": "},
      {"", "KONFIG|CONFIG", 0, 3, 1, "KONFIG", "", "\"KONFIG\": "},
      {"", "KONFIG|CONFIG", 4, 0, 1, "KONFIG", "", "\"KONFIG\": "},
      {"", "KONFIG|CONFIG", 0, 9, 1, "KONFIG", "", "\"KONFIG\": "},
      {"", "KONFIG|CONFIG", 0, 0, 7, "KONFIG", "", "\"KONFIG\": "},
  };
  for (const auto& c : cases) {
    // The hint quotes the part as it was passed, in its own letter case, not as the file writes
    // the key.
    const TTranslation t = db.TranslateTitle(c.parent, c.name, c.l, c.t, c.u);
    EXPECT_EQ(t.Text, c.text) << c.parent << " / " << c.name << " l" << c.l << " u" << c.u;
    EXPECT_EQ(t.Image, c.image) << c.name;
    EXPECT_EQ(t.Hint, c.hint) << c.name;
  }
}

TEST_F(ShippedTextDbTest, TranslatesListEntriesWithoutImages) {
  // List entries are looked up under their list's name; "RTU" alone finds no entry of its own and
  // comes back as given.
  EXPECT_EQ(db.TranslateText("TYP|TYPE", "RTD|RTD", 0, 0, 1).Text, "Resistance thermometer");
  EXPECT_EQ(db.TranslateText("TYP|TYPE", "T/C|T/C", 1, 0, 0).Text, "Termočlánek");
  EXPECT_EQ(db.TranslateText("TYP|TYPE", "T/C|T/C", 1, 0, 0).Image, "");
  EXPECT_EQ(db.TranslateText("PROT|PROT", "MODBUS", 0, 0, 1).Text, "MODBUS RTU");
  EXPECT_EQ(db.TranslateText("PROT|PROT", "RTU", 0, 0, 1).Text, "RTU");
}

TEST_F(ShippedTextDbTest, TranslatesItemsOfAMenu) {
  TMItemList list;
  // The item is linked to its group by Parent and the group to the item by Next, which gives the
  // item's title a parent to be keyed under.
  TMItem& group = list.Create(1);
  group.Name = "SERVIS|SERVICE";
  group.Next = 2;
  TMItem& item = list.Create(2);
  item.Name = "CAS|TIME";
  item.Parent = 1;
  item.DataIndex = 0;
  TranslateItem(item, list, 0, 0, db);
  // The user-interface language of the program (ENG by default).
  EXPECT_EQ(item.Title, "Time");
  EXPECT_EQ(item.Hint, "\"CAS\": Time of the real-time clock");
  EXPECT_TRUE(item.State & item_state::TitleTranslated);
  // MaxTitleLength follows the translated title: "Time" has four characters.
  EXPECT_EQ(list.MaxTitleLength(), 4);
}

TEST(TextDbTest, ItemsAreFoundByTheirTranslatedTitleInAnyCase) {
  TTextDb db;
  const std::string title = "\xC4\x8C" "as";  // Czech and English title
  // Column 0 holds the key and columns 14 and 16 the texts; the same title stands in both, so
  // either language finds the item.
  ASSERT_TRUE(db.LoadFromBytes("h\nh\nh\nh\n" + Line({{0, ":CAS"}, {14, title}, {16, title}}), "t.ini"));
  TMItemList list;
  TMItem& item = list.Create(1);
  item.Name = "CAS|TIME";
  item.DataIndex = 0;
  // The uppercase, lowercase and padded mixed-case forms and the ASCII spelling of the key all
  // lead to the same item.
  for (const char* path : {"\xC4\x8C" "AS", "\xC4\x8D" "as", " \xC4\x8D" "As ", "cas"})
    EXPECT_EQ(FindItemByPath(list, path, db), &item) << path;
}

// The menu listing translates titles for the session's device text language
// and display type.
TEST(MenuPrintTest, TitlesFollowTheDeviceLanguageAndDisplayType) {
  TTextDb db;
  // Key A stands in columns 0 and 2 and key B in column 1, each line with its own text, so the
  // expected title shows which key column each language and display pair reads.
  ASSERT_TRUE(db.LoadFromBytes("h\nh\nh\nh\n" + Line({{0, ":A"}, {14, "A0"}, {16, "A0"}}) +
                                   Line({{1, ":B"}, {14, "B1"}, {16, "B1"}}) +
                                   Line({{2, ":A"}, {14, "A type 1"}, {16, "A type 1"}}),
                               "t.ini"));
  TFixedMenuHost host;
  TMItemList list(&host);
  TMItem& item = list.Create(1);
  item.Name = "A|B";
  item.DataIndex = 0;
  struct Case {
    int language, display;
    const char* title;
  };
  // No line carries a key for language 1 with display 1, so that title stays the name's second
  // part.
  for (const Case c : {Case{0, 0, "A0"}, {1, 0, "B1"}, {0, 1, "A type 1"}, {1, 1, "B"}}) {
    host.TextLanguage = c.language;
    host.Display = c.display;
    // Clearing TitleTranslated makes each call translate again instead of keeping the title of the
    // previous case.
    item.State &= ~item_state::TitleTranslated;
    EXPECT_EQ(ShownTitle(item, list, db), c.title) << c.language << " " << c.display;
  }
}

// Packed times and dates are shown by their layout; a layout the program
// does not know shows its bits.
TEST(MenuPrintTest, PackedValuesByTheirLayout) {
  TMItem item;
  item.Index = 1;
  item.DataIndex = 0;
  item.SetFunctionType(FnType::DateTime);
  item.Number().ScaleMode = 4;
  struct Case {
    uint32_t max, value;
    const char* text;
  };
  // The maximum chooses the layout: under the first maximum 0x0C1E05 is shown as 12:30:05, one
  // byte per field, while 0x123456 matches no layout, so 0x0A1E is printed as eight hex digits.
  for (const Case c : {Case{0x173B3B, 0x0C1E05, "12:30:05"}, {0x1F0C63, 0x0C0C1A, "12.12.26"},
                       {0x173B, 0x0A1E, "10:30"}, {0x123456, 0x0A1E, "0x00000A1E"}}) {
    item.Number().PackedMax = c.max;
    item.Number().PackedValue = c.value;
    EXPECT_EQ(ItemValueText(item), c.text) << std::hex << c.max;
  }
}

TEST(TextDbTest, EnglishFallbackCarriesBothDescriptions) {
  const std::string header = "h1\nh2\nh3\nh4\n";
  TTextDb db;
  std::string error;
  // Column 14, the first language's text, is empty, so the title falls back to column 16 and the
  // hint joins the descriptions of columns 15 and 17.
  ASSERT_TRUE(db.LoadFromBytes(
      header + Line({{0, ":A"}, {15, "popis cz"}, {16, "Eng"}, {17, "desc en ~img=en.png~"}}), "t.ini", &error))
      << error;
  const TTranslation t = db.TranslateTitle("", "A", 0, 0, 0);
  EXPECT_EQ(t.Text, "Eng");
  EXPECT_EQ(t.Hint, "\"A\": popis cz desc en");
  // The image tag is taken out of the English description and returned as the image, leaving the
  // hint without it.
  EXPECT_EQ(t.Image, "en.png");
}

TEST(TextDbTest, IllustrationTags) {
  struct Case {
    const char* description;
    const char* text;
    const char* image;
  };
  for (const Case c : {Case{"Input ~img=in.png~", "Input", "in.png"}, {"Input ~IMG= IN.PNG ~", "Input", "IN.PNG"},
                       {"Input ~img=in.png", "Input ~img=in.png", ""}, {"~img=a.png~", "", "a.png"},
                       {"Plain~", "Plain~", ""}, {"x~img=~", "x", ""}, {"", "", ""}}) {
    // From the cases: a tag counts only when closed by "~", its key ignores case and its name is
    // trimmed but keeps its case, an empty name drops the tag without an image, and an unclosed
    // tag or a lone "~" stays in the text.
    auto [text, image] = SplitImageTag(c.description);
    EXPECT_EQ(text, c.text) << c.description;
    EXPECT_EQ(image, c.image) << c.description;
  }
}

TEST(TextDbTest, ReadsByteOrderMarkAndLegacyCodePage) {
  TTextDb db;
  // UTF-8 with a byte-order mark.
  ASSERT_TRUE(db.LoadFromBytes("\xEF\xBB\xBFh\nh\nh\nh\n" + Line({{0, ":CAS"}, {14, "\xC4\x8C" "as"}}), "u.ini"));
  EXPECT_EQ(db.TranslateTitle("", "CAS", 0, 0, 0).Text, "Čas");
  // The legacy code page: 0xC8 is the capital C with caron.
  ASSERT_TRUE(db.LoadFromBytes("h\r\nh\r\nh\r\nh\r\n" + Line({{0, ":\xC8" "AS"}, {14, "\xC8" "as"}}), "l.ini"));
  EXPECT_EQ(db.TranslateTitle("", "Čas", 0, 0, 0).Text, "Čas");
  EXPECT_EQ(db.TranslateTitle("", "čas", 0, 0, 0).Text, "Čas");  // case folding beyond ASCII
}

TEST(TextDbTest, FilesThatCannotBeReadNameTheFile) {
  const std::string header = "h1\nh2\nh3\nh4\n";
  struct Case {
    std::string bytes;
    const char* error;
  };
  // Each message begins with the name given to LoadFromBytes: four lines or fewer, a byte valid in
  // neither encoding, a byte-order mark before text that is no UTF-8, and a UTF-16 mark are all
  // refused.
  const Case cases[] = {
      {"", "bad.ini: the file has 0 lines"},
      {header, "bad.ini: the file has 4 lines"},
      {"h1\nh2\nh3\n", "bad.ini: the file has 3 lines"},
      {header + Line({{0, ":A"}, {14, "T\x81"}}), "bad.ini: the text is neither UTF-8 nor in the code page"},
      {"\xEF\xBB\xBF" + header + Line({{0, ":A"}, {14, "T\xC8"}}), "bad.ini: the file begins with a UTF-8 byte-order mark"},
      {"\xFF\xFE" + header, "bad.ini: UTF-16 text is not supported"},
  };
  for (const auto& c : cases) {
    TTextDb db;
    std::string error;
    EXPECT_FALSE(db.LoadFromBytes(c.bytes, "bad.ini", &error));
    // Only the start of each message is compared, so text after it is free to vary.
    EXPECT_EQ(error.substr(0, std::string(c.error).size()), c.error);
    EXPECT_FALSE(db.Loaded());
    // After a failed load the database stays unloaded and translation returns the name unchanged.
    EXPECT_EQ(db.TranslateTitle("", "A", 0, 0, 1).Text, "A");
  }
  TTextDb db;
  test::TTempDir dir;
  std::string error;
  // The temporary folder is empty, so the file does not exist; the error must contain its full
  // path.
  EXPECT_FALSE(db.Load(dir / "Tarvio_Menu.ini", &error));
  EXPECT_NE(error.find(dir / "Tarvio_Menu.ini"), std::string::npos);
  EXPECT_FALSE(db.Loaded());
}

// A damaged line is logged with its file and line and read as far as it
// goes; the other lines still translate.
TEST(TextDbTest, DamagedLinesAreReportedAndTheRestIsUsed) {
  std::vector<std::string> log;
  // The sink collects each event-log line for the checks below and is removed right after the
  // load, so later tests do not write into this vector.
  core::EventLog().SetSink([&](const std::string& line) { log.push_back(line); });
  const std::string text = "h1\nh2\nh3\nh4\n" + Line({{0, ":A"}, {16, "Text A"}}) +
                           "X:B;no equals sign\n"                      // line 6: skipped
                           "X=:C;;;;;;;;;;;;;;;;Text C\n"              // line 7: 17 columns, sound
                           "X=:S\n" +                                  // line 8: one column, a key only
                           "X=" + std::string(14, ';') + "Cz;d;Text D;desc" + std::string(7, ';') + "\n" +
                           Line({{0, ":E"}, {16, "Text E"}}, 12);      // line 10: 12 columns
  TTextDb db;
  std::string error;
  ASSERT_TRUE(db.LoadFromBytes(text, "m.ini", &error)) << error;
  core::EventLog().SetSink(nullptr);
  EXPECT_TRUE(db.Loaded());
  EXPECT_EQ(db.TranslateTitle("", "A", 0, 0, 1).Text, "Text A");
  EXPECT_EQ(db.TranslateTitle("", "C", 0, 0, 1).Text, "Text C");
  EXPECT_EQ(db.TranslateTitle("", "S", 0, 0, 1).Text, "S");  // key without texts: untranslated
  EXPECT_EQ(db.TranslateTitle("", "E", 0, 0, 1).Text, "E");  // the text column is missing
  const std::vector<std::string> expected = {
      "m.ini, line 6: \"=\" is missing",
      "m.ini, line 8: 1 columns; 15 to 22 are expected, the missing ones read as empty",
      "m.ini, line 9: 25 columns; 15 to 22 are expected, the others are ignored",
      "m.ini, line 10: 12 columns",
  };
  ASSERT_EQ(db.Warnings().size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(db.Warnings()[i].substr(0, expected[i].size()), expected[i]);
    ASSERT_LT(i, log.size());
    // Each logged line carries the ";10000000;" field and the same text as the stored warning.
    EXPECT_NE(log[i].find(";10000000;"), std::string::npos) << log[i];
    EXPECT_NE(log[i].find(expected[i]), std::string::npos) << log[i];
  }
  // A good file with blank lines loads without warnings.
  const std::string good = Line({{0, ":A"}, {14, "Text"}, {16, "Text"}});
  // Blank lines between data lines pass without a warning, and a new load clears the warnings of
  // the one before.
  EXPECT_TRUE(db.LoadFromBytes("h1\nh2\nh3\nh4\n" + good + "\n\n" + good, "ok.ini"));
  EXPECT_TRUE(db.Warnings().empty());
}

TEST(DbTextTest, CaseFoldingAndColumns) {
  EXPECT_EQ(FoldCase("KONFIG:ŽLUŤOUČKÝ Ďábel ŇŘ"), "konfig:žluťoučký ďábel ňř");
  EXPECT_EQ(FoldCase("ПРИВЕТ Ёж"), "привет ёж");
  EXPECT_EQ(FoldCase("x\xFF"), "x\xFF");  // bytes that are not UTF-8 stay
  // Columns are split only after the first "=", so "c=d" stays one column; blanks around each
  // column are trimmed and the trailing blank gives a last empty column.
  EXPECT_EQ(SplitValueColumns("k= a ; b;;c=d; "), (std::vector<std::string>{"a", "b", "", "c=d", ""}));
  EXPECT_TRUE(SplitValueColumns("no equals").empty());
  EXPECT_EQ(SplitLines("a\r\nb\nc"), (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace tarvio::config
