// The instrument connection: the shared port of the instrument, its
// address and device mode, the connection status, the capability word and
// the transaction that turns a command template into a frame, sends it,
// checks and retries the reply. Everything learnt about the instrument
// beyond that lives in the instrument model; memory, text items, tapping and
// the console are units over a connection.
//
// Threads and locks
// - The port (TCommProvider, shared by every connection on one port name)
//   keeps one exchange at a time with its exchange lock, and keeps several
//   exchanges of one instrument together with its object lock (TObjectLock:
//   the checksum-confirmed transaction holds it from the command to the
//   checksum query).
// - stateMutex_ guards the connection status and the capability word: the
//   transaction reads and changes them on whichever thread runs it, and any
//   thread may read them through Status(), Capabilities() and HasCaps().
//   It is never held across an exchange or a broadcast.
// - Connecting, disconnecting, attaching, restarting and switching the
//   turbo rate run on the user-interface thread with the measurement thread
//   paused (TMeasurementPause); the port, address, mode, rate, turbo and
//   checksum state change only there, so transactions never see them move.
// - Transactions run on the user-interface thread, or on the measurement
//   thread through the text items' background read (TTextItems), which
//   takes the items' busy flag and never waits for it. One thread
//   transacts on a connection at a time: the user-interface thread pauses
//   the measurement thread around everything but item reads (memory,
//   console, identification, the basic-data step), and item reads on both
//   threads share the busy flag.
// - The instrument model is written by its owner (connecting, the
//   basic-data step, the validated identification and product number) and
//   by the units it lends it to (device memory, the menu base's table
//   steps), on the user-interface thread with the measurement thread
//   paused; the measurement thread only reads it. The connection keeps no
//   model state: a validated transaction checks the reply against the
//   product number its caller passes (the caller reads it from the model
//   under the model's rule), and its check state lives on the transaction's
//   own stack.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/Errors.h"
#include "link/Address.h"
#include "link/CommCodes.h"
#include "link/CommProvider.h"
#include "link/ExchangeFlags.h"
#include "link/Framing.h"

namespace tarvio::link {

// Raised by the instrument link where an operation cannot report a code.
class EQXCommError : public core::EQXError {
 public:
  using core::EQXError::EQXError;
};

// The capability word: what the connection and the basic-data step learnt
// about the instrument. One table of names for the link and the menu.
namespace cap {
constexpr uint32_t Simple = 0x1;             // simple instrument
constexpr uint32_t NoExtendedQueries = 0x2;  // no extended queries, no checksum mode
constexpr uint32_t MenuBase = 0x4;           // extended queries: the instrument has a menu base
constexpr uint32_t WideLinks = 0x8;          // menu item numbers are 16-bit
constexpr uint32_t SecondGeneration = 0x10;  // also big-endian values, memory types shifted
constexpr uint32_t BlockReads = 0x20;        // block reads of memory work
constexpr uint32_t Fn26 = 0x40;              // menu function 0x26 (restore) met
constexpr uint32_t LinTables = 0x80;
constexpr uint32_t DisplayStatus = 0x100;    // "#996X" display status read once
constexpr uint32_t Family640TK = 0x200;
constexpr uint32_t RsTab = 0x400;            // the instrument has an RS table
constexpr uint32_t RsNoFlag = 0x800;
constexpr uint32_t RsComplete = 0x1000;
constexpr uint32_t MissTolerated = 0x2000;   // one missed answer tolerated so far
constexpr uint32_t ChecksumMode = 0x4000;    // running checksum active
constexpr uint32_t ScfIndex = 0x8000;        // the user menu has an order table
constexpr uint32_t SlowPreFunction = 0x10000;
constexpr uint32_t FastSave = 0x20000;
constexpr uint32_t CounterBy4 = 0x40000;
constexpr uint32_t Fn30 = 0x100000;          // menu function 0x30 met
constexpr uint32_t NoTurbo = 0x200000;       // no turbo probing
}  // namespace cap

enum class TStatus : uint8_t { Disconnected = 0, Connected = 1, NotResponding = 2 };

class TConnection {
 public:
  static constexpr uint8_t kUniversalAddress = link::kUniversalAddress;
  static constexpr uint8_t kNoAddress = link::kNoAddress;
  static constexpr uint8_t kNoTurbo = 255;
  static constexpr int kChecksumAttempts = 4;

  TConnection() = default;
  virtual ~TConnection();
  TConnection(const TConnection&) = delete;
  TConnection& operator=(const TConnection&) = delete;

  // Takes the shared port for this connection and sets the address and
  // mode; what connecting does before it identifies the instrument.
  int32_t AttachPort(const std::string& portName, uint32_t rate, uint8_t address,
                     TDeviceMode mode = TDeviceMode::Standard, uint8_t stopBits = 0,
                     platform::TParity parity = platform::TParity::None, uint8_t cableVersion = 0);
  // Gives the port back; status Disconnected.
  void DetachPort();

  // One transaction: text holds the template and receives the reply.
  // expectedLength 0 = no reply, n > 0 = n bytes with the CR, -1 = up to CR.
  int32_t Transact(std::string& text, int32_t expectedLength, TFlags flags = 0, uint32_t timeoutMs = 0);
  // Formats the template printf-like (hexadecimal digits upper-case).
  int32_t TransactFmt(std::string& reply, TFlags flags, uint32_t timeoutMs, int32_t expectedLength,
                      const char* format, ...) __attribute__((format(printf, 6, 7)));
  // A transaction whose arrival the running checksum confirms.
  int32_t TransactChecked(std::string& text, int32_t expectedLength, TFlags flags = 0, uint32_t timeoutMs = 0);
  // A transaction whose reply must carry productNumber at productPos
  // (1-based, negative counts from the end) and expectedText at textPos.
  // The caller passes the number: the connection keeps no product number,
  // it belongs to the instrument model, and a transaction on the
  // measurement thread reads only what it is given.
  int32_t TransactValidated(std::string& text, int32_t expectedLength, int32_t textPos,
                            const std::string& expectedText, TFlags flags, uint32_t timeoutMs,
                            int32_t productPos, const std::string& productNumber);
  // Value query ("~99a00" and the like): true with the value on success.
  bool Query(const std::string& command, int32_t& value);
  // The same with the reason: 0, CommandError when the instrument refused
  // ('?' or no '>'), or the failed transaction's code. With a product
  // number the query is validated against it.
  int32_t QueryCode(const std::string& command, int32_t& value, const std::string* productNumber = nullptr);
  // true with the value, false when the instrument refused; a failed
  // transaction raises EQXCommError.
  bool QueryOrRefused(const std::string& command, int32_t& value);
  // The instrument parameter of a code ("~99a" query) as QueryOrRefused
  // gives it, as the 16-bit word it is.
  bool QueryParameter(uint8_t code, uint16_t& value);
  // Value of a '>' reply; '?' gives 0; garbage shows a message and abandons
  // the operation silently.
  int32_t ParseHex(const std::string& reply);
  int32_t ParseHexCode(const std::string& reply, int32_t& value);

  // Starts or restarts the running checksum (sends "#996S" when usable).
  void StartChecksumMode();

  // Turbo rate: the index of the rate the instrument accepts (kNoTurbo =
  // none), switched on for long reads and off again.
  int32_t SwitchTurboOn(bool force);
  int32_t SwitchTurboOff();
  bool TurboOn() const { return turboOn_; }
  // Holds the turbo rate for a whole job (a menu read or store): on once at
  // the start and off once at the end; long block reads find it on and
  // leave it on. A transaction that fails at the turbo rate follows the
  // retry rule; after kTurboGiveUpFailures such failures the rest of the
  // job runs at the normal rate. Holds nest.
  static constexpr int kTurboGiveUpFailures = 2;
  void HoldTurbo(bool on);
  bool TurboHeld() const { return turboHolds_ > 0; }
  // Switches the turbo off for the rest of the held job.
  void GiveUpTurbo();
  bool TurboGivenUp() const { return turboGivenUp_; }
  uint8_t TurboIndex() const { return turboIndex_; }

  // The text of a template as the instrument receives it: the connection's
  // address in place of a universal "99" (standard mode, addresses below
  // 100), "00" in MODBUS mode, where the frame carries the address.
  std::string TextAsSent(const std::string& command) const;
  // The frame a template becomes on the wire; false for a template that
  // cannot be framed (too short, too long for a MODBUS length byte).
  bool BuildFrame(const std::string& command, std::string& frame) const;
  // "port:address" as used in the log, and a log line from this connection.
  std::string LogSource() const;
  void LogLink(const std::string& message, uint32_t kinds) const;
  std::string AddressText() const;
  static std::string StatusName(TStatus status);

  // Read-only view of the connection.
  bool HasPort() const { return provider_ != nullptr; }
  TCommProvider* Provider() const { return provider_; }
  std::string PortName() const { return provider_ ? provider_->PortName() : std::string(); }
  uint32_t Rate() const { return rate_; }
  uint8_t StopBits() const { return provider_ ? provider_->StopBits() : 0; }
  platform::TParity Parity() const { return provider_ ? provider_->Parity() : platform::TParity::None; }
  uint8_t CableVersion() const { return provider_ ? provider_->CableVersion() : 0; }
  uint8_t Address() const { return address_; }
  TDeviceMode Mode() const { return mode_; }
  const std::string& LastError() const { return lastError_; }
  // ms tick of the start of the last transaction.
  uint32_t LastCommTick() const { return lastCommTick_; }

  // Status and capabilities, under the state lock.
  TStatus Status() const;
  void SetStatus(TStatus status);
  uint32_t Capabilities() const;
  bool HasCaps(uint32_t bits) const { return (Capabilities() & bits) == bits; }
  void SetCapabilities(uint32_t caps);
  void ChangeCapabilities(uint32_t set, uint32_t clear);
  // 0 unknown, 1 RS-485, 2 RS-232 (no pause before sending).
  void SetDataOutputKind(uint8_t kind) { dataOutputKind_ = kind; }
  uint8_t DataOutputKind() const { return dataOutputKind_; }

 protected:
  // Called with the status just changed (outside the state lock).
  virtual void StatusChanged(TStatus status);
  // Called after a turbo switch was tried: the instrument may have lost
  // its item selection.
  virtual void RateSwitched();
  void SetLastError(std::string text) { lastError_ = std::move(text); }
  void SetTurboIndex(uint8_t index) { turboIndex_ = index; }
  // Sets address and mode before a port is taken (the log names them).
  void SetAddressAndMode(uint8_t address, TDeviceMode mode) {
    address_ = address;
    mode_ = mode;
  }
  // Takes the port; 0 or the provider's code.
  int32_t TakePort(const std::string& portName, uint32_t rate, uint8_t stopBits, platform::TParity parity,
                   uint8_t cableVersion);
  // Gives the port back without changing the status.
  void ReleasePort();
  void ForgetTurbo() { turboOn_ = false; }

 private:
  // What one validated transaction checks its reply against, and the
  // verdict of the first check (a retry's reply is not checked again).
  struct TValidation {
    const std::string& productNumber;
    int32_t productPos = 0;  // 1-based; negative counts from the end
    const std::string& text;
    int32_t textPos = 0;
    bool done = false;
    uint8_t verdict = 0;  // 0 passed, 1 unexpected text, 255 wrong product number
  };
  int32_t RunTransaction(std::string& text, int32_t expectedLength, TFlags flags, uint32_t timeoutMs,
                         TValidation* validation);
  void CycleTurbo();
  void AddToChecksum(const std::string& bytes);
  int32_t CheckReply(const std::string& command, const std::string& reply, int32_t expectedLength,
                     TFlags flags, TValidation* validation);
  static bool ValidateReply(const std::string& reply, TValidation& validation);

  TCommProvider* provider_ = nullptr;  // none when disconnected
  const TFraming* framing_ = &TFraming::For(TDeviceMode::Standard);
  uint32_t rate_ = 0;                  // Bd at attaching
  TDeviceMode mode_ = TDeviceMode::Standard;
  uint8_t address_ = kNoAddress;
  uint8_t turboIndex_ = kNoTurbo;
  bool turboOn_ = false;
  int turboHolds_ = 0;          // nesting of HoldTurbo(true)
  int turboFailures_ = 0;       // failed transactions at the turbo rate in the held job
  bool turboGivenUp_ = false;   // the held job runs at the normal rate
  uint8_t dataOutputKind_ = 0;
  uint32_t lastCommTick_ = 0;
  std::string lastError_;
  // Running checksum: the sum up to the last "#996S" and since.
  uint16_t checkPrev_ = 0;
  uint16_t checkRun_ = 0;

  mutable std::mutex stateMutex_;  // guards status_ and caps_
  TStatus status_ = TStatus::Disconnected;
  uint32_t caps_ = 0;
};

uint32_t TickMs();

}  // namespace tarvio::link
