#pragma once
// The measurement window's logic without a window: the table of values
// (rows of real samples, interpolated rows or time points, a page at a
// time, with the value filter and the capacity limit), the indicator text
// and its repaint rule, and the view settings dialog's units and checks.
// Everything here runs on the user-interface thread and reads recordings
// through the recorders' read side.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "measure/Export.h"
#include "measure/MeasurementView.h"
#include "measure/Recorder.h"

namespace tarvio::measure {

// Language texts of the table and the settings dialog.
namespace viewtext {
inline constexpr std::uint32_t kTimeColumn = 0x4000014;
inline constexpr std::uint32_t kPageLabel = 0x400001F;         // "%s - %s"
inline constexpr std::uint32_t kTimeScopeTooLong = 0x4030004;
inline constexpr std::uint32_t kTooManyGridLines = 0x4030005;
inline constexpr std::uint32_t kBadTimePoints = 0x4030009;     // + " (" + item + ")"
}  // namespace viewtext

inline constexpr const char* kTableCapacityMessage = "Table capacity exceeded. Decrease the page range.";

// The rows a page may hold are limited by memory, not by the recording: a
// row costs its time (8 bytes) and per recorder a value and a cell kind
// (5 bytes). 128 MiB keeps a maximal page of ten recorders at about
// 2.3 million rows (more than 26 days of one sample a second), far above
// the default page of 100000 rows, and leaves the process room for the
// view's own copies.
inline constexpr std::size_t kTableMemoryBytes = std::size_t{128} << 20;
std::size_t TableRowLimit(std::size_t columns, std::size_t memoryBytes = kTableMemoryBytes);

// The page spans of paging by time (PageRange 0..6), in seconds.
std::int32_t PageSpanSeconds(std::int32_t pageRange);

// The value filter of flags 0x10 (inside) and 0x20 (outside); a bound
// beyond ±1e15 is open. Invalid values never pass an active filter.
struct TValueFilter {
  enum class TMode { Off, Inside, Outside };
  TMode Mode = TMode::Off;
  float Min = -3.4e38f, Max = 3.4e38f;
  static TValueFilter From(const TMsrViewParams& p);
  bool Keeps(float value) const;
};

// How the page is cut: by rows, by time span, or one page for everything.
enum class TPaging { Count, Time, Maximal };
TPaging PagingOf(std::int32_t tableFlags);

enum class TCellKind : std::uint8_t { None = 0, Value = 1, Invalid = 2 };

struct TTablePage {
  int Columns = 0;
  std::vector<double> Times;        // day counts, ascending
  std::vector<float> Values;        // Times.size() x Columns, row by row
  std::vector<TCellKind> Kinds;     // as Values
  double NextFrom = 0;              // where the next page starts; 0: this is the last
  bool CapacityExceeded = false;    // the page ends at the row limit

  std::size_t Rows() const { return Times.size(); }
  TCellKind Kind(std::size_t row, int column) const { return Kinds[row * Columns + column]; }
  float Value(std::size_t row, int column) const { return Values[row * Columns + column]; }
};

// Number of time-point rows in [from, to]: the whole periods times the
// points, corrected at both ends for points outside the range. points are
// ms within the period; periodMask is 0x40 (day), 0x80 (hour), 0xC0 (minute).
std::int64_t TimePointRowCount(double from, double to, const std::vector<std::int32_t>& points,
                               std::int32_t periodMask);

// Builds the table's pages over the recordings of a measurement's recorders
// (one column per recorder, in order; null or closed: an empty column). A
// recorder's own reader is used while nothing writes, or with the
// measurement thread paused; a reader opened on the file alone reads what
// has reached the file and may be used while the recorder writes. The
// readers must stay while the builder is used.
class TTableBuilder {
 public:
  TTableBuilder(const TMsrViewParams& params, std::vector<TRecordingReader*> recordings,
                std::size_t memoryBytes = kTableMemoryBytes);

  // The table's time range: the recordings' earliest first and latest last
  // sample, cut to TableFromDT/TableToDT with flag 8 (a bound of 0 leaves
  // that end open). {0, 0} when there is nothing.
  std::pair<double, double> Range() const { return range_; }
  bool Empty() const { return range_.first == 0 || range_.second < range_.first; }

  // The page that starts at from (the range's start for the first page).
  // Logs "Table page update started" and "Table page update finished".
  TTablePage BuildPage(double from);

 private:
  bool CollectRealSamples(double from, TTablePage& page);
  bool CollectTimedRows(double from, TTablePage& page);
  // Appends a row, growing the page; false when the row limit is reached.
  bool AddRow(TTablePage& page, double time);
  // Whether time still belongs to a page that started at from with rows so far.
  bool Fits(const TTablePage& page, double from, double time) const;
  void SetNextFrom(TTablePage& page, double from, double nextRowTime) const;

  TMsrViewParams params_;
  std::vector<TRecordingReader*> recorders_;
  std::size_t rowLimit_;
  std::pair<double, double> range_{0, 0};
  TValueFilter filter_;
  TPaging paging_;
  std::vector<std::int32_t> points_;  // time points, when chosen
};

// The page's rows as CSV: a header of the date, time and ms labels and the
// captions, then per row the date, time, ms and the cells with decimals
// decimals ("???" invalid, empty none). Written atomically; "" or the error.
std::string ExportTablePageCsv(const TTablePage& page, const std::vector<std::string>& captions, int decimals,
                               const TCsvOptions& options, const std::string& path);

// Indicators.

// A number text of an indicator cut to 7 characters: decimals go first
// (with the separator when the whole part alone has 7 or more characters),
// and a text still too long becomes its first characters, the separator,
// up to 4 characters on and "e6" ("12345678" -> "12.34e6").
std::string ShortenIndicatorNumber(const std::string& text, char decimalSeparator = '.');

// What an indicator shows. With the decimals flag of the display flags
// (kShowDecimalsInIndicators, or kShowDecimalsInLegend for the legend
// styles 4 to 6) the value with decCount decimals, shortened, a blank and
// the unit (an invalid value gives an empty number); else providerText.
std::string IndicatorText(std::int32_t displayFlags, bool legendStyle, int decCount, const TValueRecord& sample,
                          const std::string& unit, const std::string& providerText, char decimalSeparator = '.');

// The indicator's repaint rule: Update is true only when the text, the
// value, or the Status or Status2 byte changed since the last look.
struct TIndicatorLook {
  std::string Text;
  float Value = 0;
  std::uint8_t Status = 0, Status2 = 0;
};
class TIndicatorState {
 public:
  bool Update(const TIndicatorLook& look);
  const TIndicatorLook& Look() const { return look_; }

 private:
  bool seen_ = false;
  TIndicatorLook look_;
};

// The settings dialog.

// A number of seconds in the largest unit that divides it evenly.
enum class TTimeUnit : std::int32_t { Seconds = 1, Minutes = 60, Hours = 3600, Days = 86400 };
struct TTimeInUnit {
  std::int64_t Count = 0;
  TTimeUnit Unit = TTimeUnit::Seconds;
};
TTimeInUnit SplitSeconds(std::int64_t seconds);
// Count x unit in seconds; nullopt when it does not fit an int32.
std::optional<std::int32_t> JoinSeconds(std::int64_t count, TTimeUnit unit);

// A refused page: which field gets the focus and the message (the text's
// id and the English text; the caller looks the text up and appends Item
// as " (" + item + ")" when it is not empty).
enum class TViewField { TimeScope, GridStep, TablePoints };
struct TViewRefusal {
  TViewField Field;
  std::uint32_t TextId;
  std::string English;
  std::string Item;
};
std::optional<TViewRefusal> CheckGraphPage(const TMsrViewParams& p);
std::optional<TViewRefusal> CheckTablePage(const TMsrViewParams& p);
// A graph's horizontal grid as the dialog edits it: "segments per units"
// of the Y scale, or automatic. Choosing automatic keeps both numbers
// negated, so that their magnitudes are offered again; GridShown gives
// those magnitudes (at least 1).
bool GridAutomatic(const TGraphCfg& cfg);
std::pair<std::int32_t, std::int32_t> GridShown(const TGraphCfg& cfg);
void SetGraphGrid(TGraphCfg& cfg, bool automatic, std::int32_t segments, std::int32_t units);

// The time points as they are written back ("8:00; 12:00;8:00" in day mode
// gives "08:00:00;12:00:00"); nullopt and badItem when the list is invalid.
std::optional<std::string> NormalizeTimePoints(const std::string& text, std::int32_t periodMask, std::string& badItem);

}  // namespace tarvio::measure
