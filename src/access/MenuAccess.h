// The instrument's menu access: before its menu is opened for writing the
// instrument is asked whether, and at which level, it may be entered,
// possibly after the user gave its four-digit access code (or chose the
// user menu, which needs none). The instrument counts wrong codes and
// blocks itself after the third.
//
// An access value v from the instrument: low byte a, high byte t = wrong
// codes counted so far (remaining tries 3 - t). a 0..3 grants level a (v
// itself is the level the setup works with), 253 blocked, 254 wrong code,
// 255 refused, anything else unexpected.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tarvio::link {
class TQXComm;
}

namespace tarvio::access {

// Access codes sent with the access query besides the user's 0..9999.
constexpr int32_t kNoAccessCode = -1;   // sent as FFFF: asks, and locks the menu again
constexpr int32_t kUserMenuCode = -2;   // sent as FFFE: the user menu
constexpr int32_t kMaxAccessCode = 9999;
constexpr int kAccessTries = 3;
// While the menu is open, the code is sent again this often.
constexpr std::chrono::milliseconds kAccessRenewPeriod{20000};

int RemainingTries(int32_t accessValue);

// How the menu access dialog judges an access value; first: the value of
// the first query, before the dialog shows.
struct TAccessJudgement {
  bool accepted = false;
  bool refused = false;     // ends the dialog (before it shows: the access fails at once)
  std::string message;      // an error to show ("" none)
};
TAccessJudgement JudgeAccessValue(int32_t accessValue, bool first);

// The user's answer in the menu access dialog.
struct TMenuAccessChoice {
  bool userMenu = false;
  int32_t code = 0;  // 0..9999 for the light/profi menu (empty = 0)
};
// The front end's side of the dialog: one answer per call; an empty
// optional is cancel. triesLine is "Remaining tries: N".
class IMenuAccessPrompt {
 public:
  virtual ~IMenuAccessPrompt() = default;
  virtual std::optional<TMenuAccessChoice> Ask(int32_t accessValue, const std::string& triesLine) = 0;
};

// What the menu access needs of a connection: the query and the code it holds.
class IMenuAccessLine {
 public:
  virtual ~IMenuAccessLine() = default;
  // The access value, or -1 when the instrument has no menu access control.
  virtual int32_t CheckMenuAccess(int32_t code) = 0;
  virtual int32_t AccessCode() const = 0;
  virtual void SetAccessCode(int32_t code) = 0;
};

// Asks the instrument (the held code, or the first question with none) and
// runs the dialog when a code is needed. True when the menu may be entered;
// level then holds the access value (-1: the instrument has no control).
// Every refusal was shown through core::UI().
bool RenewMenuAccess(IMenuAccessLine& line, int32_t& level, bool firstTime, IMenuAccessPrompt& prompt);

// The menu access of one connection while its menu is open for writing:
// opened once, the code sent again every 20 s (Tick) and renewed after
// each store, and the menu locked again on Close (also on destruction).
// Used on the thread that owns the connection.
class TMenuAccess final : public IMenuAccessLine {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TMenuAccess(link::TQXComm& comm);
  ~TMenuAccess() override;
  TMenuAccess(const TMenuAccess&) = delete;
  TMenuAccess& operator=(const TMenuAccess&) = delete;

  // The first renewal; on success an instrument with access control has its
  // product number remembered, and the renewal timer starts when a code is held.
  bool Open(IMenuAccessPrompt& prompt, Clock::time_point now = Clock::now());
  // Sends the held code again when the period has passed since the last send.
  void Tick(Clock::time_point now = Clock::now());
  // Around a store: the timer stops and the code goes once more before it;
  // afterwards the access is renewed (false: the menu may no longer be
  // entered) and the timer runs again if it ran.
  void BeforeStore();
  bool AfterStore(IMenuAccessPrompt& prompt, Clock::time_point now = Clock::now());
  // Locks the instrument's menu again (nothing when no level was granted).
  void Close();

  int32_t Level() const { return level_; }
  bool TimerRunning() const { return timerRunning_; }

  int32_t CheckMenuAccess(int32_t code) override;
  int32_t AccessCode() const override { return code_; }
  void SetAccessCode(int32_t code) override { code_ = code; }

 private:
  link::TQXComm& comm_;
  int32_t code_ = kNoAccessCode;
  int32_t level_ = -1;
  bool opened_ = false;
  bool timerRunning_ = false;
  bool timerWasRunning_ = false;
  Clock::time_point lastSent_{};
};

}  // namespace tarvio::access
