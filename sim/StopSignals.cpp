/*
 * Blocks the three stop signals when constructed, keeps the old mask to restore on destruction,
 * and lets Wait take one of them synchronously with sigwaitinfo or sigtimedwait.
 */
#include "sim/StopSignals.h"

#include <cerrno>

namespace tarvio::sim {

TStopSignals::TStopSignals() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  sigaddset(&set_, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set_, &previous_);
}

TStopSignals::~TStopSignals() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

int TStopSignals::Wait(std::chrono::milliseconds timeout) const {
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once, so a wait restarted after EINTR waits only for the time still
  // left.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int signal = 0;
    if (timeout.count() < 0) {
      signal = sigwaitinfo(&set_, nullptr);
    } else {
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
      if (left.count() < 0) return 0;
      const timespec ts{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
      signal = sigtimedwait(&set_, nullptr, &ts);
    }
    if (signal > 0) return signal;
    // EAGAIN is how sigtimedwait reports that the timeout ran out.
    if (errno == EAGAIN) return 0;
    // EINTR: another signal's handler ran; keep waiting.
  }
}

}  // namespace tarvio::sim
