#pragma once
// Tap channels: values taken from the traffic of other equipment on a
// tapped line. A channel describes one kind of message (its start and end
// sequences, lengths, where the number sits and how it is written); its
// parser finds such messages in the capture buffer and turns each into a
// value timed by the arrival of its bytes. The capture keeps the buffer
// short: trimmed up to the slowest channel, and never above a cap in bytes.
//
// Runs on the measurement thread; the definitions change only while it is
// stopped.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "measure/ValueRecord.h"

namespace pugi {
class xml_node;
}
namespace tarvio::link {
class TTapBuffer;
}

namespace tarvio::measure {

// The escaped notation of byte sequences in files and dialogs: "\t", "\n"
// (CR LF), "\r", "\\", "\xHH".
std::string EscapeText(std::string_view bytes);
std::string UnescapeText(std::string_view text);

namespace tapflag {
inline constexpr int32_t kLengthsIncludeSequences = 0x100;
inline constexpr int32_t kPositional = 0x400;
inline constexpr int32_t kIndexed = 0x800;
inline constexpr int32_t kCheckCrc = 0x1000;
}  // namespace tapflag

// Input formats (byte 0 of ValueFormat).
enum class TTapInput : uint8_t { Decimal = 0, Locale = 1, Display = 2, HexText = 3, Binary = 4 };
// Number types of formats 3 and 4 (byte 1).
enum class TTapNumber : uint8_t { Unsigned = 0, Signed = 1, Single = 2 };

// One channel's definition; the stored form is a "TapChannel" element.
struct TTapChannel {
  int32_t Special = 0;        // a predefined definition's number; 0 = the user's own
  uint32_t ValueFormat = 2;   // byte 0 input, 1 number type, 2 byte order (1 = MSB first), 3 output format
  std::string Name;           // also the value name of its provider
  std::string MsgStart = "#00\r>";  // starts a message; required
  std::string MsgEnd = "\r";        // ends it; empty = the next start ends it
  int32_t MinLength = 0;      // 0 = no minimum
  int32_t MaxLength = 0;      // 0 = no maximum
  int32_t DataStart = 1;      // positional mode: first character of the number (1-based)
  int32_t DataLen = -1;       // positional mode: characters; below 1 = to the end of the payload
  int32_t DataIdx = -1;       // indexed mode: item number (1-based)
  std::string ValueSep = ";"; // indexed mode: list separator
  int32_t Flags = 0;          // tapflag bits
  std::string Operand;        // value ID of its provider, stored with it

  TTapInput Input() const { return static_cast<TTapInput>(ValueFormat & 0xFF); }
  TTapNumber Number() const { return static_cast<TTapNumber>(ValueFormat >> 8 & 0xFF); }
  bool MsbFirst() const { return (ValueFormat >> 16 & 0xFF) == 1; }
  void SetFormat(TTapInput input, TTapNumber number = TTapNumber::Unsigned, bool msbFirst = false);
};

// Writes the channel as attributes of node, in their stored order.
void SaveTapChannel(pugi::xml_node node, const TTapChannel& channel);
// Reads a "TapChannel" element; missing attributes take their defaults (the
// name: position + 1). An attribute that cannot be read keeps its default
// and adds a message naming it to warnings.
TTapChannel LoadTapChannel(pugi::xml_node node, int position, std::vector<std::string>& warnings);

// A channel from the command line: "NAME:KEY=VALUE,..." with the keys
// start, end (escaped text; a ',' written "\x2C"), format (decimal, locale,
// display, hex, binary), type (unsigned, signed, float), order (lsb, msb),
// min, max, data-start, data-len (positional mode), index, sep (indexed
// mode), include (lengths count the sequences) and crc. false with the
// reason in error.
bool ParseTapChannelText(const std::string& text, TTapChannel& channel, std::string& error);

// One value taken from a message.
struct TTapValue {
  TValueRecord record;  // time of the message's last byte; State 1, or 4 when the number did not convert
  std::string text;     // the number as shown
  int decimals = 0;
};

// A channel's parser over a capture buffer: where its next search starts
// and what it met.
class TTapParser {
 public:
  static constexpr int32_t kMaxWindow = 65535;  // bytes searched past ParsePos without a start at most

  explicit TTapParser(TTapChannel channel) : channel_(std::move(channel)) {}

  // Looks for the next message at or after ParsePos. true with value when
  // a message was parsed (its number may still have failed to convert:
  // State 4); candidate tells whether a start was met this call (the
  // caller calls again while it was).
  bool Parse(const tarvio::link::TTapBuffer& buffer, TTapValue& value, bool& candidate);

  const TTapChannel& Channel() const { return channel_; }
  int32_t ParsePos() const { return parsePos_; }
  // The buffer lost its first n bytes.
  void Shift(int32_t n) { parsePos_ = parsePos_ > n ? parsePos_ - n : 1; }
  uint64_t Parsed() const { return parsed_; }
  // Messages whose number did not convert, and candidates rejected (too
  // long, CRC mismatch): the parse errors.
  uint64_t ConversionErrors() const { return conversionErrors_; }
  uint64_t Rejected() const { return rejected_; }
  uint64_t ParseErrors() const { return conversionErrors_ + rejected_; }

 private:
  TTapChannel channel_;
  int32_t parsePos_ = 1;  // 1-based position in the buffer where the next search starts
  uint64_t parsed_ = 0;
  uint64_t conversionErrors_ = 0;
  uint64_t rejected_ = 0;
};

// Converts a payload by the channel's input format (the conversion of a
// parsed message, exposed for its table of cases).
TTapValue ConvertTapPayload(const TTapChannel& channel, const std::string& payload);

// The channels of one tapped line over its capture buffer.
class TTapCapture {
 public:
  // The buffer never holds more: a channel that is not read, or a session
  // whose channels never parse, would otherwise keep every byte of a busy
  // line. Well above the parsers' search window.
  static constexpr size_t kCapBytes = 256 * 1024;

  using TSink = std::function<void(size_t channel, const TTapValue& value)>;

  explicit TTapCapture(tarvio::link::TTapBuffer& buffer, size_t capBytes = kCapBytes) : buffer_(buffer), cap_(capBytes) {}

  size_t AddChannel(TTapChannel channel);
  // A channel whose provider has no client is not read.
  void SetActive(size_t channel, bool active) { active_.at(channel) = active; }
  // One pass: every active channel parses what it finds, each value goes
  // to sink; then the buffer is trimmed up to the slowest channel and to
  // the cap.
  void Pass(const TSink& sink);

  const TTapParser& Parser(size_t channel) const { return parsers_.at(channel); }
  size_t Channels() const { return parsers_.size(); }
  // Bytes dropped by the cap before every channel had searched them.
  uint64_t DroppedBytes() const { return dropped_; }

 private:
  void Trim();

  tarvio::link::TTapBuffer& buffer_;
  size_t cap_;
  std::vector<TTapParser> parsers_;
  std::vector<bool> active_;
  uint64_t dropped_ = 0;
};

}  // namespace tarvio::measure
