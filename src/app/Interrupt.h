// Ctrl+C handling of the commands.
#pragma once

#include <csignal>

namespace tarvio::app {

// Ctrl+C goes to the handler while the guard lives; the handler it
// replaced comes back when the guard ends.
class TInterruptGuard {
 public:
  using THandler = void (*)(int);
  explicit TInterruptGuard(THandler handler) : previous_(std::signal(SIGINT, handler)) {}
  ~TInterruptGuard() {
    if (previous_ != SIG_ERR) std::signal(SIGINT, previous_);
  }
  TInterruptGuard(const TInterruptGuard&) = delete;
  TInterruptGuard& operator=(const TInterruptGuard&) = delete;

 private:
  THandler previous_;
};

}  // namespace tarvio::app
