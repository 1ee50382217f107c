// Times one script: "compile SECONDS" and "run SECONDS" (processor time,
// best of the repetitions, as Lua's os.clock and Python's process_time
// measure it), then the result's display text.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/Errors.h"
#include "script/Program.h"

int main(int argc, char** argv) {
  using namespace tarvio;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [REPEAT] [--compile-only]\n", argv[0]);
    return 2;
  }
  const std::string file = argv[1];
  // A REPEAT below 1, or one that is not a number (atoi gives 0), is raised to 1, so the loop runs
  // at least once and bestCompile is always set.
  const int repeat = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  // The flag is only recognised as the third argument, so a REPEAT must come before it.
  const bool compileOnly = argc > 3 && std::string(argv[3]) == "--compile-only";
  // Process processor time, so time spent waiting or descheduled does not count.
  auto now = [] {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
  };
  double bestCompile = 1e9, bestRun = 1e9;
  std::string result;
  try {
    for (int i = 0; i < repeat; ++i) {
      // A new program each repetition, so every load compiles from scratch.
      script::TQXProgram program;
      const double t0 = now();
      program.LoadFromFile(file);
      const double t1 = now();
      bestCompile = std::min(bestCompile, t1 - t0);
      // In compile-only mode bestRun stays 1e9, but it is then never printed.
      if (compileOnly) continue;
      const auto v = program.Run();
      const double t2 = now();
      bestRun = std::min(bestRun, t2 - t1);
      result = script::DisplayText(v);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::printf("compile %.6f\n", bestCompile);
  if (!compileOnly) std::printf("run %.6f\nresult %s\n", bestRun, result.c_str());
  return 0;
}
