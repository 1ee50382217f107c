// Link benchmarks over a pseudo-terminal against the simulated instrument:
// 1. the round trip of one transaction, side by side with a bare termios
//    request/reply loop (the floor);
// 2. paced lines at 9600 and 115200 Bd: transactions per second against the
//    bound set by the wire time of request and reply plus the send pause.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "link/QXComm.h"
#include "sim/SimLine.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace tarvio;

constexpr const char* kRequest = "~01I\r";
constexpr size_t kReplyLength = 28;
constexpr int kBatches = 5;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

sim::TProfile Profile() {
  return sim::ParseProfile("identification = QX 640TK  BENCH\nproduct = 640100107\n", "bench.prof");
}

// The floor: open the terminal with plain termios, write the request, poll
// and read until the reply is in.
class TBareClient {
 public:
  explicit TBareClient(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios t{};
    ::tcgetattr(fd_, &t);
    ::cfmakeraw(&t);
    ::cfsetspeed(&t, B9600);
    ::tcsetattr(fd_, TCSANOW, &t);
    ::tcflush(fd_, TCIOFLUSH);
  }
  ~TBareClient() { ::close(fd_); }
  bool RoundTrip() {
    if (::write(fd_, kRequest, std::strlen(kRequest)) != static_cast<ssize_t>(std::strlen(kRequest))) return false;
    char buffer[64];
    size_t have = 0;
    while (have < kReplyLength) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) return false;
      const ssize_t n = ::read(fd_, buffer + have, sizeof buffer - have);
      if (n > 0) have += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int fd_ = -1;
};

// Median time per call of f over batches of n calls, in seconds.
template <class F>
double MedianPerCall(int n, F&& f) {
  std::vector<double> times;
  for (int b = 0; b < kBatches; ++b) {
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i)
      if (!f()) {
        std::fprintf(stderr, "benchmark transaction failed\n");
        std::exit(1);
      }
    times.push_back(Seconds(start) / n);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void RoundTrip() {
  sim::TSimLine line;
  line.AddInstrument(Profile(), 1);
  if (line.Start({}) != 0) std::exit(1);
  // The bare loop and Transact use the same line, port after port, in
  // alternating batches, so both see the same machine.
  const std::string path = line.Path();
  link::TQXComm comm;
  comm.DataOutputKind = 2;  // RS-232: no send pause, as the bare loop has none
  auto transact = [&] {
    std::string text = "~99I";
    return comm.Transact(text, static_cast<int32_t>(kReplyLength)) == 0;
  };
  std::vector<double> bares, ours, ratios;
  for (int round = 0; round < 31; ++round) {
    {
      TBareClient client(path);
      client.RoundTrip();
      bares.push_back(MedianPerCall(300, [&] { return client.RoundTrip(); }));
    }
    if (comm.AttachPort(path, 9600, 1) != 0) std::exit(1);
    transact();
    ours.push_back(MedianPerCall(300, transact));
    comm.DetachPort();
    ratios.push_back(ours.back() / bares.back());
  }
  std::sort(ratios.begin(), ratios.end());
  std::sort(bares.begin(), bares.end());
  std::sort(ours.begin(), ours.end());
  const double bare = bares[bares.size() / 2], our = ours[ours.size() / 2];

  std::printf("round trip, bare termios loop:   %8.1f us\n", bare * 1e6);
  std::printf("round trip, Transact:            %8.1f us\n", our * 1e6);
  std::printf("ratio Transact / floor:          %8.3f  (goal <= 1.1; median of %zu alternating rounds)\n",
              ratios[ratios.size() / 2], ratios.size());
}

void Paced(uint32_t rate, double seconds) {
  sim::TSimLine line;
  line.AddInstrument(Profile(), 1);
  if (line.Start({true, "", ""}) != 0) std::exit(1);
  link::TQXComm comm;
  if (comm.AttachPort(line.Path(), rate, 1) != 0) std::exit(1);
  // RS-485 (the default): every transaction starts with the 20 ms pause.
  const double wire = (std::strlen(kRequest) + kReplyLength) * 10.0 / rate;
  const double bound = 1.0 / (wire + link::timing::kPause20Ms / 1000.0);
  auto transact = [&] {
    std::string text = "~99I";
    return comm.Transact(text, static_cast<int32_t>(kReplyLength)) == 0;
  };
  transact();
  const int n = std::max(10, static_cast<int>(seconds * bound / kBatches));
  const double perCall = MedianPerCall(n, transact);
  std::printf("paced %6u Bd: %7.2f transactions/s, bound %7.2f, ratio %.3f  (goal >= 0.97)\n", rate,
              1.0 / perCall, bound, (1.0 / perCall) / bound);
}

}  // namespace

int main() {
  RoundTrip();
  Paced(9600, 7);
  Paced(115200, 7);
  return 0;
}
