// The measurement table's page building over recordings of 1,000,000
// samples each: the first page, a page deep into the recording (read from
// its start), a maximal page and an interpolated page. Prints the rows and
// the wall time of each, the best of three.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "measure/Export.h"
#include "measure/MeasurementTable.h"

using namespace tarvio::measure;

namespace {

// Times are day counts, so one second is 1/86400 of a day. Sample 86400 lies exactly one day after
// t0.
constexpr double kSecond = 1.0 / 86400.0;

template <class F>
double BestMs(F&& f) {
  // The fastest of three runs counts, so one run slowed by the machine does not show.
  double best = 1e300;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  // Arguments that are not numbers give 0 through atoi.
  const int samples = argc > 1 ? std::atoi(argv[1]) : 1000000;
  const int columns = argc > 2 ? std::atoi(argv[2]) : 4;
  const std::string dir = (std::filesystem::temp_directory_path() / "tarvio-table-bench").string();
  std::filesystem::create_directories(dir);
  const double t0 = JoinDayCount({2026, 3, 1, 0, 0, 0, 0});
  std::vector<std::unique_ptr<TRecorder>> recorders;
  std::vector<TRecordingReader*> readers;
  for (int c = 0; c < columns; ++c) {
    // Column c holds (i + c) % 1000, so the columns differ. Sample 5 of column 2 is 7.
    std::vector<TValueRecord> s(samples);
    for (int i = 0; i < samples; ++i) {
      s[i].Time = t0 + i * kSecond;
      s[i].Value = static_cast<float>((i + c) % 1000);
      s[i].State = state::kValid;
    }
    // The recorders live on the heap, so growing the vector moves only the pointers. The recorders
    // whose readers the table uses stay where they are.
    recorders.push_back(std::make_unique<TRecorder>());
    if (!recorders.back()->ImportSamples(s, false, 0, dir + "/c" + std::to_string(c) + ".msr", {})) {
      std::fprintf(stderr, "cannot write the recordings: %s\n", recorders.back()->Error().c_str());
      return 1;
    }
    readers.push_back(&recorders.back()->Reader());
  }
  struct Case {
    const char* name;
    std::int32_t flags;
    double fromSeconds;
  };
  // One sample a second, so fromSeconds also counts samples. With 1,000,000 samples, samples * 0.9
  // starts the page at sample 900,000, which is read from the recording's start.
  const Case cases[] = {{"first page (100000 rows)", tableflag::kPageByCount, 0},
                        {"page at 90 % (100000 rows)", tableflag::kPageByCount, samples * 0.9},
                        {"maximal page", 0, 0},
                        {"interpolated, 100000 rows", tableflag::kInterpolated | tableflag::kPageByCount, samples * 0.5}};
  std::printf("%d samples x %d recordings\n", samples, columns);
  for (const Case& c : cases) {
    TMsrViewParams p;
    p.TableFlags = c.flags;
    std::size_t rows = 0;
    // Each of the three timed runs builds the page with a new builder over the same readers.
    const double ms = BestMs([&] {
      TTableBuilder b(p, readers);
      rows = b.BuildPage(t0 + c.fromSeconds * kSecond).Rows();
    });
    std::printf("%-28s %9zu rows %9.1f ms\n", c.name, rows, ms);
  }
  // The recordings are only needed for this run and are deleted at the end.
  std::filesystem::remove_all(dir);
  return 0;
}
