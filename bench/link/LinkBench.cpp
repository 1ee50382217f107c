// Link benchmarks over a pseudo-terminal against the simulated instrument:
// 1. the round trip of one transaction, side by side with a bare termios
//    request/reply loop (the floor);
// 2. paced lines at 9600 and 115200 Bd: transactions per second against the
//    bound set by the wire time of request and reply plus the send pause;
// 3. the MODBUS tunnel's round trip (a value query in a function 0x20 frame)
//    side by side with libmodbus reading two holding registers (function
//    0x03) from its own server over a pty pair, the floor of a MODBUS RTU
//    exchange of the same size. libmodbus cannot frame function 0x20 without
//    waiting out its byte time-out, so it does not talk to the simulator.
#include <fcntl.h>
#include <time.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "link/QXComm.h"
#include "sim/SimLine.h"

#if TARVIO_HAVE_LIBMODBUS
#include <modbus/modbus.h>
#include <pty.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;
using namespace tarvio;

constexpr const char* kRequest = "~01I\r";
constexpr size_t kReplyLength = 28;

// CPU time of the calling thread, s.
double ThreadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

sim::TProfile Profile() {
  return sim::ParseProfile("identification = QX 640TK  BENCH\nproduct = 640100107\nparam 01 = 1234\n",
                           "bench.prof");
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

// Times of n calls of f, in seconds, sorted. On a shared machine the other
// processes' bursts show as outliers: the median call is the figure.
template <class F>
std::vector<double> CallTimes(int n, F&& f) {
  std::vector<double> times;
  for (int i = 0; i < n; ++i) {
    const auto start = Clock::now();
    if (!f()) {
      std::fprintf(stderr, "benchmark transaction failed\n");
      std::exit(1);
    }
    times.push_back(Seconds(start));
  }
  std::sort(times.begin(), times.end());
  return times;
}

double Median(const std::vector<double>& sorted) { return sorted[sorted.size() / 2]; }

double Mean(const std::vector<double>& values) {
  double sum = 0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}



void RoundTrip() {
  // One line and one simulated instrument for both, call after call: the
  // bare loop opens the terminal first, Transact's port then opens it again,
  // and each reads its replies from the same input queue. Two separate lines
  // would each get their own placement of threads from the scheduler, and
  // that alone moves the ratio by a fifth from run to run.
  sim::TSimLine line;
  line.AddInstrument(Profile(), 1);
  if (line.Start({}) != 0) std::exit(1);
  TBareClient client(line.Path());
  link::TQXComm comm;
  if (comm.AttachPort(line.Path(), 9600, 1) != 0) std::exit(1);
  comm.SetDataOutputKind(2);  // RS-232: no send pause, as the bare loop has none
  auto transact = [&] {
    std::string text = "~99I";
    return comm.Transact(text, static_cast<int32_t>(kReplyLength)) == 0;
  };
  std::vector<double> bares, ours;
  double bareCpu = 0, ourCpu = 0;
  for (int i = 0; i < 20000; ++i) {
    double cpu = ThreadCpu();
    auto start = Clock::now();
    if (!client.RoundTrip()) std::exit(1);
    bares.push_back(Seconds(start));
    bareCpu += ThreadCpu() - cpu;
    cpu = ThreadCpu();
    start = Clock::now();
    if (!transact()) std::exit(1);
    ours.push_back(Seconds(start));
    ourCpu += ThreadCpu() - cpu;
  }
  // The figure is the median of the ratios of adjacent calls: each
  // Transact against the bare call just before it, on the same machine state.
  // Round trips on a pty fall into two wake-up modes (here about 8 and 40 us,
  // the share of each changing from run to run and a little with the call's
  // own timing), so the median of each column alone lands in whichever mode
  // holds its middle call and their ratio moves by a third between runs.
  std::vector<double> pairs;
  for (size_t i = 0; i < bares.size(); ++i) pairs.push_back(ours[i] / bares[i]);
  std::sort(pairs.begin(), pairs.end());
  std::sort(bares.begin(), bares.end());
  std::sort(ours.begin(), ours.end());
  const double bare = Median(bares), our = Median(ours);
  std::printf("round trip, bare termios loop:   %8.1f us median, %.1f us mean (%zu calls)\n", bare * 1e6,
              Mean(bares) * 1e6, bares.size());
  std::printf("round trip, Transact:            %8.1f us median, %.1f us mean\n", our * 1e6, Mean(ours) * 1e6);
  std::printf("ratio Transact / floor:          %8.3f  (goal <= 1.1; median of adjacent pairs)\n", Median(pairs));
  std::printf("  other views: ratio of medians %.3f, of means %.3f; by quantile", our / bare, Mean(ours) / Mean(bares));
  for (double q : {0.1, 0.25, 0.5, 0.75, 0.9}) {
    const size_t at = static_cast<size_t>(q * static_cast<double>(bares.size()));
    std::printf(" q%.2f %.3f", q, ours[at] / bares[at]);
  }
  std::printf("\n");
  std::printf("client CPU per call:             %8.1f us bare, %.1f us Transact\n", bareCpu / bares.size() * 1e6,
              ourCpu / ours.size() * 1e6);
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
  const int n = std::max(10, static_cast<int>(seconds * bound));
  const auto times = CallTimes(n, transact);
  const double perCall = Median(times), mean = Mean(times);
  // Calls over 1 ms longer than the median met a stall of the machine (a
  // thread that only spins sees such gaps too): their excess is counted apart.
  double stalls = 0;
  int stalled = 0;
  for (double t : times)
    if (t > perCall + 1e-3) {
      stalls += t - perCall;
      ++stalled;
      if (std::getenv("LINK_BENCH_STALLS")) std::fprintf(stderr, "stall %.2f ms\n", (t - perCall) * 1e3);
    }
  const double cleanMean = mean - stalls / static_cast<double>(times.size());
  std::printf("paced %6u Bd: %7.2f transactions/s (median call), bound %7.2f, ratio %.3f  (goal >= 0.97); "
              "over the whole run %.3f, without its %d stalls (%.0f ms) %.3f\n",
              rate, 1.0 / perCall, bound, (1.0 / perCall) / bound, (1.0 / mean) / bound, stalled, stalls * 1e3,
              (1.0 / cleanMean) / bound);
}

// The ratio of adjacent calls and the columns' medians, as the round trip
// above reports them.
void ReportPairs(const char* floorName, const char* ourName, std::vector<double> floors, std::vector<double> ours,
                 double goal) {
  std::vector<double> pairs;
  for (size_t i = 0; i < floors.size(); ++i) pairs.push_back(ours[i] / floors[i]);
  std::sort(pairs.begin(), pairs.end());
  std::sort(floors.begin(), floors.end());
  std::sort(ours.begin(), ours.end());
  std::printf("round trip, %-21s%8.1f us median, %.1f us mean (%zu calls)\n", floorName, Median(floors) * 1e6,
              Mean(floors) * 1e6, floors.size());
  std::printf("round trip, %-21s%8.1f us median, %.1f us mean\n", ourName, Median(ours) * 1e6, Mean(ours) * 1e6);
  std::printf("ratio ours / floor:              %8.3f  (goal <= %.1f; median of adjacent pairs; ratio of medians %.3f)\n",
              Median(pairs), goal, Median(ours) / Median(floors));
}

#if TARVIO_HAVE_LIBMODBUS

// libmodbus on both ends of a pty pair: the server answers on the master
// side from its own thread, the client opens the slave side by name, as a
// program opens a serial port.
class TModbusPair {
 public:
  TModbusPair() {
    char name[256] = {};
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) Fail("openpty");
    termios t{};
    ::tcgetattr(slave_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave_, TCSANOW, &t);
    mapping_ = modbus_mapping_new(0, 0, 16, 0);
    mapping_->tab_registers[0] = 0x1234;
    mapping_->tab_registers[1] = 0x5678;
    server_ = modbus_new_rtu("/dev/null", 9600, 'N', 8, 1);
    modbus_set_slave(server_, 1);
    modbus_set_socket(server_, master_);
    client_ = modbus_new_rtu(name, 9600, 'N', 8, 1);
    if (!server_ || !client_ || !mapping_) Fail("modbus_new_rtu");
    modbus_set_slave(client_, 1);
    if (modbus_connect(client_) != 0) Fail("modbus_connect");
    thread_ = std::thread([this] { Serve(); });
  }
  ~TModbusPair() {
    stop_ = true;
    ::close(slave_);  // wakes the server's read with an error
    thread_.join();
    modbus_close(client_);
    modbus_free(client_);
    modbus_free(server_);
    modbus_mapping_free(mapping_);
    ::close(master_);
  }
  bool ReadTwoRegisters() {
    uint16_t values[2];
    return modbus_read_registers(client_, 0, 2, values) == 2 && values[0] == 0x1234 && values[1] == 0x5678;
  }

 private:
  [[noreturn]] static void Fail(const char* what) {
    std::fprintf(stderr, "%s failed: %s\n", what, modbus_strerror(errno));
    std::exit(1);
  }
  void Serve() {
    uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
    // Waits for a request for ever; ends when the pair is closed.
    modbus_set_indication_timeout(server_, 0, 200000);
    while (!stop_) {
      const int n = modbus_receive(server_, query);
      if (n > 0) modbus_reply(server_, query, n, mapping_);
    }
  }

  int master_ = -1, slave_ = -1;
  modbus_t* server_ = nullptr;
  modbus_t* client_ = nullptr;
  modbus_mapping_t* mapping_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void ModbusRoundTrip() {
  sim::TSimLine line;
  line.AddInstrument(Profile(), 1);
  if (line.Start({}) != 0) std::exit(1);
  link::TQXComm comm;
  if (comm.AttachPort(line.Path(), 9600, 1, link::TDeviceMode::Modbus) != 0) std::exit(1);
  comm.SetDataOutputKind(2);  // no send pause, as libmodbus has none
  // A value query: 11 bytes out, 10 back; libmodbus's read of two
  // registers: 8 bytes out, 9 back.
  auto query = [&] {
    std::string text = "~99a01";
    return comm.Transact(text, 6) == 0 && text == ">1234";
  };
  TModbusPair pair;
  std::vector<double> floors, ours;
  for (int i = 0; i < 20000; ++i) {
    auto start = Clock::now();
    if (!pair.ReadTwoRegisters()) {
      std::fprintf(stderr, "libmodbus read failed: %s\n", modbus_strerror(errno));
      std::exit(1);
    }
    floors.push_back(Seconds(start));
    start = Clock::now();
    if (!query()) {
      std::fprintf(stderr, "MODBUS tunnel transaction failed\n");
      std::exit(1);
    }
    ours.push_back(Seconds(start));
  }
  std::printf("MODBUS:\n");
  ReportPairs("libmodbus 0x03 read:", "tunnel 0x20 query:", floors, ours, 1.2);
}

#else

void ModbusRoundTrip() {
  std::printf("MODBUS: libmodbus is not installed (libmodbus-dev): no floor to compare the tunnel with\n");
}

#endif

}  // namespace

int main() {
  RoundTrip();
  ModbusRoundTrip();
  Paced(9600, 7);
  Paced(115200, 7);
  return 0;
}
