// The menu jobs that hold the turbo rate, over a paced pseudo-terminal at
// 9600 Bd with the uni instrument's turbo rates available:
// - a full read with the turbo held for the whole read, against the same
//   read switching the turbo on and off around each long block (as before
//   the hold): wall time, transactions, turbo switches;
// - storing every setting the PC may change (menu store --all): wall time
//   against the bound of exactly the transactions it sent (their wire time
//   at the rate each crossed the line, plus the pauses the line mandates),
//   and the transactions by kind, so that one the passes do not need shows.
// Each job runs several times and the best counts (a virtual machine loses
// the processor now and then).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "config/CommMenuMemory.h"
#include "config/CommStoreLink.h"
#include "config/ConfigFile.h"
#include "config/MenuReader.h"
#include "config/SessionConfig.h"
#include "config/Storing.h"
#include "link/QXComm.h"
#include "sim/SimLine.h"

namespace {

using namespace tarvio;

constexpr uint32_t kBaud = 9600;
constexpr int kRuns = 3;

// A menu memory that does not hold the turbo: each long block read
// switches it on and off by itself, as reads did before the hold.
class TUnheldMemory : public config::TCommMenuMemory {
 public:
  using TCommMenuMemory::TCommMenuMemory;
  void HoldTurbo(bool) override {}
};

struct TRig {
  sim::TSimLine line;
  link::TQXComm comm;
  bool ok = false;
  TRig() {
    const auto profile = sim::LoadProfile(std::string(TARVIO_SOURCE_DATA_DIR) + "/profiles/uni.prof");
    line.AddInstrument(profile, profile.address);
    ok = line.Start({true, "", ""}) == 0 &&
         comm.Connect(line.Path(), kBaud, true, 0, profile.address, link::TDeviceMode::Standard) == 0;
  }
};

// The kind of a request: its command letter ("p", "W", "o", "d", "R", "t",
// "a", "#"), for the table of what a job sent.
std::string Kind(const std::string& frame) {
  if (frame.size() < 4) return "?";
  if (frame[0] == '#') return "#" + frame.substr(3, 2);
  return std::string(1, frame[3]);
}

void Read(benchmark::State& state, bool held) {
  double best = 1e9, transactions = 0, switches = 0, turboRequests = 0;
  for (auto _ : state) {
    for (int run = 0; run < kRuns; ++run) {
      TRig rig;
      if (!rig.ok) {
        state.SkipWithError("no line");
        return;
      }
      TUnheldMemory unheld(rig.comm);
      config::TCommMenuMemory heldMemory(rig.comm);
      config::TCommMenuMemory& memory = held ? heldMemory : unheld;
      config::TMenuReader reader(memory);
      reader.Base().SetPauseMs(0);
      rig.line.ClearTranscript();
      const auto start = std::chrono::steady_clock::now();
      config::StartMenuReading(reader, memory);
      if (!reader.ReadWholeMenu()) {
        state.SkipWithError("menu read failed");
        return;
      }
      const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (wall < best) {
        best = wall;
        transactions = switches = turboRequests = 0;
        for (const auto& e : rig.line.Transcript()) {
          if (!e.toInstrument) continue;
          ++transactions;
          if (e.bytes.size() == 7 && e.bytes[3] == 't' && e.bytes[4] == '0') ++switches;  // not the probes (8X)
          if (e.rate > kBaud) ++turboRequests;
        }
      }
    }
    state.SetIterationTime(best);
  }
  state.counters["wall_s"] = best;
  state.counters["transactions"] = transactions;
  state.counters["turbo_switches"] = switches;
  state.counters["at_turbo"] = turboRequests;
}

// tarvio config export --menu: the product number, the whole menu read with
// the turbo held, and the file written; against the held read above.
class TReaderSession : public config::TConfigSession {
 public:
  TReaderSession(config::TMenuReader& reader, link::TQXComm& comm) : reader_(reader), comm_(comm) {}
  config::TMItemList& Items() override { return reader_.Items(); }
  config::TConfigKind Kind() const override { return config::TConfigKind::Connected; }
  std::string Identification() const override { return comm_.Identification(); }
  void RefreshItem(config::TMItem& item) override { reader_.RefreshItem(item, 0); }

 private:
  config::TMenuReader& reader_;
  link::TQXComm& comm_;
};

void ExportMenu(benchmark::State& state) {
  double best = 1e9, transactions = 0;
  const std::string file = "/tmp/tarvio-bench-export-" + std::to_string(::getpid()) + ".qxx";
  for (auto _ : state) {
    for (int run = 0; run < kRuns; ++run) {
      TRig rig;
      if (!rig.ok) {
        state.SkipWithError("no line");
        return;
      }
      config::TCommMenuMemory memory(rig.comm);
      config::TMenuReader reader(memory);
      reader.Base().SetPauseMs(0);
      rig.line.ClearTranscript();
      const auto start = std::chrono::steady_clock::now();
      std::string product;
      rig.comm.ReadProductNumber(product);
      config::StartMenuReading(reader, memory);
      TReaderSession session(reader, rig.comm);
      if (!reader.ReadWholeMenu() || !config::ExportConfiguration(session, file, config::cfg_part::Menu)) {
        state.SkipWithError("export failed");
        return;
      }
      const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (wall < best) {
        best = wall;
        transactions = 0;
        for (const auto& e : rig.line.Transcript()) transactions += e.toInstrument ? 1 : 0;
      }
    }
    state.SetIterationTime(best);
  }
  std::remove(file.c_str());
  state.counters["wall_s"] = best;
  state.counters["transactions"] = transactions;
}

void StoreAll(benchmark::State& state) {
  double bestRatio = 0, bestWall = 0, bestBound = 0, transactions = 0, written = 0, medianGap = 0, bestStalls = 0, bestClean = 0;
  std::map<std::string, double> kinds;
  for (auto _ : state) {
    for (int run = 0; run < kRuns; ++run) {
      TRig rig;
      if (!rig.ok) {
        state.SkipWithError("no line");
        return;
      }
      // The session's configuration and its one store sequence, as the
      // command line and the desktop program store.
      config::TSessionConfig cfg;
      cfg.AttachInstrument(rig.comm);
      if (!cfg.StartReading()) {
        state.SkipWithError("no menu");
        return;
      }
      cfg.Reader()->Base().SetPauseMs(0);
      if (cfg.ReadWholeMenu() != config::TMenuRead::Complete) {
        state.SkipWithError("menu read failed");
        return;
      }
      config::TMenuStorer& storer = *cfg.Storer();
      storer.MarkAllForStoring();
      rig.line.ClearTranscript();
      const uint64_t pausedBefore = rig.comm.Provider()->PausedMs();
      const auto start = std::chrono::steady_clock::now();
      if (const config::TStoreRun stored = cfg.Store(nullptr, nullptr); !stored.ok) {
        state.SkipWithError(stored.failure.c_str());
        return;
      }
      const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      double wire = 0, idleSince = -1;
      bool afterSwitch = false;  // the gap after a turbo switch is its mandated pause
      std::map<std::string, double> k;
      std::vector<double> gaps;
      double n = 0;
      for (const auto& e : rig.line.Transcript()) {
        const double t = static_cast<double>(e.bytes.size()) * 10 / (e.rate ? e.rate : kBaud);
        wire += t;
        // The idle line between one frame's end and the next frame's start.
        if (idleSince >= 0 && !afterSwitch) gaps.push_back(std::max(0.0, e.time - idleSince));
        afterSwitch = e.toInstrument && e.bytes.size() == 7 && e.bytes[3] == 't';
        if (std::getenv("STORE_BENCH_TRACE"))
          std::fprintf(stderr, "%.4f gap %.1f ms before %s %.20s\n", e.time, (e.time - std::max(idleSince, 0.0)) * 1000, e.toInstrument ? ">" : "<",
                       e.bytes.c_str());
        idleSince = e.time + t;
        if (e.toInstrument) {
          ++n;
          ++k[Kind(e.bytes)];
        }
      }
      const double bound = wire + static_cast<double>(rig.comm.Provider()->PausedMs() - pausedBefore) / 1000;
      std::vector<double> sorted = gaps;
      std::sort(sorted.begin(), sorted.end());
      const double median = sorted.empty() ? 0 : sorted[sorted.size() / 2];
      // Turnarounds of over 1 ms beyond the usual one: the machine took the
      // processor away (the pause after a turbo switch is not counted).
      double stalls = 0;
      for (double g : gaps)
        if (g > 1e-3) stalls += g - median;
      if (bound / wall > bestRatio) {
        bestRatio = bound / wall;
        medianGap = median;
        bestStalls = stalls;
        bestClean = bound / (wall - stalls);
        bestWall = wall;
        bestBound = bound;
        transactions = n;
        kinds = k;
        written = static_cast<double>(storer.Written().size());
      }
    }
    state.SetIterationTime(bestWall);
  }
  state.counters["wall_s"] = bestWall;
  state.counters["bound_s"] = bestBound;
  state.counters["ratio"] = bestRatio;
  state.counters["transactions"] = transactions;
  state.counters["items_written"] = written;
  state.counters["median_gap_ms"] = medianGap * 1000;
  state.counters["stalls_s"] = bestStalls;
  state.counters["ratio_without_stalls"] = bestClean;
  for (const auto& [kind, count] : kinds) state.counters["kind_" + kind] = count;
}

BENCHMARK_CAPTURE(Read, uni_9600_turbo_per_block, false)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(Read, uni_9600_turbo_held, true)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(ExportMenu)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(StoreAll)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
