// Script packages (".qxspk") as a user receives them: the header and info
// block are read, the names judged, the data block read and every chunk
// inflated under a cap.
#include <sstream>

#include "FuzzSupport.h"
#include "core/Errors.h"
#include "script/Packages.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvio::fuzz::PrepareFolders();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvio;
  fuzz::TMemoryBudget budget(fuzz::kDefaultBudget);
  std::istringstream in(fuzz::Text(data, size));
  try {
    const script::TScrPackInfo info = script::ReadPackageInfo(in);
    try {
      script::PackageFilePaths(info);
    } catch (const script::EQXScriptPackError&) {
    }
    const std::string block = script::ReadPackageData(in, info);
    size_t pos = 0;
    for (const script::TScrFile& f : info.Files) {
      try {
        script::UnpackChunk(std::string_view(block).substr(pos, f.Size), size_t(1) << 20, f.FileName);
      } catch (const script::EQXScriptPackError&) {
      }
      pos += f.Size;
    }
  } catch (const script::EQXScriptPackError&) {
  }
  return 0;
}
