// The settings as the program leaves them: runs the built tarvio program
// with its folders in a temporary folder and reads the settings file.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "TempDir.h"
#include "core/AppInfo.h"
#include "platform/SettingsFile.h"

namespace tarvio::test {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh temporary folder that holds the program's data and config folders. Run
// starts the program through the shell with those folders in its environment, and Stored reads
// back the settings file it left.
class SettingsProgramTest : public ::testing::Test {
 protected:
  // Exit code of the program with the arguments (a shell command line after
  // the program's name); its error output in err.
  int Run(const std::string& args) {
    // The variables are exported in the same shell that runs the program. env comes last so a
    // subclass can replace the keyring choice and add a bus address. The braces group the program
    // with anything args adds, such as background runs and a wait, so a single redirect collects
    // the output of all of them.
    const std::string command = "export TARVIO_APP_DIR='" + std::string(TARVIO_BUILD_DATA_DIR) +
                                "' TARVIO_DATA_DIR='" + (dir / "data") + "' TARVIO_CONFIG_DIR='" + (dir / "config") +
                                "' LANG=C " + env + "; { '" + TARVIO_PROGRAM + "' " + args + "; } >'" + (dir / "out") + "' 2>'" +
                                (dir / "err") + "'";
    // std::system returns the wait status: a program ended by a signal gives -1 instead of an exit
    // code, and err is read in either case so that failing assertions can print it.
    const int status = std::system(command.c_str());
    err = ReadFile(dir / "err");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  platform::TSettingsFile Stored() {
    platform::TSettingsFile s;
    std::string error;
    // A missing or unreadable file fails the current test but still returns an empty settings
    // object.
    EXPECT_TRUE(s.Load(dir / "config/tarvio.settings", &error)) << error;
    return s;
  }
  // Redirects the standard input from a file holding the line.
  std::string Input(const std::string& line) const { return " <'" + dir.Write("in", line + "\n") + "'"; }
  // Only the permission bits, including setuid, setgid and sticky, are kept; a failed stat gives
  // 0, so a missing file never matches an expected mode.
  unsigned Mode(const std::string& path) const {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  // Joins every file in data/logs, so a search does not depend on the log file's name.
  std::string Log() const {
    std::string all;
    for (const auto& e : fs::directory_iterator(dir / "data/logs")) all += ReadFile(e.path().string());
    return all;
  }
  TTempDir dir;
  std::string err;
  // No desktop keyring unless a test starts one of its own: the user's
  // keyring is never touched.
  std::string env = "TARVIO_KEYRING=off";
};

TEST_F(SettingsProgramTest, OptionsOfOneRunAreNotSaved) {
  // The first run creates the settings file that the later runs must not change.
  ASSERT_EQ(Run("settings"), 0) << err;
  for (const char* args : {"send -v --port sim:uni \"~99I\"", "identify --validated --port sim:uni"}) {
    SCOPED_TRACE(args);
    ASSERT_EQ(Run(args), 0) << err;
    // The one-off options -v and --validated must not be saved into CommunicationFlags.
    EXPECT_EQ(Stored().ReadInt("", "CommunicationFlags"), 7);
  }
}

TEST_F(SettingsProgramTest, ALanguageTheLanguageFileLacksIsRefused) {
  // A valid value is stored first, so the refused runs have content to leave untouched.
  ASSERT_EQ(Run("settings set CheckConnectionPeriod 9000"), 0) << err;
  EXPECT_EQ(Run("settings set Language FRA"), 1);
  EXPECT_NE(err.find("Language FRA not defined"), std::string::npos) << err;
  EXPECT_FALSE(Stored().Exists("", "Language"));
  // An invalid colour is refused with exit code 2, where the undefined language gave 1; in neither
  // case is anything stored.
  EXPECT_EQ(Run("settings set MsrColors 808080"), 2);
  EXPECT_FALSE(Stored().Exists("", "MsrColors"));
  ASSERT_EQ(Run("settings set Language CZE"), 0) << err;
  EXPECT_EQ(Stored().ReadString("", "Language"), "CZE");
  // The earlier value survives the later accepted change.
  EXPECT_EQ(Stored().ReadInt("", "CheckConnectionPeriod"), 9000);
}

TEST_F(SettingsProgramTest, ARunThatChangesNothingWritesNothing) {
  ASSERT_EQ(Run("settings set CheckConnectionPeriod 9000"), 0) << err;
  const auto before = fs::last_write_time(dir / "config/tarvio.settings");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "config/tarvio.settings").c_str(), &st), 0);
  // Comparing both the inode and the write time catches a replacement of the file as well as a
  // write in place.
  const ino_t inode = st.st_ino;  // a write replaces the file
  ASSERT_EQ(Run("settings"), 0) << err;
  // A send run, which talks to a device, must not save either.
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
  // Builds one shell line of ten settings runs joined by '&', so all of them start in the
  // background at once.
  std::string args = "settings set " + std::string(values[0].first) + " " + std::to_string(values[0].second);
  for (size_t i = 1; i < std::size(values); ++i)
    args += " & '" + std::string(TARVIO_PROGRAM) + "' settings set " + values[i].first + " " +
            std::to_string(values[i].second);
  // With no operands, wait returns 0 once every background run has ended, so the stored values,
  // not this exit code, carry the check.
  ASSERT_EQ(Run(args + " & wait"), 0) << err;
  const auto stored = Stored();
  for (const auto& [name, value] : values) {
    const std::string full(name);
    // A name with a slash is a group and a key: "Internet/SmtpPort" reads SmtpPort in group
    // Internet, while a plain name reads the whole name in the empty group.
    const auto slash = full.find('/');
    const std::string key = slash == std::string::npos ? "" : full.substr(0, slash);
    EXPECT_EQ(stored.ReadInt(key, full.substr(slash == std::string::npos ? 0 : slash + 1)), value) << name;
  }
}

TEST_F(SettingsProgramTest, TheSettingsAreTheOwnersAloneAndAWiderFileIsNarrowed) {
  // The password comes from a file on standard input and contains a space, so the whole line must
  // be kept.
  ASSERT_EQ(Run("settings set Internet/SmtpPassword --stdin" + Input("pa ss")), 0) << err;
  EXPECT_EQ(Mode(dir / "config"), 0700u);
  EXPECT_EQ(Mode(dir / "config/tarvio.settings"), 0600u);
  EXPECT_EQ(Mode(dir / "config/tarvio.settings.lock"), 0600u);
  // Without a keyring the password is kept enciphered, as always.
  const std::string file = ReadFile(dir / "config/tarvio.settings");
  // Neither the plain password nor the keyring mark may appear in the file.
  EXPECT_EQ(file.find("pa ss"), std::string::npos);
  EXPECT_EQ(file.find("@keyring"), std::string::npos);
  ASSERT_EQ(Run("settings"), 0) << err;
  // The settings listing names each password and where it is kept; the spaces are that listing's
  // column layout.
  EXPECT_NE(ReadFile(dir / "out").find("Internet/SmtpPassword          settings file (enciphered)"), std::string::npos)
      << ReadFile(dir / "out");

  // Both files are widened so that the next saving run has to narrow them again and log the old
  // mode.
  ASSERT_EQ(::chmod((dir / "config/tarvio.settings").c_str(), 0644), 0);
  ASSERT_EQ(::chmod((dir / "config/tarvio.settings.lock").c_str(), 0666), 0);
  ASSERT_EQ(Run("settings set TurboModeDelay 100"), 0) << err;
  EXPECT_EQ(Mode(dir / "config/tarvio.settings"), 0600u);
  EXPECT_EQ(Mode(dir / "config/tarvio.settings.lock"), 0600u);
  EXPECT_NE(Log().find("could be read by other users (mode 0644); it is now 0600"), std::string::npos);
  EXPECT_EQ(Stored().ReadInt("", "TurboModeDelay"), 100);
}

TEST_F(SettingsProgramTest, APasswordIsReadFromStandardInputOnlyWhenAsked) {
  // Without --stdin, a password setting with no value is refused with exit code 2, and the message
  // points to --stdin.
  EXPECT_EQ(Run("settings set Internet/SmtpPassword </dev/null"), 2);
  EXPECT_NE(err.find("--stdin"), std::string::npos) << err;
  // Empty input with --stdin, and a value given together with --stdin, are refused the same way.
  EXPECT_EQ(Run("settings set Internet/SmtpPassword --stdin </dev/null"), 2);
  EXPECT_EQ(Run("settings set Internet/SmtpPassword x --stdin </dev/null"), 2);
  // The file may not exist at all; if it does, no password may be stored in it.
  EXPECT_FALSE(fs::exists(dir / "config/tarvio.settings") && Stored().Exists("Internet", "SmtpPassword"));
}

// Typed at a terminal, a password never shows.
TEST_F(SettingsProgramTest, APasswordTypedAtATerminalIsNotEchoed) {
  int master = -1;
  // forkpty gives the child a pseudo-terminal as its standard streams, so the program reads the
  // password from a terminal, and everything it prints is read on master.
  const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(child, 0);
  // The child has no shell, so the environment is set directly; _exit(127) is reached only when
  // execl fails.
  if (child == 0) {
    ::setenv("TARVIO_APP_DIR", TARVIO_BUILD_DATA_DIR, 1);
    ::setenv("TARVIO_DATA_DIR", (dir / "data").c_str(), 1);
    ::setenv("TARVIO_CONFIG_DIR", (dir / "config").c_str(), 1);
    ::setenv("TARVIO_KEYRING", "off", 1);
    ::execl(TARVIO_PROGRAM, TARVIO_PROGRAM, "settings", "set", "Internet/SmtpPassword", nullptr);
    ::_exit(127);
  }
  std::string screen;
  char buf[256];
  // Polls up to 100 times for 100 ms each, about ten seconds in all, until the text appears, and
  // stops early on end of file or a read error.
  auto readUntil = [&](const std::string& text) {
    for (int i = 0; i < 100 && screen.find(text) == std::string::npos; ++i) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;
        screen.append(buf, static_cast<size_t>(n));
      }
    }
  };
  readUntil("Internet/SmtpPassword: ");
  // Nine bytes: the eight password characters and the newline that ends the typed line.
  ASSERT_EQ(::write(master, "hunter22\n", 9), 9);
  // Waits for the confirmation before reaping the child, so its output is complete.
  readUntil("kept in the");
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(master);
  EXPECT_EQ(WEXITSTATUS(status), 0) << screen;
  EXPECT_NE(screen.find("Internet/SmtpPassword = (set), kept in the settings file"), std::string::npos) << screen;
  // The typed characters would show up in the captured screen text if the terminal echoed them.
  EXPECT_EQ(screen.find("hunter22"), std::string::npos) << screen;
}

// A Secret Service of its own on a private session bus: GNOME Keyring with
// a login keyring unlocked by a pass phrase given on its input.
class KeyringProgramTest : public SettingsProgramTest {
 protected:
  // Starts a session bus in the temporary folder, with its pid written through descriptor 3 into
  // dbus.pid. It then starts a keyring daemon unlocked by the pass phrase on its input and tries
  // secret-tool up to 50 times at 0.1 s until the service answers. Any failure on the way skips
  // the test instead of failing it.
  void SetUp() override {
    const std::string bus = dir / "bus";
    const std::string start =
        "cd '" + dir.Path() + "' && mkdir -m 700 run && "
        "dbus-daemon --session --fork --address=unix:path='" + bus + "' --print-pid=3 3>dbus.pid 2>/dev/null && "
        "export DBUS_SESSION_BUS_ADDRESS=unix:path='" + bus + "' HOME='" + dir.Path() + "' XDG_DATA_HOME='" +
        (dir / "keyrings") + "' XDG_RUNTIME_DIR='" + (dir / "run") + "' && "
        "printf test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 && "
        "for i in $(seq 50); do secret-tool search --all x y >/dev/null 2>&1 && exit 0; sleep 0.1; done; exit 1";
    if (std::system(start.c_str()) != 0) GTEST_SKIP() << "no test keyring: dbus-daemon or gnome-keyring-daemon "
                                                         "(packages dbus, gnome-keyring, libsecret-tools) did not start";
    // Replaces the base fixture's TARVIO_KEYRING=off, so the program runs use this bus and the
    // keyring.
    env = "DBUS_SESSION_BUS_ADDRESS=unix:path='" + bus + "' TARVIO_KEYRING=on";
  }
  void TearDown() override {
    const std::string pid = ReadFile(dir / "dbus.pid");
    // The kill is tried only when a pid was read; its errors are discarded, as on the second
    // TearDown call made after a test has already called it.
    if (!pid.empty()) std::system(("kill " + pid + " 2>/dev/null").c_str());  // the keyring ends with its bus
  }
  // The keyring's password of a setting, as another client reads it.
  std::string Lookup(const std::string& setting) {
    const std::string command = "export " + env + "; secret-tool lookup setting " + setting + " >'" +
                                (dir / "secret") + "' 2>/dev/null";
    // The output file is emptied first, so a lookup that finds nothing returns "" instead of an
    // earlier result.
    std::ofstream(dir / "secret").close();
    std::system(command.c_str());
    return ReadFile(dir / "secret");
  }
};

TEST_F(KeyringProgramTest, ThePasswordGoesToTheKeyringAndTheFileOnlySaysSo) {
  ASSERT_EQ(Run("settings set Internet/SmtpPassword --stdin" + Input("s3cret pw")), 0) << err;
  EXPECT_NE(ReadFile(dir / "out").find("(set), kept in the desktop keyring"), std::string::npos) << ReadFile(dir / "out");
  // Read by a separate client, the keyring holds exactly the text that was given.
  EXPECT_EQ(Lookup("Internet/SmtpPassword"), "s3cret pw");
  // The file holds the mark alone: no enciphered copy.
  EXPECT_EQ(Stored().ReadString("Internet", "SmtpPassword"), "@keyring");
  ASSERT_EQ(Run("settings"), 0) << err;
  EXPECT_NE(ReadFile(dir / "out").find("Internet/SmtpPassword          desktop keyring"), std::string::npos);
  EXPECT_NE(ReadFile(dir / "out").find("Internet/ProxyPassword         not set"), std::string::npos);

  // A new password replaces the keyring's; an empty one leaves nothing
  // secret there.
  ASSERT_EQ(Run("settings set Internet/SmtpPassword --stdin" + Input("other")), 0) << err;
  EXPECT_EQ(Lookup("Internet/SmtpPassword"), "other");
  // An empty input line clears the stored password: the lookup returns nothing, and the listing
  // says not set.
  ASSERT_EQ(Run("settings set Internet/SmtpPassword --stdin" + Input("")), 0) << err;
  EXPECT_EQ(Lookup("Internet/SmtpPassword"), "");
  ASSERT_EQ(Run("settings"), 0) << err;
  EXPECT_NE(ReadFile(dir / "out").find("Internet/SmtpPassword          not set"), std::string::npos);
}

// The program's own reading: what it stored in the keyring comes back, and
// a keyring out of reach does not lose the password when the settings are
// saved again.
TEST_F(KeyringProgramTest, TheSettingsReadThePasswordBackFromTheKeyring) {
  // The program's code runs inside this test process, so its environment is set here instead of on
  // a shell line.
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "bus")).c_str(), 1);
  setenv("TARVIO_KEYRING", "on", 1);
  setenv("TARVIO_APP_DIR", TARVIO_BUILD_DATA_DIR, 1);
  setenv("TARVIO_DATA_DIR", (dir / "data").c_str(), 1);
  setenv("TARVIO_CONFIG_DIR", (dir / "config").c_str(), 1);
  core::TTarvioInfo app;
  ASSERT_TRUE(app.Initialize("Tarvio.lng", "Tarvio"));
  core::TInternetSettings in;
  in.Flags = 0x6;
  in.SmtpPassword = "s3cret";
  in.ProxyPassword = "pr0xy";
  // Both passwords are saved, and the file keeps only the mark for each.
  app.SaveInternetSettings(in);
  EXPECT_EQ(Stored().ReadString("Internet", "SmtpPassword"), "@keyring");
  EXPECT_EQ(Stored().ReadString("Internet", "ProxyPassword"), "@keyring");
  EXPECT_EQ(Lookup("Internet/ProxyPassword"), "pr0xy");
  core::TInternetSettings out;
  // Loading resolves each mark through the keyring back to the saved text.
  app.LoadInternetSettings(out);
  EXPECT_EQ(out.SmtpPassword, "s3cret");
  EXPECT_EQ(out.ProxyPassword, "pr0xy");

  // With the bus killed, the keyring can no longer be reached.
  TearDown();  // the keyring goes away
  app.LoadInternetSettings(out);
  // The password cannot be read back, so it loads as empty.
  EXPECT_EQ(out.SmtpPassword, "");
  out.SmtpServer = "mail.example";
  app.SaveInternetSettings(out);
  // Saving again keeps the mark instead of an empty value, so the password stays in the keyring
  // while the changed server name is stored.
  EXPECT_EQ(Stored().ReadString("Internet", "SmtpPassword"), "@keyring");
  EXPECT_EQ(Stored().ReadString("Internet", "SmtpServer"), "mail.example");
  app.Finalize();
  // The variables are removed so later tests in this process do not see them.
  for (const char* v : {"DBUS_SESSION_BUS_ADDRESS", "TARVIO_KEYRING", "TARVIO_APP_DIR", "TARVIO_DATA_DIR",
                        "TARVIO_CONFIG_DIR"})
    unsetenv(v);
}

}  // namespace
}  // namespace tarvio::test
