// RTC data download over a paced pseudo-terminal against the simulated data
// logger, side by side with the bound the wire sets: every byte of every
// request and reply at the line's rate (10 bits a byte), plus the pauses the
// line needs around sending. Figure: bound / elapsed (goal >= 0.95).
#include <algorithm>
#include <chrono>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "link/QXComm.h"
#include "link/RtcData.h"
#include "sim/SimLine.h"

namespace {

using namespace tarvio;
using Clock = std::chrono::steady_clock;

void Run(const char* protocol, uint32_t rate, uint32_t records) {
  sim::TSimLine line;
  const std::string profile = std::string("identification = QX50  LOG20  V2.10\nproduct = 502100210\n"
                                          "item 1Z = 35600\nrtc = ") +
                              protocol + " " + std::to_string(records) + " channels=7 equal=50\n";
  line.AddInstrument(sim::ParseProfile(profile, "bench.prof"), 1);
  if (line.Start({true, "", ""}) != 0) std::exit(1);
  link::TQXComm comm;
  if (comm.Connect(line.Path(), rate, true, 0, 1, link::TDeviceMode::Standard) != 0) std::exit(1);
  comm.InitBasicData();  // RS-232 data output from "1Z": no send pause
  line.ClearTranscript();
  const uint64_t pausedBefore = comm.Provider()->PausedMs();
  link::TRtcDownload rtc(comm);
  link::TRtcOptions options;
  options.restartOnFailure = false;
  const auto start = Clock::now();
  const auto r = rtc.Read(options);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (!r.Success()) {
    std::fprintf(stderr, "download failed: %s\n", r.error.c_str());
    std::exit(1);
  }
  double wire = 0;
  size_t bytes = 0;
  const auto transcript = line.Transcript();
  // Per block: from its request to the next request (the simulator times
  // both at their first byte on the wire), against the wire time of the
  // request and its reply. On a shared machine a stall of either side
  // shows in single blocks: the median block is the figure beside the total.
  std::vector<double> blockRatios;
  for (size_t i = 0; i < transcript.size(); ++i) {
    const auto& e = transcript[i];
    const double seconds = e.bytes.size() * 10.0 / (e.rate ? e.rate : rate);
    wire += seconds;
    bytes += e.bytes.size();
    const bool blockRequest = e.toInstrument && e.bytes.size() == 6 && e.bytes.compare(3, 3, "3S\r") == 0;
    if (blockRequest && i + 2 < transcript.size() && !transcript[i + 1].toInstrument && transcript[i + 2].toInstrument) {
      const double blockWire = seconds + transcript[i + 1].bytes.size() * 10.0 / rate;
      blockRatios.push_back(blockWire / (transcript[i + 2].time - e.time));
    }
  }
  std::sort(blockRatios.begin(), blockRatios.end());
  const double median = blockRatios.empty() ? 0 : blockRatios[blockRatios.size() / 2];
  const double paused = (comm.Provider()->PausedMs() - pausedBefore) / 1000.0;
  const double bound = wire + paused;
  std::printf("%-13s %6u Bd: %5zu samples, %3d blocks, %7zu bytes: %7.3f s, bound %7.3f s (wire %.3f + pauses "
              "%.3f), ratio %.3f, median block %.3f  (goal >= 0.95)\n",
              link::RtcProtocolName(r.protocol), rate, r.SampleCount(), r.blocks, bytes, elapsed, bound, wire, paused,
              bound / elapsed, median);
  comm.Disconnect();
}

}  // namespace

int main() {
  Run("lengths", 9600, 400);
  Run("values", 9600, 300);
  Run("lengths", 115200, 3000);
  Run("values", 115200, 3000);
  return 0;
}
