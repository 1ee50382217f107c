// RTC data blocks as an instrument sends them: any bytes through the block
// parser of each protocol, block after block, then the repairs at the end.
// Bad blocks are reported in the result, never raised.
#include "FuzzSupport.h"
#include "link/RtcData.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvio::fuzz::PrepareFolders();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvio::link;
  if (size < 2 || size > 64 * 1024) return 0;
  tarvio::fuzz::TMemoryBudget budget(tarvio::fuzz::kDefaultBudget);
  const auto protocol = static_cast<TRtcProtocol>(1 + data[0] % 3);
  const bool unique = data[1] & 1;
  std::array<double, kRtcChannels> last{};
  last[0] = 46000.5;
  TRtcParser parser(protocol, unique, last);
  TRtcResult result;
  // Blocks split at '<' + one byte, each parsed with the lines it holds and
  // with one line more than it holds.
  const std::string text = tarvio::fuzz::Text(data + 2, size - 2);
  size_t at = 0;
  for (int round = 0; at < text.size(); ++round) {
    size_t end = text.find('<', at);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string block = text.substr(at, end - at);
    parser.ParseBlock(block, static_cast<int32_t>(block.size() / 10) + (round & 1), result);
    at = end;
  }
  parser.Finish(result);
  return 0;
}
