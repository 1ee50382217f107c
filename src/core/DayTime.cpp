/*
 * Converts between day counts since 1899-12-30 and calendar fields, text and system-clock moments.
 * The anonymous helpers do the civil-date arithmetic on days since 1970-01-01, and the public
 * functions shift by kUnixEpochDayNumber to reach the day-count origin. SplitDayCount and
 * JoinDayCount sit under the formatters, the parser and MomentOfDays, so their rounding is what
 * every text shows. LocalDays and MomentOfDays cross between UTC and wall time through the C
 * library's time zone, and OffsetAt keeps one offset per thread for a whole minute.
 */
#include "core/DayTime.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace tarvio::core {

namespace {

// Days from 1899-12-30 to 1970-01-01. Adding it turns Unix days into a day count, and subtracting
// it turns a day count back into Unix days.
constexpr std::int64_t kUnixEpochDayNumber = 25569;
constexpr std::int64_t kCivilShift = 719468;  // 0000-03-01 to 1970-01-01

// Civil date of a day number counted from 1970-01-01 (proleptic Gregorian).
void CivilFromUnixDays(std::int64_t z, int& y, int& m, int& d) {
  // Shifts the origin to 0000-03-01 so each year starts in March and the leap day falls at the end
  // of a year. Traced for z = 0: z becomes 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10,
  // giving day 1, month 1 and year 369 + 1600 + 1 = 1970.
  z += kCivilShift;
  // Floor division into 400-year eras of 146097 days, so negative values (before 0000-03-01) land
  // in the era below instead of rounding toward zero.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Year within the era, 0..399. The quotients remove the leap days of every 4th year, restore
  // those of every 100th and remove the one at the era's last day (doe 146096).
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month index from March (0) to February (11). The 153-day cycle spans five months of 31, 30,
  // 31, 30 and 31 days.
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the next calendar year, because the computed year began in
  // March.
  y = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
}

std::int64_t UnixDaysFromCivil(std::int64_t y, int m, int d) {
  // Counts January and February as the end of the previous year, mirroring CivilFromUnixDays, so
  // the leap day is the last day of a year.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = static_cast<unsigned>((153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1);
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - kCivilShift;
}

// Reads exactly n digits at text[at]; false when they are not all digits.
bool Digits(std::string_view text, size_t at, size_t n, int& value) {
  // A range past the end fails before any character is read, so short text never indexes out of
  // range.
  if (at + n > text.size()) return false;
  value = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

// The time zone's offset from UTC in seconds at a Unix time. The offset of
// the last minute asked for is kept per thread: zones change only on whole
// minutes, and stamping a value then costs no time-zone lookup.
long OffsetAt(std::int64_t unixSeconds) {
  // INT64_MIN is no real minute, so the first call on each thread always asks the zone.
  thread_local std::int64_t cachedMinute = INT64_MIN;
  thread_local long cachedOffset = 0;
  // Floor division puts -1 s in minute -1, not minute 0, so the second before the epoch does not
  // share a cache entry with the second after it.
  const std::int64_t minute = unixSeconds >= 0 ? unixSeconds / 60 : (unixSeconds - 59) / 60;
  if (minute != cachedMinute) {
    const std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm local{};
    // On failure the result is 0 and the cache is not updated.
    if (::localtime_r(&t, &local) == nullptr) return 0;
    cachedOffset = local.tm_gmtoff;
    cachedMinute = minute;
  }
  return cachedOffset;
}

}  // namespace

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

bool IsValidDayTime(const TDayTime& t) {
  return t.Year >= 1 && t.Year <= 9999 && t.Month >= 1 && t.Month <= 12 && t.Day >= 1 &&
         t.Day <= DaysInMonth(t.Year, t.Month) && t.Hour >= 0 && t.Hour < 24 && t.Minute >= 0 && t.Minute < 60 &&
         t.Second >= 0 && t.Second < 60 && t.Millisecond >= 0 && t.Millisecond < 1000;
}

std::int64_t DayNumber(int year, int month, int day) {
  return UnixDaysFromCivil(year, month, day) + kUnixEpochDayNumber;
}

TDayTime SplitDayCount(double days) {
  TDayTime t;
  // Non-finite counts and counts outside -1e7..1e8 return the default fields, which read
  // 1899-12-30 00:00:00.000.
  if (!std::isfinite(days) || days < -1e7 || days > 1e8) return t;
  auto whole = static_cast<std::int64_t>(std::floor(days));
  // Example: 0.5 gives whole 0 and ms 43200000, which is 12:00:00.000 on 1899-12-30.
  std::int64_t ms = std::llround((days - static_cast<double>(whole)) * static_cast<double>(kMsPerDay));
  // A fraction within half a millisecond of the next day rounds to kMsPerDay. Carrying it keeps
  // Hour below 24, so 23:59:59.9996 becomes 00:00:00.000 of the next day.
  if (ms >= kMsPerDay) {
    ++whole;
    ms -= kMsPerDay;
  }
  CivilFromUnixDays(whole - kUnixEpochDayNumber, t.Year, t.Month, t.Day);
  t.Hour = static_cast<int>(ms / 3600000);
  t.Minute = static_cast<int>(ms / 60000 % 60);
  t.Second = static_cast<int>(ms / 1000 % 60);
  t.Millisecond = static_cast<int>(ms % 1000);
  return t;
}

double JoinDayCount(const TDayTime& t) {
  const std::int64_t day = DayNumber(t.Year, t.Month, t.Day);
  // 60LL makes the arithmetic 64-bit before the multiplications.
  const std::int64_t ms = ((t.Hour * 60LL + t.Minute) * 60 + t.Second) * 1000 + t.Millisecond;
  return static_cast<double>(day) + static_cast<double>(ms) / static_cast<double>(kMsPerDay);
}

int IsoWeekday(double days) {
  // Floor, not truncation, puts -0.5 (12:00 on 1899-12-29) on day -1. The double modulo then keeps
  // negative days in 0..6, and day 2 (1900-01-01) gives (2 + 5) % 7 + 1 = 1, a Monday.
  const auto day = static_cast<std::int64_t>(std::floor(days));
  // 1899-12-30 was a Saturday (ISO 6).
  return static_cast<int>(((day % 7 + 7) % 7 + 5) % 7) + 1;
}

std::string FormatDayCount(double days) {
  const TDayTime t = SplitDayCount(days);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.Year, t.Month, t.Day, t.Hour, t.Minute,
                t.Second, t.Millisecond);
  return buf;
}

std::string FormatDayCountSeconds(double days) {
  // Rounds to whole seconds before splitting, so 12:00:59.6 shows as 12:01:00 instead of losing
  // its milliseconds. Any carry into the next minute, hour or day is left to SplitDayCount.
  const TDayTime t = SplitDayCount(std::round(days * kSecondsPerDay) / kSecondsPerDay);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.Year, t.Month, t.Day, t.Hour, t.Minute,
                t.Second);
  return buf;
}

std::optional<double> ParseDayCount(std::string_view text) {
  TDayTime t;
  if (text.size() < 10 || !Digits(text, 0, 4, t.Year) || text[4] != '-' || !Digits(text, 5, 2, t.Month) ||
      text[7] != '-' || !Digits(text, 8, 2, t.Day))
    return std::nullopt;
  // Only the date is required. Each further part is read only when text remains, and a leftover
  // character that does not start the next part rejects the text.
  size_t at = 10;
  if (at < text.size()) {
    if ((text[at] != ' ' && text[at] != 'T') || !Digits(text, at + 1, 2, t.Hour) || text.size() <= at + 3 ||
        text[at + 3] != ':' || !Digits(text, at + 4, 2, t.Minute))
      return std::nullopt;
    at += 6;
    if (at < text.size()) {
      if (text[at] != ':' || !Digits(text, at + 1, 2, t.Second)) return std::nullopt;
      at += 3;
      if (at < text.size()) {
        if (text[at] != '.') return std::nullopt;
        const size_t n = text.size() - at - 1;
        // The fraction takes all the remaining text, one to three digits, scaled to milliseconds:
        // ".5" becomes 500 and ".05" becomes 50.
        if (n < 1 || n > 3 || !Digits(text, at + 1, n, t.Millisecond)) return std::nullopt;
        for (size_t i = n; i < 3; ++i) t.Millisecond *= 10;
      }
    }
  }
  // Ranges are checked only after parsing, so "2026-02-30" and "24:00" read as digits but are
  // rejected here.
  if (!IsValidDayTime(t)) return std::nullopt;
  return JoinDayCount(t);
}

double LocalDays(std::chrono::system_clock::time_point t) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  // Floor division puts -1 µs in second -1, so it gets that second's offset.
  const std::int64_t seconds = us >= 0 ? us / 1000000 : (us - 999999) / 1000000;
  // Adding the zone offset turns UTC into wall-clock microseconds. From here on the value carries
  // no zone.
  const std::int64_t localUs = us + static_cast<std::int64_t>(OffsetAt(seconds)) * 1000000;
  const std::int64_t usPerDay = kMsPerDay * 1000;
  // Floor division again, so a local time before 1970-01-01 keeps a fraction in 0..1 rather than a
  // negative one.
  const std::int64_t day = localUs >= 0 ? localUs / usPerDay : (localUs - usPerDay + 1) / usPerDay;
  return static_cast<double>(day + kUnixEpochDayNumber) +
         static_cast<double>(localUs - day * usPerDay) / static_cast<double>(usPerDay);
}

double NowDays() { return LocalDays(std::chrono::system_clock::now()); }

std::optional<std::chrono::system_clock::time_point> MomentOfDays(double days) {
  if (!std::isfinite(days) || days < -1e7 || days > 1e8) return std::nullopt;
  const TDayTime f = SplitDayCount(days);
  std::tm wall{};
  wall.tm_year = f.Year - 1900;
  wall.tm_mon = f.Month - 1;
  wall.tm_mday = f.Day;
  wall.tm_hour = f.Hour;
  wall.tm_min = f.Minute;
  wall.tm_sec = f.Second;
  // -1 lets mktime decide from the zone whether summer time is in force at that wall time.
  wall.tm_isdst = -1;
  const std::time_t t = std::mktime(&wall);
  // mktime's error value -1 is also the real result for one second of 1969-12-31 (23:59:59 in a
  // zone at UTC), so on that date -1 is taken as a moment.
  if (t == static_cast<std::time_t>(-1) && !(f.Year == 1969 && f.Month == 12 && f.Day == 31)) return std::nullopt;
  // mktime works in whole seconds, so the milliseconds from the split are added back here.
  return std::chrono::system_clock::from_time_t(t) + std::chrono::milliseconds(f.Millisecond);
}

}  // namespace tarvio::core
