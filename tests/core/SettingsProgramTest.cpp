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
  // Exit code of the program with the arguments; its error output in err.
  int Run(const std::string& args) {
    const std::string command = "TARVIO_APP_DIR='" + std::string(TARVIO_BUILD_DATA_DIR) + "' TARVIO_DATA_DIR='" +
                                (dir / "data") + "' TARVIO_CONFIG_DIR='" + (dir / "config") + "' LANG=C '" +
                                TARVIO_PROGRAM + "' " + args + " >'" + (dir / "out") + "' 2>'" + (dir / "err") + "'";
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

}  // namespace
}  // namespace tarvio::test
