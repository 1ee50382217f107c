/*
 * Implements the instrument connection: taking and giving back the shared port, the status and
 * capability word under stateMutex_, and the transaction. RunTransaction does the transaction: it
 * frames a template, exchanges it through the provider, checks the reply, retries and maps the
 * result onto the connection status. Transact, TransactFmt, TransactChecked, TransactValidated and
 * the query helpers all end in it. While checksum mode is on, every successful exchange folds its
 * frame and reply into checkRun_. The "#996S" query moves that sum to checkPrev_, and
 * TransactChecked compares checkPrev_ with the value the instrument reports. The turbo functions
 * switch the rate with "~99t" commands, and a held job gives the turbo up after repeated failures.
 */
#include "link/Connection.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/Printf.h"
#include "core/AppInfo.h"
#include "core/Log.h"
#include "core/Notify.h"
#include "core/Text.h"
#include "core/UserInterface.h"
#include "link/Crc16.h"
#include "link/Hex.h"
#include "core/TextIds.h"

namespace tarvio::link {

namespace {
// What the user reads of a reply whose value is no hexadecimal number.
std::string NotHexadecimalText() {
  // The text is looked up on each call, so a change of the application's texts shows at once.
  return core::App().TextOr(core::text::NotHexadecimal, "The value in the instrument's reply is not a hexadecimal number.");
}
}  // namespace

namespace {

constexpr uint32_t kLinkKinds = core::LogKind::Comm | core::LogKind::Instrument;  // 0x22000
constexpr const char* kChecksumQuery = "#996S";
constexpr int32_t kChecksumReplyLength = 6;
// CheckReply accepts a short reply to this exact template, whatever its length.
constexpr const char* kTextItemRead = "#99";
constexpr int32_t kQueryReplyLength = 6;           // ">HHHH" and the CR
constexpr int32_t kValidatedQueryReplyLength = 17;  // with the product number
// SwitchTurboOn refuses this index: formatted as two hex digits, it would send "~99t02", the same
// command SwitchTurboOff sends.
constexpr uint8_t kTurboOffIndex = 2;
// Any other kind, the unknown 0 included, makes every exchange carry Pause20.
constexpr uint8_t kRs232 = 2;                       // data output kind without the send pause

// CheckReply rejects a reply that starts with anything else. For framings that do not check reply
// text, RunTransaction puts '>' in front of one.
bool IsAck(char c) { return c == '!' || c == '=' || c == '>' || c == '?'; }

// The characters at a 1-based position; negative positions count back from
// the end. Empty when out of range.
std::string At(const std::string& text, int32_t pos, size_t count) {
  // Example: At("ABCDEF", -3, 2) turns -3 into 3 and gives "CD". For a 17-byte reply, -9 becomes
  // 8, so the 9 characters end just before the last byte.
  if (pos < 0) pos += static_cast<int32_t>(text.size());
  // Position 0, or a range that runs past the end, gives an empty string instead of letting substr
  // throw.
  if (pos < 1 || static_cast<size_t>(pos) - 1 + count > text.size()) return {};
  return text.substr(static_cast<size_t>(pos) - 1, count);
}


}  // namespace

uint32_t TickMs() {
  using namespace std::chrono;
  // Truncated to 32 bits, so the tick wraps about every 49.7 days.
  return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

TConnection::~TConnection() {
  if (provider_) provider_->Release();
}

int32_t TConnection::TakePort(const std::string& portName, uint32_t rate, uint8_t stopBits,
                              platform::TParity parity, uint8_t cableVersion) {
  // A connection holds at most one provider; an earlier one is released before the new one is
  // taken.
  ReleasePort();
  int32_t code = 0;
  provider_ = TCommProvider::GetProvider(portName, rate, stopBits, parity, cableVersion, code);
  // On failure provider_ stays null and the code from GetProvider is returned unchanged.
  if (!provider_) return code;
  rate_ = rate;
  // The framing follows mode_, so SetAddressAndMode must run first, as AttachPort does.
  framing_ = &TFraming::For(mode_);
  // Running sums from an earlier port mean nothing here, so the checksum starts over with the mode
  // off until StartChecksumMode confirms it.
  checkPrev_ = checkRun_ = 0;
  turboOn_ = false;
  ChangeCapabilities(0, cap::ChecksumMode);
  return 0;
}

void TConnection::ReleasePort() {
  if (provider_) provider_->Release();
  provider_ = nullptr;
}

int32_t TConnection::AttachPort(const std::string& portName, uint32_t rate, uint8_t address, TDeviceMode mode,
                                uint8_t stopBits, platform::TParity parity, uint8_t cableVersion) {
  // Address and mode come first: TakePort picks the framing from mode_, and log lines name the
  // address.
  SetAddressAndMode(address, mode);
  const int32_t code = TakePort(portName, rate, stopBits, parity, cableVersion);
  // lastError_ changes only on failure; a success keeps the old text.
  if (code != 0) lastError_ = ErrorText(code);
  return code;
}

void TConnection::DetachPort() {
  ReleasePort();
  // The status broadcast that follows names the connection through LogSource, which now has no
  // port name and the no-address text.
  address_ = kNoAddress;
  SetStatus(TStatus::Disconnected);
}

std::string TConnection::AddressText() const { return link::AddressText(mode_ == TDeviceMode::Modbus, address_); }

std::string TConnection::LogSource() const { return PortName() + ":" + AddressText(); }

void TConnection::LogLink(const std::string& message, uint32_t kinds) const {
  core::Log(message, kinds | kLinkKinds, LogSource());
}

std::string TConnection::StatusName(TStatus status) {
  static const char* const names[] = {"Disconnected", "Connected", "Not responding"};
  const auto n = static_cast<uint8_t>(status);
  // The text id is StatusNames offset by the status value. A value above 2 falls back to "?".
  return core::App().TextOr(core::text::StatusNames + n, n < 3 ? names[n] : "?");
}

TStatus TConnection::Status() const {
  std::lock_guard lock(stateMutex_);
  return status_;
}

uint32_t TConnection::Capabilities() const {
  std::lock_guard lock(stateMutex_);
  return caps_;
}

void TConnection::SetCapabilities(uint32_t caps) {
  std::lock_guard lock(stateMutex_);
  caps_ = caps;
}

void TConnection::ChangeCapabilities(uint32_t set, uint32_t clear) {
  std::lock_guard lock(stateMutex_);
  // clear is applied before set, so a bit in both ends up set.
  caps_ = (caps_ & ~clear) | set;
}

void TConnection::SetStatus(TStatus newStatus) {
  {
    std::lock_guard lock(stateMutex_);
    // Every call clears the one-miss allowance, even one that leaves the status unchanged. So a
    // successful reply, which sets Connected, forgives the next missed answer again.
    caps_ &= ~cap::MissTolerated;
    if (newStatus == status_) return;
    status_ = newStatus;
  }
  // The lock is released before the log and the broadcast, so listeners may read Status() and
  // Capabilities() without deadlock.
  LogLink("Connection status changed: " + StatusName(newStatus), 0);
  if (newStatus == TStatus::NotResponding) {
    // If the turbo-off transaction itself gets no answer, it calls SetStatus(NotResponding) again,
    // which returns early at the unchanged status.
    if (turboOn_) SwitchTurboOff();
    lastCommTick_ = 0;
  }
  StatusChanged(newStatus);
}

void TConnection::StatusChanged(TStatus status) {
  // The one place the connection tells the rest of the program.
  core::Bus().Broadcast(core::Event::ConnectionStatusChanged{LogSource(), static_cast<uint8_t>(status)});
}

std::string TConnection::TextAsSent(const std::string& command) const {
  return framing_->TextAsSent(command, address_);
}

bool TConnection::BuildFrame(const std::string& command, std::string& frame) const {
  return framing_->BuildFrame(command, address_, frame);
}

void TConnection::AddToChecksum(const std::string& bytes) {
  // The high byte is the XOR of all bytes and the low byte their sum modulo 256. Example: "AB"
  // (0x41, 0x42) from 0 gives 0x03 and 0x83, so 0x0383.
  uint8_t x = static_cast<uint8_t>(checkRun_ >> 8), s = static_cast<uint8_t>(checkRun_ & 0xFF);
  for (unsigned char b : bytes) {
    x ^= b;
    s = static_cast<uint8_t>(s + b);
  }
  checkRun_ = static_cast<uint16_t>(x << 8 | s);
}

bool TConnection::ValidateReply(const std::string& reply, TValidation& v) {
  // RunTransaction clears done before each attempt, so each attempt's reply gets its own verdict.
  if (!v.done) {
    v.verdict = 0;
    // The product number is checked first, so a wrong product wins over unexpected text. An empty
    // product number always fails with 255, and empty expected text skips the text check.
    if (v.productNumber.empty() || At(reply, v.productPos, 9) != v.productNumber) v.verdict = 255;
    else if (!v.text.empty() && At(reply, v.textPos, v.text.size()) != v.text) v.verdict = 1;
    v.done = true;
  }
  return v.verdict == 0;
}

int32_t TConnection::CheckReply(const std::string& command, const std::string& reply, int32_t expectedLength,
                                TFlags flags, TValidation* validation) {
  if (reply.empty()) return ToInt(TCode::NoAnswer);
  if (framing_->ChecksReplyText()) {
    if (flags & cf::LengthPrefixed) {
      // The first byte is the length, and the whole reply must be that plus 3 bytes: a first byte
      // of 0x05 needs exactly 8 bytes.
      if (reply.size() != static_cast<size_t>(static_cast<uint8_t>(reply[0])) + 3 || !CrcMatches(reply))
        return ToInt(TCode::ChecksumError);
    } else {
      if (!IsAck(reply[0])) return ToInt(TCode::InvalidResponse);
      const bool longEnough = static_cast<int64_t>(reply.size()) >= expectedLength;
      // A short reply still passes when it is a '?' refusal or the answer to "#99".
      if (!longEnough && command != kTextItemRead && reply[0] != '?') return ToInt(TCode::InvalidResponse);
    }
  }
  // Only '>' replies are validated; the other acknowledgements pass unchecked.
  if (validation && reply[0] == '>' && !ValidateReply(reply, *validation))
    return ToInt(TCode::ValidityCheckFailed);
  return 0;
}

int32_t TConnection::Transact(std::string& text, int32_t expectedLength, TFlags flags, uint32_t timeoutMs) {
  return RunTransaction(text, expectedLength, flags, timeoutMs, nullptr);
}

int32_t TConnection::RunTransaction(std::string& text, int32_t expectedLength, TFlags flags, uint32_t timeoutMs,
                                    TValidation* validation) {
  // The tick is taken before the provider check, so even a transaction without a port counts as
  // communication.
  lastCommTick_ = TickMs();
  if (!provider_) {
    LogLink(ErrorText(TCode::NoProvider), core::LogKind::Error);
    SetStatus(TStatus::Disconnected);
    return ToInt(TCode::NoProvider);
  }
  // text keeps the command until the reply replaces it at the end.
  const std::string& command = text;
  // command is a reference to text, so every use of command must come before text receives the
  // reply at the move below.
  const TFraming& framing = *framing_;
  std::string frame;
  if (!framing.BuildFrame(command, address_, frame)) {
    LogLink("QX command sending error: " + ErrorText(TCode::CommandError) +
                "; command: " + core::Trimmed(command) + " (cannot be framed)",
            core::LogKind::Error);
    // The template is no reply.
    text.clear();
    return ToInt(TCode::CommandError);
  }
  // NoRetry means a single attempt; otherwise the framing decides the number, which may differ at
  // the turbo rate.
  const int retries = (flags & cf::NoRetry) ? 0 : framing.Retries(turboOn_);
  TFlags channelFlags = framing.ChannelFlags(command, expectedLength, flags);
  if (dataOutputKind_ != kRs232) channelFlags |= cf::Pause20;
  const int32_t channelExpected = framing.ChannelExpected(expectedLength);
  const bool checksum = framing.HasRunningChecksum();

  std::string reply;
  int32_t channelCode = 0, checkCode = 0;
  for (int attempt = 0;; ++attempt) {
    // Each attempt hands Exchange a fresh copy of the frame in reply.
    reply = frame;
    if (validation) validation->done = false;
    channelCode = provider_->Exchange(reply, channelExpected, 0, nullptr, address_, timeoutMs, channelFlags);
    checkCode = framing.TakeReply(channelCode, reply, expectedLength);
    // The frame is folded before the snapshot and the reply after it. checkPrev_ thus covers
    // everything through the query's own frame, and the query's reply starts the new run.
    if (checksum && channelCode == 0 && (HasCaps(cap::ChecksumMode) || command == kChecksumQuery)) {
      AddToChecksum(frame);
      if (command == kChecksumQuery) {
        checkPrev_ = checkRun_;
        checkRun_ = 0;
      }
      AddToChecksum(reply);
    }
    // The reply text is checked only when the framing accepted the reply and a reply was expected.
    if (checkCode == 0 && channelCode == 0 && expectedLength != 0)
      checkCode = CheckReply(command, reply, expectedLength, flags, validation);
    // A stopped run waits for no retry.
    if (channelCode != 0 || checkCode == 0 || attempt >= retries || platform::ReadStopRequested()) break;
    LogLink(ErrorText(checkCode) + " - trying again", core::LogKind::Error);
    // Between attempts at the turbo rate, the framing may ask for the turbo to be switched off and
    // on again.
    if (turboOn_ && framing.CyclesTurboOnRetry()) CycleTurbo();
    channelFlags |= cf::Pause50;
  }

  // A channel error takes precedence over a reply-check error.
  const int32_t code = channelCode ? channelCode : checkCode;
  // This counts one failure per failed transaction, however many attempts it took, and only while
  // a job holds the turbo.
  if (code != 0 && turboOn_ && turboHolds_ > 0 && ++turboFailures_ >= kTurboGiveUpFailures) GiveUpTurbo();
  if (!framing.ChecksReplyText() && code == 0 && expectedLength != 0 && !reply.empty() && !IsAck(reply[0])) {
    reply.insert(reply.begin(), '>');
    LogLink("Missing QX ackowledgement; inserted \">\"", core::LogKind::Error);
  }
  if (code != 0) {
    if (!(flags & cf::Silent) && code != ToInt(TCode::Busy)) {
      // snprintf cuts a longer message at 511 characters.
      char message[512];
      const std::string shown = core::Trimmed(framing.Shown(command, frame));
      if (const char* t = FindCodeText(code))
        std::snprintf(message, sizeof message, "QX command sending error: %s; command: %s", t, shown.c_str());
      else
        std::snprintf(message, sizeof message, "QX command sending error: %d; command: %s", code, shown.c_str());
      LogLink(message, core::LogKind::Error);
    }
  } else if (!(flags & (cf::NoTrim | cf::LengthPrefixed))) {
    // A length-prefixed reply is binary: its length and CRC bytes may be
    // any value, spaces and control bytes included.
    reply = core::Trimmed(reply);
  }
  // On failure, text gets whatever was received, untrimmed; QueryCode therefore never reads a
  // value from a failed transaction.
  text = std::move(reply);

  if (code == ToInt(TCode::NotOpen)) {
    SetStatus(TStatus::Disconnected);
  } else if (code == ToInt(TCode::NoAnswer)) {
    bool tolerated = false;
    // With TolerateMiss, the first missed answer sets MissTolerated and keeps the status; a second
    // miss, with no SetStatus in between, marks the instrument not responding. Testing and setting
    // the flag under one lock keeps both steps together.
    if (flags & cf::TolerateMiss) {
      std::lock_guard lock(stateMutex_);
      tolerated = !(caps_ & cap::MissTolerated);
      if (tolerated) caps_ |= cap::MissTolerated;
    }
    if (!tolerated) SetStatus(TStatus::NotResponding);
  } else if (expectedLength != 0) {
    SetStatus(TStatus::Connected);
  }

  // With expectedLength 0 the status is not updated above, so a validation failure throws only if
  // the connection was already connected.
  if (code == ToInt(TCode::ValidityCheckFailed) && Status() == TStatus::Connected && !(flags & cf::Silent)) {
    if (validation && validation->verdict == 255)
      throw EQXCommError(
          "Command response validation failed. The product number in the response doesn't match the product "
          "number determined during initialization.",
          1, code, this);
    throw EQXCommError("Command response validation failed. The response contains unexpected string. " +
                           core::App().Text(core::text::UnexpectedTextSuffix),
                       1, code, this);
  }
  return code;
}
int32_t TConnection::TransactFmt(std::string& reply, TFlags flags, uint32_t timeoutMs, int32_t expectedLength,
                             const char* format, ...) {
  // Hexadecimal placeholders give upper-case digits.
  std::string upper = format;
  // Example: "%02x" becomes "%02X" and "%lx" becomes "%lX". In "%%x" the second '%' ends the scan,
  // so the 'x' stays.
  for (size_t i = 0; i < upper.size(); ++i) {
    if (upper[i] != '%') continue;
    size_t j = i + 1;
    while (j < upper.size() && std::strchr("0123456789.-+ #lh", upper[j])) ++j;
    if (j < upper.size() && upper[j] == 'x') upper[j] = 'X';
    i = j;
  }
  va_list args;
  va_start(args, format);
  reply = core::VPrintf(upper.c_str(), args);
  va_end(args);
  return Transact(reply, expectedLength, flags, timeoutMs);
}

void TConnection::StartChecksumMode() {
  // The mode is cleared first, so it stays off unless the query below answers with '>'.
  // RunTransaction folds the query itself even with the mode off.
  ChangeCapabilities(0, cap::ChecksumMode);
  if (mode_ == TDeviceMode::Modbus || HasCaps(cap::NoExtendedQueries)) return;
  std::string query = kChecksumQuery;
  if (Transact(query, kChecksumReplyLength, cf::ClaimLastObject) == 0 && !query.empty() && query[0] == '>')
    ChangeCapabilities(cap::ChecksumMode, 0);
}

int32_t TConnection::TransactChecked(std::string& text, int32_t expectedLength, TFlags flags, uint32_t timeoutMs) {
  // Without checksum mode or a port, the transaction is sent unconfirmed.
  if (!HasCaps(cap::ChecksumMode) || !provider_) return Transact(text, expectedLength, flags, timeoutMs);
  // The object lock keeps the command and its checksum query together, so no other instrument's
  // exchange on the shared port can enter the sum between them.
  TObjectLock lock(*provider_, address_, false);
  if (lock.Code() != 0) return lock.Code();
  // When the port last talked to another object, the running sum no longer matches the one for
  // this address, so the checksum is restarted under the lock.
  if (provider_->LastObject() != address_) {
    StartChecksumMode();
    if (!HasCaps(cap::ChecksumMode)) return Transact(text, expectedLength, flags, timeoutMs);
  }
  const std::string original = text;
  int32_t code = 0;
  for (int attempt = 1; attempt <= kChecksumAttempts; ++attempt) {
    text = original;
    code = Transact(text, expectedLength, flags, timeoutMs);
    // A failed transaction returns at once; only checksum mismatches are retried here, up to
    // kChecksumAttempts times, each sending the original template again.
    if (code != 0) return code;
    std::string query = kChecksumQuery;
    int32_t device = 0;
    const int32_t queryCode = Transact(query, kChecksumReplyLength);
    const bool parsed = queryCode == 0 && !query.empty() && query[0] == '>' && ParseHexCode(query, device) == 0;
    if (parsed && static_cast<uint16_t>(device) == checkPrev_) return 0;
    code = ToInt(TCode::ChecksumError);
    char message[128];
    std::snprintf(message, sizeof message,
                  attempt < kChecksumAttempts ? "Checksum error (device: %.4X, app.: %.4X) - trying again"
                                              : "Checksum error (device: %.4X, app.: %.4X)",
                  static_cast<unsigned>(device & 0xFFFF), static_cast<unsigned>(checkPrev_));
    LogLink(message, 0);
  }
  // After the last mismatch, text holds the template again, not a reply.
  text = original;
  return code;
}

int32_t TConnection::TransactValidated(std::string& text, int32_t expectedLength, int32_t textPos,
                                   const std::string& expectedText, TFlags flags, uint32_t timeoutMs,
                                   int32_t productPos, const std::string& productNumber) {
  // The validation state lives on this stack frame and refers to the caller's strings for the
  // duration of the call.
  TValidation validation{productNumber, productPos, expectedText, textPos};
  const int32_t code = RunTransaction(text, expectedLength, flags | cf::ValidateProduct, timeoutMs, &validation);
  if (expectedLength > 0) {
    // Example: expectedLength 17 and a trimmed reply of 14 characters give shortBy 2, so two
    // spaces bring it to 16, the length without the CR. This applies only when the product number
    // sits at the end, and whatever the result code.
    const int64_t shortBy = static_cast<int64_t>(expectedLength - 1) - static_cast<int64_t>(core::Trimmed(text).size());
    if (shortBy >= 1 && shortBy <= 8 && (productPos == -9 || expectedLength == productPos + 9)) {
      text = core::Trimmed(text);
      text.append(static_cast<size_t>(shortBy), ' ');
    }
  }
  return code;
}

int32_t TConnection::QueryCode(const std::string& command, int32_t& value, const std::string* productNumber) {
  const bool validated = productNumber != nullptr;
  value = 0;
  std::string reply = command;
  // A failed transaction may leave a cut-off reply ("> 0" of ">0010"): it is
  // never taken for a value.
  const int32_t code = validated ? TransactValidated(reply, kValidatedQueryReplyLength, 0, "", 0, 0, 8, *productNumber) : Transact(reply, kQueryReplyLength, 0, 0);
  if (code != 0) return code;
  // A '?' or any other non-'>' reply is CommandError, which QueryOrRefused reads as a refusal.
  if (reply.empty() || reply[0] != '>') return ToInt(TCode::CommandError);
  std::string digits;
  if (!validated) {
    digits = reply.substr(1);
  } else {
    const std::string trimmed = core::Trimmed(reply);
    const size_t cr = trimmed.find('\r');
    if (cr == std::string::npos) {
      LogLink(NotHexadecimalText() + "; command: " + command, core::LogKind::Error);
      return ToInt(TCode::InvalidResponse);
    }
    // Example: ">0010\r..." has its CR at 5, so the digits are "0010".
    digits = trimmed.substr(1, cr - 1);
  }
  int32_t v = 0;
  if (!ParseHexDigits(digits, v)) {
    LogLink(NotHexadecimalText() + "; command: " + command, core::LogKind::Error);
    return ToInt(TCode::InvalidResponse);
  }
  value = v;
  return 0;
}

bool TConnection::Query(const std::string& command, int32_t& value) {
  return QueryCode(command, value) == 0;
}

bool TConnection::QueryOrRefused(const std::string& command, int32_t& value) {
  const int32_t code = QueryCode(command, value);
  if (code == 0) return true;
  // A refusal gives false; every other failure throws.
  if (code == ToInt(TCode::CommandError)) return false;
  throw EQXCommError("QX query failed: " + ErrorText(code) + "; command: " + command, 1, code, this);
}

bool TConnection::QueryParameter(uint8_t code, uint16_t& value) {
  int32_t answer = 0;
  if (!QueryOrRefused(ParameterQuery(code), answer)) return false;
  // Only the low 16 bits are kept.
  value = static_cast<uint16_t>(answer & 0xFFFF);
  return true;
}

int32_t TConnection::ParseHex(const std::string& reply) {
  // A '?' reply gives 0 without an error, unlike ParseHexCode, which reports CommandError.
  if (!reply.empty() && reply[0] == '?') return 0;
  int32_t value = 0;
  if (reply.empty() || !ParseHexDigits(reply.substr(1), value))
    throw EQXCommError(NotHexadecimalText(), 1, ToInt(TCode::InvalidResponse), this);
  return value;
}

int32_t TConnection::ParseHexCode(const std::string& reply, int32_t& value) {
  value = 0;
  if (reply.empty()) return ToInt(TCode::NoAnswer);
  if (reply[0] == '?') return ToInt(TCode::CommandError);
  if (!ParseHexDigits(reply.substr(1), value)) return ToInt(TCode::InvalidResponse);
  return 0;
}

}  // namespace tarvio::link

namespace tarvio::link {

int32_t TConnection::SwitchTurboOn(bool force) {
  // Without a port, with the turbo index out of the table or equal to the off index, nothing is
  // sent and 0 is returned.
  if (!provider_ || turboIndex_ >= kRateSwitches.size() || turboIndex_ == kTurboOffIndex) return 0;
  const auto& turbo = kRateSwitches[turboIndex_];
  // Unless forced, nothing is sent when the turbo is already on or given up, when the turbo menu
  // flag is off, or when the port already runs at the turbo rate or faster.
  if (!force && (turboOn_ || turboGivenUp_ || !core::App().IsFlag(core::CommFlag::TurboMenu) || provider_->Rate() >= turbo.rate))
    return 0;
  char command[16];
  std::snprintf(command, sizeof command, "~99t%.2X", turboIndex_);
  std::string frame = command;
  // No reply is expected, so the status is not set to Connected. The rate entry's flag goes to the
  // exchange.
  const int32_t code = Transact(frame, 0, turbo.flag);
  if (code == 0) {
    turboOn_ = true;
    LogLink("Turbo set on", 0);
  }
  // This runs whether or not the switch succeeded.
  RateSwitched();
  return code;
}

int32_t TConnection::SwitchTurboOff() {
  if (!turboOn_ || !provider_) return 0;
  std::string frame = "~99t02";
  const int32_t code = Transact(frame, 0, cf::RestoreRate);
  if (code == 0) {
    turboOn_ = false;
    LogLink("Turbo set off", 0);
  }
  RateSwitched();
  return code;
}

void TConnection::HoldTurbo(bool on) {
  if (on) {
    // Only the outermost hold resets the failure count and the give-up flag and switches the turbo
    // on.
    if (turboHolds_++ > 0) return;
    turboFailures_ = 0;
    turboGivenUp_ = false;
    SwitchTurboOn(false);
    return;
  }
  // A release without a hold is ignored; only the last release switches the turbo off.
  if (turboHolds_ == 0 || --turboHolds_ > 0) return;
  turboGivenUp_ = false;
  if (turboOn_) SwitchTurboOff();
}

void TConnection::GiveUpTurbo() {
  // The give-up runs at most once per held job; HoldTurbo clears the flag for the next one.
  if (turboGivenUp_) return;
  turboGivenUp_ = true;
  LogLink("Turbo rate given up after repeated failures; the job goes on at the normal rate", core::LogKind::Warning);
  if (turboOn_) SwitchTurboOff();
}

void TConnection::CycleTurbo() {
  SwitchTurboOff();
  // force skips the state checks of SwitchTurboOn, so the turbo comes back on right after being
  // switched off.
  SwitchTurboOn(true);
}

// The base does nothing; a derived connection overrides it to react to a rate switch.
void TConnection::RateSwitched() {}

}  // namespace tarvio::link
