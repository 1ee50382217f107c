// A full menu read of the shipped simulated menus over their memory images:
// the commands and reply characters it needs (the counters) and the time the
// reader itself takes without a line. With the line's pacing the wire-time
// bound is the reply characters at the baud rate.
#include <benchmark/benchmark.h>

#include <string>

#include "sim/ImageMemory.h"
#include "sim/MenuImage.h"

namespace {

void ReadMenu(benchmark::State& state, const char* file, bool blockReads) {
  const auto decl = tarvio::sim::LoadMenuDecl(std::string(TARVIO_SOURCE_DATA_DIR) + "/menus/" + file);
  tarvio::sim::TMenuReadCost cost;
  for (auto _ : state) {
    cost = tarvio::sim::CountMenuReads(decl, blockReads);
    benchmark::DoNotOptimize(cost);
  }
  state.counters["items"] = cost.Items;
  state.counters["transactions"] = cost.Transactions;
  state.counters["block_reads"] = cost.BlockReads;
  state.counters["single_reads"] = cost.SingleReads;
  state.counters["bytes"] = static_cast<double>(cost.BytesRead);
  state.counters["reply_chars"] = static_cast<double>(cost.ReplyCharacters);
  state.counters["tables_read_twice"] = cost.TablesReadTwice;
}

BENCHMARK_CAPTURE(ReadMenu, uni_gen2, "uni-process-indicator.menu", true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ReadMenu, thermometer_gen1, "thermometer-gen1.menu", true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ReadMenu, thermometer_gen1_single, "thermometer-gen1.menu", false)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
