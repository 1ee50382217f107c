// A full menu read of the shipped simulated instruments over a paced
// pseudo-terminal: the transactions and bytes on the wire, the wall time,
// and the bound of exactly those transactions: their wire time (10 bits per
// character at the line rate) plus the pauses the line mandates (20 ms
// before each command while the kind of data output is not yet known).
// Tables read twice are counted from the transcript.
//
// A virtual machine loses the processor now and then for 1 to 50 ms (a
// thread that only spins sees such gaps too), which no program can avoid.
// Each read is therefore made several times and the best counts, and the
// turnarounds of over 1 ms are reported apart as stalls, with the ratio the
// read reaches without them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/CommMenuMemory.h"
#include "config/MenuReader.h"
#include "link/QXComm.h"
#include "sim/ImageMemory.h"
#include "sim/SimLine.h"

namespace {

using namespace tarvio;

// The idle time on the line beyond the usual turnaround: gaps between the
// end of a reply (or the start of the read) and the next request, and after
// the last reply, of over 1 ms.
struct TGaps {
  double stalls = 0;  // s, the part of long gaps beyond the median gap
  int count = 0;
};

TGaps LongGaps(const std::vector<sim::TTranscriptEntry>& transcript, double from, double to, uint32_t baud) {
  std::vector<double> gaps;
  double idleSince = from;
  for (const auto& e : transcript) {
    const double end = e.time + static_cast<double>(e.bytes.size()) * 10 / baud;
    if (e.toInstrument) gaps.push_back(e.time - idleSince);
    idleSince = end;
  }
  gaps.push_back(to - idleSince);
  std::vector<double> sorted = gaps;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted.empty() ? 0 : sorted[sorted.size() / 2];
  TGaps g;
  for (double gap : gaps)
    if (gap > 1e-3) {
      g.stalls += gap - median;
      ++g.count;
    }
  return g;
}

void ReadOverLine(benchmark::State& state, const char* profileName, uint32_t baud) {
  auto profile = sim::LoadProfile(std::string(TARVIO_SOURCE_DATA_DIR) + "/profiles/" + profileName + ".prof");
  profile.turbo.clear();  // the whole read at the rate under test
  double transactions = 0, bytes = 0, wireS = 0, pausedS = 0, twice = 0, items = 0;
  double bestRatio = 0, bestWall = 0, bestStalls = 0, bestStallCount = 0, bestCleanRatio = 0;
  for (auto _ : state) {
    const int runs = baud >= 57600 ? 5 : 3;  // the slow reads take long enough as they are
    for (int run = 0; run < runs; ++run) {
      sim::TSimLine line;
      line.AddInstrument(profile, profile.address);
      if (line.Start({true, "", ""}) != 0) {
        state.SkipWithError("no pseudo-terminal");
        return;
      }
      link::TQXComm comm;
      if (comm.Connect(line.Path(), baud, true, 0, profile.address, link::TDeviceMode::Standard) != 0) {
        state.SkipWithError(comm.LastError().c_str());
        return;
      }
      config::TCommMenuMemory memory(comm);
      config::TMenuReader reader(memory);
      reader.Base().SetPauseMs(0);
      line.ClearTranscript();
      const uint64_t pausedBefore = comm.Provider()->PausedMs();
      const double from = line.Elapsed();
      const auto start = std::chrono::steady_clock::now();
      config::StartMenuReading(reader, memory);
      const bool ok = reader.ReadWholeMenu();
      const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const double to = line.Elapsed();
      if (!ok) {
        state.SkipWithError("menu read failed");
        return;
      }
      const auto transcript = line.Transcript();
      transactions = bytes = 0;
      for (const auto& e : transcript) {
        transactions += e.toInstrument;
        bytes += static_cast<double>(e.bytes.size());
      }
      wireS = bytes * 10 / baud;
      pausedS = static_cast<double>(comm.Provider()->PausedMs() - pausedBefore) / 1000;
      const double bound = wireS + pausedS;
      // The pauses are idle time by design, not stalls.
      TGaps gaps = LongGaps(transcript, from, to, baud);
      gaps.stalls = std::max(0.0, gaps.stalls - pausedS);
      const auto readTwice = sim::TablesReadTwice(*line.Instruments()[0]->MenuImage(), sim::MemoryReads(transcript));
      twice = static_cast<double>(readTwice.size());
      items = reader.Items().ReadCount() + 1;
      if (std::getenv("MENU_BENCH_TRACE")) {
        for (const auto& t : readTwice)
          std::fprintf(stderr, "read twice: %s\n", t.c_str());
        for (size_t i = 0; i < transcript.size(); ++i)
          std::fprintf(stderr, "%9.4f %s %zu %.40s\n", transcript[i].time, transcript[i].toInstrument ? ">" : "<",
                       transcript[i].bytes.size(), transcript[i].bytes.c_str());
      }
      if (bound / wall > bestRatio) {
        bestRatio = bound / wall;
        bestWall = wall;
        bestStalls = gaps.stalls;
        bestStallCount = gaps.count;
        bestCleanRatio = bound / (wall - gaps.stalls);
      }
    }
    state.SetIterationTime(bestWall);
  }
  state.counters["items"] = items;
  state.counters["transactions"] = transactions;
  state.counters["wire_bytes"] = bytes;
  state.counters["wire_s"] = wireS;
  state.counters["paused_s"] = pausedS;
  state.counters["bound_s"] = wireS + pausedS;
  state.counters["wall_s"] = bestWall;
  state.counters["ratio"] = bestRatio;
  state.counters["stalls_s"] = bestStalls;
  state.counters["stall_count"] = bestStallCount;
  state.counters["ratio_without_stalls"] = bestCleanRatio;
  state.counters["tables_read_twice"] = twice;
  state.counters["runs"] = baud >= 57600 ? 5 : 3;
}

BENCHMARK_CAPTURE(ReadOverLine, uni_9600, "uni", 9600)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(ReadOverLine, uni_115200, "uni", 115200)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(ReadOverLine, thermometer_9600, "thermometer", 9600)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(ReadOverLine, thermometer_115200, "thermometer", 115200)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
