// The settings as the program leaves them: runs the built tarvio program
// with its folders in a temporary folder and reads the settings file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "TempDir.h"
#include "platform/SettingsFile.h"

namespace tarvio::test {
namespace {

namespace fs = std::filesystem;

class SettingsProgramTest : public ::testing::Test {
 protected:
  // Exit code of the program with the arguments (a shell command line after
  // the program's name); its error output in err.
  int Run(const std::string& args) {
    const std::string command = "export TARVIO_APP_DIR='" + std::string(TARVIO_BUILD_DATA_DIR) +
                                "' TARVIO_DATA_DIR='" + (dir / "data") + "' TARVIO_CONFIG_DIR='" + (dir / "config") +
                                "' LANG=C; { '" + TARVIO_PROGRAM + "' " + args + "; } >'" + (dir / "out") + "' 2>'" +
                                (dir / "err") + "'";
    const int status = std::system(command.c_str());
    err = ReadFile(dir / "err");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  platform::TSettingsFile Stored() {
    platform::TSettingsFile s;
    std::string error;
    EXPECT_TRUE(s.Load(dir / "config/tarvio.settings", &error)) << error;
    return s;
  }
  TTempDir dir;
  std::string err;
};

TEST_F(SettingsProgramTest, OptionsOfOneRunAreNotSaved) {
  ASSERT_EQ(Run("settings"), 0) << err;
  for (const char* args : {"send -v --port sim:uni \"~99I\"", "identify --validated --port sim:uni"}) {
    SCOPED_TRACE(args);
    ASSERT_EQ(Run(args), 0) << err;
    EXPECT_EQ(Stored().ReadInt("", "CommunicationFlags"), 7);
  }
}

TEST_F(SettingsProgramTest, ALanguageTheLanguageFileLacksIsRefused) {
  ASSERT_EQ(Run("settings set CheckConnectionPeriod 9000"), 0) << err;
  EXPECT_EQ(Run("settings set Language FRA"), 1);
  EXPECT_NE(err.find("Language FRA not defined"), std::string::npos) << err;
  EXPECT_FALSE(Stored().Exists("", "Language"));
  EXPECT_EQ(Run("settings set MsrColors 808080"), 2);
  EXPECT_FALSE(Stored().Exists("", "MsrColors"));
  ASSERT_EQ(Run("settings set Language CZE"), 0) << err;
  EXPECT_EQ(Stored().ReadString("", "Language"), "CZE");
  EXPECT_EQ(Stored().ReadInt("", "CheckConnectionPeriod"), 9000);
}

TEST_F(SettingsProgramTest, ARunThatChangesNothingWritesNothing) {
  ASSERT_EQ(Run("settings set CheckConnectionPeriod 9000"), 0) << err;
  const auto before = fs::last_write_time(dir / "config/tarvio.settings");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "config/tarvio.settings").c_str(), &st), 0);
  const ino_t inode = st.st_ino;  // a write replaces the file
  ASSERT_EQ(Run("settings"), 0) << err;
  ASSERT_EQ(Run("send --port sim:uni \"~99I\""), 0) << err;
  ASSERT_EQ(::stat((dir / "config/tarvio.settings").c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode);
  EXPECT_EQ(fs::last_write_time(dir / "config/tarvio.settings"), before);
}

TEST_F(SettingsProgramTest, RunsAtTheSameTimeKeepEachOthersSettings) {
  ASSERT_EQ(Run("settings"), 0) << err;
  // Each run loads, changes one value and saves at the same time as the
  // others: every change must survive all the others.
  const std::pair<const char*, int> values[] = {
      {"CheckConnectionPeriod", 9000}, {"TurboModeDelay", 120},        {"MaxTurboRate", 115200},
      {"GraphRefreshInterval", 500},   {"Flags", 3},                   {"EnvironmentFlags", 5},
      {"MeasurementFlags", 2},         {"NotifyFlags", 1},             {"Internet/SmtpPort", 587},
      {"Internet/ProxyPort", 3128},
  };
  std::string args = "settings set " + std::string(values[0].first) + " " + std::to_string(values[0].second);
  for (size_t i = 1; i < std::size(values); ++i)
    args += " & '" + std::string(TARVIO_PROGRAM) + "' settings set " + values[i].first + " " +
            std::to_string(values[i].second);
  ASSERT_EQ(Run(args + " & wait"), 0) << err;
  const auto stored = Stored();
  for (const auto& [name, value] : values) {
    const std::string full(name);
    const auto slash = full.find('/');
    const std::string key = slash == std::string::npos ? "" : full.substr(0, slash);
    EXPECT_EQ(stored.ReadInt(key, full.substr(slash == std::string::npos ? 0 : slash + 1)), value) << name;
  }
}

}  // namespace
}  // namespace tarvio::test
