// The device description database: prefix matching, bad files, merging real
// files, saving atomically, off-line menus.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "TempDir.h"
#include "config/Qxdb.h"
#include "config/QxdbMenu.h"
#include "core/AppInfo.h"
#include "core/Errors.h"

namespace tarvio::test {
namespace {

using config::TQxdb;
using config::TQxdbData;

// The full 26-character identification; every prefix test below slices it, so substr(0, 19) ends
// at "V2.03 " with its trailing blank.
const std::string kId = "QX50  UNI20  V2.03 SN12345";  // 26 characters

// Wraps device elements in the XML declaration and a QXDB root, the shape every loader test below
// feeds in.
std::string Db(const std::string& devices) { return "<?xml version=\"1.0\"?>\n<QXDB>\n" + devices + "</QXDB>\n"; }
// extra is pasted inside the start tag, which lets a case add attributes such as QXID2.
std::string Dev(const std::string& qxid, const std::string& body, const std::string& extra = "") {
  return "<Device QXID=\"" + qxid + "\"" + extra + ">" + body + "</Device>\n";
}
// A null node becomes "none" so expected owners, including "nothing found", compare as plain
// strings.
std::string Qxid(pugi::xml_node n) { return n ? n.attribute("QXID").value() : "none"; }

// Loads from memory under a made-up file name; a failed load shows up here as a test failure
// rather than later as a missing device.
TQxdb LoadedDb(const std::string& xml) {
  TQxdb db;
  EXPECT_TRUE(db.LoadFromBytes(xml, "test.xml"));
  return db;
}

// The table pins the score bands: lengths 0 to 2 score 0, 3 to 5 score 1, 6 to 11 score 2, 12 to
// 18 score 3, 19 scores 4, and 20 up to the full 26 score 100.
TEST(QxdbScore, ByPrefixLength) {
  const struct {
    size_t length;
    int score;
  } cases[] = {{0, 0}, {2, 0}, {3, 1}, {5, 1}, {6, 2}, {11, 2}, {12, 3}, {18, 3}, {19, 4}, {20, 100}, {26, 100}};
  for (const auto& c : cases) EXPECT_EQ(config::PrefixScore(kId.substr(0, c.length), kId), c.score) << c.length;
  EXPECT_EQ(config::PrefixScore("QX50  UNI21", kId), 0);          // not a prefix
  EXPECT_EQ(config::PrefixScore(kId + "X", kId), 0);              // longer than the identification
  EXPECT_EQ(config::PrefixScore("qx50  uni20  v2.03 ", kId), 0);  // letter case counts
}

// Each case: the database, then which device supplies what. Both the
// indexed search and the plain scan must agree.
TEST(QxdbFind, PrefixScoresDecideWhoSuppliesWhat) {
  // device, menu and scripts hold the QXID of the element expected to supply each, "none" when
  // nothing does; -1 in the two numbers is the value taken when nothing supplies one or it cannot
  // be read.
  const struct {
    const char* what;
    std::string xml;
    std::string device, menu, scripts;
    int32_t maxMenuIndex, displayType;
  } cases[] = {
      {"5, 12 and 19 characters: the 19 supplies the menu and is the device",
       Db(Dev(kId.substr(0, 5), "<Menu/><MaxMenuIndex>5</MaxMenuIndex>") +
          Dev(kId.substr(0, 19), "<Menu/><MaxMenuIndex>19</MaxMenuIndex>") +
          Dev(kId.substr(0, 12), "<Menu/><MaxMenuIndex>12</MaxMenuIndex><Scripts/>")),
       kId.substr(0, 19), kId.substr(0, 19), kId.substr(0, 12), 19, -1},
      {"22 characters supply the menu but are not the device",
       Db(Dev(kId.substr(0, 19), "<Menu/><MaxMenuIndex>19</MaxMenuIndex>") +
          Dev(kId.substr(0, 22), "<Menu/><MaxMenuIndex>22</MaxMenuIndex>")),
       kId.substr(0, 19), kId.substr(0, 22), "none", 22, -1},
      {"equal scores: the first in the file",
       Db(Dev(kId.substr(0, 8), "<Menu/><MaxMenuIndex>1</MaxMenuIndex><QXInfo DisplayType=\"3\"/>") +
          Dev(kId.substr(0, 9), "<Menu/><MaxMenuIndex>2</MaxMenuIndex><QXInfo DisplayType=\"4\"/>")),
       "none", kId.substr(0, 8), "none", 1, 3},
      {"QXID2 raises a device; an unreadable number takes its default",
       Db(Dev("OTHER", "<Menu/><MaxMenuIndex>x7</MaxMenuIndex><QXInfo DisplayType=\"\"/>",
              " QXID2=\"" + kId.substr(0, 19) + "\"")),
       "OTHER", "OTHER", "none", -1, -1},
      {"a device without a menu supplies only what it has",
       Db(Dev(kId.substr(0, 4), "<Menu/><MaxMenuIndex>4</MaxMenuIndex>") +
          Dev(kId.substr(0, 19), "<Scripts/>")),
       kId.substr(0, 19), kId.substr(0, 4), kId.substr(0, 19), 4, -1},
      {"too short or not a prefix: nothing", Db(Dev("QX", "<Menu/>") + Dev("QX51", "<Menu/>")), "none", "none",
       "none", -1, -1},
  };
  // As the cases show, menu and scripts each come from the highest-scoring device that has that
  // element, the first in the file on a tie, while the device itself needs the 19-character match
  // or a matching QXID2; a 22-character match scoring 100 supplies the menu but is not the device.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TQxdb db = LoadedDb(c.xml);
    // Every case runs through both searches, so an index that drifts from the plain scan fails
    // here.
    for (const TQxdbData& d : {db.FindDevice(kId), db.FindDeviceLinear(kId)}) {
      EXPECT_EQ(Qxid(d.Device), c.device);
      // Menu and Scripts are child elements, so their parent is the device that supplied them.
      EXPECT_EQ(Qxid(d.Menu.parent()), c.menu);
      EXPECT_EQ(Qxid(d.Scripts.parent()), c.scripts);
      EXPECT_EQ(d.MaxMenuIndex, c.maxMenuIndex);
      EXPECT_EQ(d.DisplayType, c.displayType);
    }
  }
}

// The link and the user drop an identification's trailing blanks; the
// device named by its first 19 characters, blanks included, is still its own.
TEST(QxdbFind, AShortIdentificationFindsItsOwnDevice) {
  // The stored QXID is 19 characters ending in a blank, so it only matches once a trimmed
  // identification is padded out again.
  TQxdb db = LoadedDb(Db(Dev("QX50  UNI20  V2.03 ", "<Menu/>")));
  // The same identification with its last blank dropped and with extra blanks added; all three
  // must find the one device.
  for (const char* id : {"QX50  UNI20  V2.03", "QX50  UNI20  V2.03     ", "QX50  UNI20  V2.03                  "}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(Qxid(db.FindDevice(id).Device), "QX50  UNI20  V2.03 ");
    EXPECT_EQ(Qxid(db.FindDeviceLinear(id).Device), "QX50  UNI20  V2.03 ");
  }
  // "AB  " loses its trailing blanks and is padded to 26 characters: 2 letters plus 24 blanks.
  EXPECT_EQ(config::PaddedIdentification("AB  "), "AB" + std::string(24, ' '));
}

TEST(QxdbFind, DevicesWithMenuAndTheIndexFollowsEdits) {
  TTempDir dir;
  // AAA1 has a menu and BBB1 only scripts, so only AAA1 is listed.
  const std::string file = dir.Write("QXDB.xml", Db(Dev("AAA1", "<Menu/>") + Dev("BBB1", "<Scripts/>")));
  TQxdb db;
  ASSERT_TRUE(db.Load(file));
  EXPECT_EQ(db.DevicesWithMenu(), std::vector<std::string>{"AAA1"});
  // A device added by an edit is found at once, and after the save and reload.
  const std::string id = kId.substr(0, 19);
  // For an unknown identification OpenDevice creates the device and returns its element, which
  // gets an empty Menu here.
  db.OpenDevice(id).append_child("Menu");
  EXPECT_EQ(Qxid(db.FindDevice(kId).Device), id);
  // true saves before reloading, so the new device must survive the round trip through the file.
  ASSERT_TRUE(db.CloseAndReload(true));
  EXPECT_EQ(Qxid(db.FindDevice(kId).Menu.parent()), id);
  EXPECT_EQ(db.DevicesWithMenu(), (std::vector<std::string>{"AAA1", id}));
  // OpenDevice finds the exact identification instead of adding another.
  db.OpenDevice(id);
  db.CloseAndReload(true);
  EXPECT_EQ(db.DevicesWithMenu().size(), 2u);
}

// A file that cannot be loaded is logged, the database loaded before stays
// in use, and nothing is written over either file.
TEST(QxdbLoad, BadFilesKeepThePreviousDatabase) {
  TTempDir dir;
  // One 19-character device with one menu item; each case checks it is still found after the
  // failed load.
  const std::string good = Db(Dev(kId.substr(0, 19), "<Menu><I0001 Name=\"A\"/></Menu>"));
  const std::string goodFile = dir.Write("good.xml", good);
  std::string deep, wellFormed;
  // 100000 unclosed elements and a single close: malformed and very deep, and the error expected
  // is the XML one, not the depth one.
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  // 200 levels that open and close properly, so only the depth limit can reject them.
  for (int i = 0; i < 200; ++i) wellFormed += "<a>";
  for (int i = 0; i < 200; ++i) wellFormed += "</a>";
  // message is a fragment the error must contain; for the binary file it is the file name with its
  // closing quote, showing the error names the file.
  const struct {
    const char* what;
    std::string content;
    const char* message;
  } cases[] = {
      {"damaged", Db("<Device QXID=\"X\"><Menu></Device>"), "not a valid XML file"},
      {"truncated", good.substr(0, good.size() / 2), "not a valid XML file"},
      {"empty", "", "No document element"},
      {"binary", std::string("\0\xff\xfe<\x01", 5), "binary.xml\""},
      {"nested deeply", deep + "</a>", "not a valid XML file"},
      {"nested deeply but well-formed", wellFormed, "levels deep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TQxdb db;
    // Each case starts from a freshly loaded good file, so the failed load has a previous database
    // to keep.
    ASSERT_TRUE(db.Load(goodFile));
    const std::string bad = dir.Write(std::string(c.what) + ".xml", c.content);
    std::string error;
    EXPECT_FALSE(db.Load(bad, &error));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    // FileName still names the good file, which is where the later save writes.
    EXPECT_EQ(db.FileName(), goodFile);
    EXPECT_TRUE(db.FindDevice(kId).Menu);
    // An edit after the failed load saves to the good file, never the bad one.
    db.NewDevice(nullptr);
    EXPECT_TRUE(db.CloseAndReload(true));
    EXPECT_EQ(ReadFile(bad), c.content);
    EXPECT_TRUE(db.FindDevice(kId).Menu);
  }
}

TEST(QxdbLoad, AGigabyteFileIsRefusedUnread) {
  TTempDir dir;
  const std::string big = dir / "big.xml";
  // truncate extends the file to 1 GiB (1 << 30 bytes) without writing its content; the expected
  // error shows the size is checked against 16 MiB before reading.
  ASSERT_EQ(::truncate(dir.Write("big.xml", "<QXDB>").c_str(), off_t(1) << 30), 0);
  TQxdb db;
  ASSERT_TRUE(db.LoadFromBytes(Db(Dev("AAA1", "<Menu/>")), "mem"));
  std::string error;
  EXPECT_FALSE(db.Load(big, &error));
  EXPECT_NE(error.find("larger than 16 MiB"), std::string::npos) << error;
  // The database loaded from memory before stays the one in use.
  EXPECT_EQ(db.DevicesWithMenu(), std::vector<std::string>{"AAA1"});
  EXPECT_EQ(std::filesystem::file_size(big), uintmax_t(1) << 30);
  // Merging it is refused the same way, the target untouched.
  const std::string target = dir.Write("target.xml", Db(""));
  // Refused both as the shipped file and as the target.
  EXPECT_FALSE(config::MergeQxdb(big, target));
  EXPECT_FALSE(config::MergeQxdb(target, big));
  EXPECT_EQ(ReadFile(target), Db(""));
}

TEST(QxdbSave, AFailedSaveLeavesThePreviousFileAndDropsTheEdit) {
  TTempDir dir;
  const std::string content = Db(Dev("AAA1", "<Menu/>"));
  // The file sits in its own subdirectory so the entry count at the end can show that no temporary
  // file was left.
  const std::string file = dir.Write("db/QXDB.xml", content);
  TQxdb db;
  ASSERT_TRUE(db.Load(file));
  db.OpenDevice("NEW-DEVICE");
  // The disk is full: no file may grow beyond 16 bytes.
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string error;
  const bool saved1 = db.CloseAndReload(true, &error);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  EXPECT_FALSE(saved1);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(ReadFile(file), content);
  // The edit is gone from memory too: only AAA1 is listed and no NEW-DEVICE element remains.
  EXPECT_EQ(db.DevicesWithMenu(), std::vector<std::string>{"AAA1"});
  EXPECT_FALSE(db.Root().find_child_by_attribute("Device", "QXID", "NEW-DEVICE"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "db"), std::filesystem::directory_iterator{}),
            1);  // no temporary left
}

TEST(QxdbSave, ReadOnlyAddsAndSavesNothing) {
  TQxdb db = LoadedDb(Db(""));
  // With ReadOnly set, NewDevice fails, OpenDevice returns a null element and nothing becomes
  // active.
  db.ReadOnly = true;
  EXPECT_FALSE(db.NewDevice(nullptr));
  EXPECT_FALSE(db.OpenDevice("X"));
  EXPECT_FALSE(db.Active());
}

// Merge --------------------------------------------------------------------

struct TMergeCase {
  const char* what;
  std::string target;  // "" for no target file
  std::string shipped;
  std::string expected;  // the target's devices afterwards
};

// The devices of a file as text: one line per device with its children.
std::string Devices(const std::string& file) {
  pugi::xml_document doc;
  std::string error;
  // A file that fails to load yields its error text, which then fails the comparison and shows
  // why.
  if (!config::LoadQxdbFile(doc, file, error)) return error;
  std::string out;
  for (pugi::xml_node d = doc.document_element().child("Device"); d; d = d.next_sibling("Device")) {
    // Each device becomes "QXID:" then " name" per child, "=text" if it has text, and
    // "[child=File]" per element below it, e.g. "D: Scripts[s1=u1]".
    out += std::string(d.attribute("QXID").value()) + ":";
    for (pugi::xml_node c = d.first_child(); c; c = c.next_sibling()) {
      out += std::string(" ") + c.name();
      // An element holding only elements has empty text, so Menu shows no "=".
      if (*c.text().get()) out += std::string("=") + c.text().get();
      for (pugi::xml_node s = c.first_child(); s; s = s.next_sibling())
        if (s.type() == pugi::node_element) out += std::string("[") + s.name() + "=" + s.attribute("File").value() + "]";
    }
    out += "\n";
  }
  return out;
}

TEST(QxdbMerge, CasesOnRealFiles) {
  // In the third case the replaced Menu moves after the kept Image and EEVars, so replaced and new
  // elements go to the end of the device; scripts are merged key by key, the shipped one winning.
  const TMergeCase cases[] = {
      {"no target: a copy", "", Db(Dev("A", "<Image>a.png</Image>")), "A: Image=a.png\n"},
      {"a new device is appended, the user's are kept", Db(Dev("U", "<Image>u</Image>")),
       Db(Dev("A", "<Image>a</Image>")), "U: Image=u\nA: Image=a\n"},
      {"a known device (letter case aside) has its elements replaced, the others kept",
       Db(Dev("QX50", "<Menu><I0001/></Menu><Image>old</Image><EEVars/>")),
       Db(Dev("qx50", "<Menu><I0001/><I0002/></Menu><MaxMenuIndex>2</MaxMenuIndex>")),
       "QX50: Image=old EEVars Menu[I0001=][I0002=] MaxMenuIndex=2\n"},
      {"scripts: the user's first, the shipped second replaced, the third added",
       Db(Dev("D", "<Scripts><s1 File=\"u1\"/><s2 File=\"u2\"/></Scripts>")),
       Db(Dev("D", "<Scripts><s2 File=\"n2\"/><s3 File=\"n3\"/></Scripts>")),
       "D: Scripts[s1=u1][s2=n2][s3=n3]\n"},
      {"scripts where the user has none are copied whole", Db(Dev("D", "<Image>i</Image>")),
       Db(Dev("D", "<Scripts><s1 File=\"n1\"/></Scripts>")), "D: Image=i Scripts[s1=n1]\n"},
      {"a shipped device without QXID is skipped", Db(Dev("D", "")),
       "<QXDB><Device><Image>x</Image></Device></QXDB>", "D:\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TTempDir dir;
    const std::string shipped = dir.Write("shipped/QXDB.xml", c.shipped);
    // With no target, the path names a file that does not exist yet.
    const std::string target = c.target.empty() ? dir / "QXDB.xml" : dir.Write("QXDB.xml", c.target);
    std::string error;
    ASSERT_TRUE(config::MergeQxdb(shipped, target, &error)) << error;
    EXPECT_EQ(Devices(target), c.expected);
    if (c.target.empty()) {
      // A copy keeps the shipped bytes exactly.
      EXPECT_EQ(ReadFile(target), c.shipped);
    }
    // Merging the same file again changes nothing more.
    ASSERT_TRUE(config::MergeQxdb(shipped, target));
    EXPECT_EQ(Devices(target), c.expected);
  }
}

TEST(QxdbMerge, AFailedMergeLeavesTheTargetWhole) {
  TTempDir dir;
  const std::string good = Db(Dev("D", "<Image>i</Image>"));
  // Cut off inside Image, so it cannot be parsed.
  const std::string damaged = Db("<Device QXID=\"D\"><Image>");
  const struct {
    const char* what;
    std::string target, shipped;
  } cases[] = {
      {"damaged target", damaged, good},
      {"damaged shipped file", good, damaged},
      {"truncated shipped file", good, good.substr(0, 20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string target = dir.Write("QXDB.xml", c.target);
    const std::string shipped = dir.Write("new.xml", c.shipped);
    std::string error;
    EXPECT_FALSE(config::MergeQxdb(shipped, target, &error));
    EXPECT_FALSE(error.empty());
    // The target keeps its bytes, also when it was the damaged one.
    EXPECT_EQ(ReadFile(target), c.target);
  }
  // A missing shipped file creates no target.
  EXPECT_FALSE(config::MergeQxdb(dir / "missing.xml", dir / "new-target.xml"));
  EXPECT_FALSE(std::filesystem::exists(dir / "new-target.xml"));
}

TEST(QxdbMerge, OnlyWhenTheProgramVersionChanged) {
  TTempDir dir;
  const std::string shipped = dir.Write("app/QXDB.xml", Db(Dev("A", "<Image>1</Image>")));
  const std::string working = dir / "QXDB.xml";
  // QXDBVer is reset to {0, 0} so the first call counts as a version change and merges.
  core::App().WriteBinarySetting("QXDBVer", {0, 0});
  EXPECT_TRUE(config::MergeShippedQxdb(shipped, working));
  EXPECT_EQ(Devices(working), "A: Image=1\n");
  // The same version again: the user's file is left alone.
  dir.Write("QXDB.xml", Db(Dev("A", "<Image>user</Image>")));
  EXPECT_FALSE(config::MergeShippedQxdb(shipped, working));
  EXPECT_EQ(Devices(working), "A: Image=user\n");
}

TEST(QxdbService, CreatedAppendedAndADamagedFileKept) {
  TTempDir dir;
  const std::string file = dir / "GenQXDB.xml";
  TQxdb db;
  // The file does not exist yet; OpenServiceDevice starts a new document in memory and returns the
  // device element.
  ASSERT_TRUE(db.OpenServiceDevice(file, "DEV1").append_child("Image"));
  // false discards the open document, so nothing reaches the disk.
  EXPECT_TRUE(db.CloseService(false));
  EXPECT_FALSE(std::filesystem::exists(file));  // not saved when not asked
  ASSERT_TRUE(db.OpenServiceDevice(file, "DEV1"));
  ASSERT_TRUE(db.CloseService(true));
  // Opened but never saved: the next open replaces it, so DEV2 never appears in the file.
  ASSERT_TRUE(db.OpenServiceDevice(file, "DEV2"));
  ASSERT_TRUE(db.OpenServiceDevice(file + ".x", "X"));  // a second open drops the first unsaved
  ASSERT_TRUE(db.CloseService(false));
  ASSERT_TRUE(db.OpenServiceDevice(file, "DEV1"));  // found, not added again
  ASSERT_TRUE(db.CloseService(true));
  EXPECT_EQ(Devices(file), "DEV1:\n");
  pugi::xml_document doc;
  std::string error;
  ASSERT_TRUE(config::LoadQxdbFile(doc, file, error));
  // The service file's root is QXDB_service_generated, not QXDB.
  EXPECT_STREQ(doc.document_element().name(), "QXDB_service_generated");

  const std::string damaged = dir.Write("Damaged.xml", "<QXDB_service_generated><Device");
  EXPECT_FALSE(db.OpenServiceDevice(damaged, "DEV1", &error));
  EXPECT_FALSE(error.empty());
  // Closing with a save after the failed open still succeeds and leaves the damaged file as it
  // was.
  EXPECT_TRUE(db.CloseService(true));
  EXPECT_EQ(ReadFile(damaged), "<QXDB_service_generated><Device");
}

TEST(QxdbScripts, AReferenceReplacesTheOneOfTheSameKey) {
  TTempDir dir;
  const std::string file = dir.Write("QXDB.xml", Db(Dev("A", "<Scripts><k File=\"old\"/><j File=\"j\"/></Scripts>")));
  TQxdb db;
  ASSERT_TRUE(db.Load(file));
  // Key k goes to A and B: A's old k is replaced by a new element after j, B is created, and
  // reading the file shows the change is saved at once.
  EXPECT_TRUE(db.AddScriptReference({"A", "B"}, "k", "cz", "en", "pkg/k.qxs"));
  EXPECT_EQ(Devices(file), "A: Scripts[j=j][k=pkg/k.qxs]\nB: Scripts[k=pkg/k.qxs]\n");
  // A key that cannot name an element is refused and logged, nothing else lost.
  EXPECT_FALSE(db.AddScriptReference({"A"}, "1 bad<", "", "", "x"));
  EXPECT_EQ(Devices(file), "A: Scripts[j=j][k=pkg/k.qxs]\nB: Scripts[k=pkg/k.qxs]\n");
}

// Off-line menus -------------------------------------------------------------

config::TMItemList LoadMenu(const std::string& menu, config::TFixedMenuHost& host) {
  static TQxdb db;  // the list refers to nothing of it once loaded
  // The menu becomes the Menu of a 19-character device, so FindDevice(kId) returns it.
  EXPECT_TRUE(db.LoadFromBytes(Db(Dev(kId.substr(0, 19), "<Menu>" + menu + "</Menu>")), "m"));
  host.SourceKind = config::TMenuSource::Offline;
  config::TMItemList list(&host);
  EXPECT_TRUE(config::LoadOfflineMenu(db.FindDevice(kId), list));
  return list;
}

TEST(QxdbOfflineMenu, ItemsLinksAndDefaults) {
  config::TFixedMenuHost host;
  // I0001 holds I0002 to I0004; I0012 and I0005 follow it at the top level, out of numeric order.
  config::TMItemList list = LoadMenu(
      "<I0001 Name=\"IN\"><I0002 Name=\"TYPE\" Type=\"34\" DataIndex=\"3\" TextList=\"a;;b;\"/>"
      "<I0003 Name=\"N\" Type=\"33\" DataIndex=\"4\" MinValue=\"-1.5\" MaxValue=\"x\" SCF=\"255\"/>"
      "<I0004 Name=\"E\" Type=\"34\" TextList=\"\"/></I0001>"
      "<I0012 Name=\"G\"/><I0005 Name=\"T\" Type=\"35\" MinChar=\"A\"/>",
      host);
  // MaxIndex is the highest item number read, 12, not the count of six items.
  EXPECT_EQ(list.MaxIndex(), 12);
  EXPECT_EQ(list.ReadCount(), 12);
  const config::TMItem* top = list.Get(1);
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->FirstChild, 2);
  // Next follows document order among siblings: 1 leads to 12, 12 to 5, and the last ends with -1.
  EXPECT_EQ(top->Next, 12);
  const config::TMItem* g = list.Get(12);
  EXPECT_TRUE(g->IsGroup());  // no "Type": a group
  EXPECT_EQ(g->Next, 5);
  EXPECT_EQ(list.Get(5)->Next, -1);
  const config::TMItem* l = list.Get(2);
  EXPECT_EQ(l->Parent, 1);
  EXPECT_EQ(l->Level, 1);
  EXPECT_EQ(l->Next, 3);
  // "a;;b;" splits on ";" into four entries, keeping the empty ones, the trailing one included.
  ASSERT_EQ(l->List().Entries.size(), 4u);
  EXPECT_EQ(l->List().Entries[1].Text, "");
  EXPECT_EQ(l->List().Entries[3].Text, "");
  EXPECT_EQ(l->List().Entries[0].Tag, config::kEntryEnabled);
  EXPECT_TRUE(list.Get(4)->List().Entries.empty());
  const config::TMItem* n = list.Get(3);
  EXPECT_FLOAT_EQ(n->Number().MinValue, -1.5f);
  // MaxValue "x" cannot be read and takes 999999.
  EXPECT_FLOAT_EQ(n->Number().MaxValue, 999999.0f);
  EXPECT_EQ(n->HCF, 255);
  // SCF 255 gives access level 5; a missing SCF reads as 254 and gives 4.
  EXPECT_EQ(n->AccessLevel(), 5);
  EXPECT_EQ(l->AccessLevel(), 4);  // SCF missing: 254
  const config::TMItem* t = list.Get(5);
  EXPECT_EQ(t->Text().MinChar, 'A');
  // MaxChar and TextLength take 'z' and 3 when absent, and a missing DataIndex reads as -1.
  EXPECT_EQ(t->Text().MaxChar, 'z');
  EXPECT_EQ(t->Text().TextLength, 3);
  EXPECT_EQ(t->DataIndex, -1);
}

TEST(QxdbOfflineMenu, DamagedMenusRaiseAndLeaveNothing) {
  std::string deep, deepEnd;
  // Builds 40 nested items I0001 to I0040; deepEnd gathers the closing tags in reverse order.
  for (int i = 1; i <= 40; ++i) {
    char name[8];
    // "%.4d" pads to four digits; "I0040" and its terminator fit in 8 bytes.
    std::snprintf(name, sizeof name, "I%.4d", i);
    deep += std::string("<") + name + ">";
    deepEnd = std::string("</") + name + ">" + deepEnd;
  }
  // Each menu is well-formed XML, so only the menu loader's own checks can fail; message is a
  // fragment of the EQXError text.
  const struct {
    const char* what;
    std::string menu;
    const char* message;
  } cases[] = {
      {"not an item", "<X0001/>", "not a menu item"},
      {"index not a number", "<I00x1/>", "not a menu item"},
      {"index too large", "<I99999/>", "not a menu item"},
      {"index twice", "<I0001><I0002/></I0001><I0002/>", "given twice"},
      {"nested too deep", deep + deepEnd, "levels deep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TQxdb db;
    ASSERT_TRUE(db.LoadFromBytes(Db(Dev(kId.substr(0, 19), "<Menu>" + c.menu + "</Menu>")), "m"));
    config::TMItemList list;
    try {
      // A damaged menu is reported by throwing EQXError; returning normally fails the case.
      config::LoadOfflineMenu(db.FindDevice(kId), list);
      ADD_FAILURE() << "no error";
    } catch (const core::EQXError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    // After the throw the list holds no item, not even those read before the error.
    EXPECT_EQ(list.Get(1), nullptr);
  }
}

}  // namespace
}  // namespace tarvio::test
