// The menu-text database "Tarvio_Menu.ini": loaded from any bytes, then
// asked for titles and list texts named by the file's own keys.
#include <algorithm>
#include <string_view>

#include "FuzzSupport.h"
#include "config/TextDb.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvio::fuzz::PrepareFolders();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvio;
  fuzz::TMemoryBudget budget(fuzz::kDefaultBudget);
  const std::string bytes = fuzz::Text(data, size);
  config::TTextDb db;
  std::string error;
  if (!db.LoadFromBytes(bytes, "Tarvio_Menu.ini", &error)) return 0;
  // Keys "parent:title" of the first lines, looked up in every column.
  std::string_view rest = bytes;
  for (int line = 0; line < 8 && !rest.empty(); ++line) {
    const size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view l = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    const size_t eq = l.find('='), semi = l.find(';', eq == l.npos ? 0 : eq);
    if (eq == l.npos) continue;
    const std::string_view key = l.substr(eq + 1, semi == l.npos ? l.npos : semi - eq - 1);
    const size_t colon = key.find(':');
    const std::string_view parent = colon == key.npos ? std::string_view() : key.substr(0, colon);
    const std::string_view name = colon == key.npos ? key : key.substr(colon + 1);
    for (int t = -1; t <= config::kDisplayTypes; ++t)
      for (int d = -1; d <= config::kDeviceLanguages; ++d) {
        db.TranslateTitle(parent, name, d, t);
        db.TranslateText(parent, name, d, t, line % (config::kUiLanguages + 1));
      }
  }
  return 0;
}
