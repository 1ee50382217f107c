// The EEPROM backup of an instrument: the layout of its EEPROM blocks
// computed from its parameters, the ".qxee" backup file (CR LF lines: a
// header with the identifications, then the [Data] blocks and the [Flash]
// factory calibration, each an address line and a line of hexadecimal
// bytes), writing it from the instrument and restoring it after checks
// against the connected instrument; the second-chip id and the switch into
// the in-application programming (IAP) boot mode.
//
// Runs on the user-interface thread with the measurement thread paused, like
// every other memory operation of a connection. Questions go to the asker
// its caller passes; the default answer (no) abandons. Nothing is shown
// here: failures come back in the result's message.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/UserInterface.h"

namespace tarvio::link {
class TQXComm;
}

namespace tarvio::firmware {

// Where the blocks of an instrument's EEPROM lie (memory type 'f'; the
// factory calibration in flash is memory type 0). Sizes in bytes.
struct TEepromLayout {
  int32_t firstSize = 0;  // the block at address 0 (0 = one unnamed block)
  int32_t secondAddr = 0, secondSize = 0;
  int32_t ltAddr = 0, ltSize = 0;        // linearisation tables
  int32_t flashAddr = 0, flashSize = 0;  // factory calibration in flash
  uint8_t kind = 0;                      // 0 to 3: how the parameters describe the blocks
  bool hasFlash = false;
  bool menuFirst = false;  // the first block is the menu, else the calibration
  // The end of the EEPROM the layout covers (one past the last byte).
  int32_t DataEnd() const;
};

// A parameter query ("~99a8A" and the like): true with the value when the
// instrument answered, false when it refused; a failed transaction raises.
using TParamQuery = std::function<bool(const std::string& command, int32_t& value)>;
// The layout from the parameters; secondGeneration is capability 0x10.
// Raises link::EQXCommError for a layout that cannot be.
TEepromLayout ComputeLayout(bool secondGeneration, const TParamQuery& query);

// One block of a backup file.
enum class TBlockKind : uint8_t { DataUnnamed = 0, FlashUnnamed = 1, DataCalib = 2, FlashCalib = 3, Menu = 4, Lt = 5 };
struct TMemoryBlock {
  TBlockKind kind = TBlockKind::DataUnnamed;
  uint16_t address = 0;
  std::vector<uint8_t> data;
  int line = 0;  // the block's address line in the file (from 1)
};

// The blocks a backup of this layout holds, in file order.
struct TBlockPlan {
  std::string name;  // "MENU", "CALIB", "LT" or "" (unnamed)
  int32_t address = 0;
  int32_t size = 0;
  bool flash = false;  // in [Flash], memory type 0
};
std::vector<TBlockPlan> BackupPlan(const TEepromLayout& layout);

// The header of a backup file.
struct TBackupHeader {
  std::string swid;    // the first 19 characters of the identification
  std::string swid2;   // the second chip's software id ("" = none)
  std::string number;  // the product number
};

// The text of a backup file: the header, then each planned block with the
// bytes read (bytes[i] for plan[i]).
std::string FormatBackup(const TBackupHeader& header, const std::vector<TBlockPlan>& plan,
                         const std::vector<std::vector<uint8_t>>& bytes);

// A backup file as read. A format error does not stop the reading of what
// comes before it: the restore reports it at its step.
struct TBackupFile {
  bool headerOk = false;
  bool hasSwid = false;
  std::string swid;  // the text after "SWID=" (trimmed line)
  int swidLine = 0;
  std::string swid2;
  bool hasData = false;
  std::vector<TMemoryBlock> data;
  bool hasFlash = false;  // a [Flash] section follows the [Data] blocks
  std::vector<TMemoryBlock> flash;
  std::string formatError;  // "Error in backup file, line: %d, position: %d" and why; "" = none
};
TBackupFile ParseBackup(std::string_view text);

// Whether the identification's first 19 characters match a file's SWID.
// Blanks at the end do not count: the file's header lines are read trimmed,
// so a backup of an identification ending in a blank must still match it.
bool SwidMatches(std::string_view identification, std::string_view fileSwid);

// Identification + "_" + trimmed product number + "_" + yyyymmddhhnnss + ".qxee".
std::string DefaultBackupName(const std::string& identification, const std::string& productNumber,
                              const std::tm& localTime);

enum class TBackupOutcome : uint8_t {
  Done,
  Failed,     // the message was shown (core::UI) and is in message
  Abandoned,  // a question answered no; message says which
  Stopped,    // the progress callback asked to stop
};
struct TBackupResult {
  TBackupOutcome outcome = TBackupOutcome::Failed;
  std::string message;
  bool Ok() const { return outcome == TBackupOutcome::Done; }
};

class TEepromBackup {
 public:
  // done and total in bytes; returning false asks the job to stop.
  using TProgressFn = std::function<bool(uint64_t done, uint64_t total)>;
  static constexpr uint32_t kBytesPerRead = 256;
  static constexpr uint32_t kBytesPerReadModbus = 120;
  static constexpr uint32_t kProgressStep = 100;  // bytes written between progress reports
  static constexpr uint32_t kIapTimeoutMs = 1000;
  static constexpr uint32_t kBlankChipRate = 115200;
  static constexpr const char* kIapAccessCode = "574130268";

  // The connection must be connected with its basic data read.
  TEepromBackup(link::TQXComm& comm, core::IAsker& asker) : comm_(comm), asker_(asker) {}
  void SetProgress(TProgressFn progress) { progress_ = std::move(progress); }

  // The layout of the connected instrument (raises link::EQXCommError).
  TEepromLayout ReadLayout();
  // Reads the EEPROM (and the flash calibration) into the file, written
  // atomically: a failed backup leaves no file behind.
  TBackupResult WriteBackup(const std::string& fileName);
  // Checks the file against the connected instrument and writes it back;
  // every check runs before the first byte is written.
  TBackupResult RestoreBackup(const std::string& fileName);
  // "~99J": the second chip's software id, "" when there is none.
  std::string ReadSecondChipId();
  // Asks the instrument to switch into its IAP boot mode (secondaryForm:
  // the chip behind it); true when it confirmed. blankChip sends the access
  // code itself at 115200 Bd and is true whatever the answer.
  bool SwitchToIap(bool secondaryForm, bool blankChip);

 private:
  std::vector<uint8_t> ReadBlock(const TBlockPlan& block, uint64_t& done, uint64_t total);
  bool Report(uint64_t done, uint64_t total) { return !progress_ || progress_(done, total); }

  link::TQXComm& comm_;
  core::IAsker& asker_;
  TProgressFn progress_;
};

}  // namespace tarvio::firmware
