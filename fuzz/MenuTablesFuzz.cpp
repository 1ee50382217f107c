// The menu reader over an instrument whose memory the input fills: the
// parameter answers, the "1Z" reply and the memory bytes come from the
// input (the seeds are the shipped menus' images), and the whole menu is
// read out of them as from a connected instrument.
#include <cstring>

#include "FuzzSupport.h"
#include "MenuTablesInput.h"
#include "config/MenuReader.h"
#include "core/Errors.h"
#include "sim/ImageMemory.h"
#include "sim/MenuImage.h"

namespace {

using namespace tarvio;

// The image memory with menu functions that leave the work area as the
// input filled it: every pre-function succeeds, so the reader goes on to
// read and interpret whatever values, limits and formats stand there.
class TInputMemory : public sim::TImageMemory {
 public:
  TInputMemory(sim::TMenuImage& image, std::string basicConfig)
      : TImageMemory(image), basicConfig_(std::move(basicConfig)) {}
  int32_t ReadBasicConfigText(std::string& reply) override {
    if (basicConfig_.empty()) return 0x20003;
    reply = basicConfig_;
    return 0;
  }
  void PreFunction(int, bool) override {}
  bool PostFunction(int, int, bool) override { return true; }
  bool ItemAvailable(uint8_t condition) override { return condition % 3 != 1; }

 private:
  std::string basicConfig_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::PrepareFolders();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::TMemoryBudget budget(fuzz::kDefaultBudget);
  fuzz::TMenuTablesInput input;
  if (!fuzz::ParseMenuTablesInput(data, size, input)) return 0;
  sim::TMenuDecl empty;
  empty.FileName = "fuzz.menu";
  sim::TMenuImage image(empty);
  // memset and memcpy: a plain loop over 256 KiB, instrumented byte by
  // byte, would take most of the time of an input.
  for (auto& m : image.Memory) std::memset(m.data(), 0, m.size());
  image.Params = input.Params;
  for (const auto& chunk : input.Chunks)
    if (!chunk.Bytes.empty())
      std::memcpy(image.Memory[static_cast<size_t>(chunk.Type)].data() + chunk.Address, chunk.Bytes.data(),
                  chunk.Bytes.size());
  TInputMemory memory(image, input.BasicConfig);
  config::TMenuReader reader(memory);
  reader.Base().SetPauseMs(0);
  try {
    // The basic step reads the memory too: a failed read raises there.
    reader.Connected();
    reader.ReadWholeMenu();
  } catch (const core::EQXError&) {
  } catch (const core::ESilentAbort&) {  // no menu base: the program stops the job quietly
  }
  reader.DumpTablesText();
  return 0;
}
