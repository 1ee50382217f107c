// Lookup speed of the menu-text and RS-function databases against a plain
// scan of the file's lines (what a reader without an index would do), and
// the cost of the number text and enabled-items text.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "config/DbText.h"
#include "config/MenuItem.h"
#include "config/NumberText.h"
#include "config/RsDb.h"
#include "config/TextDb.h"
#include "platform/Files.h"

namespace {

using namespace tarvio::config;

const std::string kMenu = std::string(TARVIO_BUILD_DATA_DIR) + "/Tarvio_Menu.ini";

// A text database of n rows with distinct keys.
std::string SyntheticMenu(int n) {
  std::string text = "h\nh\nh\nh\n";
  char buf[160];
  for (int i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "X=GROUP%d:ITEM%d;;;;;;;;;;;;;;Text %d;Hint %d;Text %d;Hint %d;;;;\n", i % 50, i, i,
                  i, i, i);
    text += buf;
  }
  return text;
}

void BM_TranslateTitle_Indexed(benchmark::State& state) {
  TTextDb db;
  db.LoadFromBytes(SyntheticMenu(static_cast<int>(state.range(0))), "bench.ini");
  unsigned i = 0;
  for (auto _ : state) {
    // Stepping by 7919 modulo n scatters the lookups over the rows instead of walking them in
    // order; with n = 2000, i = 1 gives k = 1919 and i = 2 gives 1838, and the unsigned product
    // wraps rather than overflowing.
    const int k = static_cast<int>((i++ * 7919u) % static_cast<unsigned>(state.range(0)));
    // Group k % 50 matches the row written with i % 50, so every key looked up exists.
    benchmark::DoNotOptimize(db.TranslateTitle("GROUP" + std::to_string(k % 50), "ITEM" + std::to_string(k), 0, 0, 1));
  }
}
BENCHMARK(BM_TranslateTitle_Indexed)->Arg(2000);

void BM_TranslateTitle_LinearScan(benchmark::State& state) {
  // The text is split once, outside the timed loop, so only the scan is measured.
  const std::vector<std::string> lines = SplitLines(SyntheticMenu(static_cast<int>(state.range(0))));
  unsigned i = 0;
  for (auto _ : state) {
    const int k = static_cast<int>((i++ * 7919u) % static_cast<unsigned>(state.range(0)));
    const std::string key = FoldCase("GROUP" + std::to_string(k % 50) + ":ITEM" + std::to_string(k));
    std::string text;
    // The scan stops at the first matching key, so on average it reads about half of the rows.
    for (size_t l = 4; l < lines.size(); ++l) {
      const auto c = SplitValueColumns(lines[l]);
      if (!c.empty() && FoldCase(c[0]) == key) {
        text = c[16];
        break;
      }
    }
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_TranslateTitle_LinearScan)->Arg(2000);

void BM_LoadShippedMenu(benchmark::State& state) {
  const auto bytes = tarvio::platform::ReadWholeFile(kMenu).value_or("");
  for (auto _ : state) {
    TTextDb db;
    benchmark::DoNotOptimize(db.LoadFromBytes(bytes, "Tarvio_Menu.ini"));
  }
}
BENCHMARK(BM_LoadShippedMenu);

void BM_FindRs(benchmark::State& state) {
  std::string text = "h\nh\n";
  char buf[96];
  for (int i = 0; i < 2000; ++i) {
    // The third column's number is unique per row, while the padded QX column repeats every 40
    // rows.
    std::snprintf(buf, sizeof buf, "R=%.2X;d;M:P%d;QX%.3d       ;In\n", i & 0xFF, i, i % 40);
    text += buf;
  }
  TRsdb db;
  db.LoadFromBytes(text, "bench.ini");
  unsigned i = 0;
  for (auto _ : state) {
    const int k = static_cast<int>((i++ * 7919u) % 2000u);
    std::snprintf(buf, sizeof buf, "QX%.3d       V1.00", k % 40);
    benchmark::DoNotOptimize(db.FindRs(buf, "M:P" + std::to_string(k)));
  }
}
BENCHMARK(BM_FindRs);

void BM_NumberText(benchmark::State& state) {
  double v = 0.000123;
  for (auto _ : state) {
    benchmark::DoNotOptimize(NumberText(v));
    // The value grows by about 37% per step and restarts above 1e9, so every magnitude from 1e-4
    // up is formatted.
    v = v * 1.37 + 0.1;
    if (v > 1e9) v = 0.000123;
  }
}
BENCHMARK(BM_NumberText);

void BM_EnabledItemsText(benchmark::State& state) {
  TMItem item;
  item.SetFunctionType(FnType::List);
  item.List().ListRef = 0x81;
  item.List().Entries.resize(256);
  // Every third of the 256 entries is enabled: 0, 3, …, 255, which is 86 entries.
  for (size_t i = 0; i < item.List().Entries.size(); i += 3) item.List().Entries[i].Tag = kEntryEnabled;
  for (auto _ : state) {
    const std::string text = EnabledItemsText(item);
    // The text is parsed back in the same iteration, so the time covers both directions.
    ParseEnabledItems(item, text);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_EnabledItemsText);

}  // namespace

BENCHMARK_MAIN();
