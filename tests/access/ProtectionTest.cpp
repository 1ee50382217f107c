/*
 * Tests the program protection: a saved password with a list of protected rights, read at the
 * start of each run, then asked for by CheckAccess through a prompt the test fills. The fixture
 * gives the protection a scripted UI and a TQueuedPrompt. StartRun saves the record through a
 * second instance and then reloads the fixture's instance, as a fresh run would. Later tests cover
 * removing the password, file modes, a missing or damaged record, a folder that cannot be made,
 * and how rights map to words and numbers.
 */
#include <gtest/gtest.h>

#include <deque>
#include <sys/stat.h>

#include "TempDir.h"
#include "access/Protection.h"
#include "core/AppInfo.h"
#include "core/TextIds.h"
#include "core/UserInterface.h"

namespace tarvio::test {
namespace {

using access::TPasswordAnswer;
using access::TPasswordRequest;
namespace right = access::right;

// Answers the password dialog from a queue (cancel when it is empty) and
// keeps what was asked.
class TQueuedPrompt : public access::IPasswordPrompt {
 public:
  // The request is stored before the queue is checked, so the tests also see dialogs that were
  // cancelled.
  std::optional<TPasswordAnswer> Ask(const TPasswordRequest& request) override {
    asked.push_back(request);
    if (answers.empty()) return std::nullopt;
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
  std::deque<TPasswordAnswer> answers;
  std::vector<TPasswordRequest> asked;
};

class ProtectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::SetUI(&ui);
    protection.SetPrompt(&prompt);
  }
  // Clears the global UI pointer so it never points at the fixture's ui after the fixture is gone.
  void TearDown() override { core::SetUI(nullptr); }
  // A protection saved with this password and rights, loaded as a new run does.
  void StartRun(const std::string& password, std::vector<uint32_t> rights) {
    // The record is written by a separate instance, so the fixture's protection only learns of it
    // through LoadAccessInfo.
    access::TProgramProtection setup(file);
    ASSERT_TRUE(setup.SetPassword(password, rights));
    ASSERT_TRUE(protection.LoadAccessInfo());
  }
  size_t Errors(uint32_t text) const {
    size_t n = 0;
    // A bool adds 0 or 1, so this counts the messages whose text equals the application's text for
    // that id.
    for (const auto& m : ui.Messages()) n += m.text == core::App().Text(text);
    return n;
  }

  TTempDir dir;
  std::string file = dir / "etc/tarvio/access";
  core::TScriptedUI ui;
  TQueuedPrompt prompt;
  // Declared after file, so file already holds the path when protection is built from it.
  access::TProgramProtection protection{file};
};

TEST_F(ProtectionTest, AProtectedFunctionAsksOnceARun) {
  StartRun("s3cret", {right::Setup});
  // Not protected: no question.
  EXPECT_TRUE(protection.CheckAccess(right::Measurement, true));
  EXPECT_TRUE(prompt.asked.empty());
  // Protected: without asking refused, asking takes the password.
  EXPECT_FALSE(protection.CheckAccess(right::Setup, false));
  prompt.answers.push_back({"s3cret", false});
  EXPECT_TRUE(protection.CheckAccess(right::Setup, true));
  ASSERT_EQ(prompt.asked.size(), 1u);
  EXPECT_TRUE(prompt.asked[0].offersUnblockAll);
  EXPECT_NE(prompt.asked[0].objectLine.find(access::RightName(right::Setup)), std::string::npos);
  // Unlocked for the rest of the run, the protection stays in force.
  EXPECT_TRUE(protection.CheckAccess(right::Setup, true));
  EXPECT_EQ(prompt.asked.size(), 1u);
  EXPECT_TRUE(protection.Active());
  // Once a run has unlocked one right, Any is still refused without asking, because the protection
  // stays active.
  EXPECT_FALSE(protection.CheckAccess(right::Any, false));
  // The next run locks it again.
  ASSERT_TRUE(protection.LoadAccessInfo());
  EXPECT_FALSE(protection.CheckAccess(right::Setup, false));
}

TEST_F(ProtectionTest, UnblockAllAndTheWholeProgramEndTheProtectionForTheRun) {
  StartRun("pw", {right::Firmware, right::Scripts});
  prompt.answers.push_back({"pw", true});
  EXPECT_TRUE(protection.CheckAccess(right::Firmware, true));
  EXPECT_FALSE(protection.Active());
  EXPECT_TRUE(protection.CheckAccess(right::Scripts, false));

  StartRun("pw", {right::Program});
  // Program gives no unblock-all choice, and unlocking it switches the whole protection off
  // anyway.
  prompt.answers.push_back({"pw", false});  // no choice for the whole program: all
  EXPECT_TRUE(protection.CheckAccess(right::Program, true));
  EXPECT_FALSE(prompt.asked.back().offersUnblockAll);
  EXPECT_FALSE(protection.Active());
}

TEST_F(ProtectionTest, ThreeWrongPasswordsARunThenEveryMismatchCancels) {
  StartRun("right", {right::Firmware, right::Settings});
  // The fourth answer is never taken, because the check gives up after the third wrong password.
  prompt.answers = {{"wrong1"}, {"wrong2"}, {"wrong3"}, {"right"}};
  EXPECT_FALSE(protection.CheckAccess(right::Firmware, true));
  EXPECT_EQ(prompt.asked.size(), 3u);
  EXPECT_EQ(prompt.asked.back().attempt, 3);
  EXPECT_EQ(Errors(core::text::access::PasswordWrong), 3u);
  // The count is the run's: one more mismatch closes the next dialog...
  prompt.answers = {{""}, {"right"}};
  EXPECT_FALSE(protection.CheckAccess(right::Settings, true));
  EXPECT_EQ(prompt.answers.size(), 1u);
  // ... and the right password still opens it.
  EXPECT_TRUE(protection.CheckAccess(right::Settings, true));
}

TEST_F(ProtectionTest, AnEmptyPasswordRemovesTheProtection) {
  StartRun("pw", {right::Firmware});
  EXPECT_TRUE(protection.IsProtected(right::Firmware));
  ASSERT_TRUE(protection.SetPassword("", {right::Firmware, right::Scripts}));
  EXPECT_FALSE(protection.HasPassword());
  EXPECT_FALSE(protection.IsProtected(right::Firmware));
  EXPECT_TRUE(protection.CheckAccess(right::Firmware, false));
  ASSERT_TRUE(protection.LoadAccessInfo());
  EXPECT_FALSE(protection.HasPassword());
  EXPECT_TRUE(protection.ProtectedRights().empty());
}

TEST_F(ProtectionTest, TheRecordIsWrittenReadableByAllAndReadBack) {
  StartRun("pw", {right::Scripts, right::AccessSetup, right::Firmware});
  // The expected numbers come back in ascending order.
  EXPECT_EQ(protection.ProtectedRights(), (std::vector<uint32_t>{1, 0x400, 0x600}));
  EXPECT_TRUE(protection.Active());
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Expects 0644 on the record and 0755 on its folder, so other users can read it but not change
  // it.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((dir / "etc/tarvio").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // No test file left beside it.
  EXPECT_TRUE(protection.CanStoreAccessInfo());
  // The store check must not leave a file with the .test suffix next to the record.
  EXPECT_NE(::stat((file + ".test").c_str(), &st), 0);
}

TEST_F(ProtectionTest, NothingStoredMeansNoProtection) {
  EXPECT_TRUE(protection.LoadAccessInfo());
  EXPECT_FALSE(protection.Active());
  EXPECT_FALSE(protection.Damaged());
  EXPECT_TRUE(protection.CheckAccess(right::Any, false));
  EXPECT_TRUE(ui.Messages().empty());
}

TEST_F(ProtectionTest, ADamagedRecordSwitchesTheProtectionOffAndSaysSo) {
  StartRun("pw", {right::Firmware});
  const std::string good = ReadFile(file);
  // Three forms of damage: text that does not decode, the good text cut in half, and a correctly
  // encoded record with one extra character after it.
  for (const std::string& damaged : {std::string("####"), good.substr(0, good.size() / 2) + "\n",
                                     access::EncodeAccessText(access::BuildAccessRecord({}) + "x")}) {
    dir.Write("etc/tarvio/access", damaged);
    EXPECT_FALSE(protection.LoadAccessInfo()) << damaged;
    EXPECT_TRUE(protection.Damaged());
    EXPECT_FALSE(protection.Active());
    EXPECT_TRUE(protection.CheckAccess(right::Firmware, false));
    ASSERT_FALSE(ui.Messages().empty());
    EXPECT_NE(ui.Messages().back().text.find("unauthorized manipulation"), std::string::npos);
    // Nothing is written back.
    EXPECT_EQ(ReadFile(file), damaged);
  }
}

TEST_F(ProtectionTest, AFolderThatCannotBeMadeCannotStore) {
  // A plain file sits where the folder should be, so the folder for the record cannot be created.
  dir.Write("plain", "a file, not a folder");
  access::TProgramProtection blocked(dir / "plain/access");
  std::string error;
  EXPECT_FALSE(blocked.CanStoreAccessInfo(&error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(blocked.SetPassword("pw", {right::Firmware}, &error));
}

TEST(ProtectionRights, WordsAndNumbersName) {
  EXPECT_EQ(access::RightOfWord("firmware"), right::Firmware);
  EXPECT_EQ(access::RightOfWord("0x300"), right::Setup);
  // 1280 is 0x500 written in decimal.
  EXPECT_EQ(access::RightOfWord("1280"), right::Measurement);
  // Numbers that are not rights, negative numbers and partial words all give no right.
  EXPECT_FALSE(access::RightOfWord("0x301"));
  EXPECT_FALSE(access::RightOfWord("-1"));
  EXPECT_FALSE(access::RightOfWord("firm"));
  // An unknown number gives an empty name.
  EXPECT_EQ(access::RightName(0x999), "");
}

}  // namespace
}  // namespace tarvio::test
