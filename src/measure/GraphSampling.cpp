#include "measure/GraphSampling.h"

#include <algorithm>
#include <cmath>

namespace tarvio::measure {

namespace {

// The recent sampling interval decays by this per sample, so that a faster
// rate is learnt within some dozens of samples while a few short intervals
// among long ones (a random period) do not make the next long one a hole.
constexpr double kHoleRefDecay = 0.98;
// Blocks looked at backwards for the data block before the one in force at
// a window's start (header blocks lie between runs).
constexpr int kBackBlocks = 4;
// Columns kept beyond the window on either side, in windows, before the
// cache is cut (so that small moves back and forth read nothing again).
constexpr std::int64_t kKeepWindows = 1;
constexpr std::int64_t kTrimSlack = 64;

}  // namespace

bool IsCurveSample(const TValueRecord& r) {
  const std::uint8_t s = r.State & static_cast<std::uint8_t>(~state::kMarks);
  return IsValidValue(r.Value) && (s & state::kValid) && !(s & (state::kNoValue | state::kError));
}

bool TCurveSampler::Open(const std::string& path) {
  if (path == path_ && reader_.IsOpen()) return true;
  Close();
  path_ = path;
  return reader_.Open(path);
}

void TCurveSampler::Close() {
  reader_.Close();
  path_.clear();
  Reset();
}

void TCurveSampler::SetFindHoles(bool on) {
  if (on == findHoles_) return;
  findHoles_ = on;
  Reset();
}

void TCurveSampler::Reset() {
  columns_.clear();
  valid_ = false;
  scan_ = {};
  coveredFrom_ = 0;
  coveredFromStart_ = false;
}

std::int64_t TCurveSampler::ColumnOf(double t) const {
  return static_cast<std::int64_t>(std::floor(t / columnDays_));
}

TCurveSampler::TScan TCurveSampler::ScanFrom(double t) {
  TScan s;
  coveredFromStart_ = false;
  std::int64_t b = reader_.FindBlock(t);
  if (b < 0) {
    // The recording starts after t: from its beginning.
    coveredFromStart_ = true;
    return s;
  }
  // One data block earlier, so that the curve has a point before t to come
  // from.
  for (std::int64_t p = b - 1; p >= 0 && p >= b - kBackBlocks; --p)
    if (reader_.FirstTime(p) > 0) {
      b = p;
      break;
    }
  s.Pos = {b, 0};
  const double t0 = reader_.FirstTime(b);
  coveredFrom_ = static_cast<std::int64_t>(std::ceil(t0 / columnDays_));
  return s;
}

void TCurveSampler::Read(TScan& scan, std::vector<TCurveColumn>& out, TStop stop, std::int64_t limit) {
  const std::int64_t count = reader_.BlockCount();
  for (; scan.Pos.Block < count; scan.Pos = {scan.Pos.Block + 1, 0}) {
    const bool lastBlock = scan.Pos.Block == count - 1;
    const std::uint8_t* bytes = reader_.Block(scan.Pos.Block);
    if (!bytes) {
      if (lastBlock) return;  // may be readable later
      continue;
    }
    if (!IsSampleTime(SlotRecord(bytes, 0).Time)) {
      // A header, an empty or a garbage block; a last block that is not a
      // header may still be being written.
      if (lastBlock && !ParseHeaderBlock(bytes)) return;
      continue;
    }
    for (; scan.Pos.Slot < kSlotsPerBlock; ++scan.Pos.Slot) {
      const TValueRecord r = SlotRecord(bytes, scan.Pos.Slot);
      if (!IsSampleTime(r.Time)) {
        // Slots are filled in order: an empty slot of the last block is
        // where the writer goes on.
        if (r.Time == 0 && lastBlock) return;
        continue;
      }
      const std::int64_t col = ColumnOf(r.Time);
      if (stop == TStop::BeforeIndex && col >= limit) return;
      ++stats_.SamplesRead;
      const TScan before = scan;

      // Gaps before this sample.
      if (scan.PrevTime > 0) {
        const double gap = r.Time - scan.PrevTime;
        if (findHoles_ && scan.HoleRef > 0 && gap > kHoleFactor * scan.HoleRef) {
          scan.Break = true;
          scan.HoleRef = 0;  // learnt again from the next interval
        } else if (gap > 0) {
          scan.HoleRef = std::max(gap, scan.HoleRef * kHoleRefDecay);
        }
      }
      scan.PrevTime = r.Time;
      const std::uint8_t marks = r.State & state::kMarks;
      const bool valid = IsCurveSample(r);
      if (marks & state::kFirstMark) scan.Break = true;
      if (!valid) scan.Break = true;

      if (valid || marks) {
        // A sample out of time order joins the last column rather than
        // breaking the order of the columns.
        if (out.empty() || out.back().Index < col) {
          TCurveColumn c;
          c.Index = col;
          c.Begin = before;
          out.push_back(c);
        }
        TCurveColumn& c = out.back();
        if (valid) {
          const float v = r.Value;
          if (c.Count == 0) {
            c.BreakBefore = scan.Break;
            c.First = c.Min = c.Max = v;
            c.FirstTime = r.Time;
          } else {
            c.Min = std::min(c.Min, v);
            c.Max = std::max(c.Max, v);
          }
          c.Last = v;
          c.LastTime = r.Time;
          c.Sum += v;
          ++c.Count;
          scan.Break = false;
        }
        c.Marks |= marks;
        if (marks & state::kLastMark) scan.Break = true;
      } else if (marks & state::kLastMark) {
        scan.Break = true;
      }
      if (stop == TStop::AfterIndex && col >= limit) {
        ++scan.Pos.Slot;
        if (scan.Pos.Slot >= kSlotsPerBlock) scan.Pos = {scan.Pos.Block + 1, 0};
        return;
      }
    }
  }
}

void TCurveSampler::Restart(std::int64_t ka, std::int64_t kb) {
  Reset();
  stats_.Restarted = true;
  scan_ = ScanFrom(static_cast<double>(ka) * columnDays_);
  valid_ = true;
  Read(scan_, columns_, TStop::AfterIndex, kb + 1);
}

void TCurveSampler::Extend(std::int64_t kb) {
  // The last column may still grow (the writer fills its block, or moves
  // the time of a run's sample): it is read again.
  if (!columns_.empty()) {
    scan_ = columns_.back().Begin;
    columns_.pop_back();
  }
  Read(scan_, columns_, TStop::AfterIndex, kb + 1);
}

void TCurveSampler::Prepend(std::int64_t ka, std::int64_t kb) {
  // The first column that is complete is read again with what comes
  // before it, so that it learns whether the curve joins it.
  const auto firstComplete = std::lower_bound(columns_.begin(), columns_.end(), coveredFrom_,
                                              [](const TCurveColumn& c, std::int64_t k) { return c.Index < k; });
  if (firstComplete == columns_.end()) {
    Restart(ka, kb);
    return;
  }
  const std::int64_t joinIndex = firstComplete->Index;
  TScan s = ScanFrom(static_cast<double>(ka) * columnDays_);
  std::vector<TCurveColumn> before;
  Read(s, before, TStop::BeforeIndex, joinIndex + 1);
  before.insert(before.end(), std::make_move_iterator(firstComplete + 1), std::make_move_iterator(columns_.end()));
  columns_ = std::move(before);
}

void TCurveSampler::Trim(std::int64_t ka, std::int64_t kb) {
  const std::int64_t width = kb - ka + 1;
  const std::int64_t slack = 2 * width + kTrimSlack;
  auto byIndex = [](const TCurveColumn& c, std::int64_t k) { return c.Index < k; };
  // In front: keep one window before the window, and the last column
  // before it.
  {
    auto keep = std::lower_bound(columns_.begin(), columns_.end(), ka - kKeepWindows * width, byIndex);
    if (keep != columns_.begin() && (keep == columns_.end() || keep->Index >= ka)) --keep;
    const auto drop = keep - columns_.begin();
    if (drop > slack) {
      const TCurveColumn& lastDropped = *(keep - 1);
      coveredFrom_ = std::max(coveredFrom_, lastDropped.Index + 1);
      coveredFromStart_ = false;
      columns_.erase(columns_.begin(), keep);
    }
  }
  // Behind: keep one window after it and the first column after it; the
  // reading then goes on after the last column kept.
  {
    auto keep = std::upper_bound(columns_.begin(), columns_.end(), kb + kKeepWindows * width,
                                 [](std::int64_t k, const TCurveColumn& c) { return k < c.Index; });
    const auto firstAfter = std::upper_bound(columns_.begin(), columns_.end(), kb,
                                             [](std::int64_t k, const TCurveColumn& c) { return k < c.Index; });
    if (firstAfter != columns_.end() && keep <= firstAfter) keep = firstAfter + 1;
    const auto drop = columns_.end() - keep;
    if (drop > slack && keep != columns_.begin()) {
      scan_ = keep->Begin;
      columns_.erase(keep, columns_.end());
    }
  }
}

std::span<const TCurveColumn> TCurveSampler::Sample(double from, double to, int columns) {
  stats_ = {};
  if (!reader_.IsOpen() || columns <= 0 || !(to > from) || !IsSampleTime(from)) return {};
  const double columnDays = (to - from) / columns;
  if (columnDays != columnDays_) {
    Reset();
    columnDays_ = columnDays;
  }
  reader_.Refresh();
  const std::int64_t ka = ColumnOf(from);
  const std::int64_t kb = ColumnOf(to);
  const std::int64_t width = kb - ka + 1;

  if (!valid_) {
    Restart(ka, kb);
  } else {
    if (ka < coveredFrom_ && !coveredFromStart_) {
      if (kb < coveredFrom_ - width)
        Restart(ka, kb);
      else
        Prepend(ka, kb);
    }
    const std::int64_t readTo = scan_.PrevTime > 0 ? ColumnOf(scan_.PrevTime) : coveredFrom_;
    if (ka > readTo + width)
      Restart(ka, kb);
    else if (readTo <= kb)
      Extend(kb);
  }
  Trim(ka, kb);

  auto lo = std::lower_bound(columns_.begin(), columns_.end(), ka,
                             [](const TCurveColumn& c, std::int64_t k) { return c.Index < k; });
  if (lo != columns_.begin()) --lo;
  auto hi = std::upper_bound(columns_.begin(), columns_.end(), kb,
                             [](std::int64_t k, const TCurveColumn& c) { return k < c.Index; });
  if (hi != columns_.end()) ++hi;
  return {columns_.data() + (lo - columns_.begin()), static_cast<size_t>(hi - lo)};
}

double TCurveSampler::LastTime() {
  if (!reader_.IsOpen()) return 0;
  reader_.Refresh();
  return reader_.LastSample().Time;
}

double TCurveSampler::FirstTime() {
  if (!reader_.IsOpen()) return 0;
  return reader_.First().Time;
}

}  // namespace tarvio::measure
