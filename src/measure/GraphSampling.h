#pragma once
// The curve of one recording as a graph draws it: one entry per pixel
// column of time, built from the recording file and kept between frames.
//
// A column k covers the times [k x ColumnDays, (k + 1) x ColumnDays): the
// grid is fixed in time, not in the window, so a window that moves keeps its
// columns and only the new samples are read. A column holds the valid
// samples that fall into it (count, minimum, maximum, sum, first and last
// with their times); a column with one sample is a plain point at its own
// time. Only columns that hold something are kept.
//
// Gaps stay gaps: the curve does not join two samples when a sample between
// them is invalid (NaN, not above -1e15, no value, error, text only), when
// the earlier one ends a run (0x80) or the later one starts one (0x40), or
// when the time between them is a hole (more than kHoleFactor times the
// recent sampling interval, when hole finding is on). The column after such
// a gap carries BreakBefore.
//
// Cost: the sampler reads the file through its own read-only handle (the
// recorder's writer may go on meanwhile on another thread; samples appear as
// the writer flushes them). A window that only moves its end reads only the
// samples after the last one read, and the last column again (it may still
// grow); a window that moves back by less than its width reads only what it
// moves over; any other move finds its start by the interpolation search
// over blocks and reads one window of samples. Nothing reads the whole file.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "measure/RecordingFile.h"
#include "measure/ValueRecord.h"

namespace tarvio::measure {

// A hole is a time between two samples above this many times the recent
// sampling interval (the largest of the last intervals, decaying).
inline constexpr double kHoleFactor = 5.0;

// True when a sample carries a number the curve can show.
bool IsCurveSample(const TValueRecord& r);

// Where the reading of a recording stands, with what the gaps need of the
// samples before.
struct TCurveScan {
  TSamplePos Pos{0, 0};   // the next slot to read
  double PrevTime = 0;    // the last sample read (any)
  double HoleRef = 0;     // the recent sampling interval (days), 0 unknown
  bool Break = true;      // the next valid sample starts a new piece
};

struct TCurveColumn {
  std::int64_t Index = 0;   // column number: the times [Index, Index + 1) x ColumnDays
  int Count = 0;            // valid samples
  float Min = 0, Max = 0;
  double Sum = 0;
  float First = 0, Last = 0;        // values of the first and last valid sample
  double FirstTime = 0, LastTime = 0;  // their times (day counts)
  bool BreakBefore = true;  // the curve does not join the previous column's last sample
  std::uint8_t Marks = 0;   // state::kFirstMark, state::kLastMark of samples in the column

  float Average() const { return Count ? static_cast<float>(Sum / Count) : 0.0f; }

  // Where the column is read anew from (the sampler's bookkeeping): the
  // reading just before the sample that opened it.
  TCurveScan Begin;
};

// What a Sample call cost.
struct TSamplingStats {
  std::int64_t SamplesRead = 0;  // slots read as samples
  bool Restarted = false;        // the cache was dropped and the start searched
};

class TCurveSampler {
 public:
  TCurveSampler() = default;
  TCurveSampler(const TCurveSampler&) = delete;
  TCurveSampler& operator=(const TCurveSampler&) = delete;

  // The recording file; a new path drops what was kept. False (Error())
  // when it cannot be opened (the curve is then empty).
  bool Open(const std::string& path);
  void Close();
  const std::string& Path() const { return path_; }
  bool IsOpen() const { return reader_.IsOpen(); }
  const std::string& Error() const { return reader_.Error(); }
  // Hole finding (off for recordings stored with reduced samples, where a
  // long time between samples is a run of equal values).
  void SetFindHoles(bool on);

  // The columns of the window [from, to) (day counts) at `columns` columns:
  // those that hold something, in order, plus the last one before the
  // window and the first one after it when there are such (so that the
  // curve can be drawn to the window's edges). Valid until the next call.
  std::span<const TCurveColumn> Sample(double from, double to, int columns);
  double ColumnDays() const { return columnDays_; }
  const TSamplingStats& Stats() const { return stats_; }

  // Time of the recording's last sample (0 when none), read again from the
  // file's end; of its first sample.
  double LastTime();
  double FirstTime();

 private:
  using TScan = TCurveScan;
  enum class TStop { Never, AfterIndex, BeforeIndex };

  void Reset();
  std::int64_t ColumnOf(double t) const;
  TScan ScanFrom(double t);  // from the block in force at t
  // Reads samples from scan on into out until the file ends or the stop
  // rule holds (after a sample of a column >= limit; before one >= limit):
  // the window's last column kb is complete once a sample of kb + 1 is read.
  void Read(TScan& scan, std::vector<TCurveColumn>& out, TStop stop, std::int64_t limit);
  void Extend(std::int64_t kb);
  void Prepend(std::int64_t ka, std::int64_t kb);
  void Restart(std::int64_t ka, std::int64_t kb);
  void Trim(std::int64_t ka, std::int64_t kb);

  TRecordingReader reader_;
  std::string path_;
  bool findHoles_ = true;
  double columnDays_ = 0;
  std::vector<TCurveColumn> columns_;   // in Index order
  bool valid_ = false;     // columns_ and the scan state belong to the file and grid
  std::int64_t coveredFrom_ = 0;  // every sample of a column >= this one is in columns_ (up to the scan)
  bool coveredFromStart_ = false; // the cache reaches back to the first sample
  TScan scan_;             // after the last sample read
  TSamplingStats stats_;
};

}  // namespace tarvio::measure
