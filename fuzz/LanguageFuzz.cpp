// The binary language file "Tarvio.lng": opened from any bytes; every
// language is selected and the texts of the file's own index are read.
#include <fstream>

#include "FuzzSupport.h"
#include "core/Language.h"

namespace {

uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvio::fuzz::PrepareFolders();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvio;
  fuzz::TMemoryBudget budget(fuzz::kDefaultBudget);
  const std::string path = fuzz::WorkFolder() + "/Tarvio.lng";
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                static_cast<std::streamsize>(size));
  core::TLanguageFile file;
  try {
    file.Open(path);
  } catch (const core::ELanguageFile&) {
    return 0;
  }
  // The ids stand at the start of the index records, after the header, the
  // language records and the extra records.
  std::vector<uint32_t> ids = {0, 1, 0x1080200, 0x10C0000, 0xFFFFFFFF};
  if (size >= 24) {
    const uint64_t languages = Le32(data + 8), extras = Le32(data + 12);
    const uint64_t index = 24 + languages * 180 + extras * 264, record = 4 * (2 + languages);
    for (uint64_t at = index; at + 4 <= size && ids.size() < 300; at += record) ids.push_back(Le32(data + at));
  }
  for (const auto& code : std::vector<std::string>(file.Codes())) {
    file.Select(code);
    for (uint32_t id : ids) file.Find(id);
  }
  file.Select("XYZ");
  return 0;
}
