// Script packages: the writer and the reader agree, installing unpacks the
// files and adds the references, removing takes them away again; damaged
// and hostile packages are refused with nothing installed and the
// description database unchanged.
#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "TempDir.h"
#include "config/Qxdb.h"
#include "core/Errors.h"
#include "core/TextCipher.h"
#include "core/UserInterface.h"
#include "script/Packages.h"

namespace tarvio::test {
namespace {

namespace fs = std::filesystem;
using script::TPackageSource;

// Three instrument IDs of different lengths and spacing; the install tests expect a reference for
// each, and the ask test expects them in this order.
const std::vector<std::string> kQxids = {"QX50  UNI20  V2.03", "QX640TK  UNI  V1.07", "QX700 PT100"};
const std::string kScript = "Body(result = 42)\n";

// The first file is the package's script: it is written with a .qxsc name, and the references
// point to it. The third file's folder "lib" ends up under the package folder as "qx/tools/lib/".
TPackageSource Source() {
  TPackageSource s;
  s.NameCZE = "Nástroj";
  s.NameENG = "Tool";
  s.ID = "Tool";
  s.QXIDs = kQxids;
  s.Folder = "qx/tools/";
  s.Files = {{"Tool.qxs", "", kScript}, {"readme.txt", "", "read me\n"}, {"helper.qxs", "lib", "Const a = 1\n"}};
  s.Time = 46000.5;
  return s;
}

// A package from a plain info block and plain data, as a foreign writer
// might make it.
std::string RawPackage(const std::string& info, const std::string& data) {
  // Layout as built here: "QXSP", 8 zero bytes, the info length as 4 little-endian bytes, 8 more
  // zero bytes (24 header bytes in all), then the enciphered info and the enciphered data.
  const core::TTextCipher cipher(core::kPackagePassPhrase);
  std::string out = "QXSP" + std::string(8, '\0');
  const uint32_t n = static_cast<uint32_t>(info.size());
  for (int i = 0; i < 4; ++i) out += static_cast<char>(n >> (8 * i));
  out += std::string(8, '\0');
  return out + cipher.Encipher(info) + cipher.Encipher(data);
}
// A string with its length in two little-endian bytes in front, so "cz" becomes 02 00 'c' 'z';
// texts longer than 65535 bytes would lose their length.
std::string Str(const std::string& s) { return std::string{char(s.size() & 0xFF), char(s.size() >> 8)} + s; }
std::string U32(uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
// A zlib stream of the text, trimmed to the length compress reports; chunks built this way are
// what the installer inflates.
std::string Zip(const std::string& s) {
  uLongf n = compressBound(s.size());
  std::string out(n, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(s.data()), s.size());
  out.resize(n);
  return out;
}
struct TEntry {
  std::string folder, name, chunk;
};
// size, when set, stands for every chunk's own length.
std::string Info(const std::vector<std::string>& qxids, const std::vector<TEntry>& files, const std::string& id = "P",
                 uint32_t size = 0) {
  // Info block order: Czech name, English name, a one-byte count and the QXIDs, the ID, a one-byte
  // count and, per file, folder, an empty string, name and chunk size.
  std::string b = Str("cz") + Str("en") + char(qxids.size());
  for (const auto& q : qxids) b += Str(q);
  b += Str(id) + char(files.size());
  for (const auto& f : files) b += Str(f.folder) + Str("") + Str(f.name) + U32(size ? size : static_cast<uint32_t>(f.chunk.size()));
  return b;
}
// The chunks are simply joined, so each file's place in the data follows from the sizes listed
// before it.
std::string Package(const std::vector<TEntry>& files) {
  std::string data;
  for (const auto& f : files) data += f.chunk;
  return RawPackage(Info({"QX50  UNI20"}, files), data);
}

class Packages : public ::testing::Test {
 protected:
  void SetUp() override {
    // The database starts with only the third QXID. The install tests still expect references for
    // all three.
    dbFile_ = dir_.Write("db/QXDB.xml", "<?xml version=\"1.0\"?>\n<QXDB>\n  <Device QXID=\"QX700 PT100\"/>\n</QXDB>\n");
    ASSERT_TRUE(db_.Load(dbFile_));
    target_.root = dir_ / "scripts/";
    target_.listFile = dir_ / "ScriptPackages.xml";
    target_.db = &db_;
  }
  // Each call writes to the same file name unless told otherwise, so later packages replace
  // earlier ones in "in/".
  std::string WritePackage(const std::string& bytes, const std::string& name = "p.qxspk") {
    return dir_.Write("in/" + name, bytes);
  }
  // One answer is queued for the confirmation question. The last message shown is kept in asked_
  // so tests can check what the user was asked.
  bool Install(const std::string& file, core::TAnswer answer = core::TAnswer::Yes) {
    core::TScriptedUI ui;
    ui.QueueAnswer(answer);
    const bool ok = script::InstallScriptPackage(file, target_, ui);
    asked_ = ui.Messages().empty() ? "" : ui.Messages().back().text;
    return ok;
  }
  // Every file below a folder, relative to it.
  std::vector<std::string> FilesBelow(const std::string& folder) const {
    std::vector<std::string> out;
    std::error_code ec;
    // The error code makes a folder that does not exist yet yield an empty list instead of
    // throwing.
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         ++it)
      if (!it->is_directory()) out.push_back(fs::relative(it->path(), folder).string());
    // Sorted so lists can be compared regardless of the order the directory walk returns.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string RefFile(const std::string& qxid, const std::string& key) const {
    // A fresh load from disk, so this checks what was saved and not the in-memory db_.
    config::TQxdb db;
    EXPECT_TRUE(db.Load(dbFile_));
    for (pugi::xml_node d = db.Root().child("Device"); d; d = d.next_sibling("Device"))
      if (qxid == d.attribute("QXID").value()) {
        int n = 0;
        for (pugi::xml_node s = d.child("Scripts").child(key.c_str()); s; s = s.next_sibling(key.c_str())) ++n;
        // A key found more than once reports "twice", so a reinstall that adds a second reference
        // fails the equality checks.
        if (n > 1) return "twice";
        return d.child("Scripts").child(key.c_str()).attribute("File").value();
      }
    return "";
  }
  // Expects the installation to be refused with the reason, and nothing
  // changed: no file in the target, the database and the list as before.
  void ExpectRefused(const std::string& file, const std::string& reason) {
    // Snapshots taken before the attempt. A refusal must leave the target tree and the saved
    // database byte for byte as they were.
    const std::string dbBefore = ReadFile(dbFile_);
    const auto before = FilesBelow(target_.root);
    try {
      Install(file);
      ADD_FAILURE() << "installed: " << reason;
    } catch (const core::EQXError& e) {
      EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
    }
    EXPECT_EQ(FilesBelow(target_.root), before) << reason;
    EXPECT_EQ(ReadFile(dbFile_), dbBefore) << reason;
  }

  TTempDir dir_;
  std::string dbFile_;
  config::TQxdb db_;
  script::TInstallTarget target_;
  std::string asked_;
};

TEST(PackageFormat, WriterAndReaderAgree) {
  // The reader must take the info block first; ReadPackageData continues from where the stream
  // stands after it.
  const std::string bytes = script::MakePackage(Source());
  ASSERT_EQ(bytes.substr(0, 4), "QXSP");
  std::istringstream in(bytes);
  const script::TScrPackInfo info = script::ReadPackageInfo(in);
  EXPECT_EQ(info.NameCZE, "Nástroj");
  EXPECT_EQ(info.NameENG, "Tool");
  EXPECT_EQ(info.ID, "Tool");
  EXPECT_EQ(info.QXIDs, kQxids);
  EXPECT_DOUBLE_EQ(info.Time, 46000.5);
  ASSERT_EQ(info.Files.size(), 3u);
  EXPECT_EQ(info.Files[0].Folder, "qx/tools/");
  // A folder without a trailing slash is read back with one.
  EXPECT_EQ(info.Files[2].Folder, "lib/");
  const std::string data = script::ReadPackageData(in, info);
  EXPECT_EQ(static_cast<int64_t>(data.size()), info.TotalSize);
  // The first file's chunk starts the data block, so its bytes are the first Files[0].Size bytes;
  // 1000 is the most it may inflate to.
  EXPECT_EQ(script::UnpackChunk(std::string_view(data).substr(0, info.Files[0].Size), 1000, "Tool.qxs"), kScript);
  // Paths come in package order, with the script's name changed to .qxsc and later folders under
  // the first.
  EXPECT_EQ(script::PackageFilePaths(info),
            (std::vector<std::string>{"qx/tools/Tool.qxsc", "qx/tools/readme.txt", "qx/tools/lib/helper.qxs"}));
}

TEST(PackageFormat, WriterRefusesWhatTheReaderWould) {
  auto noQxid = Source();
  noQxid.QXIDs.clear();
  auto shortQxid = Source();
  shortQxid.QXIDs = {"QX50"};
  auto noFile = Source();
  noFile.Files.clear();
  auto badId = Source();
  badId.ID = "1 two";
  auto escape = Source();
  escape.Files[1].Folder = "../..";
  // Each source breaks one rule that the reader also enforces: no QXID, a QXID too short, no file,
  // an ID that cannot name a script, or a folder that climbs out.
  for (const auto& s : {noQxid, shortQxid, noFile, badId, escape})
    EXPECT_THROW(script::MakePackage(s), script::EQXScriptPackError) << s.ID;
}

TEST_F(Packages, InstallsListsAndRemoves) {
  const std::string file = WritePackage(script::MakePackage(Source()));
  ASSERT_TRUE(Install(file));
  // The first script is stored enciphered; the others as they are.
  EXPECT_EQ(FilesBelow(target_.root),
            (std::vector<std::string>{"qx/tools/Tool.qxsc", "qx/tools/lib/helper.qxs", "qx/tools/readme.txt"}));
  EXPECT_EQ(core::FuncDefsCipher().Decipher(ReadFile(target_.root + "qx/tools/Tool.qxsc")), kScript);
  EXPECT_EQ(ReadFile(target_.root + "qx/tools/lib/helper.qxs"), "Const a = 1\n");
  for (const auto& q : kQxids) EXPECT_EQ(RefFile(q, "Tool"), "qx/tools/Tool.qxsc") << q;
  // Installing again replaces each reference instead of adding another.
  ASSERT_TRUE(Install(file));
  for (const auto& q : kQxids) EXPECT_EQ(RefFile(q, "Tool"), "qx/tools/Tool.qxsc") << q;

  const auto list = script::InstalledPackages(target_);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ID, "Tool");
  EXPECT_EQ(list[0].QXIDs, kQxids);
  EXPECT_EQ(list[0].Files.size(), 3u);

  script::RemoveScriptPackage("Tool", target_);
  EXPECT_TRUE(FilesBelow(target_.root).empty());
  // Removing also deletes the folders it emptied, up to the target root.
  EXPECT_FALSE(fs::exists(target_.root + "qx"));
  for (const auto& q : kQxids) EXPECT_EQ(RefFile(q, "Tool"), "") << q;
  EXPECT_TRUE(script::InstalledPackages(target_).empty());
  // A package that is no longer listed cannot be removed a second time.
  EXPECT_THROW(script::RemoveScriptPackage("Tool", target_), core::EQXError);
}

TEST_F(Packages, AsksWithTheNamesAndDecliningChangesNothing) {
  const std::string before = ReadFile(dbFile_);
  EXPECT_FALSE(Install(WritePackage(script::MakePackage(Source())), core::TAnswer::No));
  // The English name, then each instrument on a line of its own, an empty
  // line and the closing text.
  EXPECT_NE(asked_.find("\"Tool\""), std::string::npos) << asked_;
  // The name comes first and the closing question ends with "?"; each QXID is followed by CRLF,
  // with an empty line after the last.
  EXPECT_NE(asked_.find("?\r\nQX50  UNI20  V2.03\r\nQX640TK  UNI  V1.07\r\nQX700 PT100\r\n\r\n"), std::string::npos)
      << asked_;
  // With the Czech language set, the question quotes the Czech name instead.
  target_.language = "CZE";
  EXPECT_FALSE(Install(WritePackage(script::MakePackage(Source())), core::TAnswer::No));
  EXPECT_NE(asked_.find("\"Nástroj\""), std::string::npos) << asked_;
  // A declined install creates neither the target root nor the list file.
  EXPECT_FALSE(fs::exists(target_.root));
  EXPECT_FALSE(fs::exists(target_.listFile));
  EXPECT_EQ(ReadFile(dbFile_), before);
}

TEST_F(Packages, FirstFileOfAnotherKindIsUnpackedAsItIs) {
  auto s = Source();
  s.Files = {{"table.csv", "", "1;2\n"}};
  ASSERT_TRUE(Install(WritePackage(script::MakePackage(s))));
  // Only a .qxs first file is enciphered. Other kinds keep their name and bytes, and the reference
  // still points to them.
  EXPECT_EQ(ReadFile(target_.root + "qx/tools/table.csv"), "1;2\n");
  EXPECT_EQ(RefFile(kQxids[0], "Tool"), "qx/tools/table.csv");
}

TEST_F(Packages, DamagedPackagesAreRefused) {
  const std::string good = script::MakePackage(Source());
  std::string foreign = good;
  // Changes the fourth byte of the magic, so "QXSP" becomes "QXSQ".
  foreign[3] = 'Q';
  const struct {
    const char* name;
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"foreign", foreign, "not a script package"},
      {"header cut", good.substr(0, 20), "shorter than its header"},
      {"info cut", good.substr(0, 40), "info block is cut short"},
      {"data cut", good.substr(0, good.size() - 1), "data block is cut short"},
      {"string cut", RawPackage(Str("cz") + std::string("\x05\x00" "ab", 4), ""), "ends inside the English name"},
      {"no QXID", RawPackage(Info({}, {{"f/", "a.qxs", Zip("x")}}), Zip("x")), "names no instrument"},
      {"no file", RawPackage(Info({"QX50  UNI20"}, {}), ""), "holds no file"},
      {"short QXID", RawPackage(Info({"QX50"}, {{"f/", "a.qxs", Zip("x")}}), Zip("x")), "shorter than 6 characters"},
      // Two chunks of almost 4 GiB each: the sum does not fit in 31 bits.
      {"too large", RawPackage(Info({"QX50  UNI20"}, {{"f/", "a", ""}, {"f/", "b", ""}}, "P", 0xFFFFFFF0u), ""),
       "the data block is too large"},
      {"bad ID", RawPackage(Info({"QX50  UNI20"}, {{"f/", "a.qxs", Zip("x")}}, "a<b"), Zip("x")),
       "cannot name a script"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectRefused(WritePackage(c.bytes), c.reason);
    // No refused case may leave a list file behind, even an empty one.
    EXPECT_FALSE(fs::exists(target_.listFile));
  }
}

// Names that would leave the package's folder are refused before anything
// is written, wherever they stand.
TEST_F(Packages, NamesThatLeaveThePackageFolderAreRefused) {
  const struct {
    TEntry first, second;
    const char* reason;
  } cases[] = {
      {{"../evil/", "a.qxs", Zip("x")}, {"", "b", Zip("y")}, "leaves the package's folder"},
      {{"ok/../../evil/", "a.qxs", Zip("x")}, {"", "b", Zip("y")}, "leaves the package's folder"},
      {{"ok/", "a.qxs", Zip("x")}, {"../../../evil", "b", Zip("y")}, "leaves the package's folder"},
      {{"ok/", "..", Zip("x")}, {"", "b", Zip("y")}, "is not a file name"},
      {{"ok/", "a.qxs", Zip("x")}, {"", "../b", Zip("y")}, "holds a folder"},
      {{"/tmp/evil/", "a.qxs", Zip("x")}, {"", "b", Zip("y")}, "is absolute"},
      {{"ok\\..\\..\\", "a.qxs", Zip("x")}, {"", "b", Zip("y")}, "holds a backslash"},
      {{"C:evil/", "a.qxs", Zip("x")}, {"", "b", Zip("y")}, "names a drive"},
      {{"ok/", std::string("a\0b", 3), Zip("x")}, {"", "b", Zip("y")}, "control character"},
      {{"ok/", "a.qxs", Zip("x")}, {"", "a.qxsc", Zip("y")}, "twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // Package() puts the first entry's folder as the package folder and later folders below it, so
    // the second entry tests names relative to that folder.
    ExpectRefused(WritePackage(Package({c.first, c.second})), c.reason);
  }
  EXPECT_FALSE(fs::exists(dir_ / "evil"));
  EXPECT_FALSE(fs::exists("/tmp/evil"));
}

TEST_F(Packages, LinksInTheTargetAreRefused) {
  fs::create_directories(dir_ / "outside");
  fs::create_directories(target_.root);
  // The folder the package would use is a link leading outside the target, so writing through it
  // must be refused.
  fs::create_directory_symlink(dir_ / "outside", target_.root + "ok");
  ExpectRefused(WritePackage(Package({{"ok/", "a.qxs", Zip("x")}})), "is a link");
  fs::remove(target_.root + "ok");
  fs::create_directories(target_.root + "ok");
  // The link points to a file that does not exist yet; following it would create "victim" outside
  // the target.
  fs::create_symlink(dir_ / "outside/victim", target_.root + "ok/b.txt");
  ExpectRefused(WritePackage(Package({{"ok/", "a.qxs", Zip("x")}, {"", "b.txt", Zip("y")}})), "is a link");
  EXPECT_TRUE(FilesBelow(dir_ / "outside").empty());
}

// A chunk that cannot be inflated half way leaves the earlier installation
// as it was: no file added or replaced, the database and the list unchanged.
TEST_F(Packages, BadChunkHalfWayInstallsNothing) {
  // A first, valid version is installed, so the damaged update below must keep it intact.
  ASSERT_TRUE(Install(WritePackage(Package({{"ok/", "a.qxs", Zip("old a")}, {"", "c.txt", Zip("old c")}}), "v1.qxspk")));
  const std::string list = ReadFile(target_.listFile);
  // The middle chunk is a valid zlib start followed by bytes that cannot inflate. The first chunk
  // would succeed, so nothing may be written before all chunks are checked.
  ExpectRefused(WritePackage(Package({{"ok/", "a.qxs", Zip("new a")},
                                      {"", "b.txt", Zip("new b").substr(0, 5) + "garbage"},
                                      {"", "c.txt", Zip("new c")}})),
                "are damaged");
  EXPECT_EQ(core::FuncDefsCipher().Decipher(ReadFile(target_.root + "ok/a.qxsc")), "old a");
  EXPECT_EQ(ReadFile(target_.root + "ok/c.txt"), "old c");
  EXPECT_EQ(ReadFile(target_.listFile), list);
  // A chunk cut short is refused the same way.
  const std::string z = Zip("new b");
  ExpectRefused(WritePackage(Package({{"ok/", "a.qxs", Zip("new a")}, {"", "b.txt", z.substr(0, z.size() - 3)}})),
                "cut short");
}

TEST_F(Packages, InflationBeyondTheLimitIsRefused) {
  // Zeros compress to a small chunk, so only the inflated size goes over the limit.
  const std::string big(script::kMaxPackageFileBytes + 1, '\0');
  ExpectRefused(WritePackage(Package({{"ok/", "a.qxs", Zip("x")}, {"", "big", Zip(big)}})), "unpacks to more than");
}

// The database is changed after the files are in place; when it cannot be
// saved, the files go again.
TEST_F(Packages, DatabaseThatCannotBeSavedInstallsNothing) {
  fs::remove(dbFile_);
  // db_ was loaded in SetUp and stays usable in memory, so only the save step fails.
  fs::create_directories(dbFile_ + "/blocked");  // the saved file cannot be renamed over a folder
  try {
    Install(WritePackage(script::MakePackage(Source())));
    ADD_FAILURE() << "installed";
  } catch (const core::EQXError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot be saved"), std::string::npos) << e.what();
  }
  // The unpacked files are removed again and no list file is created.
  EXPECT_TRUE(FilesBelow(target_.root).empty());
  EXPECT_FALSE(fs::exists(target_.listFile));
}

}  // namespace
}  // namespace tarvio::test
