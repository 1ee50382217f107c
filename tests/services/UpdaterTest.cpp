/*
 * End-to-end tests of the updater: a Python HTTP server, run through TServerProcess, serves an
 * update description and its files from a temporary folder, and the tests check, download and
 * install into a program folder there, with a scripted UI recording messages and giving queued
 * answers. The fixture installs old files with set times, serves the new ones and the usual
 * description, and each test changes one part. The shared path, CheckDownloadInstall, goes from
 * CheckForUpdates through DownloadUpdates into the update folder to InstallUpdates; the other
 * tests show that a failed or altered step leaves the old files in place. Tests that change App()
 * settings, the environment or UpdateOnFinish set them back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "ServerProcess.h"
#include "TempDir.h"
#include "core/AppInfo.h"
#include "core/UserInterface.h"
#include "services/Updater.h"

using namespace tarvio;
using namespace tarvio::services;
using tarvio::test::ReadFile;
using tarvio::test::TServerProcess;
using tarvio::test::TTempDir;
namespace fs = std::filesystem;

namespace {

// compress() reports the real length in len, so the buffer of compressBound bytes is cut down to
// it.
std::string Zlib(const std::string& data) {
  uLongf len = compressBound(data.size());
  std::string out(len, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(data.data()), data.size());
  out.resize(len);
  return out;
}

// A 32-bit value, low byte first.
std::string Le32(uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

// The folder reader's layout; the high byte of each name length is written as 0, so names here
// stay below 256 bytes.
std::string Pack(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string index, data;
  for (const auto& [name, z] : members) {
    index += std::string(1, char(name.size())) + '\0' + name + Le32(uint32_t(z.size()));
    data += z;
  }
  return Le32(uint32_t(index.size())) + index + data;
}

// Sets both access and modification time of path to the stamp read as local time; ParseFileTime
// runs first so that a stamp it rejects fails the test.
void SetTime(const std::string& path, const char* stamp) {
  double days = 0;
  ASSERT_TRUE(ParseFileTime(stamp, days));
  // Back from days to a local time for utimensat, through the same parser's
  // arithmetic: 1970-01-01 is day 25569.
  std::tm tm{};
  sscanf(stamp, "%d-%d-%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec);
  // struct tm counts years from 1900 and months from 0, so 2020-01-01 becomes year 120, month 0.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // -1 lets mktime decide on daylight saving time for that date.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Tells a rename (new inode) from a rewrite in place; a failed stat gives 0.
ino_t Inode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_ino;
}

// An installed program folder, an update server serving a folder, and the
// update folder, all below one temporary folder.
class UpdaterTest : public ::testing::Test {
 protected:
  const std::string newProgram = "new program " + std::string(3000, 'p');
  const std::string newLanguage = "new language file";
  // b.png is not in the old install, so installing has to create it.
  const std::string newA = "new picture a", newB = "new picture b, never seen before";

  void SetUp() override {
    // The updater's messages and questions go to ui until TearDown clears it.
    core::SetUI(&ui);
    // The served files live under this path; the request log of the proxy test shows the updater
    // asking for it below baseUrl.
    fs::create_directories(dir / "www/podpora/Sw/Tarvio");
    http = std::make_unique<TServerProcess>(std::vector<std::string>{
        "/usr/bin/python3", std::string(TARVIO_SERVICES_TEST_DIR) + "/http_server.py", dir / "www"});
    // Port 0 means the server printed no port within the time-out.
    ASSERT_GT(http->Port(), 0) << "the HTTP server did not start";
    InstallOld();
    Serve("Tarvio.exe.z", Zlib(newProgram));
    Serve("Tarvio.lng.z", Zlib(newLanguage));
    Serve("images.pack", Pack({{"a.png", Zlib(newA)}, {"b.png", Zlib(newB)}}));
    ServeConfig({});
  }
  void TearDown() override { core::SetUI(nullptr); }

  // The app folder is removed first, so every case starts from the same old files.
  void InstallOld() {
    fs::remove_all(dir / "app");
    const std::string program = dir.Write("app/tarvio", "old program");
    ::chmod(program.c_str(), 0755);
    SetTime(dir.Write("app/Tarvio.lng", "old language"), "2020-01-01 10:00:00");
    // The language file is a day older than the served one; the database has the served time, and
    // its 8 bytes match FILESIZE=8, so it is not selected.
    SetTime(dir.Write("app/QXDB.xml", "database"), "2020-01-01 10:00:00");
    dir.Write("app/images/a.png", "old a");
    // Set after a.png is written, since adding a file changes the folder's time.
    SetTime(dir / "app/images", "2021-01-01 10:00:00");
  }
  void Serve(const std::string& name, const std::string& bytes) { dir.Write("www/podpora/Sw/Tarvio/" + name, bytes); }
  // The configuration with the given lines replacing or adding to the usual ones.
  void ServeConfig(const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> sections = {
        {"Tarvio.exe", "WEBNAME=Tarvio.exe.z\nVERSION=1.0.1.0\nFILESIZE=" + std::to_string(newProgram.size()) +
                           "\nPACKSIZE=" + std::to_string(Zlib(newProgram).size()) +
                           "\nSHA256=" + Sha256Hex(Zlib(newProgram)) + "\n"},
        {"Tarvio.lng", "WEBNAME=Tarvio.lng.z\nFILETIME=2020-01-02 10:00:00\nFILESIZE=" +
                           std::to_string(newLanguage.size()) + "\n"},
        {"QXDB.xml", "WEBNAME=QXDB.xml.z\nFILETIME=2020-01-01 10:00:00\nFILESIZE=8\n"},
        {"Tarvio_CZE.pdf", "WEBNAME=cze.pdf.z\nFILETIME=2030-01-01 10:00:00\n"},
        {"images", "WEBNAME=images.pack\nFLAGS=65536\nFILETIME=2020-06-01 00:00:00\nFILESIZE=" +
                       std::to_string(newA.size() + newB.size()) + "\n"},
    };
    // An extra entry replaces a whole section, not single keys; the map keeps sections in name
    // order.
    for (const auto& [k, v] : extra) sections[k] = v;
    // Text before the first section, which the parser drops.
    std::string text = "; update description\n";
    for (const auto& [k, v] : sections) text += "[" + k + "]\n" + v;
    Serve(kUpdateConfigName, text);
  }
  TUpdateOptions Options() {
    TUpdateOptions o;
    o.baseUrl = "http://127.0.0.1:" + std::to_string(http->Port());
    // The folders end in '/' because paths are built by appending names, as o.updateFolder +
    // "Tarvio.lng" shows.
    o.programFolder = dir / "app/";
    o.programFile = dir / "app/tarvio";
    o.programVersion = TItemVersion{1, 0, 0, 0};
    // The update folder lies apart from the program folder, and its path holds a blank.
    o.updateFolder = dir / "tmp/Corvane Halden/update_temp/";
    o.limits.stallTimeoutS = 5;
    return o;
  }
  void ExpectOldInstalled() {
    EXPECT_EQ(ReadFile(dir / "app/tarvio"), "old program");
    EXPECT_EQ(ReadFile(dir / "app/Tarvio.lng"), "old language");
    EXPECT_EQ(ReadFile(dir / "app/images/a.png"), "old a");
    EXPECT_FALSE(fs::exists(dir / "app/images/b.png"));
  }
  // The newest message's text, or "" when none was shown.
  std::string LastMessage() { return ui.Messages().empty() ? "" : ui.Messages().back().text; }

  TTempDir dir;
  core::TScriptedUI ui;
  std::unique_ptr<TServerProcess> http;
};

// Checks, downloads and installs with the given options; the new files end
// up in place, each one renamed over the old.
void CheckDownloadInstall(const TUpdateOptions& o, TTempDir& dir, const std::string& newProgram,
                          const std::string& newLanguage, const std::string& newA, const std::string& newB) {
  // The result is the number of selected items, here the three of ServeConfig's defaults.
  TUpdater updater(o);
  ASSERT_EQ(updater.CheckForUpdates(true), 3);
  std::vector<std::string> names;
  for (size_t row : updater.Selected()) names.push_back(kUpdateItems[row].name);
  EXPECT_EQ(names, (std::vector<std::string>{"Tarvio.exe", "Tarvio.lng", "images"}));
  ASSERT_TRUE(updater.DownloadUpdates());
  // After the download the new files and the mark that UpdateReady reports are in the update
  // folder, while the program folder is untouched.
  EXPECT_TRUE(UpdateReady(o));
  EXPECT_EQ(ReadFile(o.updateFolder + "Tarvio.lng"), newLanguage);
  EXPECT_EQ(ReadFile(dir / "app/tarvio"), "old program");  // nothing installed yet

  const ino_t oldProgram = Inode(dir / "app/tarvio");
  const auto r = InstallUpdates(o);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.installed.size(), 3u);
  EXPECT_EQ(ReadFile(dir / "app/tarvio"), newProgram);
  EXPECT_NE(Inode(dir / "app/tarvio"), oldProgram);  // renamed over, not rewritten in place
  struct stat st {};
  ::stat((dir / "app/tarvio").c_str(), &st);
  // The installed program is executable with mode 0755.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(ReadFile(dir / "app/Tarvio.lng"), newLanguage);
  EXPECT_EQ(ReadFile(dir / "app/images/a.png"), newA);
  EXPECT_EQ(ReadFile(dir / "app/images/b.png"), newB);
  EXPECT_EQ(ReadFile(dir / "app/QXDB.xml"), "database");
  EXPECT_FALSE(fs::exists(dir / "app/Tarvio_CZE.pdf"));
  // Installing uses up the mark, and the update folder keeps only the downloaded description.
  EXPECT_FALSE(UpdateReady(o));
  for (const auto& e : fs::directory_iterator(o.updateFolder))
    EXPECT_EQ(e.path().filename(), kUpdateConfigName) << "left in the update folder";
  // Installed, the same configuration selects nothing.
  auto installed = o;
  installed.programVersion = TItemVersion{1, 0, 1, 0};
  EXPECT_EQ(TUpdater(installed).CheckForUpdates(true), 0);
}

TEST_F(UpdaterTest, CheckDownloadAndInstallDirectly) {
  CheckDownloadInstall(Options(), dir, newProgram, newLanguage, newA, newB);
  // A direct run shows no message at all.
  EXPECT_TRUE(ui.Messages().empty()) << LastMessage();
}

TEST_F(UpdaterTest, CheckDownloadAndInstallThroughAProxyWithPassword) {
  // FreePort gives a port that is free now; tinyproxy prints no port, so the second constructor
  // waits until it accepts connections there.
  const int port = TServerProcess::FreePort();
  const std::string conf = dir.Write("tinyproxy.conf", "Port " + std::to_string(port) +
                                                           "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                                                           "BasicAuth meter s3cret\nLogLevel Critical\nMaxClients 10\n");
  // -d keeps tinyproxy in the foreground, so the child that Stop signals is the proxy itself.
  TServerProcess proxy({"/usr/bin/tinyproxy", "-d", "-c", conf}, port, 15000);
  ASSERT_EQ(proxy.Port(), port) << "tinyproxy did not start";
  auto o = Options();
  o.proxy.host = "127.0.0.1";
  o.proxy.port = port;
  o.proxy.authenticate = true;
  o.proxy.user = "meter";
  o.proxy.password = "wrong";
  // A wrong password ends the check with -1 and a message naming the refusal.
  EXPECT_EQ(TUpdater(o).CheckForUpdates(true), -1);
  EXPECT_NE(LastMessage().find("the proxy refused the user name or password"), std::string::npos) << LastMessage();

  o.proxy.password = "s3cret";
  // Cleared so the search below sees only requests made with the right password.
  fs::remove(dir / "requests.log");
  CheckDownloadInstall(o, dir, newProgram, newLanguage, newA, newB);
  // The server saw the proxy's requests (absolute paths come in as paths).
  EXPECT_NE(ReadFile(dir / "requests.log").find("GET /podpora/Sw/Tarvio/images.pack"), std::string::npos);
}

TEST_F(UpdaterTest, ProxySettingsOfTheInternetSettings) {
  core::TInternetSettings s;
  s.ProxyServer = "proxy.local";
  s.ProxyPort = 3128;
  s.ProxyUserName = "u";
  s.ProxyPassword = "p";
  s.Flags = 0x4;  // authentication without a proxy means no proxy
  EXPECT_TRUE(ProxyFromSettings(s).host.empty());
  // 0x2 turns the proxy on and 0x4 adds authentication; 0x6 is both.
  s.Flags = 0x2;
  auto p = ProxyFromSettings(s);
  EXPECT_EQ(p.host, "proxy.local");
  EXPECT_EQ(p.port, 3128);
  // With 0x2 alone, the user name and password are not used.
  EXPECT_FALSE(p.authenticate);
  s.Flags = 0x6;
  p = ProxyFromSettings(s);
  EXPECT_TRUE(p.authenticate);
  EXPECT_EQ(p.user, "u");
  EXPECT_EQ(p.password, "p");
}

TEST_F(UpdaterTest, ConfigurationMissingOrFailing) {
  fs::remove(dir / ("www/podpora/Sw/Tarvio/" + std::string(kUpdateConfigName)));
  // 0 is the result for nothing to update.
  EXPECT_EQ(TUpdater(Options()).CheckForUpdates(true), 0);
  EXPECT_TRUE(ui.Messages().empty());  // no configuration is no update, not an error

  auto o = Options();
  // Paths under /fail500 make the test server answer 500.
  o.baseUrl += "/fail500";  // the server answers 500
  EXPECT_EQ(TUpdater(o).CheckForUpdates(true), -1);
  EXPECT_NE(LastMessage().find("HTTP 500"), std::string::npos) << LastMessage();

  // No one listens on a fresh free port, so the connection fails.
  o.baseUrl = "http://127.0.0.1:" + std::to_string(TServerProcess::FreePort());
  const size_t shown = ui.Messages().size();
  EXPECT_EQ(TUpdater(o).CheckForUpdates(false), -1);
  EXPECT_EQ(ui.Messages().size(), shown);  // errors of an automatic check are only logged
  // Interactive, the same failure is shown.
  EXPECT_EQ(TUpdater(o).CheckForUpdates(true), -1);
  EXPECT_NE(LastMessage().find("Error downloading the update"), std::string::npos) << LastMessage();
}

// Each case spoils one download or its description; the check still selects three items, then the
// download must fail with the case's message and leave nothing to install.
TEST_F(UpdaterTest, DownloadsThatDoNotCheckOutInstallNothing) {
  const std::string z = Zlib(newLanguage);
  const std::string lngSection = "FILETIME=2020-01-02 10:00:00\nFILESIZE=" + std::to_string(newLanguage.size()) + "\n";
  // "size lies" announces 3 bytes for 17; "truncated stream" drops the stream's last 3 bytes;
  // "truncated pack index" announces a 40-byte index with 1 byte present; the WEBNAME x.500 is
  // expected to draw HTTP 500.
  struct Case {
    const char* what;
    std::map<std::string, std::string> config;
    std::map<std::string, std::string> files;
    const char* message;
  } cases[] = {
      {"digest differs", {{"Tarvio.lng", "WEBNAME=Tarvio.lng.z\nSHA256=" + std::string(64, '0') + "\n" + lngSection}},
       {}, "SHA-256"},
      {"size lies", {{"Tarvio.lng", "WEBNAME=Tarvio.lng.z\nFILETIME=2020-01-02 10:00:00\nFILESIZE=3\n"}}, {},
       "more than its 3 bytes"},
      {"file does not inflate", {}, {{"Tarvio.lng.z", "plain text"}}, "damaged compressed data"},
      {"truncated stream", {}, {{"Tarvio.lng.z", z.substr(0, z.size() - 3)}}, "Tarvio.lng"},
      {"member leaves the folder", {}, {{"images.pack", Pack({{"../evil", Zlib("x")}})}}, "leaves the folder"},
      {"member does not inflate", {}, {{"images.pack", Pack({{"a.png", "junk"}, {"b.png", Zlib(newB)}})}},
       "a.png"},
      {"truncated pack index", {}, {{"images.pack", Le32(40) + "\x05"}}, "Damaged folder pack"},
      {"missing download", {{"Tarvio.lng", "WEBNAME=nothere.z\n" + lngSection}}, {}, "not found"},
      {"server error", {{"Tarvio.lng", "WEBNAME=x.500\n" + lngSection}}, {}, "HTTP 500"},
      {"empty download", {}, {{"Tarvio.lng.z", ""}}, "an empty file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InstallOld();
    ServeConfig(c.config);
    // The default files are served again, since an earlier case may have replaced them.
    Serve("Tarvio.lng.z", z);
    Serve("images.pack", Pack({{"a.png", Zlib(newA)}, {"b.png", Zlib(newB)}}));
    for (const auto& [name, bytes] : c.files) Serve(name, bytes);
    TUpdater updater(Options());
    ASSERT_EQ(updater.CheckForUpdates(true), 3);
    EXPECT_FALSE(updater.DownloadUpdates());
    EXPECT_NE(LastMessage().find(c.message), std::string::npos) << LastMessage();
    EXPECT_FALSE(ui.WaitShown());
    EXPECT_FALSE(UpdateReady(Options()));
    EXPECT_FALSE(InstallUpdates(Options()).ok);
    ExpectOldInstalled();
    // A member named ../evil must leave no file one level above the update folder.
    EXPECT_FALSE(fs::exists(dir / "tmp/Corvane Halden/evil"));
  }
}

TEST_F(UpdaterTest, RunUpdateAsksAndMarksTheFinish) {
  TUpdater updater(Options());
  // The first argument false marks an interactive run; answering No downloads nothing.
  ui.QueueAnswer(core::TAnswer::No);
  EXPECT_FALSE(RunUpdate(false, updater));
  EXPECT_FALSE(UpdateReady(Options()));
  ui.QueueAnswer(core::TAnswer::Yes);
  // Cleared first, so the check below shows that RunUpdate sets it.
  core::App().UpdateOnFinish = false;
  EXPECT_TRUE(RunUpdate(false, updater));
  EXPECT_TRUE(core::App().UpdateOnFinish);
  EXPECT_TRUE(UpdateReady(Options()));
  // Set back, since App() is shared by every test in the executable.
  core::App().UpdateOnFinish = false;

  // Nothing new: the user is told so, unless the check was automatic.
  ASSERT_TRUE(InstallUpdates(Options()).ok);
  auto o = Options();
  o.programVersion = TItemVersion{1, 0, 1, 0};
  updater = TUpdater(o);
  const size_t shown = ui.Messages().size();
  // Automatic: nothing found and nothing shown.
  EXPECT_FALSE(RunUpdate(true, updater));
  EXPECT_EQ(ui.Messages().size(), shown);
  EXPECT_FALSE(RunUpdate(false, updater));
  // Interactive: one message says so.
  EXPECT_EQ(ui.Messages().size(), shown + 1);
}

TEST_F(UpdaterTest, StartUpNotice) {
  auto& app = core::App();
  // Saved to be restored after the loop, as App() outlives the test.
  const uint32_t env = app.Settings()->EnvironmentFlags;
  // Each case sets the automatic-check flag 0x20 and the stored notify flags, shows the notice,
  // and checks whether a question came and how both flags end.
  struct Case {
    uint32_t envFlags;
    uint32_t notify;
    bool canWrite;
    std::optional<core::TAnswer> answer;  // none: no question expected
    uint32_t notifyAfter;
    bool automatic;
  } cases[] = {
      {0x20, 0, true, std::nullopt, 1, true},     // automatic checks on: dealt with
      {0, 1, true, std::nullopt, 1, false},       // dealt with earlier
      {0, 0, false, std::nullopt, 0, false},      // the program folder cannot be written
      {0, 0, true, core::TAnswer::Yes, 1, true},  // switch them on
      {0, 0, true, core::TAnswer::No, 1, false},  // never, and do not ask again
      // Cancel, as closing the notice answers: nothing changes, it comes again.
      {0, 0, true, core::TAnswer::Cancel, 0, false},
  };
  for (const auto& c : cases) {
    app.ChangeSettings([&](core::TSettings& s) { s.EnvironmentFlags = c.envFlags; });
    app.WriteNotifyFlags(c.notify);
    if (c.answer) ui.QueueAnswer(*c.answer);
    const size_t before = ui.Messages().size();
    ShowUpdateNotice(c.canWrite);
    // One message when an answer was queued, none otherwise.
    EXPECT_EQ(ui.Messages().size() - before, c.answer ? 1u : 0u);
    EXPECT_EQ(app.ReadNotifyFlags(), c.notifyAfter);
    EXPECT_EQ((app.Settings()->EnvironmentFlags & 0x20) != 0, c.automatic);
  }
  app.ChangeSettings([&](core::TSettings& s) { s.EnvironmentFlags = env; });
  app.WriteNotifyFlags(0);
}

TEST_F(UpdaterTest, TheUpdateFolderIsPrivateToItsUser) {
  // Where it is: the user's cache folder.
  const char* old = std::getenv("XDG_CACHE_HOME");
  const std::string saved = old ? old : "";
  ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
  EXPECT_EQ(DefaultUpdateFolder(), dir / "cache/tarvio/update_temp/");
  if (old) ::setenv("XDG_CACHE_HOME", saved.c_str(), 1); else ::unsetenv("XDG_CACHE_HOME");

  auto o = Options();
  std::string error;
  // The folder and its missing parents are created; the folder gets mode 0700.
  ASSERT_TRUE(PrepareUpdateFolder(o.updateFolder, &error)) << error;
  struct stat st {};
  // lstat, so a link in its place would be seen as a link and not as its target.
  ASSERT_EQ(::lstat((dir / "tmp/Corvane Halden/update_temp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A folder others may enter, or a link standing in its place, is not used:
  // no check, no download, no install.
  struct Case {
    // Both 0777 and 0750 are refused, so any access for the group or others is enough.
    const char* what;
    std::function<void()> plant;
    const char* message;
  } cases[] = {
      {"open to everyone", [&] { ::chmod(o.updateFolder.c_str(), 0777); }, "may be entered by other users"},
      {"open to the group", [&] { ::chmod(o.updateFolder.c_str(), 0750); }, "may be entered by other users"},
      {"a link", [&] {
         fs::remove_all(o.updateFolder);
         fs::create_directories(dir / "elsewhere");
         fs::create_directory_symlink(dir / "elsewhere", dir / "tmp/Corvane Halden/update_temp");
       }, "symbolic link"},
      {"a file", [&] {
         fs::remove_all(dir / "tmp/Corvane Halden/update_temp");
         dir.Write("tmp/Corvane Halden/update_temp", "x");
       }, "not a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a new, private folder before the files and the change are put in.
    fs::remove_all(dir / "tmp");
    ASSERT_TRUE(PrepareUpdateFolder(o.updateFolder, &error)) << error;
    // What another user would plant: a mark and a program of their own.
    dir.Write("tmp/Corvane Halden/update_temp/Tarvio_ready", "Tarvio.exe\n");
    dir.Write("tmp/Corvane Halden/update_temp/Tarvio.exe", "#!/bin/sh\necho planted\n");
    c.plant();
    EXPECT_FALSE(PrepareUpdateFolder(o.updateFolder, &error));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    // The check refuses with the same reason, and so does the install, which leaves the old
    // program.
    EXPECT_EQ(TUpdater(o).CheckForUpdates(true), -1);
    EXPECT_NE(LastMessage().find(c.message), std::string::npos) << LastMessage();
    const auto r = InstallUpdates(o);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find(c.message), std::string::npos) << r.error;
    ExpectOldInstalled();
  }
  fs::remove_all(dir / "tmp");
}

// After a good download one file, link or the mark is changed; the install must refuse and install
// nothing.
TEST_F(UpdaterTest, InstallChecksEveryFileAgain) {
  auto o = Options();
  struct Case {
    const char* what;
    std::function<void()> plant;
    const char* message;
  } cases[] = {
      // The form of the mark of earlier versions, names only: not trusted.
      {"mark without sizes and digests",
       [&] { dir.Write("tmp/Corvane Halden/update_temp/Tarvio_ready", "Tarvio.exe\n"); }, "is not"},
      {"file changed after the download",
       [&] { dir.Write("tmp/Corvane Halden/update_temp/Tarvio.exe", "#!/bin/sh\necho planted\n"); },
       "size or SHA-256"},
      {"same size, other bytes",
       [&] {
         std::string bytes = ReadFile(o.updateFolder + "Tarvio.lng");
         // Flips the lowest bit of the first byte: the same size with another digest.
         bytes[0] ^= 1;
         dir.Write("tmp/Corvane Halden/update_temp/Tarvio.lng", bytes);
       },
       "size or SHA-256"},
      {"member replaced by a link",
       [&] {
         fs::remove(o.updateFolder + "images/b.png");
         // b.png becomes a link to a file of the program folder.
         fs::create_symlink(dir / "app/QXDB.xml", o.updateFolder + "images/b.png");
       },
       "symbolic link"},
      {"folder replaced by a link",
       [&] {
         // The real folder is moved aside and a link takes its place; the loop clears dir/moved
         // for the next case.
         fs::rename(o.updateFolder + "images", dir / "moved");
         fs::create_directory_symlink(dir / "moved", o.updateFolder + "images");
       },
       "not a folder of its own"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InstallOld();
    fs::remove_all(dir / "moved");
    TUpdater updater(o);
    ASSERT_EQ(updater.CheckForUpdates(true), 3);
    ASSERT_TRUE(updater.DownloadUpdates());
    c.plant();
    const auto r = InstallUpdates(o);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find(c.message), std::string::npos) << r.error;
    ExpectOldInstalled();  // nothing at all, not even the files that checked out
  }
}

TEST_F(UpdaterTest, LinksInTheUpdateFolderAreNeverFollowed) {
  // A link where the pictures' folder goes, and one where a file goes: the
  // links are replaced, what they point to stays untouched.
  auto o = Options();
  std::string error;
  // The folder has to exist before links can be placed in it.
  ASSERT_TRUE(PrepareUpdateFolder(o.updateFolder, &error)) << error;
  dir.Write("victim/keep.txt", "keep me");
  dir.Write("victim-file", "victim file");
  // Both links exist before the download starts.
  fs::create_directory_symlink(dir / "victim", o.updateFolder + "images");
  fs::create_symlink(dir / "victim-file", o.updateFolder + "Tarvio.lng");
  TUpdater updater(o);
  ASSERT_EQ(updater.CheckForUpdates(true), 3);
  ASSERT_TRUE(updater.DownloadUpdates()) << LastMessage();
  EXPECT_EQ(ReadFile(dir / "victim/keep.txt"), "keep me");
  EXPECT_FALSE(fs::exists(dir / "victim/a.png"));
  EXPECT_EQ(ReadFile(dir / "victim-file"), "victim file");
  // The download removed both links and wrote real entries in their place.
  EXPECT_FALSE(fs::is_symlink(o.updateFolder + "images"));
  EXPECT_FALSE(fs::is_symlink(o.updateFolder + "Tarvio.lng"));
  ASSERT_TRUE(InstallUpdates(o).ok);
  EXPECT_EQ(ReadFile(dir / "app/images/b.png"), newB);
  // Installing still leaves the former link target alone.
  EXPECT_EQ(ReadFile(dir / "victim/keep.txt"), "keep me");
}

// The download must fail once output passes the size the description announces, without unpacking
// all 64 MiB.
TEST_F(UpdaterTest, InflatingStopsAtTheAnnouncedSize) {
  // 64 MiB of zeros in a pack of some 64 KiB, announced as 26 bytes.
  const std::string bomb = Zlib(std::string(size_t(64) << 20, '\0'));
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
  } cases[] = {
      {"folder pack", {{"images.pack", Pack({{"a.png", Zlib(newA)}, {"b.png", bomb}})}}},
      {"file", {{"Tarvio.lng.z", bomb}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InstallOld();
    // The description is reset to the defaults for each case.
    ServeConfig({});
    for (const auto& [name, bytes] : c.files) Serve(name, bytes);
    TUpdater updater(Options());
    ASSERT_EQ(updater.CheckForUpdates(true), 3);
    EXPECT_FALSE(updater.DownloadUpdates());
    EXPECT_NE(LastMessage().find("unpacks to more than its"), std::string::npos) << LastMessage();
    EXPECT_FALSE(UpdateReady(Options()));
  }
}

TEST_F(UpdaterTest, SlowServersAndInsecureRedirects) {
  // 2 bytes a second keep the stall limit quiet; the overall limit ends it.
  auto o = Options();
  // The stall limit is raised so only totalTimeoutS can end the transfer.
  o.limits.stallTimeoutS = 30;
  o.limits.totalTimeoutS = 2;
  const auto start = std::chrono::steady_clock::now();
  // The last argument caps the body at 1 << 20 bytes.
  auto r = HttpGet(o.baseUrl + "/slow/x", o.proxy, o.limits, 1 << 20);
  EXPECT_FALSE(r.transferOk);
  EXPECT_NE(r.error.find("did not finish within 2 s"), std::string::npos) << r.error;
  // The bound of 8 s shows the 2 s limit cut the transfer short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));

  // An https server that sends the program to a plain http address.
  const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                          "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                          (dir / "key.pem") + "' -out '" + (dir / "cert.pem") + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  TServerProcess https({"/usr/bin/python3", std::string(TARVIO_SERVICES_TEST_DIR) + "/http_server.py", dir / "www",
                        "--cert", dir / "cert.pem", "--key", dir / "key.pem"});
  ASSERT_GT(https.Port(), 0);
  // The certificate is its own authority, so HttpGet accepts this server only through caFile.
  o.limits.caFile = dir / "cert.pem";
  o.limits.totalTimeoutS = 20;
  const std::string secure = "https://127.0.0.1:" + std::to_string(https.Port());
  const std::string file = std::string(kUpdatePath) + kUpdateConfigName;
  r = HttpGet(secure + file, o.proxy, o.limits, 1 << 20);
  ASSERT_TRUE(r.transferOk) << r.error;
  EXPECT_EQ(r.status, 200);
  // A redirect from https to https is followed.
  r = HttpGet(secure + "/redirect?to=" + secure + file, o.proxy, o.limits, 1 << 20);
  EXPECT_TRUE(r.transferOk && r.status == 200) << r.error;
  // A redirect from https to plain http fails the transfer.
  r = HttpGet(secure + "/redirect?to=" + o.baseUrl + file, o.proxy, o.limits, 1 << 20);
  EXPECT_FALSE(r.transferOk);
  EXPECT_NE(r.error.find("insecure one, which is refused"), std::string::npos) << r.error;
  // Plain to secure is fine.
  r = HttpGet(o.baseUrl + "/redirect?to=" + secure + file, o.proxy, o.limits, 1 << 20);
  EXPECT_TRUE(r.transferOk && r.status == 200) << r.error;
}

TEST_F(UpdaterTest, TheFinisherStartsAtExitOnlyAfterADownload) {
  // A stand-in for the command-line program that notes how it was started.
  const std::string program = dir.Write("bin/tarvio", "#!/bin/sh\necho \"$@\" > '" + (dir / "started") + "'\n");
  ::chmod(program.c_str(), 0755);
  auto& app = core::App();
  // With UpdateOnFinish false there is nothing to start, and the call still returns true.
  app.UpdateOnFinish = false;
  EXPECT_TRUE(FinishUpdateAtExit(program));
  // With it set, the finisher is started and the call returns without waiting for it.
  app.UpdateOnFinish = true;
  EXPECT_TRUE(FinishUpdateAtExit(program));
  for (int i = 0; i < 100 && !fs::exists(dir / "started"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The finisher is started with update install --after and the test's own process id.
  EXPECT_EQ(ReadFile(dir / "started"), "update install --after " + std::to_string(::getpid()) + "\n");
  // A finisher that cannot be started is said.
  EXPECT_FALSE(FinishUpdateAtExit(dir / "bin/missing", "finisher failed"));
  // The second argument is the message shown when the finisher cannot start.
  EXPECT_EQ(LastMessage(), "finisher failed");
  // Set back for later tests.
  app.UpdateOnFinish = false;
}

}  // namespace
