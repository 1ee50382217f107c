// Measurement-thread benchmarks.
// 1. Idle: 50 sessions whose values are not due, on 1, 5 and 50 ports
//    (so 1, 5 and 50 pollers): the CPU the process spends over the run, as
//    a share of one core (goal < 1%).
// 2. Paced lines: simulated instruments on 1 and on 4 paced lines at
//    9600 Bd, every value wanted at every pass: samples per second of 4
//    lines against 1 (goal >= 3.6), and one line's busy share of its wire
//    bound (bytes exchanged at the line rate plus the RS-485 send pause of
//    each transaction, over the elapsed time; goal >= 0.95).
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "link/CommProvider.h"
#include "link/Connection.h"
#include "link/MeasurementPause.h"
#include "measure/MeasurementThread.h"
#include "measure/Session.h"
#include "sim/Profile.h"
#include "sim/SimLine.h"

namespace {

using namespace tarvio;
using namespace tarvio::measure;

// Reads the run length in seconds from MEASURE_BENCH_SECONDS, or gives the fallback when it is
// unset; atof yields 0 for text that is not a number, which makes the run zero seconds long.
double Seconds(double fallback) {
  const char* s = std::getenv("MEASURE_BENCH_SECONDS");
  return s ? std::atof(s) : fallback;
}

// CPU time of the whole process across all its threads, so the idle figure counts the measurement
// thread and every poller, not only the caller.
double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// A link that answers at once: the idle bench measures the poller alone.
class TIdleLink : public TInstrumentLink {
 public:
  // Only the port is set; sessions given the same port name are the ones that share a poller in
  // the idle run.
  explicit TIdleLink(std::string port) { params_.port = std::move(port); }
  const TLinkParams& Params() const override { return params_; }
  bool Connected() const override { return true; }
  std::string Identity() const override { return "QX IDLE 0001"; }
  // Identify and ReadValue both refresh last_, so LastSuccessTick always reports a recent success
  // and the session never sees the link as stale.
  bool Identify() override {
    last_ = link::TickMs();
    return true;
  }
  uint32_t LastSuccessTick() const override { return last_; }
  int32_t ReadValue(const std::string&, TRawValue& out) override {
    out.text = "1.0";
    out.time = NowDays();
    last_ = link::TickMs();
    return 0;
  }
  // These two names match the two clients attached per session in Idle.
  std::vector<std::string> ValueNames() override { return {"1X", "1x"}; }
  void ForgetValueNames() override {}
  std::string LastError() const override { return ""; }

 private:
  TLinkParams params_;
  std::atomic<uint32_t> last_{link::TickMs()};
};

// Spreads 50 sessions over the ports by i % ports: with 5 ports, sessions 0, 5, 10 and so on share
// /dev/idle0, giving 10 sessions per port. Each session gets two clients, so 100 clients in all.
void Idle(int ports, double seconds) {
  TSessionManager manager;
  std::vector<std::unique_ptr<TValueClient>> clients;
  for (int i = 0; i < 50; ++i) {
    auto s = std::make_unique<TSession>(manager);
    s->SetKind(TSessionKind::Online);
    s->SetLink(std::make_unique<TIdleLink>("/dev/idle" + std::to_string(i % ports)));
    s->SetName("idle " + std::to_string(i));
    s->Init("", false);
    TSession* raw = manager.Session(manager.AddSession(std::move(s)));
    for (const char* name : {"1X", "1x"}) {
      clients.push_back(std::make_unique<TValueClient>(*raw, true, false, name));
      clients.back()->SetInterval(3600000);  // read at attach, then not due
    }
  }
  TMeasureThread thread(manager);
  link::Measurement().Start();
  // The 200 ms wait lets the attach-time reads finish before CPU, wall time and pass count are
  // sampled.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  const uint64_t passes0 = thread.Passes();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  // The share of one core is cpu / wall: for example, 0.05 s of CPU over 10 s of wall time prints
  // 0.500%.
  const double cpu = CpuSeconds() - cpu0;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const uint64_t passes = thread.Passes() - passes0;
  link::Measurement().Stop(false);
  std::printf("idle: 50 sessions on %2d port(s), %2zu poller(s): %.3f%% of one core over %.1f s, %.0f passes/s "
              "(goal < 1%%)\n",
              ports, static_cast<size_t>(ports), 100.0 * cpu / wall, wall, double(passes) / wall);
}

sim::TProfile BenchProfile() {
  return sim::ParseProfile(
      "identification = QX 640TK  BENCH\nproduct = 640100107\nwave 1X = sine 10 1 5 2 V noise 0.01\n", "bench.prof");
}

struct TPacedResult {
  double samplesPerSecond = 0;
  double wireShare = 0;
};

// Builds one simulated line, link and session per line, each with one client on 1X. Every client's
// OnChange adds its valid values to the shared atomic, so n counts samples across all lines
// together.
TPacedResult Paced(int lines, uint32_t rate, double seconds) {
  std::vector<std::unique_ptr<sim::TSimLine>> sims;
  TSessionManager manager;
  std::atomic<uint64_t> samples{0};
  std::vector<std::unique_ptr<TValueClient>> clients;
  for (int i = 0; i < lines; ++i) {
    auto line = std::make_unique<sim::TSimLine>();
    line->AddInstrument(BenchProfile(), 1);
    if (line->Start({true, "", ""}) != 0) std::exit(1);
    TLinkParams params;
    params.port = line->Path();
    params.baudRate = rate;
    params.address = 1;
    std::string error;
    auto link = ConnectInstrument(params, TSessionKind::Online, error);
    if (!link) {
      std::fprintf(stderr, "connect: %s\n", error.c_str());
      std::exit(1);
    }
    auto s = std::make_unique<TSession>(manager);
    s->SetKind(TSessionKind::Online);
    s->SetLink(std::move(link));
    s->SetName("line " + std::to_string(i));
    s->Init("", false);
    TSession* raw = manager.Session(manager.AddSession(std::move(s)));
    clients.push_back(std::make_unique<TValueClient>(*raw, false, true, "1X"));
    clients.back()->SetInterval(0);
    // The callback captures samples by reference; the clients are declared after it, so they go
    // before it when the function ends.
    clients.back()->OnChange = [&samples](TValueClient& c) {
      if (c.GetValue().State == state::kValid) ++samples;
    };
    clients.back()->Attach();
    sims.push_back(std::move(line));
  }
  TMeasureThread thread(manager);
  link::Measurement().Start();
  // Clearing the transcript and taking s0 only after the warm-up leaves the connection and the
  // first reads out of both the sample count and the wire count.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (auto& l : sims) l->ClearTranscript();
  const uint64_t s0 = samples;
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const uint64_t n = samples - s0;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  link::Measurement().Stop(false);
  // The first line's wire: every byte at the rate, and the send pause
  // before each request.
  size_t bytes = 0, requests = 0;
  // Only the first line's transcript is counted, so in the four-line run the printed share is that
  // one line's, not an average over the lines.
  for (const auto& e : sims[0]->Transcript()) {
    bytes += e.bytes.size();
    if (e.toInstrument) ++requests;
  }
  // Each byte takes 10 bit times (start, 8 data, stop). For example, 9600 bytes at 9600 Bd is 10
  // s, and 100 requests add 100 × 0.02 s = 2 s, for 12 s of busy time.
  const double busy = double(bytes) * 10.0 / rate + double(requests) * link::timing::kPause20Ms / 1000.0;
  // The clients are released here, before the measurement thread and the session manager go out of
  // scope.
  clients.clear();
  return {double(n) / wall, busy / wall};
}

}  // namespace

int main() {
  const double idleSeconds = Seconds(10);
  for (int ports : {1, 5, 50}) Idle(ports, idleSeconds);
  const double pacedSeconds = Seconds(10);
  // The one-line rate is the denominator of the scaling figure: 3.6 times one line is 90% of
  // perfect scaling over four lines.
  const auto one = Paced(1, 9600, pacedSeconds);
  const auto four = Paced(4, 9600, pacedSeconds);
  std::printf("paced 9600 Bd, 1 line:  %7.2f samples/s, wire share %.3f (goal >= 0.95)\n", one.samplesPerSecond,
              one.wireShare);
  std::printf("paced 9600 Bd, 4 lines: %7.2f samples/s, %.2f times one line (goal >= 3.6); first line's wire share "
              "%.3f\n",
              four.samplesPerSecond, four.samplesPerSecond / one.samplesPerSecond, four.wireShare);
  return 0;
}
