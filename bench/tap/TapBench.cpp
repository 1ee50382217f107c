// Tap-channel parsing against a 115200 Bd line that carries back-to-back
// messages (11520 bytes a second): the CPU time the parsing costs, as a
// share of one core (goal < 5%).
// 1. Parsing alone: a minute of line traffic fed in the pieces a 20 ms poll
//    finds, through the capture with two channels.
// 2. End to end over a pseudo-terminal: the simulator's line carries the
//    traffic at the line's byte rate; the tapping connection reads it every
//    20 ms and the channels parse it; the reading thread's CPU time.
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/Sleep.h"
#include "link/QXComm.h"
#include "measure/TapChannel.h"
#include "sim/SimLine.h"

namespace {

using namespace tarvio;
using Clock = std::chrono::steady_clock;

constexpr double kBytesPerSecond = 115200 / 10.0;
constexpr int kPollMs = 20;

double ThreadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// Back-to-back messages of two devices, about s seconds of the line.
std::string Traffic(double seconds) {
  std::string out;
  char text[64];
  for (int i = 0; out.size() < seconds * kBytesPerSecond; ++i) {
    std::snprintf(text, sizeof text, "#02\r>0 %.2f degC\r#05\r>0 %d l/h\r", 20 + (i % 500) / 100.0, 800 + i % 400);
    out += text;
  }
  return out;
}

tarvio::measure::TTapChannel Channel(const char* text) {
  tarvio::measure::TTapChannel c;
  std::string error;
  if (!tarvio::measure::ParseTapChannelText(text, c, error)) std::exit(1);
  return c;
}

void ParsingAlone() {
  const double seconds = 60;
  const std::string traffic = Traffic(seconds);
  link::TTapBuffer buffer;
  buffer.Clear();
  tarvio::measure::TTapCapture capture(buffer);
  capture.AddChannel(Channel("temp:start=#02\\r>,end=\\r,format=display"));
  capture.AddChannel(Channel("flow:start=#05\\r>,end=\\r,format=display"));
  const size_t piece = static_cast<size_t>(kBytesPerSecond * kPollMs / 1000);
  size_t values = 0;
  const double cpu = ThreadCpu();
  double t = 46000;
  for (size_t at = 0; at < traffic.size(); at += piece) {
    buffer.Add(traffic.substr(at, piece), t += kPollMs / 86400000.0);
    capture.Pass([&](size_t, const tarvio::measure::TTapValue&) { ++values; });
  }
  const double used = ThreadCpu() - cpu;
  std::printf("parsing alone: %.0f s of a 115200 Bd line (%zu bytes, %zu values) in %.3f s CPU: %.3f%% of a core "
              "(goal < 5%%); buffer kept at %zu bytes\n",
              seconds, traffic.size(), values, used, 100 * used / seconds, buffer.Data().size());
}

void EndToEnd() {
  const double seconds = 5;
  sim::TSimLine line;
  if (line.Start({}) != 0) std::exit(1);
  link::TQXComm comm;
  if (comm.ConnectTap(line.Path(), 115200, 0, platform::TParity::None, 0) != 0) std::exit(1);
  tarvio::measure::TTapCapture capture(comm.Tap());
  capture.AddChannel(Channel("temp:start=#02\\r>,end=\\r,format=display"));
  capture.AddChannel(Channel("flow:start=#05\\r>,end=\\r,format=display"));
  const std::string traffic = Traffic(seconds + 1);
  std::atomic<bool> done{false};
  // The line: each 20 ms what the rate carries in them.
  std::thread writer([&] {
    const size_t piece = static_cast<size_t>(kBytesPerSecond * kPollMs / 1000);
    auto next = Clock::now();
    for (size_t at = 0; at < traffic.size() && !done; at += piece) {
      line.WriteRaw(traffic.substr(at, piece));
      next += std::chrono::milliseconds(kPollMs);
      std::this_thread::sleep_until(next);
    }
  });
  size_t values = 0;
  const double cpu = ThreadCpu();
  const auto start = Clock::now();
  while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
    comm.ReadTap();
    capture.Pass([&](size_t, const tarvio::measure::TTapValue&) { ++values; });
    core::SleepMs(kPollMs);
  }
  const double used = ThreadCpu() - cpu;
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  done = true;
  writer.join();
  std::printf("end to end over a pty: %.1f s, %zu values, reader %.3f s CPU: %.3f%% of a core (goal < 5%%); "
              "parse errors %llu\n",
              wall, values, used, 100 * used / wall,
              static_cast<unsigned long long>(capture.Parser(0).ParseErrors() + capture.Parser(1).ParseErrors()));
  comm.Disconnect();
}

}  // namespace

int main() {
  ParsingAlone();
  EndToEnd();
  return 0;
}
