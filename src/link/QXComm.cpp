/*
 * Turns command texts into instrument transactions and checks their replies. Transact frames the
 * text (the text plus CR, or a Modbus frame), hands it to the provider's Exchange, retries failed
 * reply checks, trims the reply and updates Status from the outcome. TransactFmt, QueryCode and
 * TransactValidated build on Transact. TransactChecked adds a second check: it compares the
 * running XOR/sum kept in CheckRun and CheckPrev with the sum the instrument reports for "#996S".
 * StartChecksumMode must succeed first, or TransactChecked falls back to plain Transact.
 */
#include "link/QXComm.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/AppInfo.h"
#include "core/Log.h"
#include "core/Notify.h"
#include "core/Text.h"
#include "core/UserInterface.h"
#include "link/Crc16.h"
#include "link/Hex.h"

namespace tarvio::link {

namespace {

constexpr uint32_t kLinkKinds = core::LogKind::Comm | core::LogKind::Instrument;  // 0x22000
constexpr const char* kChecksumQuery = "#996S";
// Expected length passed with each "#996S" query.
constexpr int32_t kChecksumReplyLength = 6;
// Text-item read: a reply shorter than expected is accepted for it, and its reply stops at CR.
constexpr const char* kTextItemRead = "#99";

// In standard mode the first reply byte must be one of these; '?' marks a refusal and may be
// short.
bool IsAck(char c) { return c == '!' || c == '=' || c == '>' || c == '?'; }

// Control bytes such as CR and LF count as blanks, along with space.
bool IsTrimmed(char c) { return static_cast<unsigned char>(c) <= ' '; }

// Trims the end first, then the start; "  >12\r" becomes ">12".
void TrimInPlace(std::string& text) {
  size_t e = text.size();
  while (e > 0 && IsTrimmed(text[e - 1])) --e;
  text.resize(e);
  size_t b = 0;
  while (b < e && IsTrimmed(text[b])) ++b;
  text.erase(0, b);
}

// The characters at a 1-based position; negative positions count back from
// the end. Empty when out of range.
std::string At(const std::string& text, int32_t pos, size_t count) {
  // Example: At("abcdef", -2, 2) shifts pos to 4 and returns "de"; At("abcdef", 5, 3) runs past
  // the end and returns "".
  if (pos < 0) pos += static_cast<int32_t>(text.size());
  if (pos < 1 || static_cast<size_t>(pos) - 1 + count > text.size()) return {};
  return text.substr(static_cast<size_t>(pos) - 1, count);
}

}  // namespace

// Wraps after about 49 days; only used as a stamp for the last transaction.
uint32_t TickMs() {
  using namespace std::chrono;
  return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

TQXComm::~TQXComm() {
  if (Provider) Provider->Release();
}

int32_t TQXComm::AttachPort(const std::string& portName, uint32_t rate, uint8_t address, TDeviceMode mode,
                            uint8_t stopBits, platform::TParity parity, uint8_t cableVersion) {
  // Detaching first also sets status Disconnected before the new port is tried.
  if (Provider) DetachPort();
  int32_t code = 0;
  Provider = TCommProvider::GetProvider(portName, rate, stopBits, parity, cableVersion, code);
  if (!Provider) {
    LastError = ErrorText(code);
    return code;
  }
  Rate = rate;
  Address = address;
  DeviceMode = mode;
  // The running checksum restarts and checksum mode stays off until StartChecksumMode enables it
  // again.
  CheckPrev = CheckRun = 0;
  Capabilities &= ~cap::ChecksumMode;
  return 0;
}

void TQXComm::DetachPort() {
  if (Provider) Provider->Release();
  Provider = nullptr;
  Address = kNoAddress;
  SetStatus(status::Disconnected);
}

std::string TQXComm::LogSource() const {
  return (Provider ? Provider->PortName() : std::string()) + ":" + AddressText();
}

void TQXComm::LogLink(const std::string& message, uint32_t kinds) {
  core::Log(message, kinds | kLinkKinds, LogSource());
}

std::string TQXComm::StatusName(uint8_t status) {
  static const char* const names[] = {"Disconnected", "Connected", "Not responding"};
  return core::App().TextOr(text::StatusNames + status, status < 3 ? names[status] : "?");
}

void TQXComm::SetStatus(uint8_t newStatus) {
  // Cleared on every call, even without a change, so each status update re-arms the tolerance for
  // one missed answer.
  Capabilities &= ~cap::MissTolerated;
  if (newStatus == Status) return;
  Status = newStatus;
  LogLink("Connection status changed: " + StatusName(newStatus), 0);
  if (newStatus == status::NotResponding) {
    if (TurboOn) SwitchTurboOff();
    LastCommTick = 0;
  }
  // Channel values cached from an instrument that no longer answers are no
  // values: the next channel read asks again and fails with it.
  if (newStatus != status::Connected) ChannelList.clear();
  core::Bus().Broadcast(core::Msg::ConnectionStatus, reinterpret_cast<intptr_t>(this), newStatus);
}

std::string TQXComm::TextAsSent(const std::string& command) const {
  std::string text = command;
  if (text.size() < 3) return text;
  // Example: with Address 7, "#99R0" is sent as "#07R0"; with the universal address or an address
  // of 100 or more, "99" stays.
  if (DeviceMode == TDeviceMode::Modbus) {
    // The frame carries the address; the text carries "00".
    text[1] = text[2] = '0';
  } else if (Address != kUniversalAddress && Address < 100 && text.compare(1, 2, "99") == 0) {
    text[1] = static_cast<char>('0' + Address / 10);
    text[2] = static_cast<char>('0' + Address % 10);
  }
  return text;
}

bool TQXComm::BuildFrame(const std::string& command, std::string& frame) const {
  if (command.size() < 3) return false;
  if (DeviceMode == TDeviceMode::Modbus) {
    // The length byte holds the text length, so a longer text cannot be framed.
    if (command.size() > 255) return false;
    const std::string text = TextAsSent(command);
    frame.clear();
    // Layout: address, function, text length, text, then the CRC bytes appended by AppendCrc16.
    frame.push_back(static_cast<char>(Address));
    frame.push_back(static_cast<char>(kModbusFunction));
    frame.push_back(static_cast<char>(text.size()));
    frame += text;
    AppendCrc16(frame);
    return true;
  }
  frame = TextAsSent(command);
  frame.push_back('\r');
  return true;
}

// The high byte is the XOR of all bytes and the low byte their sum mod 256; from 0, bytes 0x23 and
// 0x39 give 0x1A5C.
void TQXComm::AddToChecksum(const std::string& bytes) {
  uint8_t x = static_cast<uint8_t>(CheckRun >> 8), s = static_cast<uint8_t>(CheckRun & 0xFF);
  for (unsigned char b : bytes) {
    x ^= b;
    s = static_cast<uint8_t>(s + b);
  }
  CheckRun = static_cast<uint16_t>(x << 8 | s);
}

bool TQXComm::ValidateReply(const std::string& reply) {
  // Judged once per exchange attempt: 255 when the 9 characters at ValidatePos differ from
  // ProductNumber or it is empty; 1 when ValidateText is not found at ValidateTextPos.
  if (!ValidateDone) {
    ValidateVerdict = 0;
    if (At(reply, ValidatePos, 9) != ProductNumber || ProductNumber.empty()) ValidateVerdict = 255;
    else if (!ValidateText.empty() && At(reply, ValidateTextPos, ValidateText.size()) != ValidateText)
      ValidateVerdict = 1;
    ValidateDone = true;
  }
  return ValidateVerdict == 0;
}

int32_t TQXComm::CheckReply(const std::string& command, const std::string& reply, int32_t expectedLength,
                            TFlags flags) {
  if (reply.empty()) return ToInt(TCode::NoAnswer);
  if (DeviceMode == TDeviceMode::Standard) {
    if (flags & cf::LengthPrefixed) {
      // The first byte counts the bytes that follow it, less the two CRC bytes; a first byte of 4
      // needs a 7-byte reply.
      if (reply.size() != static_cast<size_t>(static_cast<uint8_t>(reply[0])) + 3 || !CrcMatches(reply))
        return ToInt(TCode::ChecksumError);
    } else {
      if (!IsAck(reply[0])) return ToInt(TCode::InvalidResponse);
      const bool longEnough = static_cast<int64_t>(reply.size()) >= expectedLength;
      if (!longEnough && command != kTextItemRead && reply[0] != '?') return ToInt(TCode::InvalidResponse);
    }
  }
  // Only '>' replies are validated; '!', '=' and '?' pass.
  if ((flags & cf::ValidateProduct) && reply[0] == '>' && !ValidateReply(reply))
    return ToInt(TCode::ValidityCheckFailed);
  return 0;
}

int32_t TQXComm::Transact(std::string& text, int32_t expectedLength, TFlags flags, uint32_t timeoutMs) {
  LastCommTick = TickMs();
  if (!Provider) {
    LogLink(ErrorText(TCode::NoProvider), core::LogKind::Error);
    SetStatus(status::Disconnected);
    return ToInt(TCode::NoProvider);
  }
  // text keeps the command until the reply replaces it at the end.
  const std::string& command = text;
  const bool modbus = DeviceMode == TDeviceMode::Modbus;
  std::string frame;
  if (!BuildFrame(command, frame)) {
    LogLink("QX command sending error: " + ErrorText(TCode::CommandError) +
                "; command: " + core::Trimmed(command) + " (cannot be framed)",
            core::LogKind::Error);
    // The template is no reply.
    text.clear();
    return ToInt(TCode::CommandError);
  }
  // Extra attempts after the first: none with NoRetry, three with turbo or Modbus, otherwise one.
  const int retries = (flags & cf::NoRetry) ? 0 : (TurboOn || modbus) ? 3 : 1;

  TFlags channelFlags = flags;
  if (DataOutputKind != 2) channelFlags |= cf::Pause20;
  int32_t channelExpected = expectedLength;
  if (modbus) {
    channelFlags |= cf::ModbusFrame;
    const bool quiet = (flags & cf::QuietSend) && (flags & cf::QuietReply) &&
                       !core::App().IsFlag(core::CommFlag::TraceAll);
    if (!quiet) channelFlags |= cf::LogHex;
    // Modbus does not pass on the text length: -1 whenever a reply is expected, 0 otherwise.
    channelExpected = expectedLength != 0 ? -1 : 0;
  } else if (!(flags & cf::LengthPrefixed)) {
    if (command == kTextItemRead || expectedLength < 0) channelFlags |= cf::StopOnCR;
    channelFlags |= cf::StopOnQuestion;
  }

  std::string reply;
  int32_t channelCode = 0, checkCode = 0;
  for (int attempt = 0;; ++attempt) {
    // Exchange replaces its buffer with the reply, so each attempt starts from a fresh copy of the
    // frame.
    reply = frame;
    ValidateDone = false;
    channelCode = Provider->Exchange(reply, channelExpected, 0, nullptr, Address, timeoutMs, channelFlags);
    checkCode = 0;
    if (modbus) {
      // The channel judged the frame; its payload is the reply text.
      if (channelCode == ToInt(TCode::NoAnswer) || channelCode == ToInt(TCode::InvalidResponse)) {
        checkCode = channelCode;
        channelCode = 0;
      } else if (channelCode == 0 && expectedLength != 0) {
        // Drops the three header bytes and the two CRC bytes, leaving the reply text.
        reply = reply.substr(3, reply.size() - 5);
        checkCode = CheckReply(command, reply, expectedLength, flags);
      }
    } else {
      // The frame is added before the query check, so CheckPrev includes the "#996S" frame itself;
      // the query's reply then starts the new CheckRun.
      if (channelCode == 0 && ((Capabilities & cap::ChecksumMode) || command == kChecksumQuery)) {
        AddToChecksum(frame);
        if (command == kChecksumQuery) {
          CheckPrev = CheckRun;
          CheckRun = 0;
        }
        AddToChecksum(reply);
      }
      if (channelCode == 0 && expectedLength != 0) checkCode = CheckReply(command, reply, expectedLength, flags);
    }
    // The loop ends on a channel error, on success, or once retries are used up; only failed reply
    // checks are repeated.
    if (channelCode != 0 || checkCode == 0 || attempt >= retries) break;
    LogLink(ErrorText(checkCode) + " - trying again", core::LogKind::Error);
    // Later attempts cycle turbo (text mode) and add a 50 ms pause.
    if (!modbus && TurboOn) CycleTurbo();
    channelFlags |= cf::Pause50;
  }

  const int32_t code = channelCode ? channelCode : checkCode;
  // A Modbus reply without an acknowledge byte gets '>' so that callers can treat it like a text
  // reply.
  if (modbus && code == 0 && expectedLength != 0 && !reply.empty() && !IsAck(reply[0])) {
    reply.insert(reply.begin(), '>');
    LogLink("Missing QX ackowledgement; inserted \">\"", core::LogKind::Error);
  }
  if (code != 0) {
    // Busy results are never logged, and Silent suppresses the log.
    if (!(flags & cf::Silent) && code != ToInt(TCode::Busy)) {
      char message[512];
      const std::string shown = core::Trimmed(modbus ? command : frame);
      if (const char* t = FindCodeText(code))
        std::snprintf(message, sizeof message, "QX command sending error: %s; command: %s", t, shown.c_str());
      else
        std::snprintf(message, sizeof message, "QX command sending error: %d; command: %s", code, shown.c_str());
      LogLink(message, core::LogKind::Error);
    }
  } else if (!(flags & (cf::NoTrim | cf::LengthPrefixed))) {
    // A length-prefixed reply is binary: its length and CRC bytes may be
    // any value, spaces and control bytes included.
    TrimInPlace(reply);
  }
  // Also done on failure, so the caller may get a partial or empty reply together with the error
  // code.
  text = std::move(reply);

  // Any result other than NotOpen or NoAnswer marks the instrument Connected when a reply was
  // expected, even a failed check.
  if (code == ToInt(TCode::NotOpen)) {
    SetStatus(status::Disconnected);
  } else if (code == ToInt(TCode::NoAnswer)) {
    // With TolerateMiss, only the first missed answer since the last status update is forgiven.
    if ((flags & cf::TolerateMiss) && !(Capabilities & cap::MissTolerated)) Capabilities |= cap::MissTolerated;
    else SetStatus(status::NotResponding);
  } else if (expectedLength != 0) {
    SetStatus(status::Connected);
  }

  // Raised only while connected and not silent; the verdict picks the message.
  if (code == ToInt(TCode::ValidityCheckFailed) && Status == status::Connected && !(flags & cf::Silent)) {
    if (ValidateVerdict == 255)
      throw EQXCommError(
          "Command response validation failed. The product number in the response doesn't match the product "
          "number determined during initialization.",
          1, code, this);
    throw EQXCommError("Command response validation failed. The response contains unexpected string. " +
                           core::App().Text(text::UnexpectedTextSuffix),
                       1, code, this);
  }
  return code;
}

// Example: "#%02xR" becomes "#%02XR"; flag and width characters are skipped before the conversion
// letter is checked.
int32_t TQXComm::TransactFmt(std::string& reply, TFlags flags, uint32_t timeoutMs, int32_t expectedLength,
                             const char* format, ...) {
  // Hexadecimal placeholders give upper-case digits.
  std::string upper = format;
  for (size_t i = 0; i < upper.size(); ++i) {
    if (upper[i] != '%') continue;
    size_t j = i + 1;
    while (j < upper.size() && std::strchr("0123456789.-+ #lh", upper[j])) ++j;
    if (j < upper.size() && upper[j] == 'x') upper[j] = 'X';
    i = j;
  }
  va_list args;
  va_start(args, format);
  char buffer[1024];
  const int n = std::vsnprintf(buffer, sizeof buffer, upper.c_str(), args);
  va_end(args);
  // vsnprintf returns the untruncated length, so the text is clamped to the 1023 characters the
  // buffer holds.
  reply.assign(buffer, n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), sizeof buffer - 1));
  return Transact(reply, expectedLength, flags, timeoutMs);
}

// Never enabled for Modbus or without extended queries; a successful query also resets CheckRun
// through Transact.
void TQXComm::StartChecksumMode() {
  Capabilities &= ~cap::ChecksumMode;
  if (DeviceMode == TDeviceMode::Modbus || (Capabilities & cap::NoExtendedQueries)) return;
  std::string query = kChecksumQuery;
  if (Transact(query, kChecksumReplyLength, cf::ClaimLastObject) == 0 && !query.empty() && query[0] == '>')
    Capabilities |= cap::ChecksumMode;
}

int32_t TQXComm::TransactChecked(std::string& text, int32_t expectedLength, TFlags flags, uint32_t timeoutMs) {
  if (!(Capabilities & cap::ChecksumMode) || !Provider) return Transact(text, expectedLength, flags, timeoutMs);
  TObjectLock lock(*Provider, Address, false);
  if (lock.Code() != 0) return lock.Code();
  // When another address was served last on this provider, checksum mode is started again before
  // the running sum is relied on.
  if (Provider->LastObject() != Address) {
    StartChecksumMode();
    if (!(Capabilities & cap::ChecksumMode)) return Transact(text, expectedLength, flags, timeoutMs);
  }
  const std::string original = text;
  int32_t code = 0;
  // Each attempt resends the original command and then asks for the instrument's sum, which must
  // equal CheckPrev.
  for (int attempt = 1; attempt <= kChecksumAttempts; ++attempt) {
    text = original;
    code = Transact(text, expectedLength, flags, timeoutMs);
    // A failed transaction is returned at once without a checksum query.
    if (code != 0) return code;
    std::string query = kChecksumQuery;
    int32_t device = 0;
    const int32_t queryCode = Transact(query, kChecksumReplyLength);
    const bool parsed = queryCode == 0 && !query.empty() && query[0] == '>' && ParseHexCode(query, device) == 0;
    if (parsed && static_cast<uint16_t>(device) == CheckPrev) return 0;
    code = ToInt(TCode::ChecksumError);
    char message[128];
    std::snprintf(message, sizeof message,
                  attempt < kChecksumAttempts ? "Checksum error (device: %.4X, app.: %.4X) - trying again"
                                              : "Checksum error (device: %.4X, app.: %.4X)",
                  static_cast<unsigned>(device & 0xFFFF), static_cast<unsigned>(CheckPrev));
    LogLink(message, 0);
  }
  // After the last mismatch the caller gets the command text back, not a reply.
  text = original;
  return code;
}

int32_t TQXComm::TransactValidated(std::string& text, int32_t expectedLength, int32_t textPos,
                                   const std::string& expectedText, TFlags flags, uint32_t timeoutMs,
                                   int32_t productPos) {
  ValidatePos = productPos;
  ValidateText = expectedText;
  ValidateTextPos = textPos;
  ValidateDone = false;
  const int32_t code = Transact(text, expectedLength, flags | cf::ValidateProduct, timeoutMs);
  if (expectedLength > 0) {
    // Example: expectedLength 17, productPos 8 (17 == 8 + 9), trimmed reply of 12 characters:
    // shortBy is 4, so four spaces are appended.
    const int64_t shortBy = static_cast<int64_t>(expectedLength - 1) - static_cast<int64_t>(core::Trimmed(text).size());
    if (shortBy >= 1 && shortBy <= 8 && (productPos == -9 || expectedLength == productPos + 9)) {
      text = core::Trimmed(text);
      text.append(static_cast<size_t>(shortBy), ' ');
    }
  }
  return code;
}

// Validated queries expect 17 characters with the product number at 8 and take the digits between
// '>' and the first CR; plain ones take everything after '>'.
int32_t TQXComm::QueryCode(const std::string& command, int32_t& value, bool validated) {
  value = 0;
  std::string reply = command;
  // A failed transaction may leave a cut-off reply ("> 0" of ">0010"): it is
  // never taken for a value.
  const int32_t code = validated ? TransactValidated(reply, 17, 0, "", 0, 0, 8) : Transact(reply, 6, 0, 0);
  if (code != 0) return code;
  // A '?' refusal or any reply not starting with '>' becomes CommandError, which QueryOrRefused
  // reads as a refusal.
  if (reply.empty() || reply[0] != '>') return ToInt(TCode::CommandError);
  std::string digits;
  if (!validated) {
    digits = reply.substr(1);
  } else {
    const std::string trimmed = core::Trimmed(reply);
    const size_t cr = trimmed.find('\r');
    if (cr == std::string::npos) {
      core::UI().ShowError(core::App().Text(text::NotHexadecimal));
      return ToInt(TCode::InvalidResponse);
    }
    digits = trimmed.substr(1, cr - 1);
  }
  int32_t v = 0;
  if (!ParseHexDigits(digits, v)) {
    core::UI().ShowError(core::App().Text(text::NotHexadecimal));
    return ToInt(TCode::InvalidResponse);
  }
  value = v;
  return 0;
}

bool TQXComm::Query(const std::string& command, int32_t& value, bool validated) {
  return QueryCode(command, value, validated) == 0;
}

bool TQXComm::QueryOrRefused(const std::string& command, int32_t& value) {
  const int32_t code = QueryCode(command, value);
  if (code == 0) return true;
  // A refusal returns false; any other failure raises.
  if (code == ToInt(TCode::CommandError)) return false;
  throw EQXCommError("QX query failed: " + ErrorText(code) + "; command: " + command, 1, code, this);
}

int32_t TQXComm::ParseHex(const std::string& reply) {
  // A '?' refusal reads as 0; a reply without valid digits shows an error and aborts through
  // ESilentAbort.
  if (!reply.empty() && reply[0] == '?') return 0;
  int32_t value = 0;
  if (reply.empty() || !ParseHexDigits(reply.substr(1), value)) {
    core::UI().ShowError(core::App().Text(text::NotHexadecimal));
    throw core::ESilentAbort();
  }
  return value;
}

// Reports the same cases as codes instead of a dialog or exception.
int32_t TQXComm::ParseHexCode(const std::string& reply, int32_t& value) {
  value = 0;
  if (reply.empty()) return ToInt(TCode::NoAnswer);
  if (reply[0] == '?') return ToInt(TCode::CommandError);
  if (!ParseHexDigits(reply.substr(1), value)) return ToInt(TCode::InvalidResponse);
  return 0;
}

}  // namespace tarvio::link
