// An instrument on a connection: connecting and identifying it, the
// validated identification, the basic-data step and the instrument model it
// fills, the turbo probing and the restart. The units over it (device
// memory, text items and channel values, the tap buffer, the console) keep
// their own state; nothing outside a unit touches it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/UserInterface.h"
#include "link/Connection.h"
#include "link/DeviceMemory.h"
#include "link/InstrumentModel.h"
#include "link/TextItems.h"

namespace tarvio::link {

// The passive capture of a tapping connection: what arrived, with the time
// each chunk came.
class TTapBuffer {
 public:
  // Starts empty, timed from now.
  void Clear();
  // Appends what a read brought (nothing: a quiet mark) at time now.
  void Add(const std::string& data, double now);
  const std::string& Data() const { return data_; }
  // Arrival time (days since 1899-12-30) of the byte at 1-based position p.
  double TimeOfPosition(int32_t p) const;
  // Drops the first p - 1 bytes; false when p is out of range.
  bool Consume(int32_t p);
  // Hands out everything captured and starts afresh (the next bytes are
  // timed by their own read).
  std::string TakeAll();
  // The timing marks kept: one per read with data, and one quiet mark that
  // moves while the line stays quiet.
  size_t TimingMarks() const { return track_.size(); }
  // Whether a read happened since the last TakeNews.
  bool TakeNews() { return std::exchange(news_, false); }

 private:
  struct TTrack {
    double time;       // days since 1899-12-30
    int32_t position;  // buffer length after the read
  };
  std::string data_;
  std::vector<TTrack> track_;
  bool news_ = false;
};

class TQXComm : public TConnection {
 public:
  static constexpr int kIdentifyAttempts = 4;
  static constexpr uint32_t kRestartFirstWaitMs = 3000;
  static constexpr uint32_t kRestartAnswerWithinMs = 20000;
  static constexpr uint32_t kValidatedIdTimeoutMs = 10000;

  TQXComm() = default;
  ~TQXComm() override;

  // Connection and identification.
  // Connects to the instrument at the port and identifies it; 0 or a code,
  // with LastError set for the user on failure. The caller remembers the
  // parameters that worked.
  int32_t Connect(const std::string& portName, uint32_t baudRate, bool skipValidated, uint8_t cableVersion,
                  uint8_t address, TDeviceMode mode);
  void Disconnect();
  // True when a valid identification was read; a failed transaction's
  // reason is logged and, after a failed Connect, part of LastError.
  bool Identify();
  int32_t ReadValidatedId();
  // Reads the validated identification again; false with LastError set.
  bool RereadValidatedId();
  // The product number: the model's, else read ("~99V") and kept.
  int32_t ReadProductNumber(std::string& number);
  void RememberProductNumber();
  bool IsSameProduct();
  // A value query validated against the model's product number.
  bool QueryValidated(const std::string& command, int32_t& value);
  void ProbeTurbo();
  // Restarts the instrument ("~99S") and waits for it to answer again; when
  // it stays silent, asker decides whether to keep waiting. True when it
  // answered.
  bool RestartDevice(core::IAsker& asker);
  // The restart's waits: before the first identification, and for an
  // answer from then on before asking (an instrument known to restart
  // faster, or a simulated one, waits less).
  void SetRestartWaits(uint32_t firstWaitMs, uint32_t answerWithinMs) {
    restartFirstWaitMs_ = firstWaitMs;
    restartAnswerWithinMs_ = answerWithinMs;
  }
  // Identifies the instrument; a line that was lost (an adapter unplugged,
  // the far end gone) is opened again first, and an instrument found on it
  // starts afresh: base rate, checksum mode as at connecting. True when it
  // answers.
  bool IdentifyReopening();
  // The basic data of a freshly connected instrument (family, "1Z", the
  // checksum mode, the menu base, the turbo probing) into the model.
  void InitBasicData();
  uint8_t GetReconnectAddress() const;
  // The family capabilities the identification implies.
  static uint32_t FamilyCapabilities(const std::string& identification);
  // What is known about the instrument.
  const TInstrumentModel& Model() const { return model_; }
  // The model lent to a unit that learns a part of it (the menu base's
  // EEPROM variable-table and counter steps), under the model's rule: on
  // the user-interface thread with the measurement thread paused.
  TInstrumentModel& LentModel() { return model_; }
  const std::string& Identification() const { return model_.identification; }
  bool ValidatedIdOn() const { return validatedIdOn_; }

  // Device memory.
  TDeviceMemory& Memory() { return memory_; }

  // Tapping: passive capture of a line used by other equipment. The caller
  // remembers the parameters that worked.
  int32_t ConnectTap(const std::string& portName, uint32_t rate, uint8_t cableVersion, platform::TParity parity,
                     uint8_t stopBits);
  // Moves what arrived at the port into the tap buffer.
  int32_t ReadTap();
  TTapBuffer& Tap() { return tap_; }
  const TTapBuffer& Tap() const { return tap_; }

  // Text items and channel values.
  TTextItems& Items() { return items_; }
  const TTextItems& Items() const { return items_; }

 protected:
  void StatusChanged(TStatus status) override;
  void RateSwitched() override;

 private:
  // Clears everything learnt about the previous instrument.
  void ForgetInstrument();
  // "~99V" without the kept number: 0 and the number, or the code.
  int32_t ReadProductNumberFresh(std::string& number);

  TInstrumentModel model_;
  bool validatedIdOn_ = false;
  int32_t identifyCode_ = 0;  // result of Identify's last transaction
  std::string identifyError_; // why Identify's last run failed on an error, else empty
  uint32_t restartFirstWaitMs_ = kRestartFirstWaitMs;
  uint32_t restartAnswerWithinMs_ = kRestartAnswerWithinMs;
  TDeviceMemory memory_{*this, model_};
  TTapBuffer tap_;
  TTextItems items_{*this};
};

// Replaces the "%s" of a language text by the arguments in order (an
// argument's own "%s" stays as it is).
std::string FormatText(std::string format, const std::vector<std::string>& args);

}  // namespace tarvio::link
