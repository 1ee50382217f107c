/*
 * Builds the wire form of a command template for the two device modes and turns what the channel
 * returns into reply text, so one transaction routine serves both. TFraming::For hands out one
 * stateless instance per mode. A transaction forms the request with TextAsSent or BuildFrame,
 * tells the channel how to read with ChannelExpected and ChannelFlags, then passes the result
 * through TakeReply; the other queries steer the reply checks, the retry count and the error text.
 */
#include "link/Framing.h"

#include "core/AppInfo.h"
#include "link/CommCodes.h"
#include "link/CommProvider.h"
#include "link/Crc16.h"

namespace tarvio::link {

namespace {

constexpr const char* kTextItemRead = "#99";
constexpr size_t kMinTemplate = 3;       // '~' or '#', two address digits
constexpr size_t kMaxModbusText = 255;   // the frame's length byte
constexpr size_t kModbusHeader = 3;      // station, function, length
constexpr size_t kModbusOverhead = 5;    // header and CRC

// CR framing: "~NN..." + CR; the reply ends with a CR, on its length, or
// with a '?' refusal.
class TCrFraming final : public TFraming {
 public:
  // Characters 1 and 2 are the address placeholder: with address 7, "~99a54" becomes "~07a54". The
  // universal address and addresses of 100 and up keep "99".
  std::string TextAsSent(const std::string& command, uint8_t address) const override {
    std::string text = command;
    if (text.size() >= kMinTemplate && address != kUniversalAddress && address < 100 &&
        text.compare(1, 2, "99") == 0) {
      text[1] = static_cast<char>('0' + address / 10);
      text[2] = static_cast<char>('0' + address % 10);
    }
    return text;
  }
  bool BuildFrame(const std::string& command, uint8_t address, std::string& frame) const override {
    // A template shorter than three characters is refused, and frame is left as it was.
    if (command.size() < kMinTemplate) return false;
    frame = TextAsSent(command, address);
    frame.push_back('\r');
    return true;
  }
  int32_t ChannelExpected(int32_t expectedLength) const override { return expectedLength; }
  TFlags ChannelFlags(const std::string& command, int32_t expectedLength, TFlags flags) const override {
    // A length-prefixed read keeps the caller's flags. Otherwise a "#99" item read or a reply of
    // unknown length (-1) ends at the CR, and every reply may end early at a '?' refusal.
    if (flags & cf::LengthPrefixed) return flags;
    if (command == kTextItemRead || expectedLength < 0) flags |= cf::StopOnCR;
    return flags | cf::StopOnQuestion;
  }
  int32_t TakeReply(int32_t&, std::string&, int32_t) const override { return 0; }
  bool ChecksReplyText() const override { return true; }
  bool HasRunningChecksum() const override { return true; }
  int Retries(bool turboOn) const override { return turboOn ? 3 : 1; }
  bool CyclesTurboOnRetry() const override { return true; }
  const std::string& Shown(const std::string&, const std::string& frame) const override { return frame; }
};

// MODBUS RTU tunnel: the frame carries the station; the text carries "00".
class TModbusFraming final : public TFraming {
 public:
  std::string TextAsSent(const std::string& command, uint8_t) const override {
    std::string text = command;
    // The address is ignored: "~99a54" goes out as "~00a54" for any station.
    if (text.size() >= kMinTemplate) text[1] = text[2] = '0';
    return text;
  }
  bool BuildFrame(const std::string& command, uint8_t address, std::string& frame) const override {
    if (command.size() < kMinTemplate || command.size() > kMaxModbusText) return false;
    const std::string text = TextAsSent(command, address);
    frame.clear();
    // Frame layout: station byte, the MODBUS function, the text's length, the text, then the
    // CRC-16 from AppendCrc16. A 6-character template gives 3 + 6 + 2 = 11 bytes, the 5 of
    // kModbusOverhead plus the text.
    frame.push_back(static_cast<char>(address));
    frame.push_back(static_cast<char>(kModbusFunction));
    frame.push_back(static_cast<char>(text.size()));
    frame += text;
    AppendCrc16(frame);
    return true;
  }
  // Any expected reply becomes -1, since the channel reads a whole frame under cf::ModbusFrame; 0
  // still means no reply is awaited.
  int32_t ChannelExpected(int32_t expectedLength) const override { return expectedLength != 0 ? -1 : 0; }
  TFlags ChannelFlags(const std::string&, int32_t, TFlags flags) const override {
    const bool quiet =
        (flags & cf::QuietSend) && (flags & cf::QuietReply) && !core::App().IsFlag(core::CommFlag::TraceAll);
    // Hex logging is left out only when both quiet flags are set and the application's TraceAll
    // flag is off.
    return flags | cf::ModbusFrame | (quiet ? 0 : cf::LogHex);
  }
  int32_t TakeReply(int32_t& channelCode, std::string& reply, int32_t expectedLength) const override {
    // The channel judged the frame; its payload is the reply text.
    if (channelCode == ToInt(TCode::NoAnswer) || channelCode == ToInt(TCode::InvalidResponse)) {
      const int32_t code = channelCode;
      channelCode = 0;
      return code;
    }
    // A good frame keeps only its text: a 12-byte frame gives reply.substr(3, 7). Frames shorter
    // than 5 bytes, or any reply when none was expected, are left untouched.
    if (channelCode == 0 && expectedLength != 0 && reply.size() >= kModbusOverhead)
      reply = reply.substr(kModbusHeader, reply.size() - kModbusOverhead);
    return 0;
  }
  bool ChecksReplyText() const override { return false; }
  bool HasRunningChecksum() const override { return false; }
  int Retries(bool) const override { return 3; }
  bool CyclesTurboOnRetry() const override { return false; }
  const std::string& Shown(const std::string& command, const std::string&) const override { return command; }
};

}  // namespace

// Both instances are built on the first call and shared from then on; any mode other than Modbus
// gets the CR framing.
const TFraming& TFraming::For(TDeviceMode mode) {
  static const TCrFraming cr;
  static const TModbusFraming modbus;
  return mode == TDeviceMode::Modbus ? static_cast<const TFraming&>(modbus) : cr;
}

}  // namespace tarvio::link
