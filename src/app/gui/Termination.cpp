/*
 * Turns SIGTERM and SIGHUP into the Requested signal on the user-interface thread through one
 * process-wide socket pair. OnSignal writes the signal number as a single byte, and a
 * QSocketNotifier on the other end wakes the event loop, which reads the bytes and emits Requested
 * once per byte. The constructor creates the pair and installs the handlers, keeping the earlier
 * ones in gPrevious. The destructor restores those handlers and closes the pair.
 */
#include "app/gui/Termination.h"

#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <iterator>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "core/Log.h"

namespace tarvio::gui {

namespace {

// The socket pair: the handler writes into [0], the notifier reads [1].
int gPipe[2] = {-1, -1};
struct sigaction gPrevious[2];
constexpr int kSignals[2] = {SIGTERM, SIGHUP};

void OnSignal(int signal) {
  // write may change errno, so the interrupted code gets its own errno back after the handler.
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  // Async-signal-safe: a write that may fail when the pair is full, which
  // only means a request is already waiting.
  [[maybe_unused]] const ssize_t n = ::write(gPipe[0], &byte, 1);
  errno = saved;
}

}  // namespace

TTerminationWatcher::TTerminationWatcher(QObject* parent) : QObject(parent) {
  // An open pair means another watcher already owns it, so this one stays inert with a null
  // notifier, which the destructor checks before undoing anything.
  if (gPipe[0] >= 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, gPipe) != 0) {
    core::Log("Termination signals are not watched", core::LogKind::Warning);
    return;
  }
  notifier_ = new QSocketNotifier(gPipe[1], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] {
    unsigned char byte = 0;
    // The pair is non-blocking, so the loop drains every waiting byte and stops when none is left.
    while (::read(gPipe[1], &byte, 1) == 1) {
      core::Log("Termination signal " + std::to_string(byte) + ": closing in order");
      emit Requested(byte);
    }
  });
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(kSignals[i], &sa, &gPrevious[i]);
  }
}

TTerminationWatcher::~TTerminationWatcher() {
  if (!notifier_) return;
  for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &gPrevious[i], nullptr);
  delete notifier_;
  ::close(gPipe[0]);
  ::close(gPipe[1]);
  gPipe[0] = gPipe[1] = -1;
}

}  // namespace tarvio::gui
