// Loading Intel HEX firmware files: the file of TARVIO_BENCH_HEX (written
// by bench/run-hex.sh, the same file objcopy converts there) read and
// parsed into the 64 KiB image, and the parse alone over repeated loads of
// the text, in bytes of HEX text per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "firmware/HexImage.h"
#include "platform/Files.h"

namespace {

using namespace tarvio::firmware;

std::string HexFile() {
  const char* f = std::getenv("TARVIO_BENCH_HEX");
  return f ? f : "";
}

// The whole load as the upload does it: read the file, parse, image ready.
void BM_HexLoadFile(benchmark::State& state) {
  const std::string file = HexFile();
  THexImage image;
  if (file.empty() || !image.LoadFile(file)) {
    state.SkipWithError("TARVIO_BENCH_HEX does not name a loadable HEX file");
    return;
  }
  for (auto _ : state) {
    image.LoadFile(file);
    benchmark::DoNotOptimize(image.Bytes().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(tarvio::platform::ReadWholeFile(file)->size()));
}
BENCHMARK(BM_HexLoadFile)->Unit(benchmark::kMicrosecond);

// The parse of text already in memory.
void BM_HexParse(benchmark::State& state) {
  const auto text = tarvio::platform::ReadWholeFile(HexFile());
  THexImage image;
  if (!text || !image.Load(*text)) {
    state.SkipWithError("TARVIO_BENCH_HEX does not name a loadable HEX file");
    return;
  }
  for (auto _ : state) {
    image.Load(*text);
    benchmark::DoNotOptimize(image.Bytes().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text->size()));
}
BENCHMARK(BM_HexParse)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
