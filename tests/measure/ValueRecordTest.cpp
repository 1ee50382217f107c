#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "measure/ValueRecord.h"

namespace {

TEST(ValueRecordTest, EmptyRecordAndDayCounts) {
  const measure::TValueRecord r;
  std::uint32_t bits;
  std::memcpy(&bits, &r.Value, 4);
  EXPECT_EQ(bits, 0xFFC00000u);
  EXPECT_EQ(r.Time, 0.0);
  EXPECT_TRUE(std::isnan(r.Value));
  // 2000-01-01 00:00 UTC is day 36526.
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(946684800));
  EXPECT_DOUBLE_EQ(measure::ToDays(t), 36526.0);
  EXPECT_EQ(measure::FromDays(36526.5), t + std::chrono::hours(12));
}

}  // namespace
