// The graph sampler over 10 recordings of 100,000 samples each at 1500
// columns: a cold sampling of the whole recordings, a window that follows
// the end (a few new samples per frame), and a window that moves back a
// little per frame, beside the bound of simply reading every record once.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "measure/Generator.h"
#include "measure/GraphSampling.h"
#include "measure/Recorder.h"

namespace {

using namespace tarvio::measure;

constexpr int kCurves = 10;
constexpr int kSamples = 100000;
constexpr int kColumns = 1500;
constexpr int kPeriodMs = 100;
constexpr double kStart = 46000.0;
constexpr double kPeriodDays = kPeriodMs / 1000.0 / kSecondsPerDay;
constexpr double kSpan = kSamples * kPeriodDays;

// The recordings, written once into a temporary folder.
const std::vector<std::string>& Files() {
  static std::vector<std::string> files = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "tarvio-graph-bench-XXXXXX").string();
    if (!mkdtemp(dir.data())) std::abort();
    std::vector<std::string> out;
    for (int i = 0; i < kCurves; ++i) {
      TGeneratorOptions g;
      g.Count = kSamples;
      g.MinPeriodMs = g.MaxPeriodMs = kPeriodMs;
      g.Start = kStart;
      g.Seed = static_cast<std::uint64_t>(i + 1);
      g.Curve = i % 2 ? TCurve::Random : TCurve::Sine;
      const std::string path = dir + "/c" + std::to_string(i) + ".msr";
      TRecorder r;
      if (!r.Open(path, TRecordingHeader{kStart, "S", "TEST", "1X"})) std::abort();
      r.RequestStart();
      for (const TValueRecord& s : GenerateSamples(g)) r.Record(s);
      r.Close();
      out.push_back(path);
    }
    // Removed at exit (the folder's name outlives the static vector).
    static const std::string* folder = new std::string(dir);
    std::atexit([] { std::filesystem::remove_all(*folder); });
    return out;
  }();
  return files;
}

// The bound: every record of the 10 files read once, nothing else done.
void BM_ReadRecordsOnce(benchmark::State& state) {
  for (auto _ : state) {
    double sum = 0;
    for (const std::string& f : Files()) {
      TRecordingReader reader;
      reader.Open(f);
      for (TValueRecord r = reader.First(); r.Time != 0; r = reader.Next()) sum += r.Value;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kCurves * kSamples);
}
BENCHMARK(BM_ReadRecordsOnce)->Unit(benchmark::kMillisecond);

// The first drawing: new samplers, the whole recordings in the window.
void BM_SampleCold(benchmark::State& state) {
  for (auto _ : state) {
    size_t columns = 0;
    for (const std::string& f : Files()) {
      TCurveSampler s;
      s.Open(f);
      columns += s.Sample(kStart, kStart + kSpan, kColumns).size();
    }
    benchmark::DoNotOptimize(columns);
  }
  state.SetItemsProcessed(state.iterations() * kCurves * kSamples);
}
BENCHMARK(BM_SampleCold)->Unit(benchmark::kMillisecond);

// A frame while the window follows the end: 10 samples newer per frame
// (the recordings are read up to a moving end, as while they grow).
void BM_SampleFollowEnd(benchmark::State& state) {
  std::vector<std::unique_ptr<TCurveSampler>> samplers;
  for (const std::string& f : Files()) {
    samplers.push_back(std::make_unique<TCurveSampler>());
    samplers.back()->Open(f);
  }
  const double window = kSpan / 2;
  double end = kStart + window;
  std::int64_t read = 0;
  for (auto _ : state) {
    end += 10 * kPeriodDays;
    if (end > kStart + kSpan) end = kStart + window;
    for (auto& s : samplers) {
      benchmark::DoNotOptimize(s->Sample(end - window, end, kColumns).size());
      read += s->Stats().SamplesRead;
    }
  }
  state.counters["samples_read_per_frame"] = benchmark::Counter(static_cast<double>(read) / state.iterations());
}
BENCHMARK(BM_SampleFollowEnd)->Unit(benchmark::kMicrosecond);

// A frame while the user scrolls back: the window moves back by a
// thousandth of its span per frame.
void BM_SampleScrollBack(benchmark::State& state) {
  std::vector<std::unique_ptr<TCurveSampler>> samplers;
  for (const std::string& f : Files()) {
    samplers.push_back(std::make_unique<TCurveSampler>());
    samplers.back()->Open(f);
  }
  const double window = kSpan / 2;
  double end = kStart + kSpan;
  std::int64_t read = 0;
  for (auto _ : state) {
    end -= window / 1000;
    if (end < kStart + window) end = kStart + kSpan;
    for (auto& s : samplers) {
      benchmark::DoNotOptimize(s->Sample(end - window, end, kColumns).size());
      read += s->Stats().SamplesRead;
    }
  }
  state.counters["samples_read_per_frame"] = benchmark::Counter(static_cast<double>(read) / state.iterations());
}
BENCHMARK(BM_SampleScrollBack)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
