// The RS-function database "Tarvio_RS.ini": loaded from any bytes, then
// every entry and function looked up as the menu reader and the RS
// overview would.
#include <algorithm>

#include "FuzzSupport.h"
#include "config/RsDb.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvio::fuzz::PrepareFolders();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvio;
  fuzz::TMemoryBudget budget(fuzz::kDefaultBudget);
  config::TRsdb db;
  std::string error;
  if (!db.LoadFromBytes(fuzz::Text(data, size), "Tarvio_RS.ini", &error)) return 0;
  const int n = std::min(db.EntryCount(), 2000);
  for (int e = -1; e <= n; ++e) {
    const std::string code = db.RsEntryCode(e);
    db.RsEntryFlags(e);
    db.RsEntryKey(e);
    db.RsEntryRow(e);
    config::TRsFunction f;
    db.GetRsFunction(code, e, f, true, e - 1);
    db.GetRsFunction("0D", e, f, false);
  }
  for (const char* id : {"", "QX50  UNI20 ", "QX 640TK    ", "QX"})
    for (const char* path : {"", "CONFIG", "CONFIG:INPUT", ":"}) db.FindRs(id, path);
  return 0;
}
