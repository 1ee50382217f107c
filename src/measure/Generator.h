#pragma once
// The test-recording generator: samples along a curve at random periods,
// for trying graphs, tables and exports without an instrument.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "measure/ValueRecord.h"

namespace tarvio::measure {

enum class TCurve { Sine, Random, Constant };

struct TGeneratorOptions {
  int Count = 10000;
  int MinPeriodMs = 1000;  // at least kMinGeneratorPeriodMs
  int MaxPeriodMs = 1000;
  TCurve Curve = TCurve::Sine;
  double Start = 0;        // day count of the first sample; 0: one day before now
  std::uint64_t Seed = 0;  // 0: a random seed
};

inline constexpr int kMinGeneratorPeriodMs = 50;
inline constexpr int kMaxGeneratorCount = 100000000;
inline constexpr std::uint8_t kGeneratedState = 0x11;

// An error text for options that cannot be generated, else empty.
std::string CheckGeneratorOptions(const TGeneratorOptions& options);
// The samples: the first at Start, each next one a period drawn between the
// minimum and the maximum later; values 100 x sin(t x 1000) (t the day
// count), a random integer 0 to 99, or 50; State 0x11. Empty when the
// options are wrong.
std::vector<TValueRecord> GenerateSamples(const TGeneratorOptions& options);

}  // namespace tarvio::measure
