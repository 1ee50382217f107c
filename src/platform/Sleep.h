// The one way the program waits for time to pass.
#pragma once

#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

namespace tarvio::platform {

// Sleeps until the steady clock reaches t (at once when it has). The sleep
// is absolute, so paced work does not drift, and a signal does not cut it
// short.
inline void SleepUntil(std::chrono::steady_clock::time_point t) {
  // steady_clock is CLOCK_MONOTONIC on Linux.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  if (ns <= 0) return;
  const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

// Sleeps for ms milliseconds.
inline void SleepMs(uint32_t ms) {
  SleepUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms));
}

}  // namespace tarvio::platform
