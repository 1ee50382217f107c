/*
 * Builds the measurement table a page at a time from recorder readers, and also holds the table's
 * CSV export, the indicator text and its repaint rule, and the settings dialog's unit and value
 * checks. The TTableBuilder constructor fixes the common time range, the value filter, the paging
 * mode and any time points. BuildPage then either merges the recorders' real samples in time order
 * or generates rows on a regular grid or at time points. Both ways append through AddRow, stop
 * when Fits fails, and leave the next page's start in NextFrom through SetNextFrom. Times are day
 * counts, and they are compared as whole milliseconds.
 */
#include "measure/MeasurementTable.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "core/Log.h"
#include "platform/Files.h"

namespace tarvio::measure {

namespace {

constexpr double kMsPerDay = 86400000.0;
constexpr std::size_t kFirstGrowthRows = 1024;
constexpr std::uint32_t kViewLogKinds = 0x110100;
constexpr const char* kViewLogSource = "Measurement window";

// Rounds to the nearest ms, so that computed page boundaries and sample times compare exactly; for
// example, 0.5 days gives 43200000.
std::int64_t ToMs(double days) { return std::llround(days * kMsPerDay); }
double FromMs(std::int64_t ms) { return static_cast<double>(ms) / kMsPerDay; }

// C++ division truncates toward zero, and this rounds down instead: FloorDiv(-7, 2) gives q = -3
// with a nonzero remainder and differing signs, so the result is -4.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
// CeilDiv(7, 2) = -FloorDiv(-7, 2) = 4.
std::int64_t CeilDiv(std::int64_t a, std::int64_t b) { return -FloorDiv(-a, b); }

// Any mask other than 0x40 (day) or 0x80 (hour) gives a minute.
std::int64_t PeriodMs(std::int32_t periodMask) {
  switch (periodMask) {
    case 0x40: return 86400000;
    case 0x80: return 3600000;
    default: return 60000;
  }
}

// A sample counts only when its value is valid and neither the no-value bit nor the error bit is
// set.
bool SampleIsValid(const TValueRecord& s) {
  return IsValidValue(s.Value) && (s.State & (state::kNoValue | state::kError)) == 0;
}

}  // namespace

// With 10 columns a row costs 8 + 10 * (4 + 1) = 58 bytes, so 128 MiB holds about 2.3 million
// rows. At least one row is allowed even when the memory is smaller than a row.
std::size_t TableRowLimit(std::size_t columns, std::size_t memoryBytes) {
  const std::size_t perRow = sizeof(double) + columns * (sizeof(float) + sizeof(TCellKind));
  return std::max<std::size_t>(1, memoryBytes / perRow);
}

std::int32_t PageSpanSeconds(std::int32_t pageRange) {
  static constexpr std::int32_t kSpans[] = {60, 600, 3600, 43200, 86400, 864000, 1296000};
  // An out-of-range index falls back to kSpans[4], which is one day.
  if (pageRange < 0 || pageRange >= static_cast<std::int32_t>(std::size(kSpans))) return kSpans[4];
  return kSpans[pageRange];
}

TValueFilter TValueFilter::From(const TMsrViewParams& p) {
  TValueFilter f;
  // Inside wins when both flags are set.
  if (p.TableFlags & tableflag::kInsideRange) f.Mode = TMode::Inside;
  else if (p.TableFlags & tableflag::kOutsideRange) f.Mode = TMode::Outside;
  f.Min = p.TableMinValue;
  f.Max = p.TableMaxValue;
  return f;
}

bool TValueFilter::Keeps(float v) const {
  if (Mode == TMode::Off) return true;
  if (!IsValidValue(v)) return false;
  // NaN bounds (an unreadable file) count as open as well.
  const bool lowOpen = !(Min >= -1e15f);
  const bool highOpen = !(Max <= 1e15f);
  const bool inside = (lowOpen || v >= Min) && (highOpen || v <= Max);
  return Mode == TMode::Inside ? inside : !inside;
}

TPaging PagingOf(std::int32_t flags) {
  // With both paging bits set, or neither, the page is maximal.
  switch (flags & (tableflag::kPageByCount | tableflag::kPageByTime)) {
    case tableflag::kPageByCount: return TPaging::Count;
    case tableflag::kPageByTime: return TPaging::Time;
    default: return TPaging::Maximal;
  }
}

std::int64_t TimePointRowCount(double from, double to, const std::vector<std::int32_t>& points,
                               std::int32_t periodMask) {
  if (to < from) return 0;
  const std::int64_t period = PeriodMs(periodMask), a = ToMs(from), b = ToMs(to);
  std::int64_t count = 0;
  for (const std::int32_t p : points) {
    // Periods k with a <= k * period + p <= b.
    const std::int64_t n = FloorDiv(b - p, period) - CeilDiv(a - p, period) + 1;
    if (n > 0) count += n;
  }
  return count;
}

TTableBuilder::TTableBuilder(const TMsrViewParams& params, std::vector<TRecordingReader*> recordings,
                             std::size_t memoryBytes)
    : params_(params),
      recorders_(std::move(recordings)),
      rowLimit_(TableRowLimit(recorders_.size(), memoryBytes)),
      filter_(TValueFilter::From(params)),
      paging_(PagingOf(params.TableFlags)) {
  // TablePeriod becomes a ms divisor in CollectTimedRows, and a PageSize of 0 would make count
  // paging refuse every row.
  if (params_.TablePeriod < 1) params_.TablePeriod = 1;
  if (params_.PageSize < 1) params_.PageSize = 1;
  double first = 0, last = 0;
  for (TRecordingReader* r : recorders_) {
    // Null or closed readers are skipped, and their column stays empty.
    if (!r || !r->IsOpen()) continue;
    // Refresh comes first, so that First and LastSample see what has been written since the last
    // read.
    r->Refresh();
    const TValueRecord a = r->First();
    const TValueRecord b = r->LastSample();
    // A Time of 0 means no sample, and a first of 0 means not yet set.
    if (a.Time != 0 && (first == 0 || a.Time < first)) first = a.Time;
    if (b.Time != 0 && b.Time > last) last = b.Time;
  }
  if (params_.TableFlags & tableflag::kPeriodLimited) {
    // The settings can only narrow the range; a bound of 0 leaves that end as the recordings give
    // it.
    if (params_.TableFromDT != 0 && params_.TableFromDT > first) first = params_.TableFromDT;
    if (params_.TableToDT != 0 && params_.TableToDT < last) last = params_.TableToDT;
  }
  range_ = {first, last};
  if (const std::int32_t mask = params_.TableFlags & tableflag::kPointsMask) {
    std::string bad;
    // A stored list that cannot be read means the single point 0, as an
    // empty one does; the settings dialog never lets one through.
    points_ = ParseTimePoints(params_.TablePoints, mask, bad).value_or(std::vector<std::int32_t>{0});
  }
}

// Count paging compares the rows already held, before adding. With time paging and PageRange 2
// (3600 s), a page from 43200000 ms takes rows below 46800000 ms.
bool TTableBuilder::Fits(const TTablePage& page, double from, double time) const {
  switch (paging_) {
    case TPaging::Count: return page.Rows() < static_cast<std::size_t>(params_.PageSize);
    case TPaging::Time: return ToMs(time) < ToMs(from) + std::int64_t{PageSpanSeconds(params_.PageRange)} * 1000;
    case TPaging::Maximal: break;
  }
  return true;
}

void TTableBuilder::SetNextFrom(TTablePage& page, double from, double nextRowTime) const {
  // Outside time paging, or after a capacity stop, the next page starts exactly at the row that
  // did not fit, so that row is not lost.
  if (paging_ != TPaging::Time || page.CapacityExceeded) {
    page.NextFrom = nextRowTime;
    return;
  }
  // The page of the next row, on the grid of page spans from this page on
  // (empty pages are passed over).
  // Whole ms: day counts of minutes apart do not divide exactly.
  const std::int64_t span = std::int64_t{PageSpanSeconds(params_.PageRange)} * 1000;
  // Example: span 3600000, a page from 0 ms and a next row at 9000000 give k = 2, so NextFrom is
  // 7200000. k is at least 1, so the next page never starts where this one did.
  const std::int64_t k = std::max<std::int64_t>(1, FloorDiv(ToMs(nextRowTime) - ToMs(from), span));
  page.NextFrom = FromMs(ToMs(from) + k * span);
}

bool TTableBuilder::AddRow(TTablePage& page, double time) {
  const std::size_t held = page.Rows();
  // Reaching the row limit ends the page and marks it, and SetNextFrom then resumes at the refused
  // row.
  if (held >= rowLimit_) {
    page.CapacityExceeded = true;
    return false;
  }
  // Reserving all three vectors here lets an allocation failure be caught and retried smaller; the
  // appends below then fit in the reserved space.
  if (held == page.Times.capacity()) {
    // Grow by as many rows as are held; when memory refuses, by half as
    // many, and so on; never past the row limit.
    std::size_t step = std::max(kFirstGrowthRows, held);
    for (;;) {
      const std::size_t want = std::min(held + step, rowLimit_);
      try {
        page.Times.reserve(want);
        page.Values.reserve(want * page.Columns);
        page.Kinds.reserve(want * page.Columns);
        break;
      } catch (const std::bad_alloc&) {
        // When not even one more row can be reserved, the page ends as over capacity.
        if (step <= 1) {
          page.CapacityExceeded = true;
          return false;
        }
        step /= 2;
      }
    }
  }
  page.Times.push_back(time);
  // New cells are 0 with kind None, so cells no recorder fills export as empty fields.
  page.Values.insert(page.Values.end(), page.Columns, 0.0f);
  page.Kinds.insert(page.Kinds.end(), page.Columns, TCellKind::None);
  return true;
}

// Each recorder's next kept sample waits in next[i]. Each round takes the earliest waiting time as
// the row time, fills every recorder that has a sample at that time, and advances those recorders.
// The result is always true.
bool TTableBuilder::CollectRealSamples(double from, TTablePage& page) {
  const std::size_t n = recorders_.size();
  std::vector<TValueRecord> next(n);
  // Page starts are whole ms (a page boundary of time paging is computed).
  const std::int64_t fromMs = ToMs(from);
  // The recorder's next sample that the filter keeps.
  auto advance = [&](std::size_t i, bool first) {
    TRecordingReader& r = *recorders_[i];
    TValueRecord s = first ? r.First() : r.Next();
    // Skips samples before the page start, invalid samples while a filter is active, and values
    // the filter drops; a Time of 0 ends the recorder.
    while (s.Time != 0 && (ToMs(s.Time) < fromMs || (filter_.Mode != TValueFilter::TMode::Off && !SampleIsValid(s)) ||
                           !filter_.Keeps(s.Value)))
      s = r.Next();
    next[i] = s;
  };
  for (std::size_t i = 0; i < n; ++i)
    if (recorders_[i] && recorders_[i]->IsOpen()) advance(i, true);
  for (;;) {
    double t = 0;
    for (const auto& s : next)
      if (s.Time != 0 && (t == 0 || s.Time < t)) t = s.Time;
    // All recorders exhausted, or past the range end: NextFrom stays 0, which marks the last page.
    if (t == 0 || t > range_.second) return true;
    if (!Fits(page, from, t) || !AddRow(page, t)) {
      SetNextFrom(page, from, t);
      return true;
    }
    const std::size_t row = page.Rows() - 1;
    for (std::size_t i = 0; i < n; ++i) {
      // Samples of one recorder at the same time: the last one counts.
      while (next[i].Time == t) {
        const std::size_t cell = row * page.Columns + i;
        page.Values[cell] = next[i].Value;
        // Invalid cells can occur only with the filter off, because an active filter already
        // skipped them in advance.
        page.Kinds[cell] = SampleIsValid(next[i]) ? TCellKind::Value : TCellKind::Invalid;
        advance(i, false);
      }
    }
  }
}

bool TTableBuilder::CollectTimedRows(double from, TTablePage& page) {
  const std::int64_t fromMs = ToMs(from), startMs = ToMs(range_.first), endMs = ToMs(range_.second);
  // The row times in ms, one after the other from the page start on.
  std::int64_t periodMs = 0, k = 0;
  std::size_t point = 0;
  if (points_.empty()) {
    periodMs = std::int64_t{params_.TablePeriod} * 1000;
    // Rows are anchored at the range start: a start of 0, a from of 10500 ms and a period of 1000
    // give k = 11, so the first row is at 11000 ms.
    k = std::max<std::int64_t>(0, CeilDiv(fromMs - startMs, periodMs));
  } else {
    periodMs = PeriodMs(params_.TableFlags & tableflag::kPointsMask);
    // Points are anchored at multiples of the period from day count 0. k starts at the period
    // holding the later of from and start, and earlier points are skipped below.
    k = FloorDiv(std::max(fromMs, startMs), periodMs);
  }
  auto rowMs = [&]() { return points_.empty() ? startMs + k * periodMs : k * periodMs + points_[point]; };
  auto step = [&]() {
    // Walks every point of one period before moving k to the next period.
    if (points_.empty() || ++point == points_.size()) {
      point = 0;
      ++k;
    }
  };
  for (;; step()) {
    const std::int64_t ms = rowMs();
    // The continue still runs step(), so the loop moves on.
    if (ms < fromMs || ms < startMs) continue;
    if (ms > endMs) return true;
    const double t = FromMs(ms);
    if (!Fits(page, from, t) || !AddRow(page, t)) {
      SetNextFrom(page, from, t);
      return true;
    }
    const std::size_t row = page.Rows() - 1;
    for (std::size_t i = 0; i < recorders_.size(); ++i) {
      if (!recorders_[i] || !recorders_[i]->IsOpen()) continue;
      const float v = recorders_[i]->ValueAt(t);
      // An invalid or filtered value leaves the cell None, not Invalid, unlike real-sample rows.
      if (!IsValidValue(v) || !filter_.Keeps(v)) continue;
      page.Values[row * page.Columns + i] = v;
      page.Kinds[row * page.Columns + i] = TCellKind::Value;
    }
  }
}

TTablePage TTableBuilder::BuildPage(double from) {
  tarvio::core::Log("Table page update started", kViewLogKinds, kViewLogSource);
  TTablePage page;
  // Null recorders count as columns too, so column indices match the recorders vector.
  page.Columns = static_cast<int>(recorders_.size());
  if (!Empty()) {
    // A from before the range is raised to the range start.
    from = std::max(from, range_.first);
    // Interpolation or any time-point flag selects grid rows; otherwise the page holds real
    // samples.
    if (params_.TableFlags & (tableflag::kInterpolated | tableflag::kPointsMask)) CollectTimedRows(from, page);
    else CollectRealSamples(from, page);
  }
  tarvio::core::Log("Table page update finished", kViewLogKinds, kViewLogSource);
  return page;
}

std::string ExportTablePageCsv(const TTablePage& page, const std::vector<std::string>& captions, int decimals,
                               const TCsvOptions& o, const std::string& path) {
  std::string out;
  auto field = [&](const std::string& s, bool first) { AppendCsvField(out, s, o, first); };
  AppendCsvTimeLabels(out, o);
  // Captions missing at the end give empty header fields.
  for (int c = 0; c < page.Columns; ++c) field(c < static_cast<int>(captions.size()) ? captions[c] : "", false);
  out += "\r\n";
  // With at most 15 decimals, even -3.4e38 (about 56 characters) fits buf.
  decimals = std::clamp(decimals, 0, 15);
  char buf[64];
  for (std::size_t r = 0; r < page.Rows(); ++r) {
    const TDayTime d = SplitDayCount(page.Times[r]);
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.Year, d.Month, d.Day);
    field(buf, true);
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", d.Hour, d.Minute, d.Second);
    field(buf, false);
    std::snprintf(buf, sizeof buf, "%03d", d.Millisecond);
    field(buf, false);
    for (int c = 0; c < page.Columns; ++c) {
      switch (page.Kind(r, c)) {
        case TCellKind::None: out += o.Separator; break;  // an empty field is never quoted
        case TCellKind::Invalid: field("???", false); break;
        case TCellKind::Value: {
          std::snprintf(buf, sizeof buf, "%.*f", decimals, static_cast<double>(page.Value(r, c)));
          std::string cell = buf;
          if (o.LocaleDecimal) std::replace(cell.begin(), cell.end(), '.', o.DecimalSeparator);
          field(cell, false);
          break;
        }
      }
    }
    out += "\r\n";
  }
  std::string error;
  // Returns "" on success, or the path and the error text.
  if (!tarvio::platform::WriteFileAtomic(path, out, &error)) return path + ": " + error;
  return "";
}

std::string ShortenIndicatorNumber(const std::string& text, char sep) {
  constexpr std::size_t kMax = 7;
  std::string t = text;
  if (t.size() <= kMax) return t;
  const std::size_t dot = t.find(sep);
  // "1234.5678" is cut at 7 characters to "1234.56". "12345678.9" is cut at the separator to
  // "12345678", which is still too long.
  if (dot != std::string::npos) t.resize(dot >= kMax ? dot : kMax);
  if (t.size() <= kMax) return t;
  // Millions: the whole part but its last six digits, then up to four of them.
  const std::size_t a = t.size();
  const std::size_t whole = a - 6;
  // Example "12345678": whole = 2 and more = 2, giving "12" + sep + "34" + "e6". While whole is
  // below 4, the result is exactly 7 characters.
  const std::size_t more = whole < 4 ? 4 - whole : 0;
  return t.substr(0, whole) + sep + t.substr(whole, more) + "e6";
}

std::string IndicatorText(std::int32_t displayFlags, bool legendStyle, int decCount, const TValueRecord& sample,
                          const std::string& unit, const std::string& providerText, char sep) {
  // The legend and the indicators each have their own decimals bit.
  const std::int32_t bit = legendStyle ? kShowDecimalsInLegend : kShowDecimalsInIndicators;
  if ((displayFlags & bit) == 0) return providerText;
  std::string number;
  if (SampleIsValid(sample)) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", std::clamp(decCount, 0, 15), static_cast<double>(sample.Value));
    number = buf;
    if (sep != '.') std::replace(number.begin(), number.end(), '.', sep);
    number = ShortenIndicatorNumber(number, sep);
  }
  // An invalid sample gives just a blank and the unit.
  return number + " " + unit;
}

bool TIndicatorState::Update(const TIndicatorLook& look) {
  // Values compare by bits, so that a NaN that stays NaN is no change.
  const bool same = seen_ && look.Text == look_.Text && look.Status == look_.Status &&
                    look.Status2 == look_.Status2 &&
                    std::memcmp(&look.Value, &look_.Value, sizeof look.Value) == 0;
  seen_ = true;
  look_ = look;
  // The first call is always true, because seen_ starts false.
  return !same;
}

TTimeInUnit SplitSeconds(std::int64_t seconds) {
  // Zero would otherwise come out as 0 days, since 0 divides by every unit.
  if (seconds == 0) return {0, TTimeUnit::Seconds};
  // Tries the largest unit first: 7200 gives 2 Hours, and 90 stays 90 Seconds.
  for (const TTimeUnit u : {TTimeUnit::Days, TTimeUnit::Hours, TTimeUnit::Minutes}) {
    const auto n = static_cast<std::int64_t>(u);
    if (seconds % n == 0) return {seconds / n, u};
  }
  return {seconds, TTimeUnit::Seconds};
}

std::optional<std::int32_t> JoinSeconds(std::int64_t count, TTimeUnit unit) {
  const auto n = static_cast<std::int64_t>(unit);
  // Checked before multiplying: 24856 days exceeds INT32_MAX / 86400 = 24855, so it gives nullopt.
  if (count > std::numeric_limits<std::int32_t>::max() / n || count < std::numeric_limits<std::int32_t>::min() / n)
    return std::nullopt;
  return static_cast<std::int32_t>(count * n);
}

std::optional<TViewRefusal> CheckGraphPage(const TMsrViewParams& p) {
  if (p.TimeScope < 1 || p.TimeScope > kMaxTimeScopeS)
    return TViewRefusal{TViewField::TimeScope, viewtext::kTimeScopeTooLong,
                        "The time span of the graphs must not be longer than 15 days.", ""};
  // A step of 0 would give endless grid lines: refused like too many.
  if (p.XAuxStep == 0 || (p.XAuxStep > 0 && p.TimeScope / p.XAuxStep > kMaxGridLines))
    return TViewRefusal{TViewField::GridStep, viewtext::kTooManyGridLines,
                        "The time grid step gives more than 1000 grid lines over the time span.", ""};
  return std::nullopt;
}

std::optional<TViewRefusal> CheckTablePage(const TMsrViewParams& p) {
  const std::int32_t mask = p.TableFlags & tableflag::kPointsMask;
  // Without time points there is nothing in the table page to refuse.
  if (!mask) return std::nullopt;
  std::string bad;
  if (!ParseTimePoints(p.TablePoints, mask, bad))
    return TViewRefusal{TViewField::TablePoints, viewtext::kBadTimePoints, "Invalid time point", bad};
  return std::nullopt;
}

// Automatic whenever either stored number is not positive.
bool GridAutomatic(const TGraphCfg& cfg) { return cfg.GridSegments < 1 || cfg.GridUnits < 1; }

std::pair<std::int32_t, std::int32_t> GridShown(const TGraphCfg& cfg) {
  // The magnitudes (a value of INT32_MIN from a file is taken as 1).
  auto shown = [](std::int32_t v) { return v == std::numeric_limits<std::int32_t>::min() ? 1 : std::max(1, std::abs(v)); };
  return {shown(cfg.GridSegments), shown(cfg.GridUnits)};
}

void SetGraphGrid(TGraphCfg& cfg, bool automatic, std::int32_t segments, std::int32_t units) {
  TGraphCfg entered;
  entered.GridSegments = segments;
  entered.GridUnits = units;
  // Going through GridShown keeps both magnitudes at least 1: segments 0 and units 5 chosen as
  // automatic are stored as -1 and -5.
  const auto [s, u] = GridShown(entered);
  cfg.GridSegments = automatic ? -s : s;
  cfg.GridUnits = automatic ? -u : u;
}

std::optional<std::string> NormalizeTimePoints(const std::string& text, std::int32_t mask, std::string& badItem) {
  // The list is parsed, then written back in its formatted form, so a list that parses always
  // comes back in one form.
  const auto points = ParseTimePoints(text, mask, badItem);
  if (!points) return std::nullopt;
  return FormatTimePoints(*points, mask);
}

}  // namespace tarvio::measure
