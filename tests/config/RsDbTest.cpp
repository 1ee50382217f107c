/*
 * Tests TRsdb, which reads a text of two header lines and rows of semicolon-separated columns
 * (code, a text, paths with optional flags, identifications, types, up to four texts) and answers
 * FindRs for an identification and a menu path. FindRs returns the first of a run of entries
 * sharing one key; RsEntryCode, RsEntryFlags and RsEntryRow read entries of that run, and
 * GetRsFunction fills a function record for a code. The fixture loads the shipped file from the
 * build data directory; the other tests load text from memory, capturing the event log through
 * SetSink and releasing it afterwards.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "config/RsDb.h"
#include "core/Log.h"

namespace tarvio::config {
namespace {

const std::string kShippedRs = std::string(TARVIO_BUILD_DATA_DIR) + "/Tarvio_RS.ini";
// Identifications of the simulated instruments (26 characters).
const std::string kUni = "QX50  UNI20 V2.01  0012345";
const std::string kUniVariant = "QX50  UNI20AV2.01  0012345";  // differs in the 12th character
const std::string kRv = "QXRV  RTD   V1.10  0000042";
const std::string kTk = "QX 640TK    V3.02  0000007";
const std::string k846 = "QX846 DC    V1.00  0000001";

class ShippedRsdbTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(db.Load(kShippedRs, &error)) << error;
  }
  // Collects codes of consecutive entries from entry on while the key stays the same, since
  // entries of one key are adjacent.
  std::set<std::string> CodesAt(int entry) const {
    std::set<std::string> codes;
    // For an entry of -1 the first test fails at once, giving an empty set.
    for (int e = entry; e >= 0 && e < db.EntryCount() && db.RsEntryKey(e) == db.RsEntryKey(entry); ++e)
      codes.insert(db.RsEntryCode(e));
    return codes;
  }
  TRsdb db;
};

TEST_F(ShippedRsdbTest, FindsTheSimulatedInstrumentsFunctions) {
  struct Case {
    std::string id;
    const char* path;
    std::set<std::string> codes;
  };
  // Matching ignores letter case in identification and path, tolerates a difference in the 12th
  // character and accepts a 12-character prefix; an empty path gives the general functions.
  const Case cases[] = {
      {kUni, "KONFIG:VSTUP:TYP", {"2T"}},
      {kUniVariant, "KONFIG:VSTUP:TYP", {"2T"}},
      {kUni, "konfig:limity:LIM 2", {"4L"}},
      {kUni, "SERVIS:CAS", {"7T"}},
      {kUni, "", {"0D", "0S", "0M", "0C"}},
      {kRv, "CONFIG:INPUT:SENSOR", {"2S"}},
      {"qxrv  rtd   ", "CONFIG:INPUT:WIRES", {"2W"}},
      {kTk, "CONFIG:INPUT:CJC", {"2J"}},
      {kTk, "", {"0D", "0S", "0M", "0C"}},
      {k846, "CONFIG:ADDR", {"6A"}},
      {k846, "", {"0D", "0S"}},
  };
  for (const auto& c : cases) {
    const int entry = db.FindRs(c.id, c.path);
    ASSERT_GE(entry, 0) << c.id << " " << c.path;
    EXPECT_EQ(CodesAt(entry), c.codes) << c.id << " " << c.path;
    // FindRs must return the first entry of its key so that CodesAt sees the whole run.
    if (entry > 0) {
      EXPECT_NE(db.RsEntryKey(entry - 1), db.RsEntryKey(entry));  // the first of its key
    }
  }
  // A partial path, another instrument's path, a differing identification, an empty one and a
  // too-short prefix all give -1.
  for (const auto& [id, path] : std::vector<std::pair<std::string, std::string>>{
           {kUni, "KONFIG:VSTUP"}, {kRv, "KONFIG:VSTUP:TYP"}, {"QX50  UNI21AV2.01", "KONFIG:VSTUP:TYP"},
           {"QX50  XYZ20AV2.01", ""}, {"", ""}, {"QX5", "SERVIS:CAS"}})
    EXPECT_EQ(db.FindRs(id, path), -1) << id << " " << path;
}

TEST_F(ShippedRsdbTest, FlagsTypesAndFunctionRows) {
  const int general = db.FindRs(kUni, "");
  const int lim2 = db.FindRs(kUni, "KONFIG:LIMITY:LIM 2");
  const int type = db.FindRs(kUni, "KONFIG:VSTUP:TYP");
  EXPECT_EQ(db.RsEntryFlags(lim2), 0x2u);
  EXPECT_EQ(db.RsEntryFlags(db.FindRs(kUni, "KONFIG:LIMITY:LIM 1")), 0x1u);
  EXPECT_EQ(db.RsEntryFlags(db.FindRs(kUni, "KONFIG:VYSTUP:MAX")), RsFlag::Hcf);
  EXPECT_EQ(db.RsEntryFlags(type), 0u);
  std::set<uint32_t> generalFlags;
  // Between them the general entries carry the Always and Hcf flags.
  for (int e = general; db.RsEntryKey(e) == db.RsEntryKey(general); ++e) generalFlags.insert(db.RsEntryFlags(e));
  EXPECT_EQ(generalFlags, (std::set<uint32_t>{RsFlag::Always, RsFlag::Hcf}));

  TRsFunction f;
  EXPECT_TRUE(db.GetRsFunction("2T", type, f, false, general));
  EXPECT_EQ(f.Types, RsType::Choice | RsType::In | RsType::Out | RsType::Menu);
  EXPECT_EQ(f.TextA[0], "Typ vstupu");
  EXPECT_EQ(f.TextA[1], "Input type");
  // Found only among the general functions.
  EXPECT_FALSE(db.GetRsFunction("0D", type, f, false, general));
  EXPECT_EQ(f.Types, RsType::Decimal | RsType::Out);
  EXPECT_EQ(f.TextB[1], "The value as the display shows it");
  // Found nowhere: a default record.
  EXPECT_TRUE(db.GetRsFunction("ZZ", type, f, true, general));
  EXPECT_EQ(f.Code, "ZZ");
  EXPECT_EQ(f.Types, 0);
  EXPECT_EQ(f.TextB[0], "(no description available)");
  EXPECT_TRUE(db.GetRsFunction("ZZ", -1, f, false, -1));
  EXPECT_EQ(f.TextB[0], "");
}

std::string RsFile(const std::vector<std::string>& rows) {
  std::string text = "header 1\nheader 2\n";
  for (const auto& r : rows) text += r + "\n";
  return text;
}

TEST(RsdbTest, PathFlagsRowFlagsAndUnknownWords) {
  std::vector<std::string> log;
  core::EventLog().SetSink([&](const std::string& line) { log.push_back(line); });
  TRsdb db;
  std::string error;
  // Row 1: path A:B with flag 12, A:C without, and a lone {HCF} as the flag of the general entry;
  // types "Celé, Foo" give Integer plus an unknown Foo.
  ASSERT_TRUE(db.LoadFromBytes(RsFile({"R1=1A;d;A:B {12},A:C,{HCF};ID1;Celé, Foo;a;b;c;d",
                                       "R2=2B;d;A:B {77},{bad};ID1,ID2;Run;;;;"}),
                               "rs.ini", &error))
      << error;
  core::EventLog().SetSink(nullptr);
  // Flag 12 becomes bit 1 << 12, which is 0x1000.
  EXPECT_EQ(db.RsEntryFlags(db.FindRs("ID1", "A:B")), 0x1000u);
  EXPECT_EQ(db.RsEntryFlags(db.FindRs("ID1", "A:C")), 0u);
  EXPECT_EQ(db.RsEntryFlags(db.FindRs("ID1", "")), RsFlag::Hcf);
  EXPECT_EQ(db.FindRs("ID2", ""), -1);  // the bad row flag counts as 0
  EXPECT_EQ(db.RsEntryCode(db.FindRs("ID2", "A:B")), "2B");
  EXPECT_EQ(db.Functions()[0].Types, RsType::Integer);
  // Three warnings: Foo, then flags 77 and bad, each naming its row.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_NE(log[0].find("Unknown RS function type in Tarvio_RS.ini at ROW001 (Foo)"), std::string::npos);
  EXPECT_NE(log[1].find("Unknown RS flag in Tarvio_RS.ini at ROW002 (77)"), std::string::npos);
  EXPECT_NE(log[2].find("Unknown RS flag in Tarvio_RS.ini at ROW002 (bad)"), std::string::npos);
}

TEST(RsdbTest, FlagTexts) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t flag;
  };
  // "" and "vždy" mean Always; 0 to 23 map to bit 1 << n, so 0 gives 1 and 23 gives 0x800000; 100
  // and 101 are special; anything else fails.
  for (const Case c : {Case{"", true, RsFlag::Always}, {"vždy", true, RsFlag::Always}, {"HCF", true, RsFlag::Hcf},
                       {"0", true, 1}, {"23", true, 0x800000}, {"24", false, 0}, {"100", true, RsFlag::Special100},
                       {"101", true, RsFlag::Special101}, {"102", false, 0}, {"-1", false, 0}, {"1x", false, 0},
                       {"99999999999", false, 0}}) {
    // Starts at 77 so a failed parse is seen to set the flag to 0.
    uint32_t flag = 77;
    EXPECT_EQ(RsFlagOfText(c.text, flag), c.ok) << c.text;
    EXPECT_EQ(flag, c.flag) << c.text;
  }
}

TEST(RsdbTest, EveryPairOfManyRowsIsFound) {
  std::vector<std::string> rows;
  char buf[96];
  for (int i = 0; i < 300; ++i) {
    // Row i has code i & 0xFF as two hex digits, path M:Pi and identification ID000 to ID006, so
    // each identification holds many paths.
    std::snprintf(buf, sizeof buf, "R=%.2X;d;M:P%d;ID%.3d;In", i & 0xFF, i, i % 7);
    rows.push_back(buf);
  }
  TRsdb db;
  ASSERT_TRUE(db.LoadFromBytes(RsFile(rows), "rs.ini"));
  EXPECT_EQ(db.EntryCount(), 300);
  for (int i = 0; i < 300; ++i) {
    std::snprintf(buf, sizeof buf, "ID%.3d", i % 7);
    const int entry = db.FindRs(buf, "M:P" + std::to_string(i));
    ASSERT_GE(entry, 0) << i;
    // RsEntryRow counts data rows from 0, so the entry of row i reports i.
    EXPECT_EQ(db.RsEntryRow(entry), i);
  }
}

TEST(RsdbTest, PathsBeyondSixteenBitsKeepTheirOwnKeys) {
  // Path number 65536 of the first identification and the general functions
  // of the second would share a key of 16-bit path numbers.
  std::string paths = "P0";
  // One row listing 65536 paths, P0 to P65535.
  for (int i = 1; i < 65536; ++i) paths += ",P" + std::to_string(i);
  TRsdb db;
  std::string error;
  ASSERT_TRUE(db.LoadFromBytes(RsFile({"R=AA;d;" + paths + ";IDX;In", "R=BB;d;{HCF};IDY;In"}), "rs.ini", &error))
      << error;
  const int general = db.FindRs("IDY", "");
  ASSERT_GE(general, 0);
  EXPECT_EQ(db.RsEntryCode(general), "BB");
  // BB stands alone under its key; a clash would place an AA entry next to it.
  EXPECT_NE(db.RsEntryKey(general + 1), db.RsEntryKey(general));  // BB alone
  EXPECT_EQ(db.RsEntryCode(db.FindRs("IDX", "P65535")), "AA");
}

TEST(RsdbTest, FilesThatCannotBeReadNameTheFile) {
  // Empty text, headers only, and a byte 0x81 that is not valid UTF-8; each error starts with the
  // file name.
  for (const auto& [bytes, message] : {std::pair<std::string, std::string>{"", "rs.ini: the file has 0 lines"},
                                       {"h1\nh2\n", "rs.ini: the file has 2 lines"},
                                       {"h\nh\nR=1A;\x81;P;ID;In\n", "rs.ini: the text is neither UTF-8"}}) {
    TRsdb db;
    std::string error;
    EXPECT_FALSE(db.LoadFromBytes(bytes, "rs.ini", &error));
    EXPECT_EQ(error.substr(0, message.size()), message);
    // A failed load leaves nothing loaded, so FindRs finds nothing.
    EXPECT_FALSE(db.Loaded());
    EXPECT_EQ(db.FindRs("ID", "P"), -1);
  }
}

// A damaged row is logged with its file and line and read as far as it
// goes; every other row stays usable.
TEST(RsdbTest, DamagedRowsAreReportedAndTheRestIsUsed) {
  std::vector<std::string> log;
  core::EventLog().SetSink([&](const std::string& line) { log.push_back(line); });
  TRsdb db;
  std::string error;
  ASSERT_TRUE(db.LoadFromBytes(RsFile({"R=1A;d;P;ID;In",          // line 3: sound
                                       "R 1A d",                  // line 4: no "="
                                       "R=2B;d;Q;ID",             // line 5: 4 columns, no types
                                       "R=3C;d;S;ID;In;a;b;c;d;e",  // line 6: 10 columns
                                       "R=X;d;T;ID;In",           // line 7: short code
                                       "R=4D;d;path{12;ID;In",    // line 8: unclosed flag
                                       "R=5E;d;U,{HCF;ID;Out"}),  // line 9: unclosed row flag
                               "rs.ini", &error))
      << error;
  core::EventLog().SetSink(nullptr);
  EXPECT_TRUE(db.Loaded());
  EXPECT_EQ(db.RsEntryCode(db.FindRs("ID", "P")), "1A");
  EXPECT_EQ(db.RsEntryCode(db.FindRs("ID", "Q")), "2B");
  // Functions() is indexed by data row, so the row without "=" still takes index 1; the
  // four-column row has no types.
  EXPECT_EQ(db.Functions()[2].Types, 0);
  EXPECT_EQ(db.RsEntryCode(db.FindRs("ID", "S")), "3C");
  // Of ten columns nine are kept: a and b fill TextA, c and d TextB, so TextB[1] is d and e is
  // dropped.
  EXPECT_EQ(db.Functions()[3].TextB[1], "d");
  EXPECT_EQ(db.RsEntryCode(db.FindRs("ID", "T")), "X");
  // The unclosed flag still yields the path "pat" with flag 12.
  EXPECT_EQ(db.RsEntryFlags(db.FindRs("ID", "pat")), 0x1000u);
  EXPECT_EQ(db.RsEntryCode(db.FindRs("ID", "U")), "5E");
  // The unclosed row flag still gives the general entry its Hcf flag.
  EXPECT_EQ(db.RsEntryFlags(db.FindRs("ID", "")), RsFlag::Hcf);
  const std::vector<std::string> expected = {
      "rs.ini, line 4: \"=\" is missing",
      "rs.ini, line 5: 4 columns; 5 to 9 are expected, the missing ones read as empty",
      "rs.ini, line 6: 10 columns; 5 to 9 are expected, the others are ignored",
      "rs.ini, line 7: the RS function code \"X\" is shorter than 2 characters",
      "rs.ini, line 8: the flag of \"path{12\" has no closing",
      "rs.ini, line 9: the flag of \"{HCF\" has no closing",
  };
  ASSERT_EQ(db.Warnings().size(), expected.size());
  // The log may hold extra lines, so each warning is looked up only in the log line at the same
  // position.
  ASSERT_GE(log.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(db.Warnings()[i].substr(0, expected[i].size()), expected[i]);
    EXPECT_NE(log[i].find(expected[i]), std::string::npos) << log[i];
  }
}

}  // namespace
}  // namespace tarvio::config
