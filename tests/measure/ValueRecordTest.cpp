#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ctime>

#include "measure/ValueRecord.h"

namespace {

TEST(ValueRecordTest, EmptyRecordAndLocalStamps) {
  const tarvio::measure::TValueRecord r;
  std::uint32_t bits;
  std::memcpy(&bits, &r.Value, 4);
  EXPECT_EQ(bits, 0xFFC00000u);
  EXPECT_EQ(r.Time, 0.0);
  EXPECT_TRUE(std::isnan(r.Value));
  // Values are stamped with the local wall clock (the tests run in a zone
  // that is not UTC).
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const double wall = static_cast<double>(tarvio::core::DayNumber(local.tm_year + 1900, local.tm_mon + 1,
                                                                  local.tm_mday)) +
                      (local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec) / 86400.0;
  EXPECT_NEAR(tarvio::measure::NowDays(), wall, 2.0 / 86400.0);
}

}  // namespace
