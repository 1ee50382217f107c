// The settings file: parsed from any text; what parses must format and
// parse again to the same text, and the program's settings must load
// from it (a value out of range keeps its default).
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "FuzzSupport.h"
#include "core/AppInfo.h"
#include "core/Errors.h"
#include "platform/SettingsFile.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvio::fuzz::PrepareFolders();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvio;
  fuzz::TMemoryBudget budget(fuzz::kDefaultBudget);
  platform::TSettingsFile file;
  std::string error;
  if (!file.Parse(fuzz::Text(data, size), &error)) return 0;
  const std::string once = file.Format();
  platform::TSettingsFile again;
  if (!again.Parse(once, &error) || again.Format() != once) {
    std::fprintf(stderr, "formatted settings do not read back the same: %s\n--- formatted:\n%s\n", error.c_str(),
                 once.c_str());
    std::abort();
  }
  core::App().ReplaceSettings(std::move(file));
  core::App().LoadSettings();
  core::TInternetSettings internet;
  core::App().LoadInternetSettings(internet);
  return 0;
}
