// Intel HEX firmware files: any text either loads into the 64 KiB image or
// is refused with a line number; a loaded image keeps its invariants.
#include <cstdlib>

#include "FuzzSupport.h"
#include "firmware/HexImage.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvio::fuzz::PrepareFolders();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvio::firmware;
  tarvio::fuzz::TMemoryBudget budget(tarvio::fuzz::kDefaultBudget);
  THexImage image;
  const bool loaded = image.Load({reinterpret_cast<const char*>(data), size});
  if (!loaded) {
    // A refusal names a line of the text (or the one after its last).
    if (image.ErrorLine() < 1 || image.Fault() == THexFault::None) std::abort();
    return 0;
  }
  if (image.MaxFrame() >= kFrameCount) std::abort();
  for (const auto& [first, last] : image.Ranges())
    if (first > last || last >= kImageSize || last / kFrameSize > image.MaxFrame()) std::abort();
  for (const auto& command : image.Phase2Commands())
    if (command.size() != 6 && command.size() != 12) std::abort();
  return 0;
}
