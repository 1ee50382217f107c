#include "measure/Export.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <locale>

#include "core/AppInfo.h"

namespace measure {

namespace {
// Language texts of the first three column labels.
constexpr uint32_t kDateLabelText = 0x100000E;
constexpr uint32_t kTimeLabelText = 0x100000F;
constexpr uint32_t kMsLabelText = 0x1000010;
}  // namespace

char LocaleDecimalSeparator() {
  try {
    const char p = std::use_facet<std::numpunct<char>>(std::locale("")).decimal_point();
    return p ? p : '.';
  } catch (const std::exception&) {
    return '.';
  }
}

void AppendCsvField(std::string& row, const std::string& text, const TCsvOptions& o, bool first) {
  if (!first) row += o.Separator;
  const bool quote = o.Quote || text.find(o.Separator) != std::string::npos || text.find('"') != std::string::npos;
  if (!quote) {
    row += text;
    return;
  }
  row += '"';
  for (const char c : text) {
    if (c == '"') row += '"';
    row += c;
  }
  row += '"';
}

void AppendCsvTimeLabels(std::string& row, const TCsvOptions& o) {
  AppendCsvField(row, o.DateLabel, o, true);
  AppendCsvField(row, o.TimeLabel, o, false);
  AppendCsvField(row, o.MsLabel, o, false);
}

void TCsvOptions::UseProgramTexts() {
  if (LocaleDecimal) DecimalSeparator = LocaleDecimalSeparator();
  auto& app = tarvio::core::App();
  DateLabel = app.TextOr(kDateLabelText, "Date");
  TimeLabel = app.TextOr(kTimeLabelText, "Time");
  MsLabel = app.TextOr(kMsLabelText, "ms");
}

namespace {

constexpr std::int64_t kMsPerDay = 86400000;
constexpr double kDayCountUnixOffset = kUnixEpochDays;  // 1970-01-01 as a day count

// Civil date of a day number since 1970-01-01 (proleptic Gregorian).
void CivilFromDays(std::int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
}

std::int64_t DaysFromCivil(int y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = static_cast<unsigned>((153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1);
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

char* Digits(char* p, int value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return p + width;
}

// A CSV writer into a buffer that goes to the file in large pieces.
class TCsvOut {
 public:
  TCsvOut(int fd, const TCsvOptions& o) : fd_(fd), o_(o) { buf_.reserve(kChunk + 256); }
  void Field(const char* p, size_t n, bool first) {
    if (!first) buf_ += o_.Separator;
    // A field that holds the separator or a quote is quoted in any case,
    // or the row would not read back.
    const bool quote = o_.Quote || std::memchr(p, o_.Separator, n) || std::memchr(p, '"', n);
    if (!quote) {
      buf_.append(p, n);
      return;
    }
    buf_ += '"';
    for (size_t i = 0; i < n; ++i) {
      if (p[i] == '"') buf_ += '"';
      buf_ += p[i];
    }
    buf_ += '"';
  }
  void Raw(const std::string& s) { buf_ += s; }
  bool EndRow() {
    buf_ += "\r\n";
    return buf_.size() < kChunk || Drain();
  }
  bool Drain() {
    const char* p = buf_.data();
    size_t left = buf_.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      p += n;
      left -= static_cast<size_t>(n);
    }
    buf_.clear();
    return true;
  }

 private:
  static constexpr size_t kChunk = 1 << 20;
  int fd_;
  const TCsvOptions& o_;
  std::string buf_;
};

}  // namespace

TCsvOptions TCsvOptions::FromBits(std::uint32_t options) {
  TCsvOptions o;
  o.Separator = static_cast<char>(options & 0xFF);
  o.Quote = (options & kCsvQuote) != 0;
  o.LocaleDecimal = (options & kCsvLocaleDecimal) != 0;
  return o;
}

TDayTime SplitDayCount(double days) {
  TDayTime t;
  if (!std::isfinite(days) || days < -1e7 || days > 1e8) return t;
  std::int64_t whole = static_cast<std::int64_t>(std::floor(days));
  std::int64_t ms = std::llround((days - static_cast<double>(whole)) * static_cast<double>(kMsPerDay));
  if (ms >= kMsPerDay) {
    ++whole;
    ms -= kMsPerDay;
  }
  CivilFromDays(whole - static_cast<std::int64_t>(kDayCountUnixOffset), t.Year, t.Month, t.Day);
  t.Hour = static_cast<int>(ms / 3600000);
  t.Minute = static_cast<int>(ms / 60000 % 60);
  t.Second = static_cast<int>(ms / 1000 % 60);
  t.Millisecond = static_cast<int>(ms % 1000);
  return t;
}

double JoinDayCount(const TDayTime& t) {
  const std::int64_t days = DaysFromCivil(t.Year, t.Month, t.Day) + static_cast<std::int64_t>(kDayCountUnixOffset);
  const std::int64_t ms = ((t.Hour * 60LL + t.Minute) * 60 + t.Second) * 1000 + t.Millisecond;
  return static_cast<double>(days) + static_cast<double>(ms) / static_cast<double>(kMsPerDay);
}

std::string FormatDayCount(double days) {
  const TDayTime t = SplitDayCount(days);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.Year, t.Month, t.Day, t.Hour, t.Minute,
                t.Second, t.Millisecond);
  return buf;
}

std::optional<double> ParseTimeText(const std::string& text) {
  {
    double v = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc() && ptr == text.data() + text.size() && !text.empty())
      return IsSampleTime(v) ? std::optional<double>(v) : std::nullopt;
  }
  TDayTime t;
  char sep = 0;
  int n = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &t.Year, &t.Month, &t.Day, &n) != 3) return std::nullopt;
  size_t at = static_cast<size_t>(n);
  if (at < text.size()) {
    sep = text[at];
    if (sep != ' ' && sep != 'T') return std::nullopt;
    int m = 0;
    const std::string rest = text.substr(at + 1);
    if (std::sscanf(rest.c_str(), "%2d:%2d%n", &t.Hour, &t.Minute, &m) != 2) return std::nullopt;
    size_t r = static_cast<size_t>(m);
    if (r < rest.size() && rest[r] == ':') {
      int k = 0;
      if (std::sscanf(rest.c_str() + r + 1, "%2d%n", &t.Second, &k) != 1) return std::nullopt;
      r += 1 + static_cast<size_t>(k);
      if (r < rest.size() && rest[r] == '.') {
        const size_t digitsFrom = r + 1;
        size_t e = digitsFrom;
        while (e < rest.size() && e - digitsFrom < 3 && rest[e] >= '0' && rest[e] <= '9') ++e;
        if (e == digitsFrom) return std::nullopt;
        int msv = std::stoi(rest.substr(digitsFrom, e - digitsFrom));
        for (size_t d = e - digitsFrom; d < 3; ++d) msv *= 10;
        t.Millisecond = msv;
        r = e;
      }
    }
    if (r != rest.size()) return std::nullopt;
  }
  if (t.Month < 1 || t.Month > 12 || t.Day < 1 || t.Day > 31 || t.Hour > 23 || t.Minute > 59 || t.Second > 59 ||
      t.Hour < 0 || t.Minute < 0 || t.Second < 0)
    return std::nullopt;
  const double d = JoinDayCount(t);
  return IsSampleTime(d) ? std::optional<double>(d) : std::nullopt;
}

int FormatSignificant(double value, int digits, char* out) {
  const double r = std::fabs(value) < 1e300 ? std::round(value * 1e5) / 1e5 : value;
  char* end;
  if (std::fabs(r) >= 1) {
    end = std::to_chars(out, out + 31, r, std::chars_format::general, digits).ptr;
  } else {
    end = std::to_chars(out, out + 31, r, std::chars_format::fixed, digits).ptr;
    while (end > out && end[-1] == '0') --end;
    if (end > out && end[-1] == '.') --end;
    if (end == out + 2 && out[0] == '-' && out[1] == '0') {  // "-0"
      out[0] = '0';
      end = out + 1;
    }
  }
  return static_cast<int>(end - out);
}

TExportResult ExportRecordingCsv(const std::string& msrPath, const std::string& csvPath, const TCsvOptions& o) {
  TExportResult result;
  TRecordingReader reader;
  if (!reader.Open(msrPath)) {
    result.Error = reader.Error();
    return result;
  }
  const auto header = reader.FirstHeader();
  result.HeaderFound = header.has_value();
  const std::string caption = header ? header->SessionName + "/" + header->ValueName
                                     : std::filesystem::path(msrPath).stem().string();

  const std::string temp = csvPath + ".tmp" + std::to_string(::getpid());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    result.Error = temp + ": " + std::strerror(errno);
    return result;
  }
  TCsvOut out(fd, o);
  out.Field(o.DateLabel.data(), o.DateLabel.size(), true);
  out.Field(o.TimeLabel.data(), o.TimeLabel.size(), false);
  out.Field(o.MsLabel.data(), o.MsLabel.size(), false);
  out.Raw(std::string(1, o.Separator) + caption);
  bool ok = out.EndRow();

  char date[10], time[8], ms[3], value[40];
  for (TValueRecord s = reader.First(); ok && s.Time != 0; s = reader.Next()) {
    if ((o.From != 0 && s.Time < o.From) || (o.To != 0 && s.Time > o.To)) continue;
    const TDayTime t = SplitDayCount(s.Time);
    char* p = Digits(date, t.Year, 4);
    *p++ = '-';
    p = Digits(p, t.Month, 2);
    *p++ = '-';
    Digits(p, t.Day, 2);
    p = Digits(time, t.Hour, 2);
    *p++ = ':';
    p = Digits(p, t.Minute, 2);
    *p++ = ':';
    Digits(p, t.Second, 2);
    Digits(ms, t.Millisecond, 3);
    int n;
    if (IsValidValue(s.Value)) {
      n = FormatSignificant(s.Value, 7, value);
      if (o.LocaleDecimal)
        for (int i = 0; i < n; ++i)
          if (value[i] == '.') value[i] = o.DecimalSeparator;
    } else {
      std::memcpy(value, "???", 3);
      n = 3;
    }
    out.Field(date, sizeof date, true);
    out.Field(time, sizeof time, false);
    out.Field(ms, sizeof ms, false);
    out.Field(value, static_cast<size_t>(n), false);
    ok = out.EndRow();
    if ((++result.Rows & 0x3FFF) == 0 && o.Progress && !o.Progress(reader.Position().Block, reader.BlockCount())) {
      result.Stopped = true;
      ok = false;
    }
  }
  result.Skipped = reader.Skipped();
  ok = ok && out.Drain();
  if (ok && ::fsync(fd) != 0) ok = false;
  const int err = errno;
  ::close(fd);
  if (!ok || std::rename(temp.c_str(), csvPath.c_str()) != 0) {
    result.Error = result.Stopped ? "stopped" : csvPath + ": cannot write the export: " + std::strerror(ok ? errno : err);
    ::unlink(temp.c_str());
    return result;
  }
  result.Ok = true;
  return result;
}

}  // namespace measure
