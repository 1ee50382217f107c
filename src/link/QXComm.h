// The instrument connection's transaction layer: command templates become
// frames (address, CR or the MODBUS RTU tunnel), replies are checked and
// retried, the connection status is kept and broadcast, and the running
// checksum proves that commands arrived unaltered.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/Errors.h"
#include "link/CommCodes.h"
#include "link/CommProvider.h"
#include "link/ExchangeFlags.h"

namespace tarvio::link {

// Raised by the instrument link where an operation cannot report a code.
class EQXCommError : public core::EQXError {
 public:
  using core::EQXError::EQXError;
};

// Capability bits used by the transaction layer.
namespace cap {
constexpr uint32_t Simple = 0x1;             // simple instrument
constexpr uint32_t NoExtendedQueries = 0x2;  // no extended queries, no checksum mode
constexpr uint32_t MenuBase = 0x4;           // extended queries: the instrument has a menu base
constexpr uint32_t WideLinks = 0x8;          // menu item numbers are 16-bit
constexpr uint32_t SecondGeneration = 0x10;  // also big-endian values, memory types shifted
constexpr uint32_t BlockReads = 0x20;        // block reads of memory work
constexpr uint32_t LinTables = 0x80;
constexpr uint32_t DisplayStatus = 0x100;    // "#996X" display status read once
constexpr uint32_t Family640TK = 0x200;
constexpr uint32_t MissTolerated = 0x2000;   // one missed answer tolerated so far
constexpr uint32_t ChecksumMode = 0x4000;    // running checksum active
constexpr uint32_t SlowPreFunction = 0x10000;
constexpr uint32_t FastSave = 0x20000;
constexpr uint32_t CounterBy4 = 0x40000;
constexpr uint32_t NoTurbo = 0x200000;       // no turbo probing
}  // namespace cap

// The hardware configuration an instrument reports in text item "1Z".
struct TBasicConfig {
  bool valid = false;          // "1Z" was answered
  uint8_t analogOutput = 0;
  uint8_t dataOutput = 0;
  uint8_t dataOutputKind = 0;  // 1 RS-485, 2 RS-232
  uint8_t flashCode = 0;
  uint8_t rtcClock = 0;
  uint8_t fastFlash = 0;
  uint8_t limitMask = 3;
  // From the number the instrument gave.
  static TBasicConfig FromNumber(uint32_t value);
};

enum class TDeviceMode : uint8_t { Standard = 0, Modbus = 1 };

namespace status {
constexpr uint8_t Disconnected = 0;
constexpr uint8_t Connected = 1;
constexpr uint8_t NotResponding = 2;
}  // namespace status

// Language texts of this layer.
namespace text {
constexpr uint32_t NotHexadecimal = 0x1080200;
constexpr uint32_t UnexpectedTextSuffix = 0x108000D;
constexpr uint32_t StatusNames = 0x10C0000;  // + status
constexpr uint32_t ReadingValidatedId = 0x1050301;
constexpr uint32_t DeviceTestFailed = 0x1080201;
constexpr uint32_t PortFailed = 0x1080202;
constexpr uint32_t KeepWaitingAfterRestart = 0x108020E;
constexpr uint32_t ValidatedIdFailed = 0x108020F;
constexpr uint32_t PreFunctionFailed = 0x1080203;
constexpr uint32_t PostFunctionFailed = 0x1080204;
constexpr uint32_t TurboBlockFailed = 0x1080207;
constexpr uint32_t OffsetOutOfRange = 0x108020B;
constexpr uint32_t OffsetOutOfRangeAgain = 0x108020D;
}  // namespace text

class TQXComm {
 public:
  static constexpr uint8_t kUniversalAddress = 99;
  static constexpr uint8_t kNoAddress = 255;
  static constexpr int kChecksumAttempts = 4;

  static constexpr int kIdentifyAttempts = 4;
  static constexpr uint32_t kRestartFirstWaitMs = 3000;
  static constexpr uint32_t kRestartAnswerWithinMs = 20000;
  static constexpr uint32_t kValidatedIdTimeoutMs = 10000;
  static constexpr auto kChannelListLifetime = std::chrono::seconds(5);

  TQXComm() = default;
  virtual ~TQXComm();

  // Connection and identification.
  // Connects to the instrument at the port and identifies it; 0 or a code,
  // with LastError set for the user on failure.
  int32_t Connect(const std::string& portName, uint32_t baudRate, bool skipValidated, uint8_t cableVersion,
                  uint8_t address, TDeviceMode mode);
  void Disconnect();
  bool Identify();
  int32_t ReadValidatedId(bool withWaitWindow);
  bool RereadValidatedId();
  int32_t ReadProductNumber(std::string& number);
  void RememberProductNumber();
  bool IsSameProduct();
  int32_t SwitchTurboOn(bool force);
  int32_t SwitchTurboOff();
  void ProbeTurbo();
  bool RestartDevice();
  // The basic data of a freshly connected instrument: family, "1Z", the
  // checksum mode, the menu-base queries and the turbo probing.
  void InitBasicData();
  uint8_t GetReconnectAddress() const;
  std::string AddressText() const;
  // The family capabilities the identification implies.
  static uint32_t FamilyCapabilities(const std::string& identification);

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
  void ForgetConditions();
  bool SetFastSave(bool on);
  // EEPROM variables of first-generation instruments: entries of the
  // variable table (read with the menu) give address and length.
  struct TEeVariable {
    uint16_t address = 0;
    uint8_t length = 0;
  };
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

  // Tapping: passive capture of a line used by other equipment.
  int32_t ConnectTap(const std::string& portName, uint32_t rate, uint8_t cableVersion, platform::TParity parity,
                     uint8_t stopBits);
  // Moves what arrived at the port into TapBuffer.
  int32_t ReadTap();
  // Arrival time (days since 1899-12-30) of the byte at 1-based position p.
  double TimeOfPosition(int32_t p) const;
  // Drops the first p - 1 bytes.
  bool ConsumeTap(int32_t p);

  // Text items and channel values.
  int32_t ReadItem(const std::string& code, std::string& text, bool background);
  void ReadChannels(std::vector<std::string>& list);
  void ForgetItem();
  TQXComm(const TQXComm&) = delete;
  TQXComm& operator=(const TQXComm&) = delete;

  // Takes the shared port for this connection and sets the address and
  // mode; what connecting does before it identifies the instrument.
  int32_t AttachPort(const std::string& portName, uint32_t rate, uint8_t address,
                     TDeviceMode mode = TDeviceMode::Standard, uint8_t stopBits = 0,
                     platform::TParity parity = platform::TParity::None, uint8_t cableVersion = 0);
  // Gives the port back; status 0.
  void DetachPort();

  // One transaction: text holds the template and receives the reply.
  // expectedLength 0 = no reply, n > 0 = n bytes with the CR, -1 = up to CR.
  int32_t Transact(std::string& text, int32_t expectedLength, TFlags flags = 0, uint32_t timeoutMs = 0);
  // Formats the template printf-like (hexadecimal digits upper-case).
  int32_t TransactFmt(std::string& reply, TFlags flags, uint32_t timeoutMs, int32_t expectedLength,
                      const char* format, ...) __attribute__((format(printf, 6, 7)));
  // A transaction whose arrival the running checksum confirms.
  int32_t TransactChecked(std::string& text, int32_t expectedLength, TFlags flags = 0, uint32_t timeoutMs = 0);
  // A transaction whose reply must carry the product number (and text).
  int32_t TransactValidated(std::string& text, int32_t expectedLength, int32_t textPos,
                            const std::string& expectedText, TFlags flags, uint32_t timeoutMs,
                            int32_t productPos);
  // Value query ("~99a00" and the like): true with the value on success.
  bool Query(const std::string& command, int32_t& value, bool validated = false);
  // The same with the reason: 0, CommandError when the instrument refused
  // ('?' or no '>'), or the failed transaction's code.
  int32_t QueryCode(const std::string& command, int32_t& value, bool validated = false);
  // true with the value, false when the instrument refused; a failed
  // transaction raises EQXCommError.
  bool QueryOrRefused(const std::string& command, int32_t& value);
  // Value of a '>' reply; '?' gives 0; garbage shows a message and abandons
  // the operation silently.
  int32_t ParseHex(const std::string& reply);
  int32_t ParseHexCode(const std::string& reply, int32_t& value);

  // Starts or restarts the running checksum (sends "#996S" when usable).
  void StartChecksumMode();
  void SetStatus(uint8_t newStatus);

  // The text of a template as the instrument receives it: the connection's
  // address in place of a universal "99" (standard mode, addresses below
  // 100), "00" in MODBUS mode, where the frame carries the address.
  std::string TextAsSent(const std::string& command) const;
  // The frame a template becomes on the wire; false for a template that
  // cannot be framed (too short, too long for a MODBUS length byte).
  bool BuildFrame(const std::string& command, std::string& frame) const;
  // "port:address" as used in the log.
  std::string LogSource() const;
  static std::string StatusName(uint8_t status);

  // Connection state.
  TCommProvider* Provider = nullptr;  // none when disconnected
  uint32_t Rate = 0;
  uint8_t Status = status::Disconnected;
  TDeviceMode DeviceMode = TDeviceMode::Standard;
  uint8_t Address = kNoAddress;
  std::string Identification;
  uint8_t TurboIndex = 255;  // 255 = no turbo
  bool TurboOn = false;
  uint32_t LastCommTick = 0;  // ms tick of the start of the last transaction
  uint32_t Capabilities = 0;
  bool ValidatedIdOn = false;
  std::string ProductNumber;  // at most 9 characters
  int32_t ValidatePos = 0;    // 1-based; negative counts from the end
  std::string ValidateText;
  int32_t ValidateTextPos = 0;
  uint8_t ValidateVerdict = 0;  // 0 passed, 1 unexpected text, 255 wrong product number
  bool ValidateDone = false;
  uint8_t DataOutputKind = 0;  // 0 unknown, 1 RS-485, 2 RS-232 (no send pause)
  uint16_t CheckPrev = 0;
  uint16_t CheckRun = 0;
  std::string LastError;
  bool ValidatedIdRead = false;
  bool ValidatedIdAvailable = false;
  int32_t ProgramCrc = -1;
  int32_t DataCrc = -1;
  int32_t AccessCounter = -1;
  std::string ReferenceProduct;  // product number remembered for IsSameProduct
  TBasicConfig BasicConfig;
  uint32_t MenuTabBase = 0;
  uint8_t MenuHeaderLength = 0;   // 4, or 5 with 16-bit links
  uint32_t MenuTextLength = 0;    // characters of a menu item's text
  std::string MenuTabCache;       // block cache of the menu table
  uint32_t EeTabBase = 0;
  uint32_t LinTabRef = 0;
  std::vector<uint16_t> CounterRefs;
  bool CountersRead = false;
  bool FastSaveOn = false;
  bool FastSaveChecked = false;
  std::string LastOffsetKey;  // last too-large block offset reported
  std::pair<bool, bool> Conditions[255] = {};  // (known, value) per text-list condition
  // Tapping.
  struct TTapTrack {
    double time;       // days since 1899-12-30
    int32_t position;  // TapBuffer length after the read
  };
  std::string TapBuffer;
  bool NewData = false;
  std::vector<TTapTrack> Track;
  // Text items.
  std::atomic<bool> Busy{false};  // keeps an item's select and read together
  std::string LastItem;
  uint8_t DisplayFlags = 0;
  bool DisplayFlag2 = false;
  std::chrono::system_clock::time_point LastReadTime{};
  std::vector<std::string> ChannelList;
  std::chrono::steady_clock::time_point ChannelListTime{};     // for its lifetime
  std::chrono::system_clock::time_point ChannelListReadAt{};  // the values' time
  bool ListMode = false;
  int32_t ChannelIndex[9] = {-1, -1, -1, -1, -1, -1, -1, -1, -1};
  int32_t ChannelFlags = 0;

 private:
  void CycleTurbo();
  // One "~99R" byte read of a mapped memory type; raises on a failed transaction.
  uint8_t ReadByteAs(uint16_t address, uint8_t memType);
  void ProbeMenuTextLength();
  bool ProbeItem(const std::string& code, TFlags flags = 0);
  void AddToChecksum(const std::string& bytes);
  int32_t CheckReply(const std::string& command, const std::string& reply, int32_t expectedLength,
                     TFlags flags);
  bool ValidateReply(const std::string& reply);
  void LogLink(const std::string& message, uint32_t kinds);

  int32_t identifyCode_ = 0;  // result of Identify's last transaction
};

uint32_t TickMs();
// Replaces the "%s" of a language text by the arguments in order (an
// argument's own "%s" stays as it is).
std::string FormatText(std::string format, const std::vector<std::string>& args);
// Now as days since 1899-12-30, local time.
double NowAsDays();

}  // namespace tarvio::link
