// Tapped traffic: a channel definition in the command line's form (the
// first line of the input) and any bytes after it, fed to the capture in
// pieces; garbage is counted, never raised.
#include "FuzzSupport.h"
#include "link/QXComm.h"
#include "measure/TapChannel.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvio::fuzz::PrepareFolders();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  tarvio::fuzz::TMemoryBudget budget(tarvio::fuzz::kDefaultBudget);
  const std::string text = tarvio::fuzz::Text(data, size);
  const size_t newline = text.find('\n');
  if (newline == std::string::npos) return 0;
  tarvio::measure::TTapChannel channel;
  std::string error;
  if (!tarvio::measure::ParseTapChannelText(text.substr(0, newline), channel, error)) return 0;
  tarvio::link::TTapBuffer buffer;
  buffer.Clear();
  tarvio::measure::TTapCapture capture(buffer, 4096);
  capture.AddChannel(channel);
  capture.AddChannel(tarvio::measure::TTapChannel());
  const std::string traffic = text.substr(newline + 1);
  double t = 46000;
  for (size_t at = 0; at < traffic.size(); at += 97) {
    buffer.Add(traffic.substr(at, 97), t += 1e-6);
    capture.Pass([](size_t, const tarvio::measure::TTapValue&) {});
  }
  return 0;
}
