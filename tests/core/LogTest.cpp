/*
 * Checks the stored event-log line, a stamp, eight upper-case hex kinds, the source and the
 * message separated by semicolons and ended by CR LF, and TEventLog writing such lines to a file.
 * Control characters become spaces so each entry stays on one line, and replacing text twice gives
 * the same result. Entries with Never are dropped, entries after Close are not written, a
 * background thread's entries carry an extra kind bit, and four threads writing at once still
 * leave only whole lines.
 */
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "TempDir.h"
#include "core/Log.h"

using namespace tarvio::core;

TEST(EventLog, LinesHaveTheStoredFormat) {
  EXPECT_EQ(FormatLogLine("2024-01-02 03:04:05.006", 0x80020000, "COM3", "Timeout"),
            "2024-01-02 03:04:05.006;80020000;COM3;Timeout\r\n");
  EXPECT_EQ(FormatLogLine("t", 0xabc, "", "m"), "t;00000ABC;;m\r\n");
  // Each control character becomes one space, so CR LF turns into two spaces.
  EXPECT_EQ(ReplaceControlChars("a\r\nb\tc"), "a  b c");
  // Whatever the texts hold, an entry stays one line; text already replaced
  // by its caller comes out the same.
  EXPECT_EQ(FormatLogLine("t", 0, "COM3\n:01", ">QX 640\r\nTK\x01"), "t;00000000;COM3 :01;>QX 640  TK \r\n");
  EXPECT_EQ(FormatLogLine("t", 0, "s", ReplaceControlChars("a\r\nb")), FormatLogLine("t", 0, "s", "a\r\nb"));
  EXPECT_EQ(ReplaceControlChars(ReplaceControlChars("a\r\nb\tc")), "a  b c");
}

TEST(EventLog, WritesFileWithKindsAndBackgroundBit) {
  tarvio::test::TTempDir dir;
  TEventLog log;
  const std::string name = dir / "run.log";
  ASSERT_TRUE(log.Open(name));
  log.Log("first", LogKind::Warning, "src");
  // Never drops the entry even with Error also set.
  log.Log("dropped", LogKind::Never | LogKind::Error, "src");
  std::thread([&] {
    // Marking the thread as background changes its stored kinds: Comm from here is written as
    // 01020000, not the Comm bits alone.
    SetBackgroundThread(true);
    log.Log("from the measurement thread", LogKind::Comm);
  }).join();
  log.Close();
  log.Log("after close");

  const std::string text = tarvio::test::ReadFile(name);
  // Group 1 captures the kinds and group 3 the message; the source group is matched but not kept.
  const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3};([0-9A-F]{8});([^;]*);([^\r\n]*)\r\n)");
  std::vector<std::smatch> lines;
  std::vector<std::string> kinds, messages;
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
    kinds.push_back((*it)[1]);
    messages.push_back((*it)[3]);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"first", "from the measurement thread"}));
  EXPECT_EQ(kinds, (std::vector<std::string>{"10000000", "01020000"}));
  // Nothing but whole lines.
  size_t total = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) total += it->length();
  // Matched lengths adding up to the file size means no bytes lie outside whole lines.
  EXPECT_EQ(total, text.size());
}

TEST(EventLog, ConcurrentWritersKeepLinesWhole) {
  tarvio::test::TTempDir dir;
  TEventLog log;
  ASSERT_TRUE(log.Open(dir / "run.log"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) log.Log(std::string(100, static_cast<char>('a' + t)), 0, "T");
    });
  for (auto& t : threads) t.join();
  log.Close();
  const std::string text = tarvio::test::ReadFile(dir / "run.log");
  // Each line must hold 100 copies of one thread's letter, so a line mixed from two writers would
  // not match.
  const std::regex line(R"([^;\r\n]+;00000000;T;(a{100}|b{100}|c{100}|d{100})\r\n)");
  size_t count = 0, total = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
    ++count;
    total += it->length();
  }
  // Four threads of 200 entries each give 800 lines.
  EXPECT_EQ(count, 800u);
  EXPECT_EQ(total, text.size());
}
