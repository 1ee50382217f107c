// Storing settings over a pseudo-terminal against the simulated instrument:
// the order of the passes on the wire, the writes by type, the instrument's
// refusals, rights, fast-save, the change counter and a new address or rate
// that the connection follows.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "config/CommMenuMemory.h"
#include "config/CommStoreLink.h"
#include "config/MenuPrint.h"
#include "config/RightsTables.h"
#include "config/StoreInput.h"
#include "config/TableApply.h"
#include "config/Storing.h"
#include "link/QXComm.h"
#include "sim/Faults.h"
#include "sim/SimLine.h"

namespace tarvio::test {
namespace {

using config::TMItem;
using config::TStorePass;

struct TStoreRig {
  sim::TSimLine Line;
  link::TQXComm Comm;
  config::TCommMenuMemory Memory{Comm};
  config::TMenuReader Reader{Memory};
  config::TCommStoreLink Link{Comm};
  config::TMenuStorer Storer{Reader, Link};

  explicit TStoreRig(int connectAddress = 5) {
    Line.AddInstrument(sim::LoadProfile(std::string(TARVIO_STORE_TEST_DATA) + "/storing.prof"));
    EXPECT_EQ(Line.Start({}), 0);
    EXPECT_EQ(Comm.Connect(Line.Path(), 9600, true, 0, static_cast<uint8_t>(connectAddress), link::TDeviceMode::Standard), 0)
        << Comm.LastError();
    Reader.Base().SetPauseMs(0);
    config::StartMenuReading(Reader, Memory);
    EXPECT_TRUE(Reader.ReadWholeMenu());
  }
  sim::TInstrument& Instrument() { return *Line.Instruments()[0]; }
  TMItem& Item(const std::string& path) {
    TMItem* x = config::FindItemByPath(Reader.Items(), path);
    EXPECT_NE(x, nullptr) << path;
    return *x;
  }
  void Set(const std::string& path, const std::string& value) {
    std::string error;
    ASSERT_TRUE(config::SetItemFromText(Reader.Items(), Item(path), value, error)) << path << ": " << error;
  }
  // The menu as the instrument holds it now, read afresh.
  std::string ReadBack() {
    Reader.ResetMenu(false);
    EXPECT_TRUE(Reader.ReadWholeMenu());
    return config::MenuText(Reader.Items(), nullptr, true);
  }
  // The storing frames sent (menu functions, work-area writes, fast-save),
  // exactly as they crossed the line.
  std::vector<std::string> StoringFrames() const {
    std::vector<std::string> out;
    const std::string work = ".02\r";
    for (const auto& e : Line.Transcript()) {
      if (!e.toInstrument || e.bytes.size() < 5) continue;
      const char c = e.bytes[3];
      const bool workWrite = c == 'W' && e.bytes.size() == 13 && e.bytes.compare(10, 3, "02\r") == 0;
      if (c == 'p' || c == 'o' || c == 'd' || workWrite) out.push_back(e.bytes);
    }
    return out;
  }
  size_t EepromWrites() const {
    size_t n = 0;
    for (const auto& e : Line.Transcript())
      n += e.toInstrument && e.bytes.size() == 13 && e.bytes[3] == 'W' && e.bytes.compare(10, 3, "03\r") == 0;
    return n;
  }
};

std::string Frame(const char* format, unsigned a, unsigned b = 0) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, format, a, b);
  return buffer;
}

// One item's store on the wire: pre-function, the bytes at the work area, post-function.
void AddStore(std::vector<std::string>& frames, int index, uint16_t work, const std::vector<uint8_t>& bytes) {
  frames.push_back(Frame("~05p%.4X\r", static_cast<unsigned>(index)));
  for (size_t i = 0; i < bytes.size(); ++i)
    frames.push_back(Frame("~05W%.4X%.2X02\r", static_cast<unsigned>(work + i), bytes[i]));
  frames.push_back(Frame("~05o%.4X\r", static_cast<unsigned>(index)));
}

TEST(Storing, PassOrderOnTheWire) {
  TStoreRig rig;
  rig.Set("KONFIG:LIMIT", "250");                // second pass
  rig.Set("KONFIG:JEDN", "V");                   // second pass, padded to " V"
  rig.Set("KONFIG:OBNOVA", "FACTORY");           // the Restore list
  rig.Set("KONFIG:VSTUP:ROZSAH", "20");          // second pass, after the Restore list reset it
  rig.Line.ClearTranscript();
  std::vector<std::string> notStored;
  ASSERT_TRUE(rig.Storer.StoreItems(nullptr, &notStored)) << rig.Storer.Failure();
  EXPECT_TRUE(notStored.empty());

  const uint16_t w = rig.Reader.Base().Addresses().WorkValue;
  std::vector<std::string> want = {"~05d0\r", "~05d1\r"};  // fast-save: asked once, then on
  AddStore(want, rig.Item("KONFIG:OBNOVA").Index, w, {0x01});
  want.push_back("~05d0\r");
  // Every first-pass setting, changed or not.
  want.push_back("~05d1\r");
  AddStore(want, rig.Item("KONFIG:VSTUP:TYP").Index, w, {0x00});
  AddStore(want, rig.Item("KONFIG:VSTUP:FILTR").Index, w, {0x40, 0xA0, 0x00, 0x00});  // 5.0
  want.push_back("~05d0\r");
  // Then the changed ones, in menu order.
  want.push_back("~05d1\r");
  AddStore(want, rig.Item("KONFIG:VSTUP:ROZSAH").Index, w, {0x41, 0xA0, 0x00, 0x00});  // 20.0
  AddStore(want, rig.Item("KONFIG:LIMIT").Index, w, {0x43, 0x7A, 0x00, 0x00});         // 250.0
  AddStore(want, rig.Item("KONFIG:JEDN").Index, w, {' ', 'V', 0x00, 0x00});
  want.push_back("~05d0\r");
  EXPECT_EQ(rig.StoringFrames(), want);

  // The first pass after the Restore list writes the PCCF and SCF bits of
  // what it rewrote.
  EXPECT_GT(rig.EepromWrites(), 0u);
  // Fast-save commits each pass: the Restore list, the rights bits the
  // first pass wrote before its end, and the changes of the second pass.
  EXPECT_EQ(rig.Instrument().FastSaveCommits(), 3);
  const std::string menu = rig.ReadBack();
  EXPECT_NE(menu.find("KONFIG:OBNOVA = VYROB\n"), std::string::npos) << menu;
  EXPECT_NE(menu.find("KONFIG:VSTUP:ROZSAH = 20\n"), std::string::npos) << menu;
  EXPECT_NE(menu.find("KONFIG:LIMIT = 250\n"), std::string::npos) << menu;
  EXPECT_NE(menu.find("KONFIG:JEDN = \" V\"\n"), std::string::npos) << menu;
}

TEST(Storing, WithoutRestoreOnlyFirstPassItemsThatChangedGoFirst) {
  TStoreRig rig;
  rig.Set("KONFIG:LIMIT", "-5");
  rig.Set("KONFIG:VSTUP:FILTR", "7");
  rig.Line.ClearTranscript();
  ASSERT_TRUE(rig.Storer.StoreItems(nullptr, nullptr)) << rig.Storer.Failure();
  ASSERT_EQ(rig.Storer.Written().size(), 2u);
  EXPECT_EQ(rig.Storer.Written()[0].Index, rig.Item("KONFIG:VSTUP:FILTR").Index);
  EXPECT_EQ(rig.Storer.Written()[0].Pass, TStorePass::First);
  EXPECT_EQ(rig.Storer.Written()[1].Index, rig.Item("KONFIG:LIMIT").Index);
  EXPECT_EQ(rig.Storer.Written()[1].Pass, TStorePass::Second);
  EXPECT_EQ(rig.EepromWrites(), 0u);  // no rights changed: the tables are not written
  EXPECT_FALSE(rig.Reader.Items().AnyChanged());
}

// One item stored on its own: the bytes that reach the work area.
struct TSingleCase {
  const char* path;
  const char* value;
  std::vector<uint8_t> bytes;  // at WorkValue
  const char* readBack;        // as "menu --values" prints it afterwards
};
void PrintTo(const TSingleCase& c, std::ostream* os) { *os << c.path << "=" << c.value; }

class StoringSingle : public ::testing::TestWithParam<TSingleCase> {};

TEST_P(StoringSingle, WritesTheBytesAndReadsBackWhatItStored) {
  const TSingleCase& c = GetParam();
  TStoreRig rig;
  rig.Set(c.path, c.value);
  TMItem& item = rig.Item(c.path);
  rig.Line.ClearTranscript();
  ASSERT_TRUE(rig.Storer.StoreItems(&item, nullptr)) << rig.Storer.Failure();
  std::vector<std::string> want;
  AddStore(want, item.Index, rig.Reader.Base().Addresses().WorkValue, c.bytes);
  // A single item: no fast-save.
  EXPECT_EQ(rig.StoringFrames(), want);
  const std::string menu = rig.ReadBack();
  EXPECT_NE(menu.find(std::string(c.path) + " = " + c.readBack + "\n"), std::string::npos) << menu;
}

INSTANTIATE_TEST_SUITE_P(
    ByType, StoringSingle,
    ::testing::Values(
        // Second-generation byte order: 1.0 is 3F 80 00 00.
        TSingleCase{"KONFIG:LIMIT", "1", {0x3F, 0x80, 0x00, 0x00}, "1"},
        TSingleCase{"KONFIG:LIMIT", "-999", {0xC4, 0x79, 0xC0, 0x00}, "-999"},
        // A text of one character for three places: two blanks in front.
        TSingleCase{"KONFIG:POPIS", "A", {' ', ' ', 'A', 0x00}, "\"  A\""},
        TSingleCase{"KONFIG:JEDN", "\"kV\"", {'k', 'V', 0x00, 0x00}, "\"kV\""},
        // A list is written with the long pre-function wait; the entry's position.
        TSingleCase{"KONFIG:VSTUP:TYP", "pm", {0x01}, "PM"},
        // Check boxes: the checked rows as bits.
        TSingleCase{"KONFIG:VOLBY", "1[ ] 2[x] 3[ ] 4[x]", {0x0A}, "1[ ] 2[x] 3[ ] 4[x]"},
        TSingleCase{"KONFIG:VOLBY", "-", {0x00}, "1[ ] 2[ ] 3[ ] 4[ ]"}));

TEST(Storing, RefusedWriteEndsTheRunAndLeavesTheRestChanged) {
  TStoreRig rig;
  rig.Set("KONFIG:LIMIT", "42");
  rig.Set("KONFIG:ZAMEK", "4");  // the instrument keeps it from the PC
  rig.Set("RS:ADRESA", "5");     // after it: never sent
  rig.Line.ClearTranscript();
  std::vector<std::string> notStored;
  EXPECT_FALSE(rig.Storer.StoreItems(nullptr, &notStored));
  EXPECT_NE(rig.Storer.Failure().find("ZAMEK"), std::string::npos) << rig.Storer.Failure();
  EXPECT_FALSE(rig.Item("KONFIG:LIMIT").IsChanged());
  EXPECT_TRUE(rig.Item("KONFIG:ZAMEK").IsChanged());
  EXPECT_TRUE(rig.Item("RS:ADRESA").IsChanged());
  EXPECT_EQ(notStored.size(), 2u);
  EXPECT_EQ(rig.Line.CountRequests("~99p" + Frame("%.4X", static_cast<unsigned>(rig.Item("RS:ADRESA").Index))), 0u);
  // Nothing is half-written: the refused value is not in the instrument.
  const std::string menu = rig.ReadBack();
  EXPECT_NE(menu.find("KONFIG:LIMIT = 42\n"), std::string::npos);
  EXPECT_NE(menu.find("KONFIG:ZAMEK = 1\n"), std::string::npos);
}

TEST(Storing, RefusedWorkByteIsFollowedByTheOneByteBlockRead) {
  TStoreRig rig;
  rig.Set("KONFIG:LIMIT", "42");
  const uint16_t w = rig.Reader.Base().Addresses().WorkValue;
  rig.Line.Faults().Add({sim::TFaultKind::Question, 0, Frame("~99W%.4X", w), 1});
  rig.Line.ClearTranscript();
  EXPECT_FALSE(rig.Storer.StoreItems(nullptr, nullptr));
  EXPECT_EQ(rig.Line.CountRequests(Frame("~99R%.4X0201", w)), 1u);
  EXPECT_TRUE(rig.Item("KONFIG:LIMIT").IsChanged());
  // The pass still ends fast-save.
  EXPECT_EQ(rig.StoringFrames().back(), "~05d0\r");
}

TEST(Storing, ItemsWithoutRightsAreReportedNotWritten) {
  TStoreRig rig;
  rig.Set("KONFIG:SKRYT", "9");  // its HCF bit is not set
  rig.Set("KONFIG:LIMIT", "7");
  std::vector<std::string> notStored;
  EXPECT_TRUE(rig.Storer.StoreItems(nullptr, &notStored)) << rig.Storer.Failure();
  // After the passes the unwritable item loses its edit and is reported once.
  EXPECT_FALSE(rig.Item("KONFIG:SKRYT").IsChanged());
  EXPECT_EQ(notStored, std::vector<std::string>{"SKRYT"});
  EXPECT_EQ(rig.Storer.Refused(), std::vector<int16_t>{rig.Item("KONFIG:SKRYT").Index});
  EXPECT_EQ(rig.Storer.WhyNotStorable(rig.Item("KONFIG:SKRYT")),
            "the instrument's equipment keeps it from the PC (no HCF right)");
  EXPECT_EQ(rig.Storer.Written().size(), 1u);
  EXPECT_NE(rig.ReadBack().find("KONFIG:SKRYT = 2\n"), std::string::npos);
}

TEST(Storing, ListValueOfNoEntryIsNeverWritten) {
  // The instrument holds a byte its list does not name: storing everything
  // leaves it out, and a marked one is reported, not sent as entry 0.
  TStoreRig rig;
  TMItem& typ = rig.Item("KONFIG:VSTUP:TYP");
  typ.List().Selected = -1;
  rig.Item("KONFIG:LIMIT").State |= config::item_state::Rs7;  // as the clock's items are marked
  EXPECT_GT(rig.Storer.MarkAllForStoring(), 0);
  for (const char* path : {"KONFIG:VSTUP:TYP", "KONFIG:LIMIT", "KONFIG:PEVNE"})
    EXPECT_FALSE(rig.Item(path).IsChanged()) << path << ": clock, fixed-level and unnamed values stay out";
  rig.Storer.DropChanges();
  rig.Reader.Items().MarkChanged(typ);
  rig.Line.ClearTranscript();
  std::vector<std::string> notStored;
  EXPECT_TRUE(rig.Storer.StoreItems(nullptr, &notStored)) << rig.Storer.Failure();
  EXPECT_EQ(rig.Line.CountRequests(Frame("~99p%.4X", static_cast<unsigned>(typ.Index))), 0u);
  EXPECT_EQ(notStored, std::vector<std::string>{"TYP"});
  EXPECT_TRUE(typ.IsChanged());
}

TEST(Storing, FixedLevelsNeverTouchTheScfTable) {
  TStoreRig rig;
  for (const char* path : {"KONFIG:PEVNE", "KONFIG:LIMIT"}) {
    TMItem& x = rig.Item(path);
    rig.Reader.Items().SetLevel(x, x.AccessLevel() == 1 ? 3 : 1);
    rig.Line.ClearTranscript();
    ASSERT_TRUE(rig.Storer.StoreItems(nullptr, nullptr)) << rig.Storer.Failure();
    // SCF 254: nothing written; SCF 5: byte 1 of the table.
    EXPECT_EQ(rig.EepromWrites(), std::string(path) == "KONFIG:PEVNE" ? 0u : 2u) << path;
  }
}

TEST(Storing, FirstPassSettingResetsThoseAfterIt) {
  TStoreRig rig;
  rig.Set("KONFIG:VSTUP:ROZSAH", "30");
  ASSERT_TRUE(rig.Storer.StoreItems(nullptr, nullptr));
  ASSERT_NE(rig.ReadBack().find("KONFIG:VSTUP:ROZSAH = 30\n"), std::string::npos);
  // The input type changes the meaning of the range: the instrument puts it
  // back, and the program reads what the instrument holds.
  rig.Set("KONFIG:VSTUP:TYP", "PM");
  ASSERT_TRUE(rig.Storer.StoreItems(nullptr, nullptr));
  const std::string menu = rig.ReadBack();
  EXPECT_NE(menu.find("KONFIG:VSTUP:TYP = PM\n"), std::string::npos) << menu;
  EXPECT_NE(menu.find("KONFIG:VSTUP:ROZSAH = 10\n"), std::string::npos) << menu;
}

TEST(Storing, ChangeCounterAndCheckInstrumentChanges) {
  TStoreRig rig;
  rig.Storer.RememberChangeCounter();
  rig.Storer.CheckInstrumentChanges();  // nothing moved: values stay complete
  EXPECT_EQ(rig.Item("KONFIG:LIMIT").State & 3, 3u);
  const int before = rig.Instrument().ChangeCounter();
  rig.Set("KONFIG:LIMIT", "12");
  rig.Set("KONFIG:JEDN", "mA");  // the same value: stored, but no change
  ASSERT_TRUE(rig.Storer.StoreItems(nullptr, nullptr));
  EXPECT_EQ(rig.Instrument().ChangeCounter(), before + 1);
  ASSERT_TRUE(rig.Reader.ReadWholeMenu());
  EXPECT_EQ(rig.Item("KONFIG:JEDN").State & 3, 3u);
  rig.Storer.CheckInstrumentChanges();  // the counter moved: everything stale
  EXPECT_EQ(rig.Item("KONFIG:JEDN").State & 3, 2u);
}

TEST(Storing, ConnectionFollowsTheAddress) {
  {
    // Connected at 5: 7.4 moves the instrument and the connection to 7.
    TStoreRig rig;
    TMItem& a = rig.Item("RS:ADRESA");
    a.Number().Value = 7.4f;
    rig.Reader.Items().MarkChanged(a);
    rig.Set("KONFIG:LIMIT", "3");  // written after the move, at the new address
    ASSERT_TRUE(rig.Storer.StoreItems(nullptr, nullptr)) << rig.Storer.Failure();
    EXPECT_EQ(rig.Instrument().Address(), 7);
    EXPECT_EQ(rig.Comm.Address(), 7);
    EXPECT_GT(rig.Line.CountRequests("~99o"), 0u);
    // Fast-save ends on the new connection: what the pass wrote is committed.
    EXPECT_EQ(rig.Instrument().FastSaveCommits(), 1);
    EXPECT_NE(rig.ReadBack().find("KONFIG:LIMIT = 3\n"), std::string::npos);
  }
  {
    // Connected at the universal address: the connection stays as it is.
    TStoreRig rig(99);
    rig.Set("RS:ADRESA", "9");
    ASSERT_TRUE(rig.Storer.StoreItems(nullptr, nullptr)) << rig.Storer.Failure();
    EXPECT_EQ(rig.Instrument().Address(), 9);
    EXPECT_EQ(rig.Comm.Address(), 99);
  }
}

TEST(Storing, ConnectionFollowsTheBaudRate) {
  TStoreRig rig;
  rig.Set("RS:RYCHL", "19 200");
  rig.Set("KONFIG:LIMIT", "8");
  ASSERT_TRUE(rig.Storer.StoreItems(nullptr, nullptr)) << rig.Storer.Failure();
  EXPECT_EQ(rig.Instrument().BaudRate(), 19200u);
  EXPECT_EQ(rig.Comm.Rate(), 19200u);
  EXPECT_EQ(rig.Instrument().FastSaveCommits(), 1);
  // The instrument hears nothing but its new rate (or the turbo rate) now.
  EXPECT_NE(rig.ReadBack().find("KONFIG:LIMIT = 8\n"), std::string::npos);
}

// New pool tables take effect when the instrument runs a menu function: the
// first Device Address item, unless a seventh writable number comes first
// (this menu has six numbers before its address item).
TEST(TablesApplied, TheFirstDeviceAddressItemRuns) {
  TStoreRig rig;
  rig.Line.ClearTranscript();
  const config::TTablesApplied applied = config::ApplyTableChanges(rig.Reader, [] {
    ADD_FAILURE() << "no restart while a menu item can apply the tables";
    return false;
  });
  EXPECT_TRUE(applied.Ok);
  const auto address = static_cast<unsigned>(rig.Item("RS:ADRESA").Index);
  EXPECT_EQ(applied.Executed, static_cast<int16_t>(address));
  EXPECT_EQ(rig.Line.CountRequests(Frame("~99p%.4X", address)), 1u);
  EXPECT_EQ(rig.Line.CountRequests(Frame("~99o%.4X", address)), 1u);
  EXPECT_EQ(rig.Line.CountRequests("~99o"), 1u);
}

TEST(Storing, RateOfBaudEntries) {
  const std::pair<const char*, uint32_t> cases[] = {
      {"19 200", 19200}, {"57.6", 57600}, {"9600|9600", 9600}, {" 115 200 ", 115200},
      {"FAST", 0},       {"", 0},         {"1.2.3", 0},        {"-9600", 0}};
  for (const auto& [text, rate] : cases) EXPECT_EQ(config::RateOfEntry(text), rate) << text;
}

// Values refused before anything is written.
TEST(Storing, BadValuesAreRefusedWithAReason) {
  TStoreRig rig;
  const struct {
    const char* path;
    const char* value;
    const char* reason;
  } cases[] = {
      {"KONFIG:LIMIT", "1000", "outside -999 .. 999"},
      {"KONFIG:LIMIT", "12,5", "is not a number"},
      {"KONFIG:LIMIT", "nan", "is not a number"},
      {"KONFIG:JEDN", "abc", "longer than the 2 characters"},
      {"KONFIG:POPIS", "a", "the character 'a' is outside ' ' .. 'Z'"},
      {"KONFIG:VSTUP:TYP", "AC", "no entry \"AC\" (entries: DC, PM)"},
      {"KONFIG:VOLBY", "9", "no row \"9\""},
      {"KONFIG:VOLBY", "1[y]", "not a row"},
  };
  for (const auto& c : cases) {
    TMItem& x = rig.Item(c.path);
    const std::string before = config::ItemValueText(x);
    std::string error;
    EXPECT_FALSE(config::SetItemFromText(rig.Reader.Items(), x, c.value, error)) << c.path << "=" << c.value;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.path << "=" << c.value << ": " << error;
    EXPECT_FALSE(x.IsChanged());
    EXPECT_EQ(config::ItemValueText(x), before);
  }
}

// A table whose sending stops at any command fails, the second-to-last too.
class TRefusingLink : public config::TStoreLink {
 public:
  size_t refuseAt = 0;
  size_t sent = 0;
  bool WriteWorkByte(uint16_t, uint8_t) override { return true; }
  void ResyncWork(uint16_t) override {}
  bool SendCommand(const std::string&, std::string& reply) override {
    reply = sent++ == refuseAt ? "?" : "!00";
    return true;
  }
  bool SetFastSave(bool) override { return true; }
  uint8_t Address() const override { return 5; }
  uint32_t Rate() const override { return 9600; }
  bool FollowAddress(uint8_t) override { return true; }
  bool FollowRate(uint32_t) override { return true; }
};

TEST(Storing, TableSentOnlyWhenEveryCommandWasTaken) {
  TStoreRig rig;  // the storer needs a menu; the table goes through the fake link
  TMItem table;
  table.Index = 99;
  table.SetFunctionType(config::FnType::PidTable);
  table.List().Commands = {"~99H", "~99R1", "~99R2", "~99R3", "~99R4", "~99E"};
  for (size_t refuse = 0; refuse <= table.List().Commands.size(); ++refuse) {
    TRefusingLink link;
    link.refuseAt = refuse;
    config::TMenuStorer storer(rig.Reader, link);
    table.List().TableState.assign(config::kPidTableCells, 1);
    const bool ok = storer.SendTable(table);
    EXPECT_EQ(ok, refuse == table.List().Commands.size()) << "refused at " << refuse;
    EXPECT_EQ(link.sent, std::min(refuse + 1, table.List().Commands.size()));
    EXPECT_EQ(table.List().TableState[0], ok ? -1 : 1);
    if (!ok) {
      EXPECT_NE(storer.Failure().find("refused command"), std::string::npos);
    }
  }
}

TEST(Storing, StopBetweenItemsLeavesNothingHalfWritten) {
  TStoreRig rig;
  rig.Set("KONFIG:LIMIT", "11");
  rig.Set("KONFIG:JEDN", "A");
  // Ctrl+C comes while the first item is written: the next one is not begun.
  EXPECT_FALSE(rig.Storer.StoreItems(nullptr, nullptr, [&](TStorePass, int) { return rig.Storer.Written().empty(); }));
  EXPECT_TRUE(rig.Storer.Stopped());
  EXPECT_EQ(rig.Storer.Written().size(), 1u);
  EXPECT_TRUE(rig.Item("KONFIG:JEDN").IsChanged());
  const std::string menu = rig.ReadBack();
  EXPECT_NE(menu.find("KONFIG:LIMIT = 11\n"), std::string::npos) << menu;
  EXPECT_NE(menu.find("KONFIG:JEDN = \"mA\"\n"), std::string::npos) << menu;
  // The stop belonged to that run: the next run without one stores.
  rig.Set("KONFIG:JEDN", "A");
  EXPECT_TRUE(rig.Storer.StoreItems(nullptr, nullptr));
  EXPECT_FALSE(rig.Storer.Stopped());
  EXPECT_FALSE(rig.Item("KONFIG:JEDN").IsChanged());
}

}  // namespace
}  // namespace tarvio::test

namespace tarvio::test {
namespace {

// The uni instrument with its turbo rates, over an unpaced line.
struct TTurboRig {
  sim::TSimLine Line;
  link::TQXComm Comm;
  config::TCommMenuMemory Memory{Comm};
  config::TMenuReader Reader{Memory};
  TTurboRig() {
    const auto p = sim::LoadProfile(std::string(TARVIO_SOURCE_DATA_DIR) + "/profiles/uni.prof");
    Line.AddInstrument(p, p.address);
    EXPECT_EQ(Line.Start({}), 0);
    EXPECT_EQ(Comm.Connect(Line.Path(), 9600, true, 0, p.address, link::TDeviceMode::Standard), 0);
    Reader.Base().SetPauseMs(0);
    config::StartMenuReading(Reader, Memory);
  }
  // Turbo switches sent (not the probes "~99t8X").
  size_t Switches() const { return Line.CountRequests("~99t0"); }
  size_t AtTurbo() const {
    size_t n = 0;
    for (const auto& e : Line.Transcript()) n += e.toInstrument && e.rate > 9600;
    return n;
  }
};

TEST(TurboHold, WholeMenuReadSwitchesOnceAndOffOnce) {
  TTurboRig rig;
  rig.Line.ClearTranscript();
  ASSERT_TRUE(rig.Reader.ReadWholeMenu());
  EXPECT_EQ(rig.Switches(), 2u);
  EXPECT_FALSE(rig.Comm.TurboOn());
  EXPECT_GT(rig.AtTurbo(), 300u);
}

TEST(TurboHold, RepeatedFailuresFinishTheJobAtTheNormalRate) {
  TTurboRig rig;
  rig.Line.ClearTranscript();
  // Every attempt of the first block read at the turbo rate is lost.
  rig.Line.Faults() = sim::TFaultPlan::Parse("silence@~99R*4");
  ASSERT_TRUE(rig.Reader.ReadWholeMenu());
  EXPECT_FALSE(rig.Comm.TurboOn());
  // After the turbo was given up, everything went at the normal rate.
  const auto transcript = rig.Line.Transcript();
  size_t lastSwitchOff = 0;
  for (size_t i = 0; i < transcript.size(); ++i)
    if (transcript[i].toInstrument && transcript[i].bytes.compare(3, 3, "t02") == 0) lastSwitchOff = i;
  ASSERT_GT(lastSwitchOff, 0u);
  EXPECT_GT(transcript.size() - lastSwitchOff, 200u);  // the turbo went off early, not at the end
  for (size_t i = lastSwitchOff + 1; i < transcript.size(); ++i)
    EXPECT_LE(transcript[i].rate, 9600u) << transcript[i].bytes;
  EXPECT_GT(rig.Reader.Items().ReadCount(), 100);
  // The next job holds the turbo again.
  rig.Line.ClearTranscript();
  rig.Reader.ResetMenu(false);
  ASSERT_TRUE(rig.Reader.ReadWholeMenu());
  EXPECT_GT(rig.AtTurbo(), 100u);
}

}  // namespace
}  // namespace tarvio::test

namespace tarvio::test {
namespace {

TEST(Storing, InvalidatingAndDroppingChanges) {
  TStoreRig rig;
  TMItem& limit = rig.Item("KONFIG:LIMIT");
  TMItem& units = rig.Item("KONFIG:JEDN");
  rig.Set("KONFIG:LIMIT", "5");
  units.State |= config::item_state::Rs7;  // an item of the instrument clock
  rig.Set("KONFIG:JEDN", "V");

  // The clock's items: stale and without their edits; the others as they were.
  rig.Storer.InvalidateClockItems();
  EXPECT_EQ(units.State & 3, 2u);
  EXPECT_FALSE(units.IsChanged());
  EXPECT_EQ(limit.State & 3, 3u);
  EXPECT_TRUE(limit.IsChanged());

  // Everything stale; edits kept unless asked.
  rig.Storer.InvalidateItems(false);
  EXPECT_EQ(rig.Item("KONFIG:VOLBY").State & 3, 2u);
  EXPECT_TRUE(limit.IsChanged());
  ASSERT_TRUE(rig.Reader.ReadWholeMenu());
  EXPECT_EQ(rig.Item("KONFIG:VOLBY").State & 3, 3u);

  // Dropping the edits: the edited items are read again, the group too.
  rig.Storer.DropChanges();
  EXPECT_FALSE(limit.IsChanged());
  EXPECT_FALSE(rig.Item("KONFIG").IsChanged());
  EXPECT_EQ(limit.State & 3, 2u);
  EXPECT_EQ(rig.Item("KONFIG:VOLBY").State & 3, 3u);
  EXPECT_FALSE(rig.Reader.Items().AnyChanged());
  EXPECT_NE(rig.ReadBack().find("KONFIG:LIMIT = 100\n"), std::string::npos);
}

}  // namespace
}  // namespace tarvio::test

namespace tarvio::test {
namespace {

TEST(Storing, RefusedRightsTableFailsAndKeepsTheEdit) {
  TStoreRig rig;
  TMItem& limit = rig.Item("KONFIG:LIMIT");
  rig.Reader.Items().SetPccf(limit, false);  // keep it from the PC: its PCCF bit goes into the table
  char refused[16];
  std::snprintf(refused, sizeof refused, "~99W%.4X", static_cast<unsigned>(rig.Reader.Base().PccfAddress()));
  rig.Line.Faults().Add({sim::TFaultKind::Question, 0, refused, 0});
  EXPECT_FALSE(rig.Storer.StoreItems(nullptr, nullptr));
  EXPECT_NE(rig.Storer.Failure().find("PCCF"), std::string::npos) << rig.Storer.Failure();
  EXPECT_TRUE(limit.State & config::item_state::PccfChanged);
  EXPECT_TRUE(rig.Item("KONFIG").IsChanged());
  rig.Line.Faults().Clear();
  EXPECT_TRUE(rig.Storer.StoreItems(nullptr, nullptr)) << rig.Storer.Failure();
  EXPECT_FALSE(rig.Reader.Items().AnyChanged());
}

}  // namespace
}  // namespace tarvio::test
