// The processor behind a simulated instrument as its boot loaders see it:
// the flash image, the ATMEL serial boot loader, the NEC instruments' own
// loader (the same frames, other answers), the NEC 78K0/Kx2 flash protocol
// behind the Tarvio cable, and a second chip behind the main one. While a
// loader runs it owns the line: the instrument program does not hear it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/SerialPort.h"

namespace tarvio::sim {

enum class TBootKind : uint8_t { Atmel, NecLoader, NecNative };

struct TBootOptions {
  TBootKind kind = TBootKind::Atmel;
  bool empty = false;         // factory state: erased, the loader active
  size_t flashSize = 0x10000;
  std::string flashFile;      // raw flash image kept here (and FILE.state)
  std::string deviceName = "D78F0495";  // NEC 78K0/Kx2 silicon signature name
  bool secondChip = false;    // an ATMEL chip behind the main one
};

// A processor by name: atmel, nec or nec-native, with "-empty" in its
// factory state. Throws std::runtime_error for another name.
TBootOptions BootOptionsOf(const std::string& chip);

class TBootChip {
 public:
  explicit TBootChip(TBootOptions options);

  // Bytes from the line. Returns how many it took from the front of rx
  // (0: none, the instrument program's framing goes on); hold is set when
  // the chip owns the line but the frame is not complete yet. reply gets
  // the answer to put on the line.
  size_t Take(const std::string& rx, const platform::TLineSettings& line, std::string& reply, bool& hold);

  // The instrument program's IAP switch: main form with the complemented
  // product number, the blank-chip form with the access code, or the
  // secondary form (the line goes to the second chip). The reply text.
  std::string Iap(const std::string& command, const std::string& product);

  // Whether the instrument program runs and hears the line.
  bool ProgramRuns() const;

  std::vector<uint8_t> Flash() const;
  std::vector<uint8_t> SecondFlash() const;
  void Save() const;  // to the flash file, when one is set
  // The phase-2 commands the program received ("~99F", "~99f...").
  std::vector<std::string> Phase2() const;
  // Adds a phase-2 command to the program's record; false when not one.
  bool Phase2Command(const std::string& command, std::string& reply);

 private:
  enum class TMode : uint8_t { Program, Loader, Cable, NecProgramming };
  struct TChip {
    std::vector<uint8_t> flash;
    bool startProgram = true;  // BSB/BLJB written: a reset starts the program
    TMode mode = TMode::Program;
  };

  size_t TakeAtmel(TChip& chip, bool nec, const std::string& rx, std::string& reply, bool& hold);
  size_t TakeNative(const std::string& rx, std::string& reply, bool& hold);
  std::string AnswerAtmel(TChip& chip, bool nec, const std::string& frame);
  std::string AnswerNative(uint8_t command, const std::string& data);
  void Load();

  TBootOptions options_;
  mutable std::mutex mutex_;  // the line's thread answers, tests inspect
  TChip main_;
  TChip second_;
  bool passThrough_ = false;  // the main instrument forwards the line to the second chip
  // NEC 78K0/Kx2 state.
  bool programming_ = false;  // data frames go to flash (else verify)
  bool verifying_ = false;
  uint32_t dataAt_ = 0;
  bool pendingEndStatus_ = false;
  bool wrongClock_ = false;   // told a frequency it does not run at: deaf until the cable resets it
  std::vector<std::string> phase2_;
};

}  // namespace tarvio::sim
