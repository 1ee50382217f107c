// What an update server sends: the configuration file "Tarvio_updcfg" and
// the folder packs. The first input byte chooses the reader; a configuration
// is parsed and each item's selection judged against a local state read from
// the same text, a pack's index is read and every member inflated under a
// cap.
#include "FuzzSupport.h"
#include "services/FolderPack.h"
#include "services/UpdateConfig.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvio::fuzz::PrepareFolders();
  return 0;
}

namespace {

void Configuration(std::string_view text) {
  using namespace tarvio::services;
  const TUpdateConfig server = ParseUpdateConfig(text);
  const TUpdateConfig local = ParseUpdateConfig(text.substr(text.size() / 2));
  for (size_t i = 0; i < kUpdateItemCount; ++i)
    IsItemSelected(server.items[i], local.items[i].value_or(TUpdCfgRec{}));
  double days = 0;
  ParseFileTime(text.substr(0, 19), days);
  TItemVersion version{};
  ParseItemVersion(text.substr(0, 24), version);
}

void Pack(std::string_view pack) {
  using namespace tarvio::services;
  std::string error;
  const auto members = ReadFolderPack(pack, &error);
  if (!members) return;
  for (const TPackMember& m : *members) Inflate(m.compressed, size_t(1) << 20, &error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvio;
  if (size == 0) return 0;
  fuzz::TMemoryBudget budget(fuzz::kDefaultBudget);
  const std::string text = fuzz::Text(data + 1, size - 1);
  if (data[0] & 1)
    Pack(text);
  else
    Configuration(text);
  return 0;
}
