#pragma once
// The value record: the unit in which values travel from providers to
// clients and the sample format of recording files. Its layout is fixed
// (16 bytes, little-endian on disk): the time as a day count since
// 1899-12-30 (0 = no time), the value as an IEEE single (a quiet NaN when
// there is none), the instrument's status byte, the state, the second
// status byte and a reserved byte.
#include "core/DayTime.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace tarvio::measure {

// States of a value record. The recorder adds the marks of a recording's
// first and last samples.
namespace state {
inline constexpr std::uint8_t kText = 0;      // a text without a number
inline constexpr std::uint8_t kValid = 1;
inline constexpr std::uint8_t kNoValue = 2;
inline constexpr std::uint8_t kError = 4;
inline constexpr std::uint8_t kFirstMark = 0x40;
inline constexpr std::uint8_t kLastMark = 0x80;
inline constexpr std::uint8_t kMarks = kFirstMark | kLastMark;
}  // namespace state

// The quiet NaN that stands for "no value" (bits 0xFFC00000).
inline float NoValue() {
  const std::uint32_t bits = 0xFFC00000u;
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

struct TValueRecord {
  double Time = 0;          // days since 1899-12-30, 0 = no time
  float Value = NoValue();
  std::uint8_t Status = 0;  // the instrument's status byte of "1X"
  std::uint8_t State = 0;   // state:: values, plus the recorder's marks
  std::uint8_t Status2 = 0; // the second status byte of "1X"
  std::uint8_t Reserved = 0;
};
// The natural layout is the file layout (no padding), so the record needs no
// packing: a packed record would leave Time unaligned in other objects, and
// a reference to it undefined.
static_assert(sizeof(TValueRecord) == 16, "the value record is 16 bytes");
static_assert(offsetof(TValueRecord, Value) == 8 && offsetof(TValueRecord, Status) == 12 &&
                  offsetof(TValueRecord, State) == 13 && offsetof(TValueRecord, Status2) == 14 &&
                  offsetof(TValueRecord, Reserved) == 15,
              "the value record's fields lie where the file has them");

// Day counts since 1899-12-30, local time: the program's one clock.
using tarvio::core::kSecondsPerDay;
using tarvio::core::kUnixEpochDays;
using tarvio::core::NowDays;

}  // namespace tarvio::measure
