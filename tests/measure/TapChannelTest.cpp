// Tap channels: escaped text, the stored and the command-line forms, the
// conversion of payloads, the parsing of a capture buffer and its trimming.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <cmath>
#include <sstream>

#include "link/Crc16.h"
#include "link/QXComm.h"
#include "measure/TapChannel.h"

namespace tarvio::measure {
namespace {

using tarvio::link::TTapBuffer;

// Each case must round-trip. CR LF together escape to \n, while a lone LF becomes \x0A. Other
// control bytes take \x with two upper-case digits, and a backslash is doubled.
TEST(TapEscape, Table) {
  struct TCase {
    std::string bytes, escaped;
  } cases[] = {
      {"#00\r>", "#00\\r>"},          {"\r\n", "\\n"},      {"\t", "\\t"},
      {"a\\b", "a\\\\b"},             {"\x01\x1F", "\\x01\\x1F"},
      {"\n", "\\x0A"},                {"plain; text", "plain; text"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeText(c.bytes), c.escaped);
    EXPECT_EQ(UnescapeText(c.escaped), c.bytes);
  }
  // Decoding alone: upper-case forms, one hexadecimal digit, any other
  // character after '\', a '\' at the end.
  EXPECT_EQ(UnescapeText("\\N\\R\\T"), "\r\n\r\t");
  // Only one hexadecimal digit is present, so \x7 gives byte 7 and the z stays as it is.
  EXPECT_EQ(UnescapeText("\\x7z"), "\x07z");
  // An unknown escape yields the character itself, and the trailing lone backslash is dropped.
  EXPECT_EQ(UnescapeText("\\q\\"), "q");
}

// Uses EXPECT rather than ASSERT so a helper with a return value can report the parse error. A
// failed parse still returns the channel as far as it was filled.
TTapChannel Channel(const std::string& text) {
  TTapChannel c;
  std::string error;
  EXPECT_TRUE(ParseTapChannelText(text, c, error)) << error;
  return c;
}

TEST(TapChannelText, Table) {
  struct TCase {
    const char* text;
    const char* error;  // nullptr: valid
  } cases[] = {
      {"t:start=#01\\r>,end=\\r,format=display", nullptr},
      {"t:start=\\x02,end=,format=binary,type=signed,order=msb,min=2,max=2,crc", nullptr},
      {"t:index=3,sep=;", nullptr},
      {"t:data-start=2,data-len=4", nullptr},
      {"no colon", "NAME:DEFINITION"},
      {":start=x", "NAME:DEFINITION"},
      {"t:start=", "start sequence is required"},
      {"t:format=octal", "is not one of"},
      {"t:max=-1", "max needs a number 0 to 65535"},
      {"t:min=12x", "min needs a number"},
      {"t:index=2,data-start=3", "exclude each other"},
      {"t:crc", "crc needs format=hex or format=binary"},
  };
  // The parse result must match the case's validity. For invalid cases the error text must contain
  // the given fragment.
  for (const auto& c : cases) {
    TTapChannel ch;
    std::string error;
    EXPECT_EQ(ParseTapChannelText(c.text, ch, error), c.error == nullptr) << c.text << ": " << error;
    if (c.error) {
      EXPECT_NE(error.find(c.error), std::string::npos) << c.text << ": " << error;
    }
  }
  const TTapChannel b = Channel("b:start=\\x02,end=,format=binary,type=signed,order=msb,min=2,max=2,crc");
  EXPECT_EQ(b.Input(), TTapInput::Binary);
  EXPECT_EQ(b.Number(), TTapNumber::Signed);
  EXPECT_TRUE(b.MsbFirst());
  // Only kCheckCrc is set: format, number type and byte order are kept apart from Flags.
  EXPECT_EQ(b.Flags, tapflag::kCheckCrc);
  EXPECT_EQ(Channel("i:index=3").Flags, tapflag::kIndexed);
  // index and data-start set different flags, and the table above rejects them together.
  EXPECT_EQ(Channel("p:data-start=2").Flags, tapflag::kPositional);
}

TEST(TapChannelStore, RoundTripDefaultsAndDamage) {
  pugi::xml_document doc;
  TTapChannel c = Channel("flow:start=#02\\r>,end=\\n,format=hex,type=float,order=msb,max=30,index=2,sep=\\t,crc");
  c.Operand = "AB";
  c.Special = 3;
  c.ValueFormat |= 0x05000000;  // an output format, carried unchanged
  auto node = doc.append_child("TapChannel");
  // ValueFormat carries the added output bits through the save, and the loaded value must equal
  // them.
  SaveTapChannel(node, c);
  std::string names;
  for (auto a : node.attributes()) names += std::string(a.name()) + " ";
  // Attributes are written in a fixed order, with Operand last.
  EXPECT_EQ(names, "Name Special ValueFormat MsgStart MsgEnd MinLength MaxLength DataStart DataLen DataIdx ValueSep "
                   "Flags Operand ");
  // Stored in escaped text form, not as raw control bytes.
  EXPECT_STREQ(node.attribute("MsgStart").value(), "#02\\r>");
  EXPECT_STREQ(node.attribute("MsgEnd").value(), "\\n");
  std::vector<std::string> warnings;
  const TTapChannel back = LoadTapChannel(node, 0, warnings);
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(back.Name, "flow");
  EXPECT_EQ(back.MsgStart, c.MsgStart);
  // The stored \n loads as CR LF, by the same escape rules as TapEscape.
  EXPECT_EQ(back.MsgEnd, "\r\n");
  EXPECT_EQ(back.ValueFormat, c.ValueFormat);
  EXPECT_EQ(back.ValueSep, "\t");
  EXPECT_EQ(back.Flags, c.Flags);
  EXPECT_EQ(back.DataIdx, 2);
  EXPECT_EQ(back.Operand, "AB");
  EXPECT_EQ(back.Special, 3);

  // An empty element: the defaults, the name from the position.
  const TTapChannel empty = LoadTapChannel(doc.append_child("TapChannel"), 4, warnings);
  // The default name is the one-based position: index 4 gives "5". The other checks show the
  // default start, end, format and DataLen.
  EXPECT_EQ(empty.Name, "5");
  EXPECT_EQ(empty.MsgStart, "#00\r>");
  EXPECT_EQ(empty.MsgEnd, "\r");
  EXPECT_EQ(empty.ValueFormat, 2u);
  EXPECT_EQ(empty.DataLen, -1);
  EXPECT_TRUE(warnings.empty());

  // Damaged attributes keep their defaults and are named.
  auto bad = doc.append_child("TapChannel");
  bad.append_attribute("Name") = "x";
  bad.append_attribute("MaxLength") = "lots";
  bad.append_attribute("ValueFormat") = "9";
  bad.append_attribute("MsgStart") = "";
  // warnings is not cleared between loads. The count of three relies on the earlier loads adding
  // nothing, with one warning per damaged attribute.
  const TTapChannel damaged = LoadTapChannel(bad, 0, warnings);
  // A damaged attribute leaves its default in place: "lots" gives no length, format 9 is refused
  // and an empty start is not accepted.
  EXPECT_EQ(damaged.MaxLength, 0);
  EXPECT_EQ(damaged.ValueFormat, 2u);
  EXPECT_EQ(damaged.MsgStart, "#00\r>");
  ASSERT_EQ(warnings.size(), 3u);
  std::string all;
  for (const auto& w : warnings) all += w + "\n";
  for (const char* name : {"MaxLength", "ValueFormat", "MsgStart"}) EXPECT_NE(all.find(name), std::string::npos) << all;
}

// Worked cases: hex "0102" is low byte first by default, so 0x0201 = 513, and with order=msb
// 0x0102 = 258. Binary FE FF signed gives 0xFFFE = -2 low first, or 0xFEFF = -257 high first.
// "1.5-3" takes an exponent without an e, giving 0.0015. Nine hex digits and five binary bytes
// give error values.
TEST(TapConvert, Table) {
  struct TCase {
    const char* channel;
    std::string payload;
    float value;  // NaN: an error value
    int decimals;
    const char* text;
  } cases[] = {
      {"c:format=display", "12.5", 12.5f, 1, "12.5"},
      {"c:format=display", "0 -3.25 degC", -3.25f, 2, nullptr},       // status characters in front
      {"c:format=display", "1.5e3", 1500.0f, 1, nullptr},
      {"c:format=display", "1.5-3", 0.0015f, 1, nullptr},
      {"c:format=display", "abc", NAN, 0, nullptr},
      {"c:format=display", "", NAN, 0, nullptr},
      {"c:format=display", "0 ", NAN, 0, nullptr},                      // status characters only
      {"c:format=decimal", "-7.125", -7.125f, 3, nullptr},
      {"c:format=decimal", "7,1", NAN, 0, nullptr},
      {"c:format=decimal", "12x", NAN, 0, nullptr},
      {"c:format=hex,type=unsigned", "0102", 513.0f, 0, "513"},
      {"c:format=hex,type=unsigned,order=msb", "0102", 258.0f, 0, "258"},
      {"c:format=hex,type=signed,order=msb", "FFFE", -2.0f, 0, "-2"},
      {"c:format=hex", "123456789", NAN, 0, nullptr},
      {"c:format=hex", "12G4", NAN, 0, nullptr},
      {"c:format=hex,type=float,order=msb", "41460000", 12.375f, 3, "12.375"},
      {"c:format=binary,type=signed", std::string("\xFE\xFF", 2), -2.0f, 0, "-2"},
      {"c:format=binary,type=signed,order=msb", std::string("\xFE\xFF", 2), -257.0f, 0, "-257"},
      {"c:format=binary,type=unsigned", std::string("\x00\x01", 2), 256.0f, 0, "256"},
      {"c:format=binary", std::string("\x01\x02\x03\x04\x05", 5), NAN, 0, nullptr},
  };
  for (const auto& c : cases) {
    // The payload is escaped in the trace so that binary cases print readably.
    SCOPED_TRACE(std::string(c.channel) + " \"" + EscapeText(c.payload) + "\"");
    const TTapValue v = ConvertTapPayload(Channel(c.channel), c.payload);
    // Error values must have the error state and a NaN value. Decimals are only checked for valid
    // values, for example "-3.25" gives 2.
    if (std::isnan(c.value)) {
      EXPECT_EQ(v.record.State, state::kError);
      EXPECT_TRUE(std::isnan(v.record.Value));
    } else {
      EXPECT_EQ(v.record.State, state::kValid);
      EXPECT_FLOAT_EQ(v.record.Value, c.value);
      EXPECT_EQ(v.decimals, c.decimals);
    }
    // The formatted text is compared only where the case gives one.
    if (c.text) {
      EXPECT_EQ(v.text, c.text);
    }
  }
}

// A buffer fed as a line would: each piece timed a second after the last.
class TapParseTest : public ::testing::Test {
 protected:
  void Feed(const std::string& bytes) {
    // One second is 1/86400 in the day-based time, so the n-th piece is stamped at 46000 plus n
    // seconds.
    buffer.Add(bytes, 46000.0 + (++reads) / 86400.0);
  }
  std::vector<TTapValue> ParseAll(TTapParser& parser) {
    // Parse is called until it reports no further candidate in the buffer. Only calls that return
    // true add a value.
    std::vector<TTapValue> out;
    TTapValue v;
    bool candidate = true;
    while (candidate)
      if (parser.Parse(buffer, v, candidate)) out.push_back(v);
    return out;
  }
  TTapBuffer buffer;
  int reads = 0;
  void SetUp() override { buffer.Clear(); }
};

TEST_F(TapParseTest, DefaultChannel) {
  // The default channel starts with #00 CR > and ends with CR, as the load defaults test shows, so
  // this message is complete.
  TTapParser parser{TTapChannel()};
  Feed("#00\r>  12.5\r");
  const auto values = ParseAll(parser);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_FLOAT_EQ(values[0].record.Value, 12.5f);
  EXPECT_EQ(values[0].decimals, 1);
  EXPECT_EQ(parser.ParsePos(), 12);  // on the final CR
}

TEST_F(TapParseTest, MessageCompletedInALaterPass) {
  TTapParser parser{TTapChannel()};
  // The start arrives after two stray bytes, but the payload has no end yet, so no value is
  // produced.
  Feed("xx#00\r> 4");
  EXPECT_TRUE(ParseAll(parser).empty());
  EXPECT_EQ(parser.ParsePos(), 1);
  // This piece is stamped at 2 s, and its bytes are spread over the second since the first read at
  // 1 s. The payload's last byte, the third of four, thus falls at 1.75 s.
  Feed("2.0\r");
  const auto values = ParseAll(parser);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_FLOAT_EQ(values[0].record.Value, 42.0f);
  // Timed by the arrival of the payload's last byte: three quarters into
  // the second read's four bytes.
  EXPECT_NEAR(values[0].record.Time, 46000.0 + 1.75 / 86400.0, 1e-9);
}

TEST_F(TapParseTest, FixedLengthWithoutEnd) {
  // A packet is S plus exactly four digits with no end sequence. A value is released only once a
  // following byte has arrived, which is why the trailing S is needed.
  TTapParser parser{Channel("f:start=S,end=,min=4,max=4,format=decimal")};
  Feed("S1234");
  EXPECT_TRUE(ParseAll(parser).empty()) << "needs the byte after the packet";
  Feed("S5678S");
  const auto values = ParseAll(parser);
  ASSERT_EQ(values.size(), 2u);
  EXPECT_FLOAT_EQ(values[0].record.Value, 1234.0f);
  EXPECT_FLOAT_EQ(values[1].record.Value, 5678.0f);
}

TEST_F(TapParseTest, IndexedAndPositional) {
  // Three parsers read the same untrimmed buffer, each on its own. Fields are split at ';' here
  // without sep being given. Index 3 picks 33, and index 5 is past the four fields.
  TTapParser third{Channel("i:start=<,end=>,index=3,format=decimal")};
  TTapParser fifth{Channel("i:start=<,end=>,index=5,format=decimal")};
  // data-start counts from 1 within the payload "1;2;33;4", so positions 5 and 6 hold "33".
  TTapParser middle{Channel("p:start=<,end=>,data-start=5,data-len=2,format=decimal")};
  Feed("<1;2;33;4>");
  auto v = ParseAll(third);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_FLOAT_EQ(v[0].record.Value, 33.0f);
  v = ParseAll(fifth);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].record.State, state::kError);  // an empty payload is an error value
  EXPECT_EQ(fifth.ConversionErrors(), 1u);
  v = ParseAll(middle);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_FLOAT_EQ(v[0].record.Value, 33.0f);
}

TEST_F(TapParseTest, GuardWindowWithoutStart) {
  TTapParser parser{Channel("g:start=#01\\r,end=\\r,max=20")};
  // One hundred bytes with no start sequence: the search position must stop at 75 rather than run
  // to the end.
  Feed(std::string(100, 'z'));
  EXPECT_TRUE(ParseAll(parser).empty());
  EXPECT_EQ(parser.ParsePos(), 100 - 25);
}

// Garbage, overlong messages, damaged CRCs and numbers that do not parse
// are counted; the channel goes on with the next message.
TEST_F(TapParseTest, BadTrafficIsCountedAndSkipped) {
  TTapParser parser{Channel("b:start=#01\\r>,end=\\r,max=10,format=decimal")};
  // One message, at 14 digits, is longer than max=10 and is rejected. "x7" gives one conversion
  // error and an error value. The two stretches of stray bytes are counted as the two parse
  // errors.
  Feed(std::string("\x01\xFFgarbage#01\r>1.5\r#01\r>12345678901234\r") + std::string("\0\0", 2) +
       "#01\r>x7\r#01\r>2.5\r");
  const auto values = ParseAll(parser);
  ASSERT_EQ(values.size(), 3u);
  EXPECT_FLOAT_EQ(values[0].record.Value, 1.5f);
  EXPECT_EQ(values[1].record.State, state::kError);
  EXPECT_FLOAT_EQ(values[2].record.Value, 2.5f);
  EXPECT_EQ(parser.Rejected(), 1u);
  EXPECT_EQ(parser.ConversionErrors(), 1u);
  EXPECT_EQ(parser.ParseErrors(), 2u);
}

TEST_F(TapParseTest, CrcChecks) {
  // Binary: a MODBUS-style frame 01 03 02 HI LO CRC.
  std::string frame("\x01\x03\x02\x01\x2C", 5);
  // The appended CRC makes the frame seven bytes, matching min=max=7.
  tarvio::link::AppendCrc16(frame);
  std::string damaged = frame;
  // Flips one bit of the data, so the second frame's CRC no longer matches and it is rejected.
  damaged[4] ^= 1;
  TTapParser binary{
      Channel("m:start=\\x01\\x03\\x02,end=,min=7,max=7,include,format=binary,order=msb,crc,data-start=1,data-len=2")};
  // The trailing byte lets the last fixed-length frame be released. values[1] is the third frame,
  // whose data 0x012C read high first is 300.
  Feed(frame + damaged + frame + "\x01");
  const auto values = ParseAll(binary);
  EXPECT_EQ(binary.Rejected(), 1u);
  ASSERT_EQ(values.size(), 2u);
  EXPECT_FLOAT_EQ(values[1].record.Value, 300.0f);

  buffer.Clear();
  // Hexadecimal text with its CRC in four digits, low byte first.
  const std::string text = ":0102";
  // The CRC covers the text including the start ':' and is written low byte first as upper-case
  // hex. The second message's 0000 is expected to fail.
  const uint16_t crc = tarvio::link::Crc16Modbus(text);
  char digits[8];
  std::snprintf(digits, sizeof digits, "%.2X%.2X", crc & 0xFF, crc >> 8);
  TTapParser hex{Channel("h:start=:,end=\\r,format=hex,crc")};
  Feed(text + digits + "\r" + text + "0000\r");
  const auto hv = ParseAll(hex);
  EXPECT_EQ(hex.Rejected(), 1u);
  ASSERT_EQ(hv.size(), 1u);
}

TEST_F(TapParseTest, CaptureTrimsToTheSlowestChannel) {
  // Both channels parse the one shared buffer. The capture trims only what every active channel
  // has passed.
  TTapCapture capture(buffer);
  capture.AddChannel(Channel("a:start=#01\\r>,end=\\r,format=decimal"));
  capture.AddChannel(Channel("b:start=#02\\r>,end=\\r,format=decimal"));
  std::vector<std::pair<size_t, float>> got;
  auto sink = [&](size_t ch, const TTapValue& v) { got.push_back({ch, v.record.Value}); };
  Feed("#01\r>1\r#02\r>2");  // b's message is not complete
  capture.Pass(sink);
  ASSERT_EQ(got.size(), 1u);
  // b has not passed its incomplete message's start: nothing goes.
  EXPECT_EQ(buffer.Data().size(), 13u);
  EXPECT_EQ(capture.Parser(1).ParsePos(), 1);
  // Ends b's message and adds a second message for a, so one pass yields a's 3 and then b's 2.
  Feed("\r#01\r>3\r");
  capture.Pass(sink);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1], (std::pair<size_t, float>{0, 3.0f}));
  EXPECT_EQ(got[2], (std::pair<size_t, float>{1, 2.0f}));
  // Trimmed up to b, which has searched least far (its message's end).
  EXPECT_EQ(buffer.Data(), "\r#01\r>3\r");
  EXPECT_EQ(capture.Parser(1).ParsePos(), 1);
  EXPECT_EQ(capture.Parser(0).ParsePos(), 8);
}

// A channel that is not read, or one whose start keeps coming without its
// end, would keep the whole traffic of a busy line: the cap bounds it.
TEST_F(TapParseTest, CaptureBufferIsCapped) {
  TTapCapture capture(buffer);
  capture.AddChannel(Channel("a:start=#01\\r>,end=\\r,format=decimal"));
  capture.AddChannel(Channel("idle:start=#02\\r>,end=\\r,format=decimal"));
  // The idle channel is inactive, so its unread messages must not keep the buffer from being
  // trimmed.
  capture.SetActive(1, false);
  size_t values = 0;
  for (int i = 0; i < 40000; ++i) {
    Feed("#01\r>" + std::to_string(i % 100) + "\r#02\r>7\r");
    capture.Pass([&](size_t, const TTapValue&) { ++values; });
    // Checked after every pass, so the buffer must never exceed the cap even for a moment between
    // passes.
    ASSERT_LE(buffer.Data().size(), TTapCapture::kCapBytes) << "after " << i << " messages";
  }
  // Every one of channel a's 40000 messages still gives a value, even though bytes were dropped to
  // keep within the cap.
  EXPECT_EQ(values, 40000u);
  EXPECT_GT(capture.DroppedBytes(), 0u);
  // Timing marks are bounded too, to a tenth of the byte cap.
  EXPECT_LE(buffer.TimingMarks(), TTapCapture::kCapBytes / 10);
}

}  // namespace
}  // namespace tarvio::measure
