/*
 * Validates generator options and produces the test samples. GenerateSamples checks the options
 * itself and returns an empty list for any options that the check rejects.
 */
#include "measure/Generator.h"

#include "measure/RecordingFile.h"

#include <cmath>
#include <random>

namespace tarvio::measure {

std::string CheckGeneratorOptions(const TGeneratorOptions& o) {
  if (o.Count < 1 || o.Count > kMaxGeneratorCount)
    return "the count must be 1 to " + std::to_string(kMaxGeneratorCount);
  if (o.MinPeriodMs < kMinGeneratorPeriodMs)
    return "the shortest period must be at least " + std::to_string(kMinGeneratorPeriodMs) + " ms";
  if (o.MaxPeriodMs < o.MinPeriodMs) return "the longest period must not be shorter than the shortest";
  if (o.MaxPeriodMs > 86400000) return "the longest period must be at most one day";
  // Every sample must be readable: readers take times before the year 10000.
  const double lastAtMost =
      o.Start + static_cast<double>(o.Count - 1) * o.MaxPeriodMs / static_cast<double>(tarvio::core::kMsPerDay);
  if (o.Start != 0 && lastAtMost >= kMaxDayCount)
    return "the samples would run past 9999-12-31 23:59:59.999; start earlier or generate fewer";
  return {};
}

std::vector<TValueRecord> GenerateSamples(const TGeneratorOptions& o) {
  std::vector<TValueRecord> out;
  if (!CheckGeneratorOptions(o).empty()) return out;
  // A seed of 0 draws one from random_device, so each run differs; any other seed repeats the same
  // periods and random values.
  std::mt19937_64 rng(o.Seed ? o.Seed : std::random_device{}());
  std::uniform_int_distribution<int> period(o.MinPeriodMs, o.MaxPeriodMs);
  std::uniform_int_distribution<int> value(0, 99);
  out.reserve(static_cast<size_t>(o.Count));
  double t = o.Start != 0 ? o.Start : NowDays() - 1.0;
  // Periods add up in whole milliseconds, so times do not drift by rounding.
  const double start = t;
  long long elapsedMs = 0;
  for (int i = 0; i < o.Count; ++i) {
    TValueRecord r;
    r.Time = t;
    switch (o.Curve) {
      // The sine's argument is the day count times 1000, in radians.
      case TCurve::Sine: r.Value = static_cast<float>(100.0 * std::sin(t * 1000.0)); break;
      case TCurve::Random: r.Value = static_cast<float>(value(rng)); break;
      case TCurve::Constant: r.Value = 50.0f; break;
    }
    r.State = kGeneratedState;
    out.push_back(r);
    // The period is drawn after the sample is stored, so the first sample lies exactly at the
    // start.
    elapsedMs += period(rng);
    // Each time is derived from the start and the integer sum of periods; adding each period in
    // days would let rounding errors build up.
    t = start + static_cast<double>(elapsedMs) / (kSecondsPerDay * 1000.0);
  }
  return out;
}

}  // namespace tarvio::measure
