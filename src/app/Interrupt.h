// Stop requests of the commands: Ctrl+C (SIGINT) and SIGTERM both ask long
// work to stop at its next safe point.
#pragma once

#include <csignal>

namespace tarvio::app {

// The exit code of a job that a stop request cut off before its end: 128 +
// the signal, as shells report a program ended by it (130 for Ctrl+C, 143
// for SIGTERM).
int StoppedExitCode();

// SIGINT and SIGTERM go to the handler while the guard lives; the handlers
// they replaced come back when the guard ends. The signal that arrived is
// remembered for StoppedExitCode. With interruptReads, a read of the
// terminal or a pipe is not restarted after the handler ran, so a command
// waiting for input sees the request at once.
class TInterruptGuard {
 public:
  using THandler = void (*)(int);
  explicit TInterruptGuard(THandler handler, bool interruptReads = false);
  ~TInterruptGuard();
  TInterruptGuard(const TInterruptGuard&) = delete;
  TInterruptGuard& operator=(const TInterruptGuard&) = delete;

 private:
  THandler previousHandler_;
  struct sigaction previousInt_ {};
  struct sigaction previousTerm_ {};
};

// Ends the program by the signal as if no handler had been installed (a
// second request while the first is still being honoured).
[[noreturn]] void EndBySignal(int signal);

}  // namespace tarvio::app
