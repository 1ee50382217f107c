// Single expressions (computed sessions and user channels): compiled and
// evaluated both ways, with names resolved by the host.
#include "FuzzSupport.h"
#include "core/Errors.h"
#include "script/Program.h"

namespace {

constexpr size_t kMaxInput = 4096;
constexpr int kMaxRunMs = 1000;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvio::fuzz::PrepareFolders();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvio;
  if (size > kMaxInput) return 0;
  fuzz::TMemoryBudget budget(fuzz::kDefaultBudget);
  script::TQXProgram program;
  // Names of one letter have a value, as session values ("A1") would.
  program.SetOnGetName([](const std::string& name, script::TValue& value) {
    if (name.size() > 2) return false;
    value = name.size() == 1 ? script::TValue::Float(1.5) : script::TValue::Str(name);
    return true;
  });
  fuzz::TStopAfter watch(kMaxRunMs, [&program] { program.Stop(); });
  try {
    program.CompileExpression(fuzz::Text(data, size));
  } catch (const core::EQXError&) {
    return 0;
  }
  for (bool toNumber : {false, true}) {
    try {
      program.EvaluateExpression(toNumber);
    } catch (const core::EQXError&) {
    }
  }
  return 0;
}
