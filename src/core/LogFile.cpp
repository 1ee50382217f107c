/*
 * Parses the event log's text into entries with their stamp split into calendar parts, and formats
 * such parts back with a date pattern. ParseLogText cuts the text at line ends and hands each line
 * to ParseLogLine. ParseLogLine checks the stamp with ParseLogStamp before splitting the rest at
 * semicolons. The first bad line stops reading. LogExportLine and FormatStamp work the other way,
 * building text from an entry or its parts.
 */
#include "core/LogFile.h"

#include <cstdio>

namespace tarvio::core {

namespace {

// digits of text at [from, from + count) as a number, -1 when one is not a digit.
int Digits(std::string_view text, size_t from, size_t count) {
  // Accumulates left to right, so "0305" gives 305; the caller keeps from + count within text, as
  // ParseLogStamp does by checking for 23 characters first.
  int v = 0;
  for (size_t i = from; i < from + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

std::optional<TStampParts> ParseLogStamp(std::string_view text) {
  // "yyyy-mm-dd hh:nn:ss.zzz": 23 characters.
  if (text.size() < 23) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' || text[16] != ':' || text[19] != '.')
    return std::nullopt;
  TStampParts t;
  t.Year = Digits(text, 0, 4);
  t.Month = Digits(text, 5, 2);
  t.Day = Digits(text, 8, 2);
  t.Hour = Digits(text, 11, 2);
  t.Minute = Digits(text, 14, 2);
  t.Second = Digits(text, 17, 2);
  t.Millisecond = Digits(text, 20, 3);
  // A non-digit shows up here as -1 and fails a lower bound; Month is bounded before it indexes
  // kDays, and year 0 is refused.
  if (t.Year < 1 || t.Month < 1 || t.Month > 12 || t.Day < 1 || t.Hour < 0 || t.Hour > 23 || t.Minute < 0 ||
      t.Minute > 59 || t.Second < 0 || t.Second > 59 || t.Millisecond < 0)
    return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // February gains a day in leap years: 2024-02-29 passes, while 2023-02-29 and 1900-02-29 do not.
  const int days = kDays[t.Month - 1] + (t.Month == 2 && LeapYear(t.Year) ? 1 : 0);
  if (t.Day > days) return std::nullopt;
  return t;
}

std::optional<TLogEntry> ParseLogLine(std::string_view line) {
  auto stamp = ParseLogStamp(line);
  if (!stamp) return std::nullopt;
  TLogEntry e;
  e.Time = *stamp;
  e.TimeText = std::string(line.substr(0, 23));
  // The fields begin with the 25th character (after the stamp's ";").
  std::string_view rest = line.size() > 24 ? line.substr(24) : std::string_view();
  std::string* fields[] = {&e.Kinds, &e.Source};
  // Kinds and Source each take the text up to the next ';'. A field that finds no separator takes
  // all that is left, and the later fields stay empty. For the fields "Info;Port;a;b" the result
  // is Kinds "Info", Source "Port" and Message "a;b".
  for (auto* field : fields) {
    const size_t semi = rest.find(';');
    if (semi == std::string_view::npos) {
      *field = std::string(rest);
      rest = {};
      return e;
    }
    *field = std::string(rest.substr(0, semi));
    rest.remove_prefix(semi + 1);
  }
  e.Message = std::string(rest);
  return e;
}

TLogParse ParseLogText(std::string_view text) {
  TLogParse out;
  size_t pos = 0;
  int number = 0;
  // A final line end leaves pos at the text's size, so no empty entry follows it; an empty line in
  // the middle is an error, as it has no stamp.
  while (pos < text.size()) {
    size_t end = pos;
    while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
    const std::string_view line = text.substr(pos, end - pos);
    ++number;
    // CR LF counts as one line end; CR then CR, or LF then CR, ends two lines, and the empty line
    // between them fails the stamp check.
    if (end < text.size() && text[end] == '\r') ++end;
    if (end < text.size() && text[end] == '\n') ++end;
    pos = end;
    auto entry = ParseLogLine(line);
    if (!entry) {
      out.Error = kInvalidLogFormat;
      out.ErrorLine = number;
      break;
    }
    out.Entries.push_back(std::move(*entry));
  }
  return out;
}

std::string LogExportLine(const TLogEntry& entry, const std::string& timeText) {
  // The time is the caller's text, not entry.TimeText, so an export may show the stamp
  // reformatted, for example by FormatStamp.
  return timeText + ";" + entry.Kinds + ";" + entry.Source + ";" + entry.Message;
}

std::string FormatStamp(const TStampParts& t, std::string_view p) {
  std::string out;
  char buf[16];
  bool afterHour = false;
  auto count = [&](size_t i, char c) {
    size_t n = 0;
    while (i + n < p.size() && (p[i + n] == c || p[i + n] == c - 32)) ++n;
    return n;
  };
  auto put = [&](int v, int width) {
    // The precision is a minimum digit count: width 2 turns 7 into "07", and width 1 leaves it
    // "7".
    std::snprintf(buf, sizeof buf, "%.*d", width, v);
    out += buf;
  };
  for (size_t i = 0; i < p.size();) {
    // Or-ing 0x20 lowers an ASCII letter; a character that is not a letter gets n 0 and is copied
    // by the literal branch.
    const char c = static_cast<char>(p[i] | 0x20);
    const size_t n = (c >= 'a' && c <= 'z') ? count(i, c) : 0;
    if (c == 'y' && n > 0) {
      if (n >= 4) put(t.Year, 4);
      else put(t.Year % 100, 2);
    } else if (c == 'm' && n > 0) {
      // m means minutes only after an h token: in "dd.mm.yyyy hh:mm" the first mm is the month,
      // the literal ':' keeps afterHour, and the second mm gives minutes.
      put(afterHour ? t.Minute : t.Month, n >= 2 ? 2 : 1);
    } else if (c == 'd' && n > 0) {
      put(t.Day, n >= 2 ? 2 : 1);
    } else if (c == 'h' && n > 0) {
      put(t.Hour, n >= 2 ? 2 : 1);
      afterHour = true;
    } else if (c == 'n' && n > 0) {
      put(t.Minute, n >= 2 ? 2 : 1);
    } else if (c == 's' && n > 0) {
      put(t.Second, n >= 2 ? 2 : 1);
    } else if (c == 'z' && n > 0) {
      // Always three digits whatever the run, so "z" and "zzz" both give, for example, "045".
      put(t.Millisecond, 3);
    } else {
      out += p[i];
      i += 1;
      continue;
    }
    // Tokens other than h and m clear the hour context; literals and m tokens keep it.
    if (c != 'h' && c != 'm') afterHour = false;
    i += n;
  }
  return out;
}

}  // namespace tarvio::core
