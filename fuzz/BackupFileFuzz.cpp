// EEPROM backup files (.qxee): any text parses into blocks or a format
// error that names its line and position.
#include <cstdlib>

#include "FuzzSupport.h"
#include "firmware/EepromBackup.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvio::fuzz::PrepareFolders();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvio::firmware;
  tarvio::fuzz::TMemoryBudget budget(tarvio::fuzz::kDefaultBudget);
  const TBackupFile f = ParseBackup({reinterpret_cast<const char*>(data), size});
  if (!f.formatError.empty() && f.formatError.rfind("Error in backup file, line: ", 0) != 0) std::abort();
  for (const auto* blocks : {&f.data, &f.flash})
    for (const auto& b : *blocks)
      if (b.line < 1 || b.data.size() > size / 2) std::abort();
  return 0;
}
