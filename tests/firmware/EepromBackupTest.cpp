/*
 * Tests the EEPROM backup code in three layers: ComputeLayout turning parameter answers into block
 * addresses and sizes, with BackupPlan putting those blocks in file order; FormatBackup and
 * ParseBackup writing and reading the sectioned backup text; and TEepromBackup driving a simulated
 * instrument over a TQXComm connection. Params stands in for the instrument's parameter queries
 * with a fixed map. The BackupRig fixture fills the simulated EEPROM and flash with known
 * patterns, connects, and installs its scripted UI globally until TearDown removes it. The restore
 * tests first write a real backup with the same object, then edit that text to reach each refusal.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "TempDir.h"
#include "core/UserInterface.h"
#include "firmware/EepromBackup.h"
#include "link/Connection.h"
#include "link/QXComm.h"
#include "sim/SimLine.h"

namespace tarvio::firmware {
namespace {

// ---- Layout ----------------------------------------------------------------

TParamQuery Params(std::map<std::string, int32_t> answers) {
  // The lambda captures the map by value, so the query outlives the temporary map each case
  // passes. A command missing from the map answers false and leaves value untouched, which is how
  // a case models a parameter the instrument does not have.
  return [answers](const std::string& command, int32_t& value) {
    const auto it = answers.find(command);
    if (it == answers.end()) return false;
    value = it->second;
    return true;
  };
}

// Each row gives the generation flag, the parameter answers and the full expected layout. The
// expected values show the arithmetic, for example with ~99a00 = 0x40 and ~99a8A = 0x2A0 the
// second block runs from 0x40 with size 0x2A0 - 0x40 = 0x260, and with ~99a8C = 0x800 the LT block
// fills 0x7E0 up to 0x800.
TEST(EepromLayout, FromTheParameters) {
  struct TCase {
    const char* name;
    bool secondGeneration;
    std::map<std::string, int32_t> params;
    TEepromLayout expected;
  };
  // Fills every field positionally, in the same order the comparison tuples below list them, so a
  // table row reads from firstSize through menuFirst.
  auto L = [](int32_t first, int32_t secondAddr, int32_t secondSize, int32_t ltAddr, int32_t ltSize,
              int32_t flashAddr, int32_t flashSize, uint8_t kind, bool hasFlash, bool menuFirst) {
    TEepromLayout l;
    l.firstSize = first, l.secondAddr = secondAddr, l.secondSize = secondSize, l.ltAddr = ltAddr, l.ltSize = ltSize;
    l.flashAddr = flashAddr, l.flashSize = flashSize, l.kind = kind, l.hasFlash = hasFlash, l.menuFirst = menuFirst;
    return l;
  };
  const TCase cases[] = {
      {"first generation, no sizes", false, {{"~99a00", 0x20}}, L(0, 0, 672, 0, 0, 0, 0, 0, false, false)},
      {"first generation, table end", false, {{"~99a00", 0x10}, {"~99a9A", 0x300}},
       L(0x10, 0x30, 0x2D0, 0, 0, 0, 0, 3, false, false)},
      {"first generation, kind 1", false, {{"~99a8A", 0x100}}, L(0, 0, 0x100, 0x300, 2048 - 0x300, 0, 0, 1, false, false)},
      {"second generation, no sizes, no flash", true, {{"~99a00", 0x40}},
       L(0x40, 0x40, 640 - 0x40, 0, 0, 0, 0, 0, false, false)},
      {"second generation, kind 1, calibration in flash", true, {{"~99a00", 0x40}, {"~99a8A", 0x2A0}, {"~99a8C", 0x800}},
       L(0x40, 0x40, 0x260, 0x7E0, 0x20, 0x800, 0x40, 1, true, false)},
      {"second generation, kind 2", true, {{"~99a00", 0x10}, {"~99a9A", 0x200}, {"~99a8C", 0x900}},
       L(0x10, 0x30, 0x1D0, 0x200, 2048 - 0x200, 0x900, 0x10, 2, true, false)},
      {"menu first, large", true, {{"~99a00", 0x40}, {"~99a9A", 0x400}, {"~99a8E", 0x7000}, {"~99a8F", 0x80}},
       L(0x40, 0x40, 0x3C0, 0xC00, 4092, 0x7000, 0x80, 2, true, true)},
      {"menu first, small", true, {{"~99a00", 0x40}, {"~99a9A", 0x200}, {"~99a8E", 0x7000}, {"~99a8F", 0x80}},
       L(0x40, 0x40, 0x1C0, 0x600, 2048 - 0x600, 0x7000, 0x80, 2, true, true)},
      {"8E without 8F: no flash", true, {{"~99a00", 0x40}, {"~99a9A", 0x200}, {"~99a8E", 0x7000}},
       L(0x40, 0xC0, 0x140, 0x200, 2048 - 0x200, 0, 0, 2, false, false)},
  };
  // Comparing two tuples in one EXPECT reports every mismatching field at once, and the streamed
  // case name tells which row failed.
  for (const auto& c : cases) {
    const TEepromLayout l = ComputeLayout(c.secondGeneration, Params(c.params));
    const auto& e = c.expected;
    EXPECT_EQ(std::tuple(l.firstSize, l.secondAddr, l.secondSize, l.ltAddr, l.ltSize, l.flashAddr, l.flashSize, l.kind,
                         l.hasFlash, l.menuFirst),
              std::tuple(e.firstSize, e.secondAddr, e.secondSize, e.ltAddr, e.ltSize, e.flashAddr, e.flashSize, e.kind,
                         e.hasFlash, e.menuFirst))
        << c.name;
  }
}

// 0x900 is 2304 in decimal, the number the expected message quotes.
TEST(EepromLayout, ImpossibleLayoutsRaise) {
  try {
    ComputeLayout(true, Params({{"~99a00", 0x10}, {"~99a9A", 0x900}}));
    FAIL() << "no exception";
  } catch (const link::EQXCommError& e) {
    EXPECT_STREQ(e.what(), "Linearization table start postion in EEPROM is too high: 2304");
  }
  // The second block would start behind its end: a negative size.
  EXPECT_THROW(ComputeLayout(true, Params({{"~99a00", 0x300}, {"~99a9A", 0x200}})), link::EQXCommError);
}

// Renders the plan as one string: flash blocks get a "flash:" prefix and an unnamed block shows as
// "-", so a single comparison checks both order and naming.
TEST(EepromLayout, BlocksInFileOrder) {
  auto names = [](const TEepromLayout& l) {
    std::string s;
    for (const auto& b : BackupPlan(l)) s += (b.flash ? "flash:" : "") + (b.name.empty() ? "-" : b.name) + " ";
    return s;
  };
  // Kind 1 with a flash calibration address: CALIB, MENU and LT in EEPROM, then the flash copy of
  // CALIB.
  EXPECT_EQ(names(ComputeLayout(true, Params({{"~99a00", 0x40}, {"~99a8A", 0x2A0}, {"~99a8C", 0x800}}))),
            "CALIB MENU LT flash:CALIB ");
  // With ~99a8E and ~99a8F both present the layout is menu first, so MENU comes before CALIB.
  EXPECT_EQ(names(ComputeLayout(true, Params({{"~99a00", 0x40}, {"~99a9A", 0x400}, {"~99a8E", 0x7000}, {"~99a8F", 4}}))),
            "MENU CALIB LT flash:CALIB ");
  // Without ~99a00 the first block has no name.
  EXPECT_EQ(names(ComputeLayout(true, Params({{"~99a9A", 0x400}, {"~99a8E", 0x7000}, {"~99a8F", 4}}))),
            "- LT flash:CALIB ");
  // A first-generation instrument that answers no parameter yields a single unnamed block.
  EXPECT_EQ(names(ComputeLayout(false, {Params({})})), "- ");
}

// ---- File ------------------------------------------------------------------

TEST(BackupFile, ExactTextAndReadBack) {
  // The SWID given is longer than what the file keeps: only its first 19 characters, "QX 2 PROCESS
  // V2.10", reach the SWID line.
  const TBackupHeader header{"QX 2 PROCESS  V2.10 and more", "AB12CD", "650200210"};
  // Each entry is a name, an address, a byte count and the flash flag; the byte counts match the
  // data vectors passed to FormatBackup in the same order.
  const std::vector<TBlockPlan> plan = {{"CALIB", 0, 2, false}, {"MENU", 2, 3, false}, {"", 0x10, 1, false},
                                        {"CALIB", 0x800, 2, true}};
  const std::string text = FormatBackup(header, plan, {{0x01, 0xAB}, {0, 0xFF, 0x10}, {0x7F}, {0xCA, 0xFE}});
  // Every line ends in CR LF, addresses are four upper-case hex digits, "@name" is left out for
  // the unnamed block, and a [Flash] line opens the section before the first flash block.
  EXPECT_EQ(text,
            "[Header]\r\nSWID=QX 2 PROCESS  V2.10\r\nSWID2=AB12CD\r\nNumber=650200210\r\n[Data]\r\n"
            ":0000@CALIB\r\n01AB\r\n:0002@MENU\r\n00FF10\r\n:0010\r\n7F\r\n[Flash]\r\n:0800@CALIB\r\nCAFE\r\n");
  const TBackupFile f = ParseBackup(text);
  EXPECT_TRUE(f.headerOk && f.hasSwid && f.hasData && f.hasFlash) << f.formatError;
  EXPECT_EQ(f.formatError, "");
  EXPECT_EQ(f.swid, "QX 2 PROCESS  V2.10");
  EXPECT_EQ(f.swidLine, 2);
  EXPECT_EQ(f.swid2, "AB12CD");
  ASSERT_EQ(f.data.size(), 3u);
  EXPECT_EQ(f.data[0].kind, TBlockKind::DataCalib);
  EXPECT_EQ(f.data[1].kind, TBlockKind::Menu);
  EXPECT_EQ(f.data[1].data, (std::vector<uint8_t>{0, 0xFF, 0x10}));
  EXPECT_EQ(f.data[2].kind, TBlockKind::DataUnnamed);
  EXPECT_EQ(f.data[2].address, 0x10);
  EXPECT_EQ(f.data[2].line, 10);
  ASSERT_EQ(f.flash.size(), 1u);
  EXPECT_EQ(f.flash[0].kind, TBlockKind::FlashCalib);
  EXPECT_EQ(f.flash[0].address, 0x800);
  // Section names and block names in any case, lower-case digits.
  const TBackupFile g = ParseBackup("[header]\nswid=X\n[DATA]\n:00aB@lt\nab\n[flash]\n:0000\n01\n");
  EXPECT_EQ(g.formatError, "");
  ASSERT_EQ(g.data.size(), 1u);
  EXPECT_EQ(g.data[0].kind, TBlockKind::Lt);
  EXPECT_EQ(g.data[0].address, 0xAB);
  EXPECT_EQ(g.flash.at(0).kind, TBlockKind::FlashUnnamed);
}

// Positions count from 1 within the line. For an address the position is the address's first
// digit, for a bad byte the first digit of that byte pair, and for a bad or misplaced name the
// first character of the name.
TEST(BackupFile, FormatErrorsNameLineAndPosition) {
  const std::string head = "[Header]\r\nSWID=X\r\n[Data]\r\n";
  const std::pair<std::string, std::string> cases[] = {
      {":00G0@MENU\r\n00\r\n", "line: 4, position: 2"},   // a non-hexadecimal address
      {":0000@MENU\r\n0A1\r\n", "line: 5, position: 3"},  // odd digits: the lone one
      {":0000@MENU\r\n0A1Z\r\n", "line: 5, position: 3"}, // the second byte is no byte
      {"0000@MENU\r\n00\r\n", "line: 4, position: 1"},    // no ':'
      {":0000#MENU\r\n00\r\n", "line: 4, position: 6"},   // no '@' before the name
      {":0000@EXTRA\r\n00\r\n", "line: 4, position: 7"},  // an unknown name
      {":0000@MENU\r\n", "line: 5, position: 1"},         // no data line
      {":0000\r\n00\r\n[Flash]\r\n:0000@MENU\r\n00\r\n", "line: 7, position: 7"},  // MENU is no flash block
  };
  for (const auto& [body, where] : cases) {
    const TBackupFile f = ParseBackup(head + body);
    // find rather than equality, so the message may carry more text after the line and position.
    EXPECT_NE(f.formatError.find("Error in backup file, " + where), std::string::npos)
        << body << " -> " << f.formatError;
  }
  // Data without a [Header] section, and empty text, both leave headerOk false.
  EXPECT_FALSE(ParseBackup("[Data]\r\n").headerOk);
  EXPECT_FALSE(ParseBackup("").headerOk);
  // A header alone parses, but hasData stays false.
  EXPECT_FALSE(ParseBackup("[Header]\r\nSWID=X\r\n").hasData);
}

TEST(BackupFile, DefaultNameAndSwid) {
  std::tm t{};
  // std::tm counts years from 1900 and months from 0, so tm_mon = 11 appears as month 12 in the
  // name.
  t.tm_year = 2026 - 1900, t.tm_mon = 11, t.tm_mday = 3, t.tm_hour = 7, t.tm_min = 5, t.tm_sec = 9;
  // The name joins the SWID, the product number with its blanks trimmed, and a fourteen-digit
  // local time stamp, with underscores and the .qxee extension.
  EXPECT_EQ(DefaultBackupName("QX 2 PROCESS  V2.10", " 650200210 ", t), "QX 2 PROCESS  V2.10_650200210_20261203070509.qxee");
  // The first argument is the instrument's identification, the second the file's SWID: a SWID that
  // is a prefix of the identification matches.
  EXPECT_TRUE(SwidMatches("QX 2 PROCESS  V2.10 REST", "QX 2 PROCESS  V2.10"));
  EXPECT_FALSE(SwidMatches("QX 2 PROCESS  V2.10", "QX 2 Process  V2.10"));  // case counts
  // An identification whose 19th character is a blank: the file's header
  // line is read trimmed, and still matches.
  EXPECT_TRUE(SwidMatches("QX 640TK    THERMO V1.02", "QX 640TK    THERMO"));
  // Cutting one character further no longer matches, so only the trimmed trailing blank is
  // forgiven.
  EXPECT_FALSE(SwidMatches("QX 640TK    THERMO V1.02", "QX 640TK    THERM"));
}

// ---- Against the simulated instrument --------------------------------------

constexpr const char* kProfile =
    "identification = QXEE TEST INSTR V1.00\n"
    "product = 650900100\n"
    "param 00 = 0040\n"
    "param 8A = 02A0\n"
    "param 8C = 0800\n"
    "item 1Z = 35200\n"
    "param 10 = 0100\n"  // a menu base of 16-bit items and no "~99a01": second generation
    "restart-ms = 50\n";
// Layout: CALIB 0000 (64), MENU 0040 (608), LT 07E0 (32) in type 3; flash
// CALIB 0800 (64) in type 0.
constexpr uint32_t kDataEnd = 0x800;

// Each test calls Start itself, so a test can add profile lines or edit the parsed profile before
// the instrument goes on the line.
class BackupRig : public ::testing::Test {
 protected:
  // extra is appended to kProfile, so it can add replies or read-only ranges on top of the common
  // settings.
  void Start(const std::string& extra = {}, std::function<void(sim::TProfile&)> adjust = {}) {
    sim::TProfile profile = sim::ParseProfile(std::string(kProfile) + extra, "qxee");
    // Memory 3 is the EEPROM: every address below kDataEnd gets Pattern, so any byte a restore
    // misses shows up as a mismatch.
    for (uint32_t a = 0; a < kDataEnd; ++a) profile.memory[3][static_cast<uint16_t>(a)] = Pattern(a);
    // Memory 0 holds the flash calibration block 0x800..0x83F, filled with the complement of each
    // address's low byte so it differs from the EEPROM pattern.
    for (uint32_t a = 0x800; a < 0x840; ++a) profile.memory[0][static_cast<uint16_t>(a)] = static_cast<uint8_t>(~a);
    // adjust runs after the memory fill, so it may override both the fill and the identification.
    if (adjust) adjust(profile);
    line.AddInstrument(std::move(profile), 1);
    ASSERT_EQ(line.Start({false, "", ""}), 0);
    ASSERT_EQ(comm.Connect(line.Path(), 9600, true, 0, 1, link::TDeviceMode::Standard), 0);
    comm.InitBasicData();
    // The backup code reaches the UI through this global as well as through the object passed to
    // TEepromBackup, so the fixture installs its scripted UI here.
    core::SetUI(&ui);
  }
  // ui is a fixture member, so the global pointer is cleared before the fixture and its ui are
  // destroyed.
  void TearDown() override { core::SetUI(nullptr); }
  // Low byte of a*13+5; for example address 0x7FF gives 2047*13+5 = 26616, which is 0xF8, and
  // address 0x45 gives 0x86, so writing 0 there is a visible change.
  static uint8_t Pattern(uint32_t a) { return static_cast<uint8_t>(a * 13 + 5); }
  // Start adds exactly one instrument, so the front one is the instrument under test.
  sim::TInstrument& Instrument() { return *line.Instruments().front(); }
  // Counts the "~99W" requests seen on the simulated line, so a test can prove a refused restore
  // wrote nothing.
  size_t Writes() const { return line.CountRequests("~99W"); }

  test::TTempDir dir;
  core::TScriptedUI ui;
  sim::TSimLine line;
  // Declared after line, so it is destroyed first and its connection goes away while the simulated
  // line still exists.
  link::TQXComm comm;
};

TEST_F(BackupRig, BackupChangeRestore) {
  // The added reply answers the second-chip query, so the backup carries a SWID2 line.
  Start("reply ~99J = >SEC042\n");
  TEepromBackup backup(comm, ui);
  uint64_t lastDone = 0, lastTotal = 0;
  // Returning true lets the backup go on; the last call should report done equal to total.
  backup.SetProgress([&](uint64_t done, uint64_t total) {
    lastDone = done, lastTotal = total;
    return true;
  });
  const std::string file = dir / "b.qxee";
  const auto written = backup.WriteBackup(file);
  ASSERT_TRUE(written.Ok()) << written.message;
  // The plan's byte counts: CALIB 64, MENU 608 and LT 32 in EEPROM, plus 64 bytes of flash
  // calibration, 768 in all.
  EXPECT_EQ(lastTotal, 64u + 608 + 32 + 64);
  EXPECT_EQ(lastDone, lastTotal);
  const TBackupFile f = ParseBackup(test::ReadFile(file));
  // Cut to 19 characters of "QXEE TEST INSTR V1.00".
  EXPECT_EQ(f.swid, "QXEE TEST INSTR V1.");
  EXPECT_EQ(f.swid2, "SEC042");
  ASSERT_EQ(f.data.size(), 3u);
  ASSERT_EQ(f.flash.size(), 1u);
  for (uint32_t a = 0; a < 64; ++a) ASSERT_EQ(f.data[0].data[a], Pattern(a));
  EXPECT_EQ(f.data[1].address, 0x40);
  EXPECT_EQ(f.data[2].address, 0x7E0);
  // The LT block runs to 0x7FF, the last EEPROM address below kDataEnd, so its last byte is
  // Pattern(0x7FF) = 0xF8.
  EXPECT_EQ(f.data[2].data.back(), Pattern(0x7FF));
  // The low byte of 0x800 is 0, so its complement is 0xFF.
  EXPECT_EQ(f.flash[0].data[0], static_cast<uint8_t>(~0x800u));
  EXPECT_NE(test::ReadFile(file).find("\r\n[Flash]\r\n:0800@CALIB\r\n"), std::string::npos);

  // Change the settings, then restore them.
  ASSERT_TRUE(comm.Memory().WriteByteF(0x0045, 0x00));
  ASSERT_TRUE(comm.Memory().WriteByteF(0x07E1, 0x00));
  ASSERT_TRUE(comm.Memory().WriteByte0(0x0801, 0x00));
  EXPECT_EQ(Instrument().Memory(3, 0x45), 0);
  // The calibration in flash comes from the file's [Flash] block, without a question.
  const auto restored = backup.RestoreBackup(file);
  ASSERT_TRUE(restored.Ok()) << restored.message;
  // Checks every EEPROM byte, not only the three changed ones, so a restore that shifted or
  // dropped a block would fail here.
  for (uint32_t a = 0; a < kDataEnd; ++a) ASSERT_EQ(Instrument().Memory(3, static_cast<uint16_t>(a)), Pattern(a)) << a;
  // The flash byte is back to the complement of 0x801's low byte, 0xFE.
  EXPECT_EQ(Instrument().Memory(0, 0x801), static_cast<uint8_t>(~0x801u));
  EXPECT_TRUE(ui.Messages().empty());
  EXPECT_EQ(line.CountRequests("~99S"), 1u);  // the restart that ends the restore
}

// The progress callback answers false at the first report with 300 or more bytes done, which stops
// the backup midway.
TEST_F(BackupRig, StoppedBackupLeavesTheOldFile) {
  Start();
  const std::string file = dir.Write("old.qxee", "what was there");
  TEepromBackup backup(comm, ui);
  backup.SetProgress([](uint64_t done, uint64_t) { return done < 300; });
  const auto result = backup.WriteBackup(file);
  EXPECT_EQ(result.outcome, TBackupOutcome::Stopped);
  // The existing file keeps its old content, and the directory still holds only that one entry, so
  // no partly written or temporary file is left behind.
  EXPECT_EQ(test::ReadFile(file), "what was there");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), std::filesystem::directory_iterator()), 1);
}

// Every refusal comes before the first byte is written.
TEST_F(BackupRig, RefusedFilesWriteNothing) {
  Start();
  TEepromBackup backup(comm, ui);
  const std::string good = dir / "good.qxee";
  ASSERT_TRUE(backup.WriteBackup(good).Ok());
  const std::string text = test::ReadFile(good);
  // Replaces only the first occurrence of from, and expects from to be present in the good backup.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = text;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // ":0040@MENU\r\n" is 12 characters long, and the MENU block's 608 bytes take 1216 hex digits,
  // so menuLine is exactly its data line without the line end.
  const std::string menuLine = text.substr(text.find(":0040@MENU\r\n") + 12, 1216);
  struct TCase {
    const char* name;
    std::string text;
    TBackupOutcome outcome;
    std::string message;  // the start of the message
  };
  // Each case edits the good backup in one place; message holds only the expected start of the
  // result message.
  const TCase cases[] = {
      {"no header", replaced("[Header]", "[Kopf]"), TBackupOutcome::Failed, "Missing [Header] section in the backup file."},
      {"no SWID", replaced("SWID=", "NAME="), TBackupOutcome::Failed,
       "Missing a device type identification (SWID) in the backup file."},
      {"no [Data]", text.substr(0, text.find("[Data]")), TBackupOutcome::Failed, "Missing [Data] section in the backup file."},
      {"another instrument", replaced("SWID=QXEE TEST INSTR V1.", "SWID=QX 2 PROCESS  V2.10"), TBackupOutcome::Abandoned,
       "Restore abandoned: the SWID in line 2"},
      {"SWID differs in case", replaced("SWID=QXEE TEST INSTR V1.", "SWID=QXEE Test INSTR V1."), TBackupOutcome::Abandoned,
       "Restore abandoned: the SWID in line 2"},
      {"a second chip the instrument lacks", replaced("Number=", "SWID2=SEC042\r\nNumber="), TBackupOutcome::Abandoned,
       "Restore abandoned: the second chip id"},
      {"odd digits", replaced(menuLine, menuLine.substr(1)), TBackupOutcome::Failed, "Error in backup file, line: 8, position: 1215"},
      {"bad address", replaced(":0040@MENU", ":00X0@MENU"), TBackupOutcome::Failed, "Error in backup file, line: 7, position: 2"},
      {"block outside the layout", replaced("[Flash]", ":07F0\r\n" + std::string(64, 'A') + "\r\n[Flash]"),
       TBackupOutcome::Failed, "Error in backup file, line: 11, position: 1"},
      {"menu too short", replaced(menuLine, menuLine.substr(2)), TBackupOutcome::Failed,
       "At least one block size in the backup file does not match"},
      {"flash too short", text.substr(0, text.size() - 4) + "\r\n", TBackupOutcome::Failed,
       "At least one block size in the backup file does not match"},
  };
  for (const auto& c : cases) {
    const std::string file = dir.Write("case.qxee", c.text);
    // Taken per case, so each refusal is checked on its own against the writes made so far.
    const size_t before = Writes();
    const auto result = backup.RestoreBackup(file);
    EXPECT_EQ(result.outcome, c.outcome) << c.name << ": " << result.message;
    EXPECT_EQ(result.message.rfind(c.message, 0), 0u) << c.name << ": " << result.message;
    // An unchanged count shows the restore was refused before any write request went out.
    EXPECT_EQ(Writes(), before) << c.name;
  }
  // The SWID question was asked for the other instrument and the case
  // difference, and answered no.
  size_t questions = 0;
  // Only questions are counted, not other messages the refusals may have shown.
  for (const auto& m : ui.Messages()) questions += m.kind == core::TMessageKind::Question;
  // The count matches the three cases in the table whose outcome is Abandoned.
  EXPECT_EQ(questions, 3u);
}

TEST_F(BackupRig, WithoutFlashSectionTheCalibrationIsOfferedAsFactoryData) {
  Start();
  TEepromBackup backup(comm, ui);
  const std::string file = dir / "b.qxee";
  ASSERT_TRUE(backup.WriteBackup(file).Ok());
  std::string text = test::ReadFile(file);
  // Erases from "[Flash]" to the end, leaving a backup with EEPROM data only.
  text.erase(text.find("[Flash]"));
  dir.Write("noflash.qxee", text);
  // 0x55 differs from both the flash's own value and the EEPROM CALIB's first byte, Pattern(0) =
  // 5, so the check below can tell where the restored byte came from.
  comm.Memory().WriteByte0(0x0800, 0x55);
  // The factory-data question is answered yes, so the restore copies the calibration.
  ui.QueueAnswer(core::TAnswer::Yes);
  const auto result = backup.RestoreBackup(dir / "noflash.qxee");
  ASSERT_TRUE(result.Ok()) << result.message;
  ASSERT_EQ(ui.Messages().size(), 1u);
  EXPECT_EQ(ui.Messages()[0].text.rfind("The factory calibration data were not found", 0), 0u);
  // The flash byte now equals the EEPROM CALIB block's first byte, Pattern(0) = 5.
  EXPECT_EQ(Instrument().Memory(0, 0x800), Pattern(0));  // the EEPROM calibration became the factory data
}

// A byte the instrument refuses is a failed restore, not a gap reported as
// success.
TEST_F(BackupRig, RefusedWriteFailsTheRestore) {
  // The added profile line makes the simulated instrument refuse writes to EEPROM address 0100,
  // which lies inside the MENU block.
  Start("readonly 3 = 0100 0100\n");
  TEepromBackup backup(comm, ui);
  const std::string file = dir / "b.qxee";
  ASSERT_TRUE(backup.WriteBackup(file).Ok());
  const auto result = backup.RestoreBackup(file);
  EXPECT_EQ(result.outcome, TBackupOutcome::Failed);
  EXPECT_NE(result.message.find("refused the write of address 0100"), std::string::npos) << result.message;
  // No restart is requested after a failed restore.
  EXPECT_EQ(line.CountRequests("~99S"), 0u);
}

// The identification's 19th character is a blank: the trimmed SWID line of
// its own backup still matches, so no question is asked (the file is then
// refused later, by a block size, so nothing is written).
TEST_F(BackupRig, OwnBackupOfAnIdentificationEndingInABlankIsNoOtherInstrument) {
  // The first 19 characters of this identification end in a blank.
  Start({}, [](sim::TProfile& p) { p.identification = "QXEE TEST INSTR V1 .00    "; });
  TEepromBackup backup(comm, ui);
  const std::string file = dir / "b.qxee";
  ASSERT_TRUE(backup.WriteBackup(file).Ok());
  // The file keeps all 19 characters, trailing blank included.
  EXPECT_NE(test::ReadFile(file).find("SWID=QXEE TEST INSTR V1 \r\n"), std::string::npos);
  const std::string text = test::ReadFile(file);
  // The flash block is cut one byte short, so the restore passes the SWID check and is then
  // refused by the block-size check.
  dir.Write("short.qxee", text.substr(0, text.size() - 4) + "\r\n");
  const auto result = backup.RestoreBackup(dir / "short.qxee");
  EXPECT_EQ(result.outcome, TBackupOutcome::Failed);
  EXPECT_EQ(result.message.rfind("At least one block size", 0), 0u) << result.message;
  // No message may be a question, since the trimmed SWID matched its own instrument.
  for (const auto& m : ui.Messages()) EXPECT_NE(m.kind, core::TMessageKind::Question) << m.text;
}

TEST_F(BackupRig, SecondChipId) {
  // The reply starts with '>' and the id read back is the rest, without it.
  Start("reply ~99J = >ABC123\n");
  EXPECT_EQ(TEepromBackup(comm, ui).ReadSecondChipId(), "ABC123");
}

TEST_F(BackupRig, NoSecondChipNoId) {
  Start();
  // With no reply set up for the query, the id comes back empty.
  EXPECT_EQ(TEepromBackup(comm, ui).ReadSecondChipId(), "");
}

// ---- The switch into IAP ----------------------------------------------------

std::string Complement(const std::string& s) {
  std::string c;
  for (char ch : s) c.push_back(static_cast<char>(255 - static_cast<unsigned char>(ch)));
  return c;
}

// The first argument chooses the second chip: true sends "~99&" and leaves the instrument in the
// SecondChip state, false sends "~99@" and leaves it in MainChip.
TEST_F(BackupRig, SwitchToIapMainAndSecondary) {
  Start();
  TEepromBackup backup(comm, ui);
  EXPECT_TRUE(backup.SwitchToIap(true, false));
  EXPECT_EQ(Instrument().IapState(), sim::TInstrument::TIapState::SecondChip);
  EXPECT_EQ(line.CountRequests("~99&" + Complement("650900100")), 1u);
  // Switched: the program no longer answers.
  std::string probe = "~99V";
  // After the switch the program no longer answers an ordinary request, so the transaction fails
  // with a non-zero code.
  EXPECT_NE(comm.Transact(probe, 11, link::cf::NoRetry, 300), 0);
  // Puts the simulated instrument back to running so the main-chip form can be tried on the same
  // connection.
  Instrument().SetIapState(sim::TInstrument::TIapState::Running);
  EXPECT_TRUE(backup.SwitchToIap(false, false));
  EXPECT_EQ(Instrument().IapState(), sim::TInstrument::TIapState::MainChip);
  // A product number of ordinary digits needs no "~99U" request first.
  EXPECT_EQ(line.CountRequests("~99U"), 0u);
}

// Each case uses its own line and connection, so request counts start at zero and the instrument
// starts running.
TEST_F(BackupRig, SwitchToIapProductNumbers) {
  struct TCase {
    const char* name;
    std::string product;
    bool stored;  // the access code becomes the product number first
  };
  const TCase cases[] = {
      {"control character", std::string("6509\x01" "0100", 9), true},
      {"byte 255", std::string("650900\xFF" "00", 9), true},
      {"nine blanks", "         ", false},
  };
  for (const auto& c : cases) {
    sim::TSimLine own;
    sim::TProfile p = sim::ParseProfile(kProfile, "qxee");
    p.product = c.product;
    own.AddInstrument(std::move(p), 1);
    ASSERT_EQ(own.Start({false, "", ""}), 0);
    link::TQXComm conn;
    ASSERT_EQ(conn.Connect(own.Path(), 9600, true, 0, 1, link::TDeviceMode::Standard), 0);
    // The fixture's TearDown clears this global again after the test.
    core::SetUI(&ui);
    EXPECT_TRUE(TEepromBackup(conn, ui).SwitchToIap(false, false)) << c.name;
    // A product number with a control character or byte 255 is first replaced by the access code
    // through "~99U"; nine blanks are sent unchanged.
    EXPECT_EQ(own.CountRequests("~99U574130268"), c.stored ? 1u : 0u) << c.name;
    const std::string sent = c.stored ? "574130268" : c.product;
    // The switch then sends the complement of whatever number the instrument now holds.
    EXPECT_EQ(own.CountRequests("~99@" + Complement(sent)), 1u) << c.name;
    EXPECT_EQ(own.Instruments().front()->IapState(), sim::TInstrument::TIapState::MainChip) << c.name;
  }
}

TEST_F(BackupRig, SwitchToIapErrorResponseAndBlankChip) {
  // Makes the simulated instrument answer the main-chip switch with "?00".
  Start({}, [](sim::TProfile& p) { p.replies["~99@" + Complement("650900100")] = "?00"; });
  TEepromBackup backup(comm, ui);
  // The refusal only returns false; no message reaches the UI.
  EXPECT_FALSE(backup.SwitchToIap(false, false));  // logged; the caller tells the user
  EXPECT_TRUE(ui.Messages().empty());
  // The blank-chip form sends the access code itself and counts as done
  // whatever comes back.
  EXPECT_TRUE(backup.SwitchToIap(false, true));
  // After the blank-chip form the connection runs at 115200 baud.
  EXPECT_EQ(comm.Provider()->Rate(), 115200u);
}

}  // namespace
}  // namespace tarvio::firmware
