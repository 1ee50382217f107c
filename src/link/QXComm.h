// The instrument connection's transaction layer: command templates become
// frames (address, CR or the MODBUS RTU tunnel), replies are checked and
// retried, the connection status is kept and broadcast, and the running
// checksum proves that commands arrived unaltered.
#pragma once

#include <cstdint>
#include <string>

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
constexpr uint32_t MissTolerated = 0x2000;   // one missed answer tolerated so far
constexpr uint32_t ChecksumMode = 0x4000;    // running checksum active
}  // namespace cap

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
}  // namespace text

class TQXComm {
 public:
  static constexpr uint8_t kUniversalAddress = 99;
  static constexpr uint8_t kNoAddress = 255;
  static constexpr int kChecksumAttempts = 4;

  TQXComm() = default;
  virtual ~TQXComm();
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
  // Value of a '>' reply; '?' gives 0; garbage shows a message and abandons
  // the operation silently.
  int32_t ParseHex(const std::string& reply);
  int32_t ParseHexCode(const std::string& reply, int32_t& value);

  // Starts or restarts the running checksum (sends "#996S" when usable).
  void StartChecksumMode();
  void SetStatus(uint8_t newStatus);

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

 protected:
  // Turbo handling of the connection; without turbo there is nothing to do.
  virtual void SwitchTurboOff() { TurboOn = false; }
  virtual void CycleTurbo() {}

 private:
  void AddToChecksum(const std::string& bytes);
  int32_t CheckReply(const std::string& command, const std::string& reply, int32_t expectedLength,
                     TFlags flags);
  bool ValidateReply(const std::string& reply);
  void LogLink(const std::string& message, uint32_t kinds);
};

uint32_t TickMs();

}  // namespace tarvio::link
