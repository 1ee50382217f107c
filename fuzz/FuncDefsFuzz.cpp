// The script-function definitions "FuncDefs.qxsc": the first byte chooses
// what the rest is: 0 a user's file, 1 a maker's file (deciphered and
// checked, then compiled as the definitions are), 2 the plain definitions
// text compiled as a library.
#include "FuzzSupport.h"
#include "config/FuncDefs.h"
#include "core/Errors.h"
#include "script/Program.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvio::fuzz::PrepareFolders();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvio;
  if (size < 1 || size > 256 * 1024) return 0;
  fuzz::TMemoryBudget budget(fuzz::kDefaultBudget);
  const int mode = data[0] % 3;
  std::string text = fuzz::Text(data + 1, size - 1);
  if (mode < 2) {
    try {
      text = config::DecipherDefinitions(text, "FuncDefs.qxsc", mode == 1);
    } catch (const core::EQXError&) {
      return 0;
    }
    // What deciphers enciphers back to a file that deciphers the same.
    if (config::DecipherDefinitions(config::EncipherDefinitions(text), "FuncDefs.qxsc", mode == 1) != text)
      __builtin_trap();
  }
  script::TQXProgram program;
  fuzz::TStopAfter watch(1000, [&program] { program.Stop(); });
  try {
    program.LoadFromString(text, {}, script::TProgramMode::ProducerLibrary);
  } catch (const core::EQXError&) {
  }
  return 0;
}
