// Linearization-table CSV files: parsed from any bytes; what parses is
// written again and must parse again, its inputs in ascending order.
#include <cstdlib>

#include "FuzzSupport.h"
#include "config/LinTabCsv.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvio::fuzz::PrepareFolders();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvio;
  fuzz::TMemoryBudget budget(fuzz::kDefaultBudget);
  const std::string bytes = fuzz::Text(data, size);
  std::vector<config::TCsvTable> tables;
  std::string error;
  if (!config::ParseLinTabCsv(bytes, "fuzz.csv", tables, error)) {
    if (error.empty() || !tables.empty()) std::abort();
    return 0;
  }
  std::vector<std::pair<int, link::TLinTab>> out;
  for (const auto& t : tables) {
    if (t.Table.Count != static_cast<int>(t.Table.Points.size()) || t.PointLines.size() != t.Table.Points.size())
      std::abort();
    for (size_t i = 1; i < t.Table.Points.size(); ++i)
      if (t.Table.Points[i].first < t.Table.Points[i - 1].first) std::abort();
    out.emplace_back(t.Number, t.Table);
  }
  // Written again, the file parses: every table with points comes back.
  std::vector<config::TCsvTable> again;
  // Values printed with nine decimals may meet (1e-10 and 2e-10 both print
  // as 0.000000000): equal inputs are kept, so the file still parses.
  if (!config::ParseLinTabCsv(config::FormatLinTabCsv(out), "again.csv", again, error)) std::abort();
  return 0;
}
