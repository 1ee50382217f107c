// An instrument on a connection: connecting and identifying it, the
// validated identification, the basic-data step and the instrument model it
// fills, the turbo probing, the restart and the device memory. The units
// over it (text items and channel values, the tap buffer, the console) keep
// their own state; nothing outside a unit touches it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "link/Connection.h"
#include "link/InstrumentModel.h"
#include "link/LinkTexts.h"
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
  bool Identify();
  int32_t ReadValidatedId(bool withWaitWindow);
  bool RereadValidatedId();
  int32_t ReadProductNumber(std::string& number);
  void RememberProductNumber();
  bool IsSameProduct();
  void ProbeTurbo();
  bool RestartDevice();
  // The basic data of a freshly connected instrument (family, "1Z", the
  // checksum mode, the menu base, the turbo probing) into the model.
  void InitBasicData();
  uint8_t GetReconnectAddress() const;
  // The family capabilities the identification implies.
  static uint32_t FamilyCapabilities(const std::string& identification);
  // What is known about the instrument.
  const TInstrumentModel& Model() const { return model_; }
  const std::string& Identification() const { return model_.identification; }
  bool ValidatedIdOn() const { return validatedIdOn_; }

  // Device memory. Types are 0 to 3 or the symbolic 'e' and 'f'; values of
  // second-generation instruments are big-endian.
  uint8_t MapType(int type) const;
  uint8_t ReadByte0(uint16_t address);
  bool WriteByte0(uint16_t address, uint8_t value);
  uint16_t ReadWord0(uint16_t address);
  std::string ReadString0(uint16_t address, size_t length);
  uint8_t ReadByteE(uint16_t address);
  uint8_t ReadByteF(uint16_t address);
  bool WriteByteF(uint16_t address, uint8_t value);
  bool WriteWordF(uint16_t address, uint16_t value);
  bool WriteFloatF(uint16_t address, float value);
  float ReadFloatF(uint16_t address);
  // Writes one byte of any type; true only when the instrument acknowledged.
  bool WriteByte(int type, uint16_t address, uint8_t value);
  // Block access through a cache of hexadecimal text owned by the caller:
  // bytes already read cost no transaction. Raise EQXCommError on failure.
  uint8_t BlockByte(std::string& cache, uint32_t offset, uint32_t countPerRead, int type, uint16_t base);
  uint16_t BlockWord(std::string& cache, uint32_t offset, uint32_t countPerRead, int type, uint16_t base);
  uint32_t BlockDWord(std::string& cache, uint32_t offset, uint32_t countPerRead, int type, uint16_t base);
  float BlockFloat(std::string& cache, uint32_t offset, uint32_t countPerRead, int type, uint16_t base);
  void BlockString(std::string& cache, uint32_t offset, std::string& text, uint32_t countPerRead, int type,
                   uint16_t base, size_t length);
  // Writes a byte of a block and, only once the instrument acknowledged it,
  // the cache.
  bool WriteBlockByte(std::string& cache, uint32_t offset, uint8_t value, int type, uint16_t base);
  uint8_t ReadMemByte(int type, uint16_t base, uint32_t countPerRead, std::string& cache, uint32_t offset);
  uint16_t ReadMemWord(int type, uint16_t base, uint32_t countPerRead, std::string& cache, uint32_t offset);
  void PreFunction(uint32_t itemIndex, bool longWait);
  bool PostFunction(uint32_t itemIndex, int mode, bool raiseOnFail);
  int32_t CheckMenuAccess(int32_t accessCode);
  int32_t LinTableAccess(int32_t code);
  bool ItemAvailable(uint8_t condition);
  // Forgets the cached condition answers 0..highest.
  void ForgetConditions(int highest = 254);
  bool SetFastSave(bool on);
  uint32_t ReadTableValue(const TEeVariable& entry);
  bool WriteTableValue(const TEeVariable& entry, uint32_t value);
  std::string ReadTableText(const TEeVariable& entry);
  // The instrument's sign text; first-generation instruments need their
  // variable table (nullptr gives "").
  std::string ReadSign(const std::vector<TEeVariable>* variables);
  // Counters: "~99a90".. give their addresses (second generation) or their
  // numbers in the EEPROM variable table, which first-generation
  // instruments need (nullptr then gives false).
  bool ReadCounters(std::vector<uint32_t>& values, const std::vector<TEeVariable>* variables = nullptr);
  bool ResetCounters(const std::vector<TEeVariable>* variables = nullptr);
  // Display settings: value1, value2 from "~99a85", value3 the limit mask.
  void ReadLocaleInfo(int32_t& value1, int32_t& value2, int32_t& value3);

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
  // One "~99R" byte read of a mapped memory type; raises on a failed transaction.
  uint8_t ReadByteAs(uint16_t address, uint8_t memType);
  // Clears everything learnt about the previous instrument.
  void ForgetInstrument();

  TInstrumentModel model_;
  bool validatedIdOn_ = false;
  int32_t identifyCode_ = 0;  // result of Identify's last transaction
  std::string lastOffsetKey_;  // last too-large block offset reported
  std::pair<bool, bool> conditions_[255] = {};  // (known, value) per text-list condition
  TTapBuffer tap_;
  TTextItems items_{*this};
};

// Replaces the "%s" of a language text by the arguments in order (an
// argument's own "%s" stays as it is).
std::string FormatText(std::string format, const std::vector<std::string>& args);
// Now as days since 1899-12-30, local time.
double NowAsDays();

}  // namespace tarvio::link
