// A thread that only reads the clock for three seconds and reports the gaps
// of over 1 ms it saw: the time the machine itself takes away from a
// running program, for comparison with the stalls of the line benchmarks.
#include <chrono>
#include <cstdio>

int main() {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto last = start;
  double lost = 0, worst = 0;
  int count = 0;
  while (last - start < std::chrono::seconds(3)) {
    const auto now = Clock::now();
    const double gap = std::chrono::duration<double>(now - last).count();
    last = now;
    if (gap > 1e-3) {
      lost += gap;
      ++count;
      if (gap > worst) worst = gap;
    }
  }
  std::printf("  gaps over 1 ms: %d, %.1f ms in all (%.1f%% of the time), the longest %.1f ms\n", count, lost * 1e3,
              lost / 3 * 100, worst * 1e3);
  return 0;
}
