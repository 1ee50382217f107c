// The measurement table (rows, filter, paging, capacity), the indicator
// text and the view settings checks.
#include "measure/MeasurementTable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "TempDir.h"
#include "core/Log.h"
#include "measure/Generator.h"

using namespace tarvio::measure;
using tarvio::test::ReadFile;
using tarvio::test::TTempDir;

namespace {

// Times are day counts, so one second is 1/86400 of a day; every offset in this file is seconds
// times this.
constexpr double kSecond = 1.0 / 86400.0;
// A start on a whole hour keeps the date and time columns of the CSV export and the time-of-day
// points below predictable.
const double kT0 = JoinDayCount({2026, 3, 1, 10, 0, 0, 0});

// A valid sample at kT0 + seconds (NaN: a sample without value).
TValueRecord At(double seconds, float value) {
  TValueRecord r;
  r.Time = kT0 + seconds * kSecond;
  r.Value = value;
  r.State = std::isnan(value) ? state::kNoValue : state::kValid;
  return r;
}

// Owns every recorder a test builds: the table builders get raw reader pointers, so the recorders
// must live as long as the test.
class TableTest : public ::testing::Test {
 protected:
  // The reader of a recorder over a new recording of samples.
  TRecordingReader* Recording(const std::vector<TValueRecord>& samples) {
    // Held by unique_ptr: when recorders_ grows it moves pointers, not recorders, so readers
    // handed out earlier stay valid.
    auto r = std::make_unique<TRecorder>();
    // Numbered by how many recordings already exist, so r0.msr, r1.msr and so on never collide
    // within one test.
    const std::string path = dir / ("r" + std::to_string(recorders_.size()) + ".msr");
    EXPECT_TRUE(r->ImportSamples(samples, false, 0, path, {})) << r->Error();
    recorders_.push_back(std::move(r));
    return &recorders_.back()->Reader();
  }
  // Offsets in seconds, rounded to milliseconds. A time such as kT0 + 1.5 s comes back a little
  // off after the day-count arithmetic, and the rounding lets it compare equal to 1.5.
  static std::vector<double> Seconds(const TTablePage& page) {
    std::vector<double> s;
    for (const double t : page.Times) s.push_back(std::round((t - kT0) / kSecond * 1000) / 1000);
    return s;
  }
  // Every page from the first on.
  static std::vector<TTablePage> AllPages(TTableBuilder& b) {
    std::vector<TTablePage> pages;
    double from = b.Range().first;
    // A NextFrom of 0 ends the paging. The 1000-page cap stops a builder that never returns 0 from
    // looping forever.
    do {
      pages.push_back(b.BuildPage(from));
      from = pages.back().NextFrom;
    } while (from != 0 && pages.size() < 1000);
    return pages;
  }

  TTempDir dir;
  std::vector<std::unique_ptr<TRecorder>> recorders_;
};

// a has samples at 0, 1, 2 and 3 s and b at 1.5 and 3 s. Their union gives five rows, with the
// shared 3 s only once. Row 2 (1.5 s) has nothing from a, so column 0 is None; row 3 (2 s) holds
// a's NaN.
TEST_F(TableTest, RealSamplesMergeDistinctTimesOfAllRecorders) {
  TRecordingReader* a = Recording({At(0, 1), At(1, 2), At(2, NAN), At(3, 4)});
  TRecordingReader* b = Recording({At(1.5, 10), At(3, 30)});
  TMsrViewParams p;
  p.TableFlags = 0;  // real samples, maximal page
  TTableBuilder builder(p, {a, b});
  const TTablePage page = builder.BuildPage(builder.Range().first);
  EXPECT_EQ(Seconds(page), (std::vector<double>{0, 1, 1.5, 2, 3}));
  EXPECT_EQ(page.Kind(2, 0), TCellKind::None);
  EXPECT_EQ(page.Kind(2, 1), TCellKind::Value);
  EXPECT_FLOAT_EQ(page.Value(2, 1), 10);
  EXPECT_EQ(page.Kind(3, 0), TCellKind::Invalid);  // shown, not dropped, without a filter
  EXPECT_FLOAT_EQ(page.Value(4, 0), 4);
  EXPECT_FLOAT_EQ(page.Value(4, 1), 30);
  // NextFrom 0: all five rows fit on the first page.
  EXPECT_EQ(page.NextFrom, 0);

  // The filter skips the samples it does not keep, invalid ones always;
  // a time no recorder keeps gives no row.
  p.TableFlags = tableflag::kInsideRange;
  // With 2..20, a keeps 2 (1 s) and 4 (3 s) and b keeps 10 (1.5 s). The 1 at 0 s is below the
  // range, the NaN at 2 s is invalid and 30 is above, so 0 s and 2 s give no row.
  p.TableMinValue = 2;
  p.TableMaxValue = 20;
  TTableBuilder filtered(p, {a, b});
  const TTablePage f = filtered.BuildPage(filtered.Range().first);
  EXPECT_EQ(Seconds(f), (std::vector<double>{1, 1.5, 3}));
  EXPECT_EQ(f.Kind(2, 1), TCellKind::None);  // 30 is outside
}

TEST(ValueFilter, OpenBoundsAndModes) {
  struct Case {
    TValueFilter::TMode mode;
    float min, max, value;
    bool keeps;
  };
  // A bound at the float limit acts as an open end. Inside keeps its bounds, as 10 kept and 10.5
  // dropped show. Outside drops 5, which lies within 0..10. NaN passes neither mode, while Off
  // keeps even 50.
  const Case cases[] = {
      // Only an upper bound: everything up to it, however low.
      {TValueFilter::TMode::Inside, -3.4e38f, 10, -1e14f, true},
      {TValueFilter::TMode::Inside, -3.4e38f, 10, 10, true},
      {TValueFilter::TMode::Inside, -3.4e38f, 10, 10.5f, false},
      {TValueFilter::TMode::Inside, -2e15f, 3.4e38f, 1e14f, true},
      {TValueFilter::TMode::Outside, 0, 10, 11, true},
      {TValueFilter::TMode::Outside, 0, 10, 5, false},
      {TValueFilter::TMode::Outside, 0, 10, NAN, false},
      {TValueFilter::TMode::Inside, -3.4e38f, 3.4e38f, NAN, false},
      {TValueFilter::TMode::Off, 0, 10, 50, true},
  };
  for (const auto& c : cases) {
    TValueFilter f;
    f.Mode = c.mode;
    f.Min = c.min;
    f.Max = c.max;
    EXPECT_EQ(f.Keeps(c.value), c.keeps) << c.min << ".." << c.max << " " << c.value;
  }
}

TEST_F(TableTest, InterpolatedRowsEveryPeriodWithGapsEmpty) {
  // The values equal their seconds, so each interpolated cell can be checked against its row time.
  std::vector<TValueRecord> samples;
  for (int s = 0; s <= 10; ++s) samples.push_back(At(s, static_cast<float>(s)));
  // A gap of 60 s starts a new run: no value is made up across it.
  for (int s = 70; s <= 80; ++s) samples.push_back(At(s, static_cast<float>(s)));
  TRecordingReader* a = Recording(samples);
  TMsrViewParams p;
  p.TableFlags = tableflag::kInterpolated;
  p.TablePeriod = 5;
  TTableBuilder b(p, {a});
  const TTablePage page = b.BuildPage(b.Range().first);
  // From 0 to 80 s in steps of 5 is 80 / 5 + 1 = 17 rows, with row r at 5r s. Row 3 is 15 s and
  // rows 14 and 15 are 70 s and 75 s.
  ASSERT_EQ(page.Rows(), 17u);  // 0, 5, ..., 80
  EXPECT_FLOAT_EQ(page.Value(1, 0), 5);
  EXPECT_EQ(page.Kind(3, 0), TCellKind::None);   // 15 s: in the gap
  EXPECT_EQ(page.Kind(14, 0), TCellKind::Value);  // 70 s
  EXPECT_FLOAT_EQ(page.Value(15, 0), 75);

  // Flag 8 cuts the range.
  p.TableFlags |= tableflag::kPeriodLimited;
  p.TableFromDT = kT0 + 3 * kSecond;
  p.TableToDT = kT0 + 9 * kSecond;
  TTableBuilder cut(p, {a});
  // With the cut the grid starts at the from bound: 3 s and 3 + 5 = 8 s, while 13 s lies past the
  // 9 s bound.
  EXPECT_EQ(Seconds(cut.BuildPage(cut.Range().first)), (std::vector<double>{3, 8}));
  // A bound of 0 (never set) leaves that end open rather than emptying the table.
  p.TableToDT = 0;
  TTableBuilder open(p, {a});
  // With the upper bound open, the range ends at the last sample, 80 s.
  EXPECT_DOUBLE_EQ(open.Range().second, kT0 + 80 * kSecond);
}

TEST_F(TableTest, TimePointsOfEachDayAndTheirCount) {
  // 2026-03-01 10:00 to 2026-03-03 09:00.
  TRecordingReader* a = Recording({At(0, 1), At(47 * 3600, 2)});
  TMsrViewParams p;
  p.TableFlags = 0x40;
  p.TablePoints = "8:00;12:00";
  TTableBuilder b(p, {a});
  const TTablePage page = b.BuildPage(b.Range().first);
  // The recording spans 47 h from 10:00. The first day's 8:00 lies before it and the third day's
  // 12:00 after it. That leaves 12:00 of day one (2 h), 8:00 and 12:00 of day two (22 h, 26 h) and
  // 8:00 of day three (46 h).
  EXPECT_EQ(Seconds(page), (std::vector<double>{2 * 3600, 22 * 3600, 26 * 3600, 46 * 3600}));
  // TimePointRowCount takes the points in milliseconds, so 8:00 is 8 * 3600000. It must reach the
  // same 4 without building rows.
  EXPECT_EQ(TimePointRowCount(b.Range().first, b.Range().second, {8 * 3600000, 12 * 3600000}, 0x40), 4);

  // The count agrees with the rows built, for minute points over odd ranges.
  p.TableFlags = 0xC0;
  // As milliseconds these points are 0, 15500 and 45000, as passed to TimePointRowCount below.
  // Each recording starts at 15.5 s and ends just before, on or just after a minute or hour
  // boundary, where a count that is off by one would show.
  p.TablePoints = "0;15.5;45";
  for (const double end : {59.0, 60.0, 61.0, 900.5, 3601.0}) {
    TRecordingReader* r = Recording({At(15.5, 1), At(end, 2)});
    TTableBuilder m(p, {r});
    EXPECT_EQ(static_cast<std::int64_t>(m.BuildPage(m.Range().first).Rows()),
              TimePointRowCount(m.Range().first, m.Range().second, {0, 15500, 45000}, 0xC0))
        << end;
  }
}

TEST_F(TableTest, AReaderOfTheFileSeesWhatWasWritten) {
  // A recording that goes on: a reader of its own reads the file while the
  // recorder keeps its last block in memory.
  TRecorder writer;
  const std::string path = dir / "live.msr";
  ASSERT_TRUE(writer.Open(path, {}));
  writer.RequestStart();
  for (int s = 0; s < 100; ++s) ASSERT_TRUE(writer.Record(At(s, static_cast<float>(s))));
  ASSERT_TRUE(writer.Flush());
  for (int s = 100; s < 110; ++s) ASSERT_TRUE(writer.Record(At(s, static_cast<float>(s))));
  TRecordingReader file;
  ASSERT_TRUE(file.Open(path));
  TMsrViewParams p;
  p.TableFlags = 0;
  TTableBuilder b(p, {&file});
  EXPECT_EQ(b.BuildPage(b.Range().first).Rows(), 100u);
  TTableBuilder own(p, {&writer.Reader()});
  EXPECT_EQ(own.BuildPage(own.Range().first).Rows(), 110u);
}

TEST_F(TableTest, PagesByCountAndByTimeCoverEveryRowOnce) {
  std::vector<TValueRecord> samples;
  // 25 samples 7 s apart (0 to 168 s), then 5 at 600 to 604 s: 30 in all.
  for (int s = 0; s < 25; ++s) samples.push_back(At(s * 7, static_cast<float>(s)));
  for (int s = 0; s < 5; ++s) samples.push_back(At(600 + s, 100));  // after 7 empty minutes
  TRecordingReader* a = Recording(samples);
  TMsrViewParams p;
  p.TableFlags = tableflag::kPageByCount;
  p.PageSize = 10;
  TTableBuilder byCount(p, {a});
  auto pages = AllPages(byCount);
  // 30 rows at 10 a page make three full pages. The second page starts with the 11th sample, at 10
  // * 7 = 70 s.
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0].Rows(), 10u);
  EXPECT_EQ(pages[2].Rows(), 10u);
  EXPECT_EQ(Seconds(pages[1]).front(), 70);

  p.TableFlags = tableflag::kPageByTime;
  p.PageRange = 0;  // 1 minute
  TTableBuilder byTime(p, {a});
  pages = AllPages(byTime);
  std::vector<double> all;
  for (const auto& page : pages) {
    const auto s = Seconds(page);
    ASSERT_FALSE(s.empty());  // empty minutes are passed over
    EXPECT_LT(s.back() - s.front(), 60);
    all.insert(all.end(), s.begin(), s.end());
  }
  // Minute 0 holds 0 to 56 s (9 samples), minute 1 holds 63 to 119 s (9) and minute 2 holds 126 to
  // 168 s (7). Minutes 3 to 9 hold nothing and minute 10 holds the last 5. That makes 4 pages and
  // 30 rows, ending at 604 s.
  EXPECT_EQ(pages.size(), 4u);  // 0-59, 60-119, 120-179, 600-
  ASSERT_EQ(all.size(), 30u);
  EXPECT_EQ(all[29], 604);
}

TEST_F(TableTest, CapacityEndsThePageAtTheRowLimit) {
  std::vector<TValueRecord> samples;
  for (int s = 0; s < 40; ++s) samples.push_back(At(s, 1));
  TRecordingReader* a = Recording(samples);
  std::vector<std::string> log;
  // Collects the log lines written while the page is built. The sink is reset before the first
  // ASSERT, so log is not referred to after the test leaves.
  tarvio::core::EventLog().SetSink([&](const std::string& line) { log.push_back(line); });
  TMsrViewParams p;
  p.TableFlags = 0;
  // 13 bytes a row (time and one cell): room for 30 rows.
  TTableBuilder b(p, {a}, 30 * 13);
  const TTablePage page = b.BuildPage(b.Range().first);
  tarvio::core::EventLog().SetSink(nullptr);
  EXPECT_TRUE(page.CapacityExceeded);
  EXPECT_EQ(page.Rows(), 30u);
  // The page stops after 30 of the 40 rows, so the next page starts at the 31st sample, at 30 s.
  EXPECT_DOUBLE_EQ(page.NextFrom, kT0 + 30 * kSecond);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].find("Table page update started"), std::string::npos);
  EXPECT_NE(log[1].find("Table page update finished"), std::string::npos);
  // The limit for 10 columns is 128 MiB divided by 58 bytes a row.
  EXPECT_EQ(TableRowLimit(10), (std::size_t{128} << 20) / 58);
}

TEST_F(TableTest, GeneratedRecordingsWithAGap) {
  TGeneratorOptions o;
  o.Count = 200;
  o.Start = kT0;
  o.Seed = 7;
  auto first = GenerateSamples(o);
  o.Start = kT0 + 3600 * kSecond;  // an hour later: a gap
  auto second = GenerateSamples(o);
  first.insert(first.end(), second.begin(), second.end());
  TRecordingReader* a = Recording(first);
  TMsrViewParams p;
  p.TableFlags = tableflag::kInterpolated | tableflag::kPageByTime;
  p.PageRange = 2;  // 1 hour
  p.TablePeriod = 60;
  TTableBuilder b(p, {a});
  const auto pages = AllPages(b);
  ASSERT_EQ(pages.size(), 2u);
  // Rows at 0, 60, 120 and 180 s fall on the 200 s of generated data. The other 56 of the hour's
  // 60 rows lie in the gap before the second batch.
  int empty = 0;
  for (std::size_t r = 0; r < pages[0].Rows(); ++r) empty += pages[0].Kind(r, 0) == TCellKind::None;
  EXPECT_EQ(pages[0].Rows(), 60u);
  EXPECT_EQ(empty, 56);  // 200 s of data, then the gap
}

TEST_F(TableTest, PageExportAsCsv) {
  TTablePage page;
  page.Columns = 2;
  page.Times = {kT0, kT0 + 1.5 * kSecond};
  // Values and Kinds run row by row, Columns cells a row. Row 0 holds 1.25 and an invalid cell;
  // row 1 holds an empty cell and 3.
  page.Values = {1.25f, 0, 0, 3};
  page.Kinds = {TCellKind::Value, TCellKind::Invalid, TCellKind::None, TCellKind::Value};
  TCsvOptions o;
  o.Separator = ',';
  o.LocaleDecimal = true;
  o.DecimalSeparator = ',';
  const std::string path = dir / "page.csv";
  EXPECT_EQ(ExportTablePageCsv(page, {"A", "B;C"}, 2, o, path), "");
  EXPECT_EQ(ReadFile(path),
            "Date,Time,ms,A,B;C\r\n"
            "2026-03-01,10:00:00,000,\"1,25\",???\r\n"
            "2026-03-01,10:00:01,500,,\"3,00\"\r\n");
  // A path that cannot be created yields a non-empty error text.
  EXPECT_NE(ExportTablePageCsv(page, {}, 2, o, dir / "no/such/folder/x.csv"), "");
}

TEST(Indicator, NumberShortenedToSevenCharacters) {
  const std::pair<const char*, const char*> cases[] = {
      {"1234567", "1234567"},     {"12345678", "12.34e6"},   {"123456789", "123.4e6"},
      {"123.456789", "123.456"},  {"1234567.89", "1234567"}, {"12345678.9", "12.34e6"},
      {"-1234.5678", "-1234.5"},  {"-12345678", "-12.3e6"},  {"1234567890", "1234.e6"},
  };
  // At most seven characters. Whole numbers up to 7 digits stay as they are; longer ones become a
  // mantissa with e6 (12345678 to 12.34e6, 1234567890 to 1234.e6). Decimals are cut, not rounded
  // (123.456789 to 123.456), and a minus sign takes one of the seven.
  for (const auto& [in, out] : cases) EXPECT_EQ(ShortenIndicatorNumber(in), out) << in;
  // The second argument is the decimal separator: a comma counts as the point does.
  EXPECT_EQ(ShortenIndicatorNumber("12,345678", ','), "12,3456");
}

TEST(Indicator, TextByDisplayFlags) {
  TValueRecord v;
  v.Value = 12345678.5f;
  v.State = state::kValid;
  // In these cases, whether the shortened number is shown follows the flag matching the bool: the
  // indicators flag when it is false, the legend flag when it is true. Without that flag the raw
  // text comes back as given.
  EXPECT_EQ(IndicatorText(kShowDecimalsInIndicators, false, 1, v, "V", "raw"), "12.34e6 V");
  EXPECT_EQ(IndicatorText(0, false, 1, v, "V", "raw"), "raw");
  EXPECT_EQ(IndicatorText(kShowDecimalsInLegend, true, 0, v, "V", "raw"), "12.34e6 V");
  EXPECT_EQ(IndicatorText(kShowDecimalsInIndicators, true, 0, v, "V", "raw"), "raw");
  v.State = state::kError;
  // An error state drops the number, leaving only the space and the unit.
  EXPECT_EQ(IndicatorText(kShowDecimalsInIndicators, false, 1, v, "V", "raw"), " V");
}

TEST(Indicator, RepaintsOnlyOnChange) {
  TIndicatorState s;
  TIndicatorLook look{"1.0 V", 1.0f, 0, 0};
  // Update reports whether the look differs from the last one, which is when a repaint is due.
  EXPECT_TRUE(s.Update(look));
  EXPECT_FALSE(s.Update(look));
  look.Status2 = 4;
  EXPECT_TRUE(s.Update(look));
  look.Value = NAN;
  EXPECT_TRUE(s.Update(look));
  EXPECT_FALSE(s.Update(look));  // NaN stays NaN
  look.Text = "";
  EXPECT_TRUE(s.Update(look));
}

TEST(ViewSettings, SecondsInTheLargestUnit) {
  struct Case {
    std::int64_t seconds, count;
    TTimeUnit unit;
  };
  const Case cases[] = {{86400, 1, TTimeUnit::Days},   {1296000, 15, TTimeUnit::Days}, {7200, 2, TTimeUnit::Hours},
                        {120, 2, TTimeUnit::Minutes},  {90, 90, TTimeUnit::Seconds},  {0, 0, TTimeUnit::Seconds},
                        {-60, -1, TTimeUnit::Minutes}};
  for (const auto& c : cases) {
    // SplitSeconds picks the largest unit that divides the count: 1296000 is 15 * 86400, so days;
    // 90 is no whole number of minutes; -60 is -1 minute. JoinSeconds multiplies back.
    const auto u = SplitSeconds(c.seconds);
    EXPECT_EQ(u.Count, c.count) << c.seconds;
    EXPECT_EQ(u.Unit, c.unit) << c.seconds;
    EXPECT_EQ(JoinSeconds(u.Count, u.Unit), c.seconds);
  }
  // 30000 days is 2 592 000 000 s, and JoinSeconds refuses it.
  EXPECT_FALSE(JoinSeconds(30000, TTimeUnit::Days));
}

TEST(ViewSettings, GraphGridKeepsItsNumbersWhenAutomatic) {
  TGraphCfg cfg;  // the default: automatic, 1 per 1 offered
  EXPECT_TRUE(GridAutomatic(cfg));
  EXPECT_EQ(GridShown(cfg), std::make_pair(1, 1));
  // Manual settings store plain numbers. Automatic stores them negated (4 and 10 as -4 and -10),
  // so the numbers survive while automatic and GridShown gives them back positive.
  SetGraphGrid(cfg, false, 4, 10);
  EXPECT_FALSE(GridAutomatic(cfg));
  EXPECT_EQ(cfg.GridSegments, 4);
  SetGraphGrid(cfg, true, 4, 10);
  EXPECT_EQ(cfg.GridSegments, -4);
  EXPECT_EQ(cfg.GridUnits, -10);
  EXPECT_EQ(GridShown(cfg), std::make_pair(4, 10));
  cfg.GridUnits = 0;  // half automatic from a file
  EXPECT_TRUE(GridAutomatic(cfg));
  // A GridUnits of 0 also counts as automatic; it is shown as 1, with the segments still 4.
  EXPECT_EQ(GridShown(cfg), std::make_pair(4, 1));
}

TEST(ViewSettings, PageChecks) {
  TMsrViewParams p;
  p.TimeScope = 1296001;
  // CheckGraphPage returns a problem or nothing. 1296001 s is one second over 15 days, and the
  // problem names the time scope field.
  auto r = CheckGraphPage(p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->TextId, 0x4030004u);
  EXPECT_EQ(r->Field, TViewField::TimeScope);
  p.TimeScope = 2000;
  // At 2000 s, a step of 1 is rejected and a step of 2 accepted; a step of 0 is rejected too.
  p.XAuxStep = 1;
  r = CheckGraphPage(p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->TextId, 0x4030005u);
  EXPECT_EQ(r->Field, TViewField::GridStep);
  p.XAuxStep = 0;
  EXPECT_TRUE(CheckGraphPage(p));
  p.XAuxStep = 2;
  EXPECT_FALSE(CheckGraphPage(p));

  // 25:00:00 is no time of day, and the problem carries that item.
  p.TableFlags = 0x40;
  p.TablePoints = "8:00;25:00:00";
  r = CheckTablePage(p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->TextId, 0x4030009u);
  EXPECT_EQ(r->Item, "25:00:00");
  p.TableFlags = 0x80;
  p.TablePoints = "59:59";
  EXPECT_FALSE(CheckTablePage(p));
  p.TableFlags = 0;
  p.TablePoints = "garbage";
  EXPECT_FALSE(CheckTablePage(p));  // not used without time points

  std::string bad;
  // The points are padded to hh:mm:ss, and the repeated 8:00 is kept once.
  EXPECT_EQ(NormalizeTimePoints("8:00; 12:00;8:00", 0x40, bad), "08:00:00;12:00:00");
}

}  // namespace
