// The script compiler and interpreter: any text is compiled, and what
// compiles runs with a bound on statements, time and memory. Compile and
// run-time errors are the expected outcome of most inputs.
#include <new>

#include "FuzzSupport.h"
#include "core/Errors.h"
#include "script/Program.h"

namespace {

constexpr size_t kMaxInput = 64 * 1024;
constexpr int kMaxSteps = 20000;
constexpr int kMaxRunMs = 1000;
// Small enough that copying arrays up to it stays well inside the time-out
// under the sanitizers; larger ones end in the script's "Out of memory".
constexpr size_t kBudget = size_t(64) << 20;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvio::fuzz::PrepareFolders();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvio;
  if (size > kMaxInput) return 0;
  fuzz::TMemoryBudget budget(kBudget);
  script::TQXProgram program;
  int steps = 0;
  program.SetOnStep([&steps](script::TQXProgram& p) {
    if (++steps > kMaxSteps) p.Stop();
  });
  // Constants may call user functions while compiling: the bound holds
  // from the start.
  fuzz::TStopAfter watch(kMaxRunMs, [&program] { program.Stop(); });
  try {
    program.LoadFromString(fuzz::Text(data, size));
  } catch (const core::EQXError&) {
    return 0;
  }
  try {
    program.Run();
  } catch (const core::EQXError&) {
  }
  program.ListingText();
  return 0;
}
