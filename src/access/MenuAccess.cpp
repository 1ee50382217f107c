/*
 * Interprets the instrument's menu access values and runs the access code dialog. RenewMenuAccess
 * sends one query, judges the reply with JudgeAccessValue, and when a code is needed asks the
 * prompt repeatedly until the instrument accepts, refuses or the user cancels. TMenuAccess holds
 * one connection's code and level: Open does the first renewal, Tick resends the code, BeforeStore
 * and AfterStore surround a store, and Close sends the no-code query that locks the menu again.
 */
#include "access/MenuAccess.h"

#include <algorithm>

#include "core/AppInfo.h"
#include "core/Log.h"
#include "core/TextIds.h"
#include "core/UserInterface.h"
#include "link/QXComm.h"

namespace tarvio::access {

namespace {

constexpr int32_t kBlocked = 253;
constexpr int32_t kWrongCode = 254;
constexpr int32_t kRefused = 255;
constexpr int32_t kHighestLevel = 3;

std::string Text(uint32_t id) { return core::App().Text(id); }

std::string TriesLine(int32_t accessValue) {
  return Text(core::text::access::MenuAccessTries) + " " + std::to_string(RemainingTries(accessValue));
}

}  // namespace

int RemainingTries(int32_t accessValue) {
  // An instrument that counts past the block still has none left.
  return std::max(0, kAccessTries - ((accessValue >> 8) & 0xFF));
}

TAccessJudgement JudgeAccessValue(int32_t accessValue, bool first) {
  using namespace core::text::access;
  // Only the low byte decides the outcome; the high byte only counts wrong codes.
  const int32_t a = accessValue & 0xFF;
  TAccessJudgement j;
  if (a <= kHighestLevel) {
    j.accepted = true;
  } else if (a == kBlocked) {
    j.refused = true;
    j.message = first ? Text(MenuAccessBlocked) : Text(MenuAccessWrongCode) + "\n" + Text(MenuAccessBlocked);
  } else if (a == kWrongCode) {
    // On the first query a wrong code is neither accepted nor refused, so the dialog opens without
    // an error.
    if (!first) j.message = Text(MenuAccessWrongCode) + "\n" + TriesLine(accessValue);
  } else if (a == kRefused) {
    j.refused = true;
    j.message = Text(MenuAccessRefused);
  } else if (!first) {
    j.refused = true;
    j.message = Text(MenuAccessUnexpected);
  }
  return j;
}

bool RenewMenuAccess(IMenuAccessLine& line, int32_t& level, bool firstTime, IMenuAccessPrompt& prompt) {
  // The first time no code is held yet, so the code-less query is sent; a renewal resends the code
  // that was accepted before.
  const int32_t v = line.CheckMenuAccess(firstTime ? kNoAccessCode : line.AccessCode());
  level = v;
  // A negative value means the instrument has no access control. On a renewal any granted level
  // passes directly, without judging or showing anything.
  if (v < 0 || (!firstTime && v <= kHighestLevel)) return true;
  // The menu access dialog: the first value is judged before it shows.
  const TAccessJudgement initial = JudgeAccessValue(v, true);
  if (!initial.message.empty()) core::UI().ShowError(initial.message);
  if (initial.refused) return false;
  if (initial.accepted) return true;
  int32_t shown = v;
  for (;;) {
    const auto choice = prompt.Ask(shown, TriesLine(shown));
    if (!choice) return false;
    // The user menu sends its own code; a typed code is clamped into 0..9999 before it is sent.
    const int32_t code = choice->userMenu ? kUserMenuCode : std::clamp(choice->code, 0, kMaxAccessCode);
    const int32_t answer = line.CheckMenuAccess(code);
    // An instrument that turns out to have no access control is treated as granting access.
    const TAccessJudgement j = answer < 0 ? TAccessJudgement{true, false, ""} : JudgeAccessValue(answer, false);
    if (j.accepted) {
      level = answer;
      // The code is kept only after the instrument accepted it, so Tick and later renewals resend
      // a working code.
      line.SetAccessCode(code);
      return true;
    }
    if (!j.message.empty()) core::UI().ShowError(j.message);
    if (j.refused) return false;
    // The next prompt shows the latest value, so its tries line counts down.
    shown = answer;
  }
}

TMenuAccess::TMenuAccess(link::TQXComm& comm) : comm_(comm) {}

TMenuAccess::~TMenuAccess() {
  try {
    // Close talks to the instrument and may throw; it is caught here so the destructor never
    // throws.
    Close();
  } catch (const std::exception& e) {
    // The line may be gone; the instrument then locks itself.
    core::App().Log(std::string("Locking the menu access failed: ") + e.what(), core::LogKind::Error);
  }
}

int32_t TMenuAccess::CheckMenuAccess(int32_t code) { return comm_.Memory().CheckMenuAccess(code); }

bool TMenuAccess::Open(IMenuAccessPrompt& prompt, Clock::time_point now) {
  int32_t level = -1;
  if (!RenewMenuAccess(*this, level, true, prompt)) return false;
  opened_ = true;
  level_ = level;
  if (level_ >= 0) comm_.RememberProductNumber();
  // The timer runs only when the dialog stored an accepted code; access granted without a code has
  // nothing to resend.
  timerRunning_ = code_ != kNoAccessCode;
  lastSent_ = now;
  return true;
}

void TMenuAccess::Tick(Clock::time_point now) {
  // With the 20 s period, a tick 19 s after the last send does nothing and one at 20 s sends.
  if (!timerRunning_ || now - lastSent_ < kAccessRenewPeriod) return;
  lastSent_ = now;
  CheckMenuAccess(code_);
}

void TMenuAccess::BeforeStore() {
  timerWasRunning_ = timerRunning_;
  timerRunning_ = false;
  // The code goes once more right before the store, but only while a level is granted.
  if (opened_ && level_ >= 0) CheckMenuAccess(code_);
}

bool TMenuAccess::AfterStore(IMenuAccessPrompt& prompt, Clock::time_point now) {
  // Without a successful Open there is no access to renew.
  if (!opened_) return false;
  int32_t level = level_;
  if (!RenewMenuAccess(*this, level, false, prompt)) return false;
  level_ = level;
  // Restores whatever BeforeStore saw, so a timer that was off stays off.
  timerRunning_ = timerWasRunning_;
  lastSent_ = now;
  return true;
}

void TMenuAccess::Close() {
  timerRunning_ = false;
  if (!opened_) return;
  opened_ = false;
  // Nothing was granted, so there is nothing to lock; otherwise the level and code are dropped
  // before the locking query.
  if (level_ < 0) return;
  level_ = -1;
  code_ = kNoAccessCode;
  CheckMenuAccess(kNoAccessCode);
}

}  // namespace tarvio::access
