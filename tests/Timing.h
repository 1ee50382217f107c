// Time windows in tests. A loaded machine can stall any thread for tens of
// milliseconds, which can only make a run longer: the lower edge of a window
// holds on every attempt, the upper edge is judged on the quickest of a few.
#pragma once

#include <algorithm>
#include <chrono>

namespace tarvio::test {

inline double ElapsedMs(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// Runs `attempt` (which returns its duration in ms and checks everything
// else itself) until one lasts at most maxMs, at most `attempts` times, and
// returns the quickest duration.
template <class F>
double QuickestOf(int attempts, double maxMs, F&& attempt) {
  double best = attempt();
  for (int i = 1; i < attempts && best > maxMs; ++i) best = std::min(best, attempt());
  return best;
}

}  // namespace tarvio::test
