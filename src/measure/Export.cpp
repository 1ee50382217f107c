/*
 * Writes a recording file out as CSV and provides the text helpers that exports share: CSV field
 * quoting, the locale's decimal separator, parsing of time texts and significant-digit formatting.
 * ExportRecordingCsv reads samples through TRecordingReader and formats each into fixed-width
 * date, time and millisecond buffers plus the value. TCsvOut collects these rows and writes to the
 * file only once about a megabyte has gathered. After the last row the buffer is drained, the file
 * synced and closed, and only then renamed over the target. A write failure or a stop from
 * Progress unlinks the temporary file instead.
 */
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

namespace tarvio::measure {

namespace {
// Language texts of the first three column labels.
constexpr uint32_t kDateLabelText = 0x100000E;
constexpr uint32_t kTimeLabelText = 0x100000F;
constexpr uint32_t kMsLabelText = 0x1000010;
}  // namespace

char LocaleDecimalSeparator() {
  try {
    // std::locale("") throws when the environment names a locale that is not installed; a decimal
    // point of 0 also falls back to '.'.
    const char p = std::use_facet<std::numpunct<char>>(std::locale("")).decimal_point();
    return p ? p : '.';
  } catch (const std::exception&) {
    return '.';
  }
}

// A field holding the separator, a quote or a line break reads back only
// between quotes.
static bool NeedsQuotes(const char* p, size_t n, char separator) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] == separator || p[i] == '"' || p[i] == '\r' || p[i] == '\n') return true;
  return false;
}

void AppendCsvField(std::string& row, const std::string& text, const TCsvOptions& o, bool first) {
  if (!first) row += o.Separator;
  // With Quote off, only texts that need it are quoted: with separator ';', "a;b" is written as
  // "a;b" in quotes, while "ab" stays bare.
  const bool quote = o.Quote || NeedsQuotes(text.data(), text.size(), o.Separator);
  if (!quote) {
    row += text;
    return;
  }
  row += '"';
  for (const char c : text) {
    // Each quote is doubled inside the quotes, so ab"c is written as "ab""c".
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

// Writes exactly width digits from right to left, zero-padded and without a terminator: 7 at width
// 2 gives "07", and 2024 at width 2 keeps only "24".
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
  // Room for a full chunk plus the row that pushes the buffer past it.
  TCsvOut(int fd, const TCsvOptions& o) : fd_(fd), o_(o) { buf_.reserve(kChunk + 256); }
  void Field(const char* p, size_t n, bool first) {
    if (!first) buf_ += o_.Separator;
    // A field that holds the separator, a quote or a line break is quoted
    // in any case, or the row would not read back.
    const bool quote = o_.Quote || NeedsQuotes(p, n, o_.Separator);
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
    // The buffer reaches the file only once it holds kChunk (1 MiB) or more; false means that
    // write failed.
    return buf_.size() < kChunk || Drain();
  }
  bool Drain() {
    const char* p = buf_.data();
    size_t left = buf_.size();
    // Partial writes go on from where they stopped and EINTR is retried; any other failure returns
    // false, leaves the buffer as it is, and leaves errno for the caller.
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

// Only the separator and the two flags come from the word: 0x12C gives ',' with Quote on. The
// labels and DecimalSeparator keep their defaults until UseProgramTexts.
TCsvOptions TCsvOptions::FromBits(std::uint32_t options) {
  TCsvOptions o;
  o.Separator = static_cast<char>(options & 0xFF);
  o.Quote = (options & kCsvQuote) != 0;
  o.LocaleDecimal = (options & kCsvLocaleDecimal) != 0;
  return o;
}

std::optional<double> ParseTimeText(const std::string& text) {
  double v = 0;
  // The number path is taken only when the whole, non-empty text parses as a number. A number
  // outside the sample range is rejected without trying the date forms, while "12abc" goes on to
  // ParseDayCount.
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc() && ptr == text.data() + text.size() && !text.empty())
    return IsSampleTime(v) ? std::optional<double>(v) : std::nullopt;
  const auto d = tarvio::core::ParseDayCount(text);
  return d && IsSampleTime(*d) ? d : std::nullopt;
}

int FormatSignificant(double value, int digits, char* out) {
  // Rounds to 5 decimals, so 0.123456789 becomes 0.12346. Values of 1e300 or more are not
  // multiplied, so value * 1e5 cannot overflow.
  const double r = std::fabs(value) < 1e300 ? std::round(value * 1e5) / 1e5 : value;
  char* end;
  if (std::fabs(r) >= 1) {
    end = std::to_chars(out, out + 31, r, std::chars_format::general, digits).ptr;
  } else {
    // Fixed notation with digits decimals, then trailing zeros and a bare point are cut: 0.12346
    // at 7 digits gives "0.1234600", which becomes "0.12346".
    end = std::to_chars(out, out + 31, r, std::chars_format::fixed, digits).ptr;
    while (end > out && end[-1] == '0') --end;
    if (end > out && end[-1] == '.') --end;
    // A small negative value such as -0.000001 rounds to "-0" and is written as "0".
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
  // Without a header, the caption is the file's stem: "/data/run1.msr" gives "run1".
  const std::string caption = header ? header->SessionName + "/" + header->ValueName
                                     : std::filesystem::path(msrPath).stem().string();

  // The temporary name sits beside the target with the process id appended, so the final rename
  // stays in one directory; O_TRUNC clears a leftover of the same name.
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
  // The caption is not quoted with the others, only where it must be.
  TCsvOptions captionOptions = o;
  captionOptions.Quote = false;
  std::string captionField;
  AppendCsvField(captionField, caption, captionOptions, false);
  out.Raw(captionField);
  bool ok = out.EndRow();

  // No buffer is terminated: Field gets sizeof, which fits "yyyy-mm-dd", "hh:mm:ss" and three
  // millisecond digits. value is larger than the 32 bytes FormatSignificant needs.
  char date[10], time[8], ms[3], value[40];
  // The loop ends at a record with time 0, which marks the end of the reader's samples, or as soon
  // as a write fails.
  for (TValueRecord s = reader.First(); ok && s.Time != 0; s = reader.Next()) {
    // A bound of 0 is open; samples outside the range are skipped and not counted in Rows.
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
    // Progress is asked once every 16384 rows (mask 0x3FFF), with the reader's block position and
    // block count.
    if ((++result.Rows & 0x3FFF) == 0 && o.Progress && !o.Progress(reader.Position().Block, reader.BlockCount())) {
      result.Stopped = true;
      ok = false;
    }
  }
  result.Skipped = reader.Skipped();
  ok = ok && out.Drain();
  if (ok && ::fsync(fd) != 0) ok = false;
  // errno is saved before close, so the close cannot overwrite the error of the write or fsync
  // that failed.
  const int err = errno;
  ::close(fd);
  if (!ok || std::rename(temp.c_str(), csvPath.c_str()) != 0) {
    // When the writing succeeded but the rename failed, errno from rename is reported. A stop by
    // Progress reports only "stopped".
    result.Error = result.Stopped ? "stopped" : csvPath + ": cannot write the export: " + std::strerror(ok ? errno : err);
    ::unlink(temp.c_str());
    return result;
  }
  result.Ok = true;
  return result;
}

}  // namespace tarvio::measure
