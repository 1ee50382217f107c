/*
 * Converts between system-clock time points and the fractional day counts that value records
 * carry, through whole microseconds shifted by the Unix epoch's day number.
 */
#include "measure/ValueRecord.h"

namespace measure {

double ToDays(std::chrono::system_clock::time_point t) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  return kUnixEpochDays + static_cast<double>(us) / (kSecondsPerDay * 1e6);
}

std::chrono::system_clock::time_point FromDays(double days) {
  // Truncates toward zero to whole microseconds, so finer parts are lost.
  const double us = (days - kUnixEpochDays) * kSecondsPerDay * 1e6;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::microseconds(static_cast<long long>(us))));
}

double NowDays() { return ToDays(std::chrono::system_clock::now()); }

}  // namespace measure
