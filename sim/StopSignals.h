// The signals that end the simulator (SIGINT, SIGTERM, SIGHUP), taken
// synchronously: they stay blocked and pending until the main loop waits for
// them, so one that arrives while the loop is busy is never lost between a
// check and the wait.
#pragma once

#include <signal.h>

#include <chrono>

namespace tarvio::sim {

class TStopSignals {
 public:
  // Blocks the signals in the calling thread and in the threads it starts
  // from now on (they inherit the mask, so none of them takes the signal).
  TStopSignals();
  // Unblocks them again; one still pending is then delivered.
  ~TStopSignals();
  TStopSignals(const TStopSignals&) = delete;
  TStopSignals& operator=(const TStopSignals&) = delete;

  // Waits until one of the signals is pending or the time is up (negative:
  // no limit) and takes it. Returns the signal, or 0 when the time ran out.
  int Wait(std::chrono::milliseconds timeout) const;

 private:
  sigset_t set_{};
  sigset_t previous_{};
};

}  // namespace tarvio::sim
