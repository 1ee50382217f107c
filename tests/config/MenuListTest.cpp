/*
 * Tests TMItemList, a menu tree linked by Parent, Next and FirstChild indexes, with -1 meaning
 * none. It covers how change marks spread to ancestors, item paths and lookup by name, walks that
 * must end on damaged links, and rights computed from the host's tables. It also covers PCCF and
 * level edits, membership of the user and light menus, the cached SCF-variable flag, calibration
 * confirmation, on-demand item creation, slot storage and the noted special items. MenuTest builds
 * a fixed tree against a TFixedMenuHost, and each test changes only the host fields or items it
 * needs.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "config/MenuList.h"
#include "config/TextDb.h"
#include "core/Errors.h"
#include "core/UserInterface.h"

namespace tarvio::config {
namespace {

// 0 "ID" (outside the chain)
// 1 KONFIG          -> 2 VSTUP, 3 DISP (-> 4 JAS), 5 CAL
// 6 SERVIS          -> 7 HESLO
class MenuTest : public testing::Test {
 protected:
  void SetUp() override {
    // The host is attached before any item is created.
    list.SetHost(&host);
    Add(0, -1, -1, -1, 0, "ID|ID", FnType::Identification);
    Add(1, -1, 6, 2, -1, "KONFIG|CONFIG");
    Add(2, 1, 3, -1, 1, "VSTUP|INPUT", FnType::List);
    Add(3, 1, 5, 4, -1, "DISP|DISPL");
    Add(4, 3, -1, -1, 2, "JAS|BRIGHT", FnType::List);
    Add(5, 1, -1, -1, 3, "CAL|CAL", FnType::Calibration);
    Add(6, -1, -1, 7, -1, "SERVIS|SERVICE");
    Add(7, 6, -1, -1, 4, "HESLO|PASSW", FnType::Number);
    // Item 5 is recorded as a calibration item, which the ConfirmCalibration test relies on.
    list.NoteSpecialItem(*list.Get(5));
  }
  TMItem& Add(int16_t index, int16_t parent, int16_t next, int16_t child, int16_t data, const char* name,
              uint8_t type = FnType::Group) {
    TMItem& i = list.Create(index);
    i.Parent = parent;
    i.Next = next;
    i.FirstChild = child;
    i.DataIndex = data;
    i.Name = name;
    i.SetFunctionType(type);
    return i;
  }
  // Dereferences Get without a check, so it is only for indexes the fixture creates.
  TMItem& At(int i) { return *list.Get(i); }
  bool Changed(int i) { return At(i).IsChanged(); }

  TFixedMenuHost host;
  TMItemList list;
};

TEST_F(MenuTest, ChangesPropagateAndClearOnlyWithoutChangedSiblings) {
  // Marking item 4 marks its ancestors 3 and 1 but not the other root, 6.
  list.MarkChanged(At(4));
  EXPECT_TRUE(Changed(3));
  EXPECT_TRUE(Changed(1));
  EXPECT_FALSE(Changed(6));
  EXPECT_TRUE(list.AnyChanged());
  list.MarkChanged(At(2));
  // Clearing a mark clears an ancestor only when no changed item remains below it. Item 1 stays
  // marked while item 2 is still changed.
  list.ClearChanged(At(4));
  EXPECT_FALSE(Changed(3));
  EXPECT_TRUE(Changed(1));  // item 2 is still changed
  list.ClearChanged(At(2));
  EXPECT_FALSE(Changed(1));
  EXPECT_FALSE(list.AnyChanged());
}

TEST_F(MenuTest, PathsAndLookupByName) {
  // The path joins the first language part of each ancestor with ':'. Blanks around a part are
  // dropped, so "DISP  |DISPL " still gives "DISP".
  EXPECT_EQ(list.ItemPath(At(4)), "KONFIG:DISP:JAS");
  EXPECT_EQ(list.ItemPath(At(1)), "KONFIG");
  At(3).Name = "DISP  |DISPL ";
  EXPECT_EQ(list.ItemPath(At(4)), "KONFIG:DISP:JAS");
  EXPECT_EQ(list.RootOf(&At(4)), &At(1));
  // Only the first language part of the query is compared, after trimming blanks, and the
  // comparison is case-sensitive. A nullptr parent searches the roots, including item 0, which is
  // outside the chain.
  EXPECT_EQ(list.FindChild(&At(1), "VSTUP|XYZ"), &At(2));
  EXPECT_EQ(list.FindChild(&At(1), " VSTUP "), &At(2));
  EXPECT_EQ(list.FindChild(&At(1), "vstup|INPUT"), nullptr);
  EXPECT_EQ(list.FindChild(nullptr, "ID"), &At(0));
  EXPECT_EQ(list.FindChild(nullptr, "SERVIS"), &At(6));
  EXPECT_EQ(list.FindChild(nullptr, "VSTUP"), nullptr);
  At(2).State |= item_state::Imported;
  // With true, imported items are skipped.
  EXPECT_EQ(list.FindChild(&At(1), "VSTUP", true), nullptr);
  EXPECT_EQ(list.FindChild(&At(1), "VSTUP", false), &At(2));
}

TEST_F(MenuTest, DamagedLinksEndEveryWalk) {
  // These links create a sibling cycle, a parent cycle, a child link back up, an index beyond the
  // array and a negative parent. Every call below must return, and item 1 still lists three
  // children.
  At(5).Next = 2;        // sibling cycle 2 -> 3 -> 5 -> 2
  At(1).Parent = 4;      // parent cycle 4 -> 3 -> 1 -> 4
  At(4).FirstChild = 1;  // and a child link back up
  At(4).DataIndex = -1;
  At(7).Next = 900;      // beyond the array
  At(6).Parent = -500;
  EXPECT_EQ(list.Children(&At(1)).size(), 3u);
  EXPECT_EQ(list.Children(&At(6)).size(), 1u);
  list.MarkChanged(At(2));
  EXPECT_TRUE(Changed(1));
  EXPECT_NE(list.RootOf(&At(4)), nullptr);
  EXPECT_FALSE(list.ItemPath(At(4)).empty());
  (void)list.IsAccessible(At(1), false, true);
  list.SetPccf(At(1), false);
  (void)list.InUserMenu(At(1));
  (void)list.ContainsScfVariable(At(1));
  EXPECT_EQ(list.Get(900), nullptr);
  EXPECT_EQ(list.Get(-1), nullptr);
  EXPECT_EQ(list.FindChild(&At(7), "X"), nullptr);
}

TEST(RightsTest, InstrumentOfflineAndOtherSessions) {
  TFixedMenuHost host;
  host.SourceKind = TMenuSource::Instrument;
  // Each table is a bit set indexed by data index, or by HCF or SCF number for those tables.
  host.Tables.Pccf = {0x02};  // data index 1 is not configurable from the PC
  host.Tables.Fcf = {0x07};   // data indexes 0..2
  host.Tables.Hcf = {0x01};   // HCF bit 0
  host.Tables.Scf = {0xB1};   // SCF 0..3: 1, 0 (-> 2), 3, 2
  TMItemList list(&host);
  struct Case {
    TMenuSource source;
    int16_t data;
    uint8_t hcf, scf;
    uint32_t state, rightsBefore, rights;
  };
  const Case cases[] = {
      {TMenuSource::Instrument, 0, 255, 0, 0, 0, 0x1000F},
      {TMenuSource::Instrument, 1, 0, 1, 0, 0, 0x20006},
      {TMenuSource::Instrument, 2, 1, 2, 0, 0, 0x30003},
      {TMenuSource::Instrument, 3, 255, 254, 0, 0, 0x40005},
      {TMenuSource::Instrument, 0, 255, 255, 0, 0, 0x5000F},
      {TMenuSource::Instrument, 0, 255, 4, 0, 0, 0x4000F},       // beyond the SCF table
      {TMenuSource::Instrument, 40, 9, 3, 0, 0, 0x20001},        // beyond every table
      {TMenuSource::Instrument, -1, 255, 0, 0, 0, 0x7},          // a group
      {TMenuSource::Instrument, 0, 255, 0, item_state::PccfChanged, 0x10000, 0x10006},
      {TMenuSource::Instrument, 1, 255, 0, item_state::PccfChanged, 0x1, 0x1000F},
      {TMenuSource::Instrument, 0, 255, 0, item_state::LevelChanged, 0x30000, 0x3000F},
      {TMenuSource::Offline, 0, 255, 254, 0, 7, 0x40007},
      {TMenuSource::Offline, 0, 255, 255, 0, 7, 0x50007},
      {TMenuSource::Offline, 0, 255, 1, 0, 7, 0x20007},
      {TMenuSource::Offline, 0, 255, 1, item_state::LevelChanged, 0x30007, 0x30007},
      {TMenuSource::Other, 0, 255, 1, 0, 0x12345, 0x12345},
  };
  for (const auto& c : cases) {
    host.SourceKind = c.source;
    TMItem item;
    item.DataIndex = c.data;
    item.HCF = c.hcf;
    item.SCF = c.scf;
    item.State = c.state;
    item.Rights = c.rightsBefore;
    // Each case sets one item's data index, HCF, SCF, state and prior rights, and checks the whole
    // rights word. With PccfChanged or LevelChanged in the state, part of the prior rights is
    // kept, as the cases with non-zero rightsBefore show.
    list.UpdateRights(item);
    EXPECT_EQ(item.Rights, c.rights) << "data " << c.data << " scf " << int(c.scf) << " source "
                                     << int(c.source);
  }
}

TEST_F(MenuTest, PccfOnAGroupMarksChangedItemsAndTheirGroups) {
  host.SourceKind = TMenuSource::Instrument;
  host.Tables.Pccf = {0x08};  // data index 3 (CAL) already disabled
  host.Tables.Fcf = {0xFF};
  // Clearing PCCF on group 1 clears the right on its items and marks those whose right changed,
  // along with their groups. CAL was already disabled, so it is left unmarked, and root 6 is
  // untouched.
  list.SetPccf(At(1), false);
  EXPECT_EQ(At(2).Rights & item_rights::Pccf, 0u);
  EXPECT_TRUE(At(2).State & item_state::PccfChanged);
  EXPECT_TRUE(At(4).State & item_state::PccfChanged);
  EXPECT_FALSE(At(5).State & item_state::PccfChanged);
  EXPECT_TRUE(At(3).State & item_state::PccfChanged);
  EXPECT_TRUE(At(1).State & item_state::PccfChanged);
  EXPECT_FALSE(Changed(6));
  // The edited bit survives a recomputation of the rights.
  list.UpdateRights(At(2));
  EXPECT_EQ(At(2).Rights & item_rights::Pccf, 0u);
  // Toggling item 5 sets both the Pccf and All bits and marks the item.
  list.TogglePccf(At(5));
  EXPECT_TRUE(At(5).Rights & item_rights::Pccf);
  EXPECT_TRUE(At(5).Rights & item_rights::All);
  EXPECT_TRUE(At(5).State & item_state::PccfChanged);
}

TEST_F(MenuTest, LevelChangeMarksOnce) {
  host.SourceKind = TMenuSource::Instrument;
  // With SCF 254 the item starts at level 4, so setting level 4 marks nothing. Setting level 3
  // marks LevelChanged, and a recomputation keeps the edited level.
  At(7).SCF = 254;
  list.UpdateRights(At(7));
  list.SetLevel(At(7), 4);
  EXPECT_FALSE(list.AnyLevelChanged());
  list.SetLevel(At(7), 3);
  EXPECT_EQ(At(7).AccessLevel(), 3);
  EXPECT_TRUE(At(7).State & item_state::LevelChanged);
  EXPECT_TRUE(list.AnyLevelChanged());
  list.UpdateRights(At(7));
  EXPECT_EQ(At(7).AccessLevel(), 3);
}

TEST_F(MenuTest, AccessUserAndLightMenus) {
  host.SourceKind = TMenuSource::Instrument;
  struct Case {
    uint32_t rights;
    uint32_t state;
    bool forValue, accessible, user, light;
  };
  const Case cases[] = {
      {0x10002, 0, false, true, false, false},       // Fcf only: visible, value not readable
      {0x10002, 0, true, false, false, false},
      {0x10006, 0, true, true, true, false},
      {0x10006, item_state::ValueChanged, true, true, true, false},
      {0x2000F, 0, true, true, false, true},
      {0x3000F, 0, true, true, true, true},
      {0x5000F, 0, true, true, true, true},
      {0x40007, 0, true, true, false, true},
      {0x10005, item_state::ValueChanged, true, false, false, false},  // no Fcf
  };
  // Group 6 has only item 7 below it. It is in the user menu exactly when 7 is, and with true as
  // the third argument it is accessible exactly when 7 is. With false it is always accessible.
  for (const auto& c : cases) {
    TMItem& item = At(7);
    item.Rights = c.rights;
    item.State = c.state;
    EXPECT_EQ(list.IsAccessible(item, c.forValue, false), c.accessible) << std::hex << c.rights;
    EXPECT_EQ(list.InUserMenu(item), c.user) << std::hex << c.rights;
    EXPECT_EQ(list.InLightMenu(item), c.light) << std::hex << c.rights;
    EXPECT_EQ(list.InUserMenu(At(6)), c.user);
    EXPECT_EQ(list.IsAccessible(At(6), c.forValue, true), c.accessible);
    EXPECT_TRUE(list.IsAccessible(At(6), c.forValue, false));
  }
  At(7).Rights = 0;
  // In service mode an item with no rights is still accessible.
  host.Service = true;
  EXPECT_TRUE(list.IsAccessible(At(7), true, false));
  // Off-line menus do not ask for the HCF right.
  host.Service = false;
  host.SourceKind = TMenuSource::Offline;
  At(7).Rights = 0x10002;
  EXPECT_TRUE(list.IsAccessible(At(7), true, false));
}

TEST_F(MenuTest, ScfVariableIsCachedOnGroups) {
  At(4).State |= item_state::ScfVariable;
  // The answer is searched below the group and then cached with ScfKnown. Later changes to a child
  // are not seen, as item 7 shows.
  EXPECT_TRUE(list.ContainsScfVariable(At(1)));
  EXPECT_TRUE(At(1).State & item_state::ScfKnown);
  EXPECT_FALSE(list.ContainsScfVariable(At(6)));
  At(7).State |= item_state::ScfVariable;
  EXPECT_FALSE(list.ContainsScfVariable(At(6)));  // cached
}

TEST_F(MenuTest, CalibrationNeedsConfirmationOnlyWhenChanged) {
  core::TScriptedUI ui;
  // With nothing changed, confirmation succeeds without asking.
  EXPECT_TRUE(list.ConfirmCalibration(nullptr, ui));
  list.MarkChanged(At(5));
  ui.QueueAnswer(core::TAnswer::No);
  // A changed calibration item makes the whole menu ask, and the queued No refuses.
  EXPECT_FALSE(list.ConfirmCalibration(nullptr, ui));
  ui.QueueAnswer(core::TAnswer::Yes);
  // Each question takes one queued answer. The question for group 1 consumes the Yes, and the
  // questions for 1, 6 and the first menu-wide one make up the three messages counted below.
  EXPECT_TRUE(list.ConfirmCalibration(&At(1), ui));
  // No calibration item lies between 3 and 5, so nothing is asked. A headless asker gives no
  // without showing anything.
  EXPECT_TRUE(list.ConfirmCalibration(&At(3), ui));  // no calibration item from 3 up to 5
  EXPECT_FALSE(list.ConfirmCalibration(&At(6), ui));  // the last group: the whole menu, answered no
  EXPECT_FALSE(list.ConfirmCalibration(&At(6), core::HeadlessAsker()));  // nobody to ask: no
  EXPECT_EQ(ui.Messages().size(), 3u);
}

TEST_F(MenuTest, ItemsAreCreatedOnDemandAndFailuresReported) {
  TTextDb texts;
  // Language 1 selects the "Service" title from this text line for the item named SERVIS.
  ASSERT_TRUE(texts.LoadFromBytes("h\nh\nh\nh\nX=:SERVIS;:SERVICE;;;;;;;;;;;;;Servis;;Service;\n", "t.ini"));
  core::TScriptedUI ui;
  core::SetUI(&ui);
  host.TextLanguage = 1;
  // The creator is called for items that are not yet present. It throws for index 8, gives nothing
  // above 9 and creates the item otherwise.
  host.Creator = [](TMItemList& l, int index) -> TMItem* {
    if (index == 8) throw std::runtime_error("Communication error (65539)");
    if (index > 9) return nullptr;
    TMItem& item = l.Create(static_cast<int16_t>(index));
    item.Name = "NEW";
    return &item;
  };
  // A negative index gives nullptr without raising.
  EXPECT_EQ(list.GetItemOrFail(-1, texts), nullptr);
  TMItem* service = list.GetItemOrFail(6, texts);
  EXPECT_EQ(service->Title, "Service");
  // With false, GetItem does not call the creator, so item 9 stays absent.
  EXPECT_EQ(list.GetItem(9, false), nullptr);
  EXPECT_EQ(list.GetItemOrFail(9, texts)->Title, "NEW");
  // The reason is the caller's to show: nothing is shown here.
  for (const auto& [index, text] : std::vector<std::pair<int, std::string>>{
           {8, "Menu item 8 cannot be read. Communication error (65539)"},
           {12, "Menu item 12 cannot be read. The instrument did not provide it."}}) {
    try {
      list.GetItemOrFail(index, texts);
      ADD_FAILURE() << index;
    } catch (const core::EQXError& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
  }
  EXPECT_TRUE(ui.Messages().empty());
  core::SetUI(nullptr);
}

TEST(MenuListTest, SlotsGrowAndClear) {
  TMItemList list;
  EXPECT_EQ(list.Get(5), nullptr);
  // Creating index 20 grows the list to 21 slots. The other slots stay empty, and a new item's
  // RsFunction is -1.
  list.Create(20).Name = "X";
  EXPECT_EQ(list.Count(), 21u);
  EXPECT_EQ(list.Get(20)->Name, "X");
  EXPECT_EQ(list.Get(19), nullptr);
  EXPECT_EQ(list.Get(20)->RsFunction, -1);
  list.SetMaxIndex(30);
  // Clearing empties the slots and resets MaxIndex to 1.
  list.Clear();
  EXPECT_EQ(list.Count(), 0u);
  EXPECT_EQ(list.MaxIndex(), 1);
}

// The items the session treats apart, noted as the reader or the database
// loader places them: the restore list counts only under item 1, and a
// parent cycle ends the walk up.
TEST(MenuListTest, SpecialItemsAreNotedByType) {
  TMItemList list;
  struct Row {
    int16_t index, parent;
    uint8_t type;
  };
  // The restore list under 2, and so under item 1, counts. The one under 6 and the one in the
  // cycle 11 -> 12 -> 11 do not.
  for (const Row r : {Row{1, kNone, FnType::Group}, {2, 1, FnType::Group}, {3, 2, FnType::RestoreList},
                      {6, kNone, FnType::Group}, {7, 6, FnType::RestoreList}, {8, 6, FnType::Calibration},
                      {9, 2, FnType::Calibration}, {10, 6, FnType::ClearError}, {11, 12, FnType::RestoreList},
                      {12, 11, FnType::Group}}) {
    TMItem& item = list.Create(r.index);
    item.Parent = r.parent;
    item.SetFunctionType(r.type);
  }
  for (int i = 1; i <= 12; ++i)
    if (const TMItem* item = list.Get(i)) list.NoteSpecialItem(*item);
  EXPECT_EQ(list.RestoreItem(), 3);
  // Calibration items are kept in the order they were noted.
  EXPECT_EQ(list.CalibrationItems(), (std::vector<int16_t>{8, 9}));
  EXPECT_EQ(list.ClearErrorItem(), 10);
  list.Clear();
  // Clearing resets every noted special item.
  EXPECT_EQ(list.RestoreItem(), kNone);
  EXPECT_TRUE(list.CalibrationItems().empty());
  EXPECT_EQ(list.ClearErrorItem(), kNone);
}

}  // namespace
}  // namespace tarvio::config
