// One simulated instrument: answers commands from its profile and keeps the
// instrument's side of the running checksum.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/Profile.h"
#include "sim/RtcLog.h"

namespace tarvio::sim {

class TMenuImage;
class TBootChip;

class TInstrument {
 public:
  using Clock = std::chrono::steady_clock;

  TInstrument(TProfile profile, uint8_t address);

  // Memory as the instrument holds it (type 0 to 3).
  uint8_t Memory(uint8_t type, uint16_t address) const {
    std::lock_guard lock(mutex_);
    return memory_[type & 3][address];
  }

  // Whether a frame that came at this line rate reaches the instrument: not
  // while it restarts, and not at another rate than a turbo switch set.
  bool Hears(uint32_t lineRate) const;

  uint8_t Address() const { return address_; }

  // Storing (InstrumentStore.cpp). Keeps what is stored in a state file:
  // read now when it exists (raises std::runtime_error on a damaged one),
  // written after every stored change, or once at the end of fast-save.
  void SetStateFile(const std::string& path);
  // The line calls this after a reply went out: a new address or baud rate
  // stored by that command takes effect now.
  void ReplySent();
  // The baud rate the instrument listens at (0: the rate the line has).
  uint32_t BaudRate() const { return baseRate_; }
  // The change counter ("~99a86") and the fast-save commits so far.
  int ChangeCounter() const;
  int FastSaveCommits() const;
  const TProfile& Profile() const { return profile_; }
  // A PID program's step as its 16 hexadecimal digits (program 1 and up,
  // step 0 to 63); and the range calibrations so far ('L' low, 'H' high).
  std::string PidStep(int program, int step) const;
  void SetPidStep(int program, int step, const std::string& digits);
  std::string Calibrations() const;

  // The reply text (without CR) to a command written with the address as
  // "99"; nullopt when the instrument stays silent.
  std::optional<std::string> Respond(const std::string& command);

  // Running checksum: every frame received and every reply sent count; the
  // query "#996S" returns the sum of the period that includes the query
  // frame and starts a new one.
  void CountBytes(const std::string& bytes);
  uint16_t CheckRun() const { return checkRun_; }
  // The rate a turbo switch set (0 = the line's base rate).
  uint32_t TurboRate() const { return turboRate_; }
  // The menu image of the profile's menu description (nullptr without one).
  const TMenuImage* MenuImage() const { return menu_.get(); }
  // A copy of the data log and clock of the profile's "rtc" line, taken
  // under the instrument's lock (nullopt without one).
  std::optional<TRtcLog> RtcLog() const;
  // The processor the program runs on (IAP switch, second flash phase).
  void SetBootChip(std::shared_ptr<TBootChip> chip) { bootChip_ = std::move(chip); }

  // The switch into the IAP boot mode: Running until the instrument accepted
  // a switch, then the form it was asked for. While not Running the
  // application stays silent; a boot loader sets Running again when it
  // starts the program.
  enum class TIapState : uint8_t { Running, MainChip, SecondChip, BlankForm };
  TIapState IapState() const;
  void SetIapState(TIapState state);

 private:
  std::optional<std::string> Answer(const std::string& command);
  std::string ItemText(const std::string& code) const;
  bool HasItem(const std::string& code) const;
  // The menu tables: loads the image into memory and the parameter answers;
  // answers the menu functions and condition queries (false: not one).
  void LoadMenu();
  bool MenuAnswer(const std::string& command, std::optional<std::string>& reply);
  // The storing side: work-area writes, the storing post-function with its
  // effects (dependent items, the Restore list, refusals, address and
  // rate), the change counter, fast-save, EEPROM writes; false: not one.
  struct TStoreState;
  void InitStore();
  bool StoreAnswer(const std::string& command, std::optional<std::string>& reply);
  void StoreChanged();
  void SaveState() const;
  // The MF linearization tables of the 640TK family (false: not one of
  // their commands).
  bool LinTableAnswer(const std::string& command, std::optional<std::string>& reply);
  // The IAP switch and the product number store (false: not one of them).
  bool IapAnswer(const std::string& command, std::optional<std::string>& reply);
  // The data log and the clock (sim/RtcLog.cpp).
  void LoadRtc();
  bool RtcAnswer(const std::string& command, std::optional<std::string>& reply);
  bool BootAnswer(const std::string& command, std::optional<std::string>& reply);
  // The menu access query and whether stores are refused now
  // (sim/InstrumentAccess.cpp).
  bool AccessAnswer(const std::string& command, std::optional<std::string>& reply);
  bool MenuLocked() const;
  // The linearization tables' protection ("~99a7E" + HH: FF asks, 0..7 sets).
  bool TableAccessAnswer(const std::string& command, std::optional<std::string>& reply);
  // Tare and clear tare of the displayed value (sim/InstrumentTare.cpp).
  bool TareAnswer(const std::string& command, std::optional<std::string>& reply);
  // The PID programs' memory (type 0x33) and their store sequence, and the
  // calibration of the range points (sim/InstrumentPid.cpp).
  bool PidAnswer(const std::string& command, std::optional<std::string>& reply);
  bool CalibrationAnswer(const std::string& command, std::optional<std::string>& reply);

  TProfile profile_;
  std::atomic<uint8_t> address_;
  std::atomic<uint32_t> baseRate_{0};
  std::shared_ptr<TStoreState> store_;  // set up by the first storing command
  std::string selectedItem_;
  uint16_t checkRun_ = 0;
  Clock::time_point start_;
  uint32_t turboRate_ = 0;
  uint8_t wrongCodes_ = 0;       // wrong access codes counted (3 blocks the menu)
  int32_t grantedLevel_ = -1;    // the access level granted, -1 locked
  int32_t tableAccess_ = -2;     // the tables' protection as set; -2: the profile's
  Clock::time_point lastAccess_{};  // the last access query
  std::vector<uint8_t> memory_[4];
  mutable std::mutex mutex_;  // the line's thread answers, tests inspect
  Clock::time_point silentUntil_{};
  std::shared_ptr<TMenuImage> menu_;
  struct TMfTables;
  std::shared_ptr<TMfTables> mfTables_;
  TIapState iap_ = TIapState::Running;
  std::shared_ptr<TRtcLog> rtc_;
  std::shared_ptr<TBootChip> bootChip_;
  double tare_ = 0;  // subtracted from the displayed value ("1X")
  std::vector<uint8_t> pidMemory_;  // memory type 0x33: program P at (4P - 4) x 256, 512 bytes
  int pidProgram_ = -1;             // the program a store sequence writes (-1 none)
  int pidStep_ = 0;                 // the next step it writes
  std::string pidHalf_;             // the first command's 8 characters of a step
  std::string calibrations_;        // 'L' and 'H' in the order they came
};

}  // namespace tarvio::sim
