// The bootloader frames and their status mappings, as tables of cases.
#include <gtest/gtest.h>

#include "firmware/AtmelFrame.h"
#include "firmware/NecFrame.h"

namespace tarvio::firmware {
namespace {

// Builds a byte string from ints, so frames can be written out byte by byte including values above
// 127.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Each record is ':' then the byte count, a four-digit address, the record type, the data and a
// checksum that makes the byte sum zero; for ":0100000307F5", 01+00+00+03+07 = 0x0B and the
// checksum is 0x100 - 0x0B = 0xF5.
TEST(AtmelFrameTest, FramesFollowTheIntelHexRecordRule) {
  EXPECT_EQ(atmel::Frame(atmel::rec::End, 0), ":00000001FF");
  EXPECT_EQ(atmel::Frame(atmel::rec::Control, 0, {7}), ":0100000307F5");
  EXPECT_EQ(atmel::Frame(atmel::rec::Display, 0, {0, 0, 0xFF, 0xFF, 1}), ":050000040000FFFF01F8");
  // A Rate record carries its value in the address field: 0x07 + 0x10 = 0x17, so the checksum is
  // 0xE9.
  EXPECT_EQ(atmel::Frame(atmel::rec::Rate, 7), ":00000710E9");
  const std::vector<uint8_t> ff(128, 0xFF);
  const std::string data = atmel::Frame(atmel::rec::Data, 0x0080, ff);
  // 128 data bytes take 256 hex digits; ':' plus count, address, type and checksum add 11
  // characters.
  EXPECT_EQ(data.size(), 11u + 256u);
  EXPECT_EQ(data.substr(0, 9), ":80008000");
}

// The reply must repeat the frame in full, followed by one status character; the same character
// can mean different codes for the two chip kinds.
TEST(AtmelFrameTest, StatusCharactersMapByChipKind) {
  const std::string f = atmel::Frame(atmel::rec::Data, 0, {1, 2});
  const std::string verify = atmel::Frame(atmel::rec::Verify, 0, {1});
  const std::string erase = atmel::Frame(atmel::rec::Control, 0, {7});
  struct Case {
    TChipKind kind;
    std::string frame, reply;
    int32_t code;
  } cases[] = {
      {TChipKind::AtmelLive, f, f + ".\r\n", code::Ok},
      {TChipKind::AtmelLive, f, f + ".", code::Ok},  // a '.' after the full echo, CR LF missing
      {TChipKind::AtmelLive, f, "", code::NoAnswerFrame},
      {TChipKind::AtmelLive, f, f, code::NoAnswerFrame},
      {TChipKind::AtmelLive, f, f + "X\r\n", code::FrameChecksum},
      {TChipKind::AtmelLive, f, f + "%\r\n", code::UnknownCommand},
      {TChipKind::AtmelLive, f, f + "-\r\n", code::NoVoltage},
      {TChipKind::AtmelLive, f, f + "!\r\n", code::Frame},
      {TChipKind::AtmelLive, f, ":0201" + f.substr(5) + ".\r\n", code::Frame},  // damaged echo
      {TChipKind::NecLoader, f, f + "!\r\n", code::FrameChecksum},
      {TChipKind::NecLoader, f, f + "?\r\n", code::CommandProcess},
      {TChipKind::NecLoader, verify, verify + "?\r\n", code::VerifyFailed},
      {TChipKind::NecLoader, erase, erase + "?\r\n", code::EraseFailed},
      {TChipKind::NecLoader, f, f + "X\r\n", code::Frame},
  };
  for (const auto& c : cases)
    EXPECT_EQ(atmel::StatusCode(c.kind, c.frame, c.reply), c.code) << c.reply;
}

// Each read-back line is a four-digit address, '=' and the bytes as hex; a wrong address, a
// non-hex digit or too few bytes for the requested count fails the parse.
TEST(AtmelFrameTest, ReadBackLinesAreCheckedLineByLine) {
  const std::string frame = atmel::Frame(atmel::rec::Display, 0, {0, 0x80, 0, 0x8F, 0});
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(atmel::ParseDisplay(frame, frame + "\r\n0080=000102030405060708090A0B0C0D0E0F\r\n", 0x80, 16, bytes));
  EXPECT_EQ(bytes[15], 0x0F);
  EXPECT_FALSE(atmel::ParseDisplay(frame, frame + "\r\n0090=000102030405060708090A0B0C0D0E0F\r\n", 0x80, 16, bytes));
  EXPECT_FALSE(atmel::ParseDisplay(frame, frame + "\r\n0080=0001020304050607080G0A0B0C0D0E0F\r\n", 0x80, 16, bytes));
  EXPECT_FALSE(atmel::ParseDisplay(frame, frame + "\r\n0080=00010203\r\n", 0x80, 16, bytes));
}

TEST(NecFrameTest, CommandAndDataFrames) {
  // 0x01, length 1, the command byte, a sum that brings length plus command to zero modulo 256,
  // then 0x03.
  EXPECT_EQ(nec::CommandFrame(nec::cmd::Reset), Bytes({0x01, 0x01, 0x00, 0xFF, 0x03}));
  const std::vector<uint8_t> ff(128, 0xFF);
  const std::string data = nec::DataFrame(ff.data(), ff.size(), false);
  EXPECT_EQ(static_cast<uint8_t>(data[1]), 0x80);
  // 128 is 0x80, and 0x80 plus 128 times 0xFF is 0x8000, whose low byte is 0, so the sum byte
  // after the data at index 130 is 0x00.
  EXPECT_EQ(static_cast<uint8_t>(data[130]), 0x00);
  EXPECT_EQ(static_cast<uint8_t>(data[131]), nec::ETB);
  // Only the last data frame ends in ETX; the others end in ETB.
  EXPECT_EQ(static_cast<uint8_t>(nec::DataFrame(ff.data(), ff.size(), true).back()), nec::ETX);
  // Both cases read as three digits and a power of ten: 922 times 10^4 and 200 times 10^5.
  EXPECT_EQ(nec::FrequencyBytes(9220000), (std::array<uint8_t, 4>{9, 2, 2, 4}));
  EXPECT_EQ(nec::FrequencyBytes(20000000), (std::array<uint8_t, 4>{2, 0, 0, 5}));
  // The device name picks the frequency; an unrecognised last digit and a nine-character name get
  // the values shown.
  EXPECT_EQ(nec::FrequencyFor("D78F0485"), 9220000u);
  EXPECT_EQ(nec::FrequencyFor("D78F0497"), 10000000u);
  EXPECT_EQ(nec::FrequencyFor("D78F047X"), 10000000u);
  EXPECT_EQ(nec::FrequencyFor("D78F04851"), 20000000u);
  EXPECT_EQ(nec::FrequencyFor("D78F0547"), 20000000u);
}

// A status frame with a correct SUM (LEN + ST1 [+ ST2]).
std::string Status(std::initializer_list<int> st) {
  std::string f = Bytes({0x02, static_cast<int>(st.size())});
  uint8_t sum = static_cast<uint8_t>(st.size());
  for (int b : st) {
    f.push_back(static_cast<char>(b));
    sum = static_cast<uint8_t>(sum + b);
  }
  // The sum byte is the negated sum of LEN and the status bytes; for Status({0x06}) that is -(1+6)
  // = 0xF9, as in the hand-built frames below.
  f.push_back(static_cast<char>(-sum));
  f.push_back(0x03);
  return f;
}

// blank matters only for status 0x1B, which becomes NotBlank on a blank check and InternalVerify
// otherwise.
TEST(NecFrameTest, StatusFramesMapToUploadCodes) {
  struct Case {
    std::string frame;
    bool blank;
    int32_t code;
  } cases[] = {
      {Status({0x06}), false, code::Ok},
      {Status({0x06, 0x06}), false, code::Ok},
      {Status({0x06, 0x0F}), false, code::VerifyFailed},
      {Status({0x06, 0x18}), false, code::WriteFlmd},
      {Status({0x06, 0x1C}), false, code::Write},
      {Status({0x06, 0x33}), false, code::Ok},
      {Status({0x04}), false, code::UnknownCommand},
      {Status({0x05}), false, code::InvalidParameter},
      {Status({0x07}), false, code::FrameChecksum},
      {Status({0x0F}), false, code::VerifyFailed},
      {Status({0x10}), false, code::Protect},
      {Status({0x15}), false, code::Nak},
      {Status({0x1A}), false, code::EraseFailed},
      {Status({0x1B}), true, code::NotBlank},
      {Status({0x1B}), false, code::InternalVerify},
      {Status({0x1C}), false, code::Write},
      {Status({0x20}), false, code::Security},
      {Status({0xFF}), false, code::Busy},
      {Status({0x42}), false, code::InvalidAnswer},
      {"", false, code::NoAnswerFrame},
      {Bytes({0x02, 0x01, 0x06, 0x03}), false, code::InvalidAnswer},        // too short
      {Bytes({0x03, 0x01, 0x06, 0xF9, 0x03}), false, code::InvalidAnswer},  // no STX
      {Bytes({0x02, 0x01, 0x06, 0xF9, 0x17}), false, code::InvalidAnswer},  // ETB, not ETX
      {Bytes({0x02, 0x02, 0x06, 0xF8, 0x03}), false, code::InvalidAnswer},  // shorter than LEN + 4
      // A damaged frame never reads as success: its SUM is checked.
      {Bytes({0x02, 0x01, 0x06, 0x00, 0x03}), false, code::InvalidAnswer},
      {Bytes({0x02, 0x02, 0x06, 0x06, 0xF3, 0x03}), false, code::InvalidAnswer},
  };
  for (const auto& c : cases) EXPECT_EQ(nec::StatusCode(c.frame, c.blank), c.code) << testing::PrintToString(c.frame);
}

TEST(NecFrameTest, SignatureGivesEndAddressAndName) {
  std::string payload = Bytes({0x10, 0x7F, 0x04, 0x7F, 0x7F, 0x7F, 0x01});  // end 0x7FFF
  payload += "D78F0485  ";
  payload += Bytes({0x03, 0x00});
  std::string frame = Bytes({0x02, static_cast<int>(payload.size())}) + payload;
  uint8_t sum = 0;
  // The sum covers every byte after STX: LEN and the payload.
  for (size_t i = 1; i < frame.size(); ++i) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(frame[i]));
  frame += Bytes({static_cast<uint8_t>(-sum), 0x03});
  ASSERT_EQ(frame.size(), nec::kSignatureBytes);
  nec::TSignature sig;
  ASSERT_TRUE(nec::ParseSignature(frame, sig));
  EXPECT_EQ(sig.endAddress, 0x7FFFu);
  EXPECT_EQ(sig.deviceName, "D78F0485");
  // Flipping one bit of a byte in the device name breaks the sum, so the signature is refused.
  frame[12] ^= 1;
  EXPECT_FALSE(nec::ParseSignature(frame, sig));
}

}  // namespace
}  // namespace tarvio::firmware
