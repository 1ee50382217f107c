// Times one script: "compile SECONDS" and "run SECONDS" (best of the
// repetitions), then the result's display text.
#include <chrono>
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
  const int repeat = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  const bool compileOnly = argc > 3 && std::string(argv[3]) == "--compile-only";
  using Clock = std::chrono::steady_clock;
  double bestCompile = 1e9, bestRun = 1e9;
  std::string result;
  try {
    for (int i = 0; i < repeat; ++i) {
      script::TQXProgram program;
      auto t0 = Clock::now();
      program.LoadFromFile(file);
      auto t1 = Clock::now();
      bestCompile = std::min(bestCompile, std::chrono::duration<double>(t1 - t0).count());
      if (compileOnly) continue;
      const auto v = program.Run();
      auto t2 = Clock::now();
      bestRun = std::min(bestRun, std::chrono::duration<double>(t2 - t1).count());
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
