// Reading the event log back: the log window lists the entries of the
// current log file and exports them as text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvio::core {

// The calendar parts of a time stamp.
struct TStampParts {
  int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
};

struct TLogEntry {
  TStampParts Time;
  std::string TimeText;  // the stamp as written ("yyyy-mm-dd hh:nn:ss.zzz")
  std::string Kinds;
  std::string Source;
  std::string Message;  // keeps any further ";"
};

struct TLogParse {
  std::vector<TLogEntry> Entries;
  // "Invalid log file format" when a line does not begin with a time
  // stamp; the entries before it are kept, reading stops there.
  std::string Error;
  int ErrorLine = 0;  // from 1
};

inline constexpr const char* kInvalidLogFormat = "Invalid log file format";

// The time stamp "yyyy-mm-dd hh:nn:ss.zzz" at the start of a line: digits
// where the pattern has letters, the separators in place and the parts in
// their ranges.
std::optional<TStampParts> ParseLogStamp(std::string_view text);
// One line (without its end): the stamp, then from the 25th character the
// kinds, the source and the message split at the first two ";". Empty
// optional when the stamp is wrong.
std::optional<TLogEntry> ParseLogLine(std::string_view line);
// The text of a log file; lines end at CR, LF or CR LF, an empty last line
// is no entry.
TLogParse ParseLogText(std::string_view text);
// The export line: time, kinds, source and message joined by ";".
std::string LogExportLine(const TLogEntry& entry, const std::string& timeText);

// Formats time parts with a date pattern of the language file: yyyy, yy,
// mm / m month (minutes after h), dd / d, hh / h, nn / n, ss / s, zzz;
// "ddd" is left as a day number (no day names here); other characters as
// they are.
std::string FormatStamp(const TStampParts& t, std::string_view pattern);

}  // namespace tarvio::core
