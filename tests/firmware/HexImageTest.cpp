/*
 * Tests THexImage, which loads Intel HEX text into a 64 KiB image pre-filled with 0xFF and tracks
 * the written ranges and frames. A refused file reports its fault kind and the line where parsing
 * stopped, and nothing of it counts as loaded. Annotations after the end record feed three Phase2
 * lists, which Phase2Text joins and Phase2CommandsOf turns into paged "~99F"/"~99f" commands.
 * THexHistory keeps a capped, most-recent-first list of file names, and LoadHexFile combines
 * loading with writing the Phase2 output files.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "TempDir.h"
#include "firmware/HexImage.h"
#include "firmware/HexRecords.h"

namespace tarvio::firmware {
namespace {

using test::HexData;
using test::HexEnd;
using test::HexRecord;

// Frame 1 starts at 0x80, so a record there sets MaxFrame to 1 while everything outside the 16
// written bytes stays 0xFF.
TEST(HexImage, DataRecordAt0080FillsFrameOneAndLeavesTheRestBlank) {
  std::vector<uint8_t> data(16);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i + 1);
  THexImage image;
  ASSERT_TRUE(image.Load(HexData(0x0080, data) + HexEnd())) << image.ErrorDetail();
  EXPECT_EQ(image.MaxFrame(), 1u);
  // Total counts only bytes written by records, not the blank fill.
  EXPECT_EQ(image.Total(), 16u);
  for (uint32_t a = 0; a < 0x80; ++a) ASSERT_EQ(image.Bytes()[a], 0xFF) << a;
  EXPECT_EQ(image.Bytes()[0x80], 1);
  EXPECT_EQ(image.Bytes()[0x8F], 16);
  EXPECT_EQ(image.Bytes()[0x90], 0xFF);
  EXPECT_EQ(image.SizeText(), "Program size: 16 bytes");
  EXPECT_EQ(image.Frame(1).substr(0, 2), std::string("\x01\x02"));
}

TEST(HexImage, RangesMergeAdjacentRecordsAndTheLastAddressFits) {
  THexImage image;
  const std::string text = HexData(0x0000, std::vector<uint8_t>(16, 1)) + HexData(0x0010, std::vector<uint8_t>(16, 2)) +
                           HexData(0x1000, {3}) + HexData(0xFFF0, std::vector<uint8_t>(16, 4)) + HexEnd();
  ASSERT_TRUE(image.Load(text)) << image.ErrorDetail();
  // The records at 0x0000 and 0x0010 touch and merge into one range; a record ending exactly at
  // 0xFFFF is accepted and lands in the last frame.
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {{0, 0x1F}, {0x1000, 0x1000}, {0xFFF0, 0xFFFF}};
  EXPECT_EQ(image.Ranges(), expected);
  EXPECT_EQ(image.MaxFrame(), kFrameCount - 1);
  EXPECT_EQ(image.Bytes()[0xFFFF], 4);
}

TEST(HexImage, LinesAfterTheEndRecordAreNotRecords) {
  THexImage image;
  // After the end record the loader stops reading records, so text that would be refused before it
  // is ignored here.
  ASSERT_TRUE(image.Load(HexData(0, {1, 2}) + HexEnd() + "this is no record\r\n:zz\r\n\r\n")) << image.ErrorDetail();
  EXPECT_EQ(image.Total(), 2u);
}

TEST(HexImage, LowerCaseDigitsAndBareLineFeedsLoad) {
  THexImage image;
  // Checksum 0x86 is 0x100 minus the low byte of 0x02+0xAB+0xCD = 0x17A.
  ASSERT_TRUE(image.Load(":02000000abcd86\n:00000001ff\n")) << image.ErrorDetail();
  EXPECT_EQ(image.Bytes()[0], 0xAB);
  EXPECT_EQ(image.Bytes()[1], 0xCD);
}

// Every refusal names its line; nothing of a refused file counts as loaded.
TEST(HexImage, BadFilesAreRefusedWithTheirLine) {
  const std::string good = HexData(0x0100, {1, 2, 3, 4});
  std::string corrupted = good;
  // Index 10 is the second digit of the first data byte, so the byte changes while the record's
  // checksum stays as it was.
  corrupted[10] = corrupted[10] == '0' ? '1' : '0';  // a data digit changed: the checksum no longer fits
  struct TCase {
    const char* name;
    std::string text;
    THexFault fault;
    int line;
  };
  const TCase cases[] = {
      {"checksum", good + corrupted + HexEnd(), THexFault::Checksum, 2},
      {"checksum of the end record", good + ":00000001FE\r\n", THexFault::Checksum, 2},
      {"non-hex data", good + ":0401000001G2030400\r\n" + HexEnd(), THexFault::NotHex, 2},
      {"non-hex count", ":0G01000001020304F1\r\n" + HexEnd(), THexFault::NotHex, 1},
      {"short line", good + ":0401000001\r\n" + HexEnd(), THexFault::ShortLine, 2},
      {"count longer than the line", good + ":10010000010203040506FF\r\n" + HexEnd(), THexFault::ShortLine, 2},
      {"no colon", "0401000001020304F1\r\n" + HexEnd(), THexFault::ShortLine, 1},
      {"blank line before the end", good + "\r\n" + HexEnd(), THexFault::ShortLine, 2},
      {"extended segment address", good + HexRecord(2, 0, {0x10, 0}) + HexEnd(), THexFault::RecordType, 2},
      {"extended linear address", HexRecord(4, 0, {0, 1}) + good + HexEnd(), THexFault::RecordType, 1},
      {"start address", good + HexRecord(3, 0, {0, 0, 0, 0}) + HexEnd(), THexFault::RecordType, 2},
      {"beyond the image", good + HexData(0xFFF8, std::vector<uint8_t>(16, 0xAA)) + HexEnd(),
       THexFault::BeyondImage, 2},
      {"one byte beyond", HexData(0xFFFF, {1, 2}) + HexEnd(), THexFault::BeyondImage, 1},
      {"no end record", good + good, THexFault::NoEndRecord, 3},
      {"empty file", "", THexFault::NoEndRecord, 1},
  };
  for (const auto& c : cases) {
    THexImage image;
    EXPECT_FALSE(image.Load(c.text)) << c.name;
    // A refused load leaves the image not loaded, even when earlier lines were good.
    EXPECT_FALSE(image.Loaded()) << c.name;
    EXPECT_EQ(image.Fault(), c.fault) << c.name << ": " << image.ErrorDetail();
    EXPECT_EQ(image.ErrorLine(), c.line) << c.name;
    EXPECT_EQ(image.ErrorText(), "Error in hex file, line: " + std::to_string(c.line)) << c.name;
  }
}

// The data record that reaches past 0xFFFF must not write past the image:
// it is refused and the bytes before it stay unwritten.
TEST(HexImage, RecordPastTheImageWritesNothing) {
  THexImage image;
  EXPECT_FALSE(image.Load(HexData(0xFFF0, std::vector<uint8_t>(32, 0x55)) + HexEnd()));
  EXPECT_EQ(image.Fault(), THexFault::BeyondImage);
  // The record from 0xFFF0 would end at 0x1000F; its first byte is still blank, so none of it was
  // written.
  EXPECT_EQ(image.Bytes()[0xFFF0], 0xFF);
}

TEST(HexImage, FarTooLargeTextIsRefusedBeforeParsing) {
  std::string text = HexData(0, {1}) + HexEnd();
  // Appending kMaxHexFileBytes line feeds takes the text past the size limit.
  text.append(kMaxHexFileBytes, '\n');
  THexImage image;
  EXPECT_FALSE(image.Load(text));
  EXPECT_EQ(image.Fault(), THexFault::TooLarge);
  // The line at which the text passes the limit.
  const auto lines = std::count(text.begin(), text.begin() + static_cast<ptrdiff_t>(kMaxHexFileBytes), '\n');
  EXPECT_EQ(image.ErrorLine(), static_cast<int>(lines) + 1);
}

TEST(HexImage, FileErrors) {
  test::TTempDir dir;
  THexImage image;
  EXPECT_FALSE(image.LoadFile(dir / "missing.hex"));
  EXPECT_EQ(image.Fault(), THexFault::FileMissing);
  EXPECT_EQ(image.ErrorDetail(), "The specified hex file does not exist: " + (dir / "missing.hex"));
  const std::string good = dir.Write("good.hex", test::FullImageHex());
  ASSERT_TRUE(image.LoadFile(good)) << image.ErrorDetail();
  EXPECT_EQ(image.Total(), 0x10000u);
  // FullImageHex writes the low byte of a*7+0x12 at every address; at 0x1234 that is 0x7F7E, so
  // 0x7E.
  EXPECT_EQ(image.Bytes()[0x1234], static_cast<uint8_t>(0x1234 * 7 + 0x12));
}

// Annotations: section markers switch the list, "//0x" lines add to it.
TEST(HexImage, Phase2ListsFromAnnotations) {
  // E_IndexTexty selects list 0, DATA_S list 1 and "Public E_IndexTexty" list 2; "//0x" or "//0X"
  // adds the hex digits after it, trimmed of blanks, and may stand on the marker line itself.
  const std::string text = HexData(0, {1}) + HexEnd() +
                           "; //0x before any marker is ignored\r\n"
                           "E_IndexTexty:\r\n"
                           "  db 1 //0x  4142434445464748   \r\n"
                           "DATA_S: //0X31323334\r\n"
                           "Public E_IndexTexty: //0x5A5A\r\n"
                           "  //0x0123456789ABCDEF0123456789ABCDEF_more_than_32\r\n";
  THexImage image;
  ASSERT_TRUE(image.Load(text)) << image.ErrorDetail();
  // A "//0x" before any marker belongs to no list.
  EXPECT_EQ(image.Phase2List(0), std::vector<std::string>{"4142434445464748"});
  EXPECT_EQ(image.Phase2List(1), std::vector<std::string>{"31323334"});
  // "Public E_IndexTexty:" holds the first marker too: the last match wins.
  EXPECT_EQ(image.Phase2List(2), (std::vector<std::string>{"5A5A", "0123456789ABCDEF0123456789ABCDEF"}));
  // Phase2Text joins lists 0, 1 and 2 in that order.
  EXPECT_EQ(image.Phase2Text(), "414243444546474831323334" "5A5A" "0123456789ABCDEF0123456789ABCDEF");
}

TEST(HexImage, Phase2CommandsPageByPage) {
  EXPECT_TRUE(Phase2CommandsOf("").empty());
  // A page opens with "~99F" and its two-digit number, each piece goes out as "~99f" padded with
  // '0' to eight characters, "~99FFF" closes a page and "~99FFE" ends the sequence.
  EXPECT_EQ(Phase2CommandsOf("ABC"), (std::vector<std::string>{"~99F00", "~99fABC00000", "~99FFF", "~99FFE"}));
  // Exactly 128 pieces: the page closes, the next page header follows, and
  // the end needs no second close.
  const auto full = Phase2CommandsOf(std::string(128 * 8, '1'));
  // One header, 128 pieces, the close, the next page's header and the end: 1 + 128 + 3 commands.
  ASSERT_EQ(full.size(), 1 + 128 + 3u);
  EXPECT_EQ(full[129], "~99FFF");
  EXPECT_EQ(full[130], "~99F01");
  EXPECT_EQ(full[131], "~99FFE");
  const auto more = Phase2CommandsOf(std::string(129 * 8, '2'));
  EXPECT_EQ(std::vector<std::string>(more.end() - 4, more.end()),
            (std::vector<std::string>{"~99F01", "~99f22222222", "~99FFF", "~99FFE"}));
}

// A page number that reached FE or FF would read as the end or close command, so at most 254
// pages, numbered 00 to FD, are allowed.
TEST(HexImage, Phase2PageHeadersNeverReadAsOtherCommands) {
  // One 8-character piece a line: the most that fits keeps every page
  // header at two digits and below "~99FFE" (the end) and "~99FFF" (a page
  // closed); 256 full pages would reach "~99F100".
  struct Case {
    size_t pieces;
    bool loads;
  } cases[] = {{254 * 128 - 1, true}, {254 * 128, false}, {256 * 128, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pieces);
    std::string text = HexEnd() + "DATA_S:\n";
    for (size_t i = 0; i < c.pieces; ++i) text += "//0x77777777\n";
    THexImage image;
    EXPECT_EQ(image.Load(text), c.loads);
    if (!c.loads) {
      EXPECT_EQ(image.Fault(), THexFault::Phase2TooLong);
      EXPECT_EQ(image.ErrorLine(), static_cast<int>(254 * 128) + 2);
      continue;
    }
    const auto commands = image.Phase2Commands();
    std::vector<std::string> headers;
    // The last command is the end, checked separately below.
    for (size_t i = 0; i + 1 < commands.size(); ++i) {
      const auto& cmd = commands[i];
      EXPECT_NE(cmd, "~99FFE") << "at " << i;
      if (cmd.rfind("~99F", 0) == 0 && cmd != "~99FFF") headers.push_back(cmd);
      // "~99f" plus eight digits is the longest command, 12 characters.
      EXPECT_LE(cmd.size(), 12u);
    }
    // Headers run from "~99F00" to "~99FFD", 254 in all.
    EXPECT_EQ(headers.size(), 254u);
    EXPECT_EQ(headers.back(), "~99FFD");
    EXPECT_EQ(commands.back(), "~99FFE");
  }
}

TEST(HexHistory, MostRecentFirstAtMostTwenty) {
  test::TTempDir dir;
  THexHistory history;
  // Twenty-one names are added; the cap of 20 drops the oldest, f1.hex.
  for (int i = 1; i <= 21; ++i) history.Add("f" + std::to_string(i) + ".hex");
  ASSERT_EQ(history.Names().size(), 20u);
  EXPECT_EQ(history.Names().front(), "f21.hex");
  EXPECT_EQ(history.Names().back(), "f2.hex");
  // Adding a name already in the list moves it to the front without a second entry, so the size
  // stays 20.
  history.Add("f10.hex");
  EXPECT_EQ(history.Names().front(), "f10.hex");
  EXPECT_EQ(history.Names().size(), 20u);
  const std::string file = THexHistory::FileIn(dir.Path());
  ASSERT_TRUE(history.Save(file));
  THexHistory again;
  again.Load(file);
  EXPECT_EQ(again.Names(), history.Names());
}

TEST(HexImage, LoadHexFileWritesThePhase2Lists) {
  test::TTempDir dir;
  const std::string file = dir.Write("fw.hex", HexData(0, {1}) + HexEnd() + "DATA_S:\n //0x41424344\n");
  THexImage image;
  std::string message;
  // With true, LoadHexFile writes DataOut.txt with the Phase2 text and DataOutAfter.txt with its
  // commands, each line ending in CR LF, into the given directory, and the message is the size
  // text.
  ASSERT_TRUE(LoadHexFile(image, file, true, dir.Path(), &message));
  EXPECT_EQ(message, "Program size: 1 bytes");
  EXPECT_EQ(test::ReadFile(dir / "DataOut.txt"), "41424344\r\n");
  EXPECT_EQ(test::ReadFile(dir / "DataOutAfter.txt"), "~99F00\r\n~99f41424344\r\n~99FFF\r\n~99FFE\r\n");
  const std::string bad = dir.Write("bad.hex", HexData(0, {1}));
  EXPECT_FALSE(LoadHexFile(image, bad, true, {}, &message));
  EXPECT_EQ(message.rfind("Error in hex file, line: 2", 0), 0u) << message;
}

}  // namespace
}  // namespace tarvio::firmware
