// FindDevice over a description database of 10,000 devices: the prefix
// index against a linear scan that compares every device's prefixes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "config/Qxdb.h"

namespace {

using namespace tarvio;

// Identifications of 26 characters; devices by prefixes of 5, 12, 19 and 22
// characters of them, as a real database holds families and single types.
std::string Identification(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "QX%04d  T%03d  V%d.%02d SN%04d", i % 2500, i % 997, i % 7, i % 89, i);
  return std::string(buf).substr(0, 26);
}

struct TBenchDb {
  config::TQxdb Db;
  std::vector<std::string> Ids;
  explicit TBenchDb(int devices) {
    std::string xml = "<QXDB>\n";
    const size_t lengths[] = {5, 12, 19, 22};
    for (int i = 0; i < devices; ++i) {
      const std::string id = Identification(i);
      Ids.push_back(id);
      xml += "<Device QXID=\"" + id.substr(0, lengths[i % 4]) + "\"><Menu><I0001 Name=\"A\"/></Menu>"
             "<MaxMenuIndex>1</MaxMenuIndex></Device>\n";
    }
    xml += "</QXDB>\n";
    Db.LoadFromBytes(xml, "bench.xml");
  }
};

TBenchDb& Bench() {
  static TBenchDb db(10000);
  return db;
}

void BM_FindDevice_Indexed(benchmark::State& state) {
  auto& b = Bench();
  size_t i = 0, found = 0;
  for (auto _ : state) {
    const config::TQxdbData d = b.Db.FindDevice(b.Ids[i++ % b.Ids.size()]);
    found += d.Menu ? 1 : 0;
    benchmark::DoNotOptimize(d);
  }
  if (found != static_cast<size_t>(state.iterations())) state.SkipWithError("a device was not found");
}
BENCHMARK(BM_FindDevice_Indexed)->Unit(benchmark::kMicrosecond);

// Loading the database and building its index.
void BM_Load_10000Devices(benchmark::State& state) {
  auto& b = Bench();
  std::string xml = "<QXDB>\n";
  for (const std::string& id : b.Ids) xml += "<Device QXID=\"" + id.substr(0, 19) + "\"><Menu/></Device>\n";
  xml += "</QXDB>\n";
  for (auto _ : state) {
    config::TQxdb db;
    benchmark::DoNotOptimize(db.LoadFromBytes(xml, "bench.xml"));
  }
}
BENCHMARK(BM_Load_10000Devices)->Unit(benchmark::kMillisecond);

void BM_FindDevice_LinearScan(benchmark::State& state) {
  auto& b = Bench();
  size_t i = 0;
  for (auto _ : state) {
    const config::TQxdbData d = b.Db.FindDeviceLinear(b.Ids[i++ % b.Ids.size()]);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_FindDevice_LinearScan)->Unit(benchmark::kMicrosecond);

// A search right after an edit that added a device (200 devices added to
// the 10,000): the index takes the new device in place.
void BM_FindDevice_AfterEdit(benchmark::State& state) {
  auto& b = Bench();
  int added = 0;
  for (auto _ : state) {
    state.PauseTiming();
    b.Db.OpenDevice("ADDED " + std::to_string(added++));
    state.ResumeTiming();
    benchmark::DoNotOptimize(b.Db.FindDevice(b.Ids[1]));
  }
}
BENCHMARK(BM_FindDevice_AfterEdit)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
