/*
 * Tests the menu access at four levels: judging a single access value, the renewal procedure run
 * against a scripted line and dialog, TMenuAccess with its 20-second resend timer against a
 * simulated instrument on a line, and the replies of the simulated locked instrument itself. In an
 * access value the low byte FE asks for a code, FD means blocked, FF means refused, and smaller
 * values are access levels; the high byte counts the wrong codes. The scripted classes record what
 * was sent and asked, so each case can compare both the result and the exchange that led to it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>

#include "access/MenuAccess.h"
#include "core/AppInfo.h"
#include "core/TextIds.h"
#include "core/UserInterface.h"
#include "link/QXComm.h"
#include "sim/Instrument.h"
#include "sim/MenuImage.h"
#include "sim/SimLine.h"

namespace tarvio::test {
namespace {

using access::TMenuAccessChoice;
namespace text = core::text::access;

// Expected messages come from the loaded language texts, so the tests hold in any language.
std::string Text(uint32_t id) { return core::App().Text(id); }

// The first flag changes how FE and unknown values are judged: on a first query FE silently opens
// the dialog and 0x0007 is neither accepted nor refused, while later FE reports the wrong code
// with the tries left and 0x0007 is refused as unexpected.
TEST(MenuAccess, AccessValuesAreJudged) {
  const std::string wrong = Text(text::MenuAccessWrongCode), blocked = Text(text::MenuAccessBlocked);
  const std::string tries = Text(text::MenuAccessTries);
  struct {
    int32_t value;
    bool first, accepted, refused;
    std::string message;
  } cases[] = {
      {0x0003, false, true, false, ""},  // level 3
      {0x0000, true, true, false, ""},
      {0x01FE, false, false, false, wrong + "\n" + tries + " 2"},  // a wrong code, two tries left
      {0x01FE, true, false, false, ""},                           // the dialog opens
      {0x00FD, true, false, true, blocked},
      {0x03FD, false, false, true, wrong + "\n" + blocked},
      {0x00FF, true, false, true, Text(text::MenuAccessRefused)},
      {0x00FF, false, false, true, Text(text::MenuAccessRefused)},
      {0x0007, true, false, false, ""},
      {0x0007, false, false, true, Text(text::MenuAccessUnexpected)},
  };
  for (const auto& c : cases) {
    const auto j = access::JudgeAccessValue(c.value, c.first);
    EXPECT_EQ(j.accepted, c.accepted) << std::hex << c.value << " " << c.first;
    EXPECT_EQ(j.refused, c.refused) << std::hex << c.value << " " << c.first;
    EXPECT_EQ(j.message, c.message) << std::hex << c.value << " " << c.first;
  }
  // The remaining tries are 3 minus the high byte, never below 0: 0x02FE gives 1 and 0x09FD gives
  // 0.
  EXPECT_EQ(access::RemainingTries(0x0000), 3);
  EXPECT_EQ(access::RemainingTries(0x02FE), 1);
  EXPECT_EQ(access::RemainingTries(0x09FD), 0);
}

// An instrument's answers in order, and the codes it was sent.
class TScriptedLine : public access::IMenuAccessLine {
 public:
  // Each code sent is recorded in order; once the scripted answers run out, -1 is returned.
  int32_t CheckMenuAccess(int32_t code) override {
    sent.push_back(code);
    if (answers.empty()) return -1;
    const int32_t v = answers.front();
    answers.pop_front();
    return v;
  }
  int32_t AccessCode() const override { return code_; }
  void SetAccessCode(int32_t code) override { code_ = code; }
  std::deque<int32_t> answers;
  std::vector<int32_t> sent;
  // Starts at -1, meaning no held code; it is public so that a case can preset a held code.
  int32_t code_ = -1;
};

class TQueuedChoices : public access::IMenuAccessPrompt {
 public:
  // Each tries line is recorded, so lines.size() counts how often the dialog opened; once the
  // choices run out, nullopt is returned, which the renewal takes as a cancel.
  std::optional<TMenuAccessChoice> Ask(int32_t, const std::string& triesLine) override {
    lines.push_back(triesLine);
    if (choices.empty()) return std::nullopt;
    auto c = choices.front();
    choices.pop_front();
    return c;
  }
  std::deque<TMenuAccessChoice> choices;
  std::vector<std::string> lines;
};

// A first renewal sends -1 before any dialog. A user-menu choice is sent as -2, and the held code
// becomes the one that was accepted. In "wrong codes to the block" the fourth choice is never used
// because 0x03FD ends the procedure, and after a refused renewal the held code stays as it was.
TEST(MenuAccess, RenewalRunsTheDialogOnlyWhenACodeIsNeeded) {
  core::TScriptedUI ui;
  core::SetUI(&ui);
  const std::string tries = Text(text::MenuAccessTries);
  struct {
    const char* what;
    bool firstTime;
    int32_t held;
    std::deque<int32_t> answers;
    std::deque<TMenuAccessChoice> choices;
    bool ok;
    int32_t level, code;
    std::vector<int32_t> sent;
    size_t asked;
  } cases[] = {
      {"no access control", true, -1, {-1}, {}, true, -1, -1, {-1}, 0},
      {"granted at once", true, -1, {0x0002}, {}, true, 2, -1, {-1}, 0},
      {"blocked before the dialog", true, -1, {0x00FD}, {{false, 1234}}, false, 0xFD, -1, {-1}, 0},
      {"refused before the dialog", true, -1, {0x00FF}, {}, false, 0xFF, -1, {-1}, 0},
      {"the right code", true, -1, {0x00FE, 0x0002}, {{false, 1234}}, true, 2, 1234, {-1, 1234}, 1},
      {"the user menu is FFFE", true, -1, {0x00FE, 0x0000}, {{true, 0}}, true, 0, -2, {-1, -2}, 1},
      {"a wrong code, then the right one", true, -1, {0x00FE, 0x01FE, 0x0003}, {{false, 1}, {false, 1234}}, true,
       3, 1234, {-1, 1, 1234}, 2},
      {"wrong codes to the block", true, -1, {0x00FE, 0x01FE, 0x02FE, 0x03FD},
       {{false, 1}, {false, 2}, {false, 3}, {false, 1234}}, false, 0xFE, -1, {-1, 1, 2, 3}, 3},
      {"cancelled", true, -1, {0x00FE}, {}, false, 0xFE, -1, {-1}, 1},
      {"renewed with the held code", false, 1234, {0x0002}, {}, true, 2, 1234, {1234}, 0},
      {"a renewal the instrument forgot", false, 1234, {0x00FE}, {}, false, 0xFE, 1234, {1234}, 1},
  };
  for (const auto& c : cases) {
    TScriptedLine line;
    line.code_ = c.held;
    line.answers = c.answers;
    TQueuedChoices prompt;
    prompt.choices = c.choices;
    // The value -7 shows whether the level was written; it is checked only on success.
    int32_t level = -7;
    EXPECT_EQ(access::RenewMenuAccess(line, level, c.firstTime, prompt), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(level, c.level) << c.what;
    }
    EXPECT_EQ(line.AccessCode(), c.code) << c.what;
    EXPECT_EQ(line.sent, c.sent) << c.what;
    EXPECT_EQ(prompt.lines.size(), c.asked) << c.what;
  }
  // The dialog's tries line follows the instrument's count.
  TScriptedLine line;
  // FE with no wrong code gives "3" on the first dialog and 0x01FE gives "2" on the second; the
  // second dialog then finds no choice left, so the renewal fails as cancelled.
  line.answers = {0x00FE, 0x01FE};
  TQueuedChoices prompt;
  prompt.choices = {{false, 1}};
  int32_t level = 0;
  EXPECT_FALSE(access::RenewMenuAccess(line, level, true, prompt));
  EXPECT_EQ(prompt.lines, (std::vector<std::string>{tries + " 3", tries + " 2"}));
  core::SetUI(nullptr);
}

// The simulated instrument with its access code, on a line of its own.
class MenuAccessSim : public ::testing::Test {
 protected:
  // The simulated profile gets access code 4321 and level 2, which the tests below send and
  // expect; Start and Connect return 0 on success.
  void SetUp() override {
    core::SetUI(&ui);
    auto profile = sim::LoadProfile(std::string(TARVIO_SOURCE_DATA_DIR) + "/profiles/uni.prof");
    profile.accessCode = 4321;
    profile.accessLevel = 2;
    line.AddInstrument(profile, 1);
    ASSERT_EQ(line.Start({}), 0);
    ASSERT_EQ(comm.Connect(line.Path(), 9600, true, 0, 1, link::TDeviceMode::Standard), 0);
  }
  void TearDown() override { core::SetUI(nullptr); }

  core::TScriptedUI ui;
  sim::TSimLine line;
  link::TQXComm comm;
};

TEST_F(MenuAccessSim, TheCodeIsSentAgainEvery20SecondsAndTheMenuLockedAtTheEnd) {
  using namespace std::chrono_literals;
  const auto t0 = access::TMenuAccess::Clock::now();
  {
    access::TMenuAccess menu(comm);
    TQueuedChoices prompt;
    prompt.choices = {{false, 4321}};
    ASSERT_TRUE(menu.Open(prompt, t0));
    EXPECT_EQ(menu.Level(), 2);
    EXPECT_EQ(menu.AccessCode(), 4321);
    EXPECT_TRUE(menu.TimerRunning());
    EXPECT_EQ(line.CountRequests("~99a7F10E1"), 1u);  // 4321 = 0x10E1
    // At 19999 ms nothing is resent, and at 20 s the code goes out again. The tick at 30 s sends
    // nothing, since the next resend falls 20 s after the previous one.
    menu.Tick(t0 + 19999ms);
    EXPECT_EQ(line.CountRequests("~99a7F10E1"), 1u);
    menu.Tick(t0 + 20s);
    menu.Tick(t0 + 30s);
    EXPECT_EQ(line.CountRequests("~99a7F10E1"), 2u);
    // Storing stops the timer and sends the code before and after.
    menu.BeforeStore();
    EXPECT_FALSE(menu.TimerRunning());
    // With the timer stopped the tick sends nothing, so the third request is the one sent by
    // BeforeStore.
    menu.Tick(t0 + 60s);
    EXPECT_EQ(line.CountRequests("~99a7F10E1"), 3u);
    EXPECT_TRUE(menu.AfterStore(prompt, t0 + 61s));
    EXPECT_EQ(line.CountRequests("~99a7F10E1"), 4u);
    EXPECT_TRUE(menu.TimerRunning());
    EXPECT_EQ(line.CountRequests("~99a7FFFFF"), 1u);
  }
  // The end locks the menu again.
  EXPECT_EQ(line.CountRequests("~99a7FFFFF"), 2u);
}

TEST_F(MenuAccessSim, TheUserMenuSendsFFFEAndWrongCodesCountDownToTheBlock) {
  {
    access::TMenuAccess menu(comm);
    TQueuedChoices prompt;
    prompt.choices = {{true, 0}};
    ASSERT_TRUE(menu.Open(prompt));
    EXPECT_EQ(menu.Level(), 0);
    EXPECT_EQ(line.CountRequests("~99a7FFFFE"), 1u);
  }
  // After the menu is closed, each wrong code raises the count in the high byte until the third
  // one blocks the instrument with 0x03FD.
  for (int32_t expected : {0x01FE, 0x02FE, 0x03FD}) {
    EXPECT_EQ(comm.Memory().CheckMenuAccess(1), expected);
  }
  // Blocked for good: the right code and the user menu are refused too.
  EXPECT_EQ(comm.Memory().CheckMenuAccess(4321), 0x03FD);
  EXPECT_EQ(comm.Memory().CheckMenuAccess(-2), 0x03FD);
  access::TMenuAccess menu(comm);
  TQueuedChoices prompt;
  prompt.choices = {{false, 4321}};
  // Opening a blocked instrument fails without asking for a code, and shows only the blocked text.
  EXPECT_FALSE(menu.Open(prompt));
  EXPECT_TRUE(prompt.lines.empty());
  ASSERT_FALSE(ui.Messages().empty());
  EXPECT_EQ(ui.Messages().back().text, Text(text::MenuAccessBlocked));
}

}  // namespace
}  // namespace tarvio::test

namespace tarvio::test {
namespace {

// The locked demo instrument refuses stores until a code or the user menu
// opened its menu, and again once it is locked.
TEST(SimMenuAccess, StoresWaitForTheAccess) {
  // userMenuLevel -1 removes the user menu, so FFFE is answered with 00FF. The write command ends
  // with the EEPROM type as two hex digits, which fits within the 16-byte buffer.
  auto profile = sim::LoadProfile(std::string(TARVIO_SOURCE_DATA_DIR) + "/profiles/locked.prof");
  profile.userMenuLevel = -1;
  sim::TInstrument inst(profile, 1);
  ASSERT_NE(inst.MenuImage(), nullptr);
  char write[16];
  std::snprintf(write, sizeof write, "~99W001055%.2X", static_cast<unsigned>(inst.MenuImage()->EepromType()));
  struct {
    const char* command;
    const char* reply;
  } steps[] = {
      {write, "?"},                  // locked from the start
      {"~99a7FFFFE", ">00FF"},       // this one has no user menu
      {write, "?"},
      {"~99a7F04D2", ">0002"},       // 1234: level 2
      {write, "!55"},
      {"~99a7F0001", ">01FE"},       // a wrong code locks it again
      {write, "?"},
      {"~99a7F04D2", ">0002"},       // the right code clears the count
      {"~99a7FFFFF", ">00FE"},       // the end of the work locks it
      {write, "?"},
      {"~99a7F12", "?"},
  };
  for (const auto& s : steps) EXPECT_EQ(inst.Respond(s.command).value_or("<none>"), s.reply) << s.command;
}

}  // namespace
}  // namespace tarvio::test
