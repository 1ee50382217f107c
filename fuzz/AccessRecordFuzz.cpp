// The program protection's access record: byte 0 even, the rest is a plain
// record; odd, the stored text (Base64 of the enciphered record) as the
// machine's file holds it, read through the protection itself. A record
// that reads must build back to the same length and read again the same.
#include <cstdio>
#include <cstdlib>

#include "FuzzSupport.h"
#include "access/AccessRecord.h"
#include "access/Protection.h"
#include "platform/Files.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvio::fuzz::PrepareFolders();
  return 0;
}

namespace {

void CheckRoundTrip(const std::string& record) {
  using namespace tarvio;
  const auto info = access::ParseAccessRecord(record);
  if (!info) return;
  const std::string built = access::BuildAccessRecord(*info);
  if (built.size() != record.size() || access::ParseAccessRecord(built) != info) {
    std::fprintf(stderr, "an access record of %zu bytes does not build back the same\n", record.size());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvio;
  if (size == 0) return 0;
  fuzz::TMemoryBudget budget(fuzz::kDefaultBudget);
  const std::string body = fuzz::Text(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    CheckRoundTrip(body);
    return 0;
  }
  if (auto record = access::DecodeAccessText(body)) CheckRoundTrip(*record);
  const std::string file = fuzz::WorkFolder() + "/access";
  if (!platform::WriteFileAtomic(file, body)) return 0;
  access::TProgramProtection protection(file);
  const bool loaded = protection.LoadAccessInfo();
  if (!loaded && (protection.Active() || protection.HasPassword())) {
    std::fprintf(stderr, "a damaged access record left the protection in force\n");
    std::abort();
  }
  return 0;
}
