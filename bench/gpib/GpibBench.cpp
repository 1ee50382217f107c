// A GPIB query through the device-connector socket against the simulated
// bench (a WRITE of MEAS:VOLT? and a READ of its answer: two exchanges),
// side by side with the floor: a bare request/reply round trip of the same
// size over a Unix stream socket to an echo thread.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "devices/Gpib.h"
#include "sim/gpib/Bench.h"
#include "sim/gpib/Service.h"

namespace {

using namespace tarvio;

struct TServed {
  std::string folder;
  sim::gpib::TBench bench;
  sim::gpib::TConnectorService service{bench};
  TServed() {
    char tmpl[] = "/tmp/tarvio-gpib-bench-XXXXXX";
    folder = std::string(::mkdtemp(tmpl)) + "/Gpib0/";
    if (service.Start(folder) != 0) std::abort();
  }
};

void BM_ConnectorQuery(benchmark::State& state) {
  TServed served;
  devices::TGpibSite site;
  site.localFolder = served.folder;
  devices::TGpibDevice meter(sim::gpib::kMeterAddress, true, site);
  meter.Open();
  for (auto _ : state) {
    if (!meter.Write("MEAS:VOLT?")) state.SkipWithError("write failed");
    benchmark::DoNotOptimize(meter.Read());
  }
}
BENCHMARK(BM_ConnectorQuery)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One exchange of the connector (the READ half of a query).
void BM_ConnectorExchange(benchmark::State& state) {
  TServed served;
  devices::TGpibSite site;
  site.localFolder = served.folder;
  devices::TGpibDevice meter(sim::gpib::kMeterAddress, true, site);
  meter.Open();
  for (auto _ : state) benchmark::DoNotOptimize(meter.Read());
}
BENCHMARK(BM_ConnectorExchange)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The floor: request out, reply back, over a Unix stream socket, as two
// exchanges of a query take.
void BM_BareSocketRoundTrip(benchmark::State& state) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  std::thread echo([fd = fds[1]] {
    char buffer[256];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0 || ::write(fd, buffer, size_t(n)) != n) return;
    }
  });
  const std::string request = "Command=WRITE\r\nData=MEAS%3AVOLT%3F\r\n\r\n";
  char reply[256];
  for (auto _ : state) {
    for (int exchange = 0; exchange < 2; ++exchange) {
      if (::write(fds[0], request.data(), request.size()) != ssize_t(request.size())) std::abort();
      size_t got = 0;
      while (got < request.size()) {
        const ssize_t n = ::read(fds[0], reply + got, sizeof reply - got);
        if (n <= 0) std::abort();
        got += size_t(n);
      }
    }
  }
  ::close(fds[0]);
  echo.join();
  ::close(fds[1]);
}
BENCHMARK(BM_BareSocketRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
