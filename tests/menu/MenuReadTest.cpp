/*
 * Runs the menu reader against a simulated instrument memory built from the shipped menu
 * descriptions, or from small descriptions made in the test. Each test builds a rig, reads the
 * whole menu or steps through it, and checks the result with ExpectMenuAsDeclared. It also checks
 * the record of memory reads, pre- and post-functions and transactions that the simulated memory
 * keeps. Fault tests inject bad bytes or refused accesses, expect an EQXError with a given code
 * and text, then remove the fault and require the same rig to read the declared menu. A reset of
 * the menu comes first where the bad bytes may already sit in the reader's caches.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>

#include "MenuExpect.h"
#include "MenuRig.h"
#include "TempDir.h"
#include "config/MenuItem.h"
#include "config/RightsTables.h"
#include "config/RsDb.h"
#include "core/AppInfo.h"
#include "core/Errors.h"
#include "core/Notify.h"
#include "core/UserInterface.h"

namespace tarvio::test {
namespace {

using config::TMIndexArray;
using config::TMItem;
using sim::TDeclItem;
using sim::TMenuDecl;

// Names a shipped menu file and whether the simulated memory offers block reads.
struct TMenuCase {
  const char* file;
  bool blockReads;
};

class MenuRead : public ::testing::TestWithParam<TMenuCase> {};

TEST_P(MenuRead, ReadsTheDeclaredMenuWithEachTableReadOnce) {
  TMenuRig rig(sim::LoadMenuDecl(MenuFile(GetParam().file)), GetParam().blockReads);
  auto& base = rig.Reader.Base();
  const bool g2 = rig.Decl().Generation == 2;
  EXPECT_EQ(base.SecondGen(), g2);
  EXPECT_EQ(base.Links10(), g2);
  EXPECT_EQ(base.Has(config::cap::BlockReads), GetParam().blockReads);
  // A second-generation title holds two language texts, so the reader's text length is twice the
  // declared length.
  EXPECT_EQ(base.MenuTextLength(), g2 ? 2 * rig.Decl().TextLength : rig.Decl().TextLength);
  int calls = 0, last = -1;
  // The callback receives the index read and the current MaxIndex and returns true to go on.
  // Indices must rise strictly and never pass the maximum.
  ASSERT_TRUE(rig.Reader.ReadWholeMenu([&](int i, int max) {
    ++calls;
    EXPECT_GT(i, last);
    EXPECT_LE(i, max);
    last = i;
    return true;
  }));
  // The last index reported is the last item, so the callback ran up to the end.
  EXPECT_EQ(last, rig.Reader.Items().MaxIndex());
  // With block reads the work area is fetched as one 13-byte block; without them the block length
  // stays 0.
  EXPECT_EQ(base.Addresses().WorkBlockLength, GetParam().blockReads ? 13 : 0);
  ExpectMenuAsDeclared(rig.Decl(), rig.Reader.Items(), rig.Image);
  // Only an instrument without block reads has each value access ended.
  EXPECT_GT(rig.Memory.PreFunctions, 0);
  EXPECT_EQ(rig.Memory.PostFunctions, GetParam().blockReads ? 0 : rig.Memory.PreFunctions);

  // Each table went through its cache once.
  EXPECT_EQ(sim::TablesReadTwice(rig.Image, rig.Memory.Reads), std::vector<std::string>{});
}

// The counted cost must cover every declared item, read no table twice, and take at least one
// transaction per block read and per single read.
TEST(MenuRead, CostOfAFullReadCountsNoTableTwice) {
  for (const char* file : {"uni-process-indicator.menu", "thermometer-gen1.menu"}) {
    const auto decl = sim::LoadMenuDecl(MenuFile(file));
    const auto cost = sim::CountMenuReads(decl);
    EXPECT_EQ(cost.Items, static_cast<int>(decl.Items.size())) << file;
    EXPECT_EQ(cost.TablesReadTwice, 0) << file;
    EXPECT_GT(cost.BlockReads, 0) << file;
    EXPECT_GE(cost.Transactions, cost.BlockReads + cost.SingleReads) << file;
  }
}

INSTANTIATE_TEST_SUITE_P(Shipped, MenuRead,
                         ::testing::Values(TMenuCase{"uni-process-indicator.menu", true},
                                           TMenuCase{"thermometer-gen1.menu", true},
                                           TMenuCase{"thermometer-gen1.menu", false}));

TEST(MenuRead, WholeReadCanBeCancelled) {
  TMenuRig rig(sim::LoadMenuDecl(MenuFile("uni-process-indicator.menu")));
  // The callback returns false once index 5 is reached, so the read stops and returns false,
  // leaving item 6 unread.
  EXPECT_FALSE(rig.Reader.ReadWholeMenu([](int i, int) { return i < 5; }));
  EXPECT_EQ(rig.Reader.Items().Get(6), nullptr);
  // A second whole read on the same reader still completes the menu after the cancellation.
  ASSERT_TRUE(rig.Reader.ReadWholeMenu());
  ExpectMenuAsDeclared(rig.Decl(), rig.Reader.Items(), rig.Image);
}

TEST(MenuRead, BackgroundReaderReadsOneItemPerStepWithProgress) {
  for (const char* file : {"uni-process-indicator.menu", "thermometer-gen1.menu"}) {
    SCOPED_TRACE(file);
    TMenuRig rig(sim::LoadMenuDecl(MenuFile(file)));
    rig.Reader.SetSessionId(77);
    rig.Reader.ResetMenu(false);  // as the session does: an empty menu and the SCF and HCF tables
    std::vector<intptr_t> progress;
    core::TSubscription sub(core::Bus(), [&](const core::TEvent& e) {
      auto* p = std::get_if<core::Event::MenuProgress>(&e);
      // The maximum index and the next index to read are packed into one number, maxIndex * 65536
      // + nextToRead. For example, maximum 120 with next 7 gives 7864327.
      if (p && p->sessionId == 77) progress.push_back(static_cast<intptr_t>(p->maxIndex) * 65536 + p->nextToRead);
    });
    auto& items = rig.Reader.Items();
    int steps = 0;
    for (; steps < 5000; ++steps) {
      const int pre = rig.Memory.PreFunctions, lists = 0;
      size_t had = 0;
      // Counts the items present before the step, so the step's new menu records can be counted
      // afterwards.
      for (size_t i = 0; i < items.Count(); ++i) had += items.Get(static_cast<int>(i)) != nullptr;
      const size_t textCaches = rig.Reader.Base().Cache(config::TTable::TextTab).size();
      const bool did = rig.Reader.ReadMenuStep();
      size_t now = 0;
      for (size_t i = 0; i < items.Count(); ++i) now += items.Get(static_cast<int>(i)) != nullptr;
      (void)lists, (void)textCaches;
      // At most one read per step: a new menu record or one work-area read.
      EXPECT_LE((rig.Memory.PreFunctions - pre) + static_cast<int>(now - had), 1) << "step " << steps;
      // A step returns false when nothing is left to read, which ends the pass.
      if (!did) break;
    }
    // The 5000-step bound stops a reader that never finishes.
    ASSERT_LT(steps, 5000);
    ExpectMenuAsDeclared(rig.Decl(), items, rig.Image);
    ASSERT_FALSE(progress.empty());
    // At the end nextToRead is 0, so the last event equals maxIndex * 65536.
    EXPECT_EQ(progress.back(), static_cast<intptr_t>(items.MaxIndex()) * 65536);  // the pass is over
    // At least one progress event comes for each declared item.
    EXPECT_GE(progress.size(), rig.Decl().Items.size());
  }
}

TEST(MenuRead, BackgroundReaderPassesFailuresOnAndReadsTheItemOnTheNextPass) {
  TMenuRig rig(sim::LoadMenuDecl(MenuFile("uni-process-indicator.menu")));
  rig.Reader.ResetMenu(false);
  // The pre-function of item 5 fails until the set is cleared.
  rig.Memory.FailingPreFunctions.insert(5);
  int failures = 0, steps = 0;
  for (; steps < 5000; ++steps) {
    try {
      // The loop ends only on an idle step after the failure, so the pass that carries the failure
      // and the pass after it both run.
      if (!rig.Reader.ReadMenuStep() && failures > 0) break;
    } catch (const core::EQXError&) {
      ++failures;
      rig.Memory.FailingPreFunctions.clear();  // the instrument answers again
    }
  }
  // The failure leaves ReadMenuStep as an exception once, and the next pass reads item 5 without
  // it.
  EXPECT_EQ(failures, 1);
  ASSERT_LT(steps, 5000);
  ExpectMenuAsDeclared(rig.Decl(), rig.Reader.Items(), rig.Image);
}

TEST(MenuRead, ListValueOutsideTheEntriesReadsAsNone) {
  TMenuRig rig(sim::LoadMenuDecl(MenuFile("uni-process-indicator.menu")));
  const int index = rig.Decl().ByPath("KONFIG:RS:PROT")->Index;
  // Value 200 is stored in the list item's EEPROM slot; no entry sits at that position, so
  // Selected reads as -1.
  rig.Image.Memory[static_cast<size_t>(rig.Image.EepromType())][rig.Image.SlotAddress(index)] = 200;
  ASSERT_TRUE(rig.Reader.ReadWholeMenu());
  EXPECT_EQ(rig.Reader.Items().Get(index)->List().Selected, -1);
}

// The instrument keeps a list's choice as the chosen entry's number, and so
// do the simulated instruments: every entry's value byte is its position,
// and the last entry stored reads back as itself.
TEST(MenuRead, ListsStoreTheEntryNumber) {
  for (const char* file : {"uni-process-indicator.menu", "thermometer-gen1.menu"}) {
    SCOPED_TRACE(file);
    TMenuRig rig(sim::LoadMenuDecl(MenuFile(file)));
    std::vector<const TDeclItem*> lists;
    for (const auto& x : rig.Decl().Items)
      if (x.List >= 0) lists.push_back(&x);
    ASSERT_FALSE(lists.empty());
    for (const TDeclItem* x : lists) {
      const auto entries = rig.Decl().Lists[static_cast<size_t>(x->List)].Entries.size();
      // Each list slot gets the position of its list's last entry.
      rig.Image.Memory[static_cast<size_t>(rig.Image.EepromType())][rig.Image.SlotAddress(x->Index)] =
          static_cast<uint8_t>(entries - 1);
    }
    ASSERT_TRUE(rig.Reader.ReadWholeMenu());
    for (const TDeclItem* x : lists) {
      const TMItem* item = rig.Reader.Items().Get(x->Index);
      ASSERT_NE(item, nullptr);
      for (size_t i = 0; i < item->List().Entries.size(); ++i)
        EXPECT_EQ(item->List().Entries[i].Tag & 0xFF, i) << x->Title << " entry " << i;
      EXPECT_EQ(item->List().Selected, static_cast<int>(item->List().Entries.size()) - 1) << x->Title;
    }
  }
}

// The rights of the shipped menus read from the simulated instruments: every
// function is offered (FCF bit 1) except the password, which the instrument
// hides; the user menu holds the offered items of levels 1, 3 and 5.
TEST(MenuRead, ShippedMenusOfferEveryFunctionButThePassword) {
  for (const char* file : {"uni-process-indicator.menu", "thermometer-gen1.menu"}) {
    SCOPED_TRACE(file);
    TMenuRig rig(sim::LoadMenuDecl(MenuFile(file)));
    ASSERT_TRUE(rig.Reader.ReadWholeMenu());
    const auto& items = rig.Reader.Items();
    int functions = 0, offered = 0, inUserMenu = 0;
    std::map<int, int> levels;
    for (const auto& x : rig.Decl().Items) {
      if (x.DataIndex < 0) continue;
      const TMItem& item = *items.Get(x.Index);
      // The password is found by its first-language title "HESLO" or, in the first generation, by
      // the title "PASSW".
      const bool password = x.Title.substr(0, x.Title.find('|')) == "HESLO" || x.Title == "PASSW";
      SCOPED_TRACE(x.Title);
      ++functions;
      EXPECT_EQ(items.IsAccessible(item, false, false), !password);
      // With the second argument true, an item must also have its HCF right to be accessible.
      EXPECT_EQ(items.IsAccessible(item, true, false), !password && (item.Rights & config::item_rights::Hcf));
      const int level = item.AccessLevel();
      ++levels[level];
      // An item belongs to the user menu when it is offered and its access level is 1, 3 or 5.
      EXPECT_EQ(items.InUserMenu(item), !password && (level == 1 || level == 3 || level == 5));
      offered += items.IsAccessible(item, true, false);
      inUserMenu += items.InUserMenu(item);
    }
    // Exactly one function, the password, is not offered.
    EXPECT_EQ(offered, functions - 1);
    EXPECT_GT(inUserMenu, 0);
    EXPECT_GE(levels.size(), 4u);  // the menus use most of the levels
    // Item 1 is accessible when the last two arguments are both true.
    EXPECT_TRUE(items.IsAccessible(*items.Get(1), true, true));
  }
}

// The RS-function database marks the items it knows for the instrument:
// the clock items get their kinds, and the codes shown for an item are the
// database's and the instrument's own.
TEST(MenuRead, RsFunctionsFromTheDatabaseAndTheInstrument) {
  config::TRsdb db;
  std::string error;
  ASSERT_TRUE(db.Load(std::string(TARVIO_BUILD_DATA_DIR) + "/Tarvio_RS.ini", &error)) << error;
  TMenuRig rig(sim::LoadMenuDecl(MenuFile("uni-process-indicator.menu")));
  // The database and the identification are handed to the reader before the read, so items are
  // matched against the database while they are read.
  rig.Reader.SetRsDb(&db);
  rig.Reader.SetIdentification("QX50  UNI20  V2.03");
  ASSERT_TRUE(rig.Reader.ReadWholeMenu());
  const auto at = [&](const char* path) -> TMItem& { return *rig.Reader.Items().Get(rig.Decl().ByPath(path)->Index); };
  using config::item_state::Rs7;
  using config::item_state::Rs8;
  EXPECT_GE(at("SERVIS:CAS").RsFunction, 0);
  // The clock item gets Rs7 without Rs8, and the date item gets Rs8 without Rs7.
  EXPECT_EQ(at("SERVIS:CAS").State & (Rs7 | Rs8), Rs7);
  EXPECT_EQ(at("SERVIS:DATUM").State & (Rs7 | Rs8), Rs8);
  // The input-sensor item matches nothing in the database, so its RsFunction stays -1 and it shows
  // no codes.
  EXPECT_EQ(at("KONFIG:VSTUP:SNIMAC").RsFunction, -1);
  EXPECT_EQ(rig.Reader.RsCodesOf(at("SERVIS:CAS")), std::vector<std::string>{"7T"});
  EXPECT_EQ(rig.Reader.RsCodesOf(at("KONFIG:LIMITY:LIM 2")), std::vector<std::string>{"4L"});
  EXPECT_EQ(rig.Reader.RsCodesOf(at("SERVIS:NULOV.M")), std::vector<std::string>{"0C"});  // the instrument's only
  EXPECT_TRUE(rig.Reader.RsCodesOf(at("KONFIG:VSTUP:SNIMAC")).empty());
}

// Splits at '\n' and keeps empty lines, but drops any text after the last newline; "a\n\nb" gives
// {"a", ""}.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t b = 0;
  for (size_t e; (e = text.find('\n', b)) != std::string::npos; b = e + 1) out.push_back(text.substr(b, e - b));
  return out;
}

TEST(MenuRead, TableDumpHoldsTheCachedTables) {
  TTempDir dir;
  core::App().DataFolder = dir.Path() + "/";
  TMenuRig rig(sim::LoadMenuDecl(MenuFile("uni-process-indicator.menu")));
  ASSERT_TRUE(rig.Reader.ReadWholeMenu());
  const std::string path = rig.Reader.DumpTables();
  // The dump file lies in the data folder and is named by 16 digits with the extension .tbl.
  EXPECT_TRUE(std::regex_match(path, std::regex(".*/[0-9]{16}\\.tbl"))) << path;
  const std::string text = ReadFile(path);
  // The file holds exactly the text that DumpTablesText returns.
  EXPECT_EQ(text, rig.Reader.DumpTablesText());
  const auto lines = Lines(text);
  // Name lines in order, each table's chunks, an empty line after each.
  std::vector<std::string> names;
  for (size_t i = 0; i < lines.size(); ++i)
    if (!lines[i].empty() && lines[i].back() == ':') names.push_back(lines[i]);
  // Every table name appears once in this fixed order, whether or not the table has contents.
  EXPECT_EQ(names, (std::vector<std::string>{"MenuTab:", "DataTab:", "DataTabIndex:", "DataTabFce:", "TextTab:",
                                              "TextTabIndex:", "TextCond:", "RSTab:", "EECalibs:"}));
  // The second generation has no DataTabFce and no EEPROM block: name, then the empty line.
  auto at = [&](const std::string& name) { return std::find(lines.begin(), lines.end(), name) - lines.begin(); };
  EXPECT_EQ(lines[static_cast<size_t>(at("DataTabFce:") + 1)], "");
  EXPECT_EQ(lines.back(), "");
  // MenuTab chunks: address, ": ", 64 bytes as they are in the instrument.
  const size_t m = static_cast<size_t>(at("MenuTab:"));
  // The first three MenuTab chunks are compared with the image bytes. Each line is a four-digit
  // hex address and ": " followed by 64 bytes as uppercase hex pairs, so with base 0x1000 the
  // third line starts "1080: ".
  const uint16_t base = rig.At("MenuTab");
  for (size_t a = 0; a < 3; ++a) {
    char head[8];
    // The buffer holds four hex digits, ": " and the terminator.
    std::snprintf(head, sizeof head, "%.4X: ", static_cast<unsigned>(base + 64 * a));
    std::string hex;
    for (int i = 0; i < 64; ++i) {
      char b[3];
      std::snprintf(b, sizeof b, "%.2X", rig.Image.Memory[0][base + 64 * a + static_cast<size_t>(i)]);
      hex += b;
    }
    EXPECT_EQ(lines[m + 1 + a], head + hex);
  }
}

// ---------------------------------------------------------------------------
// Faults: every one gives a clear error, and after the fault is gone the
// menu reads again as declared.

struct TFault {
  const char* name;
  std::function<void(TMenuRig&)> inject;
  std::function<void(TMenuRig&)> remove;
  int32_t code;            // expected EQXError code
  const char* message;     // part of the message
  bool reconnect;          // the poisoned bytes sit in the caches: read again after a reconnection
};

class MenuFaults : public ::testing::TestWithParam<int> {};

// The faults hold std::function members, so the list is built afresh on each call; the
// instantiation takes its size and each test picks one fault by index.
std::vector<TFault> Faults() {
  // The address of an item's record in MenuTab is the table base plus the index times the record
  // length.
  auto menuRecord = [](TMenuRig& r, int index) {
    return static_cast<size_t>(r.At("MenuTab") + index * r.Reader.Base().MenuRecordLength());
  };
  return {
      {"truncated menu table",
       [](TMenuRig& r) { r.Memory.Unreadable.push_back({"", 0, static_cast<uint16_t>(r.At("MenuTab") + 600), 10}); },
       [](TMenuRig& r) { r.Memory.Unreadable.clear(); }, 0x2000C, "Error reading a block", false},
      {"refused pre-function", [](TMenuRig& r) { r.Memory.FailingPreFunctions.insert(5); },
       [](TMenuRig& r) { r.Memory.FailingPreFunctions.clear(); }, -1, "pre-function failed", false},
      {"parent link cycle",
       [menuRecord](TMenuRig& r) {
         // Item 5's parent is item 5: b0 = 5 >> 2, top bits of b1 = 5 & 3.
         auto& m = r.Image.Memory[0];
         const size_t a = menuRecord(r, 5);
         // b0 = 1 and the top two bits of b1 = 01, while the low six bits of b1 are kept, which
         // makes item 5's parent link decode to 5.
         m[a] = 1, m[a + 1] = static_cast<uint8_t>((m[a + 1] & 0x3F) | 0x40);
       },
       [](TMenuRig& r) { r.Image = sim::TMenuImage(r.Image.Decl()); }, -1, "cycle at item 5", true},
      {"text list outside the text table",
       [](TMenuRig& r) {
         auto& m = r.Image.Memory[0];
         // TextTabIndex holds a two-byte offset per list, so list 2 starts 4 bytes in; its offset
         // becomes 0x0010, high byte first.
         const size_t a = r.At("TextTabIndex") + 2 * 2;  // list 2
         m[a] = 0x00, m[a + 1] = 0x10;
       },
       [](TMenuRig& r) { r.Image = sim::TMenuImage(r.Image.Decl()); }, -1, "Text list 2 lies outside", true},
      {"text list beyond the readable offsets",
       [](TMenuRig& r) {
         auto& m = r.Image.Memory[0];
         const size_t a = r.At("TextTabIndex") + 2 * 2;
         // The offset points 30000 bytes past the start of TextTab and is written high byte first.
         const uint16_t far = static_cast<uint16_t>(r.At("TextTab") + 30000);
         m[a] = static_cast<uint8_t>(far >> 8), m[a + 1] = static_cast<uint8_t>(far);
       },
       [](TMenuRig& r) { r.Image = sim::TMenuImage(r.Image.Decl()); }, 0x2000E, "beyond", true},
      {"unknown routine address",
       [](TMenuRig& r) {
         auto& m = r.Image.Memory[0];
         // Data records are 12 bytes long, so record 3 starts 36 bytes in. Its bytes 4 and 5
         // become the routine address 0x1234, which the message gives as record 3 and decimal
         // 4660.
         const size_t a = r.At("DataTab") + 12 * 3 + 4;  // data record 3
         m[a] = 0x12, m[a + 1] = 0x34;
       },
       [](TMenuRig& r) { r.Image = sim::TMenuImage(r.Image.Decl()); }, 0x2000E, "RMI_FT_3_4660", true},
  };
}

TEST_P(MenuFaults, GiveClearErrorsAndTheReadCanBeRepeated) {
  const TFault f = Faults()[static_cast<size_t>(GetParam())];
  SCOPED_TRACE(f.name);
  TMenuRig rig(sim::LoadMenuDecl(MenuFile("uni-process-indicator.menu")));
  f.inject(rig);
  // Connected makes the reader start from the memory as it now is, fault included.
  rig.Reader.Connected();
  try {
    rig.Reader.ReadWholeMenu();
    FAIL() << "no error";
  } catch (const core::EQXError& e) {
    EXPECT_EQ(e.ErrorCode(), f.code) << e.what();
    EXPECT_NE(std::string(e.what()).find(f.message), std::string::npos) << e.what();
  }
  f.remove(rig);
  // ResetMenu(true) drops the cached tables so the restored bytes are read again.
  if (f.reconnect) rig.Reader.ResetMenu(true);
  ASSERT_TRUE(rig.Reader.ReadWholeMenu());
  ExpectMenuAsDeclared(rig.Decl(), rig.Reader.Items(), rig.Image);
}

INSTANTIATE_TEST_SUITE_P(All, MenuFaults, ::testing::Range(0, static_cast<int>(Faults().size())));

TEST(MenuFaults, RepeatedUnknownRoutineGivesTheSecondText) {
  TMenuRig rig(sim::LoadMenuDecl(MenuFile("uni-process-indicator.menu")));
  auto& m = rig.Image.Memory[0];
  const size_t a = rig.At("DataTab") + 12 * 3 + 4;
  m[a] = 0x12, m[a + 1] = 0x34;
  rig.Reader.Connected();
  std::vector<int32_t> codes;
  // The same unknown routine is met on two whole reads in a row; the first gives code 0x2000E and
  // the second 0x2000F.
  for (int i = 0; i < 2; ++i) try {
      rig.Reader.ReadWholeMenu();
    } catch (const core::EQXError& e) {
      codes.push_back(e.ErrorCode());
    }
  EXPECT_EQ(codes, (std::vector<int32_t>{0x2000E, 0x2000F}));
}

TEST(MenuFaults, InstrumentWithoutMenuBaseAbandonsSilently) {
  sim::TMenuDecl d = sim::LoadMenuDecl(MenuFile("uni-process-indicator.menu"));
  sim::TMenuImage image(d);
  sim::TImageMemory mem(image);
  // Queries 0x02 and 0x10 answer MenuTab in the first and second generation; with both refused the
  // reader has no menu base, and the read ends with ESilentAbort instead of an EQXError.
  mem.RefusedQueries = {0x02, 0x10};
  config::TMenuReader reader(mem);
  reader.Connected();
  EXPECT_FALSE(reader.Base().Has(config::cap::MenuBase));
  EXPECT_THROW(reader.ReadWholeMenu(), core::ESilentAbort);
}

TEST(MenuFaults, InvalidFirstRsRecordLeavesTheRsTableUnused) {
  sim::TMenuDecl d = sim::LoadMenuDecl(MenuFile("uni-process-indicator.menu"));
  sim::TMenuImage image(d);
  // The first RS record's flag byte, at offset 2, is set to 0x20, so the reader leaves the whole
  // RS table unused and no item is marked HasRs.
  image.Memory[0][image.Table("RSTab")->Address + 2] = 0x20;  // the flag byte of the first record
  sim::TImageMemory mem(image);
  config::TMenuReader reader(mem);
  reader.Base().SetPauseMs(0);
  reader.Connected();
  ASSERT_TRUE(reader.ReadWholeMenu());
  EXPECT_FALSE(reader.Base().Has(config::cap::RsTab));
  for (size_t i = 0; i < reader.Items().Count(); ++i) {
    if (const TMItem* it = reader.Items().Get(static_cast<int>(i))) {
      EXPECT_FALSE(it->State & config::item_state::HasRs);
    }
  }
}

TEST(MenuFaults, UnreadableRsRecordEndsTheRsTable) {
  // 40 functions with one RS record each: the table (41 records of 7 bytes)
  // takes two blocks. It is moved out of the way of the other tables, and
  // reads from `refusedAt` on are refused.
  std::string text = "generation 2\ntext-length 4\n";
  for (int i = 0; i < 40; ++i) text += "number \"N" + std::to_string(i) + "|N\" rs=AB\n";
  const sim::TMenuDecl d = sim::ParseMenuDecl(text, "rs.menu");
  struct {
    int refusedAt;
    size_t records;  // records read before the refused one
  } cases[] = {{256, 36}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusedAt);
    TMenuRig rig(d);
    auto& m = rig.Image.Memory[0];
    const uint16_t from = rig.At("RSTab"), to = 0x7000;
    std::copy_n(m.begin() + from, rig.Image.Table("RSTab")->Length, m.begin() + to);
    // Parameter 0x09 now answers the moved address, so the reader reads the copy at 0x7000.
    rig.Image.Params[0x09] = to;
    rig.Memory.Unreadable.push_back({"", 0, static_cast<uint16_t>(to + c.refusedAt), 64});
    rig.Reader.Connected();
    ASSERT_TRUE(rig.Reader.ReadWholeMenu());
    EXPECT_EQ(rig.Reader.Base().RsRecordCount(), c.records);
    EXPECT_EQ(rig.Reader.Base().Has(config::cap::RsTab), c.records > 0);
    for (const auto& x : d.Items) {
      if (x.DataIndex < 0) continue;
      const TMItem* it = rig.Reader.Items().Get(x.Index);
      ASSERT_NE(it, nullptr) << x.Title;
      // An item is marked HasRs exactly when its DataIndex is at most the number of records read.
      EXPECT_EQ((it->State & config::item_state::HasRs) != 0, static_cast<size_t>(x.DataIndex) <= c.records) << x.Title;
    }
  }
}

TEST(MenuRead, RsTableIsReadLazilyAndAnswersCodesAndFlags) {
  TMenuRig rig(sim::LoadMenuDecl(MenuFile("uni-process-indicator.menu")));
  auto& reader = rig.Reader;
  // Initialising the menu base reads only the first RS record; RsCodesFor reads further records as
  // it needs them.
  reader.Base().EnsureInit(config::init::MenuBase);
  EXPECT_EQ(reader.Base().RsRecordCount(), 1u);  // only the first record so far
  const TDeclItem* lim2 = rig.Decl().ByPath("KONFIG:LIMITY:LIM 2");
  ASSERT_NE(lim2, nullptr);
  std::map<std::string, uint32_t> codes;
  // RsCodesFor fills a map from RS code to flag bits; LIM 2 has code "4L" with bit 1.
  EXPECT_TRUE(reader.RsCodesFor(lim2->DataIndex, &codes));
  EXPECT_EQ(codes, (std::map<std::string, uint32_t>{{"4L", 1u << 1}}));
  EXPECT_EQ(reader.RsFlagsFor("4L", -1), 0xFu);
  EXPECT_EQ(reader.RsFlagsFor("5A", -1), 0x2000000u);  // HCF
  // After these lookups the whole RS table has been read, which RsComplete marks.
  EXPECT_TRUE(reader.Base().Has(config::cap::RsComplete));
  // A null map is accepted, and the call returns false for a function without RS codes.
  EXPECT_FALSE(reader.RsCodesFor(rig.Decl().ByPath("KONFIG:VSTUP:ZAPOJ")->DataIndex, nullptr));
}

TEST(MenuRead, TenBitLinksOfAGroupWithoutChildren) {
  TMenuRig rig(sim::LoadMenuDecl(MenuFile("uni-process-indicator.menu")));
  auto& m = rig.Image.Memory[0];
  const size_t a = rig.At("MenuTab") + 7 * static_cast<size_t>(rig.Reader.Base().MenuRecordLength());
  // In the first two bytes the parent is b0 << 2 | b1 >> 6 = 1. The remaining 10-bit fields are
  // all ones, which decode as -1 for next, first child and data index.
  const uint8_t links[] = {0x00, 0x7F, 0xFF, 0xFF, 0xFF};
  std::copy(std::begin(links), std::end(links), m.begin() + static_cast<long>(a));
  rig.Reader.Connected();
  // The maximum index is set by hand so that item 7 lies in range for a single-item read.
  rig.Reader.Items().SetMaxIndex(7);
  TMItem* it = rig.Reader.ReadItemFromInstrument(7);
  ASSERT_NE(it, nullptr);
  EXPECT_EQ(it->Parent, 1);
  EXPECT_EQ(it->Next, -1);
  EXPECT_EQ(it->FirstChild, -1);
  EXPECT_EQ(it->DataIndex, -1);
  EXPECT_EQ(it->FunctionType(), config::FnType::Group);
  EXPECT_EQ(it->Level, 1);
}

TEST(MenuRead, ExecutingActionsRunsThemOnTheInstrument) {
  TMenuRig rig(sim::LoadMenuDecl(MenuFile("uni-process-indicator.menu")));
  ASSERT_TRUE(rig.Reader.ReadWholeMenu());
  for (const char* path : {"SERVIS:NULOV.M", "SERVIS:CHYBY"}) {
    const int index = rig.Decl().ByPath(path)->Index;
    rig.Reader.ExecuteItem(*rig.Reader.Items().Get(index));
    EXPECT_EQ(rig.Image.Executions(index), 1) << path;
  }
  // After SERVIS:CHYBY has been run, the list names it as the item that clears errors.
  EXPECT_EQ(rig.Reader.Items().ClearErrorItem(), rig.Decl().ByPath("SERVIS:CHYBY")->Index);
}

TEST(MenuRead, DynamicListFollowsTheConditionsOnEachValueRead) {
  TMenuRig rig(sim::LoadMenuDecl(MenuFile("uni-process-indicator.menu")));
  ASSERT_TRUE(rig.Reader.ReadWholeMenu());
  TMItem* range = rig.Reader.Items().Get(rig.Decl().ByPath("KONFIG:VSTUP:ROZSAH")->Index);
  ASSERT_TRUE(config::IsDynamicList(*range));
  // Entry 3 depends on condition 2, which is off in the description.
  EXPECT_FALSE(config::EntryEnabled(*range, 3));  // condition 2 is off
  // The image is rebuilt from a copy of the description with condition 2 on, and ReadListValue
  // alone must pick up the change.
  rig.Image = sim::TMenuImage([&] {
    sim::TMenuDecl d = rig.Decl();
    d.Conditions[2] = true;
    return d;
  }());
  rig.Reader.ReadListValue(*range);
  EXPECT_TRUE(config::EntryEnabled(*range, 3));
}

TEST(MenuBase, FirstGenerationStepsReadTheEepromTablesAndRights) {
  TMenuRig rig(sim::LoadMenuDecl(MenuFile("thermometer-gen1.menu")));
  auto& base = rig.Reader.Base();
  int steps = 0;
  while (base.InitStepInBackground()) ++steps;
  // The first generation takes five background steps to read the EEPROM tables and rights, and the
  // sixth call returns false.
  EXPECT_EQ(steps, 5);
  EXPECT_EQ(base.EeCalibs(), (std::vector<uint8_t>{0x12, 0x34, 0x56}));
  ASSERT_FALSE(base.EeVariables().empty());
  EXPECT_EQ(base.EeVariables()[0].length, 32);  // the PCCF table
  EXPECT_EQ(&base.EeVariables(), &rig.Memory.Model().eeVariables);  // kept in the instrument model
  base.RefreshScfHcf();
  // After the refresh the SCF table read matches the declared one.
  EXPECT_EQ(base.Rights().Scf, rig.Decl().ScfTable);
}

}  // namespace
}  // namespace tarvio::test

namespace tarvio::test {
namespace {

TEST(MenuBase, UserMenuOrderTableAndCounters) {
  for (const char* file : {"uni-process-indicator.menu", "thermometer-gen1.menu"}) {
    SCOPED_TRACE(file);
    TMenuRig rig(sim::LoadMenuDecl(MenuFile(file)));
    auto& base = rig.Reader.Base();
    std::vector<int16_t> expected(rig.Decl().UserMenu.begin(), rig.Decl().UserMenu.end());
    if (rig.Decl().Generation == 1) expected.resize(10, config::kNone);  // ten 8-bit places, 255 empty
    // The user-menu order read from the instrument is the declared order.
    EXPECT_EQ(base.ReadScfIndex(), expected);
    EXPECT_TRUE(base.Has(config::cap::ScfIndex));

    const int before = rig.Memory.Transactions;
    base.EnsureInit(config::init::Counters);
    // One reference is kept per declared counter, and the query after the last one goes
    // unanswered.
    EXPECT_EQ(static_cast<int>(base.CounterRefs().size()), rig.Decl().Counters);
    EXPECT_EQ(rig.Memory.Transactions - before, rig.Decl().Counters + 1);  // up to the first unanswered query
  }
}

TEST(MenuBase, StoredRightsAndOrderReadBack) {
  for (const char* file : {"uni-process-indicator.menu", "thermometer-gen1.menu"}) {
    SCOPED_TRACE(file);
    TMenuRig rig(sim::LoadMenuDecl(MenuFile(file)));
    auto& base = rig.Reader.Base();
    base.RefreshScfHcf();
    // Bits 1 and 2 of the first PCCF byte are flipped and SCF byte 1 is set to 0x5A, so the stored
    // values differ from the shipped ones.
    base.Rights().Pccf[0] ^= 0x06;
    base.Rights().Scf[1] = 0x5A;
    const auto pccf = base.Rights().Pccf, scf = base.Rights().Scf;
    EXPECT_TRUE(config::StorePccf(base, 0));
    EXPECT_TRUE(config::StoreScf(base, 1));
    TMIndexArray order = {3, config::kNone, 5};
    base.StoreScfIndex(order);

    rig.Reader.Connected();  // a new connection reads everything again
    base.EnsureInit(config::init::Rights);
    base.RefreshScfHcf();
    EXPECT_EQ(base.Rights().Pccf, pccf);
    EXPECT_EQ(base.Rights().Scf, scf);
    const auto back = base.ReadScfIndex();
    ASSERT_GE(back.size(), 3u);
    // Only the first three places are compared, because the first generation reads back ten
    // places.
    EXPECT_EQ(TMIndexArray(back.begin(), back.begin() + 3), order);
  }
}

TEST(MenuRead, ScatteredWorkAreaIsReadFieldByField) {
  // The format byte far from the value: no single block covers the work
  // area, so every field is read byte by byte; the instrument reads blocks,
  // so no access is ended with the post-function (it would store the value
  // or run an action).
  for (const uint16_t format : {0x300, 0x6000}) {
    SCOPED_TRACE(format);
    core::TScriptedUI ui;
    core::SetUI(&ui);
    // The destructor clears the user interface at the end of each pass, even when an ASSERT leaves
    // the test early.
    struct TRestore {
      ~TRestore() { core::SetUI(nullptr); }
    } restore;
    sim::TMenuImage image(sim::LoadMenuDecl(MenuFile("thermometer-gen1.menu")));
    image.WorkFormat = format;
    // The format field is moved both in the image and in parameter 0x43, which the reader queries
    // for its address.
    image.Params[0x43] = format;
    sim::TImageMemory memory(image);
    config::TMenuReader reader(memory);
    reader.Base().SetPauseMs(0);
    reader.Connected();
    ASSERT_TRUE(reader.ReadWholeMenu());
    EXPECT_TRUE(reader.Base().Has(config::cap::BlockReads));
    EXPECT_EQ(reader.Base().Addresses().WorkBlockLength, 0);
    ExpectMenuAsDeclared(image.Decl(), reader.Items(), image);
    // Work-area reads (the HCF table shares the memory) fetch single bytes.
    int workReads = 0;
    long workBytes = 0;
    for (const auto& r : memory.Reads)
      if (r.Type == image.WorkType() && r.Address != image.Table("HCF")->Address) ++workReads, workBytes += r.Count;
    EXPECT_GT(workReads, 0);
    // As many bytes as reads means each work-area read fetched one byte.
    EXPECT_EQ(workBytes, workReads);
    EXPECT_GT(memory.PreFunctions, 0);
    EXPECT_EQ(memory.PostFunctions, 0);
    // Logged, not shown: the step runs in scripts and headless runs too.
    EXPECT_TRUE(ui.Messages().empty());
  }
}

}  // namespace
}  // namespace tarvio::test
