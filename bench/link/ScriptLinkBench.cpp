// SENDCOMMAND over a pseudo-terminal beside the link's bare transaction:
// a script sends "~I" in chunks of calls, and between its chunks the same
// number of Transact calls go out on a connection of the benchmark's own,
// connected the same way to the same simulated instrument. The figure is
// the median ratio of adjacent chunks (goal <= 1.1).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "link/QXComm.h"
#include "script/Host.h"
#include "script/statements/Statements.h"
#include "sim/SimLine.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace tarvio;

constexpr int kRounds = 200;
constexpr int kCallsPerChunk = 50;
constexpr int32_t kReplyLength = 28;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// INPUTBOX of the script: ends the script's chunk and runs a bare one.
struct TChunkFront : script::IScriptFront {
  link::TQXComm* comm = nullptr;
  bool started = false;
  Clock::time_point scriptStart;
  std::vector<double> script, bare;
  bool InputText(const std::string&, const std::string&, const std::string&, std::string&) override {
    if (started) script.push_back(Seconds(scriptStart) / kCallsPerChunk);
    const auto start = Clock::now();
    for (int i = 0; i < kCallsPerChunk; ++i) {
      std::string text = "~99I";
      if (comm->Transact(text, kReplyLength) != 0) {
        std::fprintf(stderr, "benchmark transaction failed\n");
        std::exit(1);
      }
    }
    bare.push_back(Seconds(start) / kCallsPerChunk);
    started = true;
    scriptStart = Clock::now();
    return false;
  }
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  script::statements::RegisterAll(script::DefaultHost());
  sim::TSimLine line;
  line.AddInstrument(sim::ParseProfile("identification = QX 640TK  BENCH\nproduct = 640100107\nitem 1Z = 0\n", "bench.prof"), 1);
  if (line.Start({}) != 0) return 1;
  link::TQXComm comm;
  if (comm.Connect(line.Path(), 9600, true, 1, 1, link::TDeviceMode::Standard) != 0) {
    std::fprintf(stderr, "connect failed: %s\n", comm.LastError().c_str());
    return 1;
  }
  comm.InitBasicData();  // as CONNECTQX does: item 1Z names an RS-232 line, no pause before sending
  TChunkFront front;
  front.comm = &comm;
  script::TRunContext context;
  context.front = &front;
  context.defaultPort = line.Path();
  script::TRunner runner(context);
  runner.LoadText("Body(Q.ConnectQX(DeviceAddress = 1); R = 0; While R < " + std::to_string(kRounds) +
                  " Do (INPUTBOX; I = 0; While I < " + std::to_string(kCallsPerChunk) +
                  " Do (X = Q.SendCommand(\"~I\", " + std::to_string(kReplyLength) + "); INC(I)); INC(R)); INPUTBOX;"
                  "result = X)");
  const std::string last = script::DisplayText(runner.Run());
  if (last.rfind(">QX 640TK  BENCH", 0) != 0) {
    std::fprintf(stderr, "unexpected reply: %s\n", last.c_str());
    return 1;
  }
  std::vector<double> pairs;
  for (size_t i = 0; i < front.script.size(); ++i) pairs.push_back(front.script[i] / front.bare[i]);
  std::printf("round trip, Transact:            %8.1f us median per call (%d chunks of %d)\n",
              Median(front.bare) * 1e6, kRounds, kCallsPerChunk);
  std::printf("round trip, SENDCOMMAND:         %8.1f us median per call\n", Median(front.script) * 1e6);
  std::printf("ratio SENDCOMMAND / Transact:    %8.3f  (goal <= 1.1; median of adjacent chunks)\n", Median(pairs));
  return 0;
}
