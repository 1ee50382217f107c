/*
 * Tests the configuration file layer: exporting a session's menu and linearisation tables to XML,
 * inspecting a file before import, importing values under range, rights and confirmation rules,
 * diffing two exports, listing the menu tree, CSV tables, and handing a written file to a send
 * callback. Each test builds a TTestSession, a hand-made menu of ten items under a fixed host, so
 * every item's index and starting value are known and At(i) reaches item i. Import results are
 * read back through ItemValueText, the items' changed and imported state, and the refused lines
 * collected in a message vector. Tests that need a question answered install a TScriptedUI, queue
 * answers on it, and clear it with SetUI(nullptr) at the end.
 */
#include <gtest/gtest.h>

#include "../TempDir.h"
#include "config/ConfigFile.h"
#include "config/LinTabCsv.h"
#include "config/MenuPrint.h"
#include "core/Errors.h"
#include "core/UserInterface.h"

namespace tarvio::config {
namespace {

// A session over a hand-made menu:
// 1 KONFIG -> 2 LIM 1 (number -100..100), 3 POSUN (number, no range),
//             4 TYP (list of 3), 5 KALIB (calibration), 6 JEDN (text),
//             7 DNY (check boxes), 8 CAS (packed time 0x173B)
//             10 ADRESA (device address 0..98)
// 9 "1 AB" (number at the top level)
class TTestSession : public TConfigSession {
 public:
  // Builds items 1 to 10 through Add, each with the same rights, HCF and SCF of 255, and its value
  // and description marked as read. The menu source follows the kind: Connected maps to
  // Instrument, Offline to Offline, and anything else to Other.
  explicit TTestSession(TConfigKind kind) : kind_(kind) {
    host.SourceKind = kind == TConfigKind::Connected ? TMenuSource::Instrument
                      : kind == TConfigKind::Offline ? TMenuSource::Offline
                                                     : TMenuSource::Other;
    host.Tables.Fcf = {0xFF, 0xFF};  // every item may be configured
    list.SetHost(&host);
    // Add takes index, parent, next sibling, first child and data index. Group 1 starts its
    // children at item 2, they chain along Next as 2, 3, 4, 5, 6, 7, 8, 10, and the group's own
    // Next leads to item 9 at the top level.
    Add(1, -1, 9, 2, -1, "KONFIG|CONFIG", FnType::Group);
    Number(Add(2, 1, 3, -1, 0, "LIM 1|LIM 1", FnType::Number), 5, -100, 100);
    // A minimum and maximum of 0 leave POSUN without a range, which is why the import rows expect
    // it to take -12345.
    Number(Add(3, 1, 4, -1, 1, "POSUN|OFFSET", FnType::Number), 1, 0, 0);
    TMItem& typ = Add(4, 1, 5, -1, 2, "TYP|TYPE", FnType::List);
    // The three entries are numbered 0 to 2; an imported list number is checked against this
    // count.
    typ.List().Entries = {{"DC|DC", 0xFF00}, {"PM|PM", 0xFF01}, {"OHM|OHM", 0xFF02}};
    Number(Add(5, 1, 6, -1, 3, "KALIB|CALIB", FnType::Calibration), 1, 0, 0);
    Add(6, 1, 7, -1, 4, "JEDN|UNIT", FnType::Description).Text().Text = " V";
    TMItem& dny = Add(7, 1, 8, -1, 5, "DNY|DAYS", FnType::CheckboxList);
    // 0x05 ticks rows 1 and 3, shown as "1[x] 2[ ] 3[x]" and in the tree as 00000101. EnabledRows
    // 0x7F makes rows 1 to 7 exist.
    dny.Checks().Checked = 0x05;
    dny.Checks().EnabledRows = 0x7F;
    dny.Checks().TitleChar = 'D';
    TMItem& cas = Add(8, 1, 10, -1, 6, "CAS|TIME", FnType::Number);
    // As the expected texts show, the high byte holds hours and the low byte minutes: 0x0A1E reads
    // 10:30, and the maximum 0x173B reads 23:59.
    cas.Number().ScaleMode = 4;
    cas.Number().PackedValue = 0x0A1E;
    cas.Number().PackedMax = 0x173B;
    // With this flag set, a connected import leaves the clock alone (the row "the clock is the
    // instrument's own").
    cas.State |= item_state::Rs7;  // one of the clock's settings
    Number(Add(9, -1, -1, -1, 7, "1 AB|1 AB", FnType::Number), 3, 0, 0);
    Number(Add(10, 1, -1, -1, 8, "ADRESA|ADDRESS", FnType::DeviceAddress), 1, 0, 98);
    list.SetMaxIndex(10);
    list.NoteSpecialItem(*list.Get(5));
  }
  // Dereferences the list entry directly, so i must be an index created by Add.
  TMItem& At(int i) { return *list.Get(i); }

  TMItemList& Items() override { return list; }
  TConfigKind Kind() const override { return kind_; }
  std::string Identification() const override { return id; }
  std::string ProductNumber() const override { return "12345"; }
  // Returns null while neither list holds a table, so a session without tables exports no LinTab
  // element.
  TConfigTables* Tables() override { return tables.Regular.empty() && tables.Mf.empty() ? nullptr : &tables; }

  TFixedMenuHost host;
  TMItemList list;
  TConfigTables tables;
  // 22 characters long. The file-name and inspection tests go only by its first 19, "QX 201 DC
  // V1.05".
  std::string id = "QX 201 DC     V1.05 XY";

 private:
  TMItem& Add(int16_t index, int16_t parent, int16_t next, int16_t child, int16_t data, const char* name,
              uint8_t type) {
    TMItem& i = list.Create(index);
    i.Parent = parent;
    i.Next = next;
    i.FirstChild = child;
    i.DataIndex = data;
    i.Name = name;
    i.SetFunctionType(type);
    i.HCF = 255;
    i.SCF = 255;
    i.Rights = 0x50007;
    i.State = item_state::ValueRead | item_state::DescRead;
    return i;
  }
  static void Number(TMItem& i, float v, float min, float max) {
    i.Number().Value = v;
    i.Number().MinValue = min;
    i.Number().MaxValue = max;
  }
  TConfigKind kind_;
};

// Declared here so DiffNamesTheValuesThatDiffer can call it before its definition further down.
TConfigTables Pool(int tables, int capacity);

// A configuration whose menu is the given XML.
std::string File(const std::string& menu, const std::string& id = "QX 201 DC     V1.05") {
  // The default identification is the session's id cut to 19 characters, so File("") alone raises
  // no question.
  return "<QXConfiguration><Header DateTime=\"2026-01-02 3:04:05\" QXID=\"" + id + "\"/><Menu>" + menu +
         "</Menu></QXConfiguration>";
}
// Wrapping items in KONFIG puts them under group 1, which is why refused lines begin "KONFIG : ".
std::string Konfig(const std::string& items) { return "<KONFIG Name=\"KONFIG|CONFIG\" Type=\"0\">" + items + "</KONFIG>"; }
// The element name is always X; items are matched by the Name attribute. The default rights equal
// those Add gives every item.
std::string Item(const char* name, int type, const std::string& attributes, int rights = 0x50007) {
  return std::string("<X Name=\"") + name + "\" Type=\"" + std::to_string(type) + "\" Rights=\"" +
         std::to_string(rights) + "\" " + attributes + "/>";
}

TEST(ConfigFile, ElementNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"1 AB", "__AB"},        {"LIM 2|LIM 2", "LIM_2"}, {"  A-b9 |x", "A_b9"},
      {"Tab01", "Tab01"},      {"", "_"},
  };
  // The cases show the rules: the part after '|' is dropped, outer blanks are trimmed, a leading
  // digit and inner blanks or '-' become '_', and an empty name gives "_". For example, "1 AB"
  // turns into "__AB".
  for (const auto& [name, element] : cases) EXPECT_EQ(ItemElementName(name), element) << name;
}

TEST(ConfigFile, ExportWritesTheElementsAndAttributesByType) {
  TTestSession s(TConfigKind::Connected);
  // The session is connected and only the menu part is requested; with no tables, no LinTab
  // element may appear.
  const std::string text = ConfigurationText(s, cfg_part::Menu);
  for (const char* expected : {
           "<QXConfiguration>", "QXID=\"QX 201 DC     V1.05 XY\"", "ProductID=\"12345\"",
           "<LIM_1 Name=\"LIM 1|LIM 1\" Type=\"33\" Rights=\"327695\" Value=\"5\" />",
           "<TYP Name=\"TYP|TYPE\" Type=\"34\" Rights=\"327695\" Value=\"0\" ValueText=\"DC|DC\" EnabledItems=\"\" />",
           "<JEDN Name=\"JEDN|UNIT\" Type=\"35\" Rights=\"327695\" Value=\" V\" />",
           "<DNY Name=\"DNY|DAYS\" Type=\"45\" Rights=\"327695\" Value=\"5\" EnabledRows=\"127\" TitleChar=\"D\" />",
           // A packed time: its 32 bits read as a float, with the digits that keep them.
           "<CAS Name=\"CAS|TIME\" Type=\"33\" Rights=\"327695\" Value=\"3.62936e-42\" />",
           "<__AB Name=\"1 AB|1 AB\"",
       })
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  EXPECT_EQ(text.find("<LinTab"), std::string::npos);
}

TEST(ConfigFile, InspectionAsksAboutAnotherInstrument) {
  const std::string session = "QX 201 DC     V1.05 XY";
  // A trailing blank in the file's id equals a missing character in the session's id, so the two
  // compare equal and no question comes up.
  EXPECT_EQ(InspectConfigurationText(File("", "QX 201 DC     V1.0 "), "QX 201 DC     V1.0").Question, 0u);
  // Question 0 means nothing is asked; the other codes are compared as exact values.
  struct Case {
    std::string file;
    uint32_t question;
  } cases[] = {
      {File("", "QX 201 DC     V1.05 other"), 0},       // beyond character 19 does not count
      {File("", "QX 201 DC     V1.0"), 0x5030011},        // a missing character is a blank
      {File("", "QX 201 DC     V1.06"), 0x5030011},       // characters 13 to 19
      {File("", "QX 202 DC     V1.05"), 0x5030010},       // characters 1 to 12
      {File("", "QX 201"), 0x5030010},                    // shorter
      {"<QXConfiguration><Menu/></QXConfiguration>", 0x5030021},
  };
  // Options stays Menu in every row, including the file without a header; only the question
  // differs.
  for (const auto& c : cases) {
    const TFileInspection r = InspectConfigurationText(c.file, session);
    EXPECT_EQ(r.Options, cfg_part::Menu) << c.file;
    EXPECT_EQ(r.Question, c.question) << c.file;
  }
  // The question's text quotes the file's identification, so the user sees which instrument the
  // file came from.
  const TFileInspection other = InspectConfigurationText(File("", "QX 201 DC     V1.06"), session);
  EXPECT_NE(other.QuestionText.find("QX 201 DC     V1.06"), std::string::npos);
}

TEST(ConfigFile, FilesThatAreNotConfigurationsAreRefusedWithTheirReason) {
  const std::pair<std::string, const char*> cases[] = {
      {"<QXConfiguration><Menu>", "not a valid XML file"},
      {"<Workspace><Menu/></Workspace>", "root element is \"Workspace\""},
      {"", "not a valid XML file"},
      {"<QXConfiguration><Header QXID=\"x\"/></QXConfiguration>", "neither a menu nor tables"},
      {std::string(200, '<'), "not a valid XML file"},
  };
  // A refused file offers no part to import, and its error text names the reason.
  for (const auto& [text, reason] : cases) {
    const TFileInspection r = InspectConfigurationText(text, "ID");
    EXPECT_EQ(r.Options, 0);
    EXPECT_NE(r.Error.find(reason), std::string::npos) << r.Error;
  }
  // Menu nesting 100 elements deep also leaves nothing to import.
  std::string deep = "<QXConfiguration><Menu>";
  for (int i = 0; i < 100; ++i) deep += "<a>";
  EXPECT_EQ(InspectConfigurationText(deep + "</Menu></QXConfiguration>", "ID").Options, 0);

  // A damaged file changes nothing.
  TTestSession s(TConfigKind::Connected);
  std::vector<std::string> messages;
  // The trailing "<" makes the text unreadable, so the import throws. Item 2 keeps its 5 and no
  // item is marked changed.
  EXPECT_THROW(ImportConfigurationText(s, File(Konfig(Item("LIM 1", 0x21, "Value=\"7\""))) + "<", cfg_part::Menu,
                                       messages),
               core::EQXError);
  EXPECT_EQ(s.At(2).Number().Value, 5);
  EXPECT_FALSE(s.list.AnyChanged());
}

TEST(ConfigFile, CheckAsksThroughTheUserInterface) {
  test::TTempDir dir;
  TTestSession s(TConfigKind::Connected);
  core::TScriptedUI ui;
  // The configuration layer asks through this global UI. It is cleared at the end so later tests
  // do not see it.
  core::SetUI(&ui);
  // The file's id differs from the session's in characters 13 to 19, so each check asks: Yes
  // offers the menu, No offers nothing.
  const std::string file = dir.Write("a.qxx", File("", "QX 201 DC     V1.06"));
  ui.QueueAnswer(core::TAnswer::Yes);
  EXPECT_EQ(CheckConfigurationFile(s, file), cfg_part::Menu);
  ui.QueueAnswer(core::TAnswer::No);
  EXPECT_EQ(CheckConfigurationFile(s, file), 0);
  // A file that is not XML offers nothing and reports an error-kind message through the UI.
  EXPECT_EQ(CheckConfigurationFile(s, dir.Write("b.qxx", "garbage")), 0);
  EXPECT_EQ(ui.Messages().back().kind, core::TMessageKind::Error);
  core::SetUI(nullptr);
}

// One import row: the element, which item to read back, its value text and changed state
// afterwards, and the single refused line, if there is one.
struct ValueCase {
  const char* what;
  TConfigKind kind;
  std::string element;
  int index;
  std::string expected;  // ItemValueText afterwards
  bool changed;
  std::string refused = {};  // the one line naming what was not applied
};

TEST(ConfigFile, ImportedValuesBecomeEditsWithinTheRules) {
  // Rows follow the menu above: LIM 1 takes -100 but refuses 100.5, and 5.00 counts as no change
  // while 1.000001 counts as a change although it shows as 1. TYP turns -1 into "(none)" and
  // refuses 3. JEDN keeps 11 characters. 2830 is 0x0B0E, read as 11:14, and 6144 is 0x1800, read
  // as 24:00 and refused. The off-line rows expect no change mark even where the value moved.
  const ValueCase cases[] = {
      {"number in range", TConfigKind::Connected, Item("LIM 1", 0x21, "Value=\"7.5\""), 2, "7.5", true},
      {"number above the range", TConfigKind::Connected, Item("LIM 1", 0x21, "Value=\"100.5\""), 2, "5", false,
       "KONFIG : LIM 1 (out of range: 100.5 is outside -100 .. 100)"},
      {"number beyond a single", TConfigKind::Connected, Item("POSUN", 0x21, "Value=\"1e39\""), 3, "1", false,
       "KONFIG : POSUN (not a finite number: the value 1e+39 is not a finite single)"},
      {"number at the range's end", TConfigKind::Connected, Item("LIM 1", 0x21, "Value=\"-100\""), 2, "-100", true},
      {"no range takes anything", TConfigKind::Connected, Item("POSUN", 0x21, "Value=\"-12345\""), 3, "-12345", true},
      {"the same value", TConfigKind::Connected, Item("LIM 1", 0x21, "Value=\"5.00\""), 2, "5", false},
      {"a seventh digit counts", TConfigKind::Connected, Item("POSUN", 0x21, "Value=\"1.000001\""), 3, "1", true},
      {"list value -1", TConfigKind::Connected, Item("TYP", 0x22, "Value=\"-1\""), 4, "(none)", true},
      {"list value = entry count", TConfigKind::Connected, Item("TYP", 0x22, "Value=\"3\""), 4, "DC", false,
       "KONFIG : TYP (out of range: entry 3 is outside the list's 3 entries (0 .. 2))"},
      {"list value 2", TConfigKind::Connected, Item("TYP", 0x22, "Value=\"2\""), 4, "OHM", true},
      {"calibration into an instrument", TConfigKind::Connected, Item("KALIB", 0x2C, "Value=\"2\""), 5, "1", false},
      {"calibration off-line", TConfigKind::Offline, Item("KALIB", 0x2C, "Value=\"2\""), 5, "2", false},
      {"text of eleven", TConfigKind::Connected, Item("JEDN", 0x23, "Value=\"ABCDEFGHIJK\""), 6,
       "\"ABCDEFGHIJK\"", true},
      {"text longer than the item keeps", TConfigKind::Connected, Item("JEDN", 0x23, "Value=\"ABCDEFGHIJKL\""), 6,
       "\" V\"", false, "KONFIG : JEDN (too long: \"ABCDEFGHIJKL\" is longer than the 11 characters the item keeps)"},
      {"text with a control byte", TConfigKind::Connected, Item("JEDN", 0x23, "Value=\"A&#1;\""), 6, "\" V\"", false,
       "KONFIG : JEDN (character not allowed: the text holds the control byte 0x01 at position 2)"},
      {"rows that do not exist", TConfigKind::Connected, Item("DNY", 0x2D, "Value=\"128\""), 7,
       "1[x] 2[ ] 3[x] 4[ ] 5[ ] 6[ ] 7[ ]", false, "KONFIG : DNY (out of range: rows 0x80 are checked, but only rows 0x7F exist)"},
      {"check boxes", TConfigKind::Connected, Item("DNY", 0x2D, "Value=\"3\" EnabledRows=\"127\" TitleChar=\"D\""), 7,
       "1[x] 2[x] 3[ ] 4[ ] 5[ ] 6[ ] 7[ ]", true},
      {"packed time", TConfigKind::Offline, Item("CAS", 0x21, "Value=\"2830\""), 8, "11:14", false},
      {"packed time as the float of its bits", TConfigKind::Offline, Item("CAS", 0x21, "Value=\"3.96567e-42\""), 8,
       "11:14", false},
      {"packed time out of range", TConfigKind::Offline, Item("CAS", 0x21, "Value=\"6144\""), 8, "10:30", false,
       "KONFIG : CAS (out of range: 24:00 is outside 00:00 .. 23:59)"},
      {"the clock is the instrument's own", TConfigKind::Connected, Item("CAS", 0x21, "Value=\"2830\""), 8, "10:30",
       false},
      {"without FCF nothing is taken", TConfigKind::Offline, Item("LIM 1", 0x21, "Value=\"7\"", 0x50005), 2, "5",
       false, "KONFIG : LIM 1 (not allowed: the instrument's rights keep it from the PC)"},
  };
  // Each row starts from a fresh session, so no earlier import carries over.
  for (const auto& c : cases) {
    TTestSession s(c.kind);
    std::vector<std::string> messages;
    // The import reports success even when it refuses a value; refusals arrive only in messages.
    EXPECT_TRUE(ImportConfigurationText(s, File(Konfig(c.element)), cfg_part::Menu, messages)) << c.what;
    EXPECT_EQ(ItemValueText(s.At(c.index)), c.expected) << c.what;
    EXPECT_EQ(s.At(c.index).IsChanged(), c.changed) << c.what;
    // Group 1 mirrors the changed state of the item it holds.
    EXPECT_EQ(s.At(1).IsChanged(), c.changed) << c.what << ": the group shows the change";
    // Every imported item is flagged Imported, including refused and unchanged ones.
    EXPECT_TRUE(s.At(c.index).State & item_state::Imported) << c.what;
    EXPECT_EQ(messages, c.refused.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.refused})
        << c.what;
  }
}

TEST(ConfigFile, ANewAddressOfAnInstrumentIsTakenOnlyWhenTheUserAgrees) {
  core::TScriptedUI ui;
  core::SetUI(&ui);
  // Item 10 is the device address with a range of 0 to 98; the file offers 7.4.
  const std::string file = File(Konfig(Item("ADRESA", 0x25, "Value=\"7.4\"")));
  const struct {
    TConfigKind kind;
    core::TAnswer answer;
    float expected;
    size_t questions;
  } cases[] = {
      {TConfigKind::Connected, core::TAnswer::No, 1, 1},
      {TConfigKind::Connected, core::TAnswer::Yes, 7.4f, 1},
      {TConfigKind::Offline, core::TAnswer::No, 7.4f, 0},
  };
  // The UI is shared by all rows, so questions are counted as the growth of its message list.
  for (const auto& c : cases) {
    TTestSession s(c.kind);
    const size_t before = ui.Messages().size();
    ui.QueueAnswer(c.answer);
    std::vector<std::string> messages;
    ImportConfigurationText(s, file, cfg_part::Menu, messages);
    // When connected, No keeps address 1 and Yes takes 7.4. Off-line, 7.4 is taken without any
    // question.
    EXPECT_EQ(s.At(10).Number().Value, c.expected);
    EXPECT_EQ(ui.Messages().size() - before, c.questions);
    if (c.questions) {
      // The question names the new address.
      EXPECT_NE(ui.Messages().back().text.find(" 7"), std::string::npos) << ui.Messages().back().text;
    }
  }
  core::SetUI(nullptr);
}

TEST(ConfigFile, RightsOffLineAreTakenAndOnAnInstrumentBecomeEdits) {
  TTestSession off(TConfigKind::Offline);
  // Item 2 starts from different rights so that taking the file's rights is visible.
  off.At(2).Rights = 0x20000;  // an off-line import gives every item the flags first
  std::vector<std::string> messages;
  ImportConfigurationText(off, File(Konfig(Item("LIM 1", 0x21, "Value=\"5\"", 0x30006))), cfg_part::Menu, messages);
  // Off-line, the file's rights are taken exactly as written.
  EXPECT_EQ(off.At(2).Rights, 0x30006u);
  // Item 3 is not in the file, yet it has its low three bits set.
  EXPECT_EQ(off.At(3).Rights & 7, 7u);

  TTestSession on(TConfigKind::Connected);
  // When connected, the rights turn into edits: level and PCCF changes are flagged, but the value,
  // still 5, is not.
  ImportConfigurationText(on, File(Konfig(Item("LIM 1", 0x21, "Value=\"5\"", 0x30006))), cfg_part::Menu, messages);
  EXPECT_EQ(on.At(2).AccessLevel(), 3);
  EXPECT_EQ(on.At(2).Rights & item_rights::Pccf, 0u);
  EXPECT_TRUE(on.At(2).State & item_state::LevelChanged);
  EXPECT_TRUE(on.At(2).State & item_state::PccfChanged);
  EXPECT_FALSE(on.At(2).State & item_state::ValueChanged);
}

TEST(ConfigFile, UnknownItemsAreListedAndBadElementsSkipped) {
  TTestSession s(TConfigKind::Connected);
  std::vector<std::string> messages;
  // One file holds errors of several kinds: an unknown item at the top level and one inside
  // KONFIG, an element without Rights, a list value that is not a number, and a type 0x27 item
  // that is neither imported nor listed.
  const std::string menu = Item("NIC|NONE", 0x21, "Value=\"1\"") +
                           Konfig(Item("ZZZ", 0x21, "Value=\"1\"") +
                                  "<LIM_1 Name=\"LIM 1\" Type=\"33\" Value=\"7\"/>" +  // no Rights: skipped
                                  Item("TYP", 0x22, "Value=\"x\"") +                  // not a number: skipped
                                  Item("JEDN", 0x27, "Value=\"ID\"") +                // identification: not imported
                                  Item("POSUN", 0x21, "Value=\"9\""));
  EXPECT_TRUE(ImportConfigurationText(s, File(menu), cfg_part::Menu, messages));
  // The top-level unknown item has no group, so its line begins " : ".
  const std::vector<std::string> expected = {
      " : NIC (not in the instrument's menu)", "KONFIG : ZZZ (not in the instrument's menu)",
      "KONFIG : LIM 1 (unreadable value: no readable \"Rights\")",
      "KONFIG : TYP (unreadable value: \"Value\" is not a list entry number)"};
  EXPECT_EQ(messages, expected);
  EXPECT_EQ(s.At(2).Number().Value, 5);
  EXPECT_EQ(s.At(4).List().Selected, 0);
  EXPECT_EQ(s.At(6).Text().Text, " V");
  EXPECT_EQ(s.At(3).Number().Value, 9);  // the elements after the bad ones still count
}

TEST(ConfigFile, TwoItemsOfOneNameTakeTheFileInOrder) {
  TTestSession s(TConfigKind::Connected);
  // Item 3 now shares the name LIM 1 with item 2. The two elements go to the two items in file
  // order: 11 to item 2 and 12 to item 3.
  s.At(3).Name = "LIM 1|X";  // two items named LIM 1
  std::vector<std::string> messages;
  ImportConfigurationText(
      s, File(Konfig(Item("LIM 1", 0x21, "Value=\"11\"") + Item("LIM 1", 0x21, "Value=\"12\""))), cfg_part::Menu,
      messages);
  EXPECT_EQ(s.At(2).Number().Value, 11);
  EXPECT_EQ(s.At(3).Number().Value, 12);
}

TEST(ConfigFile, ExportThenImportGivesTheSameValues) {
  // Both ends are off-line. 1114112 and 0.1234567f must come back exactly, so the export has to
  // write enough digits to read each float back unchanged.
  TTestSession from(TConfigKind::Offline);
  from.At(2).Number().Value = 42;
  from.At(4).List().Selected = 1;
  from.At(6).Text().Text = "mV";
  from.At(8).Number().PackedValue = 0x0102;
  from.At(3).Number().Value = 1114112;     // more digits than the number text keeps
  from.At(9).Number().Value = 0.1234567f;
  const std::string text = ConfigurationText(from, cfg_part::Both);
  TTestSession to(TConfigKind::Offline);
  std::vector<std::string> messages;
  ImportConfigurationText(to, text, cfg_part::Both, messages);
  EXPECT_TRUE(messages.empty());
  // Items 2 to 9 are compared as text, and the numeric ones also by exact float value.
  for (int i = 2; i <= 9; ++i) {
    EXPECT_EQ(ItemValueText(to.At(i)), ItemValueText(from.At(i))) << i;
    if (to.At(i).IsNumber()) {
      EXPECT_EQ(to.At(i).Number().Value, from.At(i).Number().Value) << i;
    }
  }
  // Exporting the session that received the import gives a text with no differences from the
  // first.
  EXPECT_TRUE(DiffConfigurations(text, ConfigurationText(to, cfg_part::Both)).empty());
}

TEST(ConfigFile, DiffNamesTheValuesThatDiffer) {
  TTestSession a(TConfigKind::Offline), b(TConfigKind::Offline);
  b.At(2).Number().Value = 6;
  b.At(4).List().Selected = 2;
  b.At(6).Text().Text = "mV";
  b.At(9).Name = "2 AB";
  // Both sides get two tables in a pool of 10; only b's second table gets a name and points.
  a.tables = Pool(2, 10);
  b.tables = Pool(2, 10);
  b.tables.Regular[1].Table.Name = "Cu";
  b.tables.Regular[1].Table.Points = {{1, 2}, {3, 4}};
  b.tables.Regular[1].Table.Count = 2;
  const auto d = DiffConfigurations(ConfigurationText(a, cfg_part::Both), ConfigurationText(b, cfg_part::Both));
  // Each line reads group:item: old -> new. An item whose name differs shows as present in only
  // one file, with its value. Texts keep their quotes, and a table shows its name and points as
  // x;y pairs.
  const std::vector<std::string> expected = {"KONFIG:LIM 1: 5 -> 6", "KONFIG:TYP: DC -> OHM",
                                             "KONFIG:JEDN: \" V\" -> \"mV\"",
                                             "1 AB: only in the first file (3)", "2 AB: only in the second file (3)",
                                             "LinTab:Tab02: [] -> \"Cu\" [1;2 3;4]"};
  EXPECT_EQ(d, expected);
}

TEST(ConfigFile, CancelledImportSaysSo) {
  TTestSession s(TConfigKind::Connected);
  std::vector<std::string> messages;
  int calls = 0;
  // The progress callback returns false on its first call, because ++calls gives 1, which is not
  // below 1. The import is cancelled and POSUN keeps its starting 1.
  EXPECT_FALSE(ImportConfigurationText(s, File(Konfig(Item("LIM 1", 0x21, "Value=\"7\"") + Item("POSUN", 0x21, "Value=\"8\""))),
                                       cfg_part::Menu, messages, [&](const std::string&, int) { return ++calls < 1; }));
  EXPECT_EQ(messages, std::vector<std::string>{"Import cancelled"});
  EXPECT_EQ(s.At(3).Number().Value, 1);
}

TEST(ConfigFile, MenuTreeListing) {
  TTestSession s(TConfigKind::Connected);
  // Form 2 with values, header and product number. The header lines and a blank line come before
  // the first menu line.
  const std::string text = MenuTreeText(s, 2 | tree_option::Values | tree_option::Header | tree_option::Product);
  EXPECT_EQ(text.substr(0, text.find("KONFIG")),
            "Instrument identification: QX 201 DC     V1.05 XY\nProduct number: 12345\n\n");
  // Padded with dots to column 24 (form 2).
  const auto dots = [](const std::string& start, const std::string& value) {
    // Dots fill the line up to 24 characters; for example, "  LIM 1" is 7 characters and gets 17
    // dots, then a blank and the value.
    return "\n" + start + " " + std::string(24 - start.size(), '.') + " " + value + "\n";
  };
  // Check boxes appear as eight binary digits, so 0x05 gives 00000101, and the packed time appears
  // as 10:30.
  for (const std::string& line : {std::string("\nKONFIG\n"), dots("  LIM 1", "5"), dots("  TYP", "DC"),
                                   dots("  JEDN", "\" V\""), dots("  DNY", "00000101"), dots("  CAS", "10:30"),
                                   dots("1 AB", "3")})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  // A line longer than the column still gets two dots; form 3 shows both names.
  s.At(2).Name = "A VERY LONG TITLE OF AN ITEM|X";
  EXPECT_NE(MenuTreeText(s, 2 | tree_option::Values).find("  A VERY LONG TITLE OF AN ITEM .. 5\n"), std::string::npos);
  EXPECT_NE(MenuTreeText(s, 0).find("  JEDN (JEDN)\n"), std::string::npos);
  // Items the session may not see are left out.
  s.host.Tables.Fcf = {0x00, 0x00};
  s.At(2).Rights = 0;
  for (int i = 2; i <= 10; ++i) s.At(i).Rights = 0;
  EXPECT_EQ(MenuTreeText(s, 2), "");
}

// Makes the given number of tables, each marked Read and given its default name, in a pool of
// capacity points shared by all tables.
TConfigTables Pool(int tables, int capacity) {
  TConfigTables t;
  t.Capacity = capacity;
  t.Regular.resize(static_cast<size_t>(tables));
  for (int i = 0; i < tables; ++i) {
    t.Regular[static_cast<size_t>(i)].State = table_state::Read;
    t.Regular[static_cast<size_t>(i)].Table.Name = DefaultTableName(i + 1, false);
  }
  return t;
}

TEST(ConfigFile, CsvTables) {
  TConfigTables t = Pool(2, 5);
  t.Regular[0].Table.Name = "Cu100";
  t.Regular[0].Table.Points = {{0.5f, 1.25f}, {-2, 3}};
  t.Regular[0].Table.Count = 2;
  // A table is written as a "TabNN;name" line followed by one x;y line per point, each number with
  // nine decimals.
  EXPECT_EQ(LinTabCsvText(t, false, 0), "Tab01;Cu100\n0.500000000;1.250000000\n-2.000000000;3.000000000\n");

  // A header without ";" takes the default name; a single number is x = y;
  // the points are sorted by X.
  std::vector<std::string> messages;
  // "3" alone becomes the point (3, 3), and sorting by X places it after (1, 2).
  ImportLinTabCsvText(t, false, "tab2\n3\n1;2\n", "t.csv", &messages);
  EXPECT_EQ(t.Regular[1].Table.Name, "Tab02");
  // A table taken from CSV is marked Edited.
  EXPECT_EQ(t.Regular[1].State, table_state::Edited);
  const std::vector<std::pair<float, float>> expected = {{1, 2}, {3, 3}};
  EXPECT_EQ(t.Regular[1].Table.Points, expected);
  EXPECT_TRUE(messages.empty());
  // A table with a line that is no point, one past the pool's room (5
  // points, 2 used by table 1) or of one point keeps what it held; a table
  // the instrument does not have is named.
  ImportLinTabCsvText(t, false,
                      "Tab02;x\n5;6\nx;y\nTab02;y\n1;1\n2;2\n3;3\n4;4\nTab02;z\n7;7\nTab9;nope\n", "t.csv",
                      &messages);
  // All three attempts at table 2 fail: an unreadable line, four points when 5 - 2 = 3 are free,
  // and a single point. Its earlier two points remain, and the unknown Tab9 is reported
  // separately.
  EXPECT_EQ(t.Regular[1].Table.Points, expected);
  EXPECT_EQ(t.Regular[1].Table.Name, "Tab02");
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0], "table 2 not applied: unreadable value: \"x;y\" is not a point");
  EXPECT_EQ(messages[1], "table 2 not applied: no room: 4 points, but only 3 are free");
  EXPECT_EQ(messages[2], "table 2 not applied: too few points: a table needs at least two points (or none)");
  EXPECT_EQ(messages[3], "Tab9;nope (not a table of the instrument's 2)");
  // A coordinate beyond a single also leaves table 2 as it was, and table 1 keeps its two points.
  ImportLinTabCsvText(t, false, "Tab02\n1;1\n1e39;2\n", "t.csv", &messages);
  EXPECT_EQ(t.Regular[1].Table.Points, expected);
  EXPECT_EQ(t.Regular[0].Table.Count, 2);

  // A table emptied by its header gives its points back.
  ImportLinTabCsvText(t, false, "Tab01; New \n", "t.csv");
  EXPECT_EQ(t.Regular[0].Table.Name, "New");
  EXPECT_EQ(t.FreePoints(), 2);
}

TEST(ConfigFile, XmlTablesRoundTripAndHonourThePool) {
  TTestSession from(TConfigKind::Offline);
  from.tables = Pool(2, 10);
  from.tables.Regular[1].Table.Points = {{1, 10}, {2, 20}, {3, 30}};
  from.tables.Regular[1].Table.Count = 3;
  // There are sixteen MF tables and only the first is read. The export loads the other fifteen
  // through Load, which names each of them "MF tab 1".
  from.tables.Mf.resize(16);
  from.tables.Mf[0].State = table_state::Read;
  from.tables.Mf[0].Table.Name = "Pt";
  from.tables.Mf[0].Table.Points = {{0, 0}, {1, 1}};
  from.tables.Mf[0].Table.Count = 2;
  int loads = 0;
  from.tables.Load = [&](bool mf, int, TConfigTable& t) {
    ++loads;
    t.State = table_state::Read;
    t.Table.Name = "MF tab 1";
    EXPECT_TRUE(mf);
  };
  const std::string text = ConfigurationText(from, cfg_part::Tables);
  EXPECT_EQ(loads, 15);  // the tables not read yet are read first
  for (const char* expected : {"<LinTab>", "<Tab01 />", "<Point X=\"3\" Y=\"30\" />", "<MFLinTab>",
                               "<Tab01 Name=\"Pt\">", "<Tab02 />"})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  // Only the tables part is requested, so no Menu element appears.
  EXPECT_EQ(text.find("<Menu"), std::string::npos);

  TTestSession to(TConfigKind::Offline);
  to.tables = Pool(2, 2);  // a smaller pool: the table that does not fit is named and left as it was
  to.tables.Mf.resize(16);
  std::vector<std::string> messages;
  ImportConfigurationText(to, text + "", cfg_part::Tables, messages);
  EXPECT_EQ(messages, std::vector<std::string>{"LinTab : Tab02 (no room: 3 points, but only 2 are free)"});
  // The refused table keeps count 0 and its Read state rather than becoming Edited.
  EXPECT_EQ(to.tables.Regular[1].Table.Count, 0);
  EXPECT_EQ(to.tables.Regular[1].State, table_state::Read);
  EXPECT_EQ(to.tables.Mf[0].Table.Name, "Pt");
  // The MF table loaded during export comes back with the name that Load gave it.
  EXPECT_EQ(to.tables.Mf[1].Table.Name, "MF tab 1");
  EXPECT_EQ(to.tables.Mf[0].Table.Count, 2);
}

TEST(ConfigFile, SendWritesTheFileAndHandsItToTheMail) {
  test::TTempDir dir;
  TTestSession s(TConfigKind::Connected);
  TSendRequest seen;
  // The callback receives the request in place of sending mail; returning true reports success.
  EXPECT_TRUE(SendConfiguration(s, dir.Path() + "/", [&](const TSendRequest& r) {
    seen = r;
    return true;
  }));
  // The name relative to the directory is the id cut to 19 characters, then '_', 16 more
  // characters and ".qxx", which makes 40 in all.
  const std::string name = seen.FileName.substr(dir.Path().size() + 1);
  EXPECT_EQ(name.substr(0, 20), "QX 201 DC     V1.05_");
  EXPECT_EQ(name.size(), 20u + 16u + 4u) << name;
  EXPECT_EQ(name.substr(name.size() - 4), ".qxx");
  EXPECT_NE(seen.Subject.find("QX 201 DC     V1.05; "), std::string::npos) << seen.Subject;
  // The written file passes inspection as a menu for the session's own id.
  EXPECT_EQ(InspectConfigurationFile(seen.FileName, s.id).Options, cfg_part::Menu);
}

}  // namespace
}  // namespace tarvio::config
