// The graph sampler: columns against a plain binning of the samples, gaps
// kept as gaps, and the incremental reading matching a cold one.
#include <gtest/gtest.h>

#include <cmath>
#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "TempDir.h"
#include "measure/GraphSampling.h"
#include "measure/Recorder.h"

namespace {

using namespace tarvio::measure;
using tarvio::test::TTempDir;

constexpr double kT0 = 46000.0;
constexpr double kSecond = 1.0 / 86400.0;

TValueRecord At(double seconds, float value, std::uint8_t st = state::kValid) {
  TValueRecord r;
  r.Time = kT0 + seconds * kSecond;
  r.Value = value;
  r.State = st;
  return r;
}

// A recording written as the recorder writes it (every sample flushed, so
// the last block stays partly filled as it is while recording).
class TWriter {
 public:
  explicit TWriter(const std::string& path, TStorageMode mode = TStorageMode::All)
      : rec_(TRecorder::TOptions{mode, std::chrono::milliseconds(0)}) {
    EXPECT_TRUE(rec_.Open(path, TRecordingHeader{kT0, "S", "TEST", "1X"})) << rec_.Error();
    rec_.RequestStart();
  }
  void Put(const TValueRecord& r) { EXPECT_TRUE(rec_.Record(r)); }
  void Stop(const TValueRecord& r) {
    rec_.RequestStop();
    Put(r);
  }
  void Start() { rec_.RequestStart(); }
  // Reopening the file, as a new recording run: a header block between.
  void NewRun(const std::string& path) {
    rec_.Close();
    EXPECT_TRUE(rec_.Open(path, TRecordingHeader{kT0, "S", "TEST", "1X"}));
    rec_.RequestStart();
  }

 private:
  TRecorder rec_;
};

struct TRef {
  int Count = 0;
  float Min = 0, Max = 0;
  double Sum = 0;
};

// The columns of [from, to) at n columns by binning every valid sample.
std::map<std::int64_t, TRef> Bin(const std::vector<TValueRecord>& samples, double from, double to, int n) {
  const double cd = (to - from) / n;
  std::map<std::int64_t, TRef> out;
  const auto ka = static_cast<std::int64_t>(std::floor(from / cd)), kb = static_cast<std::int64_t>(std::floor(to / cd));
  for (const TValueRecord& r : samples) {
    if (!IsCurveSample(r)) continue;
    const auto k = static_cast<std::int64_t>(std::floor(r.Time / cd));
    if (k < ka || k > kb) continue;
    TRef& c = out[k];
    c.Min = c.Count ? std::min(c.Min, r.Value) : r.Value;
    c.Max = c.Count ? std::max(c.Max, r.Value) : r.Value;
    c.Sum += r.Value;
    ++c.Count;
  }
  return out;
}

// The columns of a result inside [ka, kb].
std::map<std::int64_t, TCurveColumn> Inside(std::span<const TCurveColumn> cols, double from, double to, int n) {
  const double cd = (to - from) / n;
  const auto ka = static_cast<std::int64_t>(std::floor(from / cd)), kb = static_cast<std::int64_t>(std::floor(to / cd));
  std::map<std::int64_t, TCurveColumn> out;
  for (const TCurveColumn& c : cols)
    if (c.Index >= ka && c.Index <= kb && c.Count > 0) out[c.Index] = c;
  return out;
}

void ExpectSame(const std::map<std::int64_t, TCurveColumn>& a, const std::map<std::int64_t, TCurveColumn>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (const auto& [k, c] : a) {
    const auto it = b.find(k);
    ASSERT_NE(it, b.end()) << k;
    EXPECT_EQ(c.Count, it->second.Count) << k;
    EXPECT_EQ(c.Min, it->second.Min) << k;
    EXPECT_EQ(c.Max, it->second.Max) << k;
    EXPECT_EQ(c.First, it->second.First) << k;
    EXPECT_EQ(c.Last, it->second.Last) << k;
    EXPECT_DOUBLE_EQ(c.Sum, it->second.Sum) << k;
    EXPECT_EQ(c.BreakBefore, it->second.BreakBefore) << k;
  }
}

float Wave(int i) { return static_cast<float>(std::sin(i * 0.37) * 50 + (i % 7)); }

TEST(GraphSamplingTest, DenseColumnsMatchABinningOfTheSamples) {
  TTempDir dir;
  const std::string path = dir / "a.msr";
  std::vector<TValueRecord> all;
  {
    TWriter w(path);
    for (int i = 0; i < 5000; ++i) {
      all.push_back(At(i * 0.1, Wave(i)));
      w.Put(all.back());
    }
  }
  TCurveSampler s;
  ASSERT_TRUE(s.Open(path));
  struct TCase {
    double From, To;
    int Columns;
  };
  // The whole recording, a window inside it, one reaching past its end.
  for (const TCase& c : {TCase{0, 500, 100}, TCase{123.4, 223.4, 37}, TCase{450, 650, 300}}) {
    const double from = kT0 + c.From * kSecond, to = kT0 + c.To * kSecond;
    const auto got = Inside(s.Sample(from, to, c.Columns), from, to, c.Columns);
    const auto want = Bin(all, from, to, c.Columns);
    ASSERT_EQ(got.size(), want.size()) << c.From;
    for (const auto& [k, r] : want) {
      const TCurveColumn& g = got.at(k);
      EXPECT_EQ(g.Count, r.Count);
      EXPECT_EQ(g.Min, r.Min);
      EXPECT_EQ(g.Max, r.Max);
      EXPECT_NEAR(g.Sum, r.Sum, 1e-3);
    }
    // A continuous recording is one piece: only the first column breaks.
    int breaks = 0;
    for (const auto& [k, g] : got) breaks += g.BreakBefore;
    EXPECT_LE(breaks, 1);
  }
}

TEST(GraphSamplingTest, SparseSamplesArePlainPointsWithAColumnBeforeAndAfterTheWindow) {
  TTempDir dir;
  const std::string path = dir / "a.msr";
  {
    TWriter w(path);
    for (int i = 0; i < 100; ++i) w.Put(At(i * 10.0, static_cast<float>(i)));
  }
  TCurveSampler s;
  ASSERT_TRUE(s.Open(path));
  // 55 s to 95 s at 400 columns: samples 60, 70, 80, 90 inside, 50 and 100 outside.
  const auto cols = s.Sample(kT0 + 55 * kSecond, kT0 + 95 * kSecond, 400);
  ASSERT_EQ(cols.size(), 6u);
  for (size_t i = 0; i < cols.size(); ++i) {
    EXPECT_EQ(cols[i].Count, 1);
    EXPECT_EQ(cols[i].First, static_cast<float>(5 + i));
    EXPECT_DOUBLE_EQ(cols[i].FirstTime, kT0 + (50 + 10.0 * i) * kSecond);
    if (i > 0) {
      EXPECT_FALSE(cols[i].BreakBefore) << i;
    }
  }
}

// Each gap of a recording, and where the curve breaks because of it.
TEST(GraphSamplingTest, GapsBreakTheCurveWhereTheyAre) {
  struct TCase {
    const char* Name;
    bool FindHoles;
    std::vector<double> BreaksAt;  // seconds of the samples that start a new piece
  };
  // Samples every second from 0 to 99 with: NaN at 20 and 21; no value
  // at 30; a stop mark at 40 and a new run from 43; a hole from 60 to 80;
  // a new recording run (header block) from 90.
  TTempDir dir;
  const std::string path = dir / "a.msr";
  {
    TWriter w(path);
    for (int i = 0; i < 90; ++i) {
      if (i > 40 && i < 43) continue;
      if (i > 60 && i < 80) continue;
      if (i == 20 || i == 21) {
        w.Put(At(i, NoValue()));
      } else if (i == 30) {
        w.Put(At(i, 0, state::kNoValue));
      } else if (i == 40) {
        w.Stop(At(i, 1));
        w.Start();
      } else {
        w.Put(At(i, static_cast<float>(i % 3)));
      }
    }
    w.NewRun(path);
    for (int i = 90; i < 100; ++i) w.Put(At(i, 1));
  }
  for (const TCase& c : {TCase{"with holes", true, {0, 22, 31, 43, 80, 90}},
                         TCase{"without holes", false, {0, 22, 31, 43, 90}}}) {
    TCurveSampler s;
    s.SetFindHoles(c.FindHoles);
    ASSERT_TRUE(s.Open(path));
    // 200 columns over 100 s: every sample a column of its own.
    std::vector<double> breaks;
    std::vector<std::uint8_t> marks;
    for (const TCurveColumn& col : s.Sample(kT0, kT0 + 100 * kSecond, 200)) {
      if (col.Count && col.BreakBefore) breaks.push_back(std::round((col.FirstTime - kT0) / kSecond));
      if (col.Marks) marks.push_back(col.Marks);
      EXPECT_TRUE(col.Count == 1 || (col.Marks && col.Count == 0)) << c.Name;
    }
    EXPECT_EQ(breaks, c.BreaksAt) << c.Name;
    // Start marks at 0, 43 and 90, the stop mark at 40.
    EXPECT_EQ(marks, (std::vector<std::uint8_t>{state::kFirstMark, state::kLastMark, state::kFirstMark,
                                                 state::kFirstMark}))
        << c.Name;
  }
}

TEST(GraphSamplingTest, FollowingTheEndReadsOnlyWhatIsNewAndMatchesAColdRead) {
  TTempDir dir;
  const std::string path = dir / "a.msr";
  TWriter w(path);
  int n = 0;
  auto add = [&](int count) {
    for (int i = 0; i < count; ++i, ++n) w.Put(At(n * 0.05, Wave(n), n % 997 == 500 ? state::kNoValue : state::kValid));
  };
  add(20000);
  TCurveSampler live;
  ASSERT_TRUE(live.Open(path));
  const double span = 300 * kSecond;  // 6000 samples in the window
  const int columns = 1500;
  // The end moves a little per frame; the column width stays.
  for (int frame = 0; frame < 40; ++frame) {
    const double to = kT0 + n * 0.05 * kSecond, from = to - span;
    const auto got = Inside(live.Sample(from, to, columns), from, to, columns);
    if (frame > 0) {
      EXPECT_FALSE(live.Stats().Restarted) << frame;
      // The new samples and the last column again (4 samples a column).
      EXPECT_LE(live.Stats().SamplesRead, 37 + 8) << frame;
    }
    TCurveSampler cold;
    ASSERT_TRUE(cold.Open(path));
    ExpectSame(got, Inside(cold.Sample(from, to, columns), from, to, columns));
    EXPECT_LE(cold.Stats().SamplesRead, 6000 + 2 * kSlotsPerBlock + 64);
    add(frame % 3 ? 37 : 0);
  }
}

// The recorder writes on its own thread while the sampler follows the end
// through its own handle: every frame reads the block being filled as it
// stands, and at the end the curve is the one a cold read gives.
TEST(GraphSamplingTest, FollowsAWriterOnAnotherThread) {
  TTempDir dir;
  const std::string path = dir / "a.msr";
  constexpr int kCount = 20000;
  std::atomic<bool> opened{false}, done{false};
  std::thread writer([&] {
    TWriter w(path);
    opened = true;
    for (int i = 0; i < kCount; ++i) {
      w.Put(At(i * 0.05, Wave(i), i % 1000 == 999 ? state::kNoValue : state::kValid));
      if (i % 200 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    done = true;
  });
  while (!opened) std::this_thread::yield();
  TCurveSampler live;
  ASSERT_TRUE(live.Open(path));
  const double from = kT0, to = kT0 + kCount * 0.05 * kSecond;
  const int columns = 700;
  int frames = 0;
  while (!done) {
    live.Sample(from, to, columns);
    ++frames;
  }
  writer.join();
  const auto got = Inside(live.Sample(from, to, columns), from, to, columns);
  TCurveSampler cold;
  ASSERT_TRUE(cold.Open(path));
  ExpectSame(got, Inside(cold.Sample(from, to, columns), from, to, columns));
  EXPECT_GT(frames, 1);
}

// With reduced sample storage the writer moves the time of its last slot
// while a run of equal values goes on: the last column is read again.
TEST(GraphSamplingTest, ARunOfEqualValuesThatGoesOnMovesTheLastSample) {
  for (const TStorageMode mode : {TStorageMode::FirstOnly, TStorageMode::FirstAndLast}) {
    TTempDir dir;
    const std::string path = dir / "a.msr";
    TWriter w(path, mode);
    TCurveSampler live;
    live.SetFindHoles(false);
    ASSERT_TRUE(live.Open(path));
    const double from = kT0, to = kT0 + 200 * kSecond;
    for (int i = 0; i < 200; ++i) {
      w.Put(At(i, static_cast<float>(i / 20)));
      live.Sample(from, to, 400);
    }
    TCurveSampler cold;
    cold.SetFindHoles(false);
    ASSERT_TRUE(cold.Open(path));
    const auto want = Inside(cold.Sample(from, to, 400), from, to, 400);
    ExpectSame(Inside(live.Sample(from, to, 400), from, to, 400), want);
    EXPECT_DOUBLE_EQ(want.rbegin()->second.LastTime, kT0 + 199 * kSecond);
  }
}

TEST(GraphSamplingTest, MovingBackReadsOnlyWhatItMovesOverAndAJumpSearches) {
  TTempDir dir;
  const std::string path = dir / "a.msr";
  {
    TWriter w(path);
    for (int i = 0; i < 100000; ++i) w.Put(At(i * 0.1, Wave(i), i % 5000 == 2500 ? state::kError : state::kValid));
  }
  TCurveSampler s;
  ASSERT_TRUE(s.Open(path));
  const int columns = 1000;
  const double span = 1000 * kSecond;  // 10000 samples
  double to = kT0 + 9000 * kSecond;
  s.Sample(to - span, to, columns);
  // Back by 5 % of the window per frame.
  for (int frame = 0; frame < 10; ++frame) {
    to -= 50 * kSecond;
    const auto got = Inside(s.Sample(to - span, to, columns), to - span, to, columns);
    EXPECT_FALSE(s.Stats().Restarted);
    EXPECT_LE(s.Stats().SamplesRead, 500 + 3 * kSlotsPerBlock + 10) << frame;
    TCurveSampler cold;
    ASSERT_TRUE(cold.Open(path));
    ExpectSame(got, Inside(cold.Sample(to - span, to, columns), to - span, to, columns));
  }
  // Far back: the start is searched, one window read.
  to = kT0 + 2000 * kSecond;
  const auto got = Inside(s.Sample(to - span, to, columns), to - span, to, columns);
  EXPECT_TRUE(s.Stats().Restarted);
  EXPECT_LE(s.Stats().SamplesRead, 10000 + 3 * kSlotsPerBlock);
  TCurveSampler cold;
  ASSERT_TRUE(cold.Open(path));
  ExpectSame(got, Inside(cold.Sample(to - span, to, columns), to - span, to, columns));
  EXPECT_DOUBLE_EQ(s.LastTime(), kT0 + 99999 * 0.1 * kSecond);
}

TEST(GraphSamplingTest, UnusableInputGivesAnEmptyCurve) {
  TTempDir dir;
  TCurveSampler s;
  EXPECT_FALSE(s.Open(dir / "missing.msr"));
  EXPECT_TRUE(s.Sample(kT0, kT0 + kSecond, 100).empty());
  // Garbage bytes and a partial block.
  const std::string path = dir / "garbage.msr";
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    std::vector<unsigned char> junk(3 * 1024 + 100);
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<unsigned char>(i * 37 + 11);
    std::fwrite(junk.data(), 1, junk.size(), f);
    std::fclose(f);
  }
  ASSERT_TRUE(s.Open(path));
  EXPECT_TRUE(s.Sample(kT0, kT0 + kSecond, 100).empty());
  EXPECT_TRUE(s.Sample(kT0, kT0 + kSecond, 0).empty());
  EXPECT_TRUE(s.Sample(kT0 + kSecond, kT0, 100).empty());
}

}  // namespace
