// The user script library and user channels.
// 1. Listing a library of 1,000 items (goal < 10 ms) beside reading the
//    file's bytes, the bound of any listing.
// 2. A sample of a session's main value with one user channel evaluated by
//    the poller's read (goal: the channel adds < 20 us per sample) beside
//    the same sample without the channel, on a thread like a poller's.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "link/Connection.h"
#include "measure/Session.h"
#include "measure/UserScript.h"
#include "platform/Files.h"
#include "script/UserLibrary.h"

namespace {

using namespace tarvio;
using namespace tarvio::measure;

std::string LibraryOf1000() {
  static const std::string path = [] {
    char tmpl[] = "/tmp/tarvio-userlib-bench-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    const std::string p = dir + "/UserChannels.qxslib";
    script::TUserLibrary lib(p, "bench");
    for (int i = 0; i < 1000; ++i)
      lib.Store("channel " + std::to_string(i),
                {"QX", "// item " + std::to_string(i) + "\r\nresult = QX.GetChannelValue(\"1X\") * " + std::to_string(i)});
    return p;
  }();
  return path;
}

void BM_ListLibrary1000(benchmark::State& state) {
  const std::string path = LibraryOf1000();
  script::TUserLibrary lib(path, "bench");
  for (auto _ : state) benchmark::DoNotOptimize(lib.List());
  state.counters["items"] = double(lib.List().size());
}
BENCHMARK(BM_ListLibrary1000)->Unit(benchmark::kMicrosecond);

void BM_ReadLibraryBytes(benchmark::State& state) {
  const std::string path = LibraryOf1000();
  for (auto _ : state) benchmark::DoNotOptimize(platform::ReadWholeFile(path));
  state.counters["bytes"] = double(std::filesystem::file_size(path));
}
BENCHMARK(BM_ReadLibraryBytes)->Unit(benchmark::kMicrosecond);

// An instrument that answers at once: the sample costs the program alone.
class TQuickLink : public TInstrumentLink {
 public:
  TQuickLink() { params_.port = "/dev/bench0"; }
  const TLinkParams& Params() const override { return params_; }
  bool Connected() const override { return true; }
  std::string Identity() const override { return "QX BENCH 0001"; }
  bool Identify() override { return true; }
  uint32_t LastSuccessTick() const override { return link::TickMs(); }
  int32_t ReadValue(const std::string&, TRawValue& out) override {
    out.text = "  12.5~C";
    out.time = NowDays();
    return 0;
  }
  std::vector<std::string> ValueNames() override { return {"1X"}; }
  void ForgetValueNames() override {}
  std::string LastError() const override { return ""; }

 private:
  TLinkParams params_;
};

struct TBenchSession {
  TSessionManager manager;
  TSession* session = nullptr;
  std::unique_ptr<TValueClient> main, channel;
  explicit TBenchSession(bool withChannel) {
    auto s = std::make_unique<TSession>(manager);
    s->SetKind(TSessionKind::Online);
    s->SetLink(std::make_unique<TQuickLink>());
    s->SetName("bench");
    s->Init("", false);
    session = manager.Session(manager.AddSession(std::move(s)));
    main = std::make_unique<TValueClient>(*session, true, true, "1X");
    if (withChannel) {
      // A typical channel: a scaled value with its unit, kept as a sum.
      auto* p = session->AddUserChannel(
          "Scaled", MakeUserScript("QX", "v = 12.5 * 1.8 + 32\r\nresult = TOSTRING(v, \"~F\")", false, ""), "");
      channel = std::make_unique<TValueClient>(*p, true, true);
    }
  }
  void Sample() {
    for (auto* p : session->ProviderList()) p->Read(0);
  }
};

void BM_SampleWithoutChannel(benchmark::State& state) {
  TBenchSession b(false);
  for (auto _ : state) b.Sample();
}
BENCHMARK(BM_SampleWithoutChannel)->Unit(benchmark::kMicrosecond);

void BM_SampleWithUserChannel(benchmark::State& state) {
  TBenchSession b(true);
  for (auto _ : state) b.Sample();
  if (b.channel->GetValue().State != state::kValid) state.SkipWithError(("the channel gave " + b.channel->GetText()).c_str());
}
BENCHMARK(BM_SampleWithUserChannel)->Unit(benchmark::kMicrosecond);

}  // namespace

// The benchmarks run on a thread of their own, as the pollers do: a
// program's run asks for its thread's stack, which the process's main
// thread answers only by reading /proc/self/maps.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::thread runner([] { benchmark::RunSpecifiedBenchmarks(); });
  runner.join();
  benchmark::Shutdown();
  return 0;
}
