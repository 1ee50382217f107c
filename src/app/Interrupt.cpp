#include "app/Interrupt.h"

#include <unistd.h>

#include <atomic>

namespace tarvio::app {

namespace {

// The handler of the innermost guard. Guards are made and ended on the main
// thread only; the signal handler just reads it.
std::atomic<TInterruptGuard::THandler> gHandler{nullptr};
// The last stop signal that arrived (0 none).
volatile sig_atomic_t gStopSignal = 0;

void OnStopSignal(int signal) {
  gStopSignal = signal;
  if (const auto handler = gHandler.load()) handler(signal);
}

}  // namespace

int StoppedExitCode() { return 128 + (gStopSignal ? gStopSignal : SIGINT); }

TInterruptGuard::TInterruptGuard(THandler handler, bool interruptReads) : previousHandler_(gHandler.exchange(handler)) {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = interruptReads ? 0 : SA_RESTART;
  sigaction(SIGINT, &action, &previousInt_);
  sigaction(SIGTERM, &action, &previousTerm_);
}

TInterruptGuard::~TInterruptGuard() {
  sigaction(SIGINT, &previousInt_, nullptr);
  sigaction(SIGTERM, &previousTerm_, nullptr);
  gHandler = previousHandler_;
}

void EndBySignal(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);  // only if the signal did not end the program
}

}  // namespace tarvio::app
