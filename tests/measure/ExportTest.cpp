// The CSV export of recording files, the time texts, the generator, and a
// recording read by an independent reader.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>

#include "TempDir.h"
#include "measure/Export.h"
#include "measure/Generator.h"
#include "measure/Recorder.h"

namespace {

using namespace tarvio::measure;
using tarvio::test::ReadFile;
using tarvio::test::TTempDir;

// 2025-01-02 03:04:05.678 as a day count.
const double kWhen = JoinDayCount({2025, 1, 2, 3, 4, 5, 678});
// One second as a fraction of a day, 1/86400, to step sample times.
constexpr double kSecond = 1.0 / 86400.0;

// Day 0 is 1899-12-30, so 2000-01-01 is day 36526. A time a hair before midnight rounds up to the
// next day's text.
TEST(TimeTextTest, DayCountsAndTexts) {
  EXPECT_EQ(JoinDayCount({1899, 12, 30, 0, 0, 0, 0}), 0.0);
  EXPECT_EQ(JoinDayCount({2000, 1, 1, 0, 0, 0, 0}), 36526.0);
  EXPECT_EQ(FormatDayCount(kWhen), "2025-01-02 03:04:05.678");
  EXPECT_EQ(FormatDayCount(36526.0 - 0.0000000001), "2000-01-01 00:00:00.000") << "rounded up over midnight";
  struct {
    const char* text;
    std::optional<double> days;
  } const cases[] = {
      {"2025-01-02 03:04:05.678", kWhen},
      {"2025-01-02T03:04:05.678", kWhen},
      {"2025-01-02 03:04:05.6", JoinDayCount({2025, 1, 2, 3, 4, 5, 600})},
      {"2025-01-02 03:04", JoinDayCount({2025, 1, 2, 3, 4, 0, 0})},
      {"2025-01-02", JoinDayCount({2025, 1, 2, 0, 0, 0, 0})},
      {"45000.25", 45000.25},
      {"2025-13-02", std::nullopt},
      {"2025-01-02 25:00", std::nullopt},
      {"2025-01-02 03:04:05x", std::nullopt},
      {"yesterday", std::nullopt},
      {"2026-02-30", std::nullopt},  // not read as 2 March
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"nan", std::nullopt},
  };
  // Besides date texts, a plain number is taken as a day count. Negative, nan, empty and
  // impossible dates give nullopt, and 30 February is not rolled into March.
  for (const auto& c : cases) {
    const auto got = ParseTimeText(c.text);
    ASSERT_EQ(got.has_value(), c.days.has_value()) << c.text;
    if (got) {
      EXPECT_NEAR(*got, *c.days, 1e-9) << c.text;
    }
  }
}

TEST(TimeTextTest, SevenSignificantDigits) {
  struct {
    double v;
    const char* text;
  } const cases[] = {{12.5, "12.5"},          {1234567.8, "1234568"}, {0.125, "0.125"},
                     {0.000006, "0.00001"},  {0.000001, "0"},       {-0.25, "-0.25"},
                     {-0.000006, "-0.00001"}, {-0.000001, "0"},   {123456789, "1.234568e+08"},
                     {1, "1"},               {100, "100"}};
  for (const auto& c : cases) {
    char buf[40];
    // The function returns the text length, so the buffer is read by count rather than to a
    // terminator.
    const int n = FormatSignificant(c.v, 7, buf);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), c.text) << c.v;
  }
}

std::string Recording(const TTempDir& dir) {
  const std::string path = dir / "rec.msr";
  TRecorder rec;
  TRecordingHeader h{kWhen, "Oven", "QX-1", "1X"};
  TValueRecord a{kWhen, 1.5f, 0, state::kValid, 0, 0};
  TValueRecord b{kWhen + kSecond, NoValue(), 0, state::kError, 0, 0};
  TValueRecord c{kWhen + 2 * kSecond, -1234.5f, 0, state::kValid, 0, 0};
  const std::vector<TValueRecord> samples = {a, b, c};
  EXPECT_TRUE(rec.ImportSamples(samples, false, 0, path, h));
  return path;
}

// The low bits hold the separator character and the flags are OR'ed above it. DecimalSeparator
// counts only with kCsvLocaleDecimal, and seconds advance while the ms column stays 678.
TEST(ExportTest, OptionsShapeTheRows) {
  TTempDir dir;
  const std::string msr = Recording(dir);
  struct {
    std::uint32_t bits;
    char decimal;
    std::string expected;
  } const cases[] = {
      {';', '.',
       "Date;Time;ms;Oven/1X\r\n2025-01-02;03:04:05;678;1.5\r\n2025-01-02;03:04:06;678;???\r\n"
       "2025-01-02;03:04:07;678;-1234.5\r\n"},
      {',' | kCsvQuote, '.',
       "\"Date\",\"Time\",\"ms\",Oven/1X\r\n\"2025-01-02\",\"03:04:05\",\"678\",\"1.5\"\r\n"
       "\"2025-01-02\",\"03:04:06\",\"678\",\"???\"\r\n\"2025-01-02\",\"03:04:07\",\"678\",\"-1234.5\"\r\n"},
      {'\t' | kCsvLocaleDecimal, ',',
       "Date\tTime\tms\tOven/1X\r\n2025-01-02\t03:04:05\t678\t1,5\r\n2025-01-02\t03:04:06\t678\t???\r\n"
       "2025-01-02\t03:04:07\t678\t-1234,5\r\n"},
      // The locale's decimal comma with a comma separator: the field is quoted.
      {',' | kCsvLocaleDecimal, ',',
       "Date,Time,ms,Oven/1X\r\n2025-01-02,03:04:05,678,\"1,5\"\r\n2025-01-02,03:04:06,678,???\r\n"
       "2025-01-02,03:04:07,678,\"-1234,5\"\r\n"},
  };
  for (const auto& c : cases) {
    TCsvOptions o = TCsvOptions::FromBits(c.bits);
    o.DecimalSeparator = c.decimal;
    const std::string csv = dir / "out.csv";
    const auto r = ExportRecordingCsv(msr, csv, o);
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_EQ(r.Rows, 3);
    EXPECT_TRUE(r.HeaderFound);
    EXPECT_EQ(ReadFile(csv), c.expected) << c.bits;
  }
  // A caption holding the separator or a quote is quoted, or the header
  // would read as more columns than the rows have.
  const std::string named = dir / "named.msr";
  {
    TRecorder rec;
    const std::vector<TValueRecord> one = {{kWhen, 2.0f, 0, state::kValid, 0, 0}};
    ASSERT_TRUE(rec.ImportSamples(one, false, 0, named, TRecordingHeader{kWhen, "sim:uni \"A\"", "QX-1", "1X"}));
  }
  // With ':' as the separator, the time field and the caption both contain it and are quoted, and
  // the caption's quotes are doubled.
  ASSERT_TRUE(ExportRecordingCsv(named, dir / "named.csv", TCsvOptions::FromBits(':')).Ok);
  EXPECT_EQ(ReadFile(dir / "named.csv"), "Date:Time:ms:\"sim:uni \"\"A\"\"/1X\"\r\n2025-01-02:\"03:04:05\":678:2\r\n");
  // The half-second window around the second sample selects only that one row.
  TCsvOptions range;
  range.From = kWhen + 0.5 * kSecond;
  range.To = kWhen + 1.5 * kSecond;
  const auto r = ExportRecordingCsv(msr, dir / "range.csv", range);
  EXPECT_EQ(r.Rows, 1);
}

TEST(ExportTest, FailuresLeaveNoFile) {
  TTempDir dir;
  const std::string msr = Recording(dir);
  auto r = ExportRecordingCsv(dir / "missing.msr", dir / "a.csv", {});
  EXPECT_FALSE(r.Ok);
  EXPECT_NE(r.Error.find("missing.msr"), std::string::npos);
  r = ExportRecordingCsv(msr, dir / "no/folder/a.csv", {});
  EXPECT_FALSE(r.Ok);
  // Neither failed export may leave a.csv behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "a.csv"));
  // Not a recording: an empty export that says what it skipped.
  const std::string junk = dir.Write("junk.msr", std::string(4096, 'z'));
  r = ExportRecordingCsv(junk, dir / "j.csv", {});
  EXPECT_TRUE(r.Ok);
  EXPECT_EQ(r.Rows, 0);
  EXPECT_FALSE(r.HeaderFound);
  EXPECT_EQ(r.Skipped.GarbageBlocks, 4);
}

// The gaps between samples must lie within 50–200 ms, with the ms converted from day differences
// times 86 400 000. The bounds have 0.01 ms slack for floating-point error.
TEST(GeneratorTest, CurvesPeriodsAndChecks) {
  TGeneratorOptions o;
  o.Count = 1000;
  o.MinPeriodMs = 50;
  o.MaxPeriodMs = 200;
  o.Seed = 7;
  o.Start = 45000;
  for (const auto curve : {TCurve::Sine, TCurve::Random, TCurve::Constant}) {
    o.Curve = curve;
    const auto s = GenerateSamples(o);
    ASSERT_EQ(s.size(), 1000u);
    EXPECT_EQ(s[0].Time, 45000.0);
    for (size_t i = 0; i < s.size(); ++i) {
      EXPECT_EQ(s[i].State, 0x11);
      if (i > 0) {
        const double ms = (s[i].Time - s[i - 1].Time) * 86400000.0;
        ASSERT_GE(ms, 49.99);
        ASSERT_LE(ms, 200.01);
      }
      if (curve == TCurve::Sine) {
        ASSERT_NEAR(s[i].Value, 100 * std::sin(s[i].Time * 1000), 1e-3);
      } else if (curve == TCurve::Random) {
        ASSERT_TRUE(s[i].Value >= 0 && s[i].Value <= 99 && s[i].Value == std::floor(s[i].Value));
      } else {
        ASSERT_EQ(s[i].Value, 50.0f);
      }
    }
  }
  // A Start of 0 places the first sample one day before now, checked to within a minute (1/1440
  // day).
  o.Start = 0;
  o.Count = 3;
  const auto now = GenerateSamples(o);
  EXPECT_NEAR(now[0].Time, NowDays() - 1.0, 1.0 / 1440);
  // The last sample must still be a time readers take (before the year 10000).
  const double lastSecond = JoinDayCount({9999, 12, 31, 23, 59, 59, 0});
  // Each of these is rejected: a count of 0, a minimum period below 50 ms, a minimum above the
  // maximum, and a second sample that would pass the last second of year 9999. Each rejection
  // gives a message and no samples.
  for (auto bad : {TGeneratorOptions{.Count = 0}, TGeneratorOptions{.MinPeriodMs = 49},
                   TGeneratorOptions{.MinPeriodMs = 500, .MaxPeriodMs = 400},
                   TGeneratorOptions{.Count = 2, .MinPeriodMs = 1000, .MaxPeriodMs = 1000, .Start = lastSecond}}) {
    EXPECT_FALSE(CheckGeneratorOptions(bad).empty());
    EXPECT_TRUE(GenerateSamples(bad).empty());
  }
}

// A recording the program wrote, in two runs with a stop mark and a
// partial block, read by a reader that follows only the format table.
TEST(IndependentReaderTest, PythonReadsWhatTheRecorderWrote) {
  // Each run opens the same file with its own header. The reader must list both runs in order.
  TTempDir dir;
  const std::string path = dir / "py.msr";
  std::vector<TValueRecord> written;
  for (int run = 0; run < 2; ++run) {
    TRecorder rec;
    TRecordingHeader h{kWhen, "Line " + std::to_string(run), "QX-9", "2x"};
    ASSERT_TRUE(rec.Open(path, h));
    rec.RequestStart();
    for (int i = 0; i < 100; ++i) {
      // The stop is requested before the 100th record, so that record carries the last mark.
      if (i == 99) rec.RequestStop();
      TValueRecord r{kWhen + (run * 1000 + i) * kSecond, static_cast<float>(i) / 3, static_cast<std::uint8_t>(i),
                     state::kValid, 7, 0};
      rec.Record(r);
      // The expected states add the first and last marks the recorder sets on each run's first and
      // 100th sample.
      r.State |= i == 0 ? state::kFirstMark : i == 99 ? state::kLastMark : 0;
      written.push_back(r);
    }
  }
  // pclose returning 0 means the reader exited normally. Its output is printed if it did not.
  FILE* p = ::popen(("python3 " TARVIO_MSR_READER_PY " " + path).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ASSERT_EQ(::pclose(p), 0) << out;
  std::istringstream lines(out);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "header Line 0|QX-9|2x");
  size_t i = 0;
  while (std::getline(lines, line)) {
    // The second run's header must come exactly after the first run's 100 samples.
    if (line.rfind("header", 0) == 0) {
      EXPECT_EQ(line, "header Line 1|QX-9|2x");
      EXPECT_EQ(i, 100u);
      continue;
    }
    ASSERT_LT(i, written.size());
    char expected[128];
    // The format matches the reader's sample lines, so any difference in time, value or status
    // bytes shows up as a text mismatch.
    std::snprintf(expected, sizeof expected, "sample %.10f %.9g %d %d %d", written[i].Time,
                  static_cast<double>(written[i].Value), written[i].Status, written[i].State, written[i].Status2);
    EXPECT_EQ(line, expected) << "sample " << i;
    ++i;
  }
  EXPECT_EQ(i, written.size());
}

}  // namespace
