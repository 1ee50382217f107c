/*
 * Checks start-up and shutdown of TTarvioInfo: Initialize reads the language file and the settings
 * file, and Finalize writes the settings back and ends the run's log. The fixture points the data
 * and config folders into a temporary folder through environment variables and turns the keyring
 * off, so every test starts without settings and passwords stay in the settings file. The tests
 * cover settings kept between runs, damaged and old-format settings, range checks, language
 * choice, enciphered internet passwords, clearing of old files and the merging of two runs'
 * changes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <regex>

#include "TempDir.h"
#include "core/AppInfo.h"
#include "core/Errors.h"
#include "core/SettingsCatalogue.h"
#include "core/TextCipher.h"
#include "platform/SettingsFile.h"

using namespace tarvio::core;
using tarvio::test::ReadFile;
using tarvio::test::TTempDir;
namespace fs = std::filesystem;

namespace {
// Points the program's folders into a temporary folder.
class AppInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The application folder is the build's data folder, where the language file is read from.
    setenv("TARVIO_APP_DIR", TARVIO_BUILD_DATA_DIR, 1);
    setenv("TARVIO_DATA_DIR", (dir / "data").c_str(), 1);
    setenv("TARVIO_CONFIG_DIR", (dir / "config").c_str(), 1);
    // Log and measurement folders are left to their defaults, which the tests find under
    // data/logs.
    unsetenv("TARVIO_LOG_DIR");
    unsetenv("TARVIO_MEASUREMENT_DIR");
    setenv("LANG", "C", 1);
    setenv("TARVIO_KEYRING", "off", 1);  // passwords stay in the file, never in the user's keyring
  }
  void TearDown() override {
    for (const char* v : {"TARVIO_APP_DIR", "TARVIO_DATA_DIR", "TARVIO_CONFIG_DIR", "TARVIO_KEYRING"}) unsetenv(v);
  }
  std::string Settings() const { return dir / "config/tarvio.settings"; }
  TTempDir dir;
};

// Sorting puts the logs in start order, as their names are the start time in sixteen digits.
std::vector<std::string> LogFiles(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}
}  // namespace

TEST_F(AppInfoTest, SettingsOfOneRunAreReadByTheNext) {
  {
    TTarvioInfo app;
    ASSERT_TRUE(app.Initialize("Tarvio.lng", "Tarvio"));
    // 7 is the communication flags value of a first run with no settings file.
    EXPECT_EQ(app.Settings()->CommunicationFlags, 7u);
    app.ChangeSettings([&](TSettings& s) { s.CommunicationFlags = 0x2F; });
    app.ChangeSettings([&](TSettings& s) { s.TurboModeDelay = 120; });
    app.MsrColors[1] = 0x123456;
    // Finalize writes the changes, so the next Initialize reads them back; MaxTurboRate, never
    // changed, keeps its default 230400.
    app.Finalize();
  }
  TTarvioInfo app;
  ASSERT_TRUE(app.Initialize("Tarvio.lng", "Tarvio"));
  EXPECT_EQ(app.Settings()->CommunicationFlags, 0x2Fu);
  EXPECT_EQ(app.Settings()->TurboModeDelay, 120u);
  EXPECT_EQ(app.MsrColors[1], 0x123456u);
  EXPECT_EQ(app.Settings()->MaxTurboRate, 230400u);
  app.Finalize();

  // Each run wrote one log of whole lines in the stored format, named by its start time.
  const auto logs = LogFiles(dir / "data/logs");
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_TRUE(std::regex_match(fs::path(logs[0]).filename().string(), std::regex(R"(\d{16}\.log)")));
  const std::string text = ReadFile(logs[1]);
  // Each line holds a time with milliseconds, an eight-digit hex code, a field without semicolons
  // and the text, ending in CRLF.
  const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3};[0-9A-F]{8};[^;\r\n]*;[^\r\n]*\r\n)");
  size_t total = 0;
  std::vector<std::string> lines;
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
    total += it->length();
    lines.push_back(it->str());
  }
  // The matched lengths must add up to the file size, so no byte lies outside a whole line.
  EXPECT_EQ(total, text.size());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines.front().find(";00000000;;Tarvio started\r\n"), std::string::npos);
  EXPECT_NE(lines.back().find(";00000000;;Tarvio finishing\r\n"), std::string::npos);
}

TEST_F(AppInfoTest, DamagedSettingsAreKeptAsideAndTheReadableValuesKept) {
  fs::create_directories(dir / "config");
  // One unreadable value keeps its default; the others are read.
  const std::string garbage =
      "CommunicationFlags = int:12\nthis is not a setting\nTurboModeDelay = int:lots\n"
      "CheckConnectionPeriod = int:9000\n";
  ::chmod(dir.Write("config/tarvio.settings", garbage).c_str(), 0644);
  {
    TTarvioInfo app;
    ASSERT_TRUE(app.Initialize("Tarvio.lng", "Tarvio"));
    EXPECT_EQ(app.Settings()->CommunicationFlags, 12u);
    EXPECT_EQ(app.Settings()->TurboModeDelay, 75u);
    EXPECT_EQ(app.Settings()->CheckConnectionPeriod, 9000u);
    app.Finalize();
  }
  {
    TTarvioInfo app;  // the readable values were written to a new file
    ASSERT_TRUE(app.Initialize("Tarvio.lng", "Tarvio"));
    EXPECT_EQ(app.Settings()->CommunicationFlags, 12u);
    EXPECT_EQ(app.Settings()->CheckConnectionPeriod, 9000u);
    app.Finalize();
  }
  std::string aside;
  for (const auto& e : fs::directory_iterator(dir / "config"))
    if (e.path().filename().string().find(".damaged-") != std::string::npos) aside = e.path().string();
  ASSERT_FALSE(aside.empty());
  EXPECT_EQ(ReadFile(aside), garbage);
  // Written readable by all (a hand-made file), the damaged copy of the
  // passwords' file is its owner's alone, as the new file is.
  struct stat st {};
  ASSERT_EQ(::stat(aside.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "config/tarvio.settings").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string log = ReadFile(LogFiles(dir / "data/logs")[0]);
  EXPECT_NE(log.find(";80000000;;The settings file is damaged (\""), std::string::npos);
  EXPECT_NE(log.find("line 2"), std::string::npos);
}

TEST_F(AppInfoTest, OldValuesAreMigrated) {
  tarvio::platform::TSettingsFile old;
  old.WriteInt("", "OpenSessions", 0);
  old.WriteInt("", "LogAllComm", 1);
  old.WriteInt("", "AvailablePortsOnly", 0);
  old.WriteInt("", "Flags", 0x30003);
  fs::create_directories(dir / "config");
  ASSERT_TRUE(old.Save(Settings(), nullptr));
  TTarvioInfo app;
  ASSERT_TRUE(app.Initialize("Tarvio.lng", "Tarvio"));
  // The old keys and the combined Flags value are turned into the present settings; only the
  // resulting numbers are checked.
  EXPECT_EQ(app.Settings()->EnvironmentFlags, 6u);
  EXPECT_EQ(app.Settings()->CommunicationFlags, 0xBu);
  EXPECT_EQ(app.MeasurementFlags, 3u);
  EXPECT_EQ(app.ValueSampleInterval, 1000);  // fixed interval flag set: read, default
  app.Finalize();
  tarvio::platform::TSettingsFile now;
  ASSERT_TRUE(now.Load(Settings(), nullptr));
  // After Finalize the old keys are gone from the file.
  EXPECT_FALSE(now.Exists("", "OpenSessions"));
  EXPECT_FALSE(now.Exists("", "LogAllComm"));
}

TEST_F(AppInfoTest, NumbersOutsideTheirRangeAreRefusedAndIgnored) {
  // -1 ms after a rate switch would be a wait of 49 days.
  tarvio::platform::TSettingsFile stored;
  // Every stored value below lies outside its range, so each is ignored: the delay keeps 75, the
  // interval reads 1000 and the port 25.
  stored.WriteInt("", "TurboModeDelay", -1);
  stored.WriteInt("", "MeasurementFlags", 1);
  stored.WriteInt("", "ValueSampleInterval", 0);
  stored.WriteInt("Internet", "SmtpPort", 70000);
  fs::create_directories(dir / "config");
  ASSERT_TRUE(stored.Save(Settings(), nullptr));
  TTarvioInfo app;
  ASSERT_TRUE(app.Initialize("Tarvio.lng", "Tarvio"));
  EXPECT_EQ(app.Settings()->TurboModeDelay, 75u);
  EXPECT_EQ(app.ValueSampleInterval, 1000);
  TInternetSettings internet;
  app.LoadInternetSettings(internet);
  EXPECT_EQ(internet.SmtpPort, 25);
  struct {
    const char* name;
    const char* text;
    bool taken;
  } cases[] = {{"TurboModeDelay", "-1", false},   {"TurboModeDelay", "10001", false},
               {"TurboModeDelay", "0", true},     {"SmtpPort", "65535", true},
               {"SmtpPort", "0x10000", false},    {"CommunicationFlags", "0xFFFFFFFF", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.text);
    const auto error = SetSettingFromText(*FindSetting(c.name), c.text);
    // SetSettingFromText returns an error when the text is refused and none when it is taken.
    EXPECT_EQ(!error, c.taken) << (error ? error->text : "");
  }
  app.Finalize();
  const std::string log = ReadFile(LogFiles(dir / "data/logs")[0]);
  // Both stored refusals are logged with key, value and range; an internet setting is named with
  // its section first.
  EXPECT_NE(log.find("TurboModeDelay = -1 is out of its range 0..10000"), std::string::npos);
  EXPECT_NE(log.find("Internet/SmtpPort = 70000 is out of its range"), std::string::npos);
}

TEST_F(AppInfoTest, LanguageChoiceAndMissingTexts) {
  tarvio::platform::TSettingsFile s;
  s.WriteString("", "Language", "CZE");
  fs::create_directories(dir / "config");
  ASSERT_TRUE(s.Save(Settings(), nullptr));
  {
    TTarvioInfo app;
    ASSERT_TRUE(app.Initialize("Tarvio.lng", "Tarvio"));
    // The stored CZE becomes language index 0.
    EXPECT_EQ(app.Settings()->LanguageIndex, 0);
    EXPECT_EQ(app.Text(0x1000004), "Chyba");
    // An id with no text gives a question mark and the id in eight hex digits, while TextOr gives
    // the caller's fallback.
    EXPECT_EQ(app.Text(0x0ABCDEF0), "?<0ABCDEF0>");
    EXPECT_EQ(app.TextOr(0x0ABCDEF0, "fallback"), "fallback");
    EXPECT_THROW(app.SetLanguage(7), EQXError);
    EXPECT_THROW(app.SetLanguage(3), EQXError);  // FRA is not in the shipped file
    // Both refused changes leave the language the run started with.
    EXPECT_EQ(app.Settings()->LanguageIndex, 0);
    app.Finalize();
  }
  // A language in the table but not in the file must not stop the program.
  ASSERT_TRUE(s.Load(Settings(), nullptr));
  s.WriteString("", "Language", "FRA");
  ASSERT_TRUE(s.Save(Settings(), nullptr));
  TTarvioInfo app;
  ASSERT_TRUE(app.Initialize("Tarvio.lng", "Tarvio"));
  // FRA is in the table but not in the file, so start-up goes on with index 1, whose text for the
  // same id is "Error".
  EXPECT_EQ(app.Settings()->LanguageIndex, 1);
  EXPECT_EQ(app.Text(0x1000004), "Error");
  app.Finalize();
}

TEST_F(AppInfoTest, MissingLanguageFileStopsStartUp) {
  TTarvioInfo app;
  // Without the language file Initialize fails; Finalize is still called afterwards.
  EXPECT_FALSE(app.Initialize("Nothing.lng", "Tarvio"));
  app.Finalize();
}

TEST_F(AppInfoTest, InternetSettingsKeepPasswordsEnciphered) {
  TTarvioInfo app;
  ASSERT_TRUE(app.Initialize("Tarvio.lng", "Tarvio"));
  TInternetSettings in;
  in.Flags = 0x6;
  in.SmtpServer = "mail.example";
  in.SmtpPassword = "s3cret";
  in.ProxyServer = "proxy";
  in.ProxyPort = 3128;
  in.ProxyUserName = "me";
  in.ProxyPassword = "";
  app.SaveInternetSettings(in);
  const std::string file = ReadFile(Settings());
  // The saved file must not hold the password as plain text, yet loading gives it back, and an
  // empty proxy password stays empty.
  EXPECT_EQ(file.find("s3cret"), std::string::npos);
  TInternetSettings out;
  app.LoadInternetSettings(out);
  EXPECT_EQ(out.SmtpPassword, "s3cret");
  EXPECT_EQ(out.ProxyPassword, "");
  EXPECT_EQ(out.ProxyPort, 3128);
  EXPECT_EQ(out.SmtpServer, "mail.example");
  // Without the proxy bit the proxy values are not read.
  in.Flags = 0;
  app.SaveInternetSettings(in);
  app.LoadInternetSettings(out);
  EXPECT_EQ(out.ProxyServer, "");
  EXPECT_EQ(out.SmtpPassword, "s3cret");
  app.Finalize();
}

TEST_F(AppInfoTest, OldLogsAndSetupFilesAreCleared) {
  TTarvioInfo app;
  ASSERT_TRUE(app.Initialize("Tarvio.lng", "Tarvio"));
  const time_t now = time(nullptr);
  auto age = [&](const std::string& name, time_t seconds) {
    const std::string p = dir.Write(name, "x");
    utimbuf t{now - seconds, now - seconds};
    utime(p.c_str(), &t);
    return p;
  };
  // The ages bracket the cut-off: a log 31 days old is deleted and one two minutes short of 30
  // days kept; an old .qxx in data is deleted and an old .txt in logs kept.
  const auto oldLog = age("data/logs/old.log", 31 * 86400);
  const auto youngLog = age("data/logs/young.log", 30 * 86400 - 120);
  const auto oldSetup = age("data/old.qxx", 40 * 86400);
  const auto oldOther = age("data/logs/old.txt", 40 * 86400);
  // Old files are cleared in Finalize, after utime has dated them.
  app.Finalize();
  EXPECT_FALSE(fs::exists(oldLog));
  EXPECT_TRUE(fs::exists(youngLog));
  EXPECT_FALSE(fs::exists(oldSetup));
  EXPECT_TRUE(fs::exists(oldOther));
}

TEST_F(AppInfoTest, TwoRunsKeepEachOthersChanges) {
  TTarvioInfo first;
  ASSERT_TRUE(first.Initialize("Tarvio.lng", "Tarvio"));
  {
    // A second run, started while the first runs, changes one value.
    TTarvioInfo second;
    ASSERT_TRUE(second.Initialize("Tarvio.lng", "Tarvio"));
    second.ChangeSettings([&](TSettings& s) { s.CheckConnectionPeriod = 9000; });
    // The second run saves only the timing group and writes Port, and it ends before the first run
    // saves.
    second.SaveSettings(SaveMask::Timing);
    second.WriteInt("Port", 3);
  }
  // The first run saves after the second, yet the third still sees the second's period of 9000, so
  // the first run's save does not overwrite it.
  first.ChangeSettings([&](TSettings& s) { s.TurboModeDelay = 100; });
  // Run flags are not stored: the third run reads the default 7 and no TraceAll.
  first.AddRunFlags(CommFlag::TraceAll | CommFlag::Validated);  // this run only
  EXPECT_TRUE(first.IsFlag(CommFlag::TraceAll));
  first.Finalize();
  TTarvioInfo third;
  ASSERT_TRUE(third.Initialize("Tarvio.lng", "Tarvio"));
  EXPECT_EQ(third.Settings()->CheckConnectionPeriod, 9000u);
  EXPECT_EQ(third.Settings()->TurboModeDelay, 100u);
  EXPECT_EQ(third.Settings()->CommunicationFlags, 7u);
  EXPECT_FALSE(third.IsFlag(CommFlag::TraceAll));
  EXPECT_EQ(third.ReadInt("Port", 0), 3);
  third.Finalize();
}

// Bit 0x1 asks for the system's mail account, which does not exist here:
// the program's own settings stand in for it, the stored password included.
TEST_F(AppInfoTest, TheSystemMailAccountBitKeepsTheStoredPassword) {
  TTarvioInfo app;
  ASSERT_TRUE(app.Initialize("Tarvio.lng", "Tarvio"));
  TInternetSettings in;
  in.Flags = 0;
  in.SmtpServer = "mail.example";
  in.SmtpPassword = "s3cret";
  app.SaveInternetSettings(in);
  // StoreSetting writes the bit into the stored Internet section after the save, without a new
  // TInternetSettings.
  app.StoreSetting("Internet", "Flags", 1);
  TInternetSettings out;
  app.LoadInternetSettings(out);
  EXPECT_EQ(out.Flags, 1);
  EXPECT_EQ(out.SmtpPassword, "s3cret");
  app.Finalize();
}

TEST_F(AppInfoTest, ValuesTheNextStartWouldDropAreRefused) {
  const struct {
    const char* name;
    const char* text;
    bool taken;
  } cases[] = {{"MsrColors", "808080", false},
               {"MsrColors", "80808000 C0C0C000 B0B0B0", false},
               {"MsrColors", "80808000 C0C0C000 B0B0B000", true},
               {"Language", "XYZ", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.text);
    const auto error = SetSettingFromText(*FindSetting(c.name), c.text);
    EXPECT_EQ(!error, c.taken) << (error ? error->text : "");
    if (error) {
      EXPECT_TRUE(error->usage);
    }
  }
}
