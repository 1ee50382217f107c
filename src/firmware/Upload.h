// The firmware upload procedure: back up the EEPROM, switch the instrument
// (or its secondary chip) into its boot loader, find the kind of processor,
// erase, blank-check, program and verify the flash in 128-byte frames,
// start the new program, program the second data phase, restore the EEPROM.
//
// Threads: a run belongs to the thread that calls Run (the user-interface
// thread); the measurement thread is stopped by the caller for its length.
// The uploader holds the port for the run and releases it on every way out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/UserInterface.h"
#include "firmware/UploadCodes.h"
#include "link/CommProvider.h"
#include "link/Framing.h"

namespace tarvio::firmware {

// What a run does (the action filter bits).
namespace action {
constexpr int32_t Erase = 0x1;
constexpr int32_t BlankCheck = 0x2;
constexpr int32_t Program = 0x4;
constexpr int32_t Verify = 0x8;
constexpr int32_t Backup = 0x10;
constexpr int32_t Restore = 0x20;
constexpr int32_t Phase2 = 0x40;
constexpr int32_t Default = -17;  // everything but the backup
}  // namespace action

// The chip type setting: low byte the kind, and the factory-state bit.
namespace chiptype {
constexpr int32_t Atmel = 0;
constexpr int32_t Nec = 1;
constexpr int32_t NecNative = 2;
constexpr int32_t Detect = 128;
constexpr int32_t Empty = 0x1000000;
}  // namespace chiptype

// The parameters of a run, kept between runs by the application.
struct TUploadParams {
  std::string hexFile;
  std::string hexDir;
  std::string eeBackupDir;
  std::string port = "COM1";
  uint32_t currRate = 9600;     // the instrument program's rate, Bd
  uint32_t uploadRate = 115200; // the loader's rate, Bd
  uint8_t deviceMode = 0;       // 1 = MODBUS
  uint8_t deviceId = 99;        // instrument address
  int32_t chipType = chiptype::Atmel;
  int32_t actionFilter = action::Default;
};

// The steps shown to the user, by number.
enum class TStep : uint8_t {
  Backup = 0, Prepare = 1, Iap = 2, Rate = 3, Identify = 4, Erase = 5, BlankCheck = 6, Program = 7,
  Verify = 8, Start = 9, Phase2 = 10, Restore = 11, Restart = 12, Done = 13,
};
enum class TStepMark : uint8_t { Running, Done, NotDone, Failed, Cancelled };
const char* StepName(TStep step);

// The image to upload: 64 KiB, the highest frame with data, and the
// commands of the second phase (empty: none).
struct TUploadImage {
  std::vector<uint8_t> bytes;
  uint32_t maxFrame = 0;
  std::vector<std::string> phase2;
};

// Waits of the procedure, in ms (the instruments' needs).
struct TUploadTiming {
  uint32_t afterIapMs = 1500;       // the instrument jumps into its loader
  uint32_t afterRateMs = 1500;      // the NEC loader changes its rate
  uint32_t newProgramMs = 9000;     // the new program starts
  uint32_t phase2EndMs = 2500;
  uint32_t necSyncMs = 200;         // the NEC synchronisation pauses
  uint32_t necRateMs = 1000;        // after the frequency set
  uint32_t reconnectMs = 500;       // between the attempts to reach a restarting instrument
};

// What the caller learns during a run and how it can stop it.
class IUploadObserver {
 public:
  virtual ~IUploadObserver() = default;
  virtual void StepMarked(TStep step, TStepMark mark) = 0;
  // done of total units of the running step; false asks the run to stop
  // (after the frame in progress).
  virtual bool Progress(TStep step, uint64_t done, uint64_t total) = 0;
};

// The EEPROM backup and restore over a normal connection (deviceMode 1 =
// MODBUS); each returns an empty text on success or the reason it failed.
// chooseRestore names the file to restore when this run made no backup:
// from the backup location given to the run (a file, or a folder), or a
// file the user chooses; "" when there is none.
struct TEepromHooks {
  std::function<std::string(const std::string& port, uint32_t rate, uint8_t address, uint8_t deviceMode,
                            std::string& file)>
      backup;
  std::function<std::string(const std::string& port, uint32_t rate, uint8_t address, uint8_t deviceMode,
                            const std::string& file)>
      restore;
  std::function<std::string(const std::string& location)> chooseRestore;
};

struct TUploadOptions {
  bool secondary = false;  // the firmware goes to the chip behind the main one
  // The port is the program's USB cable: its alert LED is on while an ATMEL
  // chip is programmed (control records 18 and 19).
  bool tarvioCable = false;
  TEepromHooks eeprom;
  TUploadTiming timing;
  IUploadObserver* observer = nullptr;
  // Asks what the procedure cannot decide alone (power the cable and try
  // again, erase again, restore an old backup); none: the default answers.
  core::IAsker* asker = nullptr;
};

// Counters of a run: what the wire carried.
struct TUploadStats {
  uint64_t framesSent = 0;    // every frame written, repeats included
  uint64_t framesRepeated = 0;
  uint64_t bytesSent = 0;
  uint64_t bytesReceived = 0;
};

class TUploader {
 public:
  TUploader(TUploadParams params, TUploadImage image, TUploadOptions options);
  ~TUploader();
  TUploader(const TUploader&) = delete;
  TUploader& operator=(const TUploader&) = delete;

  // The whole procedure: 0 success, -1 stopped by the caller, or the last
  // upload code (0x30000 when the failure had none). Failures are logged
  // and their text kept in Message() for the caller to show.
  int32_t Run();

  TChipKind Kind() const { return kind_; }
  // The text of the failure (or of the stop) that ended the run.
  const std::string& Message() const { return message_; }
  // The backup file written by this run ("" when none).
  const std::string& BackupFile() const { return backupFile_; }
  // Where the backup goes (a file, or a folder for the default name), and
  // where a restore without this run's backup looks first.
  void SetBackupFile(const std::string& location) { backupLocation_ = location; }
  const TUploadStats& Stats() const { return stats_; }
  // Steps that failed, in order.
  const std::vector<TStep>& FailedSteps() const { return failed_; }

  // One ATMEL frame: 0 or the upload code; reply receives the answer.
  int32_t SendFrame(uint8_t type, uint16_t address, const std::vector<uint8_t>& data, std::string* reply = nullptr);
  int32_t UTest(bool showError);

 private:
  class TRun;
  TUploadParams params_;
  TUploadImage image_;
  TUploadOptions options_;
  TChipKind kind_ = TChipKind::Unknown;
  std::string message_;
  std::string backupLocation_;
  std::string backupFile_;
  TUploadStats stats_;
  std::vector<TStep> failed_;
  link::TCommProvider* port_ = nullptr;
  uint32_t portRate_ = 0;
  uint8_t portStopBits_ = 0;
  // The port's line wants the instruments' waits (not a simulated line);
  // known from the first open of the port on.
  bool linePauses_ = true;
  TStep step_ = TStep::Prepare;
  bool identified_ = false;
  bool stopRequested_ = false;
  bool ledOn_ = false;
  uint32_t necEnd_ = 0;  // last flash address of the NEC processor

  // Port.
  int32_t OpenPort(uint32_t rate, uint8_t stopBits);
  // One of the procedure's waits for the instrument.
  void Wait(uint32_t ms) const;
  void ReleasePort();
  int32_t SendRaw(const std::string& bytes);
  int32_t Exchange(std::string& data, int32_t expected, uint32_t timeoutMs, link::TFlags flags);

  // Steps.
  void Mark(TStep step, TStepMark mark = TStepMark::Running);
  // Logs the failure and keeps its text (the code's when text is empty).
  int32_t Fail(int32_t code, const std::string& text);
  core::IAsker& Asker() const { return options_.asker ? *options_.asker : core::HeadlessAsker(); }
  bool Tick(uint64_t done, uint64_t total);
  int32_t Backup();
  int32_t Detect();
  int32_t SwitchToIap();
  int32_t CableIap();
  int32_t InstrumentIap(bool secondaryForm, bool blankChip);
  int32_t Identify();
  int32_t Erase();
  int32_t BlankCheck();
  int32_t Program();
  int32_t Verify();
  int32_t VerifyReadBack();
  int32_t StartProgram();
  int32_t Phase2AndRestore();
  void AlertLed(bool on);
  int32_t Phase2();
  int32_t Restore(bool& restored);
  int32_t Restart();
  link::TDeviceMode Mode() const;
  std::string Hex4(uint32_t address) const;

  // NEC 78K0/Kx2.
  int32_t NecConnect(uint32_t frequency = 0);  // 0: the one of the device name
  int32_t NecCommand(uint8_t command, const std::vector<uint8_t>& data, std::string* extra = nullptr,
                     size_t extraBytes = 0, bool blankCheck = false);
  int32_t NecData(const uint8_t* data, size_t count, bool last, uint32_t address);
  int32_t NecHardwareReset();
  int32_t NecProgram(bool verify);
};

}  // namespace tarvio::firmware
