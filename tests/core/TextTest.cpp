#include <gtest/gtest.h>

#include <chrono>

#include "core/Sleep.h"
#include "core/Printf.h"
#include "core/Text.h"
#include "core/Utf8.h"

namespace tarvio::test {
namespace {

TEST(Utf8, DecodesWellFormedSequencesAndRefusesTheRest) {
  const struct {
    const char* bytes;
    int32_t first;  // -1: refused
  } cases[] = {
      {"A", 'A'},
      {"\xC3\xA9", 0xE9},                // é
      {"\xE2\x82\xAC", 0x20AC},          // €
      {"\xF0\x9F\x98\x80", 0x1F600},     // above the BMP
      {"\xF4\x8F\xBF\xBF", 0x10FFFF},    // the last code point
      {"\xC0\xAF", -1},                  // overlong '/'
      {"\xE0\x80\xAF", -1},              // overlong, three bytes
      {"\xF0\x80\x80\xAF", -1},          // overlong, four bytes
      {"\xED\xA0\x80", -1},              // a UTF-16 surrogate
      {"\xF4\x90\x80\x80", -1},          // above U+10FFFF
      {"\xC3", -1},                      // cut short
      {"\xE2\x82", -1},
      {"\xC3\x28", -1},                  // bad continuation byte
      {"\x80", -1},                      // a lone continuation byte
      {"\xFF", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.bytes)));
    const std::string_view text(c.bytes);
    size_t i = 0;
    EXPECT_EQ(core::DecodeUtf8(text, i), c.first);
    EXPECT_EQ(i, c.first < 0 ? 0 : text.size());
    EXPECT_EQ(core::IsValidUtf8(text), c.first >= 0);
    if (c.first >= 0) {
      std::string back;
      core::AppendUtf8(back, static_cast<uint32_t>(c.first));
      EXPECT_EQ(back, text);
    }
  }
  EXPECT_EQ(core::Utf8ToUtf16("a\xC3\xA9\xF0\x9F\x98\x80"), (std::u16string{u'a', 0xE9, 0xD83D, 0xDE00}));
  EXPECT_EQ(core::Utf8ToUtf16("ok\xC0\xAF"), std::nullopt);
}

TEST(Text, HexBytesAndTrimmed) {
  EXPECT_EQ(core::HexBytes(std::string("~01\r\0\xFF", 6)), "7E30310D00FF");
  EXPECT_EQ(core::HexBytes("~01", " "), "7E 30 31");
  EXPECT_EQ(core::HexBytes(""), "");
  EXPECT_EQ(core::Trimmed(" \t>12.5\r\n"), ">12.5");
  EXPECT_EQ(core::Trimmed("\x01 a b \x7F"), "a b \x7F");
  EXPECT_EQ(core::Trimmed("  "), "");
  EXPECT_EQ(core::TrimmedRight("  Pt100 \r"), "  Pt100");
}

TEST(Sleep, WaitsAtLeastTheTime) {
  const auto start = std::chrono::steady_clock::now();
  core::SleepMs(15);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(15));
}

}  // namespace
}  // namespace tarvio::test

// The link's messages once stopped at a fixed buffer; a long file name or
// reply text reaches the log whole.
TEST(Printf, TextOfAnyLength) {
  const std::string name(1000, 'n');
  const std::string text = tarvio::core::Printf("[%s] %d %.4X", name.c_str(), -5, 0xBEEFu);
  EXPECT_EQ(text, "[" + name + "] -5 BEEF");
  EXPECT_EQ(tarvio::core::Printf("%s", ""), "");
}
