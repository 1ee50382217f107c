// The simulator's menu descriptions: parsed from any text; a description
// that parses is laid out as the instrument's memory image, and the menu
// reader reads the whole menu back out of it.
#include "FuzzSupport.h"
#include "config/MenuReader.h"
#include "core/Errors.h"
#include "sim/ImageMemory.h"
#include "sim/MenuImage.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvio::fuzz::PrepareFolders();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvio;
  if (size > 64 * 1024) return 0;
  fuzz::TMemoryBudget budget(fuzz::kDefaultBudget);
  try {
    const sim::TMenuDecl decl = sim::ParseMenuDecl(fuzz::Text(data, size), "fuzz.menu");
    sim::TMenuImage image(decl);
    sim::TImageMemory memory(image);
    config::TMenuReader reader(memory);
    reader.Base().SetPauseMs(0);
    try {
      reader.Connected();
      reader.ReadWholeMenu();
    } catch (const core::EQXError&) {
    } catch (const core::ESilentAbort&) {  // no menu base: the program stops the job quietly
    }
    reader.DumpTablesText();
  } catch (const sim::EMenuDeclError&) {
  }
  return 0;
}
