/*
 * Checks reading stored event-log text back into entries and formatting stamps. Lines written by
 * FormatLogLine parse with CR LF, LF or CR endings, or none on the last line. Parsing stops at the
 * first line without a valid time stamp, keeps the entries before it and reports an error with
 * that line's number. FormatStamp renders stamp parts through day, month, year, hour, minute,
 * second and millisecond patterns.
 */
#include <gtest/gtest.h>

#include "core/Log.h"
#include "core/LogFile.h"

using namespace tarvio::core;

TEST(LogFile, ParsesWrittenLinesWithEveryLineEnd) {
  const std::string a = FormatLogLine("2026-12-13 10:12:02.345", LogKind::Error | LogKind::Comm, "COM3", "Timeout");
  // Kinds 0 is written as eight zeros and an empty source leaves an empty field.
  const std::string b = FormatLogLine("2026-12-13 10:12:03.000", 0, "", "a;b;c");
  // CR LF as written, then LF only, then CR only, and no end on the last.
  const std::string text = a + b.substr(0, b.size() - 2) + "\n" + "2026-12-13 10:12:04.001;00000000;s;m\r" +
                           "2026-12-13 10:12:05.002;10000000;src;last";
  // Four lines: a as written with CR LF, b with its CR LF swapped for LF, a CR-only line, and a
  // last line with no end at all.
  const auto parse = ParseLogText(text);
  EXPECT_TRUE(parse.Error.empty());
  ASSERT_EQ(parse.Entries.size(), 4u);
  EXPECT_EQ(parse.Entries[0].TimeText, "2026-12-13 10:12:02.345");
  EXPECT_EQ(parse.Entries[0].Time.Millisecond, 345);
  // Kinds stays text, the eight hex digits as stored.
  EXPECT_EQ(parse.Entries[0].Kinds, "80020000");
  EXPECT_EQ(parse.Entries[0].Source, "COM3");
  EXPECT_EQ(parse.Entries[0].Message, "Timeout");
  EXPECT_EQ(parse.Entries[1].Source, "");
  // Only the first three semicolons split fields, so everything after the source goes to the
  // message.
  EXPECT_EQ(parse.Entries[1].Message, "a;b;c");  // the message keeps its ";"
  EXPECT_EQ(parse.Entries[2].Message, "m");
  EXPECT_EQ(parse.Entries[3].Kinds, "10000000");
  EXPECT_EQ(parse.Entries[3].Message, "last");
  // The export line puts the given date text in place of the stamp and keeps the other fields, the
  // message's semicolons included.
  EXPECT_EQ(LogExportLine(parse.Entries[1], "13.12.2026"), "13.12.2026;00000000;;a;b;c");
}

TEST(LogFile, StopsAtTheFirstLineWithoutATimeStamp) {
  struct Case {
    const char* line;
    bool good;
  };
  const Case cases[] = {
      {"2026-12-13 10:12:02.345", true},   // a stamp alone: empty fields
      {"2026-12-13 10:12:02.345;0", true}, // kinds only
      {"2026-12-13 10:12:02.34", false},   // too short
      {"2026-13-13 10:12:02.345;0;s;m", false},
      {"2026-02-30 10:12:02.345;0;s;m", false},
      {"2026-12-13 24:12:02.345;0;s;m", false},
      {"2026/12/13 10:12:02.345;0;s;m", false},
      {"2026-12-13 10:12:0x.345;0;s;m", false},
      {"", false},
  };
  // A line is accepted only with a full 23-character stamp that is a real date and time; fields
  // missing after it are left empty.
  for (const auto& c : cases) EXPECT_EQ(ParseLogLine(c.line).has_value(), c.good) << c.line;

  // The garbage line ends parsing, so the valid entry after it is never read.
  const auto parse = ParseLogText("2026-12-13 10:12:02.345;0;s;one\r\ngarbage here\r\n2026-12-13 10:12:02.345;0;s;x\r\n");
  ASSERT_EQ(parse.Entries.size(), 1u);
  EXPECT_EQ(parse.Error, "Invalid log file format");
  // ErrorLine counts from 1: the garbage is the second line.
  EXPECT_EQ(parse.ErrorLine, 2);
  // An empty line in the middle is not a stamp either.
  EXPECT_EQ(ParseLogText("2026-12-13 10:12:02.345;0;s;one\n\n").Entries.size(), 1u);
  EXPECT_EQ(ParseLogText("2026-12-13 10:12:02.345;0;s;one\n\n").Error, "Invalid log file format");
}

TEST(LogFile, FormatsStampsWithTheLanguagePatterns) {
  TStampParts t{2026, 3, 4, 5, 6, 7, 89};
  EXPECT_EQ(FormatStamp(t, "dd.mm.yyyy hh:nn:ss.zzz"), "04.03.2026 05:06:07.089");
  EXPECT_EQ(FormatStamp(t, "yyyy-mm-dd hh:nn:ss.zzz"), "2026-03-04 05:06:07.089");
  EXPECT_EQ(FormatStamp(t, "d.m.yyyy h:nn:ss"), "4.3.2026 5:06:07");
  // mm right after an hour token is read as minutes; single letters drop leading zeros, as 5:06
  // and 4.3.2026 show.
  EXPECT_EQ(FormatStamp(t, "h:mm"), "5:06");  // mm after the hour: minutes
  EXPECT_EQ(FormatStamp(t, "yy"), "26");
}
