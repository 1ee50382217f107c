// The recorder and recording files: the block format, the storage modes,
// flushing, reading back, searching and importing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "TempDir.h"
#include "measure/Recorder.h"

namespace {

using namespace tarvio::measure;
using tarvio::test::ReadFile;
using tarvio::test::TTempDir;

constexpr double kT0 = 46000.0;           // a day count in 2025
constexpr double kSecond = 1.0 / 86400.0;

TValueRecord Sample(double seconds, float value, std::uint8_t st = state::kValid) {
  TValueRecord r;
  r.Time = kT0 + seconds * kSecond;
  r.Value = value;
  r.State = st;
  return r;
}

std::vector<TValueRecord> ReadAll(const std::string& path, TSkipped* skipped = nullptr) {
  TRecordingReader reader;
  std::vector<TValueRecord> out;
  if (!reader.Open(path)) return out;
  for (TValueRecord r = reader.First(); r.Time != 0; r = reader.Next()) out.push_back(r);
  if (skipped) *skipped = reader.Skipped();
  return out;
}

TEST(RecordingFileTest, HeaderAndBlocksAsTheFormatGivesThem) {
  TTempDir dir;
  const std::string path = dir / "a.msr";
  {
    TRecorder rec;
    TRecordingHeader h{kT0, "Boiler", "QX-3 v1.2", "1X"};
    ASSERT_TRUE(rec.Open(path, h)) << rec.Error();
    rec.RequestStart();
    for (int i = 0; i < 65; ++i) ASSERT_TRUE(rec.Record(Sample(i, static_cast<float>(i))));
  }
  const std::string bytes = ReadFile(path);
  ASSERT_EQ(bytes.size(), 3u * 1024);  // header, one full data block, the 65th sample's block
  const auto* b = reinterpret_cast<const std::uint8_t*>(bytes.data());
  for (int i = 0; i < 8; ++i) EXPECT_EQ(b[i], 0);
  double open;
  std::int32_t version;
  std::memcpy(&open, b + 8, 8);
  std::memcpy(&version, b + 16, 4);
  EXPECT_EQ(open, kT0);
  EXPECT_EQ(version, 2);
  EXPECT_EQ(b[20], 6);
  EXPECT_EQ(bytes.substr(21, 6), "Boiler");
  EXPECT_EQ(b[27], 9);
  EXPECT_EQ(bytes.substr(28, 9), "QX-3 v1.2");
  EXPECT_EQ(b[37], 2);
  EXPECT_EQ(bytes.substr(38, 2), "1X");
  for (size_t i = 40; i < 1024; ++i) ASSERT_EQ(b[i], 0) << i;
  // Slot 0 of the first data block: the first sample with the start mark.
  const TValueRecord s0 = SlotRecord(b + 1024, 0);
  EXPECT_EQ(s0.Time, kT0);
  EXPECT_EQ(s0.Value, 0.0f);
  EXPECT_EQ(s0.State, state::kValid | state::kFirstMark);
  EXPECT_EQ(SlotRecord(b + 1024, 63).Value, 63.0f);
  EXPECT_EQ(SlotRecord(b + 2048, 0).Value, 64.0f);
  for (size_t i = 2048 + 16; i < 3072; ++i) ASSERT_EQ(b[i], 0) << "slots not written are zero";
  EXPECT_EQ(ReadAll(path).size(), 65u);
}

TEST(RecordingFileTest, ReopeningAppendsAHeaderThatReadersSkip) {
  TTempDir dir;
  const std::string path = dir / "a.msr";
  {
    TRecorder rec;
    ASSERT_TRUE(rec.Open(path, {}));
    rec.RequestStart();
    for (int i = 0; i < 3; ++i) rec.Record(Sample(i, 1.0f + static_cast<float>(i)));
    rec.RequestStop();
    rec.Record(Sample(3, 4));
  }
  {
    TRecorder rec;
    ASSERT_TRUE(rec.Open(path, {}));
    EXPECT_EQ(rec.Last().Time, Sample(3, 4).Time) << "the last sample is loaded";
    rec.RequestStart();
    rec.Record(Sample(10, 10));
    rec.Record(Sample(11, 11));
  }
  TSkipped skipped;
  const auto all = ReadAll(path, &skipped);
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[3].State, state::kValid | state::kLastMark);
  EXPECT_EQ(all[4].Value, 10.0f);
  EXPECT_EQ(all[4].State, state::kValid | state::kFirstMark);
  EXPECT_FALSE(skipped.Any()) << skipped.Text();
  EXPECT_EQ(ReadFile(path).size(), 4u * 1024);
}

// (mode, values at seconds 1, 2, 3...) -> the samples read back as
// (second, value). The reduced modes keep one sample (or two) per run of
// equal samples, the stored one carrying the run's latest time.
struct TModeCase {
  TStorageMode mode;
  std::vector<float> values;
  std::vector<std::pair<double, float>> expected;
};

TEST(RecorderTest, StorageModesKeepRunsOfEqualSamples) {
  const std::vector<TModeCase> cases = {
      {TStorageMode::All, {5, 5, 5, 7, 7}, {{1, 5}, {2, 5}, {3, 5}, {4, 7}, {5, 7}}},
      // Without the run marks (a recorder fed without RequestStart's mark
      // keeps equal samples apart only by value).
      {TStorageMode::FirstOnly, {5, 5, 5, 7, 7}, {{3, 5}, {5, 7}}},
      {TStorageMode::FirstAndLast, {5, 5, 5, 7, 7}, {{1, 5}, {3, 5}, {4, 7}, {5, 7}}},
      {TStorageMode::FirstOnly, {5, 6, 6}, {{1, 5}, {3, 6}}},
      {TStorageMode::FirstOnly, {5}, {{1, 5}}},
      {TStorageMode::FirstAndLast, {5}, {{1, 5}, {1, 5}}},
      // Both invalid counts as equal; within 1e-7 relative too.
      {TStorageMode::FirstOnly, {NAN, -2e15f, 1.0f, 1.00000001f}, {{2, NAN}, {4, 1}}},
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    TTempDir dir;
    const std::string path = dir / "m.msr";
    {
      TRecorder rec({cases[c].mode, std::chrono::milliseconds(0)});
      ASSERT_TRUE(rec.Open(path, {}));
      rec.RequestStart();
      // A first sample without the start mark: the recorder was started
      // before (its run mark went to an earlier sample).
      rec.Record(Sample(0.5, -99));
      for (size_t i = 0; i < cases[c].values.size(); ++i)
        rec.Record(Sample(static_cast<double>(i + 1), cases[c].values[i]));
    }
    auto all = ReadAll(path);
    // Drop the opening sample(s) of value -99.
    std::erase_if(all, [](const TValueRecord& r) { return r.Value == -99.0f; });
    ASSERT_EQ(all.size(), cases[c].expected.size()) << "case " << c;
    for (size_t i = 0; i < all.size(); ++i) {
      EXPECT_NEAR((all[i].Time - kT0) / kSecond, cases[c].expected[i].first, 1e-3) << "case " << c << " sample " << i;
      if (std::isnan(cases[c].expected[i].second))
        EXPECT_FALSE(IsValidValue(all[i].Value)) << "case " << c;
      else
        EXPECT_EQ(all[i].Value, cases[c].expected[i].second) << "case " << c << " sample " << i;
      EXPECT_NE(all[i].State, 0) << "no sample of state 0 (a stamped empty slot)";
    }
  }
}

// The first sample of a recorder in a reduced mode stays under the cursor:
// the samples equal to it move its time and never stamp an empty slot
// (which read back as a sample of value 0 and state 0).
TEST(RecorderTest, FirstSampleOfAReducedModeGetsNoPhantom) {
  for (const auto mode : {TStorageMode::FirstOnly, TStorageMode::FirstAndLast}) {
    TTempDir dir;
    const std::string path = dir / "p.msr";
    {
      TRecorder rec({mode, std::chrono::milliseconds(0)});
      ASSERT_TRUE(rec.Open(path, {}));
      rec.RequestStart();
      rec.Record(Sample(1, 20));
      rec.Record(Sample(2, 20));
      rec.Record(Sample(3, 20));
    }
    const auto all = ReadAll(path);
    for (const auto& r : all) {
      EXPECT_EQ(r.Value, 20.0f);
      EXPECT_EQ(r.State & 0x3F, state::kValid);
    }
    // The start-marked sample, then the run's one stored sample (or its
    // first and last) with the run's latest time.
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front().State, state::kValid | state::kFirstMark);
    EXPECT_NEAR((all.back().Time - kT0) / kSecond, 3, 1e-3);
    EXPECT_LE(all.size(), mode == TStorageMode::FirstOnly ? 2u : 4u);
  }
}

TEST(RecorderTest, StopMarksTheLastSampleAndStopsRecording) {
  TTempDir dir;
  const std::string path = dir / "s.msr";
  {
    TRecorder rec({TStorageMode::FirstAndLast, std::chrono::milliseconds(0)});
    ASSERT_TRUE(rec.Open(path, {}));
    rec.RequestStart();
    rec.Record(Sample(1, 1));
    rec.Record(Sample(2, 2));
    rec.RequestStop();
    rec.Record(Sample(3, 3));
    EXPECT_EQ(rec.RunState(), TRunState::Stopped);
    rec.Record(Sample(4, 4));  // not recorded
  }
  const auto all = ReadAll(path);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().Value, 3.0f);
  EXPECT_EQ(all.back().State, state::kValid | state::kLastMark) << "the run's last copy carries the stop mark";
  EXPECT_EQ(all.front().State, state::kValid | state::kFirstMark);
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const TValueRecord& r) { return r.Value == 3.0f; }), 1)
      << "the stop sample is written once";
}

// Unwritten samples wait for 4 blocks, or for the flush interval.
TEST(RecorderTest, PendingSamplesGoToTheFileAfterTheInterval) {
  TTempDir dir;
  const std::string path = dir / "f.msr";
  TRecorder rec({TStorageMode::All, std::chrono::milliseconds(60000)});
  ASSERT_TRUE(rec.Open(path, {}));
  rec.RequestStart();
  for (int i = 0; i < 3 * 64 + 5; ++i) rec.Record(Sample(i, 1));
  EXPECT_EQ(ReadFile(path).size(), 1024u) << "only the header before the interval";
  EXPECT_EQ(rec.ValueAt(Sample(100, 0).Time), 1.0f) << "the recorder reads unwritten blocks from memory";
  ASSERT_TRUE(rec.FlushIfDue(std::chrono::steady_clock::now() + std::chrono::seconds(61)));
  EXPECT_EQ(ReadAll(path).size(), 3u * 64 + 5);
  for (int i = 3 * 64 + 5; i < 6 * 64; ++i) rec.Record(Sample(i, 1));
  EXPECT_EQ(ReadAll(path).size(), 3u * 64 + 5);
  for (int i = 6 * 64; i <= 7 * 64; ++i) rec.Record(Sample(i, 1));  // the cursor leaves block 7 with the next
  EXPECT_GE(ReadAll(path).size(), 7u * 64) << "4 full blocks are written without waiting";
}

// A recording process killed with SIGKILL leaves a file that reads, with
// every sample older than the flush interval in it.
TEST(RecorderTest, KilledRecorderLosesNothingOlderThanTheFlushInterval) {
  TTempDir dir;
  const std::string path = dir / "k.msr";
  constexpr int kIntervalMs = 300;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    TRecorder rec({TStorageMode::All, std::chrono::milliseconds(kIntervalMs)});
    if (!rec.Open(path, {})) ::_exit(3);
    rec.RequestStart();
    for (int i = 0;; ++i) {
      TValueRecord r;
      r.Time = NowDays();
      r.Value = static_cast<float>(i);
      r.State = state::kValid;
      rec.Record(r);
      // Told after the sample was recorded.
      if (::write(fds[1], &r.Time, sizeof r.Time) != sizeof r.Time) ::_exit(4);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // fewer than 4 blocks in all
    }
  }
  ::close(fds[1]);
  // The times of the samples the child recorded, until they span a second
  // (a loaded machine may take longer to get there).
  std::vector<double> told;
  double t;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until && ::read(fds[0], &t, sizeof t) == sizeof t) {
    told.push_back(t);
    if (told.back() - told.front() > 1.0 * kSecond) break;
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  while (::read(fds[0], &t, sizeof t) == sizeof t) told.push_back(t);
  ::close(fds[0]);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the recording child ended by itself: " << status;
  ASSERT_FALSE(told.empty());

  TSkipped skipped;
  const auto all = ReadAll(path, &skipped);
  EXPECT_FALSE(skipped.Any()) << skipped.Text();
  // Sample i has value i: the file holds samples 0, 1, 2... in order, and
  // every one older than the interval before the last one the child
  // reported (when it recorded that one, it wrote what was older).
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i].Value, static_cast<float>(i)) << "a sample is missing";
  const double limit = told.back() - (kIntervalMs + 50) / 1000.0 * kSecond;
  const auto older = static_cast<size_t>(std::count_if(told.begin(), told.end(), [&](double x) { return x < limit; }));
  EXPECT_GE(all.size(), older) << "samples older than the interval were lost";
  EXPECT_GT(older, 0u);
}

TEST(RecorderTest, FullDiskStopsRecordingAndKeepsWhatWasWritten) {
  TTempDir dir;
  const std::string path = dir / "d.msr";
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 10 * 1024 + 100;  // header, 9 data blocks and a bit
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  bool failed = false;
  std::string error;
  int recorded = 0;
  {
    TRecorder rec({TStorageMode::All, std::chrono::milliseconds(0)});
    const bool opened = rec.Open(path, {});
    rec.RequestStart();
    for (int i = 0; opened && i < 20 * 64 && !failed; ++i, ++recorded) failed = !rec.Record(Sample(i, 1));
    error = rec.Error();
    EXPECT_TRUE(rec.Failed());
    EXPECT_TRUE(rec.Record(Sample(99999, 1))) << "a failed recorder ignores further samples quietly";
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  ASSERT_TRUE(failed);
  EXPECT_NE(error.find("d.msr"), std::string::npos) << error;
  TSkipped skipped;
  const auto all = ReadAll(path, &skipped);
  EXPECT_EQ(all.size(), 9u * 64) << skipped.Text();
  EXPECT_GE(recorded, 9 * 64);
}

TEST(RecorderTest, OpenFailsWithAReason) {
  TTempDir dir;
  TRecorder rec;
  EXPECT_FALSE(rec.Open(dir / "no/such/folder/x.msr", {}));
  EXPECT_NE(rec.Error().find("x.msr"), std::string::npos);
  EXPECT_FALSE(rec.Open(dir.Path(), {})) << "a folder is not a recording";
  EXPECT_TRUE(rec.Record(Sample(1, 1))) << "without a file nothing happens";
}

// A recording of the given samples (all mode, marks only where given).
std::string Write(const TTempDir& dir, const std::vector<TValueRecord>& samples) {
  const std::string path = dir / "v.msr";
  TRecorder rec({TStorageMode::All, std::chrono::milliseconds(0)});
  rec.Open(path, {});
  rec.ImportSamples(samples, true, 0, path, {});
  return path;
}

TEST(ReaderTest, ValueAtInterpolatesAndGivesNaNWhereTheRulesSay) {
  TTempDir dir;
  std::vector<TValueRecord> s = {Sample(0, 10), Sample(10, 20), Sample(20, 20), Sample(30, NAN, state::kError),
                                 Sample(40, 0),  Sample(50, 100)};
  const std::string path = Write(dir, s);
  TRecordingReader r;
  ASSERT_TRUE(r.Open(path));
  struct {
    double at;
    float value;  // NaN expected when NaN
  } const cases[] = {
      {-1, NAN},   // before the first sample
      {0, 10},     // exact
      {5, 15},     // halfway
      {10, 20},    // exact, second
      {25, NAN},   // the later sample is invalid
      {35, NAN},   // the earlier sample is invalid
      {45, 50},
      {50, 100},   // the last sample exactly
      {51, NAN},   // after the last sample
  };
  for (const auto& c : cases) {
    const float v = r.ValueAt(kT0 + c.at * kSecond);
    if (std::isnan(c.value))
      EXPECT_TRUE(std::isnan(v)) << c.at << " gave " << v;
    else
      EXPECT_NEAR(v, c.value, 1e-3) << c.at;
  }
  EXPECT_TRUE(std::isnan(r.ValueAt(0)));
  EXPECT_TRUE(std::isnan(r.ValueAt(NAN)));
}

TEST(ReaderTest, RunMarksBreakTheInterpolation) {
  TTempDir dir;
  const std::string path = dir / "r.msr";
  {
    TRecorder rec;
    rec.Open(path, {});
    rec.RequestStart();
    rec.Record(Sample(0, 0));
    rec.RequestStop();
    rec.Record(Sample(10, 10));
    rec.RequestStart();
    rec.Record(Sample(20, 20));
    rec.Record(Sample(30, 30));
  }
  TRecordingReader r;
  ASSERT_TRUE(r.Open(path));
  EXPECT_NEAR(r.ValueAt(kT0 + 5 * kSecond), 5, 1e-4);
  EXPECT_TRUE(std::isnan(r.ValueAt(kT0 + 15 * kSecond))) << "after a stop mark, before a start mark";
  EXPECT_NEAR(r.ValueAt(kT0 + 25 * kSecond), 25, 1e-4);
}

// The interpolation search finds the same sample as a scan, in a few block
// reads, also over uneven periods and several runs with headers between.
TEST(ReaderTest, SearchMatchesAScanInFewReads) {
  TTempDir dir;
  const std::string path = dir / "big.msr";
  std::vector<TValueRecord> samples;
  double t = 0;
  std::uint32_t seed = 12345;
  for (int i = 0; i < 200000; ++i) {
    seed = seed * 1664525u + 1013904223u;
    t += (i % 5000 == 0) ? 3600 : 0.05 + (seed >> 24) / 64.0;  // an hour's gap now and then
    samples.push_back(Sample(t, static_cast<float>(i)));
  }
  {
    TRecorder rec;
    ASSERT_TRUE(rec.Open(path, {}));
    rec.ImportSamples(std::span(samples).first(100000), true, 0, path, {});
  }
  {
    TRecorder rec;  // a second run: a header block in the middle
    ASSERT_TRUE(rec.Open(path, {}));
    rec.ImportSamples(std::span(samples).subspan(100000), true, 0, path, {});
  }
  TRecordingReader r;
  ASSERT_TRUE(r.Open(path));
  for (int k = 0; k < 500; ++k) {
    seed = seed * 1664525u + 1013904223u;
    const size_t i = seed % samples.size();
    const double gap = i + 1 < samples.size() ? samples[i + 1].Time - samples[i].Time : kSecond;
    const double at = samples[i].Time + 0.5 * gap * ((seed >> 8) % 2);
    const auto before = r.FileReads();
    const TValueRecord got = r.SampleAt(at);
    ASSERT_EQ(got.Value, static_cast<float>(i)) << "at sample " << i;
    EXPECT_LE(r.FileReads() - before, 40) << "a search reads a few blocks, not the file";
  }
  EXPECT_EQ(r.FindBlock(kT0 - 1), -1);
  EXPECT_EQ(r.SampleAt(samples.back().Time + 1).Value, samples.back().Value);
}

// Damaged and foreign files: readers skip what they cannot use and count it.
TEST(ReaderTest, DamagedFilesAreReadAroundAndReported) {
  TTempDir dir;
  std::vector<TValueRecord> samples;
  for (int i = 0; i < 200; ++i) samples.push_back(Sample(i, static_cast<float>(i)));
  const std::string good = ReadFile(Write(dir, samples));  // header + 4 data blocks
  ASSERT_EQ(good.size(), 5u * 1024);
  std::string garbage(1024, '\0');
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>(i * 37 + 11);
  std::string badSlot = good;
  const double nan = NAN;
  std::memcpy(badSlot.data() + 1024 + 5 * 16, &nan, 8);
  std::string outOfOrder = good;
  const double early = kT0 - 1;
  std::memcpy(outOfOrder.data() + 2048 + 7 * 16, &early, 8);
  struct {
    const char* what;
    std::string bytes;
    size_t samples;
    TSkipped skipped;
  } const cases[] = {
      {"truncated to whole blocks", good.substr(0, 3 * 1024), 128, {}},
      {"a partial block", good.substr(0, 3 * 1024 + 500), 128, {.PartialBytes = 500}},
      {"a garbage block", good.substr(0, 2048) + garbage + good.substr(2048), 200, {.GarbageBlocks = 1}},
      {"a slot with a NaN time", badSlot, 199, {.BadSlots = 1}},
      {"a time out of order", outOfOrder, 200, {.OutOfOrder = 1}},
      {"not a recording", std::string(3000, 'x'), 0, {.PartialBytes = 952, .GarbageBlocks = 2}},
      {"empty", "", 0, {}},
      {"garbage only", garbage + garbage, 0, {.GarbageBlocks = 2}},
  };
  for (const auto& c : cases) {
    const std::string path = dir.Write("case.msr", c.bytes);
    TSkipped skipped;
    const auto all = ReadAll(path, &skipped);
    EXPECT_EQ(all.size(), c.samples) << c.what;
    EXPECT_EQ(skipped.PartialBytes, c.skipped.PartialBytes) << c.what;
    EXPECT_EQ(skipped.GarbageBlocks, c.skipped.GarbageBlocks) << c.what;
    EXPECT_EQ(skipped.BadSlots, c.skipped.BadSlots) << c.what;
    EXPECT_EQ(skipped.OutOfOrder, c.skipped.OutOfOrder) << c.what;
    TRecordingReader r;
    ASSERT_TRUE(r.Open(path));
    for (double at : {kT0 - 1, kT0 + 50 * kSecond, kT0 + 150 * kSecond, kT0 + 1e5}) r.ValueAt(at);  // no crash
  }
}

// A flipped bit in a block's first time loses that slot, not the block; and
// no value is made up across a slot the reader skipped.
TEST(ReaderTest, DamagedFirstTimeKeepsTheGoodSlotsAndBreaksTheInterpolation) {
  TTempDir dir;
  std::vector<TValueRecord> samples;
  for (int i = 0; i < 200; ++i) samples.push_back(Sample(i, static_cast<float>(i)));
  std::string bytes = ReadFile(Write(dir, samples));  // header, then 64 samples a block
  bytes[2 * 1024 + 7] ^= 0x20;  // sample 64: the exponent of its time
  const std::string path = dir.Write("flip.msr", bytes);
  TSkipped skipped;
  const auto all = ReadAll(path, &skipped);
  EXPECT_EQ(all.size(), 199u);
  EXPECT_EQ(skipped.BadSlots, 1);
  EXPECT_EQ(skipped.GarbageBlocks, 0);
  TRecordingReader r;
  ASSERT_TRUE(r.Open(path));
  struct {
    double at;
    float value;  // NaN expected when NaN
  } const cases[] = {{62.5, 62.5f}, {63.5, NAN}, {64.5, NAN}, {65, 65}, {65.5, 65.5f}, {150.5, 150.5f}};
  for (const auto& c : cases) {
    const float v = r.ValueAt(kT0 + c.at * kSecond);
    if (std::isnan(c.value))
      EXPECT_TRUE(std::isnan(v)) << c.at << " gave " << v;
    else
      EXPECT_NEAR(v, c.value, 1e-3) << c.at;
  }
  EXPECT_EQ(r.SampleAt(kT0 + 100.2 * kSecond).Value, 100.0f) << "the damaged block is found by the search";
}

// The descriptors open at a time; -1 when they cannot be counted.
int OpenDescriptors() {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != decltype(it)(); ++it) ++n;
  return ec ? -1 : n;
}

// A recording open for writing is locked against a second recorder, a link
// is never followed, and reading holds one descriptor (none for a
// read-only recording until it is read).
TEST(RecorderTest, OneWriterNoLinksAndOneDescriptor) {
  TTempDir dir;
  const std::string path = dir / "w.msr";
  {
    TRecorder first;
    ASSERT_TRUE(first.Open(path, {}));
    TRecorder second;
    EXPECT_FALSE(second.Open(path, {}));
    EXPECT_NE(second.Error().find("another recorder"), std::string::npos) << second.Error();
    first.Close();
    EXPECT_TRUE(second.Open(path, {})) << "free again once the first closed it";
  }
  const std::string precious = dir.Write("precious.txt", "keep me");
  std::filesystem::create_symlink(precious, dir / "link.msr");
  std::filesystem::create_symlink(dir / "nowhere.txt", dir / "dangling.msr");
  for (const char* name : {"link.msr", "dangling.msr"}) {
    TRecorder rec;
    EXPECT_FALSE(rec.Open(dir / name, {})) << name;
    EXPECT_NE(rec.Error().find("symbolic link"), std::string::npos) << rec.Error();
    EXPECT_FALSE(rec.OpenReadOnly(dir / name)) << name;
  }
  EXPECT_EQ(ReadFile(precious), "keep me");
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere.txt"));

  std::vector<TValueRecord> samples = {Sample(1, 1), Sample(2, 2)};
  const std::string recorded = Write(dir, samples);
  std::filesystem::permissions(recorded, std::filesystem::perms::owner_read);
  const int before = OpenDescriptors();
  {
    TRecorder writer;
    ASSERT_TRUE(writer.Open(dir / "x.msr", {}));
    EXPECT_EQ(writer.First().Time, 0.0);
    EXPECT_EQ(OpenDescriptors(), before + 1) << "the recorder reads through the descriptor it writes with";
  }
  std::vector<std::unique_ptr<TRecorder>> readers;
  for (int i = 0; i < 20; ++i) {
    readers.push_back(std::make_unique<TRecorder>());
    ASSERT_TRUE(readers.back()->OpenReadOnly(recorded)) << readers.back()->Error();
  }
  EXPECT_EQ(OpenDescriptors(), before) << "none until read";
  EXPECT_EQ(readers[0]->Last().Value, 2.0f);
  EXPECT_EQ(readers[0]->First().Value, 1.0f) << "a read-only file reads";
  EXPECT_EQ(readers[0]->Next().Value, 2.0f);
  EXPECT_EQ(OpenDescriptors(), before + 1);
  EXPECT_TRUE(readers[0]->Record(Sample(3, 3))) << "nothing written, nothing failed";
  readers.clear();
  EXPECT_EQ(ReadAll(recorded).size(), 2u);
}

TEST(RecorderTest, RecordingOnAfterAPartialBlockOverwritesIt) {
  TTempDir dir;
  const std::string path = dir.Write("p.msr", std::string(1024 + 300, '\x7f'));
  {
    TRecorder rec;
    ASSERT_TRUE(rec.Open(path, {}));
    rec.RequestStart();
    rec.Record(Sample(1, 1));
  }
  TSkipped skipped;
  EXPECT_EQ(ReadAll(path, &skipped).size(), 1u);
  EXPECT_EQ(skipped.GarbageBlocks, 1) << skipped.Text();
  EXPECT_EQ(skipped.PartialBytes, 0);
  EXPECT_EQ(ReadFile(path).size(), 3u * 1024);
}

TEST(ImportTest, GapsStartRunsAndSetTheDisplayRange) {
  TTempDir dir;
  const std::string path = dir / "i.msr";
  // 1 s apart, then a 6-hour gap, then 1 s apart, a 10 s gap (5 x), and one
  // sample before a 60 s gap (the next one starts a run).
  std::vector<TValueRecord> s = {Sample(0, 1),         Sample(1, 2),         Sample(2, 3),
                                 Sample(6 * 3600, 4),  Sample(6 * 3600 + 1, 5), Sample(6 * 3600 + 11, 6),
                                 Sample(6 * 3600 + 12, 7), Sample(6 * 3600 + 72, 8)};
  TRecorder rec;
  std::optional<TDisplayRange> range;
  ASSERT_TRUE(rec.ImportSamples(s, false, kImportSetRange, path, {}, &range)) << rec.Error();
  const auto all = ReadAll(path);
  ASSERT_EQ(all.size(), s.size());
  const std::vector<bool> starts = {true, false, false, true, false, true, false, true};
  for (size_t i = 0; i < all.size(); ++i)
    EXPECT_EQ((all[i].State & state::kFirstMark) != 0, starts[i]) << "sample " << i;
  EXPECT_TRUE(std::isnan(rec.ValueAt(kT0 + 3600 * kSecond))) << "inside the 6-hour gap";
  EXPECT_NEAR(rec.ValueAt(kT0 + 0.5 * kSecond), 1.5, 1e-4);
  ASSERT_TRUE(range);
  EXPECT_FLOAT_EQ(range->Min, 1 - 3.5f - 0.1f);
  EXPECT_FLOAT_EQ(range->Max, 8 + 3.5f + 0.1f);

  // Continuing: samples not after the last one are skipped; no new range.
  std::vector<TValueRecord> more = {Sample(6 * 3600 + 72, 99), Sample(6 * 3600 + 73, 9)};
  std::optional<TDisplayRange> range2;
  ASSERT_TRUE(rec.ImportSamples(more, true, kImportSetRange, path, {}, &range2));
  EXPECT_FALSE(range2);
  EXPECT_EQ(rec.ImportSkipped(), 1);
  rec.Close();
  const auto after = ReadAll(path);
  ASSERT_EQ(after.size(), s.size() + 1);
  EXPECT_EQ(after.back().Value, 9.0f);

  // Not continuing: a new file; the old one stays.
  const std::string path2 = dir / "j.msr";
  ASSERT_TRUE(rec.ImportSamples(more, false, 0, path2, {}));
  rec.Close();
  EXPECT_EQ(ReadAll(path2).size(), 2u);
  EXPECT_EQ(ReadAll(path).size(), s.size() + 1);
}

// A log whose clock was set back, sorted: the seconds it logged twice have
// equal times, and a fresh recording keeps every sample. Only a sample out
// of time order is skipped, and counted.
TEST(ImportTest, EqualTimesAreKeptAndWhatIsSkippedIsCounted) {
  TTempDir dir;
  const std::vector<TValueRecord> s = {Sample(0, 1), Sample(1, 2), Sample(1, 3), Sample(2, 4),
                                       Sample(2, 5), Sample(1, 6), Sample(3, 7)};
  TRecorder rec;
  ASSERT_TRUE(rec.ImportSamples(s, false, 0, dir / "e.msr", {})) << rec.Error();
  rec.Close();
  const auto all = ReadAll(dir / "e.msr");
  std::vector<float> values;
  for (const auto& r : all) values.push_back(r.Value);
  EXPECT_EQ(values, (std::vector<float>{1, 2, 3, 4, 5, 7}));
  EXPECT_EQ(rec.ImportSkipped(), 1);
}

TEST(ShortNameTest, TakesLettersAndDigitsOfTheDigest) {
  // SHA-1("abc") in Base64 is "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=".
  EXPECT_EQ(ShortName("abc", 12), "qzknkcggwq6p");
  EXPECT_EQ(ShortName("abc", 4), "qzkn");
}

}  // namespace
