// The program's clock and calendar: local wall time as day counts, checked
// dates, texts that read back exactly.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "core/DayTime.h"

namespace tarvio::core {
namespace {

// The tests run in a zone with summer time, whatever the caller's zone.
class DayTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz ? tz : "";
    had_ = tz != nullptr;
    ::setenv("TZ", "Europe/Prague", 1);
    ::tzset();
  }
  void TearDown() override {
    if (had_) ::setenv("TZ", saved_.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  std::string saved_;
  bool had_ = false;
};

std::chrono::system_clock::time_point Utc(int y, int mo, int d, int h, int mi) {
  const double unixDays = static_cast<double>(DayNumber(y, mo, d)) - kUnixEpochDays;
  return std::chrono::system_clock::time_point(
      std::chrono::seconds(static_cast<long long>(unixDays) * 86400 + h * 3600 + mi * 60));
}

TEST_F(DayTimeTest, MomentsAreStampedInLocalTime) {
  // Winter is UTC+1, summer UTC+2; the stamp is the wall clock.
  EXPECT_EQ(FormatDayCount(LocalDays(Utc(2026, 1, 15, 12, 0))), "2026-01-15 13:00:00.000");
  EXPECT_EQ(FormatDayCount(LocalDays(Utc(2026, 7, 1, 22, 30))), "2026-07-02 00:30:00.000");
  // The clock's now is the local wall clock of this moment.
  const std::time_t before = std::time(nullptr);
  const double now = NowDays();
  std::tm local{};
  ::localtime_r(&before, &local);
  const double wall = JoinDayCount({local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                    local.tm_min, local.tm_sec, 0});
  EXPECT_NEAR(now, wall, 2.0 / 86400.0);
  // And back: a local wall time names the moment it was stamped at.
  const auto moment = MomentOfDays(JoinDayCount({2026, 7, 2, 0, 30, 0, 250}));
  ASSERT_TRUE(moment);
  EXPECT_EQ(*moment, Utc(2026, 7, 1, 22, 30) + std::chrono::milliseconds(250));
}

TEST_F(DayTimeTest, TextsAreCheckedAndReadBackExactly) {
  struct {
    const char* text;
    std::optional<TDayTime> fields;
  } const cases[] = {
      {"2026-03-14 15:09:26.535", TDayTime{2026, 3, 14, 15, 9, 26, 535}},
      {"2026-03-14T15:09:26.5", TDayTime{2026, 3, 14, 15, 9, 26, 500}},
      {"2026-03-14 15:09", TDayTime{2026, 3, 14, 15, 9, 0, 0}},
      {"2024-02-29", TDayTime{2024, 2, 29, 0, 0, 0, 0}},
      {"9999-12-31 23:59:59.999", TDayTime{9999, 12, 31, 23, 59, 59, 999}},
      {"2026-02-30", std::nullopt},
      {"2023-02-29 00:00", std::nullopt},
      {"2100-02-29", std::nullopt},
      {"2026-04-31", std::nullopt},
      {"2026-00-10", std::nullopt},
      {"0000-01-01", std::nullopt},
      {"2026-01-01 24:00", std::nullopt},
      {"2026-01-01 12:60", std::nullopt},
      {"2026-01-01 12:00:60", std::nullopt},
      {"2026-01-01 12:00:00.1234", std::nullopt},
      {"2026-01-01 12:00:00.", std::nullopt},
      {"2026-1-01", std::nullopt},
      {"2026-01-01 1:00", std::nullopt},
      {"2026-01-01x", std::nullopt},
      {"+026-01-01", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = ParseDayCount(c.text);
    ASSERT_EQ(got.has_value(), c.fields.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(SplitDayCount(*got), *c.fields) << c.text;
    }
  }
  // What is printed reads back to the same millisecond, over many days.
  for (double d = 1.0; d < 2958465.0; d = d * 1.37 + 0.123456789) {
    const std::string text = FormatDayCount(d);
    const auto back = ParseDayCount(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(FormatDayCount(*back), text);
    EXPECT_NEAR(*back, d, 0.0006 / 86400.0) << text;
  }
}

TEST_F(DayTimeTest, CalendarEdges) {
  EXPECT_EQ(JoinDayCount({1899, 12, 30, 0, 0, 0, 0}), 0.0);
  EXPECT_EQ(JoinDayCount({2000, 1, 1, 12, 0, 0, 0}), 36526.5);
  EXPECT_EQ(FormatDayCount(36526.0 - 1e-10), "2000-01-01 00:00:00.000") << "rounded up over midnight";
  EXPECT_EQ(FormatDayCountSeconds(JoinDayCount({2026, 12, 31, 23, 59, 59, 600})), "2027-01-01 00:00:00");
  EXPECT_EQ(IsoWeekday(0.0), 6);  // 1899-12-30, a Saturday
  EXPECT_EQ(IsoWeekday(JoinDayCount({2026, 12, 13, 23, 0, 0, 0})), 7);
  EXPECT_EQ(IsoWeekday(JoinDayCount({2026, 12, 14, 0, 0, 0, 0})), 1);
  EXPECT_EQ(DaysInMonth(1900, 2), 28);
  EXPECT_EQ(DaysInMonth(2000, 2), 29);
  EXPECT_EQ(DaysInMonth(2026, 13), 0);
}

}  // namespace
}  // namespace tarvio::core
