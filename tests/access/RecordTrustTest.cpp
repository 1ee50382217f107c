// Where the program protection's record is believed: only where nobody but
// root could have written or removed it. A table of layouts, each read by
// root or by a second user (nobody): believed, damaged (protection off, as
// installations rely on), or locked (every function, for every right).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "SecondUser.h"
#include "TempDir.h"
#include "access/Protection.h"
#include "core/UserInterface.h"
#include "platform/Folders.h"
#include "platform/TrustedPath.h"

namespace tarvio::test {
namespace {

namespace right = access::right;

enum TOutcome { Believed = 0, NothingStored = 1, Damaged = 2, Locked = 3 };

// What a run makes of the record: the outcome as a number a child can exit with.
int Load(const std::string& file) {
  access::TProgramProtection p(file);
  p.LoadAccessInfo();
  if (p.Locked()) {
    // Locked means nothing at all is allowed, and nobody is asked.
    for (const int64_t r : {int64_t(right::Program), int64_t(right::Setup), int64_t(right::Scripts)})
      if (p.CheckAccess(r, true)) return 10;
    return Locked;
  }
  if (p.Damaged()) return Damaged;
  if (p.Active()) return Believed;
  return NothingStored;
}

class RecordTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanBecomeNobody()) GTEST_SKIP() << "needs root to own the record and to become nobody";
    core::SetUI(&ui);
    ::chmod(dir.Path().c_str(), 0755);  // the second user reaches the folders below
    ASSERT_TRUE(access::TProgramProtection(file).SetPassword("pw", {right::Setup}));
  }
  void TearDown() override { core::SetUI(nullptr); }

  TTempDir dir;
  std::string folder = dir / "etc/tarvio";
  std::string file = folder + "/access";
  core::TScriptedUI ui;
};

TEST_F(RecordTrustTest, TheRecordIsBelievedOnlyWhereRootAloneCouldHaveWrittenIt) {
  const unsigned nobody = NobodyUid();
  struct TCase {
    const char* name;
    std::function<void(const std::string& folder, const std::string& file)> change;
    bool asNobody;
    TOutcome expected;
  };
  const TCase cases[] = {
      {"root's record", [](auto&, auto&) {}, false, Believed},
      {"root's record read by another user", [](auto&, auto&) {}, true, Believed},
      {"record owned by another user", [&](auto&, auto& f) { ASSERT_EQ(::chown(f.c_str(), nobody, 0), 0); }, false,
       Locked},
      {"record writable by its group", [](auto&, auto& f) { ::chmod(f.c_str(), 0664); }, false, Locked},
      {"folder writable by its group", [](auto& d, auto&) { ::chmod(d.c_str(), 0775); }, false, Locked},
      {"a folder above owned by another user",
       [&](auto& d, auto&) { ASSERT_EQ(::chown((d + "/..").c_str(), nobody, 0), 0); }, false, Locked},
      {"record is a symbolic link",
       [](auto& d, auto& f) {
         ::rename(f.c_str(), (d + "/real").c_str());
         ASSERT_EQ(::symlink("real", f.c_str()), 0);
       },
       false, Locked},
      {"folder is a symbolic link",
       [](auto& d, auto&) {
         ::rename(d.c_str(), (d + "-real").c_str());
         ASSERT_EQ(::symlink((d + "-real").c_str(), d.c_str()), 0);
       },
       false, Locked},
      {"record unreadable by the user", [](auto&, auto& f) { ::chmod(f.c_str(), 0600); }, true, Locked},
      {"folder closed to the user (made under umask 077)", [](auto& d, auto&) { ::chmod(d.c_str(), 0700); }, true,
       Locked},
      {"damaged record", [](auto&, auto& f) { ::truncate(f.c_str(), 10); }, true, Damaged},
      {"missing record", [](auto&, auto& f) { ::unlink(f.c_str()); }, true, NothingStored},
      {"missing record in a folder another user owns",
       [&](auto& d, auto& f) {
         ::unlink(f.c_str());
         ASSERT_EQ(::chown(d.c_str(), nobody, 0), 0);
       },
       false, Locked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TTempDir round;
    ::chmod(round.Path().c_str(), 0755);
    const std::string d = round / "etc/tarvio";
    const std::string f = d + "/access";
    ASSERT_TRUE(std::filesystem::create_directories(d));
    std::filesystem::copy_file(file, f);
    ::chmod(d.c_str(), 0755);
    ::chmod((round / "etc").c_str(), 0755);
    c.change(d, f);
    const int outcome = c.asNobody ? AsNobody([&] { return Load(f); }) : Load(f);
    EXPECT_EQ(outcome, c.expected);
  }
}

TEST_F(RecordTrustTest, ALockedRecordSaysWhyAndWhoCanMendIt) {
  ::chmod(folder.c_str(), 0775);
  access::TProgramProtection p(file);
  EXPECT_FALSE(p.LoadAccessInfo());
  ASSERT_TRUE(p.Locked());
  EXPECT_NE(p.LockReason().find("cannot be read (" + folder + " may be written by its group)"), std::string::npos)
      << p.LockReason();
  EXPECT_NE(p.LockReason().find("Only root can mend it"), std::string::npos);
  ASSERT_FALSE(ui.Messages().empty());
  EXPECT_EQ(ui.Messages().back().text, p.LockReason());
  // Root writing the protection again mends the modes and unlocks it.
  ASSERT_TRUE(p.SetPassword("pw", {right::Setup}));
  EXPECT_EQ(Load(file), Believed);
}

TEST_F(RecordTrustTest, TheRecordIsWrittenReadableByAllWhateverTheUmask) {
  const mode_t was = ::umask(077);
  TTempDir fresh;
  ::chmod(fresh.Path().c_str(), 0755);
  const std::string f = fresh / "etc/tarvio/access";
  const bool saved = access::TProgramProtection(f).SetPassword("pw", {right::Setup});
  ::umask(was);
  ASSERT_TRUE(saved);
  struct stat st {};
  ASSERT_EQ(::stat((fresh / "etc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((fresh / "etc/tarvio").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(AsNobody([&] { return Load(f); }), Believed);
}

// TARVIO_MACHINE_DIR moves the record only where root alone writes, and for
// other users only to a folder that holds a sound record.
TEST_F(RecordTrustTest, AnOverrideIsIgnoredWhereItCouldSwitchTheProtectionOff) {
  const std::string standard = std::string(platform::kMachineConfigFolder) + "access";
  const unsigned nobody = NobodyUid();
  const std::string own = dir.Path() + "/own";
  std::filesystem::create_directories(own);
  ASSERT_EQ(::chown(own.c_str(), nobody, 0), 0);
  const std::string empty = dir.Path() + "/empty";
  std::filesystem::create_directories(empty);
  ::chmod(empty.c_str(), 0755);
  dir.Write("damaged/access", "####\n");
  ::chmod((dir / "damaged").c_str(), 0755);
  struct TCase {
    std::string folder;
    bool asNobody;
    bool honoured;
  };
  const TCase cases[] = {
      {folder, false, true},     {folder, true, true},     // the record root wrote
      {own, false, false},       {own, true, false},       // a folder another user owns
      {empty, false, true},      {empty, true, false},     // root may start a new record; others may not use none
      {dir / "damaged", true, false},                      // nor a damaged one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder + (c.asNobody ? " as nobody" : " as root"));
    ::setenv("TARVIO_MACHINE_DIR", c.folder.c_str(), 1);
    const auto chosen = [&] {
      std::string warning;
      const std::string f = access::AccessFileName(&warning);
      if (f == standard && warning.find("TARVIO_MACHINE_DIR is ignored") != std::string::npos) return 1;
      return f == platform::WithSlash(c.folder) + "access" && warning.empty() ? 0 : 2;
    };
    EXPECT_EQ(c.asNobody ? AsNobody(chosen) : chosen(), c.honoured ? 0 : 1);
  }
  ::unsetenv("TARVIO_MACHINE_DIR");
}

}  // namespace
}  // namespace tarvio::test
