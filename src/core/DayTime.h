#pragma once
// The program's one clock and calendar. Times are local wall-clock time kept
// as a day count since 1899-12-30 (0.5 = 12:00 on that day); a day count
// carries no time zone, so the calendar fields of a day count are the wall
// clock the user saw. Every time stamp the program makes comes from NowDays().
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvio::core {

inline constexpr double kSecondsPerDay = 86400.0;
inline constexpr std::int64_t kMsPerDay = 86400000;
inline constexpr double kUnixEpochDays = 25569.0;  // 1970-01-01 as a day count

// Calendar fields of a day count.
struct TDayTime {
  int Year = 1899, Month = 12, Day = 30, Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
  bool operator==(const TDayTime&) const = default;
};

bool IsLeapYear(int year);
// 28 to 31; 0 for a month outside 1..12.
int DaysInMonth(int year, int month);
// The fields name a day that exists (year 1..9999) and a time of that day.
bool IsValidDayTime(const TDayTime& t);

// Days from 1899-12-30 to the given date (proleptic Gregorian; no checks).
std::int64_t DayNumber(int year, int month, int day);
// The fields of a day count, the milliseconds rounded (23:59:59.9996 is the
// next day's 00:00:00.000). Non-finite or absurd counts give 1899-12-30.
TDayTime SplitDayCount(double days);
// The day count of the fields (no checks: see IsValidDayTime).
double JoinDayCount(const TDayTime& t);
// ISO weekday of a day count: Monday 1 ... Sunday 7.
int IsoWeekday(double days);

// "yyyy-mm-dd hh:nn:ss.zzz"; FormatDayCountSeconds leaves out ".zzz" and
// rounds to whole seconds.
std::string FormatDayCount(double days);
std::string FormatDayCountSeconds(double days);
// "yyyy-mm-dd", or that with " " or "T" and "hh:nn", "hh:nn:ss" or
// "hh:nn:ss.z" to ".zzz"; the date must exist ("2026-02-30" does not).
// Empty for anything else.
std::optional<double> ParseDayCount(std::string_view text);

// A moment of the system clock as local wall time.
double LocalDays(std::chrono::system_clock::time_point t);
// Now, local wall time, to the microsecond.
double NowDays();
// The moment a local wall time names (through the time zone's rules; a time
// skipped by a change to summer time is taken as the zone's library reads
// it). Empty when it is out of the clock's range.
std::optional<std::chrono::system_clock::time_point> MomentOfDays(double days);

}  // namespace tarvio::core
