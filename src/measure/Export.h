#pragma once
// The CSV export of a recording file, and the text forms of day counts and
// values that exports and listings share.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "measure/RecordingFile.h"

namespace tarvio::measure {

// CSV options of exports: the low byte of the option word is the separator,
// bit 0x100 puts every field in double quotes, bit 0x200 uses the locale's
// decimal separator instead of ".".
inline constexpr std::uint32_t kCsvQuote = 0x100;
inline constexpr std::uint32_t kCsvLocaleDecimal = 0x200;

struct TCsvOptions {
  char Separator = ';';
  bool Quote = false;
  bool LocaleDecimal = false;
  char DecimalSeparator = '.';  // the locale's, used with LocaleDecimal
  // The labels of the first three columns (the caller's language texts).
  std::string DateLabel = "Date";
  std::string TimeLabel = "Time";
  std::string MsLabel = "ms";
  // Only samples with From <= time <= To (day counts; 0 = open end).
  double From = 0;
  double To = 0;
  // Told every few thousand rows of the blocks read so far and the blocks
  // in all; returning false stops the export (nothing is written).
  std::function<bool(std::int64_t done, std::int64_t total)> Progress;

  static TCsvOptions FromBits(std::uint32_t options);
  // The first three columns' labels from the language file, and the
  // locale's decimal separator when LocaleDecimal is set.
  void UseProgramTexts();
};

// One CSV field appended to a row: the separator before it unless it is
// the first, in double quotes (doubled inside) when the options quote every
// field or the text holds the separator or a quote.
void AppendCsvField(std::string& row, const std::string& text, const TCsvOptions& o, bool first);
// The first three column labels (date, time, ms) that every export's header
// starts with.
void AppendCsvTimeLabels(std::string& row, const TCsvOptions& o);

// The locale's decimal separator (LC_NUMERIC, LC_ALL or LANG), '.' when it
// has none or the locale is not installed.
char LocaleDecimalSeparator();

struct TExportResult {
  bool Ok = false;
  std::string Error;
  std::int64_t Rows = 0;
  bool HeaderFound = false;  // the first block was a header
  bool Stopped = false;      // Progress asked to stop
  TSkipped Skipped;
};

// Exports a recording file: a header line with the three labels and the
// header's session name + "/" + value name (never quoted), then one row per
// sample: date, time, milliseconds and the value with 7 significant digits,
// or "???" for an invalid value. The CSV is written under a temporary name,
// flushed and renamed over csvPath.
TExportResult ExportRecordingCsv(const std::string& msrPath, const std::string& csvPath, const TCsvOptions& options);

// Calendar parts of a day count: the program's one calendar.
using tarvio::core::FormatDayCount;
using tarvio::core::JoinDayCount;
using tarvio::core::SplitDayCount;
using tarvio::core::TDayTime;
// A time as "yyyy-mm-dd", "yyyy-mm-dd hh:nn[:ss[.zzz]]" (or with "T"), or a
// day count as a number; empty optional for anything else.
std::optional<double> ParseTimeText(const std::string& text);

// A number with the given significant digits: rounded to 5 decimals, "%.*g"
// from magnitude 1 on, else "%.*f" without trailing zeros. Writes into out
// (at least 32 bytes) and returns the length.
int FormatSignificant(double value, int digits, char* out);

}  // namespace tarvio::measure
