// A full menu read of the shipped simulated instruments over a paced
// pseudo-terminal: the transactions and bytes on the wire, the wall time,
// and the wire-time bound of exactly those transactions (10 bits per
// character at the line rate). Tables read twice are counted from the
// transcript.
#include <benchmark/benchmark.h>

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

std::vector<sim::TMemRead> MemoryReads(const std::vector<sim::TTranscriptEntry>& transcript) {
  std::vector<sim::TMemRead> reads;
  for (const auto& e : transcript) {
    const std::string& b = e.bytes;
    if (!e.toInstrument || b.size() < 11 || b[0] != '~' || b[3] != 'R') continue;
    const std::string fields = b.substr(4, b.find('\r') - 4);
    sim::TMemRead r;
    r.Address = static_cast<uint16_t>(std::strtoul(fields.substr(0, 4).c_str(), nullptr, 16));
    r.Type = static_cast<int>(std::strtoul(fields.substr(4, 2).c_str(), nullptr, 16));
    r.Count = fields.size() >= 8 ? static_cast<int>(std::strtoul(fields.substr(6, 2).c_str(), nullptr, 16)) : 1;
    if (fields.size() >= 8 && r.Count == 0) r.Count = 256;
    reads.push_back(r);
  }
  return reads;
}

void ReadOverLine(benchmark::State& state, const char* profileName, uint32_t baud) {
  auto profile = sim::LoadProfile(std::string(TARVIO_SOURCE_DATA_DIR) + "/profiles/" + profileName + ".prof");
  profile.turbo.clear();  // the whole read at the rate under test
  double transactions = 0, bytes = 0, boundS = 0, twice = 0, items = 0;
  for (auto _ : state) {
    sim::TSimLine line;
    line.AddInstrument(profile, profile.address);
    if (line.Start({true, "", ""}) != 0) {
      state.SkipWithError("no pseudo-terminal");
      return;
    }
    link::TQXComm comm;
    if (comm.Connect(line.Path(), baud, true, 0, profile.address, link::TDeviceMode::Standard) != 0) {
      state.SkipWithError(comm.LastError.c_str());
      return;
    }
    config::TCommMenuMemory memory(comm);
    config::TMenuReader reader(memory);
    reader.Base.PauseMs = 0;
    line.ClearTranscript();
    const auto start = std::chrono::steady_clock::now();
    config::StartMenuReading(reader, memory);
    const bool ok = reader.ReadWholeMenu();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok) {
      state.SkipWithError("menu read failed");
      return;
    }
    state.SetIterationTime(wall);
    const auto transcript = line.Transcript();
    transactions = bytes = 0;
    for (const auto& e : transcript) {
      transactions += e.toInstrument;
      bytes += static_cast<double>(e.bytes.size());
    }
    boundS = bytes * 10 / baud;
    twice = static_cast<double>(sim::TablesReadTwice(*line.Instruments()[0]->MenuImage(), MemoryReads(transcript)).size());
    items = reader.Items.ReadCount + 1;
    if (std::getenv("MENU_BENCH_TRACE")) {
      for (const auto& t : sim::TablesReadTwice(*line.Instruments()[0]->MenuImage(), MemoryReads(transcript)))
        std::fprintf(stderr, "read twice: %s\n", t.c_str());
      for (size_t i = 0; i < transcript.size(); ++i)
        std::fprintf(stderr, "%9.4f %s %zu %.40s\n", transcript[i].time, transcript[i].toInstrument ? ">" : "<",
                     transcript[i].bytes.size(), transcript[i].bytes.c_str());
    }
    state.counters["wall_s"] = wall;
    state.counters["ratio"] = boundS / wall;
  }
  state.counters["items"] = items;
  state.counters["transactions"] = transactions;
  state.counters["wire_bytes"] = bytes;
  state.counters["bound_s"] = boundS;
  state.counters["tables_read_twice"] = twice;
}

BENCHMARK_CAPTURE(ReadOverLine, uni_9600, "uni", 9600)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(ReadOverLine, uni_115200, "uni", 115200)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(ReadOverLine, thermometer_9600, "thermometer", 9600)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(ReadOverLine, thermometer_115200, "thermometer", 115200)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
