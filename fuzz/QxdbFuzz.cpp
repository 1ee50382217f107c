// The device description database "QXDB.xml": loaded from any bytes, then
// searched, its off-line menus loaded, and merged into a copy of itself as
// the program does with the shipped file.
#include <filesystem>

#include "FuzzSupport.h"
#include "config/MenuList.h"
#include "config/Qxdb.h"
#include "config/QxdbMenu.h"
#include "core/Errors.h"
#include "platform/Files.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvio::fuzz::PrepareFolders();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvio;
  fuzz::TMemoryBudget budget(fuzz::kDefaultBudget);
  const std::string bytes = fuzz::Text(data, size);
  config::TQxdb db;
  if (!db.LoadFromBytes(bytes, "QXDB.xml")) return 0;
  db.DevicesWithMenu();
  for (const char* id : {"QX50  UNI20  V2.03        ", "QX 640TK    THERMO V1.02  ", "", "QX"}) {
    const config::TQxdbData d = db.FindDevice(id);
    config::TFixedMenuHost host;
    host.SourceKind = config::TMenuSource::Offline;
    config::TMItemList list(&host);
    try {
      if (config::LoadOfflineMenu(d, list)) list.Children(nullptr);
    } catch (const core::EQXError&) {
    }
  }
  // Merging the file into a copy of itself.
  static const std::string dir = [] {
    std::string d = (std::filesystem::temp_directory_path() / "tarvio-fuzz-qxdb-XXXXXX").string();
    return ::mkdtemp(d.data()) ? d : std::string("/tmp");
  }();
  const std::string src = dir + "/new.xml", dst = dir + "/QXDB.xml";
  if (platform::WriteFileAtomic(src, bytes) && platform::WriteFileAtomic(dst, bytes)) config::MergeQxdb(src, dst);
  return 0;
}
