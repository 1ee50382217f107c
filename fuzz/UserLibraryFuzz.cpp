// User script libraries (.qxslib): any bytes are read into items or refused
// with a clear error; a library that reads whole takes a new item and a
// replacement and still holds every item it held; one that does not is
// left byte for byte as it was.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "FuzzSupport.h"
#include "core/Errors.h"
#include "script/UserLibrary.h"

namespace {

std::string ReadBack(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvio::fuzz::PrepareFolders();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvio::script;
  tarvio::fuzz::TMemoryBudget budget(tarvio::fuzz::kDefaultBudget);
  const std::string bytes = tarvio::fuzz::Text(data, size);
  TLibraryImage image;
  try {
    image = TLibraryImage::Parse(bytes);
  } catch (const tarvio::core::EQXError&) {
    return 0;
  }
  // Every entry's record lies inside the file.
  std::vector<std::pair<std::string, std::string>> items;  // name, body of the ones that read
  bool allRead = true;
  for (size_t i = 0; i < image.entries.size(); ++i) {
    const auto record = image.Record(i);
    if (record.data() < image.bytes.data() || record.data() + record.size() > image.bytes.data() + image.bytes.size())
      std::abort();
    try {
      items.emplace_back(image.entries[i].name, UnpackItem(record).body);
    } catch (const tarvio::core::EQXError&) {
      allRead = false;
    }
  }
  const std::string path = tarvio::fuzz::WorkFolder() + "/fuzz.qxslib";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  TUserLibrary lib(path, "library");
  const std::string added = "fuzz new item", replaced(size % 700, 'x');
  const bool replacing = !items.empty() && items.front().first != added;
  try {
    lib.Store(added, {"QX", "result = 1"});
    if (replacing) lib.Store(items.front().first, {"QX", replaced});
  } catch (const tarvio::core::EQXError&) {
    if (allRead) std::abort();                  // a sound library must take them
    if (ReadBack(path) != bytes) std::abort();  // a damaged one is never written
    return 0;
  }
  if (!allRead) std::abort();
  if (lib.Load(added).body != "result = 1") std::abort();
  bool hadAdded = false;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].first == added) {
      hadAdded = true;
      continue;
    }
    if (lib.Load(items[i].first).body != (i == 0 && replacing ? replaced : items[i].second)) std::abort();
  }
  if (lib.List().size() != items.size() + (hadAdded ? 0 : 1)) std::abort();
  return 0;
}
